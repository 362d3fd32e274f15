#include "shortest_path.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <queue>

namespace vsim {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

// Distance from the vertical segment at (x, y) from zlo to zhi to the
// obstacle: its horizontal and vertical parts.
void band_distance(const Obstacle& ob, double x, double y, double zlo, double zhi, double& horizontal,
                   double& vertical) {
    vertical = std::max({0.0, ob.z0 - zhi, zlo - ob.z1});
    if (ob.kind == Obstacle::Kind::Cylinder) {
        horizontal = std::max(0.0, std::hypot(x - ob.center.x(), y - ob.center.y()) - ob.radius);
    } else {
        const double ex = std::max(0.0, std::fabs(x - ob.center.x()) - ob.half.x());
        const double ey = std::max(0.0, std::fabs(y - ob.center.y()) - ob.half.y());
        horizontal = std::hypot(ex, ey);
    }
}

// The first point of the polyline within `radius` of `c`: the length up to
// it, or the whole length when it never comes that close.
double length_until_within(const std::vector<Vec3>& line, const Vec3& c, double radius) {
    if (line.empty()) return 0.0;
    if ((line[0] - c).norm() <= radius) return 0.0;
    double length = 0.0;
    for (std::size_t k = 1; k < line.size(); ++k) {
        const Vec3 a = line[k - 1], d = line[k] - a;
        const double len = d.norm();
        if (len > 0) {
            // |a + t d - c| = radius, the smaller root in [0, 1].
            const Vec3 f = a - c;
            const double A = d.squaredNorm(), B = f.dot(d), C = f.squaredNorm() - radius * radius;
            const double disc = B * B - A * C;
            if (disc >= 0) {
                const double t = (-B - std::sqrt(disc)) / A;
                if (t >= 0 && t <= 1) return length + t * len;
            }
        }
        length += len;
    }
    return length;
}

}  // namespace

void PathPlanner::rasterise(const Scene& scene, double zlo, double zhi, double r) {
    blocked_.assign(static_cast<std::size_t>(nx_ * ny_), 0);
    for (const Obstacle& ob : scene.obstacles()) {
        // Nearest the band vertically; the rest of the reach is horizontal.
        const double dz = std::max({0.0, ob.z0 - zhi, zlo - ob.z1});
        if (dz > r) continue;
        const double reach = std::sqrt(r * r - dz * dz);
        const bool cylinder = ob.kind == Obstacle::Kind::Cylinder;
        const double cx = ob.center.x(), cy = ob.center.y();
        const long j0 = std::max(0L, static_cast<long>(std::floor((ob.min_y() - reach - y0_) / h_ - 0.5)));
        const long j1 =
            std::min(ny_ - 1, static_cast<long>(std::ceil((ob.max_y() + reach - y0_) / h_ - 0.5)));
        for (long j = j0; j <= j1; ++j) {
            // The row's cells whose centres are within the reach: touching
            // is a collision, so free only beyond it.
            const double dy = std::fabs(y0_ + (j + 0.5) * h_ - cy);
            double half;
            if (cylinder) {
                const double R = ob.radius + reach;
                if (dy > R) continue;
                half = std::sqrt(R * R - dy * dy);
            } else {
                const double ey = std::max(0.0, dy - ob.half.y());
                if (ey > reach) continue;
                half = ob.half.x() + std::sqrt(reach * reach - ey * ey);
            }
            // Centres x0 + (i + 0.5) h within [cx - half, cx + half].
            const long i0 = std::max(0L, static_cast<long>(std::ceil((cx - half - x0_) / h_ - 0.5)));
            const long i1 = std::min(nx_ - 1, static_cast<long>(std::floor((cx + half - x0_) / h_ - 0.5)));
            if (i1 >= i0)
                std::fill(blocked_.begin() + j * nx_ + i0, blocked_.begin() + j * nx_ + i1 + 1,
                          std::uint8_t(1));
        }
    }
}

