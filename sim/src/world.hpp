#pragma once
// Worlds are data: sim/worlds/*.json. A world has bounds, static obstacles,
// named procedural locations, missions and the cameras on the vehicle.
#include "airframe.hpp"
#include "camera.hpp"
#include "disturbance.hpp"
#include "geometry.hpp"

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace vsim {

// The vehicle's body, a sphere, for obstacles and the ground alike.
constexpr double kBodyRadius = 0.25;  // m

struct MissionSpec {
    std::string name;
    Vec3 start = Vec3::Zero();
    double start_heading = 0.0;  // radians; defaults to facing the goal
    Vec3 goal = Vec3::Zero();
    double goal_heading = 0.0;
    double time_limit = 60.0;          // seconds
    double goal_tolerance = 1.0;       // metres
    DisturbanceSpec disturbances;      // replace the world's of the same kind
    std::optional<Airframe> airframe;  // replaces the world's
};

struct ProceduralLocationSpec {
    std::string name;
    double cx = 0.0, cy = 0.0;
    double density = 0.02;  // obstacles per square metre
    int max_count = 400;
    double cylinder_fraction = 1.0;  // the rest are boxes
    std::array<double, 2> cylinder_radius{{0.2, 0.5}};
    std::array<double, 2> box_size{{0.8, 2.5}};
    std::array<double, 2> height{{4.0, 12.0}};
    double keepout = 3.0;  // kept free around every mission start and goal
    std::array<std::uint8_t, 3> cylinder_color{{110, 80, 50}};
    std::array<std::uint8_t, 3> box_color{{150, 150, 155}};
    // A location that switches disturbances instead of placing obstacles:
    // its radius is their strength (1 as declared) and its seed seeds them.
    std::optional<DisturbanceSpec> disturbances;
};

// What set_procedural_location set at a location of the loaded world.
struct ProceduralSetting {
    double radius;
    std::int32_t seed;
};
using ProceduralSettings = std::map<std::string, ProceduralSetting>;

struct WorldSpec {
    std::string name;
    std::string description;
    Vec3 bounds_min = Vec3(-50, -50, 0);
    Vec3 bounds_max = Vec3(50, 50, 30);
    Vec3 spawn = Vec3(0, 0, 1.5);
    std::array<std::uint8_t, 3> ground_color{{90, 130, 70}};
    std::vector<Obstacle> obstacles;
    std::vector<ProceduralLocationSpec> locations;
    std::vector<MissionSpec> missions;
    std::vector<CameraSpec> cameras;   // the defaults when the file declares none
    DisturbanceSpec disturbances;      // in every flight of the world
    std::optional<Airframe> airframe;  // the default airframe when not given

    // The airframe a mission flies: its own, else the world's, else the default.
    const Airframe& airframe_of(const MissionSpec* mission) const;

    const MissionSpec* find_mission(const std::string& n) const;
    const ProceduralLocationSpec* find_location(const std::string& n) const;
};

// Parses one world file; throws std::runtime_error naming the file and the
// fault when the file is not a valid world (including a mission that could
// not start: inside an obstacle, in the ground or out of bounds).
WorldSpec load_world_file(const std::string& path);

// Every *.json world in a directory, sorted by world name. A file that is not
// a valid world, and every file of a world name that more than one file
// claims, is refused: reported on stderr, naming the file, and left out.
// Throws std::runtime_error naming the directory when it is missing, is not
// a directory, or holds no *.json file.
std::vector<WorldSpec> load_world_dir(const std::string& dir);

// The seeded obstacles of one procedural location. Same inputs, same
// obstacles, on every platform.
std::vector<Obstacle> scatter(const ProceduralLocationSpec& loc, const WorldSpec& world, double radius,
                              std::int32_t seed);

}  // namespace vsim
