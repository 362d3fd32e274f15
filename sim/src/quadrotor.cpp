#include "quadrotor.hpp"

#include <algorithm>
#include <cmath>

namespace vsim {
namespace {

// Controller limits and gains, tuned for the default airframe.
// Every mode shares one tilt limit, and the velocity cap is the speed the
// airframe can hold at that tilt against its drag (about 10.6 m/s).
constexpr double kMaxPositionSpeed = 8.0;    // m/s horizontally, position mode
constexpr double kMaxVelocity = 10.0;        // m/s horizontally, velocity mode
constexpr double kMaxVerticalSpeed = 3.0;    // m/s
constexpr double kMaxHorizontalAccel = 7.0;  // m/s^2 asked of the velocity loop
constexpr double kMaxTilt = 0.7;             // rad, every mode
constexpr double kMaxRate = 8.0;             // rad/s, roll and pitch
constexpr double kMaxYawRate = 4.0;          // rad/s
constexpr double kPosGain = 1.2;
constexpr double kVelGain = 3.0;
constexpr double kAltGain = 1.5;
constexpr double kClimbGain = 4.0;
const double kMaxTiltTangent = std::tan(kMaxTilt);
const Vec3 kAttGain(9.0, 9.0, 3.0);
const Vec3 kRateGain(25.0, 25.0, 10.0);

double clampd(double v, double lo, double hi) { return std::min(std::max(v, lo), hi); }

double wrap_angle(double a) {
    const double pi = 3.14159265358979323846;
    a = std::fmod(a + pi, 2 * pi);
    if (a < 0) a += 2 * pi;
    return a - pi;
}

Vec3 clamp_horizontal(Vec3 v, double limit) {
    double h = std::hypot(v.x(), v.y());
    if (h > limit) {
        v.x() *= limit / h;
        v.y() *= limit / h;
    }
    return v;
}

}  // namespace

Quat from_euler(double roll, double pitch, double yaw) {
    return Quat(Eigen::AngleAxisd(yaw, Vec3::UnitZ()) * Eigen::AngleAxisd(pitch, Vec3::UnitY()) *
                Eigen::AngleAxisd(roll, Vec3::UnitX()));
}

Quadrotor::Quadrotor(const QuadParams& p) : p_(p), model_(p) {
    // Motor layout (x forward, y left): 1 front-right, 2 rear-left,
    // 3 front-left, 4 rear-right. Motors 1 and 2 turn so that their reaction
    // yaws the body positively (counter-clockwise seen from above).
    const double a = p_.arm, k = p_.yaw_moment;
    Eigen::Matrix4d alloc;
    alloc << 1, 1, 1, 1,  // collective
        -a, a, a, -a,     // roll torque = sum y_i T_i
        -a, a, -a, a,     // pitch torque = -sum x_i T_i
        k, k, -k, -k;     // yaw torque
    alloc_inv_ = alloc.inverse();
    reset(Vec3::Zero(), 0.0);
}

void Quadrotor::set_airframe(double mass_factor, double drag_factor) {
    p_ = model_;
    p_.mass *= mass_factor;
    p_.inertia *= mass_factor;
    p_.drag_linear *= drag_factor;
    p_.drag_quadratic *= drag_factor;
}

void Quadrotor::reset(const Vec3& position, double yaw) {
    s_ = QuadState();
    s_.position = position;
    s_.attitude = from_euler(0, 0, yaw);
    double hover = model_.mass * model_.gravity / 4.0;
    s_.thrust = {{hover, hover, hover, hover}};
    setpoint_.mode = Mode::Position;
    setpoint_.v = {{position.x(), position.y(), position.z(), yaw}};
}

Vec3 Quadrotor::euler() const {
    const Quat& q = s_.attitude;
    double roll = std::atan2(2 * (q.w() * q.x() + q.y() * q.z()), 1 - 2 * (q.x() * q.x() + q.y() * q.y()));
    double pitch = std::asin(clampd(2 * (q.w() * q.y() - q.z() * q.x()), -1.0, 1.0));
    double yaw = std::atan2(2 * (q.w() * q.z() + q.x() * q.y()), 1 - 2 * (q.y() * q.y() + q.z() * q.z()));
    return Vec3(roll, pitch, yaw);
}

std::array<double, 4> Quadrotor::mix(double collective, const Vec3& torque) const {
    Eigen::Vector4d wrench(collective, torque.x(), torque.y(), torque.z());
    Eigen::Vector4d t = alloc_inv_ * wrench;
    std::array<double, 4> out{};
    for (int i = 0; i < 4; ++i) out[i] = clampd(t[i], 0.0, model_.max_thrust);
    return out;
}

double Quadrotor::altitude_thrust(double z_ref) const {
    double vz_ref = clampd(kAltGain * (z_ref - s_.position.z()), -kMaxVerticalSpeed, kMaxVerticalSpeed);
    double az = kClimbGain * (vz_ref - s_.velocity.z());
    Vec3 zb = s_.attitude * Vec3::UnitZ();
    double tilt = std::max(zb.z(), 0.5);
    return clampd(model_.mass * (model_.gravity + az) / tilt, 0.0, 4 * model_.max_thrust);
}

Vec3 Quadrotor::rate_torque(const Vec3& rate_ref) const {
    Vec3 J = model_.inertia;
    Vec3 alpha = kRateGain.cwiseProduct(rate_ref - s_.rate);
    Vec3 Jw = J.cwiseProduct(s_.rate);
    return J.cwiseProduct(alpha) + s_.rate.cross(Jw) + model_.drag_angular * s_.rate;
}

Vec3 Quadrotor::attitude_rate(const Quat& q_ref) const {
    Quat e = s_.attitude.conjugate() * q_ref;
    if (e.w() < 0) e.coeffs() *= -1.0;
    Vec3 r = 2.0 * kAttGain.cwiseProduct(e.vec());
    r.x() = clampd(r.x(), -kMaxRate, kMaxRate);
    r.y() = clampd(r.y(), -kMaxRate, kMaxRate);
    r.z() = clampd(r.z(), -kMaxYawRate, kMaxYawRate);
    return r;
}

std::array<double, 4> Quadrotor::control() {
    const auto& v = setpoint_.v;
    switch (setpoint_.mode) {
        case Mode::Throttle: {
            std::array<double, 4> t{};
            for (int i = 0; i < 4; ++i) t[i] = clampd(v[i], 0.0, 1.0) * model_.max_thrust;
            return t;
        }
        case Mode::Rate: {
            Vec3 rate_ref(clampd(v[0], -kMaxRate, kMaxRate), clampd(v[1], -kMaxRate, kMaxRate),
                          clampd(v[2], -kMaxYawRate, kMaxYawRate));
            return mix(altitude_thrust(v[3]), rate_torque(rate_ref));
        }
        case Mode::Attitude: {
            Quat q_ref = from_euler(clampd(v[0], -kMaxTilt, kMaxTilt), clampd(v[1], -kMaxTilt, kMaxTilt),
                                    wrap_angle(v[2]));
            return mix(altitude_thrust(v[3]), rate_torque(attitude_rate(q_ref)));
        }
        case Mode::Velocity:
        case Mode::Position: {
            Vec3 vel_ref;
            if (setpoint_.mode == Mode::Position) {
                vel_ref = kPosGain * (Vec3(v[0], v[1], v[2]) - s_.position);
                vel_ref = clamp_horizontal(vel_ref, kMaxPositionSpeed);
            } else {
                vel_ref = Vec3(v[0], v[1], v[2]);
                vel_ref = clamp_horizontal(vel_ref, kMaxVelocity);
            }
            vel_ref.z() = clampd(vel_ref.z(), -kMaxVerticalSpeed, kMaxVerticalSpeed);
            double yaw = wrap_angle(v[3]);
            Vec3 acc = kVelGain * (vel_ref - s_.velocity);
            acc = clamp_horizontal(acc, kMaxHorizontalAccel);
            acc.z() = clampd(acc.z(), -0.7 * model_.gravity, 10.0);
            // Feed the drag forward so that steady flight holds its speed.
            Vec3 drag = (model_.drag_linear + model_.drag_quadratic * s_.velocity.norm()) * s_.velocity;
            Vec3 force = model_.mass * (acc + Vec3(0, 0, model_.gravity)) + drag;
            if (force.z() < 0.1 * model_.mass * model_.gravity)
                force.z() = 0.1 * model_.mass * model_.gravity;
            force = clamp_horizontal(force, force.z() * kMaxTiltTangent);
            Vec3 zb = force.normalized();
            Vec3 xc(std::cos(yaw), std::sin(yaw), 0.0);
            Vec3 yb = zb.cross(xc);
            if (yb.norm() < 1e-6) yb = Vec3::UnitY();
            yb.normalize();
            Vec3 xb = yb.cross(zb);
            Eigen::Matrix3d R;
            R.col(0) = xb;
            R.col(1) = yb;
            R.col(2) = zb;
            Quat q_ref(R);
            double collective = force.dot(s_.attitude * Vec3::UnitZ());
            collective = clampd(collective, 0.0, 4 * model_.max_thrust);
            return mix(collective, rate_torque(attitude_rate(q_ref)));
        }
    }
    return s_.thrust;
}

Quadrotor::Contact Quadrotor::step(double dt, const Vec3& wind) {
    std::array<double, 4> cmd = control();
    double alpha = 1.0 - std::exp(-dt / p_.motor_tau);
    for (int i = 0; i < 4; ++i) s_.thrust[i] += (cmd[i] - s_.thrust[i]) * alpha;

    const auto& T = s_.thrust;
    const double a = p_.arm, k = p_.yaw_moment;
    double collective = T[0] + T[1] + T[2] + T[3];
    Vec3 torque(a * (-T[0] + T[1] + T[2] - T[3]), a * (-T[0] + T[1] - T[2] + T[3]),
                k * (T[0] + T[1] - T[2] - T[3]));

    Vec3 force = s_.attitude * Vec3(0, 0, collective);
    force.z() -= p_.mass * p_.gravity;
    // Drag acts on the velocity through the air.
    const Vec3 air = s_.velocity - wind;
    force -= (p_.drag_linear + p_.drag_quadratic * air.norm()) * air;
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
