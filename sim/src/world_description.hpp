#pragma once
// --describe-world: a world's geometry as the simulator itself places it, so
// that maps and reports need no second implementation of the placement.
#include "scene.hpp"
#include "world.hpp"

#include <string>

namespace vsim {

// One JSON object: bounds, every obstacle (the procedural ones marked, with
// their location), missions, and the procedural locations with `settings`.
std::string describe_world(const WorldSpec& world, const Scene& scene, const ProceduralSettings& settings);

}  // namespace vsim
