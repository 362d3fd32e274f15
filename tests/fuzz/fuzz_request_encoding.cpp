// Requests built from arbitrary argument values must read back, with an
// independent MessagePack parser, as exactly those values, with every integer
// and string in its shortest form and every float as float 32.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include <msgpack.hpp>

#include "rpc/encoding.hpp"

namespace {

using veskari::rpc::encoding::Buffer;

// Consumes up to sizeof(T) bytes from the front and advances both references. When fewer remain,
// the bytes not filled stay zero, so short inputs still produce values.
template <typename T>
T take(const std::uint8_t*& data, std::size_t& size) {
    T value{};
    const std::size_t n = size < sizeof(T) ? size : sizeof(T);
    std::memcpy(&value, data, n);
    data += n;
    size -= n;
    return value;
}

// Aborts instead of using assert, so a mismatch stops the run even when NDEBUG is defined.
void check(bool ok) {
    if (!ok) std::abort();
}

// The byte that starts the shortest encoding of `value`.
std::uint8_t int_marker(std::int64_t value) {
    // The value is its own marker here: 5 encodes as the single byte 0x05, and in the next case -1
    // becomes 0xff and -32 becomes 0xe0.
    if (value >= 0 && value <= 127) return static_cast<std::uint8_t>(value);
    if (value >= -32 && value < 0) return static_cast<std::uint8_t>(value);
    // Non-negative values must use the unsigned family, so 200 expects 0xcc, not a signed marker.
    // The widest form is 32-bit, which suffices because callers pass int32 values.
    if (value >= 0) return value <= 0xff ? 0xcc : value <= 0xffff ? 0xcd : 0xce;
    return value >= -128 ? 0xd0 : value >= -32768 ? 0xd1 : 0xd2;
}

// Counts the marker plus any length bytes: 31 characters need 1 byte, 32 need 2.
std::size_t str_header(std::size_t length) {
    return length <= 31 ? 1 : length <= 0xff ? 2 : length <= 0xffff ? 3 : 5;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto id = take<std::int32_t>(data, size);
    const auto radius = take<float>(data, size);
    const auto seed = take<std::int32_t>(data, size);
    // The rest splits into a name and a location at a fuzzer-chosen point.
    const auto split = take<std::uint16_t>(data, size);
    // The modulus is size + 1 so the name can take everything left. With 10 bytes and split 25, 25
    // % 11 gives a 3-byte name and a 7-byte location.
    const std::size_t name_length = size == 0 ? 0 : split % (size + 1);
    const std::string_view name(reinterpret_cast<const char*>(data), name_length);
    const std::string location(reinterpret_cast<const char*>(data) + name_length, size - name_length);

    Buffer out;
    veskari::rpc::encoding::put_request(out, id, name, location, radius, seed);

    // The handle owns the storage behind the parsed objects, so it must outlive request, items and
    // args.
    const msgpack::object_handle handle = msgpack::unpack(out.data(), out.size());
    const msgpack::object& request = handle.get();
    check(request.type == msgpack::type::ARRAY && request.via.array.size == 4);
    const msgpack::object* items = request.via.array.ptr;
    check(items[0].type == msgpack::type::POSITIVE_INTEGER && items[0].via.u64 == 0);
    check(items[1].as<std::int64_t>() == id);
    check(items[2].type == msgpack::type::STR &&
          std::string_view(items[2].via.str.ptr, items[2].via.str.size) == name);
    const msgpack::object& args = items[3];
    check(args.type == msgpack::type::ARRAY && args.via.array.size == 3);
    check(args.via.array.ptr[0].type == msgpack::type::STR &&
          std::string_view(args.via.array.ptr[0].via.str.ptr, args.via.array.ptr[0].via.str.size) ==
              location);
    check(args.via.array.ptr[1].type == msgpack::type::FLOAT32);
    const float back = static_cast<float>(args.via.array.ptr[1].via.f64);
    // Comparing bytes tells -0.0 from 0.0, which == would not. Any NaN matches any other, since
    // its payload may change in the conversion through double.
    check(std::memcmp(&back, &radius, sizeof back) == 0 || (back != back && radius != radius));
    check(args.via.array.ptr[2].as<std::int64_t>() == seed);

    // Exact layout: 0x94 0x00, the id, the name, 0x93, location, float, seed.
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(out.data());
    std::size_t at = 2;
    check(bytes[0] == 0x94 && bytes[1] == 0x00);
    check(bytes[at] == int_marker(id));
    // Steps over the id by its marker: 300 starts with 0xcd, so at moves from 2 to 5.
    at += bytes[at] < 0x80 || bytes[at] >= 0xe0    ? 1
          : bytes[at] == 0xcc || bytes[at] == 0xd0 ? 2
          : bytes[at] == 0xcd || bytes[at] == 0xd1 ? 3
                                                   : 5;
    at += str_header(name.size()) + name.size();
    check(bytes[at] == 0x93);
    at += 1 + str_header(location.size()) + location.size();
    check(bytes[at] == 0xca);
    // Skips the float marker and its four payload bytes.
    at += 5;
    check(bytes[at] == int_marker(seed));
    return 0;
}
