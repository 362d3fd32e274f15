#include "controller.hpp"

#include <algorithm>
#include <cmath>

namespace vsim {
namespace {

constexpr double kPi = 3.14159265358979323846;

double clampd(double v, double lo, double hi) { return std::min(std::max(v, lo), hi); }

Vec3 clamp_horizontal(Vec3 v, double limit) {
    double h = std::sqrt(v.x() * v.x() + v.y() * v.y());
    if (h > limit) {
        v.x() *= limit / h;
        v.y() *= limit / h;
    }
    return v;
}

// Moves x toward target by at most step.
double toward(double x, double target, double step) { return x + clampd(target - x, -step, step); }

// The rate that brings an error of e to rest at acceleration `accel`
// without passing it, within `rate`.
double braking_rate(double e, double rate, double accel) {
    double r = std::min(rate, std::sqrt(2.0 * accel * std::fabs(e)));
    return e < 0 ? -r : r;
}

}  // namespace

double wrap_angle(double a) {
    a = std::fmod(a + kPi, 2 * kPi);
    if (a < 0) a += 2 * kPi;
    return a - kPi;
}

Quat from_euler(double roll, double pitch, double yaw) {
    return Quat(Eigen::AngleAxisd(yaw, Vec3::UnitZ()) * Eigen::AngleAxisd(pitch, Vec3::UnitY()) *
                Eigen::AngleAxisd(roll, Vec3::UnitX()));
}

nlohmann::json FlightLimits::to_json(const Airframe& a) const {
    return {{"tilt", tilt},
            {"tilt_tolerance", tilt_tolerance},
            {"position_speed", position_speed},
            {"velocity_speed", velocity_speed},
            {"vertical_speed", vertical_speed},
            {"horizontal_acceleration", horizontal_accel},
            {"horizontal_jerk", horizontal_jerk},
            {"vertical_acceleration", {-vertical_accel_down, vertical_accel_up}},
            {"vertical_jerk", vertical_jerk},
            {"roll_pitch_rate", roll_pitch_rate},
            {"yaw_rate", yaw_rate},
            {"heading_rate", heading_rate},
            {"heading_acceleration", heading_accel},
            {"tilt_rate", tilt_rate},
            {"rate_slew", rate_slew},
            {"thrust_reserve", thrust_reserve},
            {"motor_thrust", a.max_thrust()}};
}

void Controller::configure(const Airframe& model) {
    m_ = model;
    limits_ = FlightLimits();
    max_thrust_ = m_.max_thrust();
    max_collective_ = (1.0 - limits_.thrust_reserve) * 4.0 * max_thrust_;
    // The rate loop's bandwidth follows the motors: 25 /s up to a 30 ms lag
    // (the 1 kg quad's tuning), slower for slower motors, the outer loops
    // and the shaping in proportion.
    const double tau = std::max(m_.motor_tau_up, m_.motor_tau_down);
    const double k = std::min(1.0, 0.03 / tau);
    rate_gain_ = Vec3(25, 25, 10) * k;
    att_gain_ = Vec3(9, 9, 3) * k;
    vel_gain_ = 3.0 * k;
    pos_gain_ = 1.2 * std::sqrt(k);
    limits_.horizontal_jerk *= k;
    limits_.tilt_rate *= k;
    limits_.rate_slew *= k;
    // Mixer: motors 1 front-right, 2 rear-left, 3 front-left, 4 rear-right.
    // 1 and 2 turn so that their reaction yaws the body positively.
    const double ax = m_.arm_x, ay = m_.arm_y, kq = m_.yaw_moment();
    Eigen::Matrix4d alloc;
    alloc << 1, 1, 1, 1,   // collective
        -ay, ay, ay, -ay,  // roll torque = sum y_i T_i
        -ax, ax, -ax, ax,  // pitch torque = -sum x_i T_i
        kq, kq, -kq, -kq;  // yaw torque
    alloc_inv_ = alloc.inverse();
    // Rotor drag near hover is linear in the speed: fed forward with the body's.
    const double hover_speed = std::sqrt(m_.mass * m_.gravity / 4.0 / m_.thrust_coefficient);
    const double rotor = m_.rotor_drag * 4.0 * hover_speed;
    drag_ff_ = Vec3(m_.drag_linear + rotor, m_.drag_linear + rotor, m_.drag_linear);
    tan_tilt_ = std::tan(limits_.tilt);
    fresh_ = true;
}

void Controller::reset(const QuadState& s, double yaw) {
    setpoint_.mode = Mode::Position;
    setpoint_.v = {{s.position.x(), s.position.y(), s.position.z(), wrap_angle(yaw)}};
    restart_shaping(s);
    yaw_ = wrap_angle(yaw);
    steps_ = 0;
}

void Controller::restart_shaping(const QuadState& s) {
    const Vec3 xb = s.attitude * Vec3::UnitX();
    vel_ = s.velocity;
    acc_.setZero();
    z_hold_ = s.position.z();
    yaw_ = std::atan2(xb.y(), xb.x());
    yaw_rate_ = 0.0;
    roll_ = std::atan2(2 * (s.attitude.w() * s.attitude.x() + s.attitude.y() * s.attitude.z()),
                       1 - 2 * (s.attitude.x() * s.attitude.x() + s.attitude.y() * s.attitude.y()));
    pitch_ = std::asin(clampd(-xb.z(), -1.0, 1.0));
    rate_ = s.rate;
    fresh_ = false;
}

void Controller::set_setpoint(const SetPoint& sp) {
    SetPoint c = sp;
    auto& v = c.v;
    const FlightLimits& L = limits_;
    switch (sp.mode) {
        case Mode::Throttle:
            for (double& x : v) x = clampd(x, 0.0, 1.0);
            break;
        case Mode::Rate:
            v[0] = clampd(v[0], -L.roll_pitch_rate, L.roll_pitch_rate);
            v[1] = clampd(v[1], -L.roll_pitch_rate, L.roll_pitch_rate);
            v[2] = clampd(v[2], -L.yaw_rate, L.yaw_rate);
            break;
        case Mode::Attitude: {
            // One tilt limit for roll and pitch together: the tilt of roll r
            // and pitch p is acos(cos r cos p); scale both until it fits.
            double r = clampd(v[0], -L.tilt, L.tilt), p = clampd(v[1], -L.tilt, L.tilt);
            const double c_min = std::cos(L.tilt);
            if (std::cos(r) * std::cos(p) < c_min) {
                double lo = 0.0, hi = 1.0;
                for (int i = 0; i < 40; ++i) {
                    double mid = 0.5 * (lo + hi);
                    (std::cos(mid * r) * std::cos(mid * p) >= c_min ? lo : hi) = mid;
                }
                r *= lo;
                p *= lo;
            }
            v[0] = r;
            v[1] = p;
            v[2] = wrap_angle(v[2]);
            break;
        }
        case Mode::Velocity: {
            Vec3 vel = clamp_horizontal(Vec3(v[0], v[1], v[2]), L.velocity_speed);
            v = {{vel.x(), vel.y(), clampd(vel.z(), -L.vertical_speed, L.vertical_speed), wrap_angle(v[3])}};
            break;
        }
        case Mode::Position:
            v[3] = wrap_angle(v[3]);
            break;
    }
    if (c.mode != setpoint_.mode) fresh_ = true;
    setpoint_ = c;
}

std::array<double, 4> Controller::mix(double collective, const Vec3& torque) const {
    // Priorities: the collective, then roll and pitch, then yaw. Roll and
    // pitch may raise the collective to find room below, never lower it.
    const double top = max_thrust_;
    double base = clampd(collective, 0.0, 4.0 * top) / 4.0;
    double rp[4], yw[4], t[4];
    double need_below = 0.0, need_above = 0.0;
    for (int i = 0; i < 4; ++i) {
        rp[i] = alloc_inv_(i, 1) * torque.x() + alloc_inv_(i, 2) * torque.y();
        yw[i] = alloc_inv_(i, 3) * torque.z();
        need_below = std::max(need_below, -rp[i]);
        need_above = std::max(need_above, rp[i]);
    }
    if (base < need_below && need_below <= top - need_above) base = need_below;
    double s = 1.0;
    for (int i = 0; i < 4; ++i) {
        if (base + rp[i] > top) s = std::min(s, (top - base) / rp[i]);
        if (base + rp[i] < 0) s = std::min(s, base / -rp[i]);
    }
    s = std::max(s, 0.0);
    double k = 1.0;
    for (int i = 0; i < 4; ++i) {
        t[i] = base + s * rp[i];
        if (t[i] + yw[i] > top) k = std::min(k, (top - t[i]) / yw[i]);
        if (t[i] + yw[i] < 0) k = std::min(k, t[i] / -yw[i]);
    }
    k = std::max(k, 0.0);
    std::array<double, 4> out{};
    for (int i = 0; i < 4; ++i) out[i] = clampd(t[i] + k * yw[i], 0.0, top);
    return out;
}

double Controller::altitude_thrust(const QuadState& s, double z_ref) const {
    const FlightLimits& L = limits_;
    double vz_ref = clampd(alt_gain_ * (z_ref - s.position.z()), -L.vertical_speed, L.vertical_speed);
    double az = clampd(climb_gain_ * (vz_ref - s.velocity.z()), -L.vertical_accel_down, L.vertical_accel_up);
    Vec3 zb = s.attitude * Vec3::UnitZ();
    double up = std::max(zb.z(), 0.5);
    return clampd(m_.mass * (m_.gravity + az) / up, 0.0, max_collective_);
}

Vec3 Controller::rate_torque(const QuadState& s, const Vec3& rate_ref) const {
    const Vec3& J = m_.inertia;
    Vec3 alpha = rate_gain_.cwiseProduct(rate_ref - s.rate);
    return J.cwiseProduct(alpha) + s.rate.cross(J.cwiseProduct(s.rate)) + m_.drag_angular * s.rate;
}

Vec3 Controller::attitude_rate(const QuadState& s, const Vec3& zb_ref, double yaw, double yaw_rate_ff) const {
    // The desired attitude: thrust along zb_ref, nose toward the heading.
    const Quat& q = s.attitude;
    Vec3 xc(std::cos(yaw), std::sin(yaw), 0.0);
    Vec3 yb = zb_ref.cross(xc);
    if (yb.squaredNorm() < 1e-12) yb = q * Vec3::UnitY();
    yb.normalize();
    Eigen::Matrix3d R;
    R.col(0) = yb.cross(zb_ref);
    R.col(1) = yb;
    R.col(2) = zb_ref;
    const Quat qd(R);
    // Tilt first: the shortest turn of the thrust axis onto zb_ref, then
    // only part of the heading error, so that a heading far off never
    // costs tilt accuracy.
    const Quat q_red = Quat::FromTwoVectors(q * Vec3::UnitZ(), zb_ref) * q;
    Quat q_mix = q_red.conjugate() * qd;
    if (q_mix.w() < 0) q_mix.coeffs() *= -1.0;
    const double w = att_gain_.z() / att_gain_.x();
    const double half = w * std::atan2(q_mix.z(), q_mix.w());
    const Quat target = q_red * Quat(std::cos(half), 0.0, 0.0, std::sin(half));
    Quat e = q.conjugate() * target;
    if (e.w() < 0) e.coeffs() *= -1.0;
    Vec3 r = 2.0 * att_gain_.x() * e.vec();
    r += q.conjugate() * Vec3(0.0, 0.0, yaw_rate_ff);
    const FlightLimits& L = limits_;
    r.x() = clampd(r.x(), -L.roll_pitch_rate, L.roll_pitch_rate);
    r.y() = clampd(r.y(), -L.roll_pitch_rate, L.roll_pitch_rate);
    r.z() = clampd(r.z(), -L.yaw_rate, L.yaw_rate);
    return r;
}

void Controller::shape_heading(double yaw_cmd, double dt) {
    const FlightLimits& L = limits_;
    double e = wrap_angle(yaw_cmd - yaw_);
    yaw_rate_ = toward(yaw_rate_, braking_rate(e, L.heading_rate, L.heading_accel), L.heading_accel * dt);
    yaw_ = wrap_angle(yaw_ + yaw_rate_ * dt);
}

Vec3 Controller::shape_velocity(const Vec3& v_cmd, double dt) {
    const FlightLimits& L = limits_;
    // Horizontally: the acceleration turns toward what brings the velocity
    // to the command without passing it, at the jerk limit.
    const double ex = v_cmd.x() - vel_.x(), ey = v_cmd.y() - vel_.y();
    const double n = std::sqrt(ex * ex + ey * ey);
    double ax = 0.0, ay = 0.0;
    if (n > 0) {
        double a = std::min(L.horizontal_accel, std::sqrt(2.0 * L.horizontal_jerk * n));
        ax = ex * a / n;
        ay = ey * a / n;
    }
    double dx = ax - acc_.x(), dy = ay - acc_.y(), d = std::sqrt(dx * dx + dy * dy);
    const double step = L.horizontal_jerk * dt;
    if (d > step) {
        dx *= step / d;
        dy *= step / d;
    }
    acc_.x() += dx;
    acc_.y() += dy;
    // Vertically the same, on its own limits.
    const double ez = v_cmd.z() - vel_.z();
    double az = ez < 0 ? -std::min(L.vertical_accel_down, std::sqrt(2.0 * L.vertical_jerk * -ez))
                       : std::min(L.vertical_accel_up, std::sqrt(2.0 * L.vertical_jerk * ez));
    acc_.z() = toward(acc_.z(), az, L.vertical_jerk * dt);
    vel_ += acc_ * dt;
    const double cap = setpoint_.mode == Mode::Position ? L.position_speed : L.velocity_speed;
    vel_ = clamp_horizontal(vel_, cap);
    vel_.z() = clampd(vel_.z(), -L.vertical_speed, L.vertical_speed);
    return vel_;
}

std::array<double, 4> Controller::update(const QuadState& s, double dt) {
    if (setpoint_.mode == Mode::Throttle) {
        std::array<double, 4> t{};
        for (int i = 0; i < 4; ++i) t[i] = setpoint_.v[i] * max_thrust_;
        fresh_ = true;  // whatever comes next starts from the vehicle
        return t;
    }
    if (fresh_) {
        restart_shaping(s);
        steps_ = 0;
    }
    if (steps_++ % kOuterEvery == 0) outer(s, kOuterEvery * dt);
    return mix(collective_, rate_torque(s, rate_ref_));
}

void Controller::outer(const QuadState& s, double dt) {
    const auto& v = setpoint_.v;
    const FlightLimits& L = limits_;
    switch (setpoint_.mode) {
        case Mode::Throttle:
            return;
        case Mode::Rate: {
            const double slew = L.rate_slew * dt;
            rate_.x() = toward(rate_.x(), v[0], slew);
            rate_.y() = toward(rate_.y(), v[1], slew);
            rate_.z() = toward(rate_.z(), v[2], 0.4 * slew);
            rate_ref_ = rate_;
            collective_ = altitude_thrust(s, v[3]);
            return;
        }
        case Mode::Attitude: {
            double dr = v[0] - roll_, dp = v[1] - pitch_, d = std::sqrt(dr * dr + dp * dp);
            const double step = L.tilt_rate * dt;
            if (d > step) {
                dr *= step / d;
                dp *= step / d;
            }
            roll_ += dr;
            pitch_ += dp;
            shape_heading(v[2], dt);
            const Vec3 zb = from_euler(roll_, pitch_, yaw_) * Vec3::UnitZ();
            rate_ref_ = attitude_rate(s, zb, yaw_, yaw_rate_);
            collective_ = altitude_thrust(s, v[3]);
            return;
        }
        case Mode::Velocity:
        case Mode::Position: {
            Vec3 v_cmd;
            if (setpoint_.mode == Mode::Position) {
                v_cmd = pos_gain_ * (Vec3(v[0], v[1], v[2]) - s.position);
                v_cmd = clamp_horizontal(v_cmd, L.position_speed);
                v_cmd.z() = clampd(v_cmd.z(), -L.vertical_speed, L.vertical_speed);
            } else {
                v_cmd = Vec3(v[0], v[1], v[2]);
            }
            shape_heading(v[3], dt);
            Vec3 v_ref = shape_velocity(v_cmd, dt);
            if (setpoint_.mode == Mode::Velocity) {
                // The vertical speed asked is integrated into an altitude
                // held, so what a transient costs in height comes back.
                z_hold_ = clampd(z_hold_ + vel_.z() * dt, s.position.z() - 1.0, s.position.z() + 1.0);
                v_ref.z() += alt_gain_ * (z_hold_ - s.position.z());
            }
            Vec3 acc = acc_ + vel_gain_ * (v_ref - s.velocity);
            acc = clamp_horizontal(acc, L.horizontal_accel);
            acc.z() = clampd(acc.z(), -L.vertical_accel_down, L.vertical_accel_up);
            // Feed the drag forward so that steady flight holds its speed.
            const Vec3 drag =
                drag_ff_.cwiseProduct(s.velocity) + m_.drag_quadratic * s.velocity.norm() * s.velocity;
            Vec3 force = m_.mass * (acc + Vec3(0, 0, m_.gravity)) + drag;
            // Altitude first: the vertical force within the thrust the outer
            // loops may ask, the horizontal one within the tilt limit and
            // what thrust is left.
            force.z() = clampd(force.z(), 0.1 * m_.mass * m_.gravity, max_collective_);
            const double left =
                std::sqrt(std::max(0.0, max_collective_ * max_collective_ - force.z() * force.z()));
            force = clamp_horizontal(force, std::min(force.z() * tan_tilt_, left));
            const Vec3 zb = force.normalized();
            collective_ = clampd(force.dot(s.attitude * Vec3::UnitZ()), 0.0, max_collective_);
            rate_ref_ = attitude_rate(s, zb, yaw_, yaw_rate_);
            return;
        }
    }
}

}  // namespace vsim
