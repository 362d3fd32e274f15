/*
 * Builds one JSON object from three sources and returns it as compact text. The world gives the
 * fixed parts, the scene gives the obstacles that were placed along with their count and digest,
 * and the settings give each location's radius and seed. Nothing here compares the three, so scene
 * and settings must belong to the same loaded world, or the listed seeds will not explain the
 * listed obstacles.
 */
#include "world_description.hpp"

#include <nlohmann/json.hpp>

namespace vsim {
namespace {

using json = nlohmann::json;

json vec_json(const Vec3& v) { return {v.x(), v.y(), v.z()}; }

// A spec with nothing declared becomes {}, so readers find an object rather than null.
json declared(const DisturbanceSpec& d) { return d.declared.is_null() ? json::object() : d.declared; }

// A null location marks an obstacle declared in the world itself; otherwise it is the name of the
// procedural location.
json obstacle_json(const Obstacle& o, const char* location) {
    json j;
    if (o.kind == Obstacle::Kind::Cylinder) {
        j["type"] = "cylinder";
        j["center"] = {o.center.x(), o.center.y()};
        j["radius"] = o.radius;
        j["base"] = o.z0;
        // The vertical span is stored as two heights: z0 = 1 and z1 = 5 give base 1 and height 4.
        j["height"] = o.z1 - o.z0;
    } else {
        j["type"] = "box";
        j["center"] = vec_json(o.center);
        // Boxes are held as half extents, so a half of 0.5 is written as a size of 1.
        j["size"] = vec_json(2.0 * o.half);
    }
    j["color"] = {o.color[0], o.color[1], o.color[2]};
    j["procedural"] = location != nullptr;
    j["location"] = location ? json(location) : json(nullptr);
    return j;
}

json mission_json(const MissionSpec& m) {
    return {{"name", m.name},
            {"start", vec_json(m.start)},
            {"goal", vec_json(m.goal)},
            {"start_heading", m.start_heading},
            {"goal_heading", m.goal_heading},
            {"time_limit", m.time_limit},
            {"goal_tolerance", m.goal_tolerance},
            {"disturbances", declared(m.disturbances)}};
}

json location_json(const ProceduralLocationSpec& l, const ProceduralSettings& settings) {
    // Radius 0 and a null seed stay in place for a location that has no entry in the settings.
    json e = {{"name", l.name},
              {"center", {l.cx, l.cy}},
              {"radius", 0.0},
              {"seed", nullptr},
              {"kind", l.disturbances ? "disturbances" : "obstacles"}};
    if (l.disturbances) e["disturbances"] = l.disturbances->declared;
    auto it = settings.find(l.name);
    if (it != settings.end()) {
        e["radius"] = it->second.radius;
        e["seed"] = it->second.seed;
    }
    return e;
}

}  // namespace

std::string describe_world(const WorldSpec& w, const Scene& scene, const ProceduralSettings& settings) {
    json j;
    j["name"] = w.name;
    j["description"] = w.description;
    j["bounds"] = {{"min", vec_json(w.bounds_min)}, {"max", vec_json(w.bounds_max)}};
    j["spawn"] = vec_json(w.spawn);
    j["disturbances"] = declared(w.disturbances);
    j["body_radius"] = kBodyRadius;
    json obstacles = json::array();
    for (const auto& o : w.obstacles) obstacles.push_back(obstacle_json(o, nullptr));
    for (const auto& [location, content] : scene.placed())
        for (const auto& o : content) obstacles.push_back(obstacle_json(o, location.c_str()));
    j["obstacles"] = std::move(obstacles);
    json missions = json::array();
    for (const auto& m : w.missions) missions.push_back(mission_json(m));
    j["missions"] = std::move(missions);
    json locations = json::array();
    for (const auto& l : w.locations) locations.push_back(location_json(l, settings));
    j["procedural_locations"] = std::move(locations);
    j["procedural_obstacles"] = scene.procedural_count();
    j["procedural_digest"] = scene.procedural_digest();
    return j.dump();
}

}  // namespace vsim
