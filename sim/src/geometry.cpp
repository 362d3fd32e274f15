/*
 * Builds the two obstacle shapes, answers distance and ray queries on them, and sorts them into
 * the ground grid. A ray query shifts the obstacle's bounds to the ray's origin, lets the inline
 * entry functions find t and a face number, and turns that face into a normal. The grid stores
 * indices into the obstacle list, so it has to be built again whenever that list changes.
 */
#include "geometry.hpp"

#include <algorithm>
#include <cmath>

namespace vsim {

Obstacle Obstacle::cylinder(double x, double y, double r, double z0, double z1) {
    Obstacle o;
    o.kind = Kind::Cylinder;
    o.radius = r;
    o.z0 = z0;
    o.z1 = z1;
    o.center = Vec3(x, y, 0.5 * (z0 + z1));
    o.half = Vec3(r, r, 0.5 * (z1 - z0));
    o.color = {{110, 80, 50}};
    return o;
}

Obstacle Obstacle::box(const Vec3& center, const Vec3& size) {
    Obstacle o;
    o.kind = Kind::Box;
    o.center = center;
    o.half = 0.5 * size;
    o.z0 = center.z() - o.half.z();
    o.z1 = center.z() + o.half.z();
    o.color = {{150, 150, 155}};
    return o;
}

double Obstacle::distance(const Vec3& p) const {
    if (kind == Kind::Cylinder) {
        // Each gap is 0 within the cylinder's own extent, so one hypot serves side, caps and rim:
        // 3 m outside the radius and 4 m above the top gives 5 m.
        double dr = std::max(0.0, std::hypot(p.x() - center.x(), p.y() - center.y()) - radius);
        double dz = std::max({0.0, z0 - p.z(), p.z() - z1});
        return std::hypot(dr, dz);
    }
    Vec3 d = ((p - center).cwiseAbs() - half).cwiseMax(0.0);
    return d.norm();
}

double Obstacle::raycast(const Vec3& o, const Vec3& d, double tmax, Vec3* normal) const {
    int face = 0;
    double t;
    if (kind == Kind::Cylinder) {
        const double ox = o.x() - center.x(), oy = o.y() - center.y();
        t = cylinder_entry(ox, oy, ox * ox + oy * oy - radius * radius, z0 - o.z(), z1 - o.z(), d.x(), d.y(),
                           d.z(), tmax, &face);
    } else {
        const double lo[3] = {center.x() - half.x() - o.x(), center.y() - half.y() - o.y(),
                              center.z() - half.z() - o.z()};
        const double hi[3] = {center.x() + half.x() - o.x(), center.y() + half.y() - o.y(),
                              center.z() + half.z() - o.z()};
        t = box_entry(lo, hi, d.x(), d.y(), d.z(), tmax, &face);
    }
    // A miss comes back as tmax, and then the caller's normal is left untouched.
    if (t < tmax && normal) *normal = face_normal(o + t * d, face);
    return t;
}

Vec3 Obstacle::face_normal(const Vec3& p, int face) const {
    if (kind == Kind::Box) {
        Vec3 n = Vec3::Zero();
        // Face 5, for example, is axis 2 on its plus side: (0, 0, 1).
        n[face / 2] = (face & 1) ? 1.0 : -1.0;
        return n;
    }
    if (face == kCylinderTop) return Vec3(0, 0, 1);
    if (face == kCylinderBottom) return Vec3(0, 0, -1);
    Vec3 n(p.x() - center.x(), p.y() - center.y(), 0.0);
    double len = n.norm();
    // A point on the axis has no outward direction, so a fixed unit vector avoids dividing by
    // zero.
    return len > 0 ? Vec3(n / len) : Vec3(1, 0, 0);
}

void ObstacleGrid::build(const std::vector<Obstacle>& obstacles, double min_x, double min_y, double max_x,
                         double max_y, double cell) {
    min_x_ = min_x;
    min_y_ = min_y;
    // Huge worlds get coarser cells rather than millions of them.
    cell_ = std::max(cell, std::sqrt((max_x - min_x) * (max_y - min_y) / 1e6));
    // A world of 10 km by 10 km gets cells of at least 10 m. A side of zero length still gets one
    // cell.
    nx_ = std::max(1, static_cast<int>(std::ceil((max_x - min_x) / cell_)));
    ny_ = std::max(1, static_cast<int>(std::ceil((max_y - min_y) / cell_)));
    cells_.assign(static_cast<std::size_t>(nx_) * ny_, {});
    outside_.clear();
    // Queries raise the epoch to at least 1 before comparing, so a stamp of 0 means not yet
    // visited.
    stamp_.assign(obstacles.size(), 0u);
    epoch_ = 0;
    for (std::uint32_t i = 0; i < obstacles.size(); ++i) {
        const auto& ob = obstacles[i];
        double fx0 = (ob.min_x() - min_x_) / cell_, fx1 = (ob.max_x() - min_x_) / cell_;
        double fy0 = (ob.min_y() - min_y_) / cell_, fy1 = (ob.max_y() - min_y_) / cell_;
        // Every query visits all of outside_. What passes this test lies wholly within the grid,
        // so the cell indices below need no clamping.
        if (fx0 < 0 || fy0 < 0 || fx1 >= nx_ || fy1 >= ny_ || (fx1 - fx0) * (fy1 - fy0) > 400) {
            // Past the grid, or so large that listing it per cell wastes memory.
            outside_.push_back(i);
            continue;
        }
        for (int iy = static_cast<int>(fy0); iy <= static_cast<int>(fy1); ++iy)
            for (int ix = static_cast<int>(fx0); ix <= static_cast<int>(fx1); ++ix)
                cells_[static_cast<std::size_t>(iy) * nx_ + ix].push_back(i);
    }
}

}  // namespace vsim
