#pragma once
// Quadrotor rigid body with four rotors (thrust and drag torque k w^2, a
// first-order lag on each rotor's speed, rotor drag, an optional ground
// effect), flown by the Controller.
//
// Frames: world x east, y north, z up; body x forward, y left, z up.
// Orientation is reported as roll, pitch, yaw (intrinsic Z-Y-X angles).
#include "airframe.hpp"
#include "controller.hpp"
#include "world.hpp"

#include <Eigen/Core>
#include <Eigen/Geometry>
#include <array>

namespace vsim {

using QuadParams = Airframe;
static_assert(kBodyRadius == 0.25, "the airframe's body radius is the world's");

class Quadrotor {
public:
    explicit Quadrotor(const Airframe& p = default_airframe());

    // The airframe flown and assumed by the controller from now on.
    void set_model(const Airframe& p);

    // Places the vehicle hovering still at `position`, facing `yaw`, holding
    // that position; the rotors' work starts again from zero.
    void reset(const Vec3& position, double yaw);

    void set_setpoint(const SetPoint& sp) { ctl_.set_setpoint(sp); }
    const SetPoint& setpoint() const { return ctl_.setpoint(); }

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
    const Airframe& params() const { return p_; }
    const Airframe& model() const { return model_; }
    const FlightLimits& limits() const { return ctl_.limits(); }
    Vec3 euler() const;  // roll, pitch, yaw

private:
    Airframe p_;      // the airframe that flies
    Airframe model_;  // the nominal one the controller is tuned for
    QuadState s_;
    Controller ctl_;
    double alpha_dt_ = -1, alpha_up_ = 0, alpha_down_ = 0;  // motor lag factors for a step of alpha_dt_
};

}  // namespace vsim
