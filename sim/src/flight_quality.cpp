#include "flight_quality.hpp"

#include "wind_dryden.hpp"

#include <algorithm>
#include <cmath>

namespace vsim {
namespace {

using json = nlohmann::json;

// The difficulty score's scales: a corridor this blocked, a gap this narrow
// (from kEasyGap down to the body's width) and a wind this strong count as
// the hardest.
constexpr double kDenseCorridor = 0.3;
constexpr double kEasyGap = 4.0;      // m
constexpr double kStrongWind = 10.0;  // m/s

double unit_clamp(double v) { return std::clamp(v, 0.0, 1.0); }

}  // namespace

double wind_strength(const Disturbances& disturbances) {
    Vec3 mean = Vec3::Zero();
    double variance = 0.0;
    for (const auto& s : disturbances.sources()) {
        if (!s.spec.wind) continue;
        const WindSpec& w = *s.spec.wind;
        mean += s.scale * w.mean;
        if (w.model == WindSpec::Model::Dryden) {
            const DrydenScales d = dryden_low_altitude(w.w20, w.altitude);
            variance +=
                s.scale * s.scale * (d.sigma_u * d.sigma_u + d.sigma_v * d.sigma_v + d.sigma_w * d.sigma_w);
        } else {
            variance += s.scale * s.scale * (2 * w.gust * w.gust + w.gust_vertical * w.gust_vertical);
        }
    }
    return std::sqrt(mean.squaredNorm() + variance);
}

void add_flight_quality(json& j, const TrialGeometry& g, const FlightQuality& q, double wind) {
    const bool known = g.computed;
    // A path that exists but whose length no grid found within the budget.
    const bool length = known && g.path_exists && g.length_known;
    const json none(nullptr);
    j["path_exists"] = known ? json(g.path_exists) : none;
    j["shortest_path_length"] = length ? json(g.shortest_path_length) : none;
    j["shortest_path_resolution"] = known ? json(g.resolution) : none;
    // Success weighted by path length, once the flight has ended.
    json spl = none;
    if (known && !j["outcome"].is_null() && (length || !g.path_exists)) {
        const bool success = j["outcome"] == "completed";
        const double flown = j["path_length"].get<double>(), shortest = g.shortest_path_length;
        const double longer = std::max(flown, shortest);
        spl = !success || !g.path_exists ? 0.0 : longer > 0 ? shortest / longer : 1.0;
    }
    j["spl"] = spl;
    j["time_near_obstacles"] = q.time_near_obstacles();
    j["near_obstacle_margin"] = kNearObstacleMargin;
    j["jerk_integral"] = q.jerk_integral();
    json d;
    d["obstacle_density"] = known ? json(g.obstacle_density) : none;
    d["narrowest_gap"] = length ? json(g.narrowest_gap) : none;
    d["wind_strength"] = wind;
    json score = none;
    if (known && (length || !g.path_exists)) {
        // No way through is as hard as it gets; otherwise the mean of the
        // three, each scaled to 0 (easy) .. 1 (hard).
        const double density = unit_clamp(g.obstacle_density / kDenseCorridor);
        const double gap = unit_clamp((kEasyGap - g.narrowest_gap) / (kEasyGap - 2 * kBodyRadius));
        const double blow = unit_clamp(wind / kStrongWind);
        score = g.path_exists ? (density + gap + blow) / 3.0 : 1.0;
    }
    d["score"] = score;
    j["difficulty"] = std::move(d);
}

}  // namespace vsim
