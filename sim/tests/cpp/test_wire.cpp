// The simulator's MessagePack-RPC framing, on bytes.
#include "wire.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using vsim::wire::OutBuffer;

// Echoes its first argument, packs half a result and throws for "fail".
struct Echo final : vsim::wire::Callee {
    // Names in the order they arrived, notifications and failing calls included; an empty list
    // proves that no message got as far as the callee.
    std::vector<std::string> calls;
    void call(std::string_view name, const msgpack::object& params, OutBuffer& out) override {
        calls.emplace_back(name);
        msgpack::packer<OutBuffer> pk(out);
        if (name == "fail") {
            // The header promises two elements and only one follows before the throw, so
            // unfinished bytes are sitting in `out` when the exception leaves.
            pk.pack_array(2);
            pk.pack(1);
            throw std::runtime_error("refused");
        }
        // Reads `params` as an array without checking its type, relying on answer() to turn other
        // types away first. With no arguments the default object is packed, which is nil.
        pk.pack(params.via.array.size ? params.via.array.ptr[0] : msgpack::object());
    }
};

template <class T>
std::string packed(const T& value) {
    // The string is built from pointer and length because packed bytes may hold NULs: the integer
    // 0, the type of every request here, is the single byte 0x00.
    msgpack::sbuffer b;
    msgpack::pack(b, value);
    return std::string(b.data(), b.size());
}

// Feeds `bytes` to a Reader in small pieces: messages split across reads
// must come out whole.
void feed(vsim::wire::Reader& reader, const std::string& bytes, std::size_t piece) {
    for (std::size_t fed = 0; fed < bytes.size();) {
        // Buffer and capacity are asked for again each round. The reader must have room left: with
        // a capacity of 0, `n` would be 0 and the loop would never end.
        char* into = reader.buffer();
        std::size_t n = std::min({piece, bytes.size() - fed, reader.capacity()});
        std::copy(bytes.data() + fed, bytes.data() + fed + n, into);
        reader.consumed(n);
        fed += n;
    }
}

// The replies to every message in `bytes`; `closes` tells whether one of
// them should close the connection.
std::string replies(const std::string& bytes, Echo& echo, bool* closes = nullptr) {
    vsim::wire::Reader reader;
    OutBuffer out;
    // Seven bytes go in as 3, 3 and 1. The reader is drained after each piece, and `out` gathers
    // the replies of the whole input. `closes` is only ever set to true, so the caller must start
    // it at false.
    for (std::size_t at = 0; at < bytes.size(); at += 3) {
        feed(reader, bytes.substr(at, 3), 3);
        msgpack::object message;
        while (reader.next(message) == vsim::wire::Reader::Next::Message)
            if (!vsim::wire::answer(message, out, echo) && closes) *closes = true;
    }
    return out.data;
}

TEST(Wire, RequestsAreAnsweredInOrderAndNotificationsNever) {
    Echo echo;
    // A request is [0, id, name, params] and a notification [2, name, params], which has no id to
    // answer to. The ids 7 and -3 must come back unchanged in [1, id, error, result].
    std::string in = packed(std::make_tuple(0, 7, "first", std::vector<int>{42})) +
                     packed(std::make_tuple(2, "note", std::vector<int>{1})) +
                     packed(std::make_tuple(0, -3, "second", std::vector<std::string>{"x"}));
    std::string expected = packed(std::make_tuple(1, 7, msgpack::type::nil_t(), 42)) +
                           packed(std::make_tuple(1, -3, msgpack::type::nil_t(), "x"));
    EXPECT_EQ(replies(in, echo), expected);
    EXPECT_EQ(echo.calls, (std::vector<std::string>{"first", "note", "second"}));
}

