#pragma once
// From the bytes received on a connection to the messages in them. No socket
// and no clock here: the connection and the fuzz tests run exactly this code.
#include <cstdint>

#include <msgpack.hpp>

namespace veskari::rpc::reply_stream {

// The receive buffer and parser of a connection. Strings and binaries of a
// parsed message point into the buffer instead of being copied, and the sizes
// and nesting that a header may announce are bounded (config.hpp), since the
// parser reserves room for every announced element up front.
class Unpacker : public msgpack::unpacker {
public:
    Unpacker();
};

// Parses the next complete message out of the buffered bytes, in place.
// Returns nullptr when the buffer holds no further complete message. The
// message stays valid until release_message(). Bytes that are not
// MessagePack, or exceed the bounds, throw a std::exception (std::bad_alloc
// when memory runs out); the stream cannot be followed after that.
const msgpack::object* next_message(Unpacker& in);

// Drops the last message that next_message() returned, and the buffer
// references it held.
void release_message(Unpacker& in);

// Is `message` the response [1, id, error, result] to the request `id`?
bool is_response_to(const msgpack::object& message, std::int32_t id);

// A deep copy of `object` with memory of its own, to outlive the buffer.
// Unlike msgpack::clone it copes with the null pointer that the parser gives
// empty strings, binaries and extensions (memcpy from null is undefined).
msgpack::object_handle copy_object(const msgpack::object& object);

}  // namespace veskari::rpc::reply_stream
