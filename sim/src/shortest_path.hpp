#pragma once
// What a trial's obstacles make of its mission, worked out once as it starts:
// the shortest collision-free path for the body from start to goal within
// the mission's altitude band, how cluttered the straight line is, and the
// narrowest gap on that path. Any-angle search (lazy Theta*) on a grid of
// the world's ground plane.
#include "geometry.hpp"
#include "scene.hpp"
#include "world.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace vsim {

// Grid cells are this wide, or wider in worlds so large that they would need
// more than kMaxPathCells of them.
constexpr double kPathResolution = 0.1;  // m
constexpr double kMaxPathCells = 2e6;
// Half-width of the corridor around the straight line whose blocked share is
// the obstacle density.
constexpr double kDensityCorridor = 3.0;  // m
// The work a search may do, cells expanded and cells looked through for
// lines of sight (together some 50 ms); past either, the path is searched
// again on a grid twice as coarse, up to kCoarserGrids times.
constexpr long kExpansionBudget = 200000;
constexpr long kLineOfSightBudget = 20000000;
constexpr int kCoarserGrids = 3;
// How far each side of the path a gap is looked for.
constexpr double kGapReach = 10.0;  // m

struct TrialGeometry {
    bool computed = false;
    bool path_exists = false;
    // Start to where the path first comes within the goal tolerance, metres.
    double shortest_path_length = 0.0;
    // The whole path, start to goal: (x, y, z) corners.
    std::vector<Vec3> path;
    // Share of the corridor within kDensityCorridor of the straight
    // start-goal line where the body's centre cannot be, 0 to 1.
    double obstacle_density = 0.0;
    // Smallest distance between obstacle surfaces across the path, metres;
    // 2 kGapReach where nothing is within reach on either side.
    double narrowest_gap = 0.0;
    double resolution = kPathResolution;  // m, of the grid used
    // False when a path exists but no grid found it within the budget: its
    // length, gap and path are then unknown.
    bool length_known = true;
};

class PathPlanner {
public:
    // The geometry of `mission` among the scene's obstacles for a body of
    // `body_radius`. Reuses its buffers from one call to the next.
    TrialGeometry plan(const Scene& scene, const MissionSpec& mission, double body_radius);

private:
    bool line_of_sight(double ax, double ay, double bx, double by) const;
    bool free_cell(long i, long j) const {
        return i >= 0 && j >= 0 && i < nx_ && j < ny_ && !blocked_[static_cast<std::size_t>(j * nx_ + i)];
    }
    void rasterise(const Scene& scene, double zlo, double zhi, double body_radius);
    // The cells of the start and the goal, which stand for the exact points
    // and so are never blocked.
    std::pair<std::int32_t, std::int32_t> ends(double sx, double sy, double gx, double gy);
    enum class Search { Found, None, OverBudget };
    Search search(double sx, double sy, double gx, double gy, std::vector<std::pair<double, double>>& out);
    // Whether free cells join the start's cell to the goal's.
    bool connected(double sx, double sy, double gx, double gy);

    double x0_ = 0, y0_ = 0, h_ = kPathResolution;
    long nx_ = 0, ny_ = 0;
    std::vector<std::uint8_t> blocked_;
    // Per search, valid where mark_ holds the search's stamp: 2 stamp for a
    // cell reached, 2 stamp + 1 for one expanded. About 13 bytes a cell with
    // blocked_: at most 26 MB.
    std::vector<float> g_;
    std::vector<std::int32_t> parent_;
    std::vector<std::uint32_t> mark_;
    std::uint32_t stamp_ = 0;
    std::vector<std::uint8_t> reached_;
    mutable long los_steps_ = 0;
};

}  // namespace vsim
