/*
 * Keeps one flat obstacle list, the world's own first and then the placed content, and rebuilds it
 * with its ground grid on every change. The digest and the clearance query both read that list, so
 * reset() must supply a world before anything else is called.
 */
#include "scene.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace vsim {

void Scene::reset(const WorldSpec* world) {
    // Only the pointer is kept, so the world must outlive its use here.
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
    // The map iterates in name order, so the list, and with it the digest, doesn't depend on the
    // order of placement.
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
            // Shifting takes the low byte first whatever the machine's byte order.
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
    // The lowest four bits go last: i = 0 fills out[15].
    for (int i = 0; i < 16; ++i) out[15 - i] = hex[(h >> (4 * i)) & 0xF];
    return out;
}

double Scene::clearance(const Vec3& p, double reach) const {
    double best = std::numeric_limits<double>::infinity();
    grid_.for_each_near(p.x(), p.y(), reach,
                        [&](std::uint32_t i) { best = std::min(best, all_[i].distance(p)); });
    return best;
}

}  // namespace vsim