TEST(Wire, ManyMessagesInPiecesOfEverySize) {
    // Strings are read in place and each message's memory is reused for the
    // next: every reply must still carry its own request's text.
    Echo echo;
    std::string in, expected;
    for (int i = 0; i < 2000; ++i) {
        // Since 37 and 300 share no factor, the lengths run through all of 0 to 299, which covers
        // the one-, two- and three-byte MessagePack string headers. The letter changes with each
        // message, so text left over from a neighbour would show.
        std::string text(static_cast<std::size_t>(i * 37 % 300), static_cast<char>('a' + i % 26));
        in += packed(std::make_tuple(0, i, "echo", std::vector<std::string>{text}));
        expected += packed(std::make_tuple(1, i, msgpack::type::nil_t(), text));
    }
    vsim::wire::Reader reader;
    OutBuffer out;
    // A fixed start makes the piece sizes the same on every run. The product wraps modulo 2^32,
    // and adding 1 keeps a piece from being empty: the first is 1 + 1015568748 % 5000 = 3749
    // bytes.
    std::uint32_t random = 1;
    for (std::size_t at = 0; at < in.size();) {
        random = random * 1664525u + 1013904223u;
        std::size_t n = std::min<std::size_t>(1 + random % 5000, in.size() - at);
        feed(reader, in.substr(at, n), n);
        at += n;
        msgpack::object message;
        while (reader.next(message) == vsim::wire::Reader::Next::Message)
            ASSERT_TRUE(vsim::wire::answer(message, out, echo));
    }
    EXPECT_EQ(out.data, expected);
}

TEST(Wire, AFailedCallLeavesOnlyTheErrorReply) {
    Echo echo;
    // One failure thrown by the callee, then a name and parameters of the wrong type. Each is
    // answered under its own id with nil as the result, and later requests are still served.
    std::string in = packed(std::make_tuple(0, 1, "fail", std::vector<int>{})) +
                     packed(std::make_tuple(0, 2, 5, std::vector<int>{})) +
                     packed(std::make_tuple(0, 3, "name", 5));
    std::string expected =
        packed(std::make_tuple(1, 1, "refused", msgpack::type::nil_t())) +
        packed(std::make_tuple(1, 2, "procedure name must be a string", msgpack::type::nil_t())) +
        packed(std::make_tuple(1, 3, "parameters must be an array", msgpack::type::nil_t()));
    EXPECT_EQ(replies(in, echo), expected);
}

TEST(Wire, WhatIsNoRequestClosesTheConnection) {
    // In turn: a response instead of a request, an id that is no integer, a message that is no
    // array, and a request one element short.
    for (const std::string& in :
         {packed(std::make_tuple(1, 2, msgpack::type::nil_t(), msgpack::type::nil_t())),
          packed(std::make_tuple(0, "id", "name", std::vector<int>{})), packed(std::string("text")),
          packed(std::make_tuple(0, 1, "name"))}) {
        Echo echo;
        bool closes = false;
        EXPECT_EQ(replies(in, echo, &closes), "");
        EXPECT_TRUE(closes);
        EXPECT_TRUE(echo.calls.empty());
    }
}

TEST(Wire, AMessageTooLargeIsCutOffUnread) {
    // A 4 GiB string announced: its bytes are waited for up to the limit
    // (counted from after its header).
    vsim::wire::Reader reader;
    msgpack::object message;
    // 0xdb starts a string with a four-byte length. After the five header bytes, kMaxMessage - 5
    // bytes of text are in, still below the limit; the eight fed next bring the text to
    // kMaxMessage + 3.
    feed(reader, std::string("\xdb\xff\xff\xff\xff", 5) + std::string(vsim::wire::kMaxMessage - 5, 'a'),
         1 << 16);
    EXPECT_EQ(reader.next(message), vsim::wire::Reader::Next::NeedMore);
    feed(reader, std::string(8, 'a'), 8);
    EXPECT_EQ(reader.next(message), vsim::wire::Reader::Next::TooLarge);
}

TEST(Wire, UndecodableBytesThrow) {
    // The last input is seventeen one-element arrays (0x91) inside one another around a nil.
    for (const std::string& bytes : {std::string("\xc1"),                     // never used
                                     std::string("\xdd\x7f\xff\xff\xff", 5),  // 2^31 elements
                                     std::string(17, '\x91') + "\xc0"}) {     // nested too deep
        vsim::wire::Reader reader;
        feed(reader, bytes, 64);
        msgpack::object message;
        EXPECT_THROW(reader.next(message), std::exception);
    }
}

TEST(Wire, FloatsKeepTheirWidth) {
    OutBuffer out;
    vsim::wire::pack_f32(out, 2.0f);
    vsim::wire::pack_f64(out, -0.5);
    // 0xca marks a 32-bit float and 0xcb a 64-bit one, both big-endian. The length, 5 + 9 = 14, is
    // given because the literal would otherwise end at its first zero byte.
    EXPECT_EQ(out.data, std::string("\xca\x40\x00\x00\x00\xcb\xbf\xe0\x00\x00\x00\x00\x00\x00", 14));
}

}  // namespace
