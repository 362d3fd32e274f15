// The connection: ids, waits, failures and their texts, bad input, and
// teardown, against an in-process fake simulator on loopback.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "rpc/rpc_client.hpp"
#include "rpc/socket_transport.hpp"
#include "support/fake_simulator.hpp"
#include "support/msgpack_bytes.hpp"

namespace veskari {
namespace {

using ::testing::HasSubstr;
using ::testing::StrEq;
using ::testing::ThrowsMessage;

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::Action;
using testing::FakeSimulator;
using testing::Request;
namespace mp = testing::mp;

// Both the default client time-out and the lower bound for measured waits, so a call that gives up
// early fails its test. It is short because many tests wait it out in full.
constexpr auto kShort = 300ms;

std::string connecting_text(std::chrono::milliseconds timeout, std::uint16_t port) {
    return "rpc::timeout: Timeout of " + std::to_string(timeout.count()) +
           "ms while connecting to 127.0.0.1:" + std::to_string(port);
}

// Expected text when the connection was up, or had been, but the call got no answer in time. Tests
// compare the whole string, so mixing up the two kinds of time-out is a failure.
std::string calling_text(std::chrono::milliseconds timeout, const std::string& name) {
    return "rpc::timeout: Timeout of " + std::to_string(timeout.count()) + "ms while calling RPC function '" +
           name + "'";
}

// The cast truncates, so 299.9 ms counts as 299 and a wait that ends slightly early cannot pass an
// EXPECT_GE against 300 ms.
std::chrono::milliseconds elapsed_since(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
}

// A server whose replies are chosen per call by method name.
class RpcClientTest : public ::testing::Test {
protected:
    // The handler keeps a pointer to the fixture, so the fixture has to outlive the simulator. A
    // test that needs other replies swaps the handler with set_handler before its first call.
    void SetUp() override {
        sim = std::make_unique<FakeSimulator>([this](const Request& r) { return respond(r); });
    }
    // Destroys the simulator while the fixture its handler points to is still whole. Clients that
    // are locals of the test body are already gone by now, and the reset does nothing if the test
    // dropped the simulator itself.
    void TearDown() override { sim.reset(); }

    // Each call builds a separate client with its own connection. It reads the port from the
    // simulator, so it must run before a test resets sim.
    std::unique_ptr<rpc::RPCClient> connect(std::chrono::milliseconds timeout = kShort) {
        return std::make_unique<rpc::RPCClient>("127.0.0.1", sim->port(), timeout);
    }

    // Default script: sensible replies, and a few methods reserved for faults.
    Action respond(const Request& r) {
        if (r.method == "get_current_world") return testing::reply(r, mp::str("Forest"));
        if (r.method == "get_mission_state") return testing::reply(r, mp::fixint(2));
        if (r.method == "load_world") return testing::reply_error(r, mp::str("no such world"));
        if (r.method == "load_mission") return testing::reply(r, mp::fixint(1));  // not a bool
        // The request is received and recorded but not answered, so the caller runs into its
        // time-out.
        if (r.method == "get_metric_results") return testing::no_reply();
        if (r.method == "cancel_task") return testing::close_connection();
        // Methods without a line above, such as start_mission, succeed with nil.
        return testing::reply(r, mp::nil());
    }

