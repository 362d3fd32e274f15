#pragma once
// Reply decoding: pure functions from a MessagePack object to a value. Each
// accepts exactly the encodings listed for its kind and throws
// veskari::rpc::type_error ("bad cast") for anything else.
#include <cstdint>
#include <string>
#include <vector>

#include <msgpack.hpp>

#include "rpc/reply_records.hpp"

namespace veskari::rpc::decoding {

float as_float(const msgpack::object& object);                      // any integer, float 32/64; nearest float
double as_double(const msgpack::object& object);                    // any integer, float 32/64
std::uint32_t as_uint(const msgpack::object& object);               // integer in [0, 4294967295]
std::int32_t as_int(const msgpack::object& object);                 // integer in int32 range
bool as_bool(const msgpack::object& object);                        // true/false only
std::string as_text(const msgpack::object& object);                 // str or bin, bytes unchanged
std::vector<std::uint8_t> as_bytes(const msgpack::object& object);  // str or bin
std::vector<std::string> as_text_list(const msgpack::object& object);  // array of str/bin

// Reply records: an array read element by element in wire order. Missing
// elements leave their members zero, extra elements are ignored.
RPCDroneState as_drone_state(const msgpack::object& object);
RPCMissionInfo as_mission_info(const msgpack::object& object);
RPCImage as_image(const msgpack::object& object);

}  // namespace veskari::rpc::decoding
