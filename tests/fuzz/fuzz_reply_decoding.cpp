// Arbitrary bytes, parsed as one MessagePack value by the connection's
// parser, then handed to every reply decoder. Each decoder must either
// return a value or throw type_error; anything else (a crash, a sanitizer
// report, another exception) is a finding.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>

#include <msgpack.hpp>

#include "rpc/decoding.hpp"
#include "rpc/errors.hpp"
#include "rpc/reply_stream.hpp"

namespace {

using namespace veskari::rpc;

template <typename F>
void expect_value_or_bad_cast(F&& decode) {
    try {
        decode();
    } catch (const type_error&) {
    }
}

void decode_all_ways(const msgpack::object& object) {
    using namespace decoding;
    expect_value_or_bad_cast([&] {
        const float f = as_float(object);
        // A finite double that fits must not come back as infinity.
        if ((object.type == msgpack::type::FLOAT32 || object.type == msgpack::type::FLOAT64) &&
            std::isfinite(object.via.f64) && std::fabs(object.via.f64) <= std::numeric_limits<float>::max() &&
            std::isinf(f)) {
            std::abort();
        }
    });
    expect_value_or_bad_cast([&] { (void)as_double(object); });
    expect_value_or_bad_cast([&] {
        const std::uint32_t u = as_uint(object);
        if (object.type != msgpack::type::POSITIVE_INTEGER || object.via.u64 != u) std::abort();
    });
    expect_value_or_bad_cast([&] {
        const std::int32_t i = as_int(object);
        const bool same = object.type == msgpack::type::POSITIVE_INTEGER
                              ? object.via.u64 == static_cast<std::uint64_t>(i)
                              : object.type == msgpack::type::NEGATIVE_INTEGER && object.via.i64 == i;
        if (!same) std::abort();
    });
    expect_value_or_bad_cast([&] { (void)as_bool(object); });
    expect_value_or_bad_cast([&] {
        const std::string text = as_text(object);
        const std::size_t size =
            object.type == msgpack::type::STR ? object.via.str.size : object.via.bin.size;
        if (text.size() != size) std::abort();
    });
    expect_value_or_bad_cast([&] { (void)as_bytes(object); });
    expect_value_or_bad_cast([&] { (void)as_text_list(object); });
    expect_value_or_bad_cast([&] { (void)as_drone_state(object); });
    expect_value_or_bad_cast([&] { (void)as_mission_info(object); });
    expect_value_or_bad_cast([&] {
        const RPCImage image = as_image(object);
        if (object.via.array.size < 3 && !image.data.empty()) std::abort();
    });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Parsed by the connection's own parser: strings and binaries point into
    // its buffer, and announced sizes and nesting are bounded.
    reply_stream::Unpacker in;
    in.reserve_buffer(size);
    std::memcpy(in.buffer(), data, size);
    in.buffer_consumed(size);
    const msgpack::object* object = nullptr;
    try {
        object = reply_stream::next_message(in);
    } catch (const std::exception&) {
        return 0;  // not MessagePack: fuzz_reply_stream covers that path
    }
    if (object == nullptr) return 0;
    decode_all_ways(*object);
    // Reply records and lists see the elements of an array one by one too.
    if (object->type == msgpack::type::ARRAY) {
        for (std::uint32_t i = 0; i < object->via.array.size && i < 32; ++i) {
            decode_all_ways(object->via.array.ptr[i]);
        }
    }
    reply_stream::release_message(in);
    return 0;
}
