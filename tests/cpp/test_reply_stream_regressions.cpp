// The receive path on bytes that fuzzing and fault injection turned up: each
// case is an input that once misbehaved, or the boundary next to one.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "rpc/config.hpp"
#include "rpc/reply_stream.hpp"
#include "rpc/rpc_client.hpp"
#include "support/fake_simulator.hpp"
#include "support/msgpack_bytes.hpp"

namespace veskari {
namespace {

namespace mp = testing::mp;
using rpc::reply_stream::is_response_to;
using rpc::reply_stream::next_message;
using rpc::reply_stream::release_message;
using rpc::reply_stream::Unpacker;

void feed(Unpacker& in, const std::string& bytes) {
    in.reserve_buffer(bytes.size());
    std::memcpy(in.buffer(), bytes.data(), bytes.size());
    in.buffer_consumed(bytes.size());
}

// Throws, but not for lack of memory: the bound refuses the header itself.
void expect_refused(const std::string& bytes) {
    Unpacker in;
    feed(in, bytes);
    try {
        next_message(in);
        ADD_FAILURE() << "accepted";
    } catch (const std::bad_alloc&) {
        ADD_FAILURE() << "tried to allocate what the header announced";
    } catch (const std::exception&) {
    }
}

std::string header32(std::uint8_t tag, std::uint32_t count) {
    std::string out(1, static_cast<char>(tag));
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>(count >> shift));
    return out;
}

// Found by fuzz_reply_decoding: six bytes announcing 3.7e9 elements made the
// parser ask for 89 GiB before any element arrived.
TEST(ReplyStreamRegression, ArrayHeaderAnnouncingBillionsIsRefused) {
    expect_refused(mp::raw({0xdd, 0xde, 0x5f, 0x4d, 0xb1, 0x90}));
    expect_refused(mp::raw({0x94, 0x01, 0x01, 0xc0}) + header32(0xdd, 0xffffffff));
}

TEST(ReplyStreamRegression, MapHeaderAnnouncingBillionsIsRefused) {
    expect_refused(header32(0xdf, 0xffffffff));
}

TEST(ReplyStreamRegression, CountsJustOverTheBoundAreRefused) {
    const auto over = static_cast<std::uint32_t>(rpc::config::kMaxReplyElements + 1);
    expect_refused(header32(0xdd, over));
    expect_refused(header32(0xdf, over));
}

TEST(ReplyStreamRegression, NestingBeyondTheBoundIsRefused) {
    expect_refused(std::string(rpc::config::kMaxNestingDepth + 1, '\x91') + mp::nil());
}

TEST(ReplyStreamRegression, ResponseFedByteByByteComesOutWhole) {
    const std::string text(300, 't');
    const std::string bytes = mp::response(7, mp::array({mp::str(text)})) + mp::notification("n");
    Unpacker in;
    const msgpack::object* message = nullptr;
    std::size_t fed = 0;
    while (message == nullptr && fed < bytes.size()) {
        feed(in, bytes.substr(fed++, 1));
        message = next_message(in);
    }
    ASSERT_NE(message, nullptr);
    EXPECT_EQ(fed, bytes.size() - mp::notification("n").size());
    EXPECT_TRUE(is_response_to(*message, 7));
    const msgpack::object& item = message->via.array.ptr[3].via.array.ptr[0];
    EXPECT_EQ(std::string(item.via.str.ptr, item.via.str.size), text);
    release_message(in);
    feed(in, bytes.substr(fed));
    message = next_message(in);
    ASSERT_NE(message, nullptr);
    EXPECT_FALSE(is_response_to(*message, 7));
    release_message(in);
    EXPECT_EQ(next_message(in), nullptr);
}

TEST(ReplyStreamRegression, ResponseCheckLooksAtKindLengthMarkerAndId) {
    auto parsed = [](const std::string& bytes) { return msgpack::unpack(bytes.data(), bytes.size()); };
    EXPECT_TRUE(is_response_to(parsed(mp::response(5, mp::nil())).get(), 5));
    EXPECT_TRUE(is_response_to(parsed(mp::response(-3, mp::nil())).get(), -3));
    EXPECT_TRUE(is_response_to(parsed(mp::response(-2147483648LL, mp::nil())).get(), -2147483647 - 1));
    EXPECT_FALSE(is_response_to(parsed(mp::response(6, mp::nil())).get(), 5));
    EXPECT_FALSE(is_response_to(parsed(mp::response(-5, mp::nil())).get(), 5));
    EXPECT_FALSE(is_response_to(parsed(mp::response(4294967291LL, mp::nil())).get(), -5));
    EXPECT_FALSE(is_response_to(parsed(mp::array({mp::fixint(1), mp::fixint(5), mp::nil()})).get(), 5));
    EXPECT_FALSE(
        is_response_to(parsed(mp::array({mp::fixint(0), mp::fixint(5), mp::nil(), mp::nil()})).get(), 5));
    EXPECT_FALSE(
        is_response_to(parsed(mp::array({mp::f64(1), mp::fixint(5), mp::nil(), mp::nil()})).get(), 5));
    EXPECT_FALSE(
        is_response_to(parsed(mp::array({mp::fixint(1), mp::f64(5), mp::nil(), mp::nil()})).get(), 5));
    EXPECT_FALSE(is_response_to(parsed(mp::nil()).get(), 5));
}

// Found by fault injection: the reply to call 1 and a reply for the id that
// call 2 would get came in one segment, and call 2 took the second although
// it had been sent before call 2 was made.
TEST(ReplyStreamRegression, ReplySentBeforeItsRequestIsNotTaken) {
    testing::FakeSimulator sim([](const testing::Request& request) {
        if (request.id == 1) {
            return testing::send_bytes(mp::response(1, mp::str("A")) + mp::response(2, mp::str("early")));
        }
        return testing::reply(request, mp::str("C"));
    });
    rpc::RPCClient client("127.0.0.1", sim.port(), std::chrono::milliseconds(2000));
    EXPECT_EQ(client.get_current_world(), "A");
    EXPECT_EQ(client.get_current_world(), "C");
}

// Found by fuzz_reply_stream: the parser gives an empty string a null
// pointer, and msgpack::clone then called memcpy from null (undefined; fatal
// under UBSan) while keeping the error object of an error reply.
TEST(ReplyStreamRegression, ErrorObjectWithEmptyStringsIsCopied) {
    const std::string error =
        mp::array({mp::str(""), mp::bin(""), mp::str("why"), mp::map({{mp::str(""), mp::array({})}})});
    testing::FakeSimulator sim([&](const testing::Request& request) {
        return testing::send_bytes(mp::error_response(request.id, error));
    });
    rpc::RPCClient client("127.0.0.1", sim.port(), std::chrono::milliseconds(2000));
    try {
        client.get_current_world();
        FAIL() << "no rpc_error";
    } catch (const rpc::rpc_error& thrown) {
        const msgpack::object& copy = thrown.get_error();
        ASSERT_EQ(copy.type, msgpack::type::ARRAY);
        ASSERT_EQ(copy.via.array.size, 4u);
        const msgpack::object* items = copy.via.array.ptr;
        EXPECT_EQ(items[0].type, msgpack::type::STR);
        EXPECT_EQ(items[0].via.str.size, 0u);
        EXPECT_EQ(items[1].type, msgpack::type::BIN);
        EXPECT_EQ(items[1].via.bin.size, 0u);
        EXPECT_EQ(std::string(items[2].via.str.ptr, items[2].via.str.size), "why");
        ASSERT_EQ(items[3].type, msgpack::type::MAP);
        ASSERT_EQ(items[3].via.map.size, 1u);
        EXPECT_EQ(items[3].via.map.ptr[0].key.via.str.size, 0u);
        EXPECT_EQ(items[3].via.map.ptr[0].val.type, msgpack::type::ARRAY);
        EXPECT_EQ(items[3].via.map.ptr[0].val.via.array.size, 0u);
    }
    // The copy is the exception's own: the next reply reuses the buffer.
    sim.set_handler([](const testing::Request& request) { return testing::reply(request, mp::str("W")); });
    EXPECT_EQ(client.get_current_world(), "W");
}

TEST(ReplyStreamRegression, CopyOutlivesTheBuffer) {
    const std::string bytes = mp::array({mp::str("text"), mp::bin("\x01\x02"), mp::raw({0xd4, 0x07, 0x2a}),
                                         mp::array({mp::fixint(-3), mp::f64(1.5)})});
    msgpack::object_handle copy;
    {
        Unpacker in;
        feed(in, bytes);
        const msgpack::object* message = next_message(in);
        ASSERT_NE(message, nullptr);
        copy = rpc::reply_stream::copy_object(*message);
        release_message(in);
        feed(in, std::string(bytes.size(), '\xc0'));  // overwrite the old bytes' neighbourhood
    }
    const msgpack::object* items = copy.get().via.array.ptr;
    EXPECT_EQ(std::string(items[0].via.str.ptr, items[0].via.str.size), "text");
    EXPECT_EQ(std::string(items[1].via.bin.ptr, items[1].via.bin.size), "\x01\x02");
    EXPECT_EQ(items[2].type, msgpack::type::EXT);
    EXPECT_EQ(items[2].via.ext.type(), 7);
    EXPECT_EQ(items[2].via.ext.size, 1u);
    EXPECT_EQ(items[2].via.ext.data()[0], 0x2a);
    EXPECT_EQ(items[3].via.array.ptr[0].via.i64, -3);
    EXPECT_EQ(items[3].via.array.ptr[1].via.f64, 1.5);
}

}  // namespace
}  // namespace veskari
