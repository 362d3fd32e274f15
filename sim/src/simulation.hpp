#pragma once
// The one shared world state: loaded world and its content, the mission and
// its metrics, the vehicle, and simulated time. Callers serialise access.
#include "quadrotor.hpp"
#include "render.hpp"
#include "scene.hpp"
#include "world.hpp"

#include <array>
#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace vsim {

// A request the simulator refuses; its text goes back in the error reply.
struct SimError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// A name a client sent, fit to quote in an error text: error texts go out as
// MessagePack str, which must be UTF-8, so bytes that are not valid UTF-8
// (and control characters) are written as \xNN, and a backslash as \\.
std::string quote_name(std::string_view name);

enum class MissionState : int {
    Idle = 0,   // no mission loaded
    Ready = 1,  // loaded, not started
    Running = 2,
    Cancelled = 3,  // stopped by cancel_task
    Failed = 4,
    Completed = 5,
};

class Simulation {
public:
    static constexpr double kPhysicsDt = 0.001;  // 1 kHz

    // lockstep_steps > 0: every get_mission_state advances that many physics
    // steps. lockstep_steps == 0: time follows the wall clock through
    // advance_wall().
    Simulation(std::vector<WorldSpec> worlds, long lockstep_steps);

    std::vector<std::string> world_names() const;
    std::string current_world() const;
    bool load_world(const std::string& name);
    std::vector<std::string> procedural_locations() const;
    void set_procedural_location(const std::string& location, double radius, std::int32_t seed);
    std::vector<std::string> mission_names() const;
    bool load_mission(const std::string& name);
    std::array<double, 8> mission_info() const;
    void start_mission();
    int poll_mission_state();
    std::string metric_results() const;
    // The loaded world's geometry as one JSON object: bounds, every obstacle
    // (the procedural ones marked, with their location), missions and
    // procedural locations with their current settings.
    std::string describe_world() const;
    void cancel();
    std::vector<std::string> camera_names() const;
    // Renders into `out`; returns width and height.
    std::pair<unsigned, unsigned> image(const std::string& camera, std::vector<unsigned char>& out) const;
    std::array<float, 18> drone_state() const;
    void set_setpoint(Mode mode, const std::array<double, 4>& values);

    // Realtime mode: moves simulated time on by `seconds` of wall clock.
    void advance_wall(double seconds);

    double lockstep_dt() const { return static_cast<double>(steps_per_poll_) * kPhysicsDt; }
    bool lockstep() const { return steps_per_poll_ > 0; }
    MissionState state() const { return state_; }

private:
    void step_physics(long steps);
    void record_path();
    void reset_disturbances();
    // completed, collision, ground, out_of_bounds, timeout or cancelled;
    // null while the mission has not ended.
    const char* outcome_name() const;
    void end_mission(MissionState s, const char* reason, const std::string& how);

    std::vector<WorldSpec> worlds_;
    std::size_t world_ = 0;
    Scene scene_;
    Quadrotor quad_;
    Disturbances dist_;

    const MissionSpec* mission_ = nullptr;
    MissionState state_ = MissionState::Idle;
    long steps_per_poll_ = 0;
    double wall_backlog_ = 0.0;

    struct ProceduralSetting {
        double radius;
        std::int32_t seed;
    };
    std::map<std::string, ProceduralSetting> settings_;  // locations set since the world loaded

    // Mission record.
    std::int64_t steps_ = 0;
    double path_length_ = 0.0;
    double closest_clearance_ = 0.0;
    double max_speed_ = 0.0;
    int collisions_ = 0;
    std::string failure_;
    static constexpr std::size_t kPathPoints = 256;
    std::vector<std::array<double, 4>> path_;  // t, x, y, z
    std::int64_t path_stride_ = 1;             // physics steps between samples
};

}  // namespace vsim
