#pragma once
// Static obstacles: vertical cylinders standing on the ground (trees, poles)
// and axis-aligned boxes (buildings, crates). Distances and ray hits are exact.
#include <Eigen/Core>
#include <array>
#include <cstdint>
#include <vector>

namespace vsim {

using Vec3 = Eigen::Vector3d;

struct Obstacle {
    enum class Kind : std::uint8_t { Cylinder, Box };
    Kind kind = Kind::Cylinder;
    // Cylinder: centre x, y at base height z; radius; z from base to top.
    // Box: centre, half extents.
    Vec3 center = Vec3::Zero();
    Vec3 half = Vec3::Zero();   // box half extents; for a cylinder (r, r, h/2)
    double radius = 0.0;        // cylinder radius
    double z0 = 0.0, z1 = 0.0;  // vertical extent
    std::array<std::uint8_t, 3> color{{128, 128, 128}};

    static Obstacle cylinder(double x, double y, double r, double z0, double z1);
    static Obstacle box(const Vec3& center, const Vec3& size);

    // Footprint in the ground plane, for the spatial grid.
    double min_x() const { return center.x() - half.x(); }
    double max_x() const { return center.x() + half.x(); }
    double min_y() const { return center.y() - half.y(); }
    double max_y() const { return center.y() + half.y(); }

    // Distance from a point to the surface (0 inside).
    double distance(const Vec3& p) const;

    // Smallest t in (tmin, tmax) at which o + t*d meets the solid, or tmax.
    // d need not be unit length. Also reports the outward normal at the hit.
    double raycast(const Vec3& o, const Vec3& d, double tmin, double tmax, Vec3* normal) const;
};

// A uniform grid over the ground plane that lists the obstacles touching each
// cell, so a query near the vehicle looks at a handful instead of all.
class ObstacleGrid {
public:
    void build(const std::vector<Obstacle>& obstacles, double min_x, double min_y, double max_x,
               double max_y, double cell);

    // Calls f(index) once for every obstacle whose footprint may lie within
    // `reach` of (x, y) in the ground plane.
    template <typename F>
    void for_each_near(double x, double y, double reach, F&& f) const;

private:
    double min_x_ = 0, min_y_ = 0, cell_ = 1;
    int nx_ = 0, ny_ = 0;
    std::vector<std::vector<std::uint32_t>> cells_;
    std::vector<std::uint32_t> outside_;  // obstacles reaching past the grid
    mutable std::vector<std::uint32_t> stamp_;
    mutable std::uint32_t epoch_ = 0;
};

template <typename F>
void ObstacleGrid::for_each_near(double x, double y, double reach, F&& f) const {
    if (++epoch_ == 0) {
        std::fill(stamp_.begin(), stamp_.end(), 0u);
        epoch_ = 1;
    }
    auto visit = [&](std::uint32_t i) {
        if (stamp_[i] != epoch_) {
            stamp_[i] = epoch_;
            f(i);
        }
    };
    for (auto i : outside_) visit(i);
    if (nx_ == 0 || ny_ == 0) return;
    auto clampi = [](double v, int n) {
        if (!(v > 0)) return 0;
        if (v >= n - 1) return n - 1;
        return static_cast<int>(v);
    };
    int ix0 = clampi((x - reach - min_x_) / cell_, nx_);
    int ix1 = clampi((x + reach - min_x_) / cell_, nx_);
    int iy0 = clampi((y - reach - min_y_) / cell_, ny_);
    int iy1 = clampi((y + reach - min_y_) / cell_, ny_);
    for (int iy = iy0; iy <= iy1; ++iy)
        for (int ix = ix0; ix <= ix1; ++ix)
            for (auto i : cells_[static_cast<std::size_t>(iy) * nx_ + ix]) visit(i);
}

}  // namespace vsim
