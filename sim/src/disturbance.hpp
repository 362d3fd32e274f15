#pragma once
// Disturbances and variation: wind (steady plus gusts), noise on the reported
// state and on pictures, and per-seed variation of mass and drag. Declared in
// a world, a mission or a procedural location; every random number comes from
// seeds fixed by those declarations and the procedural settings, so lockstep
// flights repeat bit for bit, and a flight never depends on what ran before.
#include "camera.hpp"
#include "wind_dryden.hpp"

#include <nlohmann/json.hpp>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vsim {

struct WindSpec {
    enum class Model { OrnsteinUhlenbeck, Dryden };
    Model model = Model::OrnsteinUhlenbeck;
    Vec3 mean = Vec3::Zero();    // m/s, world frame
    double gust = 0.0;           // m/s, standard deviation of each horizontal gust component
    double gust_vertical = 0.0;  // m/s, of the vertical one
    double gust_time = 2.0;      // s, correlation time of the gusts
    // Dryden: the wind speed at 20 ft, which sets the intensities, and the
    // altitude that sets the scales.
    double w20 = 0.0;        // m/s
    double altitude = 10.0;  // m

    // "ornstein_uhlenbeck" or "dryden".
    const char* model_name() const;
};

struct StateNoiseSpec {
    // Standard deviations of additive Gaussian noise on the reported state.
    double position = 0, velocity = 0, acceleration = 0;         // m, m/s, m/s^2
    double orientation = 0, rate = 0, angular_acceleration = 0;  // rad, rad/s, rad/s^2
};

struct ImageNoiseSpec {
    double depth = 0.0;  // relative standard deviation of depth (0.01: 1 % of the distance)
    double color = 0.0;  // standard deviation in levels of 0-255, per channel
};

struct AirframeSpec {
    // Half-widths of uniform relative variation: mass 0.1 draws from 0.9 to 1.1 times the mass.
    double mass = 0.0;
    double drag = 0.0;
};

struct DisturbanceSpec {
    std::optional<WindSpec> wind;
    std::optional<StateNoiseSpec> state_noise;
    std::optional<ImageNoiseSpec> image_noise;
    std::optional<AirframeSpec> airframe;
    std::int32_t seed = 0;    // world and mission declarations only
    nlohmann::json declared;  // as written, for descriptions

    bool empty() const { return !wind && !state_noise && !image_noise && !airframe; }
};

// A "disturbances" object of a world file; throws std::runtime_error naming
// the unknown disturbance or parameter, or the value out of range.
// `with_seed`: whether a "seed" member is allowed.
DisturbanceSpec parse_disturbances(const nlohmann::json& j, bool with_seed);

// One declared source of disturbance in a flight: its declaration, how strong
// (1 as declared), and the key all its random numbers derive from.
struct DisturbanceSource {
    std::string origin;  // "world", "mission" or the procedural location's name
    DisturbanceSpec spec;
    double scale = 1.0;
    std::uint64_t key = 0;
};

// The disturbances of one flight.
class Disturbances {
public:
    // Sets up the sources anew: gust states drawn from their seeds, airframe
    // factors drawn. Same sources, same everything after.
    void reset(std::vector<DisturbanceSource> sources);

    bool any() const { return !sources_.empty(); }
    const std::vector<DisturbanceSource>& sources() const { return sources_; }
    // Wind at the next physics step; call once per step, in order.
    Vec3 step_wind(double dt);
    double mass_factor() const { return mass_factor_; }
    double drag_factor() const { return drag_factor_; }
    // The wind models in the flight, "+"-joined in the order declared, or "none".
    std::string wind_model() const;

    // Noise of the reported state at a physics step: roll, pitch and yaw in
    // values 9 to 11. The same step gives the same noise however often asked.
    void add_state_noise(std::array<double, 18>& state, std::int64_t step) const;
    // Noise on a rendered picture at a physics step, in place.
    void add_image_noise(const CameraSpec& cam, std::int64_t step, std::vector<unsigned char>& image) const;

    // What a flight's metrics report about its disturbances.
    nlohmann::json describe() const;

private:
    struct Gust {
        Vec3 state = Vec3::Zero();
        std::uint64_t counter = 0;
        DrydenGust dryden;
    };
    std::vector<DisturbanceSource> sources_;
    std::vector<Gust> gusts_;  // one per source
    double mass_factor_ = 1.0, drag_factor_ = 1.0;
};

// Mixes a value into a 64-bit key.
std::uint64_t mix_key(std::uint64_t key, std::uint64_t value);

}  // namespace vsim