bool PathPlanner::line_of_sight(double ax, double ay, double bx, double by) const {
    // Every cell the segment passes through must be free; through a corner,
    // both cells beside it too. Both ends lie in the grid, and so does
    // every cell between them.
    auto grid_x = [&](double x) { return std::clamp((x - x0_) / h_, 0.0, nx_ - 1e-9); };
    auto grid_y = [&](double y) { return std::clamp((y - y0_) / h_, 0.0, ny_ - 1e-9); };
    const double ux = grid_x(ax), uy = grid_y(ay), vx = grid_x(bx), vy = grid_y(by);
    long i = static_cast<long>(ux), j = static_cast<long>(uy);
    const long ie = static_cast<long>(vx), je = static_cast<long>(vy);
    const std::uint8_t* blocked = blocked_.data();
    std::size_t idx = static_cast<std::size_t>(j * nx_ + i);
    if (blocked[idx]) return false;
    const double dx = vx - ux, dy = vy - uy;
    const long si = dx > 0 ? 1 : -1, sj = dy > 0 ? 1 : -1;
    const std::ptrdiff_t row = sj * nx_;
    const double tdx = dx != 0 ? std::fabs(1.0 / dx) : kInf, tdy = dy != 0 ? std::fabs(1.0 / dy) : kInf;
    double tx = dx != 0 ? (dx > 0 ? (i + 1 - ux) : (ux - i)) * tdx : kInf;
    double ty = dy != 0 ? (dy > 0 ? (j + 1 - uy) : (uy - j)) * tdy : kInf;
    while (i != ie || j != je) {
        // Rounding never takes a step past the end's row or column.
        const bool step_x = j == je || (i != ie && tx < ty);
        const bool step_y = i == ie || (j != je && ty < tx);
        if (step_x) {
            i += si;
            idx += si;
            tx += tdx;
        } else if (step_y) {
            j += sj;
            idx += row;
            ty += tdy;
        } else {
            if (blocked[idx + si] || blocked[idx + row]) return false;
            i += si;
            j += sj;
            idx += si + row;
            tx += tdx;
            ty += tdy;
        }
        if (blocked[idx]) return false;
    }
    los_steps_ += std::labs(ie - static_cast<long>(ux)) + std::labs(je - static_cast<long>(uy));
    return true;
}

std::pair<std::int32_t, std::int32_t> PathPlanner::ends(double sx, double sy, double gx, double gy) {
    auto cell_of = [&](double x, double y) {
        const long i = std::clamp(static_cast<long>(std::floor((x - x0_) / h_)), 0L, nx_ - 1);
        const long j = std::clamp(static_cast<long>(std::floor((y - y0_) / h_)), 0L, ny_ - 1);
        return static_cast<std::int32_t>(j * nx_ + i);
    };
    const std::int32_t start = cell_of(sx, sy), goal = cell_of(gx, gy);
    blocked_[static_cast<std::size_t>(start)] = 0;
    blocked_[static_cast<std::size_t>(goal)] = 0;
    return {start, goal};
}

