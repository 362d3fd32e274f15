#pragma once
// MessagePack-RPC framing, on bytes: a request [0, id, name, params] is
// answered with [1, id, error, result]; a notification [2, name, params] is
// carried out and never answered. Also the readers of argument values and
// the packers the replies need beyond the library's.
#include <msgpack.hpp>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace vsim::wire {

// Reply bytes of one connection; the packer writes here and a failed result
// can be cut off again.
struct OutBuffer {
    std::string data;
    void write(const char* p, std::size_t n) { data.append(p, n); }
};

using Packer = msgpack::packer<OutBuffer>;

// What carries out a call. It packs exactly one result into `out`, or throws
// (std::exception) with the text of the error reply; whatever it packed
// before throwing is taken back.
class Callee {
public:
    virtual void call(std::string_view name, const msgpack::object& params, OutBuffer& out) = 0;

protected:
    ~Callee() = default;
};

// Answers one decoded message, appending the reply (if any) to `out`.
// Returns false when the message is neither a request nor a notification:
// the connection should then be closed.
bool answer(const msgpack::object& message, OutBuffer& out, Callee& callee);

// The largest message taken, undecoded.
constexpr std::size_t kMaxMessage = 16 * 1024 * 1024;

// Splits received bytes into messages, within kMaxMessage and the nesting
// and element limits. Strings and binaries are read where they lie in the
// buffer, and a message's own memory is reused for the next one: a message
// stays valid only until the next call of next() or buffer().
class Reader {
public:
    static constexpr std::size_t kChunk = 64 * 1024;

    Reader();
    // Room for at least kChunk bytes; receive into it, then consumed(n).
    char* buffer();
    std::size_t capacity() const;
    void consumed(std::size_t n);

    enum class Next { Message, NeedMore, TooLarge };
    // The next complete message, if there is one. Throws on bytes that do
    // not decode as MessagePack.
    Next next(msgpack::object& message);

private:
    void release();

    msgpack::unpacker unpacker_;
    bool holding_ = false;  // a message handed out still uses the zone and the buffer
};

// Argument values: text as str or bin, numbers in any integer or float
// encoding.
inline bool is_text(const msgpack::object& o) {
    return o.type == msgpack::type::STR || o.type == msgpack::type::BIN;
}

inline std::string_view text_view(const msgpack::object& o) {
    if (o.type == msgpack::type::STR) return {o.via.str.ptr, o.via.str.size};
    return {o.via.bin.ptr, o.via.bin.size};
}

inline bool is_number(const msgpack::object& o) {
    return o.type == msgpack::type::POSITIVE_INTEGER || o.type == msgpack::type::NEGATIVE_INTEGER ||
           o.type == msgpack::type::FLOAT32 || o.type == msgpack::type::FLOAT64;
}

inline double as_number(const msgpack::object& o) {
    switch (o.type) {
        case msgpack::type::POSITIVE_INTEGER:
            return static_cast<double>(o.via.u64);
        case msgpack::type::NEGATIVE_INTEGER:
            return static_cast<double>(o.via.i64);
        default:
            return o.via.f64;
    }
}

inline bool is_int32(const msgpack::object& o) {
    if (o.type == msgpack::type::POSITIVE_INTEGER) return o.via.u64 <= 2147483647ull;
    if (o.type == msgpack::type::NEGATIVE_INTEGER) return o.via.i64 >= -2147483648ll;
    return false;
}

inline std::int32_t as_int32(const msgpack::object& o) {
    return static_cast<std::int32_t>(
        o.type == msgpack::type::POSITIVE_INTEGER ? static_cast<std::int64_t>(o.via.u64) : o.via.i64);
}

// Always the float 32 / float 64 encodings: the library's packer would turn
// whole numbers into integers.
inline void pack_f32(OutBuffer& out, float v) {
    std::uint32_t bits;
    std::memcpy(&bits, &v, 4);
    char b[5] = {static_cast<char>(0xca), static_cast<char>(bits >> 24), static_cast<char>(bits >> 16),
                 static_cast<char>(bits >> 8), static_cast<char>(bits)};
    out.write(b, 5);
}

inline void pack_f64(OutBuffer& out, double v) {
    std::uint64_t bits;
    std::memcpy(&bits, &v, 8);
    char b[9];
    b[0] = static_cast<char>(0xcb);
    for (int i = 0; i < 8; ++i) b[1 + i] = static_cast<char>(bits >> (56 - 8 * i));
    out.write(b, 9);
}

}  // namespace vsim::wire
