#pragma once
// The flight controller: set-points in, motor thrusts out, through a cascade
// position -> velocity -> acceleration -> attitude -> body rate -> mixer.
// It holds its envelope under any legal command: set-point changes are
// shaped (acceleration, jerk, tilt-rate and yaw-rate limits), the collective
// goes to altitude before the horizontal acceleration gets what is left,
// the tilt is capped, attitude errors correct the tilt before the heading,
// and when the motors saturate the mixer gives up yaw first.
#include "airframe.hpp"

#include <Eigen/Core>
#include <Eigen/Geometry>
#include <nlohmann/json.hpp>

#include <array>

namespace vsim {

using Vec3 = Eigen::Vector3d;
using Quat = Eigen::Quaterniond;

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
    std::array<double, 4> rotor_speed{{0, 0, 0, 0}};  // rad/s, motors 1..4
    std::array<double, 4> thrust{{0, 0, 0, 0}};       // N, motors 1..4
    double energy = 0.0;                              // J, rotor shaft work since reset
};

// Every limit the controller holds, for one airframe. The same numbers for
// every airframe but the shaping rates, which follow the airframe's motor
// lag (a slower vehicle turns its thrust more slowly).
struct FlightLimits {
    double tilt = 0.7;                // rad, roll and pitch together, every mode but rate and throttle
    double tilt_tolerance = 0.05;     // rad, how far the flown attitude may pass it
    double position_speed = 8.0;      // m/s horizontally, position mode
    double velocity_speed = 10.0;     // m/s horizontally, velocity mode
    double vertical_speed = 3.0;      // m/s
    double horizontal_accel = 7.0;    // m/s^2 asked of the velocity loop
    double horizontal_jerk = 20.0;    // m/s^3 of the shaped set-point
    double vertical_accel_up = 10.0;  // m/s^2 asked
    double vertical_accel_down = 0.7 * 9.81;
    double vertical_jerk = 40.0;   // m/s^3 of the shaped set-point
    double roll_pitch_rate = 8.0;  // rad/s, body
    double yaw_rate = 4.0;         // rad/s, body
    double heading_rate = 2.0;     // rad/s: how fast a commanded heading is turned to
    double heading_accel = 10.0;   // rad/s^2
    double tilt_rate = 3.0;        // rad/s: how fast an attitude set-point is tilted to
    double rate_slew = 50.0;       // rad/s^2: rate set-points, roll and pitch (yaw: 2/5 of it)
    double thrust_reserve = 0.15;  // of full thrust, kept from the outer loops for attitude

    nlohmann::json to_json(const Airframe& a) const;
};

class Controller {
public:
    // Gains and limits for the airframe the controller assumes.
    void configure(const Airframe& model);
    // Holding still at the state's position and heading, shaping state
    // from the vehicle.
    void reset(const QuadState& s, double yaw);
    // A new set-point, clamped to the limits once here.
    void set_setpoint(const SetPoint& sp);
    const SetPoint& setpoint() const { return setpoint_; }
    const FlightLimits& limits() const { return limits_; }

    // Motor thrusts (N) for the next step of dt.
    std::array<double, 4> update(const QuadState& s, double dt);

private:
    // The outer loops: rate_ref_ and collective_ for the next dt.
    void outer(const QuadState& s, double dt);
    void restart_shaping(const QuadState& s);
    std::array<double, 4> mix(double collective, const Vec3& torque) const;
    double altitude_thrust(const QuadState& s, double z_ref) const;
    Vec3 rate_torque(const QuadState& s, const Vec3& rate_ref) const;
    Vec3 attitude_rate(const QuadState& s, const Vec3& zb_ref, double yaw, double yaw_rate_ff) const;
    void shape_heading(double yaw_cmd, double dt);
    Vec3 shape_velocity(const Vec3& v_cmd, double dt);

    Airframe m_;
    FlightLimits limits_;
    double max_thrust_ = 5.0, max_collective_ = 20.0;
    Vec3 att_gain_ = Vec3(9, 9, 3), rate_gain_ = Vec3(25, 25, 10);
    double vel_gain_ = 3.0, pos_gain_ = 1.2;
    double alt_gain_ = 1.5, climb_gain_ = 4.0;
    Eigen::Matrix4d alloc_inv_ = Eigen::Matrix4d::Identity();
    Vec3 drag_ff_ = Vec3::Zero();  // linear drag the velocity loop feeds forward: body + rotors at hover

    SetPoint setpoint_;
    bool fresh_ = true;  // the mode changed: shaping starts again from the vehicle
    // Shaped set-points.
    Vec3 vel_ = Vec3::Zero(), acc_ = Vec3::Zero();  // velocity and its acceleration
    double z_hold_ = 0.0;                           // altitude the vertical velocity integrates to
    double yaw_ = 0.0, yaw_rate_ = 0.0;             // heading and its rate
    double roll_ = 0.0, pitch_ = 0.0;               // attitude mode
    Vec3 rate_ = Vec3::Zero();                      // rate mode
    // The outer loops run every kOuterEvery steps; the rate loop and the
    // mixer at every one, on what they last asked.
    static constexpr int kOuterEvery = 4;
    long steps_ = 0;
    Vec3 rate_ref_ = Vec3::Zero();
    double collective_ = 0.0;
    double tan_tilt_ = 0.0;
};

Quat from_euler(double roll, double pitch, double yaw);
double wrap_angle(double a);

}  // namespace vsim
