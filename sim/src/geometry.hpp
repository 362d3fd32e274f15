#pragma once
// Static obstacles: vertical cylinders standing on the ground (trees, poles)
// and axis-aligned boxes (buildings, crates). Distances and ray hits are exact.
#include <Eigen/Core>
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <utility>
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

    // The t in (0, tmax) at which o + t*d enters the solid, or tmax when it
    // does not (a ray starting inside sees nothing of it). d need not be unit
    // length. Also reports the outward normal at the hit.
    double raycast(const Vec3& o, const Vec3& d, double tmax, Vec3* normal) const;

    // Outward normal of a face reported by the entry functions below.
    Vec3 face_normal(const Vec3& p, int face) const;
};

// Faces of a cylinder.
enum : int { kCylinderSide = 0, kCylinderTop = 1, kCylinderBottom = 2 };

// Entry of the ray o + t*d into an upright cylinder, with everything relative
// to o: (ox, oy) is o minus the axis, cc = ox^2 + oy^2 - r^2, z0 and z1 the
// bottom and top minus o.z. Returns t in (0, tmax), or tmax for no entry.
// Both caps count, so a floating cylinder has a bottom.
inline double cylinder_entry(double ox, double oy, double cc, double z0, double z1, double dx, double dy,
                             double dz, double tmax, int* face) {
    const double a = dx * dx + dy * dy;
    const double b = ox * dx + oy * dy;
    if (cc > 0) {
        // Outside the radius, the usual case: the ray must come nearer the
        // axis, and enters through the side or, above or below it, a cap.
        // One division for a side hit, two for a cap.
        if (!(b < 0)) return tmax;
        const double disc = b * b - a * cc;
        if (disc < 0) return tmax;
        const double q = std::sqrt(disc) - b;  // roots of a t^2 + 2 b t + cc: cc / q and q / a
        const double t = cc / q;
        if (!(t < tmax)) return tmax;
        const double z = t * dz;
        if (z >= z0 && z <= z1) {
            *face = kCylinderSide;
            return t;
        }
        double zc;
        if (z > z1) {
            if (!(dz < 0)) return tmax;
            zc = z1;
            *face = kCylinderTop;
        } else {
            if (!(dz > 0)) return tmax;
            zc = z0;
            *face = kCylinderBottom;
        }
        const double tc = zc / dz;
        if (!(tc * a <= q && tc < tmax)) return tmax;  // reaches the cap before leaving the radius
        return tc;
    }
    // Inside the radius: only a cap can be entered, and only from outside
    // the slab between them.
    if (z0 <= 0 && z1 >= 0) return tmax;
    double zc;
    int cap;
    if (z0 > 0) {
        if (!(dz > 0)) return tmax;
        zc = z0;
        cap = kCylinderBottom;
    } else {
        if (!(dz < 0)) return tmax;
        zc = z1;
        cap = kCylinderTop;
    }
    const double tc = zc / dz;
    if (!(tc < tmax)) return tmax;
    if (a > 0) {
        // Leaves the radius at the larger root, cc <= 0 making it >= 0.
        const double sq = std::sqrt(b * b - a * cc);
        const double exit = b <= 0 ? (sq - b) / a : cc / (-b - sq);
        if (!(tc <= exit)) return tmax;
    }
    *face = cap;
    return tc;
}

// Entry of the ray o + t*d into an axis-aligned box whose corners minus o are
// lo and hi: t > 0, or +inf for none. Free of branches, so that a loop over
// pixels runs on vectors. A ray parallel to a face's plane gives infinite
// slab bounds on that axis, and NaN only when it also lies in the plane,
// where it counts as a miss.
inline double box_slab(const double lo[3], const double hi[3], double dx, double dy, double dz) {
    const double ix = 1.0 / dx, iy = 1.0 / dy, iz = 1.0 / dz;
    const double x0 = lo[0] * ix, x1 = hi[0] * ix;
    const double y0 = lo[1] * iy, y1 = hi[1] * iy;
    const double z0 = lo[2] * iz, z1 = hi[2] * iz;
    const double xn = x0 < x1 ? x0 : x1, xf = x0 < x1 ? x1 : x0;
    const double yn = y0 < y1 ? y0 : y1, yf = y0 < y1 ? y1 : y0;
    const double zn = z0 < z1 ? z0 : z1, zf = z0 < z1 ? z1 : z0;
    double entry = xn > yn ? xn : yn;
    entry = entry > zn ? entry : zn;
    double exit = xf < yf ? xf : yf;
    exit = exit < zf ? exit : zf;
    return entry <= exit && entry > 0 ? entry : std::numeric_limits<double>::infinity();
}

// box_slab as a face: the t in (0, tmax), or tmax; face 2k is the -k side,
// 2k + 1 the +k side.
inline double box_entry(const double lo[3], const double hi[3], double dx, double dy, double dz, double tmax,
                        int* face) {
    const double t = box_slab(lo, hi, dx, dy, dz);
    if (!(t < tmax)) return tmax;
    const double d[3] = {dx, dy, dz};
    for (int k = 0; k < 3; ++k) {
        if (d[k] == 0) continue;
        const double near = (d[k] > 0 ? lo[k] : hi[k]) * (1.0 / d[k]);
        if (near == t) {
            *face = 2 * k + (d[k] < 0 ? 1 : 0);
            break;
        }
    }
    return t;
}

// A uniform grid over the ground plane that lists the obstacles touching each
// cell, so a query near the vehicle looks at a handful instead of all.
class ObstacleGrid {
public:
    void build(const std::vector<Obstacle>& obstacles, double min_x, double min_y, double max_x, double max_y,
               double cell);

    // Calls f(index) once for every obstacle whose footprint may lie within
    // `reach` of (x, y) in the ground plane.
    template <typename F>
    void for_each_near(double x, double y, double reach, F&& f) const {
        for_each_in_rect(x - reach, y - reach, x + reach, y + reach, f);
    }

    // Calls f(index) once for every obstacle whose footprint may meet the
    // rectangle [x0, x1] x [y0, y1] of the ground plane.
    template <typename F>
    void for_each_in_rect(double x0, double y0, double x1, double y1, F&& f) const;

private:
    double min_x_ = 0, min_y_ = 0, cell_ = 1;
    int nx_ = 0, ny_ = 0;
    std::vector<std::vector<std::uint32_t>> cells_;
    std::vector<std::uint32_t> outside_;  // obstacles reaching past the grid
    mutable std::vector<std::uint32_t> stamp_;
    mutable std::uint32_t epoch_ = 0;
};

template <typename F>
void ObstacleGrid::for_each_in_rect(double x0, double y0, double x1, double y1, F&& f) const {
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
    int ix0 = clampi((x0 - min_x_) / cell_, nx_);
    int ix1 = clampi((x1 - min_x_) / cell_, nx_);
    int iy0 = clampi((y0 - min_y_) / cell_, ny_);
    int iy1 = clampi((y1 - min_y_) / cell_, ny_);
    for (int iy = iy0; iy <= iy1; ++iy)
        for (int ix = ix0; ix <= ix1; ++ix)
            for (auto i : cells_[static_cast<std::size_t>(iy) * nx_ + ix]) visit(i);
}

}  // namespace vsim
