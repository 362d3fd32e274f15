// Arbitrary bytes as they might arrive on a connection, in pieces of a
// fuzzer-chosen size, through the connection's receive path: the parser, the
// drop of whatever is buffered before a request goes out, the response
// check, the copy of an error object, and the decoder of the method waiting.
// Bytes that are not MessagePack end the stream (the connection is lost);
// anything else must not crash, leak, read out of bounds or throw.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include <msgpack.hpp>

#include "rpc/decoding.hpp"
#include "rpc/errors.hpp"
#include "rpc/reply_stream.hpp"

namespace {

using namespace veskari::rpc;

// What the method whose call has this id does with its result.
void decode_result(std::int32_t id, const msgpack::object& result) {
    try {
        switch (id % 8) {
            case 0:
                (void)decoding::as_text_list(result);
                break;
            case 1:
                (void)decoding::as_text(result);
                break;
            case 2:
                (void)decoding::as_bool(result);
                break;
            case 3:
                (void)decoding::as_int(result);
                break;
            case 4:
                (void)decoding::as_mission_info(result);
                break;
            case 5:
                (void)decoding::as_drone_state(result);
                break;
            case 6:
                (void)decoding::as_image(result);
                break;
            default:
                break;  // a method whose reply is ignored
        }
    } catch (const type_error&) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    // First byte: the size of the pieces; second: the first request id.
    const std::size_t piece = 1 + data[0] % 64;
    std::int32_t id = static_cast<std::int8_t>(data[1]);
    data += 2;
    size -= 2;

    reply_stream::Unpacker in;
    bool before_send = true;  // the next call has not sent its request yet
    try {
        for (std::size_t at = 0; at < size; at += piece) {
            const std::size_t n = size - at < piece ? size - at : piece;
            in.reserve_buffer(n);
            std::memcpy(in.buffer(), data + at, n);
            in.buffer_consumed(n);
            if (before_send) {
                while (reply_stream::next_message(in)) reply_stream::release_message(in);
                before_send = false;
            }
            while (const msgpack::object* message = reply_stream::next_message(in)) {
                if (!reply_stream::is_response_to(*message, id)) {
                    reply_stream::release_message(in);
                    continue;
                }
                const msgpack::object& error = message->via.array.ptr[2];
                if (error.type != msgpack::type::NIL) {
                    auto copy = std::make_shared<msgpack::object_handle>(reply_stream::copy_object(error));
                    reply_stream::release_message(in);
                    rpc_error thrown(std::to_string(id), std::move(copy));
                    (void)thrown.get_error().type;
                } else {
                    decode_result(id, message->via.array.ptr[3]);
                    reply_stream::release_message(in);
                }
                ++id;  // the next call
                before_send = true;
                break;
            }
        }
    } catch (const std::bad_alloc&) {
        throw;  // the bounds must keep a few bytes from asking for more memory than exists
    } catch (const std::exception&) {
        // Not MessagePack, or beyond the bounds: the connection would be lost.
    }
    return 0;
}
