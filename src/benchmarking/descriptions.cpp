#include "benchmarking/descriptions.hpp"

#include <algorithm>
#include <stdexcept>

#include "core/handles.hpp"

namespace veskari::benchmarking {

void validate_benchmarking_descriptions(Client& client,
                                        const std::vector<BenchmarkingDescription>& descriptions) {
    const std::vector<std::string> worlds = client.get_available_worlds();
    for (const auto& description : descriptions) {
        if (std::find(worlds.begin(), worlds.end(), description.world_name) == worlds.end()) {
            throw std::runtime_error("The world '" + description.world_name + "' does not exist.");
        }
        if (description.procedural_descriptions.empty()) continue;

        // The simulator reports the locations of the world it has loaded.
        World world = client.load_world(description.world_name);
        const std::vector<std::string> locations = world.get_procedural_locations();
        for (const auto& entry : description.procedural_descriptions) {
            if (std::find(locations.begin(), locations.end(), entry.procedural_location) ==
                locations.end()) {
                throw std::runtime_error("The procedural location '" + entry.procedural_location +
                                         "' does not exist in world '" + description.world_name +
                                         "'.");
            }
        }
    }
}

}  // namespace veskari::benchmarking
