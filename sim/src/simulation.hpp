#pragma once
// The one shared world state: the loaded world and its content, the vehicle,
// the disturbances, simulated time and the mission's flight (judged by
// MissionJudge). Callers serialise access.
#include "error_text.hpp"
#include "flight_quality.hpp"
#include "latency.hpp"
#include "mission.hpp"
#include "quadrotor.hpp"
#include "render.hpp"
#include "scene.hpp"
#include "shortest_path.hpp"
#include "world.hpp"

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace vsim {

class Simulation {
public:
    // lockstep_steps > 0: every get_mission_state advances that many physics
    // steps. lockstep_steps == 0: time follows the wall clock through
    // advance_wall(). `latency`: how late set-points take effect.
    Simulation(std::vector<WorldSpec> worlds, long lockstep_steps, LatencyOption latency = LatencyOption());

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
    void cancel();
    std::vector<std::string> camera_names() const;
    // Renders into `out`; returns width and height.
    std::pair<unsigned, unsigned> image(const std::string& camera, std::vector<unsigned char>& out) const;
    std::array<float, 18> drone_state() const;
    void set_setpoint(Mode mode, const std::array<double, 4>& values);

    // Realtime mode: moves simulated time on by `seconds` of wall clock.
    void advance_wall(double seconds);

    const WorldSpec& world() const { return worlds_[world_]; }
    const Scene& scene() const { return scene_; }
    const ProceduralSettings& procedural_settings() const { return settings_; }

private:
    void step_physics(long steps);
    void reset_disturbances();
    void plan_trial();

    std::vector<WorldSpec> worlds_;
    std::size_t world_ = 0;
    Scene scene_;
    Quadrotor quad_;
    Disturbances dist_;
    MissionJudge judge_;
    Latency latency_;
    FlightQuality quality_;
    PathPlanner planner_;
    TrialGeometry geometry_;  // of the flight started last
    // The last few computed, by obstacle set and mission, latest first.
    std::vector<std::pair<std::string, TrialGeometry>> planned_;
    long steps_per_poll_ = 0;
    double wall_backlog_ = 0.0;
    ProceduralSettings settings_;  // locations set since the world loaded
};

}  // namespace vsim
