// The flight model's pieces that are checked best on their own numbers: the
// rotors' lag against each preset's published time constant, the airframe
// digest, and the Dryden gusts' variance and correlation length.
#include "airframe.hpp"
#include "quadrotor.hpp"
#include "sha256.hpp"
#include "wind_dryden.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

namespace {

using vsim::Airframe;

// Time for the rotors to cover 63.2 % of a speed step, from a throttle step.
double rotor_time_constant(const Airframe& a, double from, double to) {
    // The rotors first settle at the old throttle, 20000 steps of 0.1 ms or 2 s, so that the step
    // starts from a steady speed.
    vsim::Quadrotor quad(a);
    quad.reset(Eigen::Vector3d(0, 0, 100), 0.0);
    const double dt = 1e-4;
    quad.set_setpoint({vsim::Mode::Throttle, {{from, from, from, from}}});
    for (int i = 0; i < 20000; ++i) quad.step(dt);
    const double w0 = quad.state().rotor_speed[0];
    // Thrust grows with the square of rotor speed, so a throttle of 0.8 means 0.894 of the maximum
    // speed and 0.2 means 0.447.
    const double w1 = a.max_rotor_speed * std::sqrt(to);
    quad.set_setpoint({vsim::Mode::Throttle, {{to, to, to, to}}});
    // For a step from 0.447 to 0.894 of the maximum speed, the mark lies at about 0.730.
    const double mark = w0 + (1 - std::exp(-1.0)) * (w1 - w0);
    for (int i = 1; i < 100000; ++i) {
        quad.step(dt);
        const double w = quad.state().rotor_speed[0];
        // The comparison follows the direction of the step, so the same loop times spinning up and
        // slowing down.
        if ((w1 > w0) ? w >= mark : w <= mark) return i * dt;
    }
    // A mark not reached in just under 10 s gives infinity, which fails the caller's tolerance
    // check.
    return INFINITY;
}

TEST(Airframes, RotorStepMatchesThePublishedTimeConstant) {
    struct Published {
        const char* preset;
        double up, down;  // s
    };
    const Published table[] = {
        {"quad_1kg", 0.03, 0.03}, {"micro_27g", 0.07, 0.07}, {"camera_1500g", 0.0125, 0.025}};
    // A preset added without a row in the table fails here instead of going untested.
    ASSERT_EQ(vsim::airframe_presets().size(), std::size(table));
    for (const auto& p : table) {
        const Airframe a = vsim::parse_airframe_choice(p.preset, 0.001);
        EXPECT_NEAR(rotor_time_constant(a, 0.2, 0.8), p.up, 0.1 * p.up) << p.preset;
        EXPECT_NEAR(rotor_time_constant(a, 0.8, 0.2), p.down, 0.1 * p.down) << p.preset;
    }
}

TEST(Airframes, DigestFollowsEveryParameter) {
    // The hash function is checked on its own first, so a failure further down points at the
    // airframe digest.
    EXPECT_EQ(vsim::sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(vsim::sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    const Airframe a = vsim::default_airframe();
    Airframe b = a;
    // The smallest step a double can take: a digest made from rounded parameters would miss it.
    b.mass = std::nextafter(b.mass, 2.0);
    EXPECT_EQ(a.sha256(), vsim::default_airframe().sha256());
    EXPECT_NE(a.sha256(), b.sha256());
}

// Autocorrelation of x at lags 0, step, 2 step, ... (count of them).
std::vector<double> autocorrelation(const std::vector<double>& x, std::size_t step, std::size_t count) {
    double mean = 0;
    for (double v : x) mean += v;
    mean /= x.size();
    std::vector<double> out;
    double var = 0;
    for (double v : x) var += (v - mean) * (v - mean);
    for (std::size_t k = 0; k < count; ++k) {
        double c = 0;
        const std::size_t lag = k * step;
        for (std::size_t i = 0; i + lag < x.size(); ++i) c += (x[i] - mean) * (x[i + lag] - mean);
        // Higher lags sum fewer products, so each sum is scaled up to match: with 1000 samples and
        // a lag of 100, by 1000/900. Lag 0 gives 1. Each lag must be shorter than x, and x must
        // not be constant, or the division fails.
        out.push_back(c / var * x.size() / (x.size() - lag));
    }
    return out;
}

// The length scale whose model correlation fits the measured one best, by
// a search around the nominal one.
template <class Model>
double fitted_length(const std::vector<double>& rho, double lag_m, double nominal, Model model) {
    double best = nominal, best_err = INFINITY;
    // A nominal length of 10 m is searched from 5 to 20 m in steps of 0.01 m. A best fit beyond
    // that range ends near its edge, still far outside the 10 % the test allows.
    for (double L = 0.5 * nominal; L <= 2 * nominal; L += 0.001 * nominal) {
        double err = 0;
        for (std::size_t k = 0; k < rho.size(); ++k) {
            double d = rho[k] - model(k * lag_m / L);
            err += d * d;
        }
        if (err < best_err) best_err = err, best = L;
    }
    return best;
}

TEST(Dryden, VarianceAndCorrelationLengthOverALongRun) {
    const double w20 = 8.0, altitude = 10.0, V = 6.0, dt = 0.001;
    const vsim::DrydenScales s = vsim::dryden_low_altitude(w20, altitude);
    // MIL-F-8785C at 32.8 ft: L_w = h, L_u = h / 0.204^1.2, sigma_w = 0.8 m/s.
    EXPECT_NEAR(s.length_w, 10.0, 1e-9);
    // The formula takes feet: 10 m is 32.8 ft, so the base is 0.204 and the length about 67.4 m.
    EXPECT_NEAR(s.length_u, 10.0 / std::pow(0.177 + 0.000823 * 10.0 / 0.3048, 1.2), 1e-9);
    EXPECT_NEAR(s.sigma_w, 0.8, 1e-12);

    vsim::DrydenGust gust;
    std::mt19937_64 rng(7);
    std::normal_distribution<double> normal;
    // A braced list is evaluated left to right, which fixes the order of the draws for a given
    // seed.
    const double n0[5] = {normal(rng), normal(rng), normal(rng), normal(rng), normal(rng)};
    gust.reset(s, V, Eigen::Vector3d(0, 1, 0), n0);
    // 3000 times the longest correlation time, sampled every 10 ms; the
    // correlations fitted over lags up to 1.5 times each length.
    const long steps = static_cast<long>(3000 * s.length_u / V / dt);
    std::vector<double> u, v, w;
    for (long i = 0; i < steps; ++i) {
        const double n[3] = {normal(rng), normal(rng), normal(rng)};
        Eigen::Vector3d g = gust.step(dt, n);
        // Every step advances the gust, but only one in ten is kept. The sample spacing used for
        // the fits below assumes this interval, so the two must change together.
        if (i % 10 == 0) {
            // The mean wind blows along +y: u is y, v is -x.
            u.push_back(g.y());
            v.push_back(-g.x());
            w.push_back(g.z());
        }
    }
    auto sd = [](const std::vector<double>& x) {
        double m = 0, q = 0;
        for (double a : x) m += a;
        m /= x.size();
        for (double a : x) q += (a - m) * (a - m);
        return std::sqrt(q / x.size());
    };
    EXPECT_NEAR(sd(u), s.sigma_u, 0.1 * s.sigma_u);
    EXPECT_NEAR(sd(v), s.sigma_v, 0.1 * s.sigma_v);
    EXPECT_NEAR(sd(w), s.sigma_w, 0.1 * s.sigma_w);

    // Correlation along the wind falls as a plain exponential of distance over length; across it
    // and vertically it also dips below zero beyond two lengths.
    auto first_order = [](double r) { return std::exp(-r); };
    auto second_order = [](double r) { return (1 - 0.5 * r) * std::exp(-r); };
    const double sample = 0.01 * V;  // metres of air per sample
    // Lags are a twentieth of the length apart, so 30 of them span about 1.5 lengths. For 10 m
    // that is 8 samples, or 0.48 m. At least one sample is needed, since a lag of 0 would make
    // every correlation 1.
    auto lag_of = [&](double L) { return static_cast<std::size_t>(std::max(1.0, L / 20 / sample)); };
    const std::size_t ku = lag_of(s.length_u), kv = lag_of(s.length_v), kw = lag_of(s.length_w);
    // The fit gets the lag after rounding down to whole samples, not a twentieth of the length, so
    // the rounding does not bias the result.
    const double Lu = fitted_length(autocorrelation(u, ku, 30), ku * sample, s.length_u, first_order);
    const double Lv = fitted_length(autocorrelation(v, kv, 30), kv * sample, s.length_v, second_order);
    const double Lw = fitted_length(autocorrelation(w, kw, 30), kw * sample, s.length_w, second_order);
    EXPECT_NEAR(Lu, s.length_u, 0.1 * s.length_u);
    EXPECT_NEAR(Lv, s.length_v, 0.1 * s.length_v);
    EXPECT_NEAR(Lw, s.length_w, 0.1 * s.length_w);
}

TEST(Airframes, BadParametersAreRefusedByField) {
    struct Case {
        const char* json;
        const char* message;
    };
    // Each message is a fragment to be found in the error. The time constant of 0.0005 s is
    // shorter than the 0.001 s step passed to the parser, and the last case has a mass that is a
    // valid number but too much for the rotors.
    const Case cases[] = {
        {R"("heavy_lifter")", "unknown airframe 'heavy_lifter' (known: quad_1kg, micro_27g, camera_1500g)"},
        {R"({"preset": "micro_27g", "mass": 0})", "airframe 'mass' must be a positive number"},
        {R"({"inertia": [0.01, -1, 0.02]})", "airframe 'inertia' must be"},
        {R"({"motor_time_constant": 0.0005})",
         "airframe 'motor_time_constant' must be from one physics step"},
        {R"({"wingspan": 1})", "unknown airframe parameter 'wingspan'"},
        {R"({"mass": 10})", "airframe 'max_rotor_speed': the rotors' full thrust"},
    };
    for (const auto& c : cases) {
        try {
            vsim::parse_airframe_choice(nlohmann::json::parse(c.json), 0.001);
            // Reached only when the parser does not throw; the loop then goes on to the remaining
            // cases.
            ADD_FAILURE() << c.json << " was accepted";
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
        }
    }
}

}  // namespace
