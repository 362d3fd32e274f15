#include "airframe.hpp"

#include "sha256.hpp"

#include <cmath>
#include <stdexcept>

namespace vsim {
namespace {

using json = nlohmann::json;

// rpm^2 to (rad/s)^2 for coefficients identified per rpm^2.
constexpr double kPerRpm2 = (30.0 / 3.14159265358979323846) * (30.0 / 3.14159265358979323846);

std::vector<Airframe> make_presets() {
    std::vector<Airframe> out;

    // quad_1kg: this simulator's own generic 1 kg quadrotor (not an
    // identified vehicle): 5 N per motor, 30 ms motor lag, 0.016 m of yaw
    // torque per newton, drag lumped into the body's.
    Airframe a;
    a.preset = "quad_1kg";
    out.push_back(a);

    // micro_27g: the Crazyflie 2.0 nano quadrotor. Mass, inertia, arm, thrust
    // and torque coefficients and rotor drag from J. Foerster, "System
    // Identification of the Crazyflie 2.0 Nano Quadrocopter", bachelor
    // thesis, ETH Zurich, 2015 (k_f = 3.16e-10 N/rpm^2, k_m = 7.94e-12
    // N m/rpm^2, in-plane rotor drag 9.1785e-7 kg/rad). Motor time constant
    // 0.07 s, the value quoted for its motors. Full speed (about 22,000 rpm,
    // 0.15 N a rotor) and the body drag are our estimates.
    Airframe m;
    m.preset = "micro_27g";
    m.mass = 0.027;
    m.inertia = Eigen::Vector3d(1.6571710e-5, 1.6655602e-5, 2.9261652e-5);
    m.arm_x = m.arm_y = 0.046 / std::sqrt(2.0);  // 46 mm from the centre, X frame
    m.thrust_coefficient = 3.16e-10 * kPerRpm2;
    m.torque_coefficient = 7.94e-12 * kPerRpm2;
    m.max_rotor_speed = 2300.0;
    m.motor_tau_up = m.motor_tau_down = 0.07;
    m.rotor_radius = 0.0225;  // 45 mm propellers
    m.rotor_drag = 9.1785e-7;
    m.drag_linear = 0.0;
    m.drag_quadratic = 0.0017;
    m.drag_angular = 4e-6;
    out.push_back(m);

    // camera_1500g: the 3DR IRIS+ camera quadrotor (1.5 kg with a gimbal and
    // camera; 3D Robotics, "IRIS+ Operation Manual", 2014), with the
    // parameters of the IRIS model distributed with the PX4 autopilot's
    // simulation setup (L. Meier, D. Honegger, M. Pollefeys, "PX4: A
    // node-based multithreaded open source robotics framework for deeply
    // embedded platforms", ICRA 2015): inertia, arms (0.13 m along x, 0.22
    // and 0.20 m along y, here their mean), k_f = 5.84e-6 N/(rad/s)^2, 0.06 m
    // of yaw torque per newton, 1100 rad/s, motor lag 12.5 ms up and 25 ms
    // down, rotor drag 8.06428e-5 N s/m a rotor per rad/s. Body drag is our
    // estimate.
    Airframe c;
    c.preset = "camera_1500g";
    c.mass = 1.5;
    c.inertia = Eigen::Vector3d(0.029125, 0.029125, 0.055225);
    c.arm_x = 0.13;
    c.arm_y = 0.21;
    c.thrust_coefficient = 5.84e-6;
    c.torque_coefficient = 0.06 * 5.84e-6;
    c.max_rotor_speed = 1100.0;
    c.motor_tau_up = 0.0125;
    c.motor_tau_down = 0.025;
    c.rotor_radius = 0.127;  // 10 inch propellers
    c.rotor_drag = 8.06428e-5;
    c.drag_linear = 0.0;
    c.drag_quadratic = 0.03;
    c.drag_angular = 0.008;
    out.push_back(c);
    return out;
}

double positive(const json& j, const char* key, double fallback, double hi, const char* unit) {
    auto it = j.find(key);
    if (it == j.end()) return fallback;
    if (!it->is_number() || !(it->get<double>() > 0 && it->get<double>() <= hi))
        throw std::runtime_error(std::string("airframe '") + key + "' must be a positive number of " + unit +
                                 ", at most " + json(hi).dump());
    return it->get<double>();
}

double non_negative(const json& j, const char* key, double fallback, double hi, const char* unit) {
    auto it = j.find(key);
    if (it == j.end()) return fallback;
    if (!it->is_number() || !(it->get<double>() >= 0 && it->get<double>() <= hi))
        throw std::runtime_error(std::string("airframe '") + key + "' must be a number of " + unit +
                                 " from 0 to " + json(hi).dump());
    return it->get<double>();
}

double time_constant(const json& j, const char* key, double fallback, double physics_step) {
    auto it = j.find(key);
    if (it == j.end()) return fallback;
    if (!it->is_number() || !(it->get<double>() >= physics_step && it->get<double>() <= 10.0))
        throw std::runtime_error(std::string("airframe '") + key + "' must be from one physics step (" +
                                 json(physics_step).dump() + " s) to 10 s");
    return it->get<double>();
}

}  // namespace

const std::vector<Airframe>& airframe_presets() {
    static const std::vector<Airframe> presets = make_presets();
    return presets;
}

const Airframe& default_airframe() { return airframe_presets().front(); }

json Airframe::parameters() const {
    return {{"preset", preset},
            {"mass", mass},
            {"inertia", {inertia.x(), inertia.y(), inertia.z()}},
            {"arm", {arm_x, arm_y}},
            {"thrust_coefficient", thrust_coefficient},
            {"torque_coefficient", torque_coefficient},
            {"max_rotor_speed", max_rotor_speed},
            {"motor_time_constant", {motor_tau_up, motor_tau_down}},
            {"rotor_radius", rotor_radius},
            {"rotor_drag", rotor_drag},
            {"drag", {drag_linear, drag_quadratic, drag_angular}},
            {"ground_effect", ground_effect},
            {"gravity", gravity},
            {"body_radius", body_radius},
            {"ground_friction", ground_friction}};
}

std::string Airframe::sha256() const { return sha256_hex(parameters().dump()); }

Airframe parse_airframe_choice(const json& j, double physics_step) {
    auto preset = [](const std::string& name) {
        std::string known;
        for (const auto& a : airframe_presets()) {
            if (a.preset == name) return a;
            known += (known.empty() ? "" : ", ") + a.preset;
        }
        throw std::runtime_error("unknown airframe '" + name + "' (known: " + known + ")");
    };
    if (j.is_string()) return preset(j.get<std::string>());
    if (!j.is_object())
        throw std::runtime_error("'airframe' must be a preset's name or an object with \"preset\"");
    static const char* const known[] = {"preset",
                                        "mass",
                                        "inertia",
                                        "arm",
                                        "thrust_coefficient",
                                        "torque_coefficient",
                                        "max_rotor_speed",
                                        "motor_time_constant",
                                        "motor_time_constant_down",
                                        "rotor_radius",
                                        "rotor_drag",
                                        "drag_linear",
                                        "drag_quadratic",
                                        "ground_effect"};
    for (const auto& item : j.items()) {
        bool ok = false;
        for (const char* k : known) ok = ok || item.key() == k;
        if (!ok) throw std::runtime_error("unknown airframe parameter '" + item.key() + "'");
    }
    Airframe a = default_airframe();
    if (j.contains("preset")) {
        if (!j["preset"].is_string()) throw std::runtime_error("airframe 'preset' must be a preset's name");
        a = preset(j["preset"].get<std::string>());
    }
    a.mass = positive(j, "mass", a.mass, 1000.0, "kg");
    if (j.contains("inertia")) {
        const json& in = j["inertia"];
        if (!in.is_array() || in.size() != 3)
            throw std::runtime_error("airframe 'inertia' must be [Ixx, Iyy, Izz], positive, kg m^2");
        for (int i = 0; i < 3; ++i) {
            if (!in[i].is_number() || !(in[i].get<double>() > 0 && in[i].get<double>() <= 1000.0))
                throw std::runtime_error("airframe 'inertia' must be [Ixx, Iyy, Izz], positive, kg m^2");
            a.inertia[i] = in[i].get<double>();
        }
    }
    if (j.contains("arm")) a.arm_x = a.arm_y = positive(j, "arm", a.arm_x, 10.0, "m");
    a.thrust_coefficient = positive(j, "thrust_coefficient", a.thrust_coefficient, 1.0, "N/(rad/s)^2");
    a.torque_coefficient = positive(j, "torque_coefficient", a.torque_coefficient, 1.0, "N m/(rad/s)^2");
    a.max_rotor_speed = positive(j, "max_rotor_speed", a.max_rotor_speed, 1e5, "rad/s");
    if (j.contains("motor_time_constant"))
        a.motor_tau_up = a.motor_tau_down = time_constant(j, "motor_time_constant", 0, physics_step);
    a.motor_tau_down = time_constant(j, "motor_time_constant_down", a.motor_tau_down, physics_step);
    a.rotor_radius = positive(j, "rotor_radius", a.rotor_radius, 10.0, "m");
    a.rotor_drag = non_negative(j, "rotor_drag", a.rotor_drag, 1.0, "N s/m per rad/s");
    a.drag_linear = non_negative(j, "drag_linear", a.drag_linear, 1000.0, "N s/m");
    a.drag_quadratic = non_negative(j, "drag_quadratic", a.drag_quadratic, 1000.0, "N s^2/m^2");
    if (j.contains("ground_effect")) {
        if (!j["ground_effect"].is_boolean())
            throw std::runtime_error("airframe 'ground_effect' must be true or false");
        a.ground_effect = j["ground_effect"].get<bool>();
    }
    // A vehicle that cannot lift itself is not an airframe the controller can fly.
    if (!(4 * a.max_thrust() > 1.2 * a.mass * a.gravity))
        throw std::runtime_error("airframe 'max_rotor_speed': the rotors' full thrust (" +
                                 json(4 * a.max_thrust()).dump() + " N) must exceed 1.2 times the weight (" +
                                 json(a.mass * a.gravity).dump() + " N)");
    return a;
}

}  // namespace vsim
