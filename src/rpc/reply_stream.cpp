#include "rpc/reply_stream.hpp"

#include <limits>

#include "rpc/config.hpp"

namespace veskari::rpc::reply_stream {
namespace {

// Strings and binaries point into the receive buffer instead of being copied
// into the zone; release_message() drops those references before the buffer
// is reused.
bool reference_in_buffer(msgpack::type::object_type, std::size_t, void*) { return true; }

msgpack::unpack_limit receive_limits() {
    constexpr std::size_t any = std::numeric_limits<std::uint32_t>::max();
    return msgpack::unpack_limit(config::kMaxReplyElements, config::kMaxReplyElements, any, any, any,
                                 config::kMaxNestingDepth);
}

using MessageParser = msgpack::v2::parser<msgpack::v2::unpacker, msgpack::v2::zone_push_finalizer>;

}  // namespace

Unpacker::Unpacker()
    : msgpack::unpacker(&reference_in_buffer, nullptr, config::kReceiveChunk, receive_limits()) {}

const msgpack::object* next_message(Unpacker& in) {
    // The parser's own next(): it leaves the message in the unpacker's zone
    // instead of moving it to a new one.
    if (!static_cast<MessageParser&>(static_cast<msgpack::unpacker&>(in)).next()) return nullptr;
    return &in.data();
}

void release_message(Unpacker& in) {
    in.reset_zone();
    in.set_referenced(false);
    in.reset();
}

bool is_response_to(const msgpack::object& message, std::int32_t id) {
    if (message.type != msgpack::type::ARRAY || message.via.array.size != 4) return false;
    const msgpack::object* items = message.via.array.ptr;
    if (items[0].type != msgpack::type::POSITIVE_INTEGER || items[0].via.u64 != 1) return false;
    if (id >= 0) {
        return items[1].type == msgpack::type::POSITIVE_INTEGER &&
               items[1].via.u64 == static_cast<std::uint64_t>(id);
    }
    return items[1].type == msgpack::type::NEGATIVE_INTEGER && items[1].via.i64 == id;
}

}  // namespace veskari::rpc::reply_stream
