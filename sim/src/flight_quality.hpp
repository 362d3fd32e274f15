#pragma once
// How well a trial was flown beyond how it ended: time spent close to
// obstacles and the smoothness of the flight, accumulated at every physics
// step; with the trial's geometry, its path efficiency (SPL) and difficulty.
#include "disturbance.hpp"
#include "mission.hpp"
#include "quadrotor.hpp"
#include "shortest_path.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>

namespace vsim {

// Closer than this, body to obstacle surface, counts as near an obstacle.
constexpr double kNearObstacleMargin = 0.5;  // m

// The acceleration the rotors give the body (world frame): total thrust
// along the body's z axis over the mass flown. Gravity is constant, so its
// change is the jerk of the flight but for the drag and ground contact.
inline Vec3 thrust_acceleration(const QuadState& s, const QuadParams& p) {
    const Quat& q = s.attitude;
    const Vec3 up(2 * (q.x() * q.z() + q.w() * q.y()), 2 * (q.y() * q.z() - q.w() * q.x()),
                  1 - 2 * (q.x() * q.x() + q.y() * q.y()));
    return up * ((s.thrust[0] + s.thrust[1] + s.thrust[2] + s.thrust[3]) / p.mass);
}

class FlightQuality {
public:
    // A flight starts with the rotors giving `thrust_acceleration`.
    void start(const Vec3& thrust_acceleration) {
        near_steps_ = 0;
        jerk_sum_ = 0.0;
        last_ = thrust_acceleration;
    }
    // One physics step: the body's clearance after it and the rotors'
    // acceleration. Inline: it runs at every physics step.
    void step(double clearance, const Vec3& thrust_acceleration) {
        if (clearance < kNearObstacleMargin) ++near_steps_;
        jerk_sum_ += (thrust_acceleration - last_).squaredNorm();
        last_ = thrust_acceleration;
    }

    double time_near_obstacles() const { return static_cast<double>(near_steps_) * kPhysicsDt; }
    // The integral of |jerk|^2 dt, jerk the change of a step over its length.
    double jerk_integral() const { return jerk_sum_ / kPhysicsDt; }

private:
    std::int64_t near_steps_ = 0;
    double jerk_sum_ = 0.0;  // sum of |change of acceleration|^2 over the steps
    Vec3 last_ = Vec3::Zero();
};

// Root-mean-square speed of the wind the disturbances declare for the
// flight: mean and gusts of every source, at their scale.
double wind_strength(const Disturbances& disturbances);

// Adds the flight-quality members to the metrics `j`, which already hold
// the judge's `outcome` and `path_length`.
void add_flight_quality(nlohmann::json& j, const TrialGeometry& geometry, const FlightQuality& quality,
                        double wind);

}  // namespace vsim
