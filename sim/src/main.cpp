// veskari-sim: the headless reference simulator.
#include "rpc_server.hpp"
#include "simulation.hpp"
#include "world.hpp"

#include <asio.hpp>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>

namespace {

const char* kUsage =
    "usage: veskari-sim [--host HOST] [--port PORT] [--lockstep DT | --realtime] [--worlds DIR]\n"
    "\n"
    "Headless quadrotor simulator serving MessagePack-RPC over TCP.\n"
    "\n"
    "  --host HOST     address to listen on (default 127.0.0.1)\n"
    "  --port PORT     port to listen on (default 41451; 0 picks a free one)\n"
    "  --lockstep DT   advance DT seconds of simulated time at every\n"
    "                  get_mission_state while a mission runs (default, DT=0.02)\n"
    "  --realtime      advance simulated time with the wall clock instead\n"
    "  --worlds DIR    directory of world files (*.json)\n"
    "  --help          show this text\n"
    "\n"
    "Once listening, prints one line 'veskari-sim listening on HOST:PORT'.\n";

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
    double lockstep = 0.02;
    bool realtime = false;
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
            char* end = nullptr;
            lockstep = std::strtod(v.c_str(), &end);
            if (v.empty() || *end || !(lockstep >= 0.002 && lockstep <= 10.0))
                fail("lockstep step must be a number of seconds from 0.002 to 10");
            realtime = false;
        } else if (a == "--realtime") {
            realtime = true;
        } else if (a == "--worlds") {
            worlds_dir = value();
        } else {
            fail("unknown option '" + a + "'");
        }
    }

    try {
        auto worlds = vsim::load_world_dir(worlds_dir);
        if (worlds.empty()) {
            std::cerr << "veskari-sim: no world files in " << worlds_dir << "\n";
            return 1;
        }
        vsim::Simulation sim(std::move(worlds), realtime ? 0.0 : lockstep);
        vsim::Dispatcher dispatcher(sim);
        asio::io_context io(1);
        vsim::RpcServer server(io, dispatcher, host, static_cast<unsigned short>(port), realtime);

        asio::signal_set signals(io, SIGINT, SIGTERM);
        signals.async_wait([&](const asio::error_code&, int) { io.stop(); });

        std::string shown = host.find(':') != std::string::npos ? "[" + host + "]" : host;
        std::cerr << "veskari-sim: " << sim.world_names().size() << " worlds from " << worlds_dir << ", "
                  << (realtime ? std::string("realtime") : "lockstep " + std::to_string(sim.lockstep_dt()) + " s")
                  << std::endl;
        std::cout << "veskari-sim listening on " << shown << ":" << server.port() << std::endl;
        io.run();
    } catch (const std::exception& e) {
        std::cerr << "veskari-sim: " << e.what() << std::endl;
        return 1;
    }
    return 0;
}
