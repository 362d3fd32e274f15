#include "wire.hpp"

#include <exception>

namespace vsim::wire {
namespace {

// Strings and binaries are read where they lie in the receive buffer.
bool reference_in_place(msgpack::type::object_type, std::size_t, void*) { return true; }

}  // namespace

bool answer(const msgpack::object& message, OutBuffer& out, Callee& callee) {
    if (message.type != msgpack::type::ARRAY || message.via.array.size < 3) return false;
    const msgpack::object* m = message.via.array.ptr;
    if (m[0].type != msgpack::type::POSITIVE_INTEGER) return false;

    if (m[0].via.u64 == 2 && message.via.array.size == 3) {
        // Notification: carried out, never answered.
        if (!is_text(m[1]) || m[2].type != msgpack::type::ARRAY) return true;
        OutBuffer scratch;
        try {
            callee.call(text_view(m[1]), m[2], scratch);
        } catch (const std::exception&) {
        }
        return true;
    }
    if (m[0].via.u64 != 0 || message.via.array.size != 4) return false;
    const msgpack::object& id = m[1];
    if (id.type != msgpack::type::POSITIVE_INTEGER && id.type != msgpack::type::NEGATIVE_INTEGER)
        return false;

    Packer pk(out);
    pk.pack_array(4);
    pk.pack(1);
    pk.pack(id);
    const std::size_t mark = out.data.size();
    std::string error;
    if (!is_text(m[2])) {
        error = "procedure name must be a string";
    } else if (m[3].type != msgpack::type::ARRAY) {
        error = "parameters must be an array";
    } else {
        try {
            pk.pack_nil();
            callee.call(text_view(m[2]), m[3], out);
            return true;
        } catch (const std::exception& e) {
            error = e.what();
            if (error.empty()) error = "request refused";
        }
    }
    out.data.resize(mark);
    pk.pack(error);
    pk.pack_nil();
    return true;
}

Reader::Reader()
    : unpacker_(&reference_in_place, nullptr, kChunk,
                msgpack::unpack_limit(4096, 256, kMaxMessage, kMaxMessage, kMaxMessage, 16)) {}

// The unpacker's own next() gives every message a zone of its own, two
// allocations a request; parsing through its parser and clearing the zone
// afterwards keeps one zone for them all.
using Parser = msgpack::v2::parser<msgpack::v2::unpacker, msgpack::v2::zone_push_finalizer>;

void Reader::release() {
    if (!holding_) return;
    holding_ = false;
    unpacker_.reset_zone();           // keeps its first chunk
    unpacker_.set_referenced(false);  // nothing points into the buffer any more
}

char* Reader::buffer() {
    release();
    unpacker_.reserve_buffer(kChunk);
    return unpacker_.buffer();
}

std::size_t Reader::capacity() const { return unpacker_.buffer_capacity(); }

void Reader::consumed(std::size_t n) { unpacker_.buffer_consumed(n); }

Reader::Next Reader::next(msgpack::object& message) {
    release();
    if (static_cast<Parser&>(unpacker_).next()) {
        message = unpacker_.data();
        unpacker_.reset();
        holding_ = true;
        return Next::Message;
    }
    return unpacker_.nonparsed_size() > kMaxMessage ? Next::TooLarge : Next::NeedMore;
}

}  // namespace vsim::wire
