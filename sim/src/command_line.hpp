#pragma once
// veskari-sim's command line.
#include "latency.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace vsim {

// --procedural LOCATION:RADIUS:SEED
struct ProceduralArg {
    std::string location;
    double radius;
    std::int32_t seed;
};

struct Options {
    std::string host = "127.0.0.1";
    unsigned short port = 41451;
    long lockstep_steps = 0;  // physics steps per poll; 0: realtime
    LatencyOption latency;    // how late set-points take effect
    std::string worlds_dir;
    std::optional<std::string> described_world;  // --describe-world: print it and exit
    std::vector<ProceduralArg> procedural;
    std::optional<std::uint32_t> allowed_uid;
};

// The options, or the exit status when there is nothing more to do: 0 after
// --help or --version (printed to standard output), 2 after one line on
// standard error for a bad command line.
std::variant<Options, int> parse_command_line(int argc, const char* const* argv, const std::string& version,
                                              const std::string& default_worlds_dir);

}  // namespace vsim
