#pragma once
// Compute-aware time (--latency): a set-point takes effect some simulated
// time after the state it answers, the last get_mission_state, instead of at
// once. Fixed, measured on the wall clock, or drawn from a distribution
// seeded by the trial, so that thinking time costs flight time even in
// lockstep.
#include "quadrotor.hpp"
#include "rng.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

namespace vsim {

// No delay is longer: a set-point in flight is never more than this late.
constexpr double kMaxLatency = 10.0;  // s

struct LatencyOption {
    enum class Kind { None, Fixed, Measured, Sampled };
    Kind kind = Kind::None;
    std::string setting = "none";  // the option's text
    long fixed_steps = 0;          // Fixed: physics steps
    double scale = 1.0;            // Measured: wall time times this
    // Sampled: delays in physics steps and their cumulative weights.
    std::vector<long> sample_steps;
    std::vector<double> cumulative;
};

// Reads --latency's value: "none", "fixed:SECONDS", "measured[:SCALE]" or
// "sampled:FILE". Returns the refusal text, empty when `out` is set.
std::string parse_latency(const std::string& text, LatencyOption& out);

// The words of LatencyOption::Kind in the metrics.
const char* latency_mode_name(LatencyOption::Kind kind);

// The set-points of one flight on their way to the controller.
class Latency {
public:
    explicit Latency(LatencyOption option = LatencyOption()) : option_(std::move(option)) {}

    // Whether set-points wait at all.
    bool delays() const { return option_.kind != LatencyOption::Kind::None; }

    // A fresh flight: nothing in flight, nothing counted, the state answered
    // at its start, draws seeded by `key`.
    void reset(std::uint64_t key);
    // get_mission_state answered the state after `step` physics steps.
    void answered(std::int64_t step) {
        answered_step_ = step;
        if (option_.kind == LatencyOption::Kind::Measured) answered_wall_ = std::chrono::steady_clock::now();
    }
    // A set-point sent during the flight, `now` physics steps into it: queued
    // for when its delay has passed, after every one sent before it.
    void send(const SetPoint& sp, std::int64_t now);
    // A set-point that takes effect at once (no latency mode): counted only.
    void count_immediate() { ++count_; }

    bool pending() const { return !queue_.empty(); }
    // Hands every set-point due by physics step `step` to `apply`, in order.
    template <typename F>
    void apply_due(std::int64_t step, F&& apply) {
        while (!queue_.empty() && queue_.front().effect <= step) {
            const InFlight& f = queue_.front();
            count_ += f.count;
            sum_steps_ += f.sum_steps;
            max_steps_ = std::max(max_steps_, f.max_steps);
            apply(f.setpoint);
            queue_.pop_front();
        }
    }

    // The metrics' "latency" member.
    nlohmann::json describe() const;
    // The option as given ("none", "fixed:0.15", ...): the fidelity card's.
    const std::string& setting() const { return option_.setting; }

private:
    std::int64_t delay_steps();

    struct InFlight {
        std::int64_t effect;  // physics step from which it is in force
        SetPoint setpoint;
        // The set-points this one replaced at the same step, itself included.
        std::int64_t count, sum_steps, max_steps;
    };

    LatencyOption option_;
    std::deque<InFlight> queue_;  // effects strictly increasing
    std::int64_t answered_step_ = 0;
    std::chrono::steady_clock::time_point answered_wall_;
    std::int64_t last_effect_ = 0;
    SplitMix64 rng_{0};  // Sampled: one draw per set-point, in order
    // Set-points that took effect, and their delays in physics steps.
    std::int64_t count_ = 0, sum_steps_ = 0, max_steps_ = 0;
};

}  // namespace vsim
