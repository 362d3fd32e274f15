#pragma once
// Dryden turbulence, low-altitude form of MIL-F-8785C (as repeated in
// MIL-HDBK-1797): velocity components along the mean wind (u), across it (v)
// and vertical (w), as frozen turbulence carried past the vehicle at the
// mean wind's speed V. Spectra, with Omega the frequency in rad/s:
//   u: sigma_u^2 2 L_u/(pi V) / (1 + (L_u Omega/V)^2)
//   v: sigma_v^2 L_v/(pi V) (1 + 3 (L_v Omega/V)^2) / (1 + (L_v Omega/V)^2)^2, w alike.
// Low altitude (h below 1000 ft, h in ft): L_w = h, L_u = L_v = h / (0.177 +
// 0.000823 h)^1.2, sigma_w = 0.1 W20, sigma_u = sigma_v = sigma_w / (0.177 +
// 0.000823 h)^0.4, W20 the wind speed at 20 ft.
#include <Eigen/Core>

namespace vsim {

struct DrydenScales {
    double sigma_u = 0, sigma_v = 0, sigma_w = 0;     // m/s
    double length_u = 1, length_v = 1, length_w = 1;  // m
};

// The low-altitude scales for the wind speed at 20 ft (6.1 m), m/s, at an
// altitude in metres (1 to 300).
DrydenScales dryden_low_altitude(double w20, double altitude);

class DrydenGust {
public:
    // Starts from the steady distribution: `n` holds five standard normal numbers.
    // `along`: the horizontal unit vector of the mean wind.
    void reset(const DrydenScales& scales, double airspeed, const Eigen::Vector3d& along, const double n[5]);
    // The gust after a step of dt, world frame; `n` holds three standard normal numbers.
    Eigen::Vector3d step(double dt, const double n[3]);
    // The gust now, in the wind's axes (u, v, w).
    Eigen::Vector3d components() const;

private:
    DrydenScales s_;
    double speed_ = 1.0;
    Eigen::Vector3d along_ = Eigen::Vector3d::UnitX(), across_ = Eigen::Vector3d::UnitY();
    // u: a Gauss-Markov process; v and w: two lags of one, u1 feeding u2.
    double u_ = 0, v1_ = 0, v2_ = 0, w1_ = 0, w2_ = 0;
    double dt_ = -1;
    double au_ = 0, bu_ = 0, av_ = 0, bv_ = 0, aw_ = 0, bw_ = 0;
};

}  // namespace vsim
