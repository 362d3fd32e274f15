#pragma once
// Airframes: the physical parameters of the vehicle, as named presets taken
// from published identifications, optionally adjusted by a world file.
// Rotors make thrust k_f w^2 and drag torque k_m w^2; each rotor's speed
// follows its command through a first-order lag.
#include <Eigen/Core>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace vsim {

struct Airframe {
    std::string preset;                                                // the preset it starts from
    double mass = 1.0;                                                 // kg
    Eigen::Vector3d inertia = Eigen::Vector3d(0.0075, 0.0075, 0.013);  // kg m^2, principal axes
    double arm_x = 0.12;               // m, motor offset along body x (X frame)
    double arm_y = 0.12;               // m, along body y
    double thrust_coefficient = 5e-6;  // N per (rad/s)^2
    double torque_coefficient = 8e-8;  // N m per (rad/s)^2
    double max_rotor_speed = 1000.0;   // rad/s
    double motor_tau_up = 0.03;        // s, rotor speed lag when speeding up
    double motor_tau_down = 0.03;      // s, and when slowing down
    double rotor_radius = 0.0889;      // m, for the ground effect
    double rotor_drag = 0.0;           // N per (m/s) per (rad/s), summed over rotors, in the rotor plane
    double drag_linear = 0.25;         // N per m/s, body
    double drag_quadratic = 0.05;      // N per (m/s)^2, body
    double drag_angular = 0.002;       // N m per rad/s
    bool ground_effect = false;        // thrust gain near the ground
    double gravity = 9.81;             // m/s^2
    double body_radius = 0.25;         // m, a sphere for obstacles and the ground
    double ground_friction = 0.5;      // Coulomb coefficient, body on ground

    double max_thrust() const { return thrust_coefficient * max_rotor_speed * max_rotor_speed; }
    // Yaw torque per newton of thrust, m.
    double yaw_moment() const { return torque_coefficient / thrust_coefficient; }

    // Every parameter, as the digest hashes it.
    nlohmann::json parameters() const;
    // SHA-256 of parameters().dump(), 64 hex digits.
    std::string sha256() const;
};

// The presets; the first is the default.
const std::vector<Airframe>& airframe_presets();
const Airframe& default_airframe();

// An "airframe" of a world or mission: a preset's name, or an object with
// "preset" and parameters that replace the preset's. Throws
// std::runtime_error naming the field for an unknown preset or key, or a
// value out of its physical range (`physics_step`: the shortest motor lag).
Airframe parse_airframe_choice(const nlohmann::json& j, double physics_step);

}  // namespace vsim
