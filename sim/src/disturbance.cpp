/*
 * Turns JSON descriptions of wind, state noise, image noise and airframe spread into checked
 * specs, and then applies them to a simulation run. Parsing throws on an unknown key or a value
 * out of range. Randomness comes from a keyed stream addressed by a counter, with keys derived
 * from the source's key and the kind of disturbance. reset() comes before step_wind(): it sizes
 * the gust states to match the sources, draws their starting values and fixes the mass and drag
 * factors. Wind carries state from call to call, while state and image noise depend on the step
 * number passed in, so they can be computed in any order.
 */
#include "disturbance.hpp"

#include "rng.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>

namespace vsim {
namespace {

using json = nlohmann::json;

// The increment SplitMix64 adds to its state at each draw. Starting from key + counter * kGolden
// therefore skips counter draws, and unsigned wrap-around is part of the scheme.
constexpr std::uint64_t kGolden = 0x9E3779B97F4A7C15ull;
constexpr double kPi = 3.14159265358979323846;
// Limits the spread twice: as declared in the JSON, and again after scaling in reset(). One source
// thus keeps its factor between 0.5 and 1.5, so mass and drag stay positive.
constexpr double kMaxAirframeSpread = 0.5;

// The counter-th number of the SplitMix64 stream of `key`: any number of the
// stream without drawing the ones before it.
std::uint64_t stream(std::uint64_t key, std::uint64_t counter) {
    return SplitMix64(key + counter * kGolden).next();
}

// Keeps the top 53 bits, as many as a double holds exactly, and divides by 2^53. The result lies
// in [0, 1): 0 can occur, 1 cannot.
double unit(std::uint64_t bits) { return static_cast<double>(bits >> 11) * (1.0 / 9007199254740992.0); }

// A standard normal number by Box and Muller from two numbers of the stream.
double normal(std::uint64_t key, std::uint64_t counter) {
    // Flipping [0, 1) keeps zero away from the logarithm. The smallest u1 is 2^-53, which bounds
    // the result to about +-8.6. Counter c uses stream numbers 2c and 2c + 1, so different
    // counters share no draws.
    double u1 = 1.0 - unit(stream(key, 2 * counter));  // (0, 1]
    double u2 = unit(stream(key, 2 * counter + 1));
    return std::sqrt(-2.0 * std::log(u1)) * std::cos(2.0 * kPi * u2);
}

// The standard normal quantile (Acklam's rational approximation, relative
// error below 1.2e-9).
double normal_quantile(double p) {
    static const double a[] = {-3.969683028665376e+01, 2.209460984245205e+02,  -2.759285104469687e+02,
                               1.383577518672690e+02,  -3.066479806614716e+01, 2.506628277459239e+00};
    static const double b[] = {-5.447609879822406e+01, 1.615858368580409e+02, -1.556989798598866e+02,
                               6.680131188771972e+01, -1.328068155288572e+01};
    static const double c[] = {-7.784894002430293e-03, -3.223964580411365e-01, -2.400758277161838e+00,
                               -2.549732539343734e+00, 4.374664141464968e+00,  2.938163982698783e+00};
    static const double d[] = {7.784695709041462e-03, 3.224671290700398e-01, 2.445134137142996e+00,
                               3.754408661907416e+00};
    // Lower-tail formula in q = sqrt(-2 ln p). The upper tail uses it with 1 - p and the sign
    // turned, since the normal distribution is symmetric.
    auto tail = [&](double q) {
        return (((((c[0] * q + c[1]) * q + c[2]) * q + c[3]) * q + c[4]) * q + c[5]) /
               ((((d[0] * q + d[1]) * q + d[2]) * q + d[3]) * q + 1);
    };
    // p must lie strictly between 0 and 1, or the logarithm is not finite.
    if (p < 0.02425) return tail(std::sqrt(-2 * std::log(p)));
    if (p > 1 - 0.02425) return -tail(std::sqrt(-2 * std::log(1 - p)));
    double q = p - 0.5, r = q * q;
    return (((((a[0] * r + a[1]) * r + a[2]) * r + a[3]) * r + a[4]) * r + a[5]) * q /
           (((((b[0] * r + b[1]) * r + b[2]) * r + b[3]) * r + b[4]) * r + 1);
}

// For pictures, where a million numbers must be cheap: a standard normal
// number from 12 random bits, as the quantile at the middle of that bit
// pattern's 1/4096 of probability (so within +-3.67). The table fits the
// fastest cache.
constexpr int kTableBits = 12;
// Built once, on the first call; initialisation of a local static is thread-safe. 4096 floats take
// 16 KiB.
const std::vector<float>& normal_table() {
    static const std::vector<float> table = [] {
        std::vector<float> t(std::size_t(1) << kTableBits);
        // The half step keeps p off 0 and 1: the first entry is at 0.5 / 4096, about 0.00012,
        // whose quantile is about -3.67.
        for (std::size_t i = 0; i < t.size(); ++i)
            t[i] = static_cast<float>(normal_quantile((i + 0.5) / t.size()));
        return t;
    }();
    return table;
}

// Throws at the first key not in the known list, so a misspelt parameter is reported instead of
// quietly leaving its default.
void check_keys(const json& j, const char* what, std::initializer_list<const char*> known) {
    if (!j.is_object()) throw std::runtime_error(std::string(what) + " must be an object");
    for (const auto& item : j.items()) {
        bool ok = false;
        std::string list;
        // Runs through the whole list even after a match, because the error message needs every
        // known name.
        for (const char* k : known) {
            ok = ok || item.key() == k;
            list += (list.empty() ? "" : ", ") + std::string(k);
        }
        if (!ok)
            throw std::runtime_error("unknown " + std::string(what) + " '" + item.key() +
                                     "' (known: " + list + ")");
    }
}

// An absent key gives the fallback, which is not itself range-checked. A key that is present must
// hold a number, so an explicit null is an error.
double number(const json& j, const char* key, double fallback, double lo, double hi, const char* what) {
    auto it = j.find(key);
    if (it == j.end()) return fallback;
    if (!it->is_number()) throw std::runtime_error(std::string(what) + " '" + key + "' must be a number");
    double v = it->get<double>();
    // Written as a negated "in range" so that NaN, which fails every comparison, is refused too.
    // Both ends are allowed.
    if (!(v >= lo && v <= hi))
        throw std::runtime_error(std::string(what) + " '" + key + "' must be from " + std::to_string(lo) +
                                 " to " + std::to_string(hi));
    return v;
}

WindSpec parse_wind(const json& j) {
    check_keys(j, "wind parameter",
               {"model", "mean", "gust", "gust_vertical", "gust_time", "w20", "altitude"});
    WindSpec w;
    if (j.contains("model")) {
        const json& m = j["model"];
        // A value that is not a string equals neither name and ends in the error below. Naming
        // ornstein_uhlenbeck leaves the spec's default model in place.
        if (m == "dryden")
            w.model = WindSpec::Model::Dryden;
        else if (m != "ornstein_uhlenbeck")
            throw std::runtime_error("unknown wind model " + m.dump() +
                                     " (known: ornstein_uhlenbeck, dryden)");
    }
    const bool dryden = w.model == WindSpec::Model::Dryden;
    for (const char* key : {"gust", "gust_vertical", "gust_time", "w20", "altitude"}) {
        // True when the key belongs to the chosen model. For "gust" under dryden this is false ==
        // true, hence false, and the key is refused; "mean" serves both models and is not in the
        // list.
        const bool own = (std::string(key) == "w20" || std::string(key) == "altitude") == dryden;
        if (j.contains(key) && !own)
            throw std::runtime_error(std::string("wind parameter '") + key + "' has no place in the " +
                                     w.model_name() + " model");
    }
    if (j.contains("mean")) {
        const json& m = j["mean"];
        if (!m.is_array() || m.size() != 3)
            throw std::runtime_error("wind parameter 'mean' must be [x, y, z] in m/s");
        for (int i = 0; i < 3; ++i) {
            // The type test comes first because get<double>() throws its own error on a
            // non-number.
            if (!m[i].is_number() || !(std::fabs(m[i].get<double>()) <= 30.0))
                throw std::runtime_error("wind parameter 'mean' must hold numbers from -30 to 30 m/s");
            w.mean[i] = m[i].get<double>();
        }
    }
    w.gust = number(j, "gust", 0.0, 0.0, 10.0, "wind parameter");
    w.gust_vertical = number(j, "gust_vertical", 0.0, 0.0, 10.0, "wind parameter");
    // The lower bound of 0.01 keeps the division by gust_time in step_wind() away from zero.
    w.gust_time = number(j, "gust_time", w.gust_time, 0.01, 600.0, "wind parameter");
    w.w20 = number(j, "w20", 0.0, 0.0, 30.0, "wind parameter");
    w.altitude = number(j, "altitude", w.altitude, 1.0, 300.0, "wind parameter");
    return w;
}

StateNoiseSpec parse_state_noise(const json& j) {
    check_keys(j, "state_noise parameter",
               {"position", "velocity", "acceleration", "orientation", "rate", "angular_acceleration"});
    const char* what = "state_noise parameter";
    StateNoiseSpec s;
    // Kinds left out get a standard deviation of 0, which add_state_noise() skips.
    s.position = number(j, "position", 0.0, 0.0, 10.0, what);
    s.velocity = number(j, "velocity", 0.0, 0.0, 10.0, what);
    s.acceleration = number(j, "acceleration", 0.0, 0.0, 100.0, what);
    s.orientation = number(j, "orientation", 0.0, 0.0, 1.0, what);
    s.rate = number(j, "rate", 0.0, 0.0, 10.0, what);
    s.angular_acceleration = number(j, "angular_acceleration", 0.0, 0.0, 1000.0, what);
    return s;
}

ImageNoiseSpec parse_image_noise(const json& j) {
    check_keys(j, "image_noise parameter", {"depth", "color"});
    ImageNoiseSpec s;
    s.depth = number(j, "depth", 0.0, 0.0, 0.5, "image_noise parameter");
    s.color = number(j, "color", 0.0, 0.0, 64.0, "image_noise parameter");
    return s;
}

AirframeSpec parse_airframe(const json& j) {
    check_keys(j, "airframe parameter", {"mass", "drag"});
    AirframeSpec s;
    // Largest relative deviation to either side: 0.2 lets the factor range from 0.8 to 1.2 at
    // scale 1.
    s.mass = number(j, "mass", 0.0, 0.0, kMaxAirframeSpread, "airframe parameter");
    s.drag = number(j, "drag", 0.0, 0.0, kMaxAirframeSpread, "airframe parameter");
    return s;
}

}  // namespace

// The same spellings parse_wind() accepts; they also appear in its errors and in wind_model().
const char* WindSpec::model_name() const { return model == Model::Dryden ? "dryden" : "ornstein_uhlenbeck"; }

// Derives a new key for a sub-stream. The value is scrambled before the xor, so neighbouring
// values such as successive steps give unrelated keys. The two arguments are not interchangeable.
std::uint64_t mix_key(std::uint64_t key, std::uint64_t value) {
    return SplitMix64(key ^ SplitMix64(value).next()).next();
}

DisturbanceSpec parse_disturbances(const json& j, bool with_seed) {
    // The seed is accepted only where the caller allows it; elsewhere check_keys() reports it as
    // unknown.
    if (with_seed)
        check_keys(j, "disturbance", {"wind", "state_noise", "image_noise", "airframe", "seed"});
    else
        check_keys(j, "disturbance", {"wind", "state_noise", "image_noise", "airframe"});
    DisturbanceSpec d;
    d.declared = j;
    if (j.contains("wind")) d.wind = parse_wind(j["wind"]);
    if (j.contains("state_noise")) d.state_noise = parse_state_noise(j["state_noise"]);
    if (j.contains("image_noise")) d.image_noise = parse_image_noise(j["image_noise"]);
    if (j.contains("airframe")) d.airframe = parse_airframe(j["airframe"]);
    if (j.contains("seed")) {
        const json& s = j["seed"];
        if (!s.is_number_integer() || s.get<std::int64_t>() < INT32_MIN || s.get<std::int64_t>() > INT32_MAX)
            throw std::runtime_error("disturbance 'seed' must be a 32-bit integer");
        d.seed = static_cast<std::int32_t>(s.get<std::int64_t>());
    }
    return d;
}

// Replaces the sources and restarts the random state. gusts_[i] belongs to sources_[i], so the two
// vectors must keep the same length and order.
void Disturbances::reset(std::vector<DisturbanceSource> sources) {
    sources_ = std::move(sources);
    gusts_.assign(sources_.size(), Gust());
    mass_factor_ = drag_factor_ = 1.0;
    for (std::size_t i = 0; i < sources_.size(); ++i) {
        const auto& s = sources_[i];
        if (s.spec.wind) {
            // Start the gusts from their steady distribution, not from calm.
            const WindSpec& w = *s.spec.wind;
            Gust& g = gusts_[i];
            // Mixing in the kind's name gives wind a stream apart from the source's airframe and
            // noise streams. step_wind() must build the same key to continue this one.
            const std::uint64_t key = mix_key(s.key, fnv1a("wind"));
            if (w.model == WindSpec::Model::Dryden) {
                const double n[5] = {normal(key, 0), normal(key, 1), normal(key, 2), normal(key, 3),
                                     normal(key, 4)};
                const double h = std::hypot(w.mean.x(), w.mean.y());
                // Horizontal unit vector of the mean wind. With no horizontal part there is no
                // direction to normalise, so the x axis stands in.
                const Vec3 along = h > 0 ? Vec3(w.mean.x() / h, w.mean.y() / h, 0) : Vec3::UnitX();
                // Frozen turbulence carried by the mean wind; at least 1 m/s
                // so that calm air still changes.
                g.dryden.reset(dryden_low_altitude(w.w20, w.altitude), std::max(1.0, w.mean.norm()), along,
                               n);
                // Numbers 0 to 4 went into the starting state, so stepping continues at 5 and
                // reuses none.
                g.counter = 5;
            } else {
                // Unscaled on purpose: step_wind() applies the source's scale to the output, so
                // scaling here would count it twice.
                g.state =
                    Vec3(w.gust * normal(key, 0), w.gust * normal(key, 1), w.gust_vertical * normal(key, 2));
                g.counter = 3;
            }
        }
        if (s.spec.airframe) {
            const std::uint64_t key = mix_key(s.key, fnv1a("airframe"));
            // The cap applies after scaling: 0.2 at scale 4 would be 0.8 and becomes 0.5.
            double mass = std::min(s.spec.airframe->mass * s.scale, kMaxAirframeSpread);
            double drag = std::min(s.spec.airframe->drag * s.scale, kMaxAirframeSpread);
            // Uniform in [-mass, mass): with mass 0.2 and a draw of 0.75 the factor is 1 + 0.2 *
            // 0.5 = 1.1. Factors of several sources multiply, and they hold until the next reset.
            mass_factor_ *= 1.0 + mass * (2.0 * unit(stream(key, 0)) - 1.0);
            drag_factor_ *= 1.0 + drag * (2.0 * unit(stream(key, 1)) - 1.0);
        }
    }
}

// Advances every gust by dt and returns the summed wind of all sources. Each call consumes random
// numbers, so an extra call changes the wind that follows.
Vec3 Disturbances::step_wind(double dt) {
    Vec3 total = Vec3::Zero();
    for (std::size_t i = 0; i < sources_.size(); ++i) {
        const auto& s = sources_[i];
        if (!s.spec.wind) continue;
        const WindSpec& w = *s.spec.wind;
        Gust& g = gusts_[i];
        const std::uint64_t key = mix_key(s.key, fnv1a("wind"));
        if (w.model == WindSpec::Model::Dryden) {
            const double n[3] = {normal(key, g.counter), normal(key, g.counter + 1),
                                 normal(key, g.counter + 2)};
            g.counter += 3;
            // The scale acts on the mean wind as well as on the gusts.
            total += s.scale * (w.mean + g.dryden.step(dt, n));
            continue;
        }
        // Ornstein-Uhlenbeck gusts, sampled exactly at the step.
        const double a = std::exp(-dt / w.gust_time), b = std::sqrt(1.0 - a * a);
        // One statement per axis fixes the order in which the counter advances. Numbers are
        // consumed even when the gust strength is 0.
        g.state.x() = a * g.state.x() + b * w.gust * normal(key, g.counter++);
        g.state.y() = a * g.state.y() + b * w.gust * normal(key, g.counter++);
        g.state.z() = a * g.state.z() + b * w.gust_vertical * normal(key, g.counter++);
        total += s.scale * (w.mean + g.state);
    }
    return total;
}

std::string Disturbances::wind_model() const {
    std::string out;
    for (const auto& s : sources_) {
        if (!s.spec.wind) continue;
        const std::string name = s.spec.wind->model_name();
        // Lists each model once, joined by "+". The substring search suffices because neither
        // model name contains the other.
        if (out.find(name) == std::string::npos) out += (out.empty() ? "" : "+") + name;
    }
    return out.empty() ? "none" : out;
}

// Adds noise in place to six groups of three values. It keeps no state: the same step gives the
// same noise again.
void Disturbances::add_state_noise(std::array<double, 18>& state, std::int64_t step) const {
    bool noisy = false;
    for (const auto& s : sources_) {
        if (!s.spec.state_noise) continue;
        noisy = true;
        const StateNoiseSpec& n = *s.spec.state_noise;
        const double sd[6] = {n.position,    n.velocity, n.acceleration,
                              n.orientation, n.rate,     n.angular_acceleration};
        const std::uint64_t key = mix_key(s.key, fnv1a("state_noise"));
        // Each step owns 18 counters, for example 36 to 53 for step 2. Every value has a fixed
        // place among them, so switching one kind of noise on or off leaves the others' numbers
        // unchanged.
        const auto base = static_cast<std::uint64_t>(step) * 18;
        for (int i = 0; i < 18; ++i)
            if (sd[i / 3] > 0) state[i] += s.scale * sd[i / 3] * normal(key, base + i);
    }
    // Noisy yaw stays within (-pi, pi].
    if (noisy && state[11] > kPi) state[11] -= 2 * kPi;
    // The lower end is closed here, so exactly -pi becomes pi.
    if (noisy && state[11] <= -kPi) state[11] += 2 * kPi;
}

void Disturbances::add_image_noise(const CameraSpec& cam, std::int64_t step,
                                   std::vector<unsigned char>& image) const {
    if (cam.kind == CameraSpec::Kind::Segmentation) return;  // class ids are exact by nature
    const std::vector<float>& gauss = normal_table();
    for (const auto& s : sources_) {
        if (!s.spec.image_noise) continue;
        // Camera name and step both enter the key, so cameras with different names and successive
        // frames get different noise.
        const std::uint64_t key = mix_key(mix_key(mix_key(s.key, fnv1a("image_noise")), fnv1a(cam.name)),
                                          static_cast<std::uint64_t>(step));
        // One draw gives five 12-bit numbers: value i takes part i % 5 of draw i / 5.
        const std::uint64_t mask = (std::uint64_t(1) << kTableBits) - 1;
        // Five parts use 60 of the 64 bits. Value 7 comes from draw 1, part 2, which is bits 24 to
        // 35. The inner loop also tests i, so a count that is not a multiple of five stops in
        // mid-draw.
        auto for_each_noise = [&](std::size_t count, auto&& apply) {
            std::size_t i = 0;
            for (std::uint64_t draw = 0; i < count; ++draw) {
                std::uint64_t bits = stream(key, draw);
                for (int k = 0; k < 5 && i < count; ++k, ++i, bits >>= kTableBits)
                    apply(i, gauss[bits & mask]);
            }
        };
        if (cam.kind == CameraSpec::Kind::Depth) {
            const double sd = s.scale * s.spec.image_noise->depth;
            if (sd <= 0) continue;
            for_each_noise(image.size() / 4, [&](std::size_t px, float n) {
                unsigned char* p = &image[4 * px];
                // Assembles the float from little-endian bytes by shifts, whatever the host's byte
                // order; memcpy then reinterprets the bits without breaking aliasing rules.
                std::uint32_t raw = std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 |
                                    std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
                float d;
                std::memcpy(&d, &raw, 4);
                if (!std::isfinite(d)) return;  // nothing seen stays nothing seen
                // The noise is relative to the depth: 10 with sd 0.02 and n = 1.5 becomes 10.3.
                // The factor stops at 0, so a large negative draw cannot turn the depth negative.
                d = static_cast<float>(d * std::max(0.0, 1.0 + sd * n));
                std::memcpy(&raw, &d, 4);
                for (int b = 0; b < 4; ++b) p[b] = static_cast<unsigned char>(raw >> (8 * b));
            });
        } else {
            const double sd = s.scale * s.spec.image_noise->color;
            if (sd <= 0) continue;
            // Rounded to the nearest level by truncation above zero: sd x 3.67
            // stays far below the offset.
            constexpr double kOffset = 8192.5;
            for_each_noise(image.size(), [&](std::size_t i, float n) {
                // The offset makes the sum positive, so the cast rounds down for negative noise
                // too: -2.7 gives 8189.8, then 8189, then -3.
                int v = image[i] + static_cast<int>(sd * n + kOffset) - 8192;
                // Clamped before narrowing, since an unsigned char would wrap: 250 + 9 must give
                // 255, not 3.
                image[i] = static_cast<unsigned char>(v < 0 ? 0 : v > 255 ? 255 : v);
            });
        }
    }
}

// Reports what is in force since the last reset: the kinds and scale of each source, in source
// order, and the mass and drag factors as products over all sources.
json Disturbances::describe() const {
    json sources = json::array();
    for (const auto& s : sources_) {
        json kinds = json::array();
        if (s.spec.wind) kinds.push_back("wind");
        if (s.spec.state_noise) kinds.push_back("state_noise");
        if (s.spec.image_noise) kinds.push_back("image_noise");
        if (s.spec.airframe) kinds.push_back("airframe");
        sources.push_back({{"origin", s.origin}, {"kinds", kinds}, {"scale", s.scale}});
    }
    return {{"sources", sources}, {"mass_factor", mass_factor_}, {"drag_factor", drag_factor_}};
}

}  // namespace vsim