    // Held by pointer so that a test can destroy the server halfway through.
    std::unique_ptr<FakeSimulator> sim;
};

// The five calls end in different ways: a result (id 1), an error reply (2), a result of the wrong
// type (3), a time-out (4) and a result again (5). An id is used up once its request goes out,
// however the call ends.
TEST_F(RpcClientTest, IdsStartAtOneAndRiseForEveryCallFailedOnesIncluded) {
    auto client = connect();
    EXPECT_EQ(client->get_current_world(), "Forest");
    EXPECT_THROW(client->load_world("x"), rpc::rpc_error);
    EXPECT_THROW(client->load_mission("m"), rpc::type_error);
    EXPECT_THROW(client->get_metric_results(), rpc::timeout);
    EXPECT_EQ(client->get_mission_state(), 2);
    // These are the ids the server saw, in order of arrival, so a skipped, reused or resent id
    // would show here.
    EXPECT_EQ(sim->request_ids(), (std::vector<std::int64_t>{1, 2, 3, 4, 5}));
}

// The calls alternate between the clients, and the server sees 1 from the first, 1 from the
// second, then 2 from the first. A counter shared between clients would give 1, 2, 3.
TEST_F(RpcClientTest, EachClientHasItsOwnIdsAndConnection) {
    auto first = connect();
    auto second = connect();
    first->start_mission();
    second->start_mission();
    first->start_mission();
    EXPECT_EQ(sim->request_ids(), (std::vector<std::int64_t>{1, 1, 2}));
    EXPECT_EQ(sim->connections_accepted(), 2);
}

// An error reply is a complete, valid answer, so it fails just its own call. The exception offers
// the function name and the server's error value separately, while what() stays a fixed text.
TEST_F(RpcClientTest, ErrorReplyCarriesNameAndErrorThenNextCallSucceeds) {
    auto client = connect();
    try {
        client->load_world("Nowhere");
        FAIL() << "no rpc_error";
    } catch (const rpc::rpc_error& e) {
        EXPECT_STREQ(e.what(), "rpc::rpc_error during call");
        EXPECT_EQ(e.get_function_name(), "load_world");
        // The error is a MessagePack value, not text, and has to be converted to the type the
        // server sent.
        EXPECT_EQ(e.get_error().as<std::string>(), "no such world");
    }
    EXPECT_EQ(client->get_current_world(), "Forest");
}

// The error value is a map, whose entries live in memory outside the object itself. The test keeps
// a copy of the exception, runs large replies through the same client, and then reads the map: if
// the exception pointed into the receive buffer, those replies could overwrite it.
TEST_F(RpcClientTest, ErrorObjectOutlivesLaterCalls) {
    sim->set_handler([](const Request& r) {
        // Just the first call fails; the later ones return 100000 bytes each to make the client
        // reuse or grow its buffer.
        if (r.id == 1) return testing::reply_error(r, mp::map({{mp::str("code"), mp::fixint(7)}}));
        return testing::reply(r, mp::str(std::string(100000, 'z')));
    });
    auto client = connect();
    std::unique_ptr<rpc::rpc_error> saved;
    try {
        client->start_mission();
    } catch (const rpc::rpc_error& e) {
        // The caught object ends with the handler, so a copy is needed, and the copy must keep the
        // map's memory alive too.
        saved = std::make_unique<rpc::rpc_error>(e);
    }
    ASSERT_TRUE(saved);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(client->get_current_world().size(), 100000u);
    const msgpack::object& error = saved->get_error();
    // Fatal on mismatch, because the lines below read the map member of a union, which is valid
    // just for this type.
    ASSERT_EQ(error.type, msgpack::type::MAP);
    EXPECT_EQ(error.via.map.ptr[0].key.as<std::string>(), "code");
    EXPECT_EQ(error.via.map.ptr[0].val.as<int>(), 7);
}

// The scripted reply is the integer 1 where a bool is expected. The message was read in full
// before decoding failed, so the stream stands at a message boundary and the next call finds its
// own reply.
TEST_F(RpcClientTest, TypeErrorLeavesConnectionUsable) {
    auto client = connect();
    EXPECT_THAT([&] { client->load_mission("m"); }, ThrowsMessage<rpc::type_error>(StrEq("bad cast")));
    EXPECT_EQ(client->get_mission_state(), 2);
}

TEST_F(RpcClientTest, NoReplyFailsWithTheCallTimeoutAfterWaitingItOut) {
    auto client = connect();
    const auto start = Clock::now();
    EXPECT_THAT([&] { client->get_metric_results(); },
                ThrowsMessage<rpc::timeout>(StrEq(calling_text(kShort, "get_metric_results"))));
    // Guards against a call that reports the time-out without having waited for it.
    EXPECT_GE(elapsed_since(start), kShort);
    EXPECT_EQ(client->get_current_world(), "Forest");
}

// Reply 1 is sent 500 ms after its request, while the call gives up at 300 ms and the test sleeps
// another 300 ms. At about 600 ms the second call starts with reply 1 already there and must pass
// over it, because its id is 1 and not 2.
TEST_F(RpcClientTest, LateReplyIsDroppedAndTheNextCallGetsItsOwn) {
    sim->set_handler([](const Request& r) {
        Action action = testing::reply(r, mp::str("reply " + std::to_string(r.id)));
        if (r.id == 1) action.delay = kShort + 200ms;  // arrives after the caller gave up
        return action;
    });
    auto client = connect();
    EXPECT_THROW(client->get_current_world(), rpc::timeout);
    std::this_thread::sleep_for(300ms);  // the late reply is waiting in the socket now
    EXPECT_EQ(client->get_current_world(), "reply 2");
    // Two calls made two requests, so the timed-out call was not sent again.
    EXPECT_EQ(sim->request_ids(), (std::vector<std::int64_t>{1, 2}));
}

// Here the stale reply and the right one go out in a single write, so one read may deliver both.
// The client has to go on parsing what it has already received after dropping the first message,
// or "fresh" would sit unread until the time-out.
TEST_F(RpcClientTest, LateReplyArrivingWithTheNextOneIsDropped) {
    sim->set_handler([](const Request& r) {
        if (r.id == 1) return testing::no_reply();
        return testing::send_bytes(mp::response(1, mp::str("stale")) + mp::response(r.id, mp::str("fresh")));
    });
    auto client = connect();
    EXPECT_THROW(client->get_current_world(), rpc::timeout);
    EXPECT_EQ(client->get_current_world(), "fresh");
}

// Ten messages come before the real reply, each failing one test: an answer must be an array of
// four, with type 1 and an integer id equal to the pending one. The float id is numerically equal
// and is still passed over, and the last three are not arrays at all.
TEST_F(RpcClientTest, MessagesThatAreNotOurResponseAreSkipped) {
    sim->set_handler([](const Request& r) {
        return testing::send_bytes(
            mp::notification("tick") +                                              // a notification
            mp::array({mp::fixint(1), mp::integer(r.id), mp::nil()}) +              // array of 3
            mp::array({mp::fixint(0), mp::integer(r.id), mp::nil(), mp::nil()}) +   // type 0
            mp::array({mp::fixint(1), mp::str("1"), mp::nil(), mp::str("bad")}) +   // id not an int
            mp::array({mp::fixint(1), mp::f64(r.id), mp::nil(), mp::str("bad")}) +  // id a float
            mp::response(r.id + 1000, mp::str("other")) +                           // unknown id
            mp::response(-r.id, mp::str("negated")) +                               // unknown id
            mp::map({{mp::str("id"), mp::integer(r.id)}}) + mp::fixint(5) + mp::nil() +
            mp::response(r.id, mp::str("mine")));
    });
    auto client = connect();
    EXPECT_EQ(client->get_current_world(), "mine");
    // The second call shows that skipping left no bytes behind that could upset the next reply.
    EXPECT_EQ(client->get_current_world(), "mine");
}

// Sends one reply in many small writes, so the client meets message ends, headers and payload cut
// at arbitrary places and must keep partial data between reads.
TEST_F(RpcClientTest, ReplySplitIntoManyWritesIsReassembled) {
    sim->set_handler([](const Request& r) {
        const std::string bytes =
            mp::response(r.id, mp::array({mp::str("alpha"), mp::bin(std::string(70000, 'b'))}));
        Action action;
        // Cuts the reply into pieces of 9000 bytes; substr shortens the last one by itself. A
        // reply of slightly more than 70000 bytes gives eight pieces.
        for (std::size_t at = 0; at < bytes.size(); at += 9000)
            action.writes.push_back(bytes.substr(at, 9000));
        // The first byte gets a write of its own, so the client first sees an array header with
        // nothing after it.
        action.writes.insert(action.writes.begin(), bytes.substr(0, 1));
        // The old first piece now stands at index 1 and still begins with that byte, so it is cut
        // off here. The writes are then 1, 8999, 9000 and so on, and together they equal the reply
        // again.
        action.writes[1] = action.writes[1].substr(1);
        // The pause between writes makes it likely that they arrive as separate reads.
        action.gap = 2ms;
        return action;
    });
    auto client = connect(2000ms);
    const auto worlds = client->get_available_worlds();
    ASSERT_EQ(worlds.size(), 2u);
    EXPECT_EQ(worlds[0], "alpha");
    // The second entry was sent as bin and is accepted as text like a str.
    EXPECT_EQ(worlds[1], std::string(70000, 'b'));
}

TEST_F(RpcClientTest, MultiMebibyteReplyIsTakenWhole) {
    std::string pixels(12 * 1024 * 1024, '\0');
    // The pattern repeats every 251 bytes, which divides no power of two, so a block lost, doubled
    // or moved by a buffer-sized step no longer matches.
    for (std::size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<char>(i % 251);
    const std::string image = mp::array({mp::u16(4096), mp::u16(768), mp::bin(pixels)});
    sim->set_handler([&](const Request& r) { return testing::reply(r, image); });
    auto client = connect(10000ms);
    for (int round = 0; round < 2; ++round) {  // the second one reuses the grown buffer
        const auto result = client->get_image("front");
        EXPECT_EQ(result.width, 4096u);
        EXPECT_EQ(result.height, 768u);
        // Fatal on mismatch, because the comparison below walks the whole result and relies on
        // equal lengths.
        ASSERT_EQ(result.data.size(), pixels.size());
        EXPECT_TRUE(std::equal(result.data.begin(), result.data.end(),
                               reinterpret_cast<const std::uint8_t*>(pixels.data())));
    }
}

// With the server not reading, the socket buffers fill up and the call times out with part of its
// request sent. The unsent rest must be kept: if the next call started with its own request, the
// server would take those bytes for the end of the huge string and lose its place in the stream.
TEST_F(RpcClientTest, RequestCutShortByTheTimeoutIsFinishedByTheNextCall) {
    sim->set_handler([](const Request& r) {
        // The cut request gets a reply once it is complete. Its caller is long gone, so the client
        // must drop that reply by its id.
        return testing::reply(r, r.method == "load_world" ? mp::boolean(true) : mp::str("ok"));
    });
    auto client = connect(1000ms);
    sim->pause_reading();
    const std::string huge(8 * 1024 * 1024, 'h');  // twice what the socket buffers hold
    EXPECT_THAT([&] { client->load_world(huge); },
                ThrowsMessage<rpc::timeout>(StrEq(calling_text(1000ms, "load_world"))));
    sim->resume_reading();
    // The rest of the cut request goes out first, so the server still sees
    // whole requests. (A slow build may need a few tries while the server
    // digests the big one; each try is another whole request.)
    std::string reply;
    // Stops at the first answer. Each try that times out has used an id, so the number of requests
    // seen below can vary.
    for (int attempt = 0; attempt < 10 && reply.empty(); ++attempt) {
        try {
            reply = client->get_current_world();
        } catch (const rpc::timeout&) {
        }
    }
    EXPECT_EQ(reply, "ok");
    const auto requests = sim->requests();
    ASSERT_GE(requests.size(), 2u);
    // Compares raw bytes, so a byte lost or sent twice where the request was cut would show, even
    // inside the huge string.
    EXPECT_EQ(requests[0].raw,
              mp::array({mp::fixint(0), mp::fixint(1), mp::str("load_world"), mp::array({mp::str(huge)})}));
    // The ids go on from the cut request: requests[1] has id 2, requests[2] has id 3, and so on
    // for each further try.
    for (std::size_t i = 1; i < requests.size(); ++i) {
        EXPECT_EQ(requests[i].raw, mp::array({mp::fixint(0), mp::integer(static_cast<std::int64_t>(i + 1)),
                                              mp::str("get_current_world"), mp::array({})}));
    }
}

// After an invalid byte there is no way to tell where the next message starts, so the connection
// is given up. The waiting call learns of it at once, with an error of its own instead of a
// time-out.
TEST_F(RpcClientTest, GarbageFailsTheCallAtOnceAndLosesTheConnection) {
    sim->set_handler([](const Request& r) {
        if (r.id == 1) return testing::send_bytes(mp::raw({0xc1, 0x00, 0x01}));  // 0xc1 is never used
        return testing::reply(r, mp::str("never read"));
    });
    auto client = connect();
    const auto start = Clock::now();
    EXPECT_THAT([&] { client->get_current_world(); },
                ThrowsMessage<std::runtime_error>(
                    StrEq("rpc: invalid MessagePack from 127.0.0.1:" + std::to_string(sim->port()))));
    EXPECT_LT(elapsed_since(start), kShort);
    // Lost from here on: later calls wait out the call time-out.
    const auto later = Clock::now();
    EXPECT_THAT([&] { client->get_current_world(); },
                ThrowsMessage<rpc::timeout>(StrEq(calling_text(kShort, "get_current_world"))));
    EXPECT_GE(elapsed_since(later), kShort);
    // Still the first connection: losing it did not make the client open another.
    EXPECT_EQ(sim->connections_accepted(), 1);
}

// The first message is valid and merely skipped. The parser must then also check the bytes behind
// it, here an array of four that breaks off at its second element.
TEST_F(RpcClientTest, GarbageAfterAValidPrefixIsCaughtToo) {
    sim->set_handler([](const Request& r) {
        // A stale response, then an array whose second element is invalid.
        return testing::send_bytes(mp::response(r.id + 5, mp::nil()) + mp::raw({0x94, 0x01, 0xc1}));
    });
    auto client = connect();
    EXPECT_THROW(client->get_current_world(), std::runtime_error);
}

// Each 0x91 opens an array of one element, so these bytes nest 100000 levels deep and never reach
// a value. A parser that followed them by recursion without a limit could exhaust the stack.
TEST_F(RpcClientTest, HostileNestingIsRefusedNotFollowed) {
    sim->set_handler([](const Request&) { return testing::send_bytes(std::string(100000, '\x91')); });
    auto client = connect();
    EXPECT_THAT([&] { client->get_current_world(); },
                ThrowsMessage<std::runtime_error>(
                    StrEq("rpc: invalid MessagePack from 127.0.0.1:" + std::to_string(sim->port()))));
}

// The message starts like a proper response to this call, with type, id and a nil error. Its
// result is an array whose 32-bit count, 0xde5f4db1, announces about 3.7 billion elements, and
// none follow. Reserving room for that count, or waiting for the elements, would both be wrong;
// the call must fail with the parse error.
TEST_F(RpcClientTest, HugeAnnouncedArrayIsRefusedNotAllocated) {
    sim->set_handler([](const Request& r) {
        return testing::send_bytes(mp::raw({0x94, 0x01}) + mp::integer(r.id) + mp::nil() +
                                   mp::raw({0xdd, 0xde, 0x5f, 0x4d, 0xb1}));
    });
    auto client = connect();
    EXPECT_THAT([&] { client->get_available_worlds(); },
                ThrowsMessage<std::runtime_error>(
                    StrEq("rpc: invalid MessagePack from 127.0.0.1:" + std::to_string(sim->port()))));
}

// One way for the server to drop the connection: how builds the action, and label ends up in the
// test name.
struct GoneCase {
    const char* label;
    Action (*how)();
};
void PrintTo(const GoneCase& c, std::ostream* os) { *os << c.label; }

// Uses WithParamInterface because RpcClientTest already derives from ::testing::Test;
// TestWithParam would bring in a second Test base.
class ServerGoesAway : public RpcClientTest, public ::testing::WithParamInterface<GoneCase> {};

// The first call proves that the connection worked. The next request, id 2, makes the server drop
// it, and the two calls after that start on a connection already lost. All three must look the
// same to the caller: a full wait and the calling text, not the connecting one.
TEST_P(ServerGoesAway, LaterCallsWaitOutTheCallTimeoutAndNothingReconnects) {
    sim->set_handler([](const Request& r) {
        if (r.id == 1) return testing::reply(r, mp::str("Forest"));
        return GetParam().how();
    });
    auto client = connect();
    EXPECT_EQ(client->get_current_world(), "Forest");
    for (int i = 0; i < 3; ++i) {
        const auto start = Clock::now();
        EXPECT_THAT([&] { client->get_mission_state(); },
                    ThrowsMessage<rpc::timeout>(StrEq(calling_text(kShort, "get_mission_state"))));
        EXPECT_GE(elapsed_since(start), kShort);
    }
    EXPECT_EQ(sim->connections_accepted(), 1);
    EXPECT_EQ(sim->request_ids(), (std::vector<std::int64_t>{1, 2}));  // nothing more reached it
}

INSTANTIATE_TEST_SUITE_P(Ways, ServerGoesAway,
                         ::testing::Values(GoneCase{"Closes", &testing::close_connection},
                                           GoneCase{"Resets", &testing::reset_connection}),
                         [](const ::testing::TestParamInfo<GoneCase>& info) {
                             // The label becomes the last part of the test name, so it may hold
                             // just letters, digits and underscores and must be unique.
                             return std::string(info.param.label);
                         });

// Unlike the cases above, the connection ends while no call is waiting, so the loss is there
// before the next call begins.
TEST_F(RpcClientTest, ServerClosingBeforeTheCallStillWaitsOutTheTimeout) {
    auto client = connect();
    client->start_mission();
    sim.reset();  // the server and its connections are gone
    const auto start = Clock::now();
    EXPECT_THAT([&] { client->start_mission(); },
                ThrowsMessage<rpc::timeout>(StrEq(calling_text(kShort, "start_mission"))));
    EXPECT_GE(elapsed_since(start), kShort);
}

// The server answers, waits 100 ms and resets the connection. The client sleeps past that point,
// so its next request is written to a dead socket. The failed send must not surface as a socket
// error; that call and the one after it end in the ordinary time-out.
TEST_F(RpcClientTest, WritingIntoAResetConnectionLosesItQuietly) {
    sim->set_handler([](const Request& r) {
        Action action = testing::reply(r, mp::str("Forest"));
        action.writes.push_back("");  // only to wait `gap` before the reset
        action.gap = 100ms;
        action.then = Action::Then::reset;
        return action;
    });
    auto client = connect();
    EXPECT_EQ(client->get_current_world(), "Forest");
    std::this_thread::sleep_for(200ms);  // the reset has arrived, so the next send fails
    EXPECT_THAT([&] { client->get_current_world(); },
                ThrowsMessage<rpc::timeout>(StrEq(calling_text(kShort, "get_current_world"))));
    EXPECT_THAT([&] { client->get_current_world(); },
                ThrowsMessage<rpc::timeout>(StrEq(calling_text(kShort, "get_current_world"))));
}

// The server returns the request id as the result, so each thread can see whose reply it got. Ids
// come from one counter, so within a thread they must rise, though not by one; a reply handed to
// the wrong thread could break that order.
TEST_F(RpcClientTest, CallsFromSeveralThreadsAreSerialised) {
    sim->set_handler([](const Request& r) { return testing::reply(r, mp::integer(r.id)); });
    // A call may have to wait for those of the other threads, so the time-out is generous.
    auto client = connect(5000ms);
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            int last = 0;
            for (int i = 0; i < 200; ++i) {
                const int id = client->get_mission_state();
                if (id <= last) ++wrong;  // each thread sees its own ids rising
                last = id;
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(wrong.load(), 0);
    // Four threads with 200 calls each: no request was lost or sent twice.
    EXPECT_EQ(sim->requests().size(), 800u);
}

// ---- Connecting ----

TEST(RpcConnecting, NobodyListeningFailsEveryCallWithTheConnectingTimeout) {
    // Loopback refuses a connect to such a port at once, yet each call still waits its full
    // time-out instead of passing the refusal on.
    const std::uint16_t port = testing::unused_port();
    const auto start = Clock::now();
    rpc::RPCClient client("127.0.0.1", port, kShort);
    EXPECT_LT(elapsed_since(start), kShort);  // construction does not wait for the connect
    // The second round shows that a failed wait is not remembered as a shortcut: the next call
    // waits in full again.
    for (int i = 0; i < 2; ++i) {
        const auto call = Clock::now();
        EXPECT_THAT([&] { client.get_drone_state(); },
                    ThrowsMessage<rpc::timeout>(StrEq(connecting_text(kShort, port))));
        EXPECT_GE(elapsed_since(call), kShort);
    }
}

TEST(RpcConnecting, UnresolvableHostThrowsResolveAtConstruction) {
    // A label longer than 63 bytes is refused locally, without asking any
    // name server.
    const std::string host = std::string(64, 'a') + ".invalid";
    std::string text;
    try {
        // The name is looked up inside the constructor, so a bad host shows here and not at the
        // first call.
        rpc::RPCClient client(host, 1234);
        ADD_FAILURE() << "constructed";
    } catch (const std::system_error& e) {
        text = e.what();
    }
    // Checks just the start of the text, since the rest comes from the system and varies. If
    // nothing was thrown, text is empty and this fails too.
    EXPECT_EQ(text.rfind("resolve: ", 0), 0u) << text;
}

// A wait that times out while connecting must not cancel the connect. The same attempt stays
// pending, and once the server accepts again a later call finds the connection up.
TEST(RpcConnecting, DelayedConnectCompletesAfterAFailedWaitAndLaterCallsWork) {
    FakeSimulator::Options options;
    options.backlog = 0;
    options.accept_paused = true;
    FakeSimulator sim([](const Request& r) { return testing::reply(r, mp::str("up")); }, options);
    testing::RawConnection filler(sim.port());  // takes the queue's only slot: our SYN is dropped
    rpc::RPCClient client("127.0.0.1", sim.port(), kShort);
    EXPECT_THAT([&] { client.get_current_world(); },
                ThrowsMessage<rpc::timeout>(StrEq(connecting_text(kShort, sim.port()))));

    sim.resume_accept();  // the kernel's SYN retry now gets through
    std::string reply;
    // Linux repeats an unanswered SYN after about a second and again later if need be, so the loop
    // allows for many waits of 300 ms.
    const auto give_up = Clock::now() + 10s;
    while (reply.empty() && Clock::now() < give_up) {
        try {
            reply = client.get_current_world();
        } catch (const rpc::timeout& e) {
            // Until the connection is up, a failure must carry the connecting text, not the
            // calling one.
            EXPECT_EQ(e.what(), connecting_text(kShort, sim.port()));
        }
    }
    EXPECT_EQ(reply, "up");
    EXPECT_EQ(sim.request_ids(), (std::vector<std::int64_t>{1}));  // failed waits took no id
}

// Gives the same text as a refused connect: the caller learns just that the time ran out while
// connecting.
TEST(RpcConnecting, UnreachableHostFailsWithTheConnectingTimeout) {
    testing::Blackhole blackhole;
    rpc::RPCClient client("127.0.0.1", blackhole.port(), kShort);
    EXPECT_THAT([&] { client.start_mission(); },
                ThrowsMessage<rpc::timeout>(StrEq(connecting_text(kShort, blackhole.port()))));
}

// ---- Teardown: prompt, and no thread left behind ----

struct TeardownCase {
    const char* label;
    // Brings the client into the state in which it is then destroyed.
    void (*exercise)(rpc::RPCClient&, FakeSimulator&);
};
void PrintTo(const TeardownCase& c, std::ostream* os) { *os << c.label; }

// The values index the name table in teardown_name, so both must keep the same order.
enum class Target { simulator, blackhole, nobody };

class Teardown : public ::testing::TestWithParam<std::tuple<Target, TeardownCase>> {};

// Runs each client state against each kind of peer and checks that destroying the client is quick
// and ends its thread, even with a connect still pending or the connection lost.
TEST_P(Teardown, IsPromptAndJoinsTheThread) {
    const auto [target, c] = GetParam();
    FakeSimulator sim([](const Request& r) {
        if (r.method == "cancel_task") return testing::close_connection();
        return testing::reply(r, mp::nil());
    });
    // Simulator and black hole are both created in every case, before the threads are counted, so
    // their own threads do not disturb the comparison.
    testing::Blackhole blackhole;
    const std::uint16_t port = target == Target::simulator   ? sim.port()
                               : target == Target::blackhole ? blackhole.port()
                                                             : testing::unused_port();
    const int before = testing::thread_count();
    auto client = std::make_unique<rpc::RPCClient>("127.0.0.1", port, 100ms);
    // The thread starts with the constructor, not with the first call.
    EXPECT_EQ(testing::thread_count(), before + 1);  // the one I/O thread
    c.exercise(*client, sim);
    const auto start = Clock::now();
    client.reset();
    EXPECT_LT(elapsed_since(start), 500ms);
    // A thread that was detached instead of joined could still be counted here.
    EXPECT_EQ(testing::thread_count(), before);
}

// Leaves the client as constructed, possibly with its connect still in progress.
void untouched(rpc::RPCClient&, FakeSimulator&) {}
// Succeeds against the simulator. The other two targets end in a connecting time-out, which is
// expected and swallowed.
void one_call(rpc::RPCClient& client, FakeSimulator&) {
    try {
        client.start_mission();
    } catch (const rpc::timeout&) {
    }
}
// The simulator closes the connection on cancel_task, so the second round calls on a connection
// already lost. With the other targets both rounds time out while connecting.
void lost(rpc::RPCClient& client, FakeSimulator&) {
    for (int i = 0; i < 2; ++i) {
        try {
            client.cancel_task();
        } catch (const rpc::timeout&) {
        }
    }
}

// Joins the two parts into one name: Target::blackhole has the value 1 and picks "Blackhole",
// which with AfterACall gives "BlackholeAfterACall".
std::string teardown_name(const ::testing::TestParamInfo<std::tuple<Target, TeardownCase>>& info) {
    static const char* const targets[] = {"Simulator", "Blackhole", "Nobody"};
    return std::string(targets[static_cast<int>(std::get<0>(info.param))]) + std::get<1>(info.param).label;
}

// Combine pairs three targets with three states, which makes nine tests.
INSTANTIATE_TEST_SUITE_P(States, Teardown,
                         ::testing::Combine(::testing::Values(Target::simulator, Target::blackhole,
                                                              Target::nobody),
                                            ::testing::Values(TeardownCase{"Untouched", &untouched},
                                                              TeardownCase{"AfterACall", &one_call},
                                                              TeardownCase{"AfterLosingIt", &lost})),
                         teardown_name);

// ---- The layer above may cut every wait short ----

struct Interrupted {};

// Where a call blocks: each case sets the server up and makes one call that
// would wait the whole (long) time-out.
struct BlockedCase {
    const char* label;
    void (*call)(rpc::RPCClient&, FakeSimulator&);
    // False sends the client to the black hole and skips the warm-up call, so the case blocks
    // while connecting.
    bool server_reachable;
};
void PrintTo(const BlockedCase& c, std::ostream* os) { *os << c.label; }

class InterruptedWait : public ::testing::TestWithParam<BlockedCase> {};

// The client runs the given check again and again while it waits. An exception from the check must
// end the call at once, reach the caller with its type unchanged and leave the client usable.
TEST_P(InterruptedWait, EndsWithinASliceAndTheNextCallWorks) {
    FakeSimulator sim([](const Request& r) {
        if (r.method == "get_current_world") return testing::reply(r, mp::str("Forest"));
        if (r.method == "cancel_task") return testing::close_connection();
        if (r.method == "load_world") return testing::reply(r, mp::boolean(true));
        return testing::no_reply();
    });
    testing::Blackhole blackhole;
    std::atomic<bool> interrupt{false};
    std::atomic<int> checks{0};
    // This constructor takes a ready transport, the time-out and the check to run during waits.
    rpc::RPCClient client(rpc::connect_socket_transport(
                              "127.0.0.1", GetParam().server_reachable ? sim.port() : blackhole.port()),
                          5000ms, [&] {
                              ++checks;
                              if (interrupt) throw Interrupted{};
                          });
    if (GetParam().server_reachable) {
        // Gets the connection up first, so that the case blocks at its own stage and not while
        // connecting.
        EXPECT_EQ(client.get_current_world(), "Forest");
    }

    interrupt = true;
    const auto start = Clock::now();
    EXPECT_THROW(GetParam().call(client, sim), Interrupted);
    // Without the interruption the call would take the whole 5000 ms, so the bound tells the two
    // apart with room to spare.
    EXPECT_LT(elapsed_since(start), 1000ms);  // one slice is 100 ms
    EXPECT_GE(checks.load(), 1);
    // Has to be cleared first, or the check would throw into the call below as well.
    interrupt = false;
    // The follow-up runs just for this case: in the others the connection is not up, is lost, or
    // has a server that stopped reading. It matches the label text, so renaming that case would
    // silently skip the check.
    if (std::string(GetParam().label) == "Reply") {
        // The interrupted call's reply would be late; the next call gets its own.
        EXPECT_EQ(client.get_current_world(), "Forest");
    }
}

INSTANTIATE_TEST_SUITE_P(
    Waits, InterruptedWait,
    ::testing::Values(
        BlockedCase{"Connecting", [](rpc::RPCClient& c, FakeSimulator&) { c.start_mission(); }, false},
        BlockedCase{"Reply", [](rpc::RPCClient& c, FakeSimulator&) { c.start_mission(); }, true},
        BlockedCase{"WaitingOutALostConnection", [](rpc::RPCClient& c, FakeSimulator&) { c.cancel_task(); },
                    true},
        BlockedCase{"Sending",
                    [](rpc::RPCClient& c, FakeSimulator& sim) {
                        // Reading stops before the big request goes out, so the send cannot finish
                        // and the call blocks there.
                        sim.pause_reading();
                        c.load_world(std::string(8 * 1024 * 1024, 'h'));  // more than the socket buffers hold
                    },
                    true}),
    [](const auto& info) { return std::string(info.param.label); });

// The check makes a call on the client that is running it. A client that simply queued calls would
// wait for itself forever, so the inner call must be refused, and its exception leaves through the
// outer call.
TEST(InterruptionCheck, ACallFromTheCheckFailsInsteadOfDeadlocking) {
    FakeSimulator sim([](const Request& r) {
        // No reply keeps the outer call waiting long enough for the check to run.
        if (r.method == "start_mission") return testing::no_reply();
        return testing::reply(r, mp::str("Forest"));
    });
    // The check needs the client's address before the client exists, so it goes through this
    // pointer, which is set before the first call.
    rpc::RPCClient* self = nullptr;
    rpc::RPCClient client(rpc::connect_socket_transport("127.0.0.1", sim.port()), 5000ms,
                          [&] { self->get_current_world(); });
    self = &client;
    EXPECT_EQ(client.get_current_world(), "Forest");  // the check's own call is not checked again
    EXPECT_THAT([&] { client.start_mission(); },
                ThrowsMessage<std::runtime_error>(HasSubstr("while another one waits on the same thread")));
}

// ---- The real 10 s time-out, with its exact texts ----

TEST(RpcTimeoutSlow, NobodyListening) {
    // No time-out is passed to the constructor, so this test pins down the default. The expected
    // text is written out here instead of built by connecting_text, so it checks the wording
    // independently.
    const std::uint16_t port = testing::unused_port();
    rpc::RPCClient client("127.0.0.1", port);
    const auto start = Clock::now();
    EXPECT_THAT(
        [&] { client.get_drone_state(); },
        ThrowsMessage<rpc::timeout>(
            StrEq("rpc::timeout: Timeout of 10000ms while connecting to 127.0.0.1:" + std::to_string(port))));
    EXPECT_GE(elapsed_since(start), 10000ms);
}

// The counterpart for a connected client: the same default wait, but the text names the function
// instead of the address.
TEST(RpcTimeoutSlow, NoReply) {
    FakeSimulator sim([](const Request&) { return testing::no_reply(); });
    rpc::RPCClient client("127.0.0.1", sim.port());
    const auto start = Clock::now();
    EXPECT_THAT([&] { client.get_drone_state(); },
                ThrowsMessage<rpc::timeout>(
                    StrEq("rpc::timeout: Timeout of 10000ms while calling RPC function 'get_drone_state'")));
    EXPECT_GE(elapsed_since(start), 10000ms);
}

}  // namespace
}  // namespace veskari
