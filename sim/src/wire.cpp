#include "wire.hpp"

#include <cstring>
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

char* Reader::buffer() {
    unpacker_.reserve_buffer(kChunk);
    return unpacker_.buffer();
}

std::size_t Reader::capacity() const { return unpacker_.buffer_capacity(); }

void Reader::consumed(std::size_t n) { unpacker_.buffer_consumed(n); }

Reader::Next Reader::next(msgpack::object_handle& message) {
    if (unpacker_.next(message)) return Next::Message;
    return unpacker_.nonparsed_size() > kMaxMessage ? Next::TooLarge : Next::NeedMore;
}

void pack_f32(OutBuffer& out, float v) {
    std::uint32_t bits;
    std::memcpy(&bits, &v, 4);
    char b[5] = {static_cast<char>(0xca), static_cast<char>(bits >> 24), static_cast<char>(bits >> 16),
                 static_cast<char>(bits >> 8), static_cast<char>(bits)};
    out.write(b, 5);
}

void pack_f64(OutBuffer& out, double v) {
    std::uint64_t bits;
    std::memcpy(&bits, &v, 8);
    char b[9];
    b[0] = static_cast<char>(0xcb);
    for (int i = 0; i < 8; ++i) b[1 + i] = static_cast<char>(bits >> (56 - 8 * i));
    out.write(b, 9);
}

}  // namespace vsim::wire
