#include "scene.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace vsim {

void Scene::reset(const WorldSpec* world) {
    world_ = world;
    placed_.clear();
    rebuild();
}

void Scene::set_location_content(const std::string& location, std::vector<Obstacle> content) {
    if (content.empty())
        placed_.erase(location);
    else
        placed_[location] = std::move(content);
    rebuild();
}

void Scene::rebuild() {
    all_ = world_->obstacles;
    for (const auto& kv : placed_) all_.insert(all_.end(), kv.second.begin(), kv.second.end());
    grid_.build(all_, world_->bounds_min.x(), world_->bounds_min.y(), world_->bounds_max.x(),
                world_->bounds_max.y(), 4.0);
}

std::string Scene::procedural_digest() const {
    std::uint64_t h = 0xCBF29CE484222325ull;
    auto mix = [&](double v) {
        std::uint64_t bits;
        std::memcpy(&bits, &v, 8);
        for (int i = 0; i < 8; ++i) {
            h ^= (bits >> (8 * i)) & 0xFF;
            h *= 0x100000001B3ull;
        }
    };
    for (std::size_t i = world_->obstacles.size(); i < all_.size(); ++i) {
        const Obstacle& o = all_[i];
        mix(o.kind == Obstacle::Kind::Cylinder ? 1.0 : 2.0);
        for (int k = 0; k < 3; ++k) mix(o.center[k]);
        for (int k = 0; k < 3; ++k) mix(o.half[k]);
    }
    static const char* hex = "0123456789abcdef";
    std::string out(16, '0');
    for (int i = 0; i < 16; ++i) out[15 - i] = hex[(h >> (4 * i)) & 0xF];
    return out;
}

double Scene::clearance(const Vec3& p, double reach) const {
    double best = std::numeric_limits<double>::infinity();
    grid_.for_each_near(p.x(), p.y(), reach, [&](std::uint32_t i) {
        best = std::min(best, all_[i].distance(p));
    });
    return best;
}

namespace {

void put_f32_le(unsigned char* dst, float v) {
    std::uint32_t bits;
    std::memcpy(&bits, &v, 4);
    dst[0] = static_cast<unsigned char>(bits);
    dst[1] = static_cast<unsigned char>(bits >> 8);
    dst[2] = static_cast<unsigned char>(bits >> 16);
    dst[3] = static_cast<unsigned char>(bits >> 24);
}

}  // namespace

