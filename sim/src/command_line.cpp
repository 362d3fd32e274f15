/*
 * Declares the program's options to CLI11 and turns the arguments into an Options value or an exit
 * status. Small text parsers check the numeric values, and add_checked wraps them as callbacks
 * that CLI11 runs while parsing, so a refused value surfaces as a parse error with the option's
 * name. The callbacks write straight into the Options and the lockstep count held by
 * parse_command_line, which must therefore outlive the parse. The choice between real time and
 * lockstep is settled only afterwards, from the order of the arguments.
 */
#include "command_line.hpp"

#include "mission.hpp"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <iostream>

namespace vsim {
namespace {

// Physics steps in DT seconds, or 0 when DT is not a whole number of them
// from 0.001 to 10.
long lockstep_steps(const std::string& text) {
    char* end = nullptr;
    double dt = std::strtod(text.c_str(), &end);
    // Empty text needs its own test, because strtod then stops at the terminator just as it does
    // after a good number. The range is written as a negation so that "nan" fails it too.
    if (text.empty() || *end || !(dt >= kPhysicsDt * 0.5 && dt <= 10.0 + 1e-9)) return 0;
    double steps = std::round(dt / kPhysicsDt);
    // With a 1 ms step, 0.02 rounds to 20 steps and matches, while 0.0204 also rounds to 20 but is
    // 0.0004 s off and gives 0. The tolerance only absorbs the rounding of decimal fractions, and
    // grows with dt above 1 s.
    if (steps < 1 || std::fabs(steps * kPhysicsDt - dt) > 1e-9 * std::max(1.0, dt)) return 0;
    return static_cast<long>(steps);
}

// A whole number from 0 to `max`, or nothing.
std::optional<unsigned long long> whole_number(const std::string& text, unsigned long long max) {
    char* end = nullptr;
    // strtoll sets errno on overflow but never clears it, so a stale value would refuse a good
    // number.
    errno = 0;
    long long value = std::strtoll(text.c_str(), &end, 10);
    if (text.empty() || *end || errno || value < 0 || static_cast<unsigned long long>(value) > max)
        return std::nullopt;
    return static_cast<unsigned long long>(value);
}

// LOCATION:RADIUS:SEED; the location is everything before the last two colons.
std::optional<ProceduralArg> procedural_arg(const std::string& text) {
    auto last = text.rfind(':');
    // A colon at index 0 leaves no room for a second one before it, and last - 1 would wrap round
    // to npos and find the same colon again.
    if (last == std::string::npos || last == 0) return std::nullopt;
    auto middle = text.rfind(':', last - 1);
    if (middle == std::string::npos) return std::nullopt;
    ProceduralArg p;
    // Searching from the right lets the location hold colons itself: "a:b:50:7" gives location
    // "a:b", radius 50 and seed 7.
    p.location = text.substr(0, middle);
    std::string r = text.substr(middle + 1, last - middle - 1), s = text.substr(last + 1);
    char* end = nullptr;
    p.radius = std::strtod(r.c_str(), &end);
    if (r.empty() || *end) return std::nullopt;
    // Cleared here because the strtod above may have set it. The range test below then makes the
    // narrowing to 32 bits exact.
    errno = 0;
    long long seed = std::strtoll(s.c_str(), &end, 10);
    if (s.empty() || *end || errno || seed < INT32_MIN || seed > INT32_MAX) return std::nullopt;
    p.seed = static_cast<std::int32_t>(seed);
    return p;
}

// An option whose value `take` turns into a setting, or refuses with the
// text it returns.
CLI::Option* add_checked(CLI::App& app, const std::string& name, const std::string& value_name,
                         const std::string& help, std::function<std::string(const std::string&)> take) {
    // Holds its own copies of name and take, since CLI11 calls it after add_checked has returned.
    // An empty string from take means the value was accepted.
    auto run = [name, take](const std::string& value) {
        std::string refusal = take(value);
        if (!refusal.empty()) throw CLI::ValidationError(name, refusal);
    };
    return app.add_option_function<std::string>(name, run, help)->type_name(value_name);
}

void add_serving_options(CLI::App& app, Options& o, long& lockstep) {
    app.add_option("--host", o.host, "address to listen on (default 127.0.0.1)")->type_name("HOST");
    add_checked(app, "--port", "PORT", "port to listen on (default 41451; 0: a free one)",
                [&](const std::string& v) {
                    auto port = whole_number(v, 65535);
                    if (!port) return "bad port '" + v + "': a port is 0 to 65535";
                    o.port = static_cast<unsigned short>(*port);
                    return std::string();
                });
    app.add_flag("--realtime", "simulated time follows the wall clock (the default)");
    add_checked(app, "--lockstep", "DT",
                "time moves DT s at each get_mission_state, nothing else moves\n"
                "it: whole 1 ms physics steps, 0.001 to 10 (e.g. 0.02)",
                [&](const std::string& v) {
                    // Kept apart from o.lockstep_steps, because a --realtime elsewhere on the line
                    // may override it. 0 can serve as the refusal, as a valid step counts at least
                    // 1.
                    lockstep = lockstep_steps(v);
                    if (lockstep == 0)
                        return "bad lockstep step '" + v +
                               "': it must be a whole number of 1 ms physics steps, from 0.001 to 10 seconds";
                    return std::string();
                });
    add_checked(app, "--latency", "MODE",
                "set-points take effect this late after the state they\n"
                "answer: none (default), fixed:SECONDS, measured[:SCALE]\n"
                "(wall time taken, times SCALE) or sampled:FILE",
                [&](const std::string& v) { return parse_latency(v, o.latency); });
    app.add_option("--worlds", o.worlds_dir, "directory of world files (*.json)")->type_name("DIR");
    add_checked(app, "--allow-uid", "UID",
                "serve only this user's processes: loopback peers whose\n"
                "socket the kernel's tables show owned by UID",
                [&](const std::string& v) {
                    auto uid = whole_number(v, 0xFFFFFFFEull);  // (uid_t)-1 is nobody's
                    if (!uid) return "bad uid '" + v + "'";
                    o.allowed_uid = static_cast<std::uint32_t>(*uid);
                    return std::string();
                });
}

void add_describing_options(CLI::App& app, Options& o) {
    auto* describe =
        add_checked(app, "--describe-world", "NAME", "print the world's geometry as one JSON object and exit",
                    [&](const std::string& v) {
                        o.described_world = v;
                        return std::string();
                    });
    auto take = [&o](const std::vector<std::string>& values) {
        for (const auto& v : values) {
            auto p = procedural_arg(v);
            if (!p)
                throw CLI::ValidationError("--procedural",
                                           "bad value '" + v + "': expected LOCATION:RADIUS:SEED");
            o.procedural.push_back(*p);
        }
    };
    // needs() makes --procedural without --describe-world a parse error.
    app.add_option_function<std::vector<std::string>>("--procedural", take,
                                                      "with --describe-world: place that location's content\n"
                                                      "first, as set_procedural_location does (repeatable)")
        ->type_name("LOCATION:RADIUS:SEED")
        ->needs(describe);
}

}  // namespace

std::variant<Options, int> parse_command_line(int argc, const char* const* argv, const std::string& version,
                                              const std::string& default_worlds_dir) {
    Options o;
    o.worlds_dir = default_worlds_dir;
    long lockstep = 0;
    CLI::App app("Headless quadrotor simulator serving MessagePack-RPC over TCP.", "veskari-sim");
    // Must precede the options added below, which copy these defaults when they are created. A
    // repeated option then takes its last value, where CLI11 would otherwise report an error.
    app.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
    app.set_help_flag("-h,--help", "print this text and exit");
    app.set_version_flag("--version", "veskari-sim " + version, "print the version and exit");
    app.footer("Once listening, prints one line 'veskari-sim listening on HOST:PORT'.");
    add_serving_options(app, o, lockstep);
    add_describing_options(app, o);
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForVersion& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        std::cerr << "veskari-sim: " << e.what() << " (veskari-sim --help lists the options)" << std::endl;
        return 2;
    }
    // --realtime and --lockstep: the later one holds.
    for (const CLI::Option* option : app.parse_order()) {
        if (option->get_name() == "--realtime") o.lockstep_steps = 0;
        if (option->get_name() == "--lockstep") o.lockstep_steps = lockstep;
    }
    return o;
}

}  // namespace vsim
