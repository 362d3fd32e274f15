// veskari-sim: the headless reference simulator.
#include "command_line.hpp"
#include "procedures.hpp"
#include "rpc_server.hpp"
#include "simulation.hpp"
#include "world.hpp"
#include "world_description.hpp"

#include <asio.hpp>

#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

namespace {

// --describe-world: the simulator's own placement, printed once.
int describe_world(std::vector<vsim::WorldSpec> worlds, const vsim::Options& o) {
    // Zero lockstep steps, the value that serve treats as realtime. Nothing here advances the
    // simulation, so only the placement matters.
    vsim::Simulation sim(std::move(worlds), 0);
    if (!sim.load_world(*o.described_world)) {
        std::string known;
        for (const auto& w : sim.world_names()) known += (known.empty() ? "" : ", ") + w;
        std::cerr << "veskari-sim: unknown world '" << *o.described_world << "' (worlds: " << known << ")\n";
        return 1;
    }
    // Applied once the world is loaded and in the order they were given. The first refusal ends
    // the run with status 1 before anything reaches standard output.
    for (const auto& p : o.procedural) {
        try {
            sim.set_procedural_location(p.location, p.radius, p.seed);
        } catch (const vsim::SimError& e) {
            std::cerr << "veskari-sim: " << e.what() << "\n";
            return 1;
        }
    }
    std::cout << vsim::describe_world(sim.world(), sim.scene(), sim.procedural_settings()) << std::endl;
    return 0;
}

// Runs until SIGINT or SIGTERM. The server is declared after sim, procedures and io, which it
// works with, so it is destroyed before them; keep that order.
int serve(std::vector<vsim::WorldSpec> worlds, const vsim::Options& o) {
    const bool realtime = o.lockstep_steps == 0;
    vsim::Simulation sim(std::move(worlds), o.lockstep_steps, o.latency);
    vsim::Procedures procedures(sim);
    asio::io_context io(1);
    vsim::RpcServer server(io, procedures, o.host, o.port, realtime, o.allowed_uid);

    // Stopping io makes run() below return, so a signal ends in a normal return with status 0 and
    // the destructors run.
    asio::signal_set signals(io, SIGINT, SIGTERM);
    signals.async_wait([&](const asio::error_code&, int) { io.stop(); });

    // An IPv6 address has colons of its own, so it gets brackets: "::1" on port 5000 is shown as
    // [::1]:5000.
    std::string shown = o.host.find(':') != std::string::npos ? "[" + o.host + "]" : o.host;
    std::cerr << "veskari-sim: " << sim.world_names().size() << " worlds from " << o.worlds_dir << ", "
              << (realtime
                      ? std::string("realtime")
                      : "lockstep, " + std::to_string(o.lockstep_steps) + " physics steps of 1 ms per poll")
              << (o.latency.kind != vsim::LatencyOption::Kind::None ? ", latency " + o.latency.setting : "")
              << (o.allowed_uid ? ", only uid " + std::to_string(*o.allowed_uid) + " may connect" : "")
              << std::endl;
    // Standard output gets only this line, flushed before run() blocks, so a parent reading a pipe
    // learns the port at once.
    std::cout << "veskari-sim listening on " << shown << ":" << server.port() << std::endl;
    io.run();
    return 0;
}

// The installed worlds, relative to this executable so that a moved or staged
// install finds its own; the source tree's only for the binary that runs
// from the build tree.
std::string default_worlds_dir() {
    namespace fs = std::filesystem;
    // The calls that take ec return an empty path or false on failure instead of throwing, which
    // matters because main calls this function outside its try block.
    std::error_code ec;
    const fs::path exe_dir = fs::read_symlink("/proc/self/exe", ec).parent_path();
    const fs::path installed = (exe_dir / VESKARI_SIM_INSTALLED_WORLDS_DIR).lexically_normal();
    if (fs::is_directory(installed, ec)) return installed.string();
    // Compares the directories themselves, not their spelling, so a build tree reached through a
    // symbolic link still matches.
    if (fs::equivalent(exe_dir, VESKARI_SIM_BUILD_DIR, ec)) return VESKARI_SIM_WORLDS_DIR;
    // Returned even though it is no directory, so that main's message about missing worlds names
    // the place where they were expected.
    return installed.string();
}

}  // namespace

int main(int argc, char** argv) {
    auto parsed = vsim::parse_command_line(argc, argv, VESKARI_SIM_VERSION, default_worlds_dir());
    // An int means the command line settled the run already, and it is the exit status; otherwise
    // the variant holds the options.
    if (const int* status = std::get_if<int>(&parsed)) return *status;
    const auto& o = std::get<vsim::Options>(parsed);
    try {
        auto worlds = vsim::load_world_dir(o.worlds_dir);
        if (worlds.empty()) {
            std::cerr << "veskari-sim: " << o.worlds_dir << ": no valid world file, nothing to serve\n";
            return 1;
        }
        if (o.described_world) return describe_world(std::move(worlds), o);
        return serve(std::move(worlds), o);
    } catch (const std::exception& e) {
        std::cerr << "veskari-sim: " << e.what() << std::endl;
        return 1;
    }
}
