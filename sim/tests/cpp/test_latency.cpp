// Set-points on their way to the controller: in order, each no earlier than
// its delay allows.
#include "latency.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace {

using vsim::Latency;
using vsim::LatencyOption;
using vsim::SetPoint;

SetPoint numbered(int n) {
    SetPoint sp;
    sp.v[0] = n;
    return sp;
}

// A long delay drawn before a short one: the short one waits for it, so the
// set-points come into force in the order they were sent and the last sent
// is the last in force.
TEST(Latency, SetPointsInFlightApplyInOrder) {
    LatencyOption option;
    option.kind = LatencyOption::Kind::Sampled;
    option.sample_steps = {1, 50};
    option.cumulative = {1.0, 2.0};
    Latency latency(option);
    latency.reset(7);
    const int sent = 200;
    for (int i = 0; i < sent; ++i) {
        latency.answered(i);
        latency.send(numbered(i), i);
    }
    std::vector<int> order;
    std::vector<std::int64_t> when;
    for (std::int64_t step = 0; step < sent + 60; ++step)
        latency.apply_due(step, [&](const SetPoint& sp) {
            order.push_back(static_cast<int>(sp.v[0]));
            when.push_back(step);
        });
    ASSERT_FALSE(latency.pending());
    ASSERT_GT(order.size(), 10u);
    for (std::size_t k = 1; k < order.size(); ++k) {
        EXPECT_LT(order[k - 1], order[k]);
        EXPECT_LT(when[k - 1], when[k]);
    }
    EXPECT_EQ(order.back(), sent - 1);
    // Every set-point is counted, those overtaken at the same step too, and
    // none came into force before its shortest delay.
    const auto d = latency.describe();
    EXPECT_EQ(d["setpoints"], sent);
    EXPECT_GE(d["mean"].get<double>(), 0.001);
    EXPECT_EQ(d["max"].get<double>(), 0.05);
    for (std::size_t k = 0; k < order.size(); ++k) EXPECT_GE(when[k], order[k] + 1);
}

// However many set-points come between two states, at most one per physics
// step of the delay waits.
TEST(Latency, TheQueueStaysWithinTheDelay) {
    LatencyOption option;
    option.kind = LatencyOption::Kind::Fixed;
    option.fixed_steps = 30;
    Latency latency(option);
    latency.reset(0);
    for (int poll = 0; poll < 10; ++poll) {
        latency.answered(poll * 20);
        for (int i = 0; i < 100000; ++i) latency.send(numbered(poll * 100000 + i), poll * 20);
    }
    std::vector<int> applied;
    for (std::int64_t step = 0; step < 300; ++step)
        latency.apply_due(step, [&](const SetPoint& sp) { applied.push_back(static_cast<int>(sp.v[0])); });
    ASSERT_EQ(applied.size(), 10u);
    for (int poll = 0; poll < 10; ++poll) EXPECT_EQ(applied[poll], poll * 100000 + 99999);
    EXPECT_EQ(latency.describe()["setpoints"], 1000000);
    EXPECT_EQ(latency.describe()["max"].get<double>(), 0.03);
}

TEST(Latency, Refusals) {
    LatencyOption option;
    EXPECT_EQ(vsim::parse_latency("fixed:0.02", option), "");
    EXPECT_EQ(option.fixed_steps, 20);
    EXPECT_EQ(vsim::parse_latency("measured", option), "");
    EXPECT_EQ(option.scale, 1.0);
    EXPECT_EQ(vsim::parse_latency("measured:2.5", option), "");
    EXPECT_EQ(option.scale, 2.5);
    // A refusal leaves the setting as it was.
    EXPECT_NE(vsim::parse_latency("fixed:1e-4", option), "");
    EXPECT_EQ(option.kind, LatencyOption::Kind::Measured);
    EXPECT_NE(vsim::parse_latency("fixed:0x10", option).find("bad fixed latency"), std::string::npos);
    EXPECT_NE(vsim::parse_latency("none:", option), "");
    EXPECT_EQ(vsim::parse_latency("none", option), "");
    EXPECT_EQ(option.kind, LatencyOption::Kind::None);
}

}  // namespace
