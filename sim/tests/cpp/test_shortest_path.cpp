// The shortest path on the shipped worlds, filled with procedural content:
// every path found keeps the body as clear as documented, and is no shorter
// than the straight line.
#include "scene.hpp"
#include "shortest_path.hpp"
#include "world.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

namespace {

// Body to the nearest obstacle in the mission's altitude band at (x, y).
double band_clearance(const vsim::Scene& scene, double x, double y, double zlo, double zhi) {
    double best = 1e9;
    for (const vsim::Obstacle& ob : scene.obstacles())
        for (double z = zlo; z <= zhi + 1e-9; z += 0.05) {
            const vsim::Vec3 p(x, y, std::clamp(z, zlo, zhi));
            best = std::min(best, ob.distance(p));
        }
    return best - vsim::kBodyRadius;
}

TEST(ShortestPath, PathsOnTheShippedWorldsKeepTheBodyClear) {
    const auto worlds = vsim::load_world_dir(VESKARI_SIM_WORLDS_DIR);
    ASSERT_FALSE(worlds.empty());
    vsim::PathPlanner planner;
    int planned = 0;
    for (const auto& w : worlds) {
        vsim::Scene scene;
        scene.reset(&w);
        for (int seed = 1; seed <= 3; ++seed) {
            for (const auto& loc : w.locations)
                if (!loc.disturbances)
                    scene.set_location_content(loc.name, vsim::scatter(loc, w, 40.0, seed));
            for (const auto& m : w.missions) {
                const vsim::TrialGeometry g = planner.plan(scene, m, vsim::kBodyRadius);
                ASSERT_TRUE(g.path_exists) << w.name << " " << m.name << " seed " << seed;
                ++planned;
                const double straight = (m.goal - m.start).norm();
                EXPECT_GE(g.shortest_path_length, straight - m.goal_tolerance - 1e-9);
                EXPECT_LT(g.shortest_path_length, 1.5 * straight);
                EXPECT_GE(g.obstacle_density, 0.0);
                EXPECT_LE(g.obstacle_density, 1.0);
                const double zlo = std::min(m.start.z(), m.goal.z()), zhi = std::max(m.start.z(), m.goal.z());
                // Half a cell's diagonal nearer than touching, at the worst.
                const double allowed = -g.resolution * std::sqrt(0.5) - 1e-9;
                for (std::size_t k = 1; k < g.path.size(); ++k) {
                    const vsim::Vec3 a = g.path[k - 1], d = g.path[k] - a;
                    const int steps = std::max(1, static_cast<int>(d.norm() / 0.05));
                    for (int s = 0; s <= steps; ++s) {
                        const vsim::Vec3 p = a + d * (static_cast<double>(s) / steps);
                        ASSERT_GT(band_clearance(scene, p.x(), p.y(), zlo, zhi), allowed)
                            << w.name << " " << m.name << " seed " << seed << " at " << p.transpose();
                    }
                }
            }
        }
    }
    EXPECT_GE(planned, 18);  // three worlds, two missions, three seeds
}

}  // namespace
