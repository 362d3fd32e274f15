/*
 * Turns a parsed MessagePack object into a plain value by checking its type tag before touching
 * the matching union field. The scalar readers do the checking and range tests, and the list and
 * record readers are built from them, so one bad element fails the whole reply through bad_cast.
 * Results are copies that own their memory. That matters because Connection::call releases the
 * message, and with it the bytes these objects point into, as soon as the decoder returns.
 */
#include "rpc/decoding.hpp"

#include <cmath>
#include <cstdint>
#include <limits>

#include "rpc/errors.hpp"

namespace veskari::rpc::decoding {
namespace {

// Being [[noreturn]], this can end a switch default or a function without a dummy return value.
[[noreturn]] void bad_cast() { throw type_error(); }

// Narrows to the nearest float the way IEEE-754 does (out of range rounds to
// the largest float or to infinity), without the undefined behaviour of a
// plain cast of an out-of-range double.
float nearest_float(double value) {
    constexpr double max = std::numeric_limits<float>::max();
    // NaN needs its own test because every comparison with it is false: without it, NaN would fall
    // through and come out as the largest float.
    if (std::isnan(value) || std::fabs(value) <= max) {
        return static_cast<float>(value);
    }
    // Halfway between FLT_MAX and the next power of two rounds to infinity.
    constexpr double overflow = 0x1.ffffffp127;
    const float magnitude = std::fabs(value) >= overflow ? std::numeric_limits<float>::infinity()
                                                         : std::numeric_limits<float>::max();
    // The magnitude was chosen from the absolute value, so the sign is put back here: -1e39
    // becomes minus infinity.
    return std::signbit(value) ? -magnitude : magnitude;
}

// Returns a pointer into the message itself, not a copy, so callers must copy the bytes before the
// message is released. `size` is set only when the type matches.
const char* raw_data(const msgpack::object& object, std::size_t& size) {
    switch (object.type) {
        case msgpack::type::STR:
            size = object.via.str.size;
            return object.via.str.ptr;
        case msgpack::type::BIN:
            size = object.via.bin.size;
            return object.via.bin.ptr;
        default:
            bad_cast();
    }
}

const msgpack::object_array& as_array(const msgpack::object& object) {
    if (object.type != msgpack::type::ARRAY) bad_cast();
    return object.via.array;
}

// Fills members in order from the array's elements, stopping at the shorter.
template <typename... Setters>
void fill(const msgpack::object_array& array, Setters&&... setters) {
    // The index advances for every setter, even past the end of the array, and the comma fold runs
    // the setters left to right, so argument order is wire order. With a four-element array,
    // setters 0 to 3 run and the rest leave their members alone.
    std::uint32_t index = 0;
    auto apply = [&](auto&& setter) {
        if (index < array.size) setter(array.ptr[index]);
        ++index;
    };
    (apply(setters), ...);
}

}  // namespace

float as_float(const msgpack::object& object) {
    switch (object.type) {
        case msgpack::type::POSITIVE_INTEGER:
            // Converted straight from the 64-bit integer, so the value is rounded once rather than
            // first to double and then to float. Even the largest uint64 lies within float's
            // range.
            return static_cast<float>(object.via.u64);
        case msgpack::type::NEGATIVE_INTEGER:
            return static_cast<float>(object.via.i64);
        case msgpack::type::FLOAT32:
        case msgpack::type::FLOAT64:
            // msgpack-c widens a float 32 into the same f64 field, so both float types are read
            // from there.
            return nearest_float(object.via.f64);
        default:
            bad_cast();
    }
}

double as_double(const msgpack::object& object) {
    switch (object.type) {
        case msgpack::type::POSITIVE_INTEGER:
            return static_cast<double>(object.via.u64);
        case msgpack::type::NEGATIVE_INTEGER:
            return static_cast<double>(object.via.i64);
        case msgpack::type::FLOAT32:
        case msgpack::type::FLOAT64:
            return object.via.f64;
        default:
            bad_cast();
    }
}

// Floats are refused even when whole, so 3.0 throws, as do -1 and 4294967296.
std::uint32_t as_uint(const msgpack::object& object) {
    // msgpack-c reports every non-negative integer as POSITIVE_INTEGER,
    // whatever its encoding (int 8 ... int 64 included).
    if (object.type != msgpack::type::POSITIVE_INTEGER ||
        object.via.u64 > std::numeric_limits<std::uint32_t>::max()) {
        bad_cast();
    }
    return static_cast<std::uint32_t>(object.via.u64);
}

std::int32_t as_int(const msgpack::object& object) {
    // The sign decides which union field is valid, so each half of the range is tested separately.
    // 2147483648 fails the first test on range and the second on type, and ends in bad_cast.
    if (object.type == msgpack::type::POSITIVE_INTEGER &&
        object.via.u64 <= static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) {
        return static_cast<std::int32_t>(object.via.u64);
    }
    if (object.type == msgpack::type::NEGATIVE_INTEGER &&
        object.via.i64 >= std::numeric_limits<std::int32_t>::min()) {
        return static_cast<std::int32_t>(object.via.i64);
    }
    bad_cast();
}

bool as_bool(const msgpack::object& object) {
    if (object.type != msgpack::type::BOOLEAN) bad_cast();
    return object.via.boolean;
}

std::string as_text(const msgpack::object& object) {
    std::size_t size = 0;
    const char* data = raw_data(object, size);
    // Built from pointer and length, so zero bytes inside the text are kept.
    return std::string(data, size);
}

std::vector<std::uint8_t> as_bytes(const msgpack::object& object) {
    std::size_t size = 0;
    const auto* data = reinterpret_cast<const std::uint8_t*>(raw_data(object, size));
    return std::vector<std::uint8_t>(data, data + size);
}

std::vector<std::string> as_text_list(const msgpack::object& object) {
    const auto& array = as_array(object);
    std::vector<std::string> texts;
    texts.reserve(array.size);
    for (std::uint32_t i = 0; i < array.size; ++i) {
        texts.push_back(as_text(array.ptr[i]));
    }
    return texts;
}

RPCDroneState as_drone_state(const msgpack::object& object) {
    const auto& array = as_array(object);
    RPCDroneState s;
    // Makes a setter holding a reference to one member of `s`; the setters are used only within
    // the fill call, while `s` is alive.
    auto f = [](float& member) { return [&member](const msgpack::object& o) { member = as_float(o); }; };
    fill(array, f(s.position_x), f(s.position_y), f(s.position_z), f(s.velocity_x), f(s.velocity_y),
         f(s.velocity_z), f(s.acceleration_x), f(s.acceleration_y), f(s.acceleration_z), f(s.orientation_x),
         f(s.orientation_y), f(s.orientation_z), f(s.angular_rate_x), f(s.angular_rate_y),
         f(s.angular_rate_z), f(s.angular_acceleration_x), f(s.angular_acceleration_y),
         f(s.angular_acceleration_z));
    return s;
}

RPCMissionInfo as_mission_info(const msgpack::object& object) {
    const auto& array = as_array(object);
    RPCMissionInfo m;
    auto f = [](float& member) { return [&member](const msgpack::object& o) { member = as_float(o); }; };
    // The order here is the wire order. Only the eighth element, mission_time, is read as a
    // double; the seven before it are narrowed to float.
    fill(array, f(m.start_x), f(m.start_y), f(m.start_z), f(m.end_x), f(m.end_y), f(m.end_z),
         f(m.goal_heading), [&m](const msgpack::object& o) { m.mission_time = as_double(o); });
    return m;
}

RPCImage as_image(const msgpack::object& object) {
    const auto& array = as_array(object);
    RPCImage image;
    fill(
        array, [&](const msgpack::object& o) { image.width = as_uint(o); },
        [&](const msgpack::object& o) { image.height = as_uint(o); },
        [&](const msgpack::object& o) { image.data = as_bytes(o); });
    return image;
}

}  // namespace veskari::rpc::decoding
