#pragma once
// What the vehicle flies through: the loaded world's static obstacles plus the
// content placed at its procedural locations, indexed by a ground grid.
#include "geometry.hpp"
#include "world.hpp"

#include <limits>
#include <map>
#include <string>
#include <vector>

namespace vsim {

class Scene {
public:
    void reset(const WorldSpec* world);
    // Replaces the content of one location (an empty list clears it).
    void set_location_content(const std::string& location, std::vector<Obstacle> content);

    const WorldSpec& world() const { return *world_; }
    const std::vector<Obstacle>& obstacles() const { return all_; }
    // The placed content of every procedural location that holds some.
    const std::map<std::string, std::vector<Obstacle>>& placed() const { return placed_; }
    const ObstacleGrid& grid() const { return grid_; }
    std::size_t procedural_count() const { return all_.size() - world_->obstacles.size(); }
    // Hash of the exact numbers of the placed content: equal digests mean
    // bit-identical placement, whichever machine computed them.
    std::string procedural_digest() const;

    // Distance from p to the nearest obstacle surface within `reach` in the
    // ground plane; +inf when nothing is that close.
    double clearance(const Vec3& p, double reach) const;

private:
    void rebuild();

    const WorldSpec* world_ = nullptr;
    std::map<std::string, std::vector<Obstacle>> placed_;
    std::vector<Obstacle> all_;
    ObstacleGrid grid_;
};

}  // namespace vsim
