/*
 * Holds one loaded world and flies one mission at a time in it. load_world picks the world and
 * drops the old mission and settings, load_mission puts the vehicle at the start, and
 * start_mission lets time run. Time then moves through step_physics, driven by poll_mission_state
 * in lockstep mode or by advance_wall in wall-clock mode. Every physics step feeds the vehicle's
 * new state to the quality record and the judge, whose state decides whether another step follows.
 * Randomness is keyed afresh from declared and set seeds before a flight, so the same setup gives
 * the same keys.
 */
#include "simulation.hpp"

#include "flight_card.hpp"
#include "rng.hpp"

#include <algorithm>
#include <cmath>

namespace vsim {
namespace {

constexpr double kMaxRadius = 500.0;  // m, procedural placement
constexpr double kMaxSetPoint = 1e6;
// Here the radius is a strength, not metres. It has passed the kMaxRadius test first, so 12 is
// fine for placing obstacles but refused for a location that switches disturbances.
constexpr double kMaxDisturbanceScale = 10.0;

}  // namespace

// A negative lockstep_steps is raised to 0 and so means wall-clock mode. An empty list is refused
// because the other methods index worlds_[world_] without checking.
Simulation::Simulation(std::vector<WorldSpec> worlds, long lockstep_steps, LatencyOption latency)
    : worlds_(std::move(worlds)),
      latency_(std::move(latency)),
      steps_per_poll_(std::max(0L, lockstep_steps)) {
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

// An unknown name returns false before anything has changed. On success the mission is cleared
// too, so load_mission must follow before a start. The scene receives the address of an element of
// worlds_, which therefore must not be resized or reordered while a world is loaded.
bool Simulation::load_world(const std::string& name) {
    for (std::size_t i = 0; i < worlds_.size(); ++i) {
        if (worlds_[i].name != name) continue;
        world_ = i;
        scene_.reset(&worlds_[i]);
        settings_.clear();
        dist_.reset({});
        judge_.clear();
        // With no mission loaded yet, nullptr selects the world's own airframe or the default one.
        quad_.set_model(worlds_[i].airframe_of(nullptr));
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

// All checks come before the first change, so a refused call leaves content and settings as they
// were. Strengths of disturbance locations are merely stored here and take effect when
// reset_disturbances next runs, at a mission's load or start.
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
    // A radius of 0 makes scatter return nothing, which empties the location.
    if (!loc->disturbances) scene_.set_location_content(location, scatter(*loc, w, radius, seed));
    // Switching off erases the entry instead of storing a zero, because reset_disturbances mixes
    // the seed of every stored setting into its key. A location set to radius 0 with seed 7 thus
    // counts the same as one never touched.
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

// The judge must be loaded before reset_disturbances, which dereferences judge_.mission(). The
// geometry is emptied here and stays so until start_mission plans the flight.
bool Simulation::load_mission(const std::string& name) {
    const MissionSpec* m = worlds_[world_].find_mission(name);
    if (!m) return false;
    judge_.load(worlds_[world_], *m);
    quad_.set_model(worlds_[world_].airframe_of(m));
    geometry_ = TrialGeometry();
    quad_.reset(m->start, m->start_heading);
    wall_backlog_ = 0.0;
    reset_disturbances();
    return true;
}

void Simulation::reset_disturbances() {
    // Everything random in a flight derives from what is declared and set
    // now, never from what flew before.
    const WorldSpec& w = worlds_[world_];
    const DisturbanceSpec& wd = w.disturbances;
    const DisturbanceSpec& md = judge_.mission()->disturbances;
    // The mission's seed wins if it declares one, otherwise the world's is used. Stored settings
    // then add their names and seeds but not their radii, so changing a radius alone leaves the
    // key as it was.
    std::uint64_t key = mix_key(fnv1a("declared"),
                                static_cast<std::uint32_t>(md.declared.contains("seed") ? md.seed : wd.seed));
    for (const auto& [name, setting] : settings_)
        key = mix_key(mix_key(key, fnv1a(name)), static_cast<std::uint32_t>(setting.seed));
    std::vector<DisturbanceSource> sources;
    // The world contributes just those effects that the mission does not declare itself. If the
    // world has wind and image noise and the mission has its own wind, the world source carries
    // the image noise and the mission source the wind.
    DisturbanceSource world{"world", DisturbanceSpec(), 1.0, mix_key(key, fnv1a("world"))};
    if (!md.wind) world.spec.wind = wd.wind;
    if (!md.state_noise) world.spec.state_noise = wd.state_noise;
    if (!md.image_noise) world.spec.image_noise = wd.image_noise;
    if (!md.airframe) world.spec.airframe = wd.airframe;
    if (!world.spec.empty()) sources.push_back(std::move(world));
    if (!md.empty()) sources.push_back({"mission", md, 1.0, mix_key(key, fnv1a("mission"))});
    // Locations add to the world's and mission's effects instead of replacing them. Their key
    // comes from their own name and seed alone, so another declared seed does not alter it.
    for (const auto& [name, setting] : settings_) {
        const ProceduralLocationSpec* loc = w.find_location(name);
        if (!loc || !loc->disturbances) continue;
        std::uint64_t k =
            mix_key(mix_key(fnv1a("location"), fnv1a(name)), static_cast<std::uint32_t>(setting.seed));
        sources.push_back({name, *loc->disturbances, setting.radius, k});
    }
    // The sources must be in place before the mass and drag factors are read, since the vehicle
    // has to get the factors of this flight.
    dist_.reset(std::move(sources));
    quad_.set_airframe(dist_.mass_factor(), dist_.drag_factor());
    latency_.reset(mix_key(key, fnv1a("latency")));
}

std::array<double, 8> Simulation::mission_info() const {
    const MissionSpec* m = judge_.mission();
    if (!m) throw SimError("no mission loaded");
    return {{m->start.x(), m->start.y(), m->start.z(), m->goal.x(), m->goal.y(), m->goal.z(), m->goal_heading,
             judge_.flight_time()}};
}

// Calling this during a flight changes nothing. From Starting, the vehicle stays where the load
// put it; after an end, load_mission resets it. Planning needs the airframe's body radius, so it
// comes after either path.
void Simulation::start_mission() {
    const MissionSpec* m = judge_.mission();
    if (!m) throw SimError("no mission loaded");
    switch (judge_.state()) {
        case MissionState::Running:
            return;
        case MissionState::Starting:
            reset_disturbances();  // procedural settings may have changed since the load
            break;
        default:
            load_mission(m->name);  // ended: run it again from the start
    }
    wall_backlog_ = 0.0;
    judge_.start(quad_.state().position);
    plan_trial();
    quality_.start(thrust_acceleration(quad_.state(), quad_.params()));
}

void Simulation::plan_trial() {
    // The same obstacles and mission give the same answer: the repeated
    // trials of a benchmark, and benchmarks taking turns, plan once.
    const MissionSpec& m = *judge_.mission();
    // The line breaks keep neighbouring names apart: "ab" with "c" must not match "a" with "bc".
    // The body radius is not in the key because the airframe follows from the world and the
    // mission, which are.
    std::string key = worlds_[world_].name + '\n' + m.name + '\n' + scene_.procedural_digest() + '\n' +
                      std::to_string(scene_.procedural_count());
    constexpr std::size_t kKept = 16;
    auto it = std::find_if(planned_.begin(), planned_.end(), [&](const auto& p) { return p.first == key; });
    // The list runs from latest to oldest. A miss drops the last of 16 entries and inserts in
    // front; a hit on C in A B C D rotates it to C A B D. Either way the wanted entry is at the
    // front afterwards.
    if (it == planned_.end()) {
        if (planned_.size() == kKept) planned_.pop_back();
        planned_.insert(planned_.begin(), {key, planner_.plan(scene_, m, quad_.params().body_radius)});
    } else {
        std::rotate(planned_.begin(), it, it + 1);
    }
    geometry_ = planned_.front().second;
}

// In lockstep mode this call is what moves time, so the state is read again after stepping: the
// flight may have ended in between.
int Simulation::poll_mission_state() {
    if (judge_.state() == MissionState::Running && steps_per_poll_ > 0) step_physics(steps_per_poll_);
    latency_.answered(judge_.steps());  // the state the next set-points answer
    return static_cast<int>(judge_.state());
}

void Simulation::advance_wall(double seconds) {
    if (steps_per_poll_ > 0 || judge_.state() != MissionState::Running) return;
    // Never catch up more than half a second at once after a stall.
    wall_backlog_ = std::min(wall_backlog_ + seconds, 0.5);
    // The cast rounds down and the remainder waits for the next call, so short calls lose no time.
    // With a step of 0.002 s, a backlog of 0.005 s would give 2 steps and keep 0.001 s.
    long steps = static_cast<long>(wall_backlog_ / kPhysicsDt);
    wall_backlog_ -= steps * kPhysicsDt;
    step_physics(steps);
}

// The state is tested before every step, so a flight that ends on the fourth of ten steps stops
// there.
void Simulation::step_physics(long steps) {
    const double body = quad_.params().body_radius;
    for (long i = 0; i < steps && judge_.state() == MissionState::Running; ++i) {
        // Delayed set-points are handed over before the vehicle moves, so that they already act on
        // this step.
        if (latency_.pending())
            latency_.apply_due(judge_.steps(), [this](const SetPoint& sp) { quad_.set_setpoint(sp); });
        // Kept because the judge gets both ends of the step's movement.
        const Vec3 before = quad_.state().position;
        const auto contact = quad_.step(kPhysicsDt, dist_.step_wind(kPhysicsDt));
        const auto& s = quad_.state();
        // The distance is taken from the body's centre, so its radius comes off: a centre 1.0 m
        // from a surface with a radius of 0.25 m leaves 0.75 m.
        const double clearance = scene_.clearance(s.position, body + kClearanceReach) - body;
        quality_.step(clearance, thrust_acceleration(s, quad_.params()));
        judge_.step({before, s.position, s.velocity.norm(), clearance, contact.ground, contact.impact_speed});
    }
}

// The judge supplies the base object and the other parts add to it. Before a start the geometry is
// still the empty one, with computed false.
std::string Simulation::metric_results() const {
    if (!judge_.mission()) throw SimError("no mission loaded");
    nlohmann::json j = judge_.metrics_object(quad_.state().position, scene_, dist_);
    j["latency"] = latency_.describe();
    add_flight_quality(j, geometry_, quality_, wind_strength(dist_));
    add_flight_record(j, quad_, dist_, latency_.setting());
    return j.dump();
}

void Simulation::cancel() { judge_.cancel(); }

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
        // Noise goes onto the finished picture, and not at all while no mission is loaded.
        if (judge_.mission()) dist_.add_image_noise(c, judge_.steps(), out);
        return {c.width, c.height};
    }
    throw SimError("unknown camera " + quote_name(camera));
}

std::array<float, 18> Simulation::drone_state() const {
    const auto& s = quad_.state();
    // Held in a local so that its address can go into the table below. Value k of vector i lands
    // at i * 3 + k, so the velocity's y is number 4.
    Vec3 e = quad_.euler();
    const Vec3* parts[6] = {&s.position, &s.velocity, &s.acceleration, &e, &s.rate, &s.angular_acceleration};
    std::array<double, 18> values{};
    for (int i = 0; i < 6; ++i)
        for (int k = 0; k < 3; ++k) values[i * 3 + k] = (*parts[i])[k];
    if (judge_.mission()) dist_.add_state_noise(values, judge_.steps());
    std::array<float, 18> out{};
    for (int i = 0; i < 18; ++i) out[i] = static_cast<float>(values[i]);
    return out;
}

// The limit test is written as a negated <= so that NaN, which fails every comparison, is refused
// as well. All four values are checked before any is used.
void Simulation::set_setpoint(Mode mode, const std::array<double, 4>& values) {
    // Far beyond any limit of the controller, and small enough that no gain
    // or difference in it can overflow.
    for (double v : values)
        if (!(std::fabs(v) <= kMaxSetPoint))
            throw SimError("set-point values must be finite numbers within +-1e6");
    SetPoint sp;
    sp.mode = mode;
    sp.v = values;
    // Before the start and after the end nothing moves: no reason to wait.
    if (judge_.state() != MissionState::Running) return quad_.set_setpoint(sp);
    // A delayed set-point reaches the vehicle later, through apply_due in step_physics; one
    // without delay is counted and set at once.
    if (latency_.delays()) return latency_.send(sp, judge_.steps());
    latency_.count_immediate();
    quad_.set_setpoint(sp);
}

}  // namespace vsim
