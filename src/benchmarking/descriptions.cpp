/*
 * Checks benchmark descriptions against the simulator and stops at the first one that cannot be
 * used, by throwing. The list of worlds is fetched once; each description then has its world
 * looked up, its names checked as UTF-8 and, if it has procedural entries, its world loaded to
 * look up their locations. That loading changes what the simulator has loaded. Mission names are
 * checked for their encoding only, not for their existence.
 */
#include "benchmarking/descriptions.hpp"

#include <algorithm>
#include <stdexcept>

#include "core/handles.hpp"

namespace veskari::benchmarking {
namespace {

// A name that the results document could not hold is refused before any
// trial flies, rather than losing the run when the document is written.
void require_utf8(const char* field, const std::string& value) {
    if (!is_utf8(value)) {
        throw std::runtime_error(std::string("The ") + field + " '" + value + "' is not valid UTF-8.");
    }
}

}  // namespace

bool is_utf8(const std::string& text) {
    // Unsigned, because plain char may be signed, and bytes from 0x80 up would then compare as
    // negative.
    const auto* byte = reinterpret_cast<const unsigned char*>(text.data());
    const auto* end = byte + text.size();
    while (byte < end) {
        const unsigned lead = *byte++;
        if (lead < 0x80) continue;
        int more;
        unsigned low = 0x80, high = 0xBF;  // the range of the first continuation byte
        if (lead >= 0xC2 && lead <= 0xDF) {
            more = 1;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            more = 2;
            if (lead == 0xE0) low = 0xA0;   // overlong
            if (lead == 0xED) high = 0x9F;  // surrogates
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            more = 3;
            if (lead == 0xF0) low = 0x90;   // overlong
            if (lead == 0xF4) high = 0x8F;  // past U+10FFFF
        } else {
            // A stray continuation byte (0x80 to 0xBF), 0xC0 or 0xC1, which could only start
            // overlong forms, or 0xF5 and above.
            return false;
        }
        // Must come before `*byte` is read, since the lead may have been the last byte. For E2 82
        // at the end of the text, one byte is left where two are needed.
        if (end - byte < more) return false;
        if (*byte < low || *byte > high) return false;
        // Starts at 1 because byte 0 has just been held against its narrower range. For E2 82 AC,
        // 82 passes there and AC here, and `byte` moves on by two.
        for (int i = 1; i < more; ++i) {
            if ((byte[i] & 0xC0) != 0x80) return false;
        }
        byte += more;
    }
    return true;
}

void validate_benchmarking_descriptions(Client& client,
                                        const std::vector<BenchmarkingDescription>& descriptions) {
    const std::vector<std::string> worlds = client.get_available_worlds();
    for (const auto& description : descriptions) {
        if (std::find(worlds.begin(), worlds.end(), description.world_name) == worlds.end()) {
            throw std::runtime_error("The world '" + description.world_name + "' does not exist.");
        }
        require_utf8("world_name", description.world_name);
        require_utf8("mission_name", description.mission_name);
        for (const auto& entry : description.procedural_descriptions) {
            require_utf8("procedural_location", entry.procedural_location);
        }
        // Without procedural entries there is nothing to look up, so the world is not loaded.
        if (description.procedural_descriptions.empty()) continue;

        // The simulator reports the locations of the world it has loaded.
        World world = client.load_world(description.world_name);
        const std::vector<std::string> locations = world.get_procedural_locations();
        for (const auto& entry : description.procedural_descriptions) {
            if (std::find(locations.begin(), locations.end(), entry.procedural_location) == locations.end()) {
                throw std::runtime_error("The procedural location '" + entry.procedural_location +
                                         "' does not exist in world '" + description.world_name + "'.");
            }
        }
    }
}

}  // namespace veskari::benchmarking
