#pragma once
// Request encoding. We write the bytes ourselves instead of using msgpack-c's
// packer: the simulator expects every float as float 32, and the packer writes
// whole-number floats as integers.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace veskari::rpc::encoding {

using Buffer = std::vector<char>;

// Integers in their shortest form (fixint, uint/int 8, 16, 32).
void put_int(Buffer& out, std::int32_t value);
// Always float 32: 0xca and the IEEE-754 bits, most significant byte first.
void put_float(Buffer& out, float value);
// The shortest str form for the byte length. Throws std::runtime_error
// "container size overflow" for 4 GiB or more, leaving `out` as it was.
void put_text(Buffer& out, std::string_view text);
// fixarray header; every array we send has at most 15 elements.
void put_fixarray(Buffer& out, std::size_t count);

inline void put_arg(Buffer& out, std::int32_t value) { put_int(out, value); }
inline void put_arg(Buffer& out, float value) { put_float(out, value); }
inline void put_arg(Buffer& out, std::string_view value) { put_text(out, value); }
inline void put_arg(Buffer& out, const std::string& value) { put_text(out, value); }

// Appends a whole request message [0, id, name, [args...]] to `out`. On a
// throw, `out` keeps only what it held before.
template <typename... Args>
void put_request(Buffer& out, std::int32_t id, std::string_view name, const Args&... args) {
    static_assert(sizeof...(Args) <= 15, "arguments must fit a fixarray");
    const std::size_t mark = out.size();
    try {
        put_fixarray(out, 4);
        put_int(out, 0);
        put_int(out, id);
        put_text(out, name);
        put_fixarray(out, sizeof...(Args));
        (put_arg(out, args), ...);
    } catch (...) {
        out.resize(mark);
        throw;
    }
}

}  // namespace veskari::rpc::encoding
