// veskari-sim: the headless reference simulator.
#include "rpc_server.hpp"
#include "simulation.hpp"
#include "world.hpp"

#include <asio.hpp>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>

namespace {

const char* kUsage =
    "usage: veskari-sim [--host HOST] [--port PORT] [--realtime | --lockstep DT] [--worlds DIR]\n"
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
    if (steps < 1 || std::fabs(steps * vsim::Simulation::kPhysicsDt - dt) > 1e-9 * std::max(1.0, dt)) return 0;
    return static_cast<long>(steps);
}

[[noreturn]] void fail(const std::string& msg) {
    std::cerr << "veskari-sim: " << msg << "\n" << kUsage;
    std::exit(2);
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
        } else if (a == "--realtime") {
            lockstep = 0;
        } else if (a == "--worlds") {
            worlds_dir = value();
        } else {
            fail("unknown option '" + a + "'");
        }
    }

    try {
        auto worlds = vsim::load_world_dir(worlds_dir);
        if (worlds.empty()) {
            std::cerr << "veskari-sim: " << worlds_dir << ": no valid world file, nothing to serve\n";
            return 1;
        }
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
