#include "wind_dryden.hpp"

#include <cmath>

namespace vsim {

DrydenScales dryden_low_altitude(double w20, double altitude) {
    const double ft = 0.3048;
    const double h = altitude / ft;
    const double f = 0.177 + 0.000823 * h;
    DrydenScales s;
    s.length_w = h * ft;
    s.length_u = s.length_v = h / std::pow(f, 1.2) * ft;
    s.sigma_w = 0.1 * w20;
    s.sigma_u = s.sigma_v = s.sigma_w / std::pow(f, 0.4);
    return s;
}

// A lag of time constant T driven by white noise with the output's standard
// deviation s: x' = -x/T + noise. The two-lag filter (1 + sqrt(3) T s) /
// (1 + T s)^2 is realised as x1 (that process, standard deviation
// sigma/sqrt(2)), x2 = x1 / (1 + T s), output sqrt(3) x1 + (1 - sqrt(3)) x2:
// its spectrum is the Dryden one with variance sigma^2.

void DrydenGust::reset(const DrydenScales& scales, double airspeed, const Eigen::Vector3d& along,
                       const double n[5]) {
    s_ = scales;
    speed_ = airspeed;
    along_ = along;
    across_ = Eigen::Vector3d(-along.y(), along.x(), 0.0);
    dt_ = -1;
    // Steady state: x1 ~ N(0, s1^2), x2 with variance s1^2 / 2 and covariance s1^2 / 2.
    const double sv = s_.sigma_v / std::sqrt(2.0), sw = s_.sigma_w / std::sqrt(2.0);
    u_ = s_.sigma_u * n[0];
    v1_ = sv * n[1];
    v2_ = 0.5 * sv * (n[1] + n[2]);
    w1_ = sw * n[3];
    w2_ = 0.5 * sw * (n[3] + n[4]);
}

Eigen::Vector3d DrydenGust::components() const {
    const double r3 = std::sqrt(3.0);
    return Eigen::Vector3d(u_, r3 * v1_ + (1 - r3) * v2_, r3 * w1_ + (1 - r3) * w2_);
}

Eigen::Vector3d DrydenGust::step(double dt, const double n[3]) {
    if (dt != dt_) {
        dt_ = dt;
        au_ = std::exp(-dt * speed_ / s_.length_u);
        bu_ = s_.sigma_u * std::sqrt(1 - au_ * au_);
        av_ = std::exp(-dt * speed_ / s_.length_v);
        bv_ = s_.sigma_v / std::sqrt(2.0) * std::sqrt(1 - av_ * av_);
        aw_ = std::exp(-dt * speed_ / s_.length_w);
        bw_ = s_.sigma_w / std::sqrt(2.0) * std::sqrt(1 - aw_ * aw_);
    }
    u_ = au_ * u_ + bu_ * n[0];
    v2_ = av_ * v2_ + (1 - av_) * v1_;
    v1_ = av_ * v1_ + bv_ * n[1];
    w2_ = aw_ * w2_ + (1 - aw_) * w1_;
    w1_ = aw_ * w1_ + bw_ * n[2];
    const Eigen::Vector3d c = components();
    return c.x() * along_ + c.y() * across_ + Eigen::Vector3d(0, 0, c.z());
}

}  // namespace vsim
