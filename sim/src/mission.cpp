/*
 * Keeps the record of one flight and decides what is said about its end. load and then start bring
 * a flight to Running; the header's inline step adds each physics step to the record and, once
 * judge names an outcome, calls end, which sets the state and writes the log line. The outcome
 * table supplies the word, the final state and whether it counts as a collision. metrics_object
 * turns the record into JSON and needs a loaded mission, during the flight or after it.
 */
#include "mission.hpp"

#include "log.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <iterator>
#include <limits>

namespace vsim {
namespace {

// The one table of the words: get_mission_state's codes and the outcomes.
constexpr const char* kStateNames[] = {"not_started", "starting", "running", "paused", "failed", "completed"};

struct OutcomeWords {
    const char* name;
    MissionState ends_in;
    bool collision;  // counted in collision_count
};

// Indexed by the value of Outcome, so the rows must keep the enumeration's order; the assertion
// below checks only how many there are.
constexpr OutcomeWords kOutcomes[] = {
    {nullptr, MissionState::Running, false},         // None
    {"completed", MissionState::Completed, false},   // Completed
    {"collision", MissionState::Failed, true},       // Collision: an obstacle
    {"ground", MissionState::Failed, true},          // Ground: hit too fast
    {"out_of_bounds", MissionState::Failed, false},  // OutOfBounds
    {"timeout", MissionState::Failed, false},        // Timeout
    {"cancelled", MissionState::Failed, false},      // Cancelled: by cancel_task
};

// Cancelled is the last outcome, with value 6, hence 7 rows. An outcome added after it has to be
// named here instead.
static_assert(std::size(kOutcomes) == static_cast<std::size_t>(Outcome::Cancelled) + 1,
              "one row per outcome, in the order of the enumeration");
static_assert(std::size(kStateNames) == static_cast<std::size_t>(MissionState::Completed) + 1,
              "one name per mission state");

const OutcomeWords& words(Outcome o) { return kOutcomes[static_cast<int>(o)]; }

// Two decimals for the log. snprintf cuts a text that does not fit and still terminates it.
std::string number(double v) {
    char b[32];
    std::snprintf(b, sizeof b, "%.2f", v);
    return b;
}

std::string point(const Vec3& p) {
    return "(" + number(p.x()) + ", " + number(p.y()) + ", " + number(p.z()) + ")";
}

}  // namespace

const char* state_name(MissionState state) { return kStateNames[static_cast<int>(state)]; }

const char* outcome_name(Outcome outcome) { return words(outcome).name; }

// Leaves the path and the other figures as they were, because load resets them. With mission_
// null, metrics_object must not be called until the next load.
void MissionJudge::clear() {
    world_ = nullptr;
    mission_ = nullptr;
    state_ = MissionState::NotStarted;
    outcome_ = Outcome::None;
    steps_ = 0;
}

void MissionJudge::load(const WorldSpec& world, const MissionSpec& mission) {
    world_ = &world;
    mission_ = &mission;
    state_ = MissionState::Starting;
    outcome_ = Outcome::None;
    steps_ = 0;
    path_length_ = 0.0;
    // Infinity lets the first measured clearance win the minimum. If no obstacle ever comes within
    // reach it stays, and the metrics report null.
    closest_clearance_ = std::numeric_limits<double>::infinity();
    max_speed_ = 0.0;
    collisions_ = 0;
    path_.clear();
    path_stride_ = 1;
}

// load has set the step count to 0, a multiple of the stride, so the start position becomes the
// first path point, at time 0.
void MissionJudge::start(const Vec3& position) {
    state_ = MissionState::Running;
    record_path(position);
}

void MissionJudge::cancel() {
    if (state_ == MissionState::Running) end(Outcome::Cancelled, "by cancel_task");
}

// Words the detail for the log from the deciding step, then hands over to the overload below,
// which does the ending.
void MissionJudge::end(Outcome outcome, const StepRecord& s) {
    const Vec3& p = s.position;
    switch (outcome) {
        case Outcome::Collision:
            return end(outcome, "touched an obstacle at " + point(p));
        case Outcome::Ground:
            return end(outcome, "hit the ground at " + number(s.impact_speed) + " m/s at " + point(p));
        case Outcome::OutOfBounds:
            return end(outcome, "left the world's bounds at " + point(p));
        case Outcome::Completed:
            return end(outcome, "reached the goal at " + point(p));
        case Outcome::Timeout:
            return end(outcome,
                       "time limit reached " + number((p - mission_->goal).norm()) + " m from the goal");
        default:
            return end(outcome, std::string());
    }
}

// The outcome must not be None: its name is null and cannot be joined to the log text. step checks
// for that before it calls.
void MissionJudge::end(Outcome outcome, const std::string& how) {
    outcome_ = outcome;
    state_ = words(outcome).ends_in;
    if (words(outcome).collision) ++collisions_;
    char t[32];
    // Three decimals show the time to the step: 1234 steps of 1 ms read 1.234.
    std::snprintf(t, sizeof t, "%.3f", flight_time());
    log_line("mission '" + mission_->name + "' in '" + world_->name + "' ended: " + outcome_name(outcome) +
             " at " + t + " s, " + how);
}

// Point i of path_ was taken at step i * path_stride_, and both the thinning and the next sample
// keep it so.
void MissionJudge::record_path(const Vec3& position) {
    if (steps_ % path_stride_ != 0) return;
    if (path_.size() == kPathPoints) {
        // Keep every other point and record half as often: the points stay
        // evenly spaced in time and never more than kPathPoints.
        for (std::size_t i = 0; 2 * i < path_.size(); ++i) path_[i] = path_[2 * i];
        // 256 points become 128, the former numbers 0, 2, ... 254. The stride doubles with them,
        // from 1 to 2 the first time, at step 256.
        path_.resize((path_.size() + 1) / 2);
        path_stride_ *= 2;
        // With 256 points the sample that finds the path full, such as step 256, also fits the
        // doubled stride and is kept; an odd kPathPoints would make this test drop it.
        if (steps_ % path_stride_ != 0) return;
    }
    path_.push_back({{flight_time(), position.x(), position.y(), position.z()}});
}

nlohmann::json MissionJudge::metrics_object(const Vec3& position, const Scene& scene,
                                            const Disturbances& disturbances) const {
    using json = nlohmann::json;
    const MissionSpec& m = *mission_;
    const double t = flight_time();
    const char* outcome = outcome_name(outcome_);
    json j;
    j["world"] = world_->name;
    j["mission"] = m.name;
    j["status"] = state_name(state_);
    // The name is null while the flight has no outcome, and a JSON string cannot be built from a
    // null pointer.
    j["outcome"] = outcome ? json(outcome) : json(nullptr);
    j["failure_reason"] = state_ == MissionState::Failed ? json(outcome) : json(nullptr);
    j["flight_time"] = t;
    j["time_limit"] = m.time_limit;
    j["path_length"] = path_length_;
    j["straight_line_distance"] = (m.goal - m.start).norm();
    j["final_distance_to_goal"] = (position - m.goal).norm();
    // Exact up to the reach (every obstacle that close is looked at), unknown
    // beyond it. Both names, one number.
    j["min_clearance"] =
        closest_clearance_ <= kClearanceReach ? json(std::max(0.0, closest_clearance_)) : json(nullptr);
    j["closest_clearance"] = j["min_clearance"];
    j["collision_count"] = collisions_;
    j["max_speed"] = max_speed_;
    // Before the first step the time is 0, and dividing by it would give no usable number.
    j["average_speed"] = t > 0 ? path_length_ / t : 0.0;
    j["procedural_obstacles"] = scene.procedural_count();
    j["procedural_digest"] = scene.procedural_digest();
    // The flown path, at most kPathPoints + 1 points: the start, evenly spaced
    // samples, and where the vehicle is now. Millimetres and milliseconds.
    json path = json::array();
    auto add = [&path](double at, const Vec3& p) {
        auto mm = [](double v) { return std::round(v * 1000.0) / 1000.0; };
        path.push_back({mm(at), mm(p.x()), mm(p.y()), mm(p.z())});
    };
    for (const auto& q : path_) add(q[0], Vec3(q[1], q[2], q[3]));
    // Adds the present position only if it is newer than the last sample. After 602 steps the
    // stride is 4 and the last sample is from step 600, so a point at 0.602 s is added. A flight
    // that has not started has an empty path and gets none.
    if (!path_.empty() && path_.back()[0] < t) add(t, position);
    j["path"] = std::move(path);
    j["disturbances"] = disturbances.describe();
    return j;
}

}  // namespace vsim
