// Reply decoding: which MessagePack values each result kind accepts, and
// what it makes of them. Everything else is a type_error "bad cast".
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <msgpack.hpp>

#include "rpc/decoding.hpp"
#include "rpc/errors.hpp"
#include "support/msgpack_bytes.hpp"

namespace veskari {
namespace {

using ::testing::StrEq;
using ::testing::ThrowsMessage;

namespace mp = testing::mp;
namespace dec = rpc::decoding;

// The returned handle owns the memory of the decoded object. Whatever get() gives is valid only
// while the handle lives, so callers keep it in a variable or use it within one expression.
msgpack::object_handle parse(const std::string& bytes) { return msgpack::unpack(bytes.data(), bytes.size()); }

// One row of a decoding table: the bytes and the value they give, or nothing
// when the kind refuses them.
template <typename T>
struct Row {
    // Used as the test name, so it may hold just letters, digits and underscores and must be
    // unique within its table.
    std::string label;
    std::string bytes;
    std::optional<T> expected;
};

// Test logs name a row by its label instead of dumping its bytes.
template <typename T>
void PrintTo(const Row<T>& row, std::ostream* os) {
    *os << row.label;
}

// Needs its type spelled out where it is passed, as in row_name<float>, because the macro takes a
// ready function.
template <typename T>
std::string row_name(const ::testing::TestParamInfo<Row<T>>& info) {
    return info.param.label;
}

// Runs one row through a decoder: an expected value must come out exactly equal, and an empty one
// means that the decoder must throw type_error with just the text "bad cast".
template <typename T, typename Decode>
void check_row(const Row<T>& row, Decode decode) {
    // Kept in a variable because the object is still read inside the lambda below.
    const auto handle = parse(row.bytes);
    if (row.expected) {
        // Plain equality without tolerance, so rounding is checked to the last bit. Infinity
        // equals itself but NaN does not, which is why NaN has a test of its own.
        EXPECT_EQ(decode(handle.get()), *row.expected);
    } else {
        EXPECT_THAT([&] { decode(handle.get()); }, ThrowsMessage<rpc::type_error>(StrEq("bad cast")));
    }
}

constexpr float kFloatMax = std::numeric_limits<float>::max();
constexpr float kInf = std::numeric_limits<float>::infinity();

// ---- float ----
class FloatDecoding : public ::testing::TestWithParam<Row<float>> {};
TEST_P(FloatDecoding, Table) { check_row(GetParam(), dec::as_float); }
// Integers and both float widths convert, rounding to the nearest float: 2^64 - 1 becomes 2^64.
// The value just below half a step above the largest float rounds down to it, while 1e300 lies far
// beyond and becomes infinity instead of being refused. Bools, and text that looks like a number,
// are refused.
INSTANTIATE_TEST_SUITE_P(
    Rows, FloatDecoding,
    ::testing::Values(
        Row<float>{"PositiveFixint", mp::fixint(3), 3.0f},
        Row<float>{"NegativeFixint", mp::fixint(-1), -1.0f}, Row<float>{"Uint16", mp::u16(640), 640.0f},
        Row<float>{"Uint64Max", mp::u64(UINT64_MAX), 18446744073709551616.0f},
        Row<float>{"Int64Min", mp::i64(INT64_MIN), -9223372036854775808.0f},
        Row<float>{"Float32", mp::f32(0.1f), 0.1f}, Row<float>{"Float64RoundsToNearest", mp::f64(0.1), 0.1f},
        Row<float>{"Float64JustBelowHalfUlpAboveMax", mp::f64(0x1.fffffefffffffp127), kFloatMax},
        Row<float>{"Float64HugeIsInfinity", mp::f64(1e300), kInf},
        Row<float>{"Float64HugeNegativeIsMinusInfinity", mp::f64(-1e300), -kInf},
        Row<float>{"Float64Infinity", mp::f64(HUGE_VAL), kInf}, Row<float>{"Nil", mp::nil(), std::nullopt},
        Row<float>{"True", mp::boolean(true), std::nullopt}, Row<float>{"Str", mp::str("1.5"), std::nullopt},
        Row<float>{"Bin", mp::bin("1"), std::nullopt},
        Row<float>{"Array", mp::array({mp::fixint(1)}), std::nullopt},
        Row<float>{"Map", mp::map({}), std::nullopt}),
    row_name<float>);

// The table cannot hold this case, since NaN compares unequal even to itself.
TEST(FloatDecoding, NanStaysNan) {
    EXPECT_TRUE(std::isnan(dec::as_float(parse(mp::f64(std::nan(""))).get())));
}

// ---- double ----
class DoubleDecoding : public ::testing::TestWithParam<Row<double>> {};
TEST_P(DoubleDecoding, Table) { check_row(GetParam(), dec::as_double); }
// A float32 is widened exactly, so 0.1f gives about 0.10000000149 and not 0.1; just a float64 on
// the wire keeps the full value. Uint64Max still rounds, as a double has 53 significant bits.
INSTANTIATE_TEST_SUITE_P(Rows, DoubleDecoding,
                         ::testing::Values(Row<double>{"PositiveFixint", mp::fixint(3), 3.0},
                                           Row<double>{"Int8", mp::i8(-100), -100.0},
                                           Row<double>{"Uint64Max", mp::u64(UINT64_MAX),
                                                       18446744073709551616.0},
                                           Row<double>{"Float32", mp::f32(0.1f), static_cast<double>(0.1f)},
                                           Row<double>{"Float64KeepsAll64Bits", mp::f64(0.1), 0.1},
                                           Row<double>{"Nil", mp::nil(), std::nullopt},
                                           Row<double>{"False", mp::boolean(false), std::nullopt},
                                           Row<double>{"Str", mp::str("0.1"), std::nullopt},
                                           Row<double>{"Array", mp::array({}), std::nullopt}),
                         row_name<double>);

// ---- uint ----
class UintDecoding : public ::testing::TestWithParam<Row<std::uint32_t>> {};
TEST_P(UintDecoding, Table) { check_row(GetParam(), dec::as_uint); }
// What counts is the value, not the width or sign of its encoding: 640 sent as uint64 and 5 sent
// as int8 both pass. The limit is exact: 4294967295 is accepted and 4294967296 refused instead of
// wrapping to 0. Floats are refused even when they are whole.
INSTANTIATE_TEST_SUITE_P(
    Rows, UintDecoding,
    ::testing::Values(Row<std::uint32_t>{"Zero", mp::fixint(0), 0u},
                      Row<std::uint32_t>{"Uint8", mp::u8(200), 200u},
                      Row<std::uint32_t>{"Uint32Max", mp::u32(4294967295u), 4294967295u},
                      Row<std::uint32_t>{"Uint64Small", mp::u64(640), 640u},
                      Row<std::uint32_t>{"Uint64AtMax", mp::u64(4294967295u), 4294967295u},
                      Row<std::uint32_t>{"Int8NonNegative", mp::i8(5), 5u},
                      Row<std::uint32_t>{"Int64NonNegative", mp::i64(70000), 70000u},
                      Row<std::uint32_t>{"Uint64AboveMax", mp::u64(4294967296u), std::nullopt},
                      Row<std::uint32_t>{"NegativeFixint", mp::fixint(-1), std::nullopt},
                      Row<std::uint32_t>{"NegativeInt8", mp::i8(-1), std::nullopt},
                      Row<std::uint32_t>{"WholeFloat64", mp::f64(640.0), std::nullopt},
                      Row<std::uint32_t>{"WholeFloat32", mp::f32(1.0f), std::nullopt},
                      Row<std::uint32_t>{"Nil", mp::nil(), std::nullopt},
                      Row<std::uint32_t>{"True", mp::boolean(true), std::nullopt},
                      Row<std::uint32_t>{"Str", mp::str("1"), std::nullopt}),
    row_name<std::uint32_t>);

// ---- int ----
class IntDecoding : public ::testing::TestWithParam<Row<std::int32_t>> {};
TEST_P(IntDecoding, Table) { check_row(GetParam(), dec::as_int); }
// Both ends are tested on either side: 2147483647 and INT32_MIN pass, while 2147483648 and
// -2147483649, one step further, are refused. Unsigned encodings are accepted as long as the value
// fits.
INSTANTIATE_TEST_SUITE_P(
    Rows, IntDecoding,
    ::testing::Values(Row<std::int32_t>{"MinusOne", mp::fixint(-1), -1},
                      Row<std::int32_t>{"Five", mp::fixint(5), 5},
                      Row<std::int32_t>{"Int32Max", mp::u32(2147483647u), 2147483647},
                      Row<std::int32_t>{"Int32Min", mp::i32(INT32_MIN), INT32_MIN},
                      Row<std::int32_t>{"Int64AtMin", mp::i64(INT32_MIN), INT32_MIN},
                      Row<std::int32_t>{"Uint64Small", mp::u64(4), 4},
                      Row<std::int32_t>{"AboveInt32Max", mp::u32(2147483648u), std::nullopt},
                      Row<std::int32_t>{"BelowInt32Min", mp::i64(-2147483649LL), std::nullopt},
                      Row<std::int32_t>{"Uint64Max", mp::u64(UINT64_MAX), std::nullopt},
                      Row<std::int32_t>{"WholeFloat64", mp::f64(2.0), std::nullopt},
                      Row<std::int32_t>{"Nil", mp::nil(), std::nullopt},
                      Row<std::int32_t>{"False", mp::boolean(false), std::nullopt},
                      Row<std::int32_t>{"Str", mp::str("2"), std::nullopt}),
    row_name<std::int32_t>);

// ---- bool ----
class BoolDecoding : public ::testing::TestWithParam<Row<bool>> {};
TEST_P(BoolDecoding, Table) { check_row(GetParam(), dec::as_bool); }
// Just the two MessagePack bools are accepted. Neither 0 and 1 nor the text "true" stands in for
// one, so a server that answers with an integer causes a type_error.
INSTANTIATE_TEST_SUITE_P(Rows, BoolDecoding,
                         ::testing::Values(Row<bool>{"True", mp::boolean(true), true},
                                           Row<bool>{"False", mp::boolean(false), false},
                                           Row<bool>{"Nil", mp::nil(), std::nullopt},
                                           Row<bool>{"Zero", mp::fixint(0), std::nullopt},
                                           Row<bool>{"One", mp::fixint(1), std::nullopt},
                                           Row<bool>{"Str", mp::str("true"), std::nullopt},
                                           Row<bool>{"Float", mp::f32(1.0f), std::nullopt}),
                         row_name<bool>);

// ---- text, and bytes: the same encodings ----
const std::string kOddBytes("\0\xff\xc3\xa9\n", 5);

class TextDecoding : public ::testing::TestWithParam<Row<std::string>> {};
TEST_P(TextDecoding, AsText) { check_row(GetParam(), dec::as_text); }
// Runs the same table through as_bytes, so the two decoders cannot drift apart in what they
// accept.
TEST_P(TextDecoding, AsBytes) {
    const Row<std::string>& row = GetParam();
    std::optional<std::vector<std::uint8_t>> expected;
    // Converts each char to an unsigned byte, so 0xff becomes 255 even where char is signed. A
    // refused row stays empty and is still expected to throw.
    if (row.expected) expected.emplace(row.expected->begin(), row.expected->end());
    check_row(Row<std::vector<std::uint8_t>>{row.label, row.bytes, expected}, dec::as_bytes);
}
// Each str width is accepted, also when a shorter header would do, as with "abc" under a 32-bit
// length. The 300 characters exceed the 255 that an 8-bit length can express. The odd bytes
// contain a zero byte and are not valid UTF-8; they must come through whole, whether sent as str
// or bin.
INSTANTIATE_TEST_SUITE_P(
    Rows, TextDecoding,
    ::testing::Values(Row<std::string>{"Empty", mp::str(""), std::string()},
                      Row<std::string>{"Fixstr", mp::str("Forest"), std::string("Forest")},
                      Row<std::string>{"Str8", mp::str8("Forest"), std::string("Forest")},
                      Row<std::string>{"Str16", mp::str16(std::string(300, 'q')), std::string(300, 'q')},
                      Row<std::string>{"Str32", mp::str32("abc"), std::string("abc")},
                      Row<std::string>{"BytesUnchanged", mp::str(kOddBytes), kOddBytes},
                      Row<std::string>{"Bin", mp::bin(kOddBytes), kOddBytes},
                      Row<std::string>{"Nil", mp::nil(), std::nullopt},
                      Row<std::string>{"Int", mp::fixint(7), std::nullopt},
                      Row<std::string>{"ArrayOfStr", mp::array({mp::str("a")}), std::nullopt},
                      Row<std::string>{"Map", mp::map({{mp::str("a"), mp::str("b")}}), std::nullopt}),
    row_name<std::string>);

// ---- list of text ----
using Texts = std::vector<std::string>;
class TextListDecoding : public ::testing::TestWithParam<Row<Texts>> {};
TEST_P(TextListDecoding, Table) { check_row(GetParam(), dec::as_text_list); }
// Elements follow the text rules, so str and bin may be mixed, and their order is kept. One bad
// element refuses the whole list, even after good ones. The Array16 row writes its header by hand,
// 0xdc and then the count 2 in two bytes, to cover the wider form. An empty map is not taken for
// an empty list.
INSTANTIATE_TEST_SUITE_P(
    Rows, TextListDecoding,
    ::testing::Values(Row<Texts>{"Empty", mp::array({}), Texts{}},
                      Row<Texts>{"StrAndBinInOrder", mp::array({mp::str("b"), mp::bin("a"), mp::str("")}),
                                 Texts{"b", "a", ""}},
                      Row<Texts>{"Array16", mp::raw({0xdc, 0, 2}) + mp::str("x") + mp::bin("y"),
                                 Texts{"x", "y"}},
                      Row<Texts>{"OneNil", mp::array({mp::nil()}), std::nullopt},
                      Row<Texts>{"IntAfterStr", mp::array({mp::str("a"), mp::fixint(1)}), std::nullopt},
                      Row<Texts>{"NestedArray", mp::array({mp::array({mp::str("a")})}), std::nullopt},
                      Row<Texts>{"PlainStr", mp::str("a"), std::nullopt},
                      Row<Texts>{"Nil", mp::nil(), std::nullopt},
                      Row<Texts>{"Map", mp::map({}), std::nullopt}),
    row_name<Texts>);

// ---- reply records ----

std::string numbers(int count, int first = 1) {
    // Up to 15 elements the header is a single byte, beyond that it is longer. The mission tests
    // below cut off exactly one byte and depend on this.
    std::string out = mp::array_header(static_cast<std::size_t>(count));
    // Consecutive values make each position recognisable: numbers(3) holds 1, 2 and 3.
    for (int i = 0; i < count; ++i) out += mp::f32(static_cast<float>(first + i));
    return out;
}

// Lists the fields in the order they have on the wire. Compared with distinct values, two swapped
// fields show up at once; a new field has to be added here at its wire position.
std::vector<float> members(const rpc::RPCDroneState& s) {
    return {s.position_x,
            s.position_y,
            s.position_z,
            s.velocity_x,
            s.velocity_y,
            s.velocity_z,
            s.acceleration_x,
            s.acceleration_y,
            s.acceleration_z,
            s.orientation_x,
            s.orientation_y,
            s.orientation_z,
            s.angular_rate_x,
            s.angular_rate_y,
            s.angular_rate_z,
            s.angular_acceleration_x,
            s.angular_acceleration_y,
            s.angular_acceleration_z};
}

// Builds what members should give when just the first n elements were sent: one_to(17) is 1 to 17
// followed by a 0.
std::vector<float> one_to(int n, int total = 18) {
    std::vector<float> v(static_cast<std::size_t>(total), 0.0f);
    // The second condition keeps the loop inside the vector if n exceeds total.
    for (int i = 0; i < n && i < total; ++i) v[static_cast<std::size_t>(i)] = static_cast<float>(i + 1);
    return v;
}

TEST(DroneStateDecoding, EighteenElementsInWireOrder) {
    EXPECT_EQ(members(dec::as_drone_state(parse(numbers(18)).get())), one_to(18));
}

// Missing elements are no error: the fields they would fill are zero, down to an empty array that
// yields an all-zero state.
TEST(DroneStateDecoding, ShortArrayLeavesTheRestZero) {
    EXPECT_EQ(members(dec::as_drone_state(parse(numbers(17)).get())), one_to(17));
    EXPECT_EQ(members(dec::as_drone_state(parse(mp::array({})).get())), one_to(0));
}

// The 19th value is dropped without an error, so a longer record can still be read.
TEST(DroneStateDecoding, ExtraElementsAreIgnored) {
    EXPECT_EQ(members(dec::as_drone_state(parse(numbers(19)).get())), one_to(18));
}

// Elements follow the rules of as_float, so one record may mix integers and floats of any width.
TEST(DroneStateDecoding, IntegersAndFloat64Convert) {
    const auto state =
        dec::as_drone_state(parse(mp::array({mp::fixint(3), mp::f64(0.1), mp::i16(-300), mp::u64(1)})).get());
    EXPECT_EQ(state.position_x, 3.0f);
    EXPECT_EQ(state.position_y, 0.1f);
    EXPECT_EQ(state.position_z, -300.0f);
    EXPECT_EQ(state.velocity_x, 1.0f);
}

// A short array is accepted, but a bad element inside the array refuses the whole record, even
// when good ones surround it. The map has the key 0 to show that it is not read as if it were an
// array.
TEST(DroneStateDecoding, RefusesMapsAndBadElements) {
    for (const std::string& bytes :
         {mp::map({{mp::fixint(0), mp::f32(1)}}), mp::nil(), mp::f32(1.0f),
          mp::array({mp::f32(1), mp::nil(), mp::f32(2)}), mp::array({mp::f32(1), mp::str("2")})}) {
        const auto handle = parse(bytes);
        EXPECT_THAT([&] { dec::as_drone_state(handle.get()); },
                    ThrowsMessage<rpc::type_error>(StrEq("bad cast")));
    }
}

// The same float64 value 0.1 is sent first and last. The first field rounds it to a float, while
// the time must equal the double 0.1, so passing the time through a float on the way would fail
// here.
TEST(MissionInfoDecoding, SevenFloatsThenA64BitTime) {
    const auto info =
        dec::as_mission_info(parse(mp::array({mp::f64(0.1), mp::f32(2), mp::fixint(3), mp::f32(4), mp::f32(5),
                                              mp::f32(6), mp::f64(0.7), mp::f64(0.1)}))
                                 .get());
    EXPECT_EQ(info.start_x, 0.1f);
    EXPECT_EQ(info.start_y, 2.0f);
    EXPECT_EQ(info.start_z, 3.0f);
    EXPECT_EQ(info.end_x, 4.0f);
    EXPECT_EQ(info.end_y, 5.0f);
    EXPECT_EQ(info.end_z, 6.0f);
    EXPECT_EQ(info.goal_heading, 0.7f);
    EXPECT_EQ(info.mission_time, 0.1);  // all 64 bits kept
}

TEST(MissionInfoDecoding, IntegerTimeAndShortArray) {
    // Drops the one-byte header of numbers(7) and puts a header for eight in front, so the seven
    // floats are followed by the time as a uint32.
    const std::string eight = mp::array_header(8) + numbers(7).substr(1) + mp::u32(100000);
    EXPECT_EQ(dec::as_mission_info(parse(eight).get()).mission_time, 100000.0);
    // Two elements fill start_x and start_y; the rest, including the time, stays zero.
    const auto short_info = dec::as_mission_info(parse(numbers(2)).get());
    EXPECT_EQ(short_info.start_y, 2.0f);
    EXPECT_EQ(short_info.start_z, 0.0f);
    EXPECT_EQ(short_info.mission_time, 0.0);
}

// Seven good floats come first, so the refusal can come only from the eighth element.
TEST(MissionInfoDecoding, RefusesABadTime) {
    const std::string bytes = mp::array_header(8) + numbers(7).substr(1) + mp::str("now");
    const auto handle = parse(bytes);
    EXPECT_THAT([&] { dec::as_mission_info(handle.get()); },
                ThrowsMessage<rpc::type_error>(StrEq("bad cast")));
}

// The pixel data may arrive as bin or as str, and both must give the same bytes. Width and height
// use different integer widths, which must not matter.
TEST(ImageDecoding, WidthHeightAndDataFromBinOrStr) {
    for (const std::string& data : {mp::bin(kOddBytes), mp::str(kOddBytes)}) {
        const auto image = dec::as_image(parse(mp::array({mp::u16(640), mp::u32(480), data})).get());
        EXPECT_EQ(image.width, 640u);
        EXPECT_EQ(image.height, 480u);
        EXPECT_EQ(image.data, std::vector<std::uint8_t>(kOddBytes.begin(), kOddBytes.end()));
    }
}

// Missing elements leave a height of 0 and no data. A fourth element is not looked at: its nil
// would be refused if it stood in the place of the data.
TEST(ImageDecoding, ShortArrayAndExtraElements) {
    const auto only_width = dec::as_image(parse(mp::array({mp::fixint(9)})).get());
    EXPECT_EQ(only_width.width, 9u);
    EXPECT_EQ(only_width.height, 0u);
    EXPECT_TRUE(only_width.data.empty());
    const auto extra =
        dec::as_image(parse(mp::array({mp::fixint(1), mp::fixint(2), mp::bin("z"), mp::nil()})).get());
    EXPECT_EQ(extra.data, std::vector<std::uint8_t>{'z'});
}

// Reuses Row for its label and bytes alone. Each row is a refusal, so the value type plays no part
// and expected stays empty.
class ImageRefusal : public ::testing::TestWithParam<Row<int>> {};
TEST_P(ImageRefusal, BadCast) {
    const auto handle = parse(GetParam().bytes);
    EXPECT_THAT([&] { dec::as_image(handle.get()); }, ThrowsMessage<rpc::type_error>(StrEq("bad cast")));
}
// Each array has one bad element among good ones, so a row shows which field refused it. Width and
// height follow the as_uint rules, hence no whole floats and nothing from 4294967296 up. Data
// given as an array of numbers is not accepted as bytes.
INSTANTIATE_TEST_SUITE_P(
    Rows, ImageRefusal,
    ::testing::Values(
        Row<int>{"NegativeWidth", mp::array({mp::fixint(-1), mp::fixint(1), mp::bin("")}), std::nullopt},
        Row<int>{"FloatWidth", mp::array({mp::f64(640.0), mp::fixint(1), mp::bin("")}), std::nullopt},
        Row<int>{"HeightTooLarge", mp::array({mp::fixint(1), mp::u64(4294967296u), mp::bin("")}),
                 std::nullopt},
        Row<int>{"DataArray", mp::array({mp::fixint(1), mp::fixint(1), mp::array({mp::fixint(0)})}),
                 std::nullopt},
        Row<int>{"DataNil", mp::array({mp::fixint(1), mp::fixint(1), mp::nil()}), std::nullopt},
        Row<int>{"NotAnArray", mp::map({}), std::nullopt}),
    row_name<int>);

// Callers may catch std::bad_cast without knowing the rpc types. The text is checked through the
// base class because the standard leaves the wording of std::bad_cast itself to the library.
TEST(TypeError, IsABadCastSayingBadCast) {
    const rpc::type_error error;
    const std::bad_cast& as_base = error;
    EXPECT_STREQ(as_base.what(), "bad cast");
}

}  // namespace
}  // namespace veskari
