#include "simulation.hpp"

#include "log.hpp"
#include "rng.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

namespace vsim {
namespace {

constexpr double kClearanceReach = 10.0;  // m; clearances beyond are not recorded
constexpr double kCrashSpeed = 2.0;       // m/s downward at ground contact
constexpr double kMaxRadius = 500.0;      // m, procedural placement
constexpr double kMaxSetPoint = 1e6;
constexpr double kMaxDisturbanceScale = 10.0;

std::string number(double v) {
    char b[32];
    std::snprintf(b, sizeof b, "%.2f", v);
    return b;
}

std::string point(const Vec3& p) {
    return "(" + number(p.x()) + ", " + number(p.y()) + ", " + number(p.z()) + ")";
}

const char* state_name(MissionState s) {
    switch (s) {
        case MissionState::Idle:
            return "idle";
        case MissionState::Ready:
            return "ready";
        case MissionState::Running:
            return "running";
        case MissionState::Cancelled:
            return "cancelled";
        case MissionState::Failed:
            return "failed";
        case MissionState::Completed:
            return "completed";
    }
    return "unknown";
}

}  // namespace

std::string quote_name(std::string_view name) {
    static const char* hex = "0123456789abcdef";
    std::string out = "'";
    const auto* s = reinterpret_cast<const unsigned char*>(name.data());
    const std::size_t n = name.size();
    for (std::size_t i = 0; i < n;) {
        unsigned char c = s[i];
        // Length of a well-formed UTF-8 sequence starting here, or 0.
        std::size_t len = c < 0x80                   ? 1
                          : (c >= 0xC2 && c <= 0xDF) ? 2
                          : (c >= 0xE0 && c <= 0xEF) ? 3
                          : (c >= 0xF0 && c <= 0xF4) ? 4
                                                     : 0;
        if (len > 1) {
            if (i + len > n) len = 0;
            for (std::size_t k = 1; k < len; ++k)
                if ((s[i + k] & 0xC0) != 0x80) len = 0;
            // Overlong forms, surrogates and code points past U+10FFFF.
            if (len == 3 && ((c == 0xE0 && s[i + 1] < 0xA0) || (c == 0xED && s[i + 1] >= 0xA0))) len = 0;
            if (len == 4 && ((c == 0xF0 && s[i + 1] < 0x90) || (c == 0xF4 && s[i + 1] >= 0x90))) len = 0;
        }
        if (len == 1 && c >= 0x20 && c != 0x7F && c != '\\') {
            out += static_cast<char>(c);
        } else if (len == 1 && c == '\\') {
            out += "\\\\";
        } else if (len > 1) {
            out.append(name.data() + i, len);
            i += len;
            continue;
        } else {
            out += "\\x";
            out += hex[c >> 4];
            out += hex[c & 0xF];
        }
        ++i;
    }
    return out + "'";
}

Simulation::Simulation(std::vector<WorldSpec> worlds, long lockstep_steps)
    : worlds_(std::move(worlds)), steps_per_poll_(std::max(0L, lockstep_steps)) {
    if (worlds_.empty()) throw std::runtime_error("no worlds to serve");
    // Start in the open field if there is one: the plainest place to be.
    world_ = 0;
    for (std::size_t i = 0; i < worlds_.size(); ++i)
        if (worlds_[i].name == "open_field") world_ = i;
    load_world(worlds_[world_].name);
}

std::vector<std::string> Simulation::world_names() const {
    std::vector<std::string> out;
    for (const auto& w : worlds_) out.push_back(w.name);
    return out;
}

std::string Simulation::current_world() const { return worlds_[world_].name; }

bool Simulation::load_world(const std::string& name) {
    for (std::size_t i = 0; i < worlds_.size(); ++i) {
        if (worlds_[i].name != name) continue;
        world_ = i;
        scene_.reset(&worlds_[i]);
        settings_.clear();
        dist_.reset({});
        mission_ = nullptr;
        state_ = MissionState::Idle;
        failure_.clear();
        steps_ = 0;
        quad_.reset(worlds_[i].spawn, 0.0);
        return true;
    }
    return false;
}

std::vector<std::string> Simulation::procedural_locations() const {
    std::vector<std::string> out;
    for (const auto& l : worlds_[world_].locations) out.push_back(l.name);
    return out;
}

void Simulation::set_procedural_location(const std::string& location, double radius, std::int32_t seed) {
    const WorldSpec& w = worlds_[world_];
    const ProceduralLocationSpec* loc = w.find_location(location);
    if (!loc)
        throw SimError("unknown procedural location " + quote_name(location) + " in world '" + w.name + "'");
    if (!std::isfinite(radius) || radius < 0 || radius > kMaxRadius)
        throw SimError("radius must be a finite number from 0 to 500");
    if (loc->disturbances && radius > kMaxDisturbanceScale)
        throw SimError(quote_name(location) +
                       " switches disturbances: its radius is their strength, from 0 (off) to 10");
    if (!loc->disturbances) scene_.set_location_content(location, scatter(*loc, w, radius, seed));
    if (radius > 0)
        settings_[location] = {radius, seed};
    else
        settings_.erase(location);
}

std::vector<std::string> Simulation::mission_names() const {
    std::vector<std::string> out;
    for (const auto& m : worlds_[world_].missions) out.push_back(m.name);
    return out;
}

bool Simulation::load_mission(const std::string& name) {
    const MissionSpec* m = worlds_[world_].find_mission(name);
    if (!m) return false;
    mission_ = m;
    state_ = MissionState::Ready;
    quad_.reset(m->start, m->start_heading);
    steps_ = 0;
    path_length_ = 0.0;
    closest_clearance_ = std::numeric_limits<double>::infinity();
    max_speed_ = 0.0;
    collisions_ = 0;
    failure_.clear();
    wall_backlog_ = 0.0;
    path_.clear();
    path_stride_ = 1;
    reset_disturbances();
    return true;
}

void Simulation::reset_disturbances() {
    // Everything random in a flight derives from what is declared and set
    // now, never from what flew before.
    const WorldSpec& w = worlds_[world_];
    const DisturbanceSpec& wd = w.disturbances;
    const DisturbanceSpec& md = mission_->disturbances;
    std::uint64_t key = mix_key(fnv1a("declared"),
                                static_cast<std::uint32_t>(md.declared.contains("seed") ? md.seed : wd.seed));
    for (const auto& [name, setting] : settings_)
        key = mix_key(mix_key(key, fnv1a(name)), static_cast<std::uint32_t>(setting.seed));
    std::vector<DisturbanceSource> sources;
    DisturbanceSource world{"world", DisturbanceSpec(), 1.0, mix_key(key, fnv1a("world"))};
    if (!md.wind) world.spec.wind = wd.wind;
    if (!md.state_noise) world.spec.state_noise = wd.state_noise;
    if (!md.image_noise) world.spec.image_noise = wd.image_noise;
    if (!md.airframe) world.spec.airframe = wd.airframe;
    if (!world.spec.empty()) sources.push_back(std::move(world));
    if (!md.empty()) sources.push_back({"mission", md, 1.0, mix_key(key, fnv1a("mission"))});
    for (const auto& [name, setting] : settings_) {
        const ProceduralLocationSpec* loc = w.find_location(name);
        if (!loc || !loc->disturbances) continue;
        std::uint64_t k =
            mix_key(mix_key(fnv1a("location"), fnv1a(name)), static_cast<std::uint32_t>(setting.seed));
        sources.push_back({name, *loc->disturbances, setting.radius, k});
    }
    dist_.reset(std::move(sources));
    quad_.set_airframe(dist_.mass_factor(), dist_.drag_factor());
}

std::array<double, 8> Simulation::mission_info() const {
    if (!mission_) throw SimError("no mission loaded");
    const MissionSpec& m = *mission_;
    return {{m.start.x(), m.start.y(), m.start.z(), m.goal.x(), m.goal.y(), m.goal.z(), m.goal_heading,
             steps_ * kPhysicsDt}};
}

void Simulation::start_mission() {
    if (!mission_) throw SimError("no mission loaded");
    if (state_ == MissionState::Running) return;
    if (state_ != MissionState::Ready)
        load_mission(mission_->name);  // run it again from the start
    else
        reset_disturbances();  // procedural settings may have changed since the load
    state_ = MissionState::Running;
    wall_backlog_ = 0.0;
    record_path();
}

int Simulation::poll_mission_state() {
    if (state_ == MissionState::Running && steps_per_poll_ > 0) step_physics(steps_per_poll_);
    return static_cast<int>(state_);
}

void Simulation::advance_wall(double seconds) {
    if (steps_per_poll_ > 0 || state_ != MissionState::Running) return;
    // Never catch up more than half a second at once after a stall.
    wall_backlog_ = std::min(wall_backlog_ + seconds, 0.5);
    long steps = static_cast<long>(wall_backlog_ / kPhysicsDt);
    wall_backlog_ -= steps * kPhysicsDt;
    step_physics(steps);
}

void Simulation::end_mission(MissionState s, const char* reason, const std::string& how) {
    state_ = s;
    if (reason) failure_ = reason;
    char t[32];
    std::snprintf(t, sizeof t, "%.3f", steps_ * kPhysicsDt);
    log_line("mission '" + mission_->name + "' in '" + worlds_[world_].name + "' ended: " + outcome_name() +
             " at " + t + " s, " + how);
}

void Simulation::record_path() {
    if (steps_ % path_stride_ != 0) return;
    if (path_.size() == kPathPoints) {
        // Keep every other point and record half as often: the points stay
        // evenly spaced in time and never more than kPathPoints.
        for (std::size_t i = 0; 2 * i < path_.size(); ++i) path_[i] = path_[2 * i];
        path_.resize((path_.size() + 1) / 2);
        path_stride_ *= 2;
        if (steps_ % path_stride_ != 0) return;
    }
    const Vec3& p = quad_.state().position;
    path_.push_back({{steps_ * kPhysicsDt, p.x(), p.y(), p.z()}});
}

void Simulation::step_physics(long steps) {
    const WorldSpec& w = worlds_[world_];
    const MissionSpec& m = *mission_;
    const double body = quad_.params().body_radius;
    for (long i = 0; i < steps && state_ == MissionState::Running; ++i) {
        Vec3 before = quad_.state().position;
        auto contact = quad_.step(kPhysicsDt, dist_.step_wind(kPhysicsDt));
        ++steps_;
        const Vec3& p = quad_.state().position;
        record_path();
        path_length_ += (p - before).norm();
        max_speed_ = std::max(max_speed_, quad_.state().velocity.norm());
        double clear = scene_.clearance(p, body + kClearanceReach) - body;
        closest_clearance_ = std::min(closest_clearance_, clear);
        if (clear <= 0.0) {
            ++collisions_;
            end_mission(MissionState::Failed, "collision", "touched an obstacle at " + point(p));
        } else if (contact.ground && contact.impact_speed > kCrashSpeed) {
            ++collisions_;
            end_mission(MissionState::Failed, "ground_impact",
                        "hit the ground at " + number(contact.impact_speed) + " m/s at " + point(p));
        } else if ((p.array() < w.bounds_min.array()).any() || (p.array() > w.bounds_max.array()).any()) {
            end_mission(MissionState::Failed, "out_of_bounds", "left the world's bounds at " + point(p));
        } else if ((p - m.goal).norm() <= m.goal_tolerance) {
            end_mission(MissionState::Completed, nullptr, "reached the goal at " + point(p));
        } else if (steps_ * kPhysicsDt >= m.time_limit - 1e-9) {
            end_mission(MissionState::Failed, "timeout",
                        "time limit reached " + number((p - m.goal).norm()) + " m from the goal");
        }
    }
}

const char* Simulation::outcome_name() const {
    if (state_ == MissionState::Completed) return "completed";
    if (state_ == MissionState::Cancelled) return "cancelled";
    if (state_ != MissionState::Failed) return nullptr;
    if (failure_ == "ground_impact") return "ground";
    return failure_.c_str();
}

std::string Simulation::metric_results() const {
    if (!mission_) throw SimError("no mission loaded");
    using json = nlohmann::json;
    const auto& s = quad_.state();
    double t = steps_ * kPhysicsDt;
    json j;
    j["world"] = worlds_[world_].name;
    j["mission"] = mission_->name;
    j["status"] = state_name(state_);
    j["failure_reason"] = failure_.empty() ? json(nullptr) : json(failure_);
    j["flight_time"] = t;
    j["time_limit"] = mission_->time_limit;
    j["path_length"] = path_length_;
    j["straight_line_distance"] = (mission_->goal - mission_->start).norm();
    j["final_distance_to_goal"] = (s.position - mission_->goal).norm();
    j["closest_clearance"] =
        std::isfinite(closest_clearance_) ? json(std::max(0.0, closest_clearance_)) : json(nullptr);
    j["collision_count"] = collisions_;
    j["max_speed"] = max_speed_;
    j["average_speed"] = t > 0 ? path_length_ / t : 0.0;
    j["procedural_obstacles"] = scene_.procedural_count();
    j["procedural_digest"] = scene_.procedural_digest();
    const char* outcome = outcome_name();
    j["outcome"] = outcome && state_ != MissionState::Cancelled ? json(outcome) : json(nullptr);
    // The flown path, at most kPathPoints + 1 points: the start, evenly spaced
    // samples, and where the vehicle is now. Millimetres and milliseconds.
    json path = json::array();
    auto add = [&path](double t, const Vec3& p) {
        auto mm = [](double v) { return std::round(v * 1000.0) / 1000.0; };
        path.push_back({mm(t), mm(p.x()), mm(p.y()), mm(p.z())});
    };
    for (const auto& q : path_) add(q[0], Vec3(q[1], q[2], q[3]));
    if (!path_.empty() && path_.back()[0] < t) add(t, s.position);
    j["path"] = std::move(path);
    j["disturbances"] = dist_.describe();
    return j.dump();
}

namespace {

nlohmann::json vec_json(const Vec3& v) { return {v.x(), v.y(), v.z()}; }

nlohmann::json obstacle_json(const Obstacle& o, const char* location) {
    nlohmann::json j;
    if (o.kind == Obstacle::Kind::Cylinder) {
        j["type"] = "cylinder";
        j["center"] = {o.center.x(), o.center.y()};
        j["radius"] = o.radius;
        j["base"] = o.z0;
        j["height"] = o.z1 - o.z0;
    } else {
        j["type"] = "box";
        j["center"] = vec_json(o.center);
        j["size"] = vec_json(2.0 * o.half);
    }
    j["color"] = {o.color[0], o.color[1], o.color[2]};
    j["procedural"] = location != nullptr;
    j["location"] = location ? nlohmann::json(location) : nlohmann::json(nullptr);
    return j;
}

}  // namespace

std::string Simulation::describe_world() const {
    using json = nlohmann::json;
    const WorldSpec& w = worlds_[world_];
    json j;
    j["name"] = w.name;
    j["description"] = w.description;
    j["bounds"] = {{"min", vec_json(w.bounds_min)}, {"max", vec_json(w.bounds_max)}};
    j["spawn"] = vec_json(w.spawn);
    j["disturbances"] = w.disturbances.declared.is_null() ? json::object() : w.disturbances.declared;
    j["body_radius"] = kBodyRadius;
    json obstacles = json::array();
    for (const auto& o : w.obstacles) obstacles.push_back(obstacle_json(o, nullptr));
    for (const auto& [location, content] : scene_.placed())
        for (const auto& o : content) obstacles.push_back(obstacle_json(o, location.c_str()));
    j["obstacles"] = std::move(obstacles);
    json missions = json::array();
    for (const auto& m : w.missions)
        missions.push_back(
            {{"name", m.name},
             {"start", vec_json(m.start)},
             {"goal", vec_json(m.goal)},
             {"start_heading", m.start_heading},
             {"goal_heading", m.goal_heading},
             {"time_limit", m.time_limit},
             {"goal_tolerance", m.goal_tolerance},
             {"disturbances", m.disturbances.declared.is_null() ? json::object() : m.disturbances.declared}});
    j["missions"] = std::move(missions);
    json locations = json::array();
    for (const auto& l : w.locations) {
        json e = {{"name", l.name},
                  {"center", {l.cx, l.cy}},
                  {"radius", 0.0},
                  {"seed", nullptr},
                  {"kind", l.disturbances ? "disturbances" : "obstacles"}};
        if (l.disturbances) e["disturbances"] = l.disturbances->declared;
        auto it = settings_.find(l.name);
        if (it != settings_.end()) {
            e["radius"] = it->second.radius;
            e["seed"] = it->second.seed;
        }
        locations.push_back(std::move(e));
    }
    j["procedural_locations"] = std::move(locations);
    j["procedural_obstacles"] = scene_.procedural_count();
    j["procedural_digest"] = scene_.procedural_digest();
    return j.dump();
}

void Simulation::cancel() {
    if (state_ == MissionState::Running)
        end_mission(MissionState::Cancelled, nullptr, "by cancel_task");
    else if (state_ == MissionState::Ready)
        state_ = MissionState::Cancelled;
}

std::vector<std::string> Simulation::camera_names() const {
    std::vector<std::string> out;
    for (const auto& c : worlds_[world_].cameras) out.push_back(c.name);
    return out;
}

std::pair<unsigned, unsigned> Simulation::image(const std::string& camera,
                                                std::vector<unsigned char>& out) const {
    for (const auto& c : worlds_[world_].cameras) {
        if (c.name != camera) continue;
        const auto& s = quad_.state();
        render(scene_, c, camera_pose(c, s.position, s.attitude), out);
        if (mission_) dist_.add_image_noise(c, steps_, out);
        return {c.width, c.height};
    }
    throw SimError("unknown camera " + quote_name(camera));
}

std::array<float, 18> Simulation::drone_state() const {
    const auto& s = quad_.state();
    Vec3 e = quad_.euler();
    const Vec3* parts[6] = {&s.position, &s.velocity, &s.acceleration, &e, &s.rate, &s.angular_acceleration};
    std::array<double, 18> values{};
    for (int i = 0; i < 6; ++i)
        for (int k = 0; k < 3; ++k) values[i * 3 + k] = (*parts[i])[k];
    if (mission_) dist_.add_state_noise(values, steps_);
    std::array<float, 18> out{};
    for (int i = 0; i < 18; ++i) out[i] = static_cast<float>(values[i]);
    return out;
}

void Simulation::set_setpoint(Mode mode, const std::array<double, 4>& values) {
    // Far beyond any limit of the controller, and small enough that no gain
    // or difference in it can overflow.
    for (double v : values)
        if (!(std::fabs(v) <= kMaxSetPoint))
            throw SimError("set-point values must be finite numbers within +-1e6");
    SetPoint sp;
    sp.mode = mode;
    sp.v = values;
    quad_.set_setpoint(sp);
}

}  // namespace vsim
