/*
 * Turns JSON world files into checked WorldSpec values and fills procedural locations with random
 * obstacles. load_world_dir lists a directory and hands each file to load_world_file, which reads
 * fields through small typed readers, then tests every mission against the finished world. Faults
 * are thrown as exceptions that gather context on the way up, and a faulty file is reported and
 * left out while the others are still served. scatter works later, on a loaded world, and draws
 * the same obstacles again for the same location, radius and seed.
 */
#include "world.hpp"

#include "mission.hpp"
#include "rng.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <stdexcept>

namespace vsim {
namespace {

using json = nlohmann::json;

// An absent key gives the fallback, but a key that is present with the wrong type throws, null
// included. A misspelt value is thus never quietly replaced by a default.
double num(const json& j, const char* key, double fallback) {
    auto it = j.find(key);
    if (it == j.end()) return fallback;
    if (!it->is_number()) throw std::runtime_error(std::string("'") + key + "' must be a number");
    double v = it->get<double>();
    if (!std::isfinite(v)) throw std::runtime_error(std::string("'") + key + "' must be finite");
    return v;
}

// The length must match exactly: [1, 2] where three numbers are due is refused, not padded.
template <std::size_t N>
std::array<double, N> nums(const json& j, const char* key, std::array<double, N> fallback) {
    auto it = j.find(key);
    if (it == j.end()) return fallback;
    if (!it->is_array() || it->size() != N)
        throw std::runtime_error(std::string("'") + key + "' must be an array of " + std::to_string(N) +
                                 " numbers");
    std::array<double, N> out{};
    for (std::size_t i = 0; i < N; ++i) {
        if (!(*it)[i].is_number()) throw std::runtime_error(std::string("'") + key + "' must hold numbers");
        out[i] = (*it)[i].get<double>();
        if (!std::isfinite(out[i])) throw std::runtime_error(std::string("'") + key + "' must be finite");
    }
    return out;
}

Vec3 vec3(const json& j, const char* key, const Vec3& fallback) {
    auto a = nums<3>(j, key, {{fallback.x(), fallback.y(), fallback.z()}});
    return Vec3(a[0], a[1], a[2]);
}

// Values are clamped before the cast, since converting a double outside the range of uint8_t is
// undefined. So 300 becomes 255, -5 becomes 0, and 127.9 is cut to 127.
std::array<std::uint8_t, 3> color(const json& j, const char* key, std::array<std::uint8_t, 3> fallback) {
    auto a = nums<3>(j, key, {{double(fallback[0]), double(fallback[1]), double(fallback[2])}});
    std::array<std::uint8_t, 3> c{};
    for (int i = 0; i < 3; ++i) c[i] = static_cast<std::uint8_t>(std::clamp(a[i], 0.0, 255.0));
    return c;
}

// There is no fallback here: a missing key is an error. For an optional text the caller tests
// contains() first, as with the description.
std::string text(const json& j, const char* key) {
    auto it = j.find(key);
    if (it == j.end() || !it->is_string())
        throw std::runtime_error(std::string("'") + key + "' must be a string");
    return it->get<std::string>();
}

// Equal ends are allowed and fix the value, as in [0.5, 0.5]. scatter depends on the order: it
// interpolates from the first to the second and takes the second as the largest size possible.
std::array<double, 2> ordered_range(const json& j, const char* key, std::array<double, 2> fallback) {
    auto r = nums<2>(j, key, fallback);
    if (r[0] > r[1] || r[0] < 0)
        throw std::runtime_error(std::string("'") + key + "' must be [min, max] with 0 <= min <= max");
    return r;
}

Obstacle parse_obstacle(const json& j) {
    std::string type = text(j, "type");
    Obstacle ob;
    if (type == "cylinder") {
        auto c = nums<2>(j, "center", {{0, 0}});
        double r = num(j, "radius", 0.3);
        double h = num(j, "height", 10.0);
        double base = num(j, "base", 0.0);
        if (r <= 0 || h <= 0) throw std::runtime_error("cylinder radius and height must be positive");
        // The file gives a base and a height, the obstacle takes a bottom and a top: base 1 and
        // height 3 span 1 to 4 m.
        ob = Obstacle::cylinder(c[0], c[1], r, base, base + h);
    } else if (type == "box") {
        Vec3 c = vec3(j, "center", Vec3::Zero());
        Vec3 s = vec3(j, "size", Vec3::Ones());
        if ((s.array() <= 0).any()) throw std::runtime_error("box size must be positive");
        ob = Obstacle::box(c, s);
    } else {
        throw std::runtime_error("unknown obstacle type '" + type + "'");
    }
    // Set after the shape, because the assignments above replace the whole obstacle. Its own
    // colour at that point serves as the fallback.
    ob.color = color(j, "color", ob.color);
    return ob;
}

// Points exactly on the bounds count as inside.
bool inside(const WorldSpec& w, const Vec3& p) {
    return (p.array() >= w.bounds_min.array()).all() && (p.array() <= w.bounds_max.array()).all();
}

// A mission the vehicle could not even start, or never finish, is a fault of
// the file: refused here rather than failing on its first step.
void check_mission(const WorldSpec& w, const MissionSpec& m) {
    auto where = [](const Vec3& p) {
        std::ostringstream out;
        out << "(" << p.x() << ", " << p.y() << ", " << p.z() << ")";
        return out.str();
    };
    const std::string head = "mission '" + m.name + "' ";
    if (!inside(w, m.start))
        throw std::runtime_error(head + "starts outside the world's bounds at " + where(m.start));
    if (!inside(w, m.goal))
        throw std::runtime_error(head + "has its goal outside the world's bounds at " + where(m.goal));
    if (m.start.z() < kBodyRadius)
        throw std::runtime_error(head + "starts in the ground at " + where(m.start) +
                                 ": the body's centre must be at least 0.25 m up");
    // Touching already counts as inside, so the start needs more than the body's radius of free
    // distance to every fixed obstacle.
    for (const auto& ob : w.obstacles)
        if (ob.distance(m.start) <= kBodyRadius)
            throw std::runtime_error(head + "starts inside an obstacle at " + where(m.start));
}

}  // namespace

// The pointer leads into the missions vector and is good until that vector changes. Names match
// exactly, and nullptr means there is none.
const MissionSpec* WorldSpec::find_mission(const std::string& n) const {
    for (const auto& m : missions)
        if (m.name == n) return &m;
    return nullptr;
}

// The mission's own airframe goes first, then the world's, then the default. A null mission is
// allowed and skips the first choice.
const Airframe& WorldSpec::airframe_of(const MissionSpec* mission) const {
    if (mission && mission->airframe) return *mission->airframe;
    return airframe ? *airframe : default_airframe();
}

const ProceduralLocationSpec* WorldSpec::find_location(const std::string& n) const {
    for (const auto& l : locations)
        if (l.name == n) return &l;
    return nullptr;
}

// Any failure inside the try block, JSON syntax errors included, leaves as one exception with the
// path in front. No half-read world is returned.
WorldSpec load_world_file(const std::string& path) {
    std::ifstream in(path);
    if (!in) throw std::runtime_error(path + ": cannot open");
    try {
        json j = json::parse(in);
        WorldSpec w;
        w.name = text(j, "name");
        if (j.contains("description")) w.description = text(j, "description");
        // The bounds object is required, as at() throws without it, though its min and max may
        // each be left out.
        const json& b = j.at("bounds");
        w.bounds_min = vec3(b, "min", w.bounds_min);
        w.bounds_max = vec3(b, "max", w.bounds_max);
        // Every axis needs a positive extent; a world flat in one direction is refused.
        if ((w.bounds_max.array() <= w.bounds_min.array()).any())
            throw std::runtime_error("bounds max must exceed min");
        w.spawn = vec3(j, "spawn", w.spawn);
        w.ground_color = color(j, "ground_color", w.ground_color);
        // A missing list reads as an empty one, so a world without obstacles is valid.
        for (const auto& o : j.value("obstacles", json::array())) w.obstacles.push_back(parse_obstacle(o));
        if (j.contains("disturbances")) w.disturbances = parse_disturbances(j["disturbances"], true);
        if (j.contains("airframe")) w.airframe = parse_airframe_choice(j["airframe"], kPhysicsDt);
        for (const auto& l : j.value("procedural_locations", json::array())) {
            ProceduralLocationSpec p;
            p.name = text(l, "name");
            if (l.contains("disturbances")) {
                // A location either switches disturbances or places obstacles. Any further key
                // would have no effect in the first kind, so it is refused by name instead of
                // being ignored.
                for (const auto& item : l.items())
                    if (item.key() != "name" && item.key() != "disturbances")
                        throw std::runtime_error("procedural location '" + p.name +
                                                 "' switches disturbances, so it places no obstacles: '" +
                                                 item.key() + "' has no place in it");
                try {
                    p.disturbances = parse_disturbances(l["disturbances"], false);
                } catch (const std::exception& e) {
                    throw std::runtime_error("procedural location '" + p.name + "': " + e.what());
                }
                // Looked up before the push, otherwise the location would find itself.
                if (w.find_location(p.name))
                    throw std::runtime_error("procedural location '" + p.name + "' is defined twice");
                w.locations.push_back(p);
                continue;
            }
            auto c = nums<2>(l, "center", {{0, 0}});
            p.cx = c[0];
            p.cy = c[1];
            // Each field's initial value in the spec serves as its fallback, so the defaults are
            // kept in one place.
            p.density = num(l, "density", p.density);
            p.max_count = static_cast<int>(num(l, "max_count", p.max_count));
            p.cylinder_fraction = num(l, "cylinder_fraction", p.cylinder_fraction);
            p.cylinder_radius = ordered_range(l, "cylinder_radius", p.cylinder_radius);
            p.box_size = ordered_range(l, "box_size", p.box_size);
            p.height = ordered_range(l, "height", p.height);
            p.keepout = num(l, "keepout", p.keepout);
            p.cylinder_color = color(l, "cylinder_color", p.cylinder_color);
            p.box_color = color(l, "box_color", p.box_color);
            // scatter relies on these limits: a density or max_count below zero would give a
            // negative count, and the fraction is compared with a random number from the unit
            // range.
            if (p.density < 0 || p.max_count < 0 || p.max_count > 20000 || p.cylinder_fraction < 0 ||
                p.cylinder_fraction > 1)
                throw std::runtime_error("procedural location '" + p.name + "' has a value out of range");
            // Less would let placed content touch a vehicle waiting at a start.
            if (p.keepout < kBodyRadius)
                throw std::runtime_error("procedural location '" + p.name +
                                         "': keepout must be at least the body's radius, 0.25 m");
            if (w.find_location(p.name))
                throw std::runtime_error("procedural location '" + p.name + "' is defined twice");
            w.locations.push_back(p);
        }
        for (const auto& m : j.value("missions", json::array())) {
            MissionSpec ms;
            ms.name = text(m, "name");
            ms.start = vec3(m, "start", ms.start);
            ms.goal = vec3(m, "goal", ms.goal);
            // Without a start_heading the vehicle faces the goal, measured in the ground plane. A
            // goal straight along +y gives atan2(d, 0), about 1.571 rad; one directly above gives
            // atan2(0, 0), which is 0.
            Vec3 d = ms.goal - ms.start;
            ms.start_heading = num(m, "start_heading", std::atan2(d.y(), d.x()));
            ms.goal_heading = num(m, "goal_heading", ms.goal_heading);
            ms.time_limit = num(m, "time_limit", ms.time_limit);
            ms.goal_tolerance = num(m, "goal_tolerance", ms.goal_tolerance);
            if (m.contains("disturbances")) {
                // Caught here to add the mission's name; the outer handler then puts the path
                // before it, giving "path: mission 'name': reason".
                try {
                    ms.disturbances = parse_disturbances(m["disturbances"], true);
                } catch (const std::exception& e) {
                    throw std::runtime_error("mission '" + ms.name + "': " + e.what());
                }
            }
            if (m.contains("airframe")) {
                try {
                    ms.airframe = parse_airframe_choice(m["airframe"], kPhysicsDt);
                } catch (const std::exception& e) {
                    throw std::runtime_error("mission '" + ms.name + "': " + e.what());
                }
            }
            if (ms.time_limit <= 0 || ms.goal_tolerance <= 0)
                throw std::runtime_error("mission '" + ms.name +
                                         "' needs a positive time limit and tolerance");
            // find_mission returns the first match, so a second mission of the same name could
            // never be reached.
            if (w.find_mission(ms.name))
                throw std::runtime_error("mission '" + ms.name + "' is defined twice");
            w.missions.push_back(ms);
        }
        // A cameras entry replaces the default set as a whole; the two are not merged.
        w.cameras = j.contains("cameras") ? parse_cameras(j["cameras"]) : default_cameras();
        // Needs the bounds and the fixed obstacles, both read by now. Scattered obstacles do not
        // exist yet; scatter keeps them off the starts through the keepout.
        for (const auto& ms : w.missions) check_mission(w, ms);
        return w;
    } catch (const std::exception& e) {
        throw std::runtime_error(path + ": " + e.what());
    }
}

// Trouble with the directory itself throws, while a bad file costs just that file. The result can
// therefore be empty, which Simulation's constructor refuses.
std::vector<WorldSpec> load_world_dir(const std::string& dir) {
    namespace fs = std::filesystem;
    std::error_code ec;
    auto status = fs::status(dir, ec);
    if (!fs::exists(status)) throw std::runtime_error(dir + ": no such directory");
    if (!fs::is_directory(status)) throw std::runtime_error(dir + ": not a directory");
    std::vector<std::string> files;
    // An error ends the loop and is tested after it, so a listing that broke off halfway is not
    // taken for a complete one.
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
        if (it->path().extension() == ".json") files.push_back(it->path().string());
    if (ec) throw std::runtime_error(dir + ": cannot list: " + ec.message());
    if (files.empty()) throw std::runtime_error(dir + ": no world files (*.json)");
    // Directory iteration has no specified order; sorting makes the order of loading and of
    // messages repeatable.
    std::sort(files.begin(), files.end());

    std::vector<WorldSpec> worlds;
    std::vector<std::string> sources;
    for (const auto& file : files) {
        try {
            // If loading throws, neither vector grows, so worlds[i] and sources[i] keep belonging
            // together. The duplicate messages below depend on that.
            worlds.push_back(load_world_file(file));
            sources.push_back(file);
        } catch (const std::exception& e) {
            std::cerr << "veskari-sim: refusing world file " << e.what() << std::endl;
        }
    }
    // Two files claiming one name: neither is the right one to serve.
    std::map<std::string, std::vector<std::size_t>> by_name;
    for (std::size_t i = 0; i < worlds.size(); ++i) by_name[worlds[i].name].push_back(i);
    std::vector<WorldSpec> kept;
    // A name claimed more than once loses all its files. With a, b and c sharing one, the message
    // for b names "a, c", and none of the three is kept.
    for (auto& [name, indices] : by_name) {
        if (indices.size() == 1) {
            // Each index belongs to exactly one name, so a world moved out here is not needed
            // again.
            kept.push_back(std::move(worlds[indices[0]]));
            continue;
        }
        for (std::size_t i : indices) {
            std::string others;
            for (std::size_t k : indices)
                if (k != i) others += (others.empty() ? "" : ", ") + sources[k];
            std::cerr << "veskari-sim: refusing world file " << sources[i] << ": world '" << name
                      << "' is also defined in " << others << std::endl;
        }
    }
    return kept;  // sorted by name: std::map's order
}

// Places obstacles in a disc around the location's centre. They are tested against mission starts
// and goals but not against one another, so they may overlap.
std::vector<Obstacle> scatter(const ProceduralLocationSpec& loc, const WorldSpec& world, double radius,
                              std::int32_t seed) {
    std::vector<Obstacle> out;
    // Written this way so that NaN also yields nothing.
    if (!(radius > 0)) return out;
    const double pi = 3.14159265358979323846;
    double expected = loc.density * pi * radius * radius;
    // Density times area, rounded to the nearest whole number: 0.05 per square metre and a radius
    // of 10 m give 15.7, so 16. The cap is applied before the cast, which keeps the value within
    // int.
    int count = static_cast<int>(std::min<double>(loc.max_count, std::floor(expected + 0.5)));
    // Going through uint32_t keeps a negative seed from filling the upper 32 bits: -1 becomes
    // 4294967295. Mixing in the name gives two locations different layouts under one seed.
    SplitMix64 rng(static_cast<std::uint64_t>(static_cast<std::uint32_t>(seed)) ^ fnv1a(loc.name));
    // Keep the mission starts and goals clear so every mission stays flyable.
    std::vector<Vec3> keep;
    for (const auto& m : world.missions) {
        keep.push_back(m.start);
        keep.push_back(m.goal);
    }
    // This is an upper limit. With 20 attempts for each obstacle wanted, a crowded disc ends with
    // fewer instead of looping on.
    out.reserve(static_cast<std::size_t>(count));
    // Each attempt draws the same six numbers, in the same order, whatever it
    // places, so the stream stays aligned however the attempts end.
    for (int attempt = 0; attempt < count * 20 && static_cast<int>(out.size()) < count; ++attempt) {
        double ux = rng.range(-1.0, 1.0), uy = rng.range(-1.0, 1.0);
        // A cylinder has no use for s2, yet it is drawn. Drawing it just for boxes would shift all
        // later obstacles whenever cylinder_fraction changed.
        double kind = rng.unit(), s1 = rng.unit(), s2 = rng.unit(), sh = rng.unit();
        if (ux * ux + uy * uy > 1.0) continue;  // rejection keeps it in the disc without trig
        double x = loc.cx + radius * ux, y = loc.cy + radius * uy;
        bool cylinder = kind < loc.cylinder_fraction;
        // The farthest any obstacle of this kind can extend from its centre, whatever size was
        // drawn. For a box that is half the diagonal of the largest square base, 0.7071 of its
        // side rounded up: 2 m gives 1.4144 m.
        double reach = cylinder ? loc.cylinder_radius[1] : 0.7072 * loc.box_size[1];
        bool blocked = false;
        for (const auto& k : keep) {
            // Distance is measured in the ground plane, ignoring the mission point's altitude, so
            // even a low obstacle beneath a high start is rejected.
            double dx = k.x() - x, dy = k.y() - y;
            double r = loc.keepout + reach;
            if (dx * dx + dy * dy < r * r) {
                blocked = true;
                break;
            }
        }
        if (blocked) continue;
        // The unit draw runs linearly between the two ends: heights 2 to 6 with sh at 0.25 give 3
        // m.
        double h = loc.height[0] + (loc.height[1] - loc.height[0]) * sh;
        if (cylinder) {
            double r = loc.cylinder_radius[0] + (loc.cylinder_radius[1] - loc.cylinder_radius[0]) * s1;
            Obstacle ob = Obstacle::cylinder(x, y, r, 0.0, h);
            ob.color = loc.cylinder_color;
            out.push_back(ob);
        } else {
            double sx = loc.box_size[0] + (loc.box_size[1] - loc.box_size[0]) * s1;
            double sy = loc.box_size[0] + (loc.box_size[1] - loc.box_size[0]) * s2;
            // The centre sits at half the height so that the box stands on the ground: 4 m tall,
            // centred at 2, it reaches from 0 to 4.
            Obstacle ob = Obstacle::box(Vec3(x, y, 0.5 * h), Vec3(sx, sy, h));
            ob.color = loc.box_color;
            out.push_back(ob);
        }
    }
    return out;
}

}  // namespace vsim