PathPlanner::Search PathPlanner::search(double sx, double sy, double gx, double gy,
                                        std::vector<std::pair<double, double>>& out) {
    const std::size_t cells = static_cast<std::size_t>(nx_ * ny_);
    const auto [start, goal] = ends(sx, sy, gx, gy);
    // Nothing in the way: the straight line, without a search (which in the
    // open would look at every cell nearly as good, the grid's centres being
    // off the line).
    if (start == goal || line_of_sight(sx, sy, gx, gy)) {
        out = {{sx, sy}, {gx, gy}};
        return Search::Found;
    }
    auto px = [&](std::int32_t id) {
        return id == start ? sx : id == goal ? gx : x0_ + (id % nx_ + 0.5) * h_;
    };
    auto py = [&](std::int32_t id) {
        return id == start ? sy : id == goal ? gy : y0_ + (id / nx_ + 0.5) * h_;
    };
    auto dist = [&](std::int32_t a, std::int32_t b) {
        const double dx = px(a) - px(b), dy = py(a) - py(b);
        return std::sqrt(dx * dx + dy * dy);
    };
    auto los = [&](std::int32_t a, std::int32_t b) { return line_of_sight(px(a), py(a), px(b), py(b)); };

    // A cell's g and parent hold only when it was reached in this search:
    // stamped, so that nothing is cleared between searches.
    if (mark_.size() != cells) {
        mark_.assign(cells, 0);
        g_.resize(cells);
        parent_.resize(cells);
        stamp_ = 0;
    }
    if (stamp_ >= 0x7FFFFFFEu) {
        std::fill(mark_.begin(), mark_.end(), 0u);
        stamp_ = 0;
    }
    ++stamp_;
    const std::uint32_t seen = 2 * stamp_, closed = seen + 1;
    auto g = [&](std::int32_t id) { return mark_[id] >= seen ? static_cast<double>(g_[id]) : kInf; };
    using Entry = std::pair<double, std::int32_t>;
    std::vector<Entry> heap;
    auto push = [&](double f, std::int32_t id) {
        heap.push_back({f, id});
        std::push_heap(heap.begin(), heap.end(), std::greater<Entry>());
    };
    mark_[start] = seen;
    g_[start] = 0.0f;
    parent_[start] = start;
    push(dist(start, goal), start);

    static const int kDi[8] = {1, -1, 0, 0, 1, 1, -1, -1};
    static const int kDj[8] = {0, 0, 1, -1, 1, -1, 1, -1};
    // The neighbours a step reaches: free, and past a corner only when both
    // cells beside it are free.
    auto for_each_neighbour = [&](std::int32_t id, auto&& f) {
        const long i = id % nx_, j = id / nx_;
        for (int k = 0; k < 8; ++k) {
            const long a = i + kDi[k], b = j + kDj[k];
            if (!free_cell(a, b)) continue;
            if (k >= 4 && (!free_cell(i + kDi[k], j) || !free_cell(i, j + kDj[k]))) continue;
            f(static_cast<std::int32_t>(b * nx_ + a));
        }
    };

    los_steps_ = 0;
    long expansions = 0;
    bool found = false;
    while (!heap.empty()) {
        if (los_steps_ > kLineOfSightBudget || expansions > kExpansionBudget) return Search::OverBudget;
        std::pop_heap(heap.begin(), heap.end(), std::greater<Entry>());
        const auto [f, s] = heap.back();
        heap.pop_back();
        if (mark_[s] == closed) continue;
        if (f > g(s) + dist(s, goal)) continue;  // a stale entry
        // Lazy Theta*: the parent was assumed visible; make it so.
        ++expansions;
        if (parent_[s] != s && !los(parent_[s], s)) {
            double best = kInf;
            for_each_neighbour(s, [&](std::int32_t n) {
                if (mark_[n] == closed && g(n) + dist(n, s) < best) {
                    best = g(n) + dist(n, s);
                    parent_[s] = n;
                }
            });
            g_[s] = static_cast<float>(best);
        }
        mark_[s] = closed;
        if (s == goal) {
            found = true;
            break;
        }
        // A neighbour may see this cell's parent directly: checked when it
        // is expanded.
        const std::int32_t ps = parent_[s];
        for_each_neighbour(s, [&](std::int32_t n) {
            if (mark_[n] == closed) return;
            const double through = g(ps) + dist(ps, n);
            if (through < g(n)) {
                mark_[n] = seen;
                g_[n] = static_cast<float>(through);
                parent_[n] = ps;
                push(g(n) + dist(n, goal), n);  // as the stale check computes it
            }
        });
    }
    if (!found) return Search::None;
    out.clear();
    for (std::int32_t id = goal;; id = parent_[id]) {
        out.push_back({px(id), py(id)});
        if (id == start) break;
    }
    std::reverse(out.begin(), out.end());
    return Search::Found;
}

