// veskari-sim: the headless reference simulator.
#include "rpc_server.hpp"
#include "simulation.hpp"
#include "world.hpp"

#include <asio.hpp>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

namespace {

const char* kUsage =
    "usage: veskari-sim [--host HOST] [--port PORT] [--realtime | --lockstep DT] [--worlds DIR]\n"
    "       veskari-sim --describe-world NAME [--procedural LOCATION:RADIUS:SEED]... [--worlds DIR]\n"
    "       veskari-sim --version | --help\n"
    "\n"
    "Headless quadrotor simulator serving MessagePack-RPC over TCP.\n"
    "\n"
    "  --host HOST     address to listen on (default 127.0.0.1)\n"
    "  --port PORT     port to listen on (default 41451; 0 picks a free one)\n"
    "  --realtime      simulated time follows the wall clock (the default)\n"
    "  --lockstep DT   simulated time moves only at get_mission_state, by DT\n"
    "                  seconds each time: a whole number of 1 ms physics steps,\n"
    "                  0.001 to 10 (benchmarks use this, e.g. --lockstep 0.02)\n"
    "  --worlds DIR    directory of world files (*.json)\n"
    "  --describe-world NAME\n"
    "                  print the world's geometry as one JSON object and exit:\n"
    "                  bounds, obstacles (procedural ones marked), missions,\n"
    "                  procedural locations\n"
    "  --procedural LOCATION:RADIUS:SEED\n"
    "                  with --describe-world: place that location's content\n"
    "                  first, as set_procedural_location does (repeatable)\n"
    "  --version       print the version and exit\n"
    "  --help          show this text\n"
    "\n"
    "Once listening, prints one line 'veskari-sim listening on HOST:PORT'.\n";

// Physics steps in DT seconds, or 0 when DT is not a whole number of them.
long lockstep_steps(const std::string& text) {
    char* end = nullptr;
    double dt = std::strtod(text.c_str(), &end);
    if (text.empty() || *end || !(dt >= vsim::Simulation::kPhysicsDt * 0.5 && dt <= 10.0 + 1e-9)) return 0;
    double steps = std::round(dt / vsim::Simulation::kPhysicsDt);
    if (steps < 1 || std::fabs(steps * vsim::Simulation::kPhysicsDt - dt) > 1e-9 * std::max(1.0, dt))
        return 0;
    return static_cast<long>(steps);
}

[[noreturn]] void fail(const std::string& msg) {
    std::cerr << "veskari-sim: " << msg << "\n" << kUsage;
    std::exit(2);
}

struct Procedural {
    std::string location;
    double radius;
    std::int32_t seed;
};

// LOCATION:RADIUS:SEED; the location is everything before the last two colons.
Procedural parse_procedural(const std::string& text) {
    auto bad = [&]() { fail("bad --procedural '" + text + "': expected LOCATION:RADIUS:SEED"); };
    auto last = text.rfind(':');
    if (last == std::string::npos || last == 0) bad();
    auto middle = text.rfind(':', last - 1);
    if (middle == std::string::npos) bad();
    Procedural p;
    p.location = text.substr(0, middle);
    std::string r = text.substr(middle + 1, last - middle - 1), s = text.substr(last + 1);
    char* end = nullptr;
    p.radius = std::strtod(r.c_str(), &end);
    if (r.empty() || *end) bad();
    errno = 0;
    long long seed = std::strtoll(s.c_str(), &end, 10);
    if (s.empty() || *end || errno || seed < INT32_MIN || seed > INT32_MAX) bad();
    p.seed = static_cast<std::int32_t>(seed);
    return p;
}

// --describe-world: the simulator's own placement, printed once.
int describe_world(std::vector<vsim::WorldSpec> worlds, const std::string& name,
                   const std::vector<Procedural>& procedural) {
    vsim::Simulation sim(std::move(worlds), 0);
    if (!sim.load_world(name)) {
        std::string known;
        for (const auto& w : sim.world_names()) known += (known.empty() ? "" : ", ") + w;
        std::cerr << "veskari-sim: unknown world '" << name << "' (worlds: " << known << ")\n";
        return 1;
    }
    for (const auto& p : procedural) {
        try {
            sim.set_procedural_location(p.location, p.radius, p.seed);
        } catch (const vsim::SimError& e) {
            std::cerr << "veskari-sim: " << e.what() << "\n";
            return 1;
        }
    }
    std::cout << sim.describe_world() << std::endl;
    return 0;
}

// The installed worlds, relative to this executable so that a moved or staged
// install finds its own; the source tree's only for the binary that runs
// from the build tree.
std::string default_worlds_dir() {
    namespace fs = std::filesystem;
    std::error_code ec;
    const fs::path exe_dir = fs::read_symlink("/proc/self/exe", ec).parent_path();
    const fs::path installed = (exe_dir / VESKARI_SIM_INSTALLED_WORLDS_DIR).lexically_normal();
    if (fs::is_directory(installed, ec)) return installed.string();
    if (fs::equivalent(exe_dir, VESKARI_SIM_BUILD_DIR, ec)) return VESKARI_SIM_WORLDS_DIR;
    return installed.string();
}

}  // namespace

