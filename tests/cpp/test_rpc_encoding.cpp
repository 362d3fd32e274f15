// Request encoding: the exact bytes that go to the simulator.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <string>

#include "rpc/encoding.hpp"
#include "rpc/rpc_client.hpp"
#include "support/fake_simulator.hpp"
#include "support/msgpack_bytes.hpp"

namespace veskari {
namespace {

using ::testing::StrEq;
using ::testing::ThrowsMessage;

using rpc::encoding::Buffer;
using testing::FakeSimulator;
namespace mp = testing::mp;

// Spells bytes as lowercase hex pairs with single spaces between them, so a mismatch prints as
// readable bytes. The loop variable is unsigned because a plain char may be signed, and a byte
// such as 0xca would then give a negative index into digits.
std::string hex(const std::string& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        if (!out.empty()) out += ' ';
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// Copies by iterator range, so zero bytes inside an encoding are kept instead of ending the
// string.
std::string bytes_of(const Buffer& buffer) { return std::string(buffer.begin(), buffer.end()); }

// ---- Primitive encodings --------------------------------------------------

struct IntCase {
    std::int32_t value;
    std::string expected;
};
// GoogleTest finds PrintTo by argument-dependent lookup, so it has to stay in the same namespace
// as IntCase. A failing case is then labelled with its integer.
void PrintTo(const IntCase& c, std::ostream* os) { *os << c.value; }

class IntEncoding : public ::testing::TestWithParam<IntCase> {};

TEST_P(IntEncoding, UsesTheShortestForm) {
    Buffer out;
    rpc::encoding::put_int(out, GetParam().value);
    EXPECT_EQ(hex(bytes_of(out)), hex(GetParam().expected)) << GetParam().value;
}

// The values sit on both sides of each change of form: 127 is the lone byte 7f while 128 needs cc
// 80, and -32 is the lone byte e0 while -33 needs d0 df. Non-negative values take the unsigned
// forms, so 128 must not come out as a signed 16-bit integer.
INSTANTIATE_TEST_SUITE_P(
    Boundaries, IntEncoding,
    ::testing::Values(IntCase{0, mp::raw({0x00})}, IntCase{127, mp::raw({0x7f})},
                      IntCase{128, mp::raw({0xcc, 0x80})}, IntCase{255, mp::raw({0xcc, 0xff})},
                      IntCase{256, mp::raw({0xcd, 0x01, 0x00})}, IntCase{65535, mp::raw({0xcd, 0xff, 0xff})},
                      IntCase{65536, mp::raw({0xce, 0x00, 0x01, 0x00, 0x00})},
                      IntCase{2147483647, mp::raw({0xce, 0x7f, 0xff, 0xff, 0xff})},
                      IntCase{-1, mp::raw({0xff})}, IntCase{-32, mp::raw({0xe0})},
                      IntCase{-33, mp::raw({0xd0, 0xdf})}, IntCase{-128, mp::raw({0xd0, 0x80})},
                      IntCase{-129, mp::raw({0xd1, 0xff, 0x7f})},
                      IntCase{-32768, mp::raw({0xd1, 0x80, 0x00})},
                      IntCase{-32769, mp::raw({0xd2, 0xff, 0xff, 0x7f, 0xff})},
                      IntCase{-2147483647 - 1, mp::raw({0xd2, 0x80, 0x00, 0x00, 0x00})}));

struct TextCase {
    std::size_t length;
    // Only the bytes that precede the text: the tag and, for longer texts, the big-endian length.
    std::string header;
};
void PrintTo(const TextCase& c, std::ostream* os) { *os << c.length << " bytes"; }

class TextEncoding : public ::testing::TestWithParam<TextCase> {};

TEST_P(TextEncoding, UsesTheShortestStrForm) {
    const std::string text(GetParam().length, 'x');
    Buffer out;
    rpc::encoding::put_text(out, text);
    const std::string bytes = bytes_of(out);
    // Has to be an ASSERT: if the output were shorter than the header, the second substr below
    // would throw out_of_range instead of reporting a size mismatch.
    ASSERT_EQ(bytes.size(), GetParam().header.size() + text.size());
    EXPECT_EQ(hex(bytes.substr(0, GetParam().header.size())), hex(GetParam().header));
    EXPECT_EQ(bytes.substr(GetParam().header.size()), text);
}

// Up to 31 bytes the length is part of the tag, so 31 gives a0 + 1f = bf. From 32 a separate
// length follows: one byte after d9, two after da from 256, four after db from 65536.
INSTANTIATE_TEST_SUITE_P(Boundaries, TextEncoding,
                         ::testing::Values(TextCase{0, mp::raw({0xa0})}, TextCase{31, mp::raw({0xbf})},
                                           TextCase{32, mp::raw({0xd9, 32})},
                                           TextCase{255, mp::raw({0xd9, 0xff})},
                                           TextCase{256, mp::raw({0xda, 0x01, 0x00})},
                                           TextCase{65535, mp::raw({0xda, 0xff, 0xff})},
                                           TextCase{65536, mp::raw({0xdb, 0x00, 0x01, 0x00, 0x00})}));

// The parameterized tests register as Boundaries/TextEncoding, so this plain test can use the same
// suite name without a clash.
TEST(TextEncoding, KeepsBytesUnchanged) {
    Buffer out;
    // The length is passed explicitly because the text starts with a zero byte; built from the
    // pointer alone, it would be empty. The bytes are 00 ff c3 a9 7a, which include one that is
    // never valid in UTF-8.
    const std::string text("\0\xff\xc3\xa9z", 5);
    rpc::encoding::put_text(out, text);
    EXPECT_EQ(bytes_of(out), std::string("\xa5", 1) + text);
}

// 2^32 is one more than a 32-bit length field can hold. The view claims that length over a
// four-byte buffer, so the check has to come before the text is read and before out grows, which
// could also move the storage the view points into.
TEST(TextEncoding, RefusesFourGibibytesBeforeWritingAnything) {
    Buffer out = {'k', 'e', 'e', 'p'};
    // Never read: the length alone is refused.
    const std::string_view huge(out.data(), std::size_t{1} << 32);
    EXPECT_THAT([&] { rpc::encoding::put_text(out, huge); },
                ThrowsMessage<std::runtime_error>(StrEq("container size overflow")));
    EXPECT_EQ(bytes_of(out), "keep");
}

TEST(TextEncoding, RequestIsRolledBackWhenAnArgumentCannotBeEncoded) {
    Buffer out = {'a'};
    const std::string_view huge(out.data(), std::size_t{1} << 32);
    // The oversized argument comes last, after the parts of the request that can be encoded. On
    // failure the buffer must return to its earlier contents, not merely be cleared, so the
    // leading 'a' has to survive.
    EXPECT_THROW(rpc::encoding::put_request(out, 5, "load_world", huge), std::runtime_error);
    EXPECT_EQ(bytes_of(out), "a");
}

class FloatEncoding : public ::testing::TestWithParam<float> {};

TEST_P(FloatEncoding, IsAlwaysFloat32BigEndian) {
    Buffer out;
    rpc::encoding::put_float(out, GetParam());
    // Compares encoded bytes, not float values: NaN never equals itself, and -0.0f equals 0.0f
    // although their sign bits differ.
    EXPECT_EQ(hex(bytes_of(out)), hex(mp::f32(GetParam())));
}

INSTANTIATE_TEST_SUITE_P(WholeAndFractional, FloatEncoding,
                         ::testing::Values(0.0f, -0.0f, 1.0f, -1.0f, 10.0f, 0.5f, 3.0e38f, 1e-45f,
                                           std::numeric_limits<float>::infinity(),
                                           std::numeric_limits<float>::quiet_NaN()));

TEST(FloatEncoding, WholeNumbersAreNotSentAsIntegers) {
    Buffer out;
    rpc::encoding::put_float(out, 2.0f);
    // Written out by hand, so this check does not depend on mp::f32. 2.0f is 0x40000000, sent
    // after the float32 tag ca.
    EXPECT_EQ(hex(bytes_of(out)), "ca 40 00 00 00");
}

// ---- Whole requests, as they reach the server ------------------------------

class RequestBytes : public ::testing::Test {
protected:
    // Replies that every method accepts.
    FakeSimulator sim{[](const testing::Request& r) {
        if (r.method == "load_world" || r.method == "load_mission")
            return testing::reply(r, mp::boolean(true));
        return testing::reply(r, r.method == "get_drone_state" ? mp::array({}) : mp::nil());
    }};
    // Must be declared after sim: members are initialized in order, and this one needs sim.port().
    // Destruction runs in reverse, so the fixture lets go of the client while the server still
    // exists.
    std::shared_ptr<rpc::RPCClient> client =
        std::make_shared<rpc::RPCClient>("127.0.0.1", sim.port(), std::chrono::milliseconds(10000));

    // Raw bytes of the last request the server got.
    std::string last_request() {
        const auto requests = sim.requests();
        // With no request recorded this gives an empty string, so the comparison fails normally
        // instead of calling back() on an empty container.
        return requests.empty() ? std::string() : requests.back().raw;
    }
};

TEST_F(RequestBytes, GetDroneStateWithId1) {
    client->get_drone_state();
    // 94 opens an array of four: 00 marks a request, 01 is the id of a client's first call, af
    // starts a 15-byte string with the method name, and 90 is the empty argument array.
    EXPECT_EQ(hex(last_request()), "94 00 01 af 67 65 74 5f 64 72 6f 6e 65 5f 73 74 61 74 65 90");
}

TEST_F(RequestBytes, SetReferenceAttitudeWithId7) {
    // Ids start at 1 and rise by one per call, so six calls here use 1 to 6 and the next request
    // carries 7.
    for (int i = 0; i < 6; ++i) client->start_mission();
    client->set_reference_attitude(0.5f, -1.0f, 2.0f, 10.0f);
    EXPECT_EQ(hex(last_request()),
              hex(mp::raw({0x94, 0x00, 0x07, 0xb6}) + "set_reference_attitude" +
                  mp::raw({0x94, 0xca, 0x3f, 0x00, 0x00, 0x00, 0xca, 0xbf, 0x80, 0x00, 0x00,
                           0xca, 0x40, 0x00, 0x00, 0x00, 0xca, 0x41, 0x20, 0x00, 0x00})));
}

TEST_F(RequestBytes, SetProceduralLocationWithId3) {
    client->start_mission();
    client->start_mission();
    // The float 2.5f goes out as ca 40 20 00 00, while 300 stays an integer, cd 01 2c.
    client->set_procedural_location("ab", 2.5f, 300);
    EXPECT_EQ(hex(last_request()),
              hex(mp::raw({0x94, 0x00, 0x03, 0xb7}) + "set_procedural_location" +
                  mp::raw({0x93, 0xa2, 0x61, 0x62, 0xca, 0x40, 0x20, 0x00, 0x00, 0xcd, 0x01, 0x2c})));
}

TEST_F(RequestBytes, EmptyTextArgumentIsTheSingleByteA0) {
    // An empty text still fills its argument slot: the arguments are 91 a0, not the 90 of a call
    // without any.
    client->load_world("");
    EXPECT_EQ(hex(last_request()),
              hex(mp::array({mp::fixint(0), mp::fixint(1), mp::str("load_world"), mp::raw({0x91, 0xa0})})));
}

TEST_F(RequestBytes, NegativeSeedAndLongLocation) {
    // Forty bytes exceed the 31 that fit in the short string tag, so str8 is expected. Likewise
    // -200 is below -128 and needs 16 bits.
    const std::string location(40, 'L');
    client->set_procedural_location(location, -0.25f, -200);
    EXPECT_EQ(hex(last_request()),
              hex(mp::array({mp::fixint(0), mp::fixint(1), mp::str("set_procedural_location"),
                             mp::array({mp::str8(location), mp::f32(-0.25f), mp::i16(-200)})})));
}

TEST_F(RequestBytes, LargeTextArgumentArrivesWhole) {
    std::string name(8 * 1024 * 1024, '\0');
    // Since 31 is odd, the pattern runs through all 256 byte values before repeating, so most
    // misplaced or altered pieces change the content.
    for (std::size_t i = 0; i < name.size(); ++i) name[i] = static_cast<char>(i * 31 + 7);
    client->load_mission(name);
    // Compared raw, since hex would turn 8 MiB into about 24 MiB of text.
    EXPECT_EQ(last_request(), mp::array({mp::fixint(0), mp::fixint(1), mp::str("load_mission"),
                                         mp::array({mp::str32(name)})}));
}

// Each method calls the procedure of its own name with its arguments in order.
struct CatalogueCase {
    const char* name;
    std::function<void(rpc::RPCClient&)> call;
    // The complete encoded argument array, header included, placed as is in the request's fourth
    // slot.
    std::string params;
    std::string reply;  // something the method accepts
};
void PrintTo(const CatalogueCase& c, std::ostream* os) { *os << c.name; }

class Catalogue : public ::testing::TestWithParam<CatalogueCase> {};

TEST_P(Catalogue, SendsItsProcedureAndArguments) {
    const CatalogueCase& c = GetParam();
    // Each case gets its own server and client, which is why the id expected below is always 1.
    FakeSimulator sim([&](const testing::Request& request) { return testing::reply(request, c.reply); });
    rpc::RPCClient client("127.0.0.1", sim.port(), std::chrono::milliseconds(2000));
    c.call(client);
    const auto requests = sim.requests();
    // Stops the test before requests[0] is read from an empty list, and also catches a method that
    // sends more than one request.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, c.name);
    EXPECT_EQ(hex(requests[0].raw),
              hex(mp::array({mp::fixint(0), mp::fixint(1), mp::str(c.name), c.params})));
}

const std::string kNoArgs = mp::array({});
const std::string kTexts = mp::array({mp::str("a"), mp::str("b")});
std::string four_floats(float a, float b, float c, float d) {
    return mp::array({mp::f32(a), mp::f32(b), mp::f32(c), mp::f32(d)});
}

// The replies also show what a method tolerates: load_mission takes false as an ordinary result,
// and the setters for velocity and position ignore a string and a map. The final lambda turns the
// procedure name into the test name, and GoogleTest requires those to be unique, so a second case
// for the same procedure needs another naming scheme.
INSTANTIATE_TEST_SUITE_P(
    AllTwenty, Catalogue,
    ::testing::Values(
        CatalogueCase{"get_available_worlds", [](rpc::RPCClient& c) { c.get_available_worlds(); }, kNoArgs,
                      kTexts},
        CatalogueCase{"get_current_world", [](rpc::RPCClient& c) { c.get_current_world(); }, kNoArgs,
                      mp::str("w")},
        CatalogueCase{"load_world", [](rpc::RPCClient& c) { c.load_world("Forest"); },
                      mp::array({mp::str("Forest")}), mp::boolean(true)},
        CatalogueCase{"get_procedural_locations", [](rpc::RPCClient& c) { c.get_procedural_locations(); },
                      kNoArgs, kTexts},
        CatalogueCase{"set_procedural_location",
                      [](rpc::RPCClient& c) { c.set_procedural_location("x", 1.5f, 70000); },
                      mp::array({mp::str("x"), mp::f32(1.5f), mp::u32(70000)}), mp::nil()},
        CatalogueCase{"get_available_missions", [](rpc::RPCClient& c) { c.get_available_missions(); },
                      kNoArgs, kTexts},
        CatalogueCase{"load_mission", [](rpc::RPCClient& c) { c.load_mission("m1"); },
                      mp::array({mp::str("m1")}), mp::boolean(false)},
        CatalogueCase{"get_mission_info", [](rpc::RPCClient& c) { c.get_mission_info(); }, kNoArgs,
                      mp::array({})},
        CatalogueCase{"start_mission", [](rpc::RPCClient& c) { c.start_mission(); }, kNoArgs, mp::nil()},
        CatalogueCase{"get_mission_state", [](rpc::RPCClient& c) { c.get_mission_state(); }, kNoArgs,
                      mp::fixint(2)},
        CatalogueCase{"get_metric_results", [](rpc::RPCClient& c) { c.get_metric_results(); }, kNoArgs,
                      mp::str("{}")},
        CatalogueCase{"cancel_task", [](rpc::RPCClient& c) { c.cancel_task(); }, kNoArgs, mp::boolean(true)},
        CatalogueCase{"get_camera_names", [](rpc::RPCClient& c) { c.get_camera_names(); }, kNoArgs, kTexts},
        CatalogueCase{"get_image", [](rpc::RPCClient& c) { c.get_image("front"); },
                      mp::array({mp::str("front")}), mp::array({mp::fixint(1), mp::fixint(1), mp::bin("x")})},
        CatalogueCase{"get_drone_state", [](rpc::RPCClient& c) { c.get_drone_state(); }, kNoArgs,
                      mp::array({})},
        CatalogueCase{"set_reference_thrust",
                      [](rpc::RPCClient& c) { c.set_reference_thrust(0.1f, 0.2f, 0.3f, 0.4f); },
                      four_floats(0.1f, 0.2f, 0.3f, 0.4f), mp::nil()},
        CatalogueCase{"set_reference_rate", [](rpc::RPCClient& c) { c.set_reference_rate(1, 2, 3, 4); },
                      four_floats(1, 2, 3, 4), mp::nil()},
        CatalogueCase{"set_reference_attitude",
                      [](rpc::RPCClient& c) { c.set_reference_attitude(-1, 0, 1, 2); },
                      four_floats(-1, 0, 1, 2), mp::nil()},
        CatalogueCase{"set_reference_velocity",
                      [](rpc::RPCClient& c) { c.set_reference_velocity(5, 6, 7, 8); },
                      four_floats(5, 6, 7, 8), mp::str("ignored")},
        CatalogueCase{"set_reference_position",
                      [](rpc::RPCClient& c) { c.set_reference_position(9, 10, 11, 12.5f); },
                      four_floats(9, 10, 11, 12.5f), mp::map({{mp::str("k"), mp::nil()}})}),
    [](const ::testing::TestParamInfo<CatalogueCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace veskari