void render(const Scene& scene, const CameraSpec& cam, const CameraPose& pose,
            std::vector<unsigned char>& out) {
    const int W = static_cast<int>(cam.width), H = static_cast<int>(cam.height);
    const bool depth = cam.type == CameraSpec::Type::Depth;
    out.assign(static_cast<std::size_t>(W) * H * (depth ? 4 : 3), 0);

    const double f = (W / 2.0) / std::tan(cam.hfov / 2);
    const double range = cam.max_range;
    const Eigen::Matrix3d& R = pose.rotation;
    const Vec3& o = pose.position;

    // Ray of every pixel, with forward component 1 so that the hit parameter
    // is the planar depth; the ground plane is hit first.
    thread_local std::vector<Vec3> dirs;
    thread_local std::vector<double> tbuf;
    thread_local std::vector<const Obstacle*> hitbuf;
    thread_local std::vector<Vec3> nbuf;
    const std::size_t N = static_cast<std::size_t>(W) * H;
    dirs.resize(N);
    tbuf.assign(N, range);
    hitbuf.assign(N, nullptr);
    nbuf.assign(N, Vec3(0, 0, 1));
    std::vector<bool> ground(N, false);
    for (int v = 0; v < H; ++v) {
        for (int u = 0; u < W; ++u) {
            std::size_t px = static_cast<std::size_t>(v) * W + u;
            Vec3 d = R * Vec3(1.0, -((u + 0.5) - W / 2.0) / f, -((v + 0.5) - H / 2.0) / f);
            dirs[px] = d;
            if (d.z() < 0) {
                double tg = -o.z() / d.z();
                if (tg > 0 && tg < range) {
                    tbuf[px] = tg;
                    ground[px] = true;
                }
            }
        }
    }

    // Object order: each obstacle near the camera is tested only against the
    // pixels inside the screen rectangle its bounding box projects to.
    const auto& obs = scene.obstacles();
    const Eigen::Matrix3d Rt = R.transpose();
    scene.grid().for_each_near(o.x(), o.y(), range, [&](std::uint32_t i) {
        const Obstacle& ob = obs[i];
        double umin = 1e300, umax = -1e300, vmin = 1e300, vmax = -1e300;
        bool behind = false, in_front = false;
        for (int c = 0; c < 8; ++c) {
            Vec3 corner = ob.center + Vec3((c & 1) ? ob.half.x() : -ob.half.x(),
                                           (c & 2) ? ob.half.y() : -ob.half.y(),
                                           (c & 4) ? ob.half.z() : -ob.half.z());
            Vec3 b = Rt * (corner - o);  // body frame: x forward, y left, z up
            if (b.x() <= 0.05) {
                behind = true;
                continue;
            }
            in_front = true;
            double pu = W / 2.0 - f * b.y() / b.x(), pv = H / 2.0 - f * b.z() / b.x();
            umin = std::min(umin, pu);
            umax = std::max(umax, pu);
            vmin = std::min(vmin, pv);
            vmax = std::max(vmax, pv);
        }
        if (!in_front) return;
        if ((ob.center - o).norm() - ob.half.norm() > range) return;
        int u0 = 0, u1 = W - 1, v0 = 0, v1 = H - 1;
        if (!behind) {  // a box straddling the camera plane may cover anything
            if (umax < 0 || umin > W || vmax < 0 || vmin > H) return;
            u0 = std::max(0, static_cast<int>(std::floor(umin)) - 1);
            u1 = std::min(W - 1, static_cast<int>(std::ceil(umax)));
            v0 = std::max(0, static_cast<int>(std::floor(vmin)) - 1);
            v1 = std::min(H - 1, static_cast<int>(std::ceil(vmax)));
        }
        for (int v = v0; v <= v1; ++v) {
            for (int u = u0; u <= u1; ++u) {
                std::size_t px = static_cast<std::size_t>(v) * W + u;
                Vec3 nn;
                double th = ob.raycast(o, dirs[px], 0.0, tbuf[px], &nn);
                if (th < tbuf[px]) {
                    tbuf[px] = th;
                    nbuf[px] = nn;
                    hitbuf[px] = &ob;
                    ground[px] = false;
                }
            }
        }
    });

    const Vec3 sun = Vec3(0.4, 0.3, 0.87).normalized();
    const auto& gc = scene.world().ground_color;
    for (std::size_t px = 0; px < N; ++px) {
        const double t = tbuf[px];
        const Obstacle* hit = hitbuf[px];
        if (depth) {
            float value = (hit || ground[px]) ? static_cast<float>(t) : std::numeric_limits<float>::infinity();
            put_f32_le(&out[px * 4], value);
            continue;
        }
        const Vec3& d = dirs[px];
        double rgb[3];
        if (hit || ground[px]) {
            double base[3];
            if (hit) {
                for (int c = 0; c < 3; ++c) base[c] = hit->color[c];
            } else {
                Vec3 p = o + t * d;
                // A 2 m checker gives the ground a texture to see motion by.
                bool odd = (static_cast<long>(std::floor(p.x() / 2)) + static_cast<long>(std::floor(p.y() / 2))) & 1;
                for (int c = 0; c < 3; ++c) base[c] = gc[c] * (odd ? 0.85 : 1.0);
            }
            double shade = 0.45 + 0.55 * std::max(0.0, nbuf[px].dot(sun));
            double fog = std::min(1.0, t / range);
            fog *= fog;
            for (int c = 0; c < 3; ++c) rgb[c] = base[c] * shade * (1 - fog) + 200.0 * fog;
        } else {
            double up = std::max(0.0, d.normalized().z());
            rgb[0] = 200 - 90 * up;
            rgb[1] = 215 - 60 * up;
            rgb[2] = 235 - 10 * up;
        }
        for (int c = 0; c < 3; ++c) out[px * 3 + c] = static_cast<unsigned char>(std::clamp(rgb[c], 0.0, 255.0));
    }
}

}  // namespace vsim