int main(int argc, char** argv) {
    std::string host = "127.0.0.1";
    long port = 41451;
    long lockstep = 0;  // physics steps per poll; 0: realtime
    bool describing = false;
    std::string described;
    std::vector<Procedural> procedural;
    std::string worlds_dir = default_worlds_dir();

    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) fail("option " + a + " needs a value");
            return argv[++i];
        };
        if (a == "--help" || a == "-h") {
            std::cout << kUsage;
            return 0;
        } else if (a == "--version") {
            std::cout << "veskari-sim " << VESKARI_SIM_VERSION << "\n";
            return 0;
        } else if (a == "--host") {
            host = value();
        } else if (a == "--port") {
            std::string v = value();
            char* end = nullptr;
            errno = 0;
            port = std::strtol(v.c_str(), &end, 10);
            if (v.empty() || *end || errno || port < 0 || port > 65535) fail("bad port '" + v + "'");
        } else if (a == "--lockstep") {
            std::string v = value();
            lockstep = lockstep_steps(v);
            if (lockstep == 0)
                fail("bad lockstep step '" + v +
                     "': it must be a whole number of 1 ms physics steps, from 0.001 to 10 seconds");
        } else if (a == "--describe-world") {
            described = value();
            describing = true;
        } else if (a == "--procedural") {
            procedural.push_back(parse_procedural(value()));
        } else if (a == "--realtime") {
            lockstep = 0;
        } else if (a == "--worlds") {
            worlds_dir = value();
        } else {
            fail("unknown option '" + a + "'");
        }
    }

    if (!procedural.empty() && !describing) fail("--procedural goes with --describe-world");

    try {
        auto worlds = vsim::load_world_dir(worlds_dir);
        if (worlds.empty()) {
            std::cerr << "veskari-sim: " << worlds_dir << ": no valid world file, nothing to serve\n";
            return 1;
        }
        if (describing) return describe_world(std::move(worlds), described, procedural);
        const bool realtime = lockstep == 0;
        vsim::Simulation sim(std::move(worlds), lockstep);
        vsim::Dispatcher dispatcher(sim);
        asio::io_context io(1);
        vsim::RpcServer server(io, dispatcher, host, static_cast<unsigned short>(port), realtime);

        asio::signal_set signals(io, SIGINT, SIGTERM);
        signals.async_wait([&](const asio::error_code&, int) { io.stop(); });

        std::string shown = host.find(':') != std::string::npos ? "[" + host + "]" : host;
        std::cerr << "veskari-sim: " << sim.world_names().size() << " worlds from " << worlds_dir << ", "
                  << (realtime ? std::string("realtime")
                               : "lockstep, " + std::to_string(lockstep) + " physics steps of 1 ms per poll")
                  << std::endl;
        std::cout << "veskari-sim listening on " << shown << ":" << server.port() << std::endl;
        io.run();
    } catch (const std::exception& e) {
        std::cerr << "veskari-sim: " << e.what() << std::endl;
        return 1;
    }
    return 0;
}
