/*
 * Builds MessagePack values as plain byte strings, so that larger values are made by joining
 * smaller ones. The fixed-width helpers keep to one form even where a shorter one would do, while
 * the general ones for integers, text, binary and array headers choose by size. The functions at
 * the end combine both into MessagePack-RPC messages. Arguments that stand for elements, keys,
 * results or errors must already be encoded, as they are copied in unchanged.
 */
#pragma once
// Hand-made MessagePack bytes for tests, so each value's exact encoding is
// under the test's control (msgpack-c's packer picks its own).
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>
#include <string_view>

namespace veskari::testing::mp {

namespace detail {
// Writes the tag and then the value's bytes, highest first, as MessagePack requires. For
// u16(0x1234) the shifts are 8 and 0, giving cd 12 34. T should be unsigned; the signed helpers
// convert first.
template <typename T>
std::string big_endian(std::uint8_t tag, T value) {
    std::string out(1, static_cast<char>(tag));
    for (int i = static_cast<int>(sizeof(T)) - 1; i >= 0; --i) {
        out.push_back(static_cast<char>(static_cast<std::uint64_t>(value) >> (8 * i)));
    }
    return out;
}
}  // namespace detail

inline std::string raw(std::initializer_list<std::uint8_t> bytes) {
    return std::string(bytes.begin(), bytes.end());
}
inline std::string nil() { return raw({0xc0}); }
inline std::string boolean(bool b) { return raw({static_cast<std::uint8_t>(b ? 0xc3 : 0xc2)}); }
// The value is its own encoding: 5 gives 05 and -1 gives ff. Outside the range the byte would mean
// something else; 128 gives 80, an empty map.
inline std::string fixint(int v) { return std::string(1, static_cast<char>(v)); }  // -32..127
inline std::string u8(std::uint8_t v) { return detail::big_endian<std::uint8_t>(0xcc, v); }
inline std::string u16(std::uint16_t v) { return detail::big_endian<std::uint16_t>(0xcd, v); }
inline std::string u32(std::uint32_t v) { return detail::big_endian<std::uint32_t>(0xce, v); }
inline std::string u64(std::uint64_t v) { return detail::big_endian<std::uint64_t>(0xcf, v); }
// The conversion to unsigned keeps the two's complement bits, so i8(-33) gives d0 df. The wider
// signed helpers work the same way.
inline std::string i8(std::int8_t v) {
    return detail::big_endian<std::uint8_t>(0xd0, static_cast<std::uint8_t>(v));
}
inline std::string i16(std::int16_t v) {
    return detail::big_endian<std::uint16_t>(0xd1, static_cast<std::uint16_t>(v));
}
inline std::string i32(std::int32_t v) {
    return detail::big_endian<std::uint32_t>(0xd2, static_cast<std::uint32_t>(v));
}
inline std::string i64(std::int64_t v) {
    return detail::big_endian<std::uint64_t>(0xd3, static_cast<std::uint64_t>(v));
}
inline std::string f32(float v) {
    std::uint32_t bits;
    // Copies the bit pattern instead of converting the number: 1.0f gives ca 3f 80 00 00.
    std::memcpy(&bits, &v, 4);
    return detail::big_endian<std::uint32_t>(0xca, bits);
}
inline std::string f64(double v) {
    std::uint64_t bits;
    std::memcpy(&bits, &v, 8);
    return detail::big_endian<std::uint64_t>(0xcb, bits);
}
// Signed integer in its shortest form.
inline std::string integer(std::int64_t v) {
    // Non-negative values take the unsigned forms, which reach further for the same size: 200 fits
    // in cc c8, while a signed form would need three bytes.
    if (v >= 0) {
        if (v <= 127) return fixint(static_cast<int>(v));
        if (v <= 0xff) return u8(static_cast<std::uint8_t>(v));
        if (v <= 0xffff) return u16(static_cast<std::uint16_t>(v));
        if (v <= 0xffffffffLL) return u32(static_cast<std::uint32_t>(v));
        return u64(static_cast<std::uint64_t>(v));
    }
    // The limits are inclusive: -32 is the single byte e0, and -33 is the first value to need i8.
    if (v >= -32) return fixint(static_cast<int>(v));
    if (v >= -128) return i8(static_cast<std::int8_t>(v));
    if (v >= -32768) return i16(static_cast<std::int16_t>(v));
    if (v >= INT32_MIN) return i32(static_cast<std::int32_t>(v));
    return i64(v);
}
// Text in its shortest str form.
inline std::string str(std::string_view s) {
    // The length counts bytes, not characters. Up to 31 it fits in the low five bits of the tag,
    // so "abc" gives a3 61 62 63.
    const std::size_t n = s.size();
    std::string head;
    if (n <= 31)
        head = std::string(1, static_cast<char>(0xa0 | n));
    else if (n <= 0xff)
        head = detail::big_endian<std::uint8_t>(0xd9, static_cast<std::uint8_t>(n));
    else if (n <= 0xffff)
        head = detail::big_endian<std::uint16_t>(0xda, static_cast<std::uint16_t>(n));
    else
        head = detail::big_endian<std::uint32_t>(0xdb, static_cast<std::uint32_t>(n));
    return head + std::string(s);
}
// Keeps the one-byte length even for short text: "a" gives d9 01 61. The text may have at most 255
// bytes, as the cast keeps only the low eight bits of its size.
inline std::string str8(std::string_view s) {
    return detail::big_endian<std::uint8_t>(0xd9, static_cast<std::uint8_t>(s.size())) + std::string(s);
}
// The length field has two bytes here, so the limit is 65535.
inline std::string str16(std::string_view s) {
    return detail::big_endian<std::uint16_t>(0xda, static_cast<std::uint16_t>(s.size())) + std::string(s);
}
inline std::string str32(std::string_view s) {
    return detail::big_endian<std::uint32_t>(0xdb, static_cast<std::uint32_t>(s.size())) + std::string(s);
}
// Binary in its shortest bin form.
inline std::string bin(std::string_view s) {
    // Binary has no form with the length inside the tag, so even an empty value takes two bytes,
    // c4 00.
    const std::size_t n = s.size();
    if (n <= 0xff)
        return detail::big_endian<std::uint8_t>(0xc4, static_cast<std::uint8_t>(n)) + std::string(s);
    if (n <= 0xffff)
        return detail::big_endian<std::uint16_t>(0xc5, static_cast<std::uint16_t>(n)) + std::string(s);
    return detail::big_endian<std::uint32_t>(0xc6, static_cast<std::uint32_t>(n)) + std::string(s);
}
// Array header in its shortest form; the elements follow it.
inline std::string array_header(std::size_t n) {
    // Up to 15 the count sits in the low four bits of the tag: 4 elements give 94.
    if (n <= 15) return std::string(1, static_cast<char>(0x90 | n));
    if (n <= 0xffff) return detail::big_endian<std::uint16_t>(0xdc, static_cast<std::uint16_t>(n));
    return detail::big_endian<std::uint32_t>(0xdd, static_cast<std::uint32_t>(n));
}
inline std::string array(std::initializer_list<std::string> items) {
    std::string out = array_header(items.size());
    for (const auto& item : items) out += item;
    return out;
}
// The count must fit in the tag's low four bits, so at most 15 pairs. They are written in the
// order given, duplicate keys included.
inline std::string map(std::initializer_list<std::pair<std::string, std::string>> items) {
    std::string out(1, static_cast<char>(0x80 | items.size()));
    for (const auto& [k, v] : items) out += k + v;
    return out;
}

// MessagePack-RPC messages.
inline std::string response(std::int64_t id, const std::string& result) {
    // The third element is the error and the fourth the result, so nil in third place means
    // success. response(7, nil()) gives 94 01 07 c0 c0.
    return array({fixint(1), integer(id), nil(), result});
}
inline std::string error_response(std::int64_t id, const std::string& error) {
    return array({fixint(1), integer(id), error, nil()});
}
inline std::string notification(std::string_view method, const std::string& params = array({})) {
    // Type 2 has three elements and no id, so there is nothing for a reply to refer to.
    return array({fixint(2), str(method), params});
}

}  // namespace veskari::testing::mp
