#pragma once
// A mission's flight, judged: the states get_mission_state reports, the
// outcomes a flight ends with, and the record its metrics report. This is the
// one place that decides how a flight ended and says so.
#include "disturbance.hpp"
#include "geometry.hpp"
#include "scene.hpp"
#include "world.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace vsim {

// Codes of get_mission_state. 4 and 5 are what a client ends a run on; 0 to 3
// carry the names the module gives them.
enum class MissionState : int {
    NotStarted = 0,  // no mission loaded
    Starting = 1,    // loaded: the vehicle waits at the start for start_mission
    Running = 2,
    Paused = 3,  // never reported: nothing here pauses a mission
    Failed = 4,
    Completed = 5,
};

// How a flight ended. Every outcome but Completed ends it Failed.
enum class Outcome { None, Completed, Collision, Ground, OutOfBounds, Timeout, Cancelled };

// The words of the metrics and the log: "not_started" ... "completed".
const char* state_name(MissionState state);
// "completed", "collision", "ground", "out_of_bounds", "timeout",
// "cancelled"; nullptr for None.
const char* outcome_name(Outcome outcome);

// Physics runs at 1 kHz; the judge counts its steps.
constexpr double kPhysicsDt = 0.001;  // s
// Clearances farther than this are not recorded.
constexpr double kClearanceReach = 10.0;  // m
// Touching the ground faster than this, downwards, ends a flight.
constexpr double kCrashSpeed = 2.0;  // m/s

// What one physics step did, as far as the judge cares.
struct StepRecord {
    Vec3 before;          // where the vehicle's centre was
    Vec3 position;        // and is now
    double speed;         // m/s
    double clearance;     // body to the nearest obstacle, +inf beyond reach
    bool ground;          // touched the ground during the step
    double impact_speed;  // downward speed at that moment, m/s
};

class MissionJudge {
public:
    // No mission: NotStarted.
    void clear();
    // A fresh flight of `mission` of `world` (both outlive the judge's use of
    // them): Starting, everything recorded so far forgotten.
    void load(const WorldSpec& world, const MissionSpec& mission);
    // Starting -> Running, with the vehicle at `position`.
    void start(const Vec3& position);
    // Records one physics step of a running flight and ends the flight when
    // the step decides it. Inline: it runs at every physics step.
    void step(const StepRecord& s) {
        ++steps_;
        if (steps_ % path_stride_ == 0) record_path(s.position);
        path_length_ += (s.position - s.before).norm();
        max_speed_ = std::max(max_speed_, s.speed);
        closest_clearance_ = std::min(closest_clearance_, s.clearance);
        const Outcome outcome = judge(s);
        if (outcome != Outcome::None) end(outcome, s);
    }
    // cancel_task: a running flight ends (Cancelled); anything else stays.
    void cancel();

    MissionState state() const { return state_; }
    const MissionSpec* mission() const { return mission_; }
    std::int64_t steps() const { return steps_; }
    double flight_time() const { return static_cast<double>(steps_) * kPhysicsDt; }

    // The metrics JSON of get_metric_results: the record, and what the
    // vehicle, the scene and the disturbances are now.
    nlohmann::json metrics_object(const Vec3& position, const Scene& scene,
                                  const Disturbances& disturbances) const;
    std::string metrics(const Vec3& position, const Scene& scene, const Disturbances& disturbances) const {
        return metrics_object(position, scene, disturbances).dump();
    }

private:
    // What the step ends the flight with, the first that holds in this order.
    Outcome judge(const StepRecord& s) const {
        const Vec3& p = s.position;
        if (s.clearance <= 0.0) return Outcome::Collision;
        if (s.ground && s.impact_speed > kCrashSpeed) return Outcome::Ground;
        if ((p.array() < world_->bounds_min.array()).any() || (p.array() > world_->bounds_max.array()).any())
            return Outcome::OutOfBounds;
        if ((p - mission_->goal).norm() <= mission_->goal_tolerance) return Outcome::Completed;
        if (flight_time() >= mission_->time_limit - 1e-9) return Outcome::Timeout;
        return Outcome::None;
    }
    void end(Outcome outcome, const StepRecord& s);
    void end(Outcome outcome, const std::string& how);
    void record_path(const Vec3& position);

    const WorldSpec* world_ = nullptr;
    const MissionSpec* mission_ = nullptr;
    MissionState state_ = MissionState::NotStarted;
    Outcome outcome_ = Outcome::None;

    std::int64_t steps_ = 0;
    double path_length_ = 0.0;
    double closest_clearance_ = 0.0;
    double max_speed_ = 0.0;
    int collisions_ = 0;
    static constexpr std::size_t kPathPoints = 256;
    std::vector<std::array<double, 4>> path_;  // t, x, y, z
    std::int64_t path_stride_ = 1;             // physics steps between samples
};

}  // namespace vsim
