/*
 * Writes MessagePack values by appending to the end of a caller's buffer, never touching what is
 * already there. That lets put_request build a message from successive calls and cut the buffer
 * back to its old length if one throws. Each writer picks a header byte by size, then adds the
 * payload big-endian.
 */
#include "rpc/encoding.hpp"

#include <cstring>
#include <limits>
#include <stdexcept>

namespace veskari::rpc::encoding {
namespace {

void put_byte(Buffer& out, std::uint8_t byte) { out.push_back(static_cast<char>(byte)); }

// Tag byte followed by `Bytes` bytes of `value`, big-endian.
template <int Bytes>
void put_tagged(Buffer& out, std::uint8_t tag, std::uint32_t value) {
    char bytes[1 + Bytes];
    bytes[0] = static_cast<char>(tag);
    for (int i = 0; i < Bytes; ++i) {
        // Shifts the most significant byte out first: for 300 in two bytes, i = 0 gives 0x01 and i
        // = 1 gives 0x2c.
        bytes[1 + i] = static_cast<char>(value >> (8 * (Bytes - 1 - i)));
    }
    out.insert(out.end(), bytes, bytes + sizeof bytes);
}

}  // namespace

void put_int(Buffer& out, std::int32_t value) {
    if (value >= 0) {
        const auto v = static_cast<std::uint32_t>(value);
        if (v <= 0x7f) {
            put_byte(out, static_cast<std::uint8_t>(v));
        } else if (v <= 0xff) {
            put_tagged<1>(out, 0xcc, v);
        } else if (v <= 0xffff) {
            put_tagged<2>(out, 0xcd, v);
        } else {
            put_tagged<4>(out, 0xce, v);
        }
        return;
    }
    // The low bytes of this pattern are already the narrower signed encoding: -1 is the single
    // byte 0xff, and -33 becomes 0xd0 0xdf.
    const auto bits = static_cast<std::uint32_t>(value);  // two's complement
    if (value >= -32) {
        put_byte(out, static_cast<std::uint8_t>(bits));
    } else if (value >= -128) {
        put_tagged<1>(out, 0xd0, bits);
    } else if (value >= -32768) {
        put_tagged<2>(out, 0xd1, bits);
    } else {
        put_tagged<4>(out, 0xd2, bits);
    }
}

void put_float(Buffer& out, float value) {
    static_assert(std::numeric_limits<float>::is_iec559 && sizeof(float) == 4);
    std::uint32_t bits;
    // Copies the bit pattern rather than converting the number: 1.0 gives 0x3f800000, sent as ca
    // 3f 80 00 00.
    std::memcpy(&bits, &value, sizeof bits);
    put_tagged<4>(out, 0xca, bits);
}

void put_text(Buffer& out, std::string_view text) {
    const std::size_t size = text.size();
    // Tested before the first byte is written, and before the length is narrowed to 32 bits below.
    if (size > 0xffffffffu) {
        throw std::runtime_error("container size overflow");
    }
    const auto n = static_cast<std::uint32_t>(size);
    if (n <= 31) {
        put_byte(out, static_cast<std::uint8_t>(0xa0 | n));
    } else if (n <= 0xff) {
        put_tagged<1>(out, 0xd9, n);
    } else if (n <= 0xffff) {
        put_tagged<2>(out, 0xda, n);
    } else {
        put_tagged<4>(out, 0xdb, n);
    }
    out.insert(out.end(), text.begin(), text.end());
}

void put_fixarray(Buffer& out, std::size_t count) {
    // The count shares the byte with the tag, so 4 gives 0x94. The mask would turn 16 into an
    // empty array, hence the static_assert in put_request.
    put_byte(out, static_cast<std::uint8_t>(0x90 | (count & 0x0f)));
}

}  // namespace veskari::rpc::encoding
