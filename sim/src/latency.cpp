/*
 * Turns a latency setting into delays of whole physics steps and queues each setpoint under the
 * step at which it takes effect. parse_latency checks the setting text and fills an option,
 * loading a weighted sample file if one is named. For each flight, reset clears the queue and
 * seeds the random draws; then every send asks delay_steps for a delay and fixes the effect step
 * so that setpoints keep their order. Queue entries carry their own delay statistics, and describe
 * reports the mean and maximum in seconds.
 */
#include "latency.hpp"

#include "mission.hpp"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iterator>

namespace vsim {
namespace {

using json = nlohmann::json;

constexpr std::size_t kMaxFileBytes = 1 << 20;
constexpr std::size_t kMaxSamples = 100000;
// Seconds from physics steps, by division: 13 steps are 0.013 s, not 0.013000000000000001.
const double kStepsPerSecond = std::round(1.0 / kPhysicsDt);

// A finite number, the whole text of it, or nothing.
bool read_number(const std::string& text, double& out) {
    // On empty text strtod stops at the terminator, which the test below would take for success.
    if (text.empty()) return false;
    char* end = nullptr;
    // strtod sets errno on a range error but never clears it, so an old value would refuse a good
    // number.
    errno = 0;
    out = std::strtod(text.c_str(), &end);
    // Trailing characters leave *end nonzero, and isfinite refuses the "inf" and "nan" that strtod
    // accepts.
    return !*end && !errno && std::isfinite(out);
}

// Whole physics steps from 0 to kMaxLatency seconds, or -1.
long whole_steps(double seconds) {
    // Written as a negation so that NaN is refused too.
    if (!(seconds >= 0 && seconds <= kMaxLatency + 1e-9)) return -1;
    const double steps = std::round(seconds / kPhysicsDt);
    // Compares in seconds after rounding: with 1 ms steps, 0.013 gives 13 and passes, while 0.0134
    // also gives 13 but is 0.0004 off and is refused.
    if (std::fabs(steps * kPhysicsDt - seconds) > 1e-9 * std::max(1.0, seconds)) return -1;
    return static_cast<long>(steps);
}

// Returns an empty string on success, else the refusal text. A refusal can leave some samples
// already appended to out, so the caller must then discard it.
std::string read_distribution(const std::string& path, LatencyOption& out) {
    const std::string head = "bad distribution file '" + path + "': ";
    std::ifstream in(path, std::ios::binary);
    if (!in) return head + "cannot be read";
    std::string text;
    // Asks for one byte more than the limit, so an oversized file shows itself without being read
    // whole.
    text.resize(kMaxFileBytes + 1);
    in.read(&text[0], static_cast<std::streamsize>(text.size()));
    if (in.bad()) return head + "cannot be read";
    text.resize(static_cast<std::size_t>(in.gcount()));
    if (text.size() > kMaxFileBytes) return head + "larger than 1 MiB";
    // With exceptions turned off, malformed text comes back as a discarded value instead of a
    // throw.
    json j = json::parse(text, nullptr, false);
    if (j.is_discarded()) return head + "not JSON";
    if (!j.is_object()) return head + "expected an object {\"seconds\": [...], \"weights\": [...]}";
    for (const auto& item : j.items())
        if (item.key() != "seconds" && item.key() != "weights" && item.key() != "description")
            return head + "unknown member '" + item.key() + "' (known: seconds, weights, description)";
    const auto seconds = j.find("seconds");
    if (seconds == j.end() || !seconds->is_array() || seconds->empty() || seconds->size() > kMaxSamples)
        return head + "'seconds' must be an array of 1 to 100000 numbers";
    const auto weights = j.find("weights");
    if (weights != j.end() && (!weights->is_array() || weights->size() != seconds->size()))
        return head + "'weights' must be an array as long as 'seconds'";
    double total = 0.0;
    for (std::size_t i = 0; i < seconds->size(); ++i) {
        const json& s = (*seconds)[i];
        const long steps = s.is_number() ? whole_steps(s.get<double>()) : -1;
        if (steps < 0)
            return head + "'seconds' must hold whole numbers of 1 ms physics steps from 0 to 10, not " +
                   s.dump();
        // Without weights, each sample counts the same.
        double w = 1.0;
        if (weights != j.end()) {
            const json& wj = (*weights)[i];
            w = wj.is_number() ? wj.get<double>() : -1.0;
            if (!(w >= 0 && std::isfinite(w)))
                return head + "'weights' must hold finite numbers of at least 0, not " + wj.dump();
        }
        // Running totals never decrease, which the binary search in delay_steps relies on. Weights
        // 1, 2, 1 are stored as 1, 3, 4.
        total += w;
        out.sample_steps.push_back(steps);
        out.cumulative.push_back(total);
    }
    // delay_steps scales its draw by this total, so all-zero weights and a sum that overflows to
    // infinity are refused.
    if (!(total > 0 && std::isfinite(total))) return head + "the weights must add up to more than 0";
    return std::string();
}

}  // namespace

// Works on a local option and moves it into out only at the end, so a refused setting leaves out
// as it was.
std::string parse_latency(const std::string& text, LatencyOption& out) {
    LatencyOption option;
    option.setting = text;
    const auto colon = text.find(':');
    // Only the first colon splits, so a file path may contain more of them. Without a colon,
    // substr takes the whole text.
    const std::string mode = text.substr(0, colon);
    const std::string value = colon == std::string::npos ? std::string() : text.substr(colon + 1);
    // Tells an empty value from an absent one: "measured" keeps the default scale, while
    // "measured:" and "none:" are refused.
    const bool has_value = colon != std::string::npos;
    const std::string modes = " (modes: none, fixed:SECONDS, measured[:SCALE], sampled:FILE)";
    if (mode == "none" && !has_value) {
        option.kind = LatencyOption::Kind::None;
    } else if (mode == "fixed") {
        double seconds = 0;
        const long steps = read_number(value, seconds) ? whole_steps(seconds) : -1;
        if (steps < 0)
            return "bad fixed latency '" + value +
                   "': it must be a whole number of 1 ms physics steps, from 0 to 10 seconds";
        option.kind = LatencyOption::Kind::Fixed;
        option.fixed_steps = steps;
    } else if (mode == "measured") {
        if (has_value && !(read_number(value, option.scale) && option.scale > 0 && option.scale <= 1000))
            return "bad measured latency scale '" + value + "': it must be a number above 0, at most 1000";
        option.kind = LatencyOption::Kind::Measured;
    } else if (mode == "sampled") {
        if (value.empty()) return "sampled latency needs a file: sampled:FILE";
        std::string refusal = read_distribution(value, option);
        if (!refusal.empty()) return refusal;
        option.kind = LatencyOption::Kind::Sampled;
    } else {
        return "unknown latency mode '" + text + "'" + modes;
    }
    out = std::move(option);
    return std::string();
}

const char* latency_mode_name(LatencyOption::Kind kind) {
    switch (kind) {
        case LatencyOption::Kind::Fixed:
            return "fixed";
        case LatencyOption::Kind::Measured:
            return "measured";
        case LatencyOption::Kind::Sampled:
            return "sampled";
        default:
            return "none";
    }
}

// The same key makes the sampled delays repeat from flight to flight. A last_effect_ kept from a
// longer flight would hold new setpoints back until that step.
void Latency::reset(std::uint64_t key) {
    queue_.clear();
    answered_step_ = 0;
    answered_wall_ = std::chrono::steady_clock::now();
    last_effect_ = 0;
    rng_ = SplitMix64(key);
    count_ = sum_steps_ = max_steps_ = 0;
}

// In sampled mode each call advances the generator, so it must be called exactly once per
// setpoint, in sending order.
std::int64_t Latency::delay_steps() {
    const std::int64_t most = static_cast<std::int64_t>(std::llround(kMaxLatency / kPhysicsDt));
    switch (option_.kind) {
        case LatencyOption::Kind::Fixed:
            return option_.fixed_steps;
        case LatencyOption::Kind::Measured: {
            const double wall =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - answered_wall_).count();
            const double steps = std::round(std::max(0.0, wall) * option_.scale / kPhysicsDt);
            // The limit is tested before the cast, because a very long pause times a large scale
            // might not fit the integer.
            return steps >= static_cast<double>(most) ? most : static_cast<std::int64_t>(steps);
        }
        case LatencyOption::Kind::Sampled: {
            const double u = rng_.unit() * option_.cumulative.back();
            // Finds the first running total above u. With totals 1, 3, 4, a u of 0.5 picks the
            // first sample and a u of 1 the second; the search passes over samples of weight 0.
            auto it = std::upper_bound(option_.cumulative.begin(), option_.cumulative.end(), u);
            // A u equal to the last total is past every entry, so the last sample is used.
            if (it == option_.cumulative.end()) --it;
            return option_.sample_steps[static_cast<std::size_t>(it - option_.cumulative.begin())];
        }
        default:
            return 0;
    }
}

