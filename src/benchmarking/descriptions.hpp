#pragma once
// What a benchmark runs, and the check of it against the simulator.
#include <cstdint>
#include <string>
#include <vector>

namespace veskari {
class Client;
}

namespace veskari::benchmarking {

struct ProceduralGenerationDescription {
    std::string procedural_location;
    float radius = 0.0f;
    std::int32_t seed = 0;
};

struct BenchmarkingDescription {
    std::string world_name;
    std::string mission_name;
    std::vector<ProceduralGenerationDescription> procedural_descriptions;
    std::int32_t trials = 0;
};

// Every world must be offered by the simulator, and every procedural location
// must exist in its world. The names must be UTF-8, which the results
// document is written in. Throws std::runtime_error naming the first offender.
void validate_benchmarking_descriptions(Client& client,
                                        const std::vector<BenchmarkingDescription>& descriptions);

// Whether text is well-formed UTF-8: no overlong forms, surrogates or code
// points past U+10FFFF, as the JSON writer and Python's decoder require.
bool is_utf8(const std::string& text);

}  // namespace veskari::benchmarking