bool PathPlanner::connected(double sx, double sy, double gx, double gy) {
    const std::size_t cells = static_cast<std::size_t>(nx_ * ny_);
    const auto [start, goal] = ends(sx, sy, gx, gy);
    // Flood from the start with the search's own steps; parent_ is the queue.
    if (parent_.size() != cells) parent_.resize(cells);
    std::vector<std::uint8_t>& reached = reached_;
    reached.assign(cells, 0);
    std::size_t head = 0, tail = 0;
    parent_[tail++] = start;
    reached[static_cast<std::size_t>(start)] = 1;
    static const int kDi[8] = {1, -1, 0, 0, 1, 1, -1, -1};
    static const int kDj[8] = {0, 0, 1, -1, 1, -1, 1, -1};
    while (head < tail) {
        const std::int32_t id = parent_[head++];
        if (id == goal) return true;
        const long i = id % nx_, j = id / nx_;
        for (int k = 0; k < 8; ++k) {
            const long a = i + kDi[k], b = j + kDj[k];
            if (!free_cell(a, b)) continue;
            if (k >= 4 && (!free_cell(i + kDi[k], j) || !free_cell(i, j + kDj[k]))) continue;
            const std::size_t n = static_cast<std::size_t>(b * nx_ + a);
            if (reached[n]) continue;
            reached[n] = 1;
            parent_[tail++] = static_cast<std::int32_t>(n);
        }
    }
    return false;
}