void Latency::send(const SetPoint& sp, std::int64_t now) {
    const std::int64_t delay = delay_steps();
    // In order: never before one sent earlier, and never in the past.
    const std::int64_t effect = std::max({answered_step_ + delay, last_effect_, now});
    // Counts the delay really applied, including any wait for an earlier setpoint. Answered at
    // step 100 with a delay of 5, but with the previous effect at 112, it is 12.
    const std::int64_t applied = effect - answered_step_;
    last_effect_ = effect;
    if (!queue_.empty() && queue_.back().effect == effect) {
        // Due at the same step as the one before: only the later one is ever
        // in force, so one entry per step keeps the queue within the delay.
        InFlight& f = queue_.back();
        f.setpoint = sp;
        // The replaced setpoint still counts in the statistics, though it never takes effect.
        ++f.count;
        f.sum_steps += applied;
        f.max_steps = std::max(f.max_steps, applied);
        return;
    }
    // Effect steps strictly increase along the queue, so the next one due is at the front.
    queue_.push_back({effect, sp, 1, applied, applied});
}

json Latency::describe() const {
    json j;
    j["mode"] = latency_mode_name(option_.kind);
    j["setting"] = option_.setting;
    j["setpoints"] = count_;
    const double n = static_cast<double>(count_);
    // With no setpoints counted, mean and maximum are null, which also avoids dividing by zero.
    j["mean"] = count_ ? json(static_cast<double>(sum_steps_) / n / kStepsPerSecond) : json(nullptr);
    j["max"] = count_ ? json(static_cast<double>(max_steps_) / kStepsPerSecond) : json(nullptr);
    return j;
}

}  // namespace vsim
