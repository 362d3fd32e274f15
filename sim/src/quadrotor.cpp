#include "quadrotor.hpp"

#include <algorithm>
#include <cmath>

namespace vsim {
namespace {

double clampd(double v, double lo, double hi) { return std::min(std::max(v, lo), hi); }

}  // namespace

Quadrotor::Quadrotor(const Airframe& p) { set_model(p); }

void Quadrotor::set_model(const Airframe& p) {
    p_ = model_ = p;
    ctl_.configure(model_);
    alpha_dt_ = -1;
    reset(Vec3::Zero(), 0.0);
}

void Quadrotor::set_airframe(double mass_factor, double drag_factor) {
    p_ = model_;
    p_.mass *= mass_factor;
    p_.inertia *= mass_factor;
    p_.drag_linear *= drag_factor;
    p_.drag_quadratic *= drag_factor;
    p_.rotor_drag *= drag_factor;
}

void Quadrotor::reset(const Vec3& position, double yaw) {
    s_ = QuadState();
    s_.position = position;
    s_.attitude = from_euler(0, 0, yaw);
    double hover = model_.mass * model_.gravity / 4.0;
    double speed = std::sqrt(hover / model_.thrust_coefficient);
    s_.thrust = {{hover, hover, hover, hover}};
    s_.rotor_speed = {{speed, speed, speed, speed}};
    ctl_.reset(s_, yaw);
}

Vec3 Quadrotor::euler() const {
    const Quat& q = s_.attitude;
    double roll = std::atan2(2 * (q.w() * q.x() + q.y() * q.z()), 1 - 2 * (q.x() * q.x() + q.y() * q.y()));
    double pitch = std::asin(clampd(2 * (q.w() * q.y() - q.z() * q.x()), -1.0, 1.0));
    double yaw = std::atan2(2 * (q.w() * q.z() + q.x() * q.y()), 1 - 2 * (q.y() * q.y() + q.z() * q.z()));
    return Vec3(roll, pitch, yaw);
}

Quadrotor::Contact Quadrotor::step(double dt, const Vec3& wind) {
    const std::array<double, 4> cmd = ctl_.update(s_, dt);
    if (dt != alpha_dt_) {
        alpha_dt_ = dt;
        alpha_up_ = 1.0 - std::exp(-dt / p_.motor_tau_up);
        alpha_down_ = 1.0 - std::exp(-dt / p_.motor_tau_down);
    }
    // Rotors: each speed lags its command; thrust and drag torque go as its square.
    const double kf = p_.thrust_coefficient, km = p_.torque_coefficient;
    double gain = 1.0;
    if (p_.ground_effect) {
        // Cheeseman and Bennett's in-ground-effect thrust, rotors at the
        // body's centre height.
        double r = std::min(0.5, p_.rotor_radius / (4.0 * std::max(s_.position.z(), 1e-3)));
        gain = 1.0 / (1.0 - r * r);
    }
    double speed_sum = 0.0, power = 0.0;
    std::array<double, 4> Q{};
    for (int i = 0; i < 4; ++i) {
        const double target = std::min(std::sqrt(std::max(cmd[i], 0.0) / kf), p_.max_rotor_speed);
        double& w = s_.rotor_speed[i];
        w += (target - w) * (target > w ? alpha_up_ : alpha_down_);
        const double w2 = w * w;
        s_.thrust[i] = kf * w2 * gain;
        Q[i] = km * w2;
        speed_sum += w;
        power += Q[i] * w;
    }
    s_.energy += power * dt;

    const auto& T = s_.thrust;
    double collective = T[0] + T[1] + T[2] + T[3];
    Vec3 torque(p_.arm_y * (-T[0] + T[1] + T[2] - T[3]), p_.arm_x * (-T[0] + T[1] - T[2] + T[3]),
                Q[0] + Q[1] - Q[2] - Q[3]);

    Vec3 force = s_.attitude * Vec3(0, 0, collective);
    force.z() -= p_.mass * p_.gravity;
    // Drag acts on the velocity through the air: the body's, and the
    // rotors' in their plane, growing with their speed.
    const Vec3 air = s_.velocity - wind;
    force -= (p_.drag_linear + p_.drag_quadratic * air.norm()) * air;
    if (p_.rotor_drag > 0) {
        const Vec3 zb = s_.attitude * Vec3::UnitZ();
        force -= p_.rotor_drag * speed_sum * (air - air.dot(zb) * zb);
    }
    Vec3 acc = force / p_.mass;

    Vec3 J = p_.inertia;
    Vec3 Jw = J.cwiseProduct(s_.rate);
    Vec3 ang_acc = (torque - s_.rate.cross(Jw) - p_.drag_angular * s_.rate).cwiseQuotient(J);

    Vec3 v_before = s_.velocity;
    Vec3 w_before = s_.rate;
    // Semi-implicit Euler: velocities first, then positions with the new ones.
    s_.velocity += acc * dt;
    s_.rate += ang_acc * dt;

    // The ground meets the body's sphere. An inelastic contact: the impulse
    // that stops the sphere sinking also bounds, by Coulomb friction, how
    // much horizontal speed the ground takes away, so a sideways touchdown
    // slides to a stop (at most friction x g while resting) instead of
    // stopping dead.
    Contact contact;
    const double r = p_.body_radius;
    if (s_.position.z() + s_.velocity.z() * dt < r) {
        contact.ground = true;
        contact.impact_speed = std::max(0.0, -v_before.z());
        // Impulse per unit mass: just enough to land the sphere on the ground.
        double normal = std::max(0.0, (r - s_.position.z()) / dt - s_.velocity.z());
        s_.velocity.z() += normal;
        double slide = std::hypot(s_.velocity.x(), s_.velocity.y());
        double stop = p_.ground_friction * normal;
        double keep = slide > stop ? (slide - stop) / slide : 0.0;
        s_.velocity.x() *= keep;
        s_.velocity.y() *= keep;
        if (collective < p_.mass * p_.gravity) {
            // Resting on its feet: level, heading kept.
            double yaw = euler().z();
            s_.attitude = from_euler(0, 0, yaw);
            s_.rate.setZero();
        }
    }
    s_.position += s_.velocity * dt;
    if (s_.position.z() < r) s_.position.z() = r;
    Vec3 dtheta = s_.rate * dt;
    double angle = dtheta.norm();
    if (angle > 0) s_.attitude = s_.attitude * Quat(Eigen::AngleAxisd(angle, dtheta / angle));
    s_.attitude.normalize();

    s_.acceleration = (s_.velocity - v_before) / dt;
    s_.angular_acceleration = (s_.rate - w_before) / dt;
    return contact;
}

}  // namespace vsim
