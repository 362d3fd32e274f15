#pragma once
// Quadrotor rigid body with first-order motors and a cascaded controller
// (position -> velocity -> attitude -> body rate -> motor thrusts).
//
// Frames: world x east, y north, z up; body x forward, y left, z up.
// Orientation is reported as roll, pitch, yaw (intrinsic Z-Y-X angles).
#include "world.hpp"

#include <Eigen/Core>
#include <Eigen/Geometry>
#include <array>

namespace vsim {

using Vec3 = Eigen::Vector3d;
using Quat = Eigen::Quaterniond;

struct QuadParams {
    double mass = 1.0;                           // kg
    Vec3 inertia = Vec3(0.0075, 0.0075, 0.013);  // kg m^2, principal axes
    double arm = 0.12;                           // m, motor offset along x and y
    double max_thrust = 5.0;                     // N per motor
    double yaw_moment = 0.016;                   // m: yaw torque per newton of thrust
    double motor_tau = 0.03;                     // s, first-order motor lag
    double drag_linear = 0.25;                   // N per m/s
    double drag_quadratic = 0.05;                // N per (m/s)^2
    double drag_angular = 0.002;                 // N m per rad/s
    double gravity = 9.81;                       // m/s^2
    double body_radius = kBodyRadius;            // m, a sphere for obstacles and the ground
    double ground_friction = 0.5;                // Coulomb coefficient, body on ground
};

// The set-point kinds, with their four values as received.
enum class Mode { Throttle, Rate, Attitude, Velocity, Position };

struct SetPoint {
    Mode mode = Mode::Position;
    std::array<double, 4> v{{0, 0, 0, 0}};
};

struct QuadState {
    Vec3 position = Vec3::Zero();
    Vec3 velocity = Vec3::Zero();
    Vec3 acceleration = Vec3::Zero();  // world frame, last step
    Quat attitude = Quat::Identity();  // body to world
    Vec3 rate = Vec3::Zero();          // body frame, rad/s
    Vec3 angular_acceleration = Vec3::Zero();
    std::array<double, 4> thrust{{0, 0, 0, 0}};  // N, motors 1..4
};

class Quadrotor {
public:
    explicit Quadrotor(const QuadParams& p = QuadParams());

    // Places the vehicle hovering still at `position`, facing `yaw`, holding
    // that position.
    void reset(const Vec3& position, double yaw);

    void set_setpoint(const SetPoint& sp) { setpoint_ = sp; }
    const SetPoint& setpoint() const { return setpoint_; }

    struct Contact {
        bool ground = false;      // touched the ground during the step
        double impact_speed = 0;  // downward speed at that moment, m/s
    };
    // Advances by dt in the given wind (m/s, world frame).
    Contact step(double dt, const Vec3& wind = Vec3::Zero());

    // The airframe flown: its mass (and inertia) and drag scaled from the
    // nominal ones, which the controller keeps assuming.
    void set_airframe(double mass_factor, double drag_factor);

    const QuadState& state() const { return s_; }
    const QuadParams& params() const { return p_; }
    Vec3 euler() const;  // roll, pitch, yaw

private:
    std::array<double, 4> control();
    std::array<double, 4> mix(double collective, const Vec3& torque) const;
    double altitude_thrust(double z_ref) const;
    Vec3 rate_torque(const Vec3& rate_ref) const;
    Vec3 attitude_rate(const Quat& q_ref) const;

    QuadParams p_;      // the airframe that flies
    QuadParams model_;  // the nominal one the controller is tuned for
    QuadState s_;
    SetPoint setpoint_;
    Eigen::Matrix4d alloc_inv_;
};

Quat from_euler(double roll, double pitch, double yaw);

}  // namespace vsim
