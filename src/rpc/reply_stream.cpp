// Parsing replies in place out of a connection's receive buffer, under the
// bounds of config.hpp, and deep-copying the one part that must outlive it:
// an error reply's object.
#include "rpc/reply_stream.hpp"

#include <cstring>
#include <limits>
#include <memory>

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

const char* copy_bytes(const char* from, std::size_t size, msgpack::zone& zone) {
    if (size == 0) return nullptr;
    char* to = static_cast<char*>(zone.allocate_align(size, MSGPACK_ZONE_ALIGNOF(char)));
    std::memcpy(to, from, size);
    return to;
}

// Recursion is bounded by the parser's nesting limit.
void copy_into(msgpack::object& to, const msgpack::object& from, msgpack::zone& zone) {
    to = from;
    switch (from.type) {
        case msgpack::type::STR:
            to.via.str.ptr = copy_bytes(from.via.str.ptr, from.via.str.size, zone);
            break;
        case msgpack::type::BIN:
            to.via.bin.ptr = copy_bytes(from.via.bin.ptr, from.via.bin.size, zone);
            break;
        case msgpack::type::EXT:  // the type byte, then the data
            to.via.ext.ptr =
                copy_bytes(from.via.ext.ptr, from.via.ext.ptr ? from.via.ext.size + 1u : 0u, zone);
            break;
        case msgpack::type::ARRAY:
            if (from.via.array.size == 0) break;
            to.via.array.ptr = static_cast<msgpack::object*>(zone.allocate_align(
                sizeof(msgpack::object) * from.via.array.size, MSGPACK_ZONE_ALIGNOF(msgpack::object)));
            for (std::uint32_t i = 0; i < from.via.array.size; ++i) {
                copy_into(to.via.array.ptr[i], from.via.array.ptr[i], zone);
            }
            break;
        case msgpack::type::MAP:
            if (from.via.map.size == 0) break;
            to.via.map.ptr = static_cast<msgpack::object_kv*>(zone.allocate_align(
                sizeof(msgpack::object_kv) * from.via.map.size, MSGPACK_ZONE_ALIGNOF(msgpack::object_kv)));
            for (std::uint32_t i = 0; i < from.via.map.size; ++i) {
                copy_into(to.via.map.ptr[i].key, from.via.map.ptr[i].key, zone);
                copy_into(to.via.map.ptr[i].val, from.via.map.ptr[i].val, zone);
            }
            break;
        default:
            break;
    }
}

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

msgpack::object_handle copy_object(const msgpack::object& object) {
    auto zone = std::make_unique<msgpack::zone>();
    msgpack::object copy;
    copy_into(copy, object, *zone);
    return msgpack::object_handle(copy, std::move(zone));
}

}  // namespace veskari::rpc::reply_stream