TrialGeometry PathPlanner::plan(const Scene& scene, const MissionSpec& m, double r) {
    TrialGeometry out;
    out.computed = true;
    const WorldSpec& w = scene.world();
    const double width = w.bounds_max.x() - w.bounds_min.x(), depth = w.bounds_max.y() - w.bounds_min.y();
    const double finest = std::max(kPathResolution, std::sqrt(width * depth / kMaxPathCells));
    const double zlo = std::min(m.start.z(), m.goal.z()), zhi = std::max(m.start.z(), m.goal.z());
    auto grid = [&](double cell) {
        h_ = cell;
        x0_ = w.bounds_min.x();
        y0_ = w.bounds_min.y();
        nx_ = std::max(1L, static_cast<long>(std::ceil(width / h_)));
        ny_ = std::max(1L, static_cast<long>(std::ceil(depth / h_)));
        rasterise(scene, zlo, zhi, r);
    };
    grid(finest);
    out.resolution = h_;

    // Obstacle density: the blocked share of the corridor along the straight
    // line, sampled every cell's width across and along it.
    {
        const double ax = m.start.x(), ay = m.start.y();
        const double dx = m.goal.x() - ax, dy = m.goal.y() - ay, length = std::sqrt(dx * dx + dy * dy);
        const double ux = length > 0 ? dx / length : 1.0, uy = length > 0 ? dy / length : 0.0;
        const double c = kDensityCorridor;
        std::size_t inside = 0, blocked = 0;
        for (double u = -c; u <= length + c; u += h_) {
            const double along = u < 0 ? -u : u > length ? u - length : 0.0;  // beyond an end: the caps
            for (double v = -c; v <= c; v += h_) {
                if (along * along + v * v > c * c) continue;
                const double x = ax + u * ux - v * uy, y = ay + u * uy + v * ux;
                const long i = static_cast<long>(std::floor((x - x0_) / h_));
                const long j = static_cast<long>(std::floor((y - y0_) / h_));
                if (i < 0 || j < 0 || i >= nx_ || j >= ny_) continue;  // beyond the bounds: not corridor
                ++inside;
                blocked += blocked_[static_cast<std::size_t>(j * nx_ + i)];
            }
        }
        out.obstacle_density = inside ? static_cast<double>(blocked) / static_cast<double>(inside) : 0.0;
    }

    // The start and goal themselves must be free for the body.
    auto band_free = [&](const Vec3& p) {
        for (const Obstacle& ob : scene.obstacles()) {
            double dr, dz;
            band_distance(ob, p.x(), p.y(), zlo, zhi, dr, dz);
            if (std::hypot(dr, dz) <= r) return false;
        }
        return true;
    };
    std::vector<std::pair<double, double>> corners;
    const double sx = m.start.x(), sy = m.start.y(), gx = m.goal.x(), gy = m.goal.y();
    if (!band_free(m.start) || !band_free(m.goal)) return out;
    Search found = search(sx, sy, gx, gy, corners);
    if (found == Search::None) return out;
    if (found == Search::OverBudget) {
        // Too large a search at this grid: whether a path exists is still
        // decided here; its length on coarser grids, each twice as coarse.
        if (!connected(sx, sy, gx, gy)) return out;
        out.path_exists = true;
        for (int level = 1; level <= kCoarserGrids && found != Search::Found; ++level) {
            grid(finest * (1 << level));
            found = search(sx, sy, gx, gy, corners);
            out.resolution = h_;
        }
        if (found != Search::Found) {
            out.length_known = false;  // exists, but no grid found it within the budget
            return out;
        }
    }

    // Lift the ground-plane path into the band: height moves evenly with the
    // distance flown, from the start's to the goal's.
    double total = 0.0;
    for (std::size_t k = 1; k < corners.size(); ++k)
        total +=
            std::hypot(corners[k].first - corners[k - 1].first, corners[k].second - corners[k - 1].second);
    double along = 0.0;
    for (std::size_t k = 0; k < corners.size(); ++k) {
        if (k)
            along += std::hypot(corners[k].first - corners[k - 1].first,
                                corners[k].second - corners[k - 1].second);
        const double z = total > 0 ? m.start.z() + (m.goal.z() - m.start.z()) * (along / total) : m.start.z();
        out.path.emplace_back(corners[k].first, corners[k].second, z);
    }
    out.path.front() = m.start;
    out.path.back() = m.goal;
    out.path_exists = true;
    out.shortest_path_length = length_until_within(out.path, m.goal, m.goal_tolerance);

    // The narrowest gap across the part of the path flown, every cell's width.
    const std::vector<Obstacle>& obstacles = scene.obstacles();
    double narrowest = 2 * kGapReach;
    double flown = 0.0;
    for (std::size_t k = 1; k < out.path.size() && flown <= out.shortest_path_length; ++k) {
        const Vec3 a = out.path[k - 1], d = out.path[k] - a;
        const double len = d.norm(), flat = std::hypot(d.x(), d.y());
        if (flat <= 0) continue;
        const Vec3 across(-d.y() / flat, d.x() / flat, 0.0);
        const int samples = std::max(1, static_cast<int>(std::ceil(flat / h_)));
        for (int s = 0; s <= samples; ++s) {
            const double t = static_cast<double>(s) / samples;
            if (flown + t * len > out.shortest_path_length) break;
            const Vec3 p = a + t * d;
            double sides[2] = {kGapReach, kGapReach};
            const double x0 = p.x() - kGapReach * std::fabs(across.x()),
                         x1 = p.x() + kGapReach * std::fabs(across.x());
            const double y0 = p.y() - kGapReach * std::fabs(across.y()),
                         y1 = p.y() + kGapReach * std::fabs(across.y());
            scene.grid().for_each_in_rect(x0, y0, x1, y1, [&](std::uint32_t i) {
                const Obstacle& ob = obstacles[i];
                if (p.z() < ob.z0 || p.z() > ob.z1) return;
                sides[0] = ob.raycast(p, across, sides[0], nullptr);
                sides[1] = ob.raycast(p, -across, sides[1], nullptr);
            });
            narrowest = std::min(narrowest, sides[0] + sides[1]);
        }
        flown += len;
    }
    out.narrowest_gap = narrowest;
    return out;
}

}  // namespace vsim
