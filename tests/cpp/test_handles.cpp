// Client, World, Mission and Vehicle over an in-memory simulator: the
// procedures each method sends, the records filled from the replies, and how
// failures surface.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "core/handles.hpp"
#include "support/memory_simulator.hpp"
#include "support/msgpack_bytes.hpp"

namespace veskari {
namespace {

using testing::Action;
using ::testing::ElementsAre;
using testing::MemorySimulator;
using testing::Request;
using ::testing::StrEq;
using ::testing::ThrowsMessage;
namespace mp = testing::mp;

// Builds the bytes of a MessagePack array of 32-bit floats: a header with the count, then the
// values in order.
std::string floats(std::initializer_list<float> values) {
    std::string out = mp::array_header(values.size());
    for (const float value : values) out += mp::f32(value);
    return out;
}

// Answers like a simulator with one world and mission; `mission_state` and
// `load_result` can be changed by a test.
class HandlesTest : public ::testing::Test {
protected:
    // The handler reads the fixture's members when it answers, so a test can change a reply after
    // its Client exists.
    void SetUp() override {
        sim.set_handler([this](const Request& r) { return respond(r); });
    }

    Action respond(const Request& r) {
        if (r.method == "get_available_worlds")
            return testing::reply(r, mp::array({mp::str("W"), mp::str("V")}));
        if (r.method == "get_current_world") return testing::reply(r, mp::str(current_world));
        if (r.method == "load_world" || r.method == "load_mission")
            return testing::reply(r, mp::boolean(load_result));
        if (r.method == "get_procedural_locations") return testing::reply(r, mp::array({mp::str("L")}));
        if (r.method == "get_available_missions") return testing::reply(r, mp::array({mp::str("M")}));
        // Sent as a plain integer, so tests can also send codes that MissionState does not name.
        if (r.method == "get_mission_state") return testing::reply(r, mp::integer(mission_state));
        if (r.method == "get_metric_results") return testing::reply(r, mp::str(R"({"b": 1})"));
        if (r.method == "get_camera_names") return testing::reply(r, mp::array({mp::str("front")}));
        // The values differ from one another, so swapped fields would show. 1e300 is beyond the
        // range of a 32-bit float and would not survive narrowing.
        if (r.method == "get_mission_info") {
            return testing::reply(r, mp::array({mp::f32(1), mp::f32(2), mp::f32(3), mp::f32(4), mp::f32(5),
                                                mp::f32(6), mp::f32(0.5f), mp::f64(1e300)}));
        }
        // Value i is i + 0.25, which makes each of the 18 numbers tell its own position. Quarters
        // are exact in a float, so the test can compare with plain equality.
        if (r.method == "get_drone_state") {
            std::string state = mp::array_header(18);
            for (int i = 0; i < 18; ++i) state += mp::f32(static_cast<float>(i) + 0.25f);
            return testing::reply(r, state);
        }
        // The width uses the two-byte integer form and the height the one-byte form, so the reader
        // has to accept either encoding. The pixels come as binary data, not as text.
        if (r.method == "get_image") {
            return testing::reply(r, mp::array({mp::u16(2), mp::fixint(1),
                                                mp::bin(std::string("\x01\x02\x03\x04\x05\x06", 6))}));
        }
        // Covers procedures without a result, among them start_mission, the set-points and
        // cancel_task.
        return testing::reply(r, mp::nil());
    }

    // The requests since the last call, without the Client's cancel_task.
    std::vector<std::string> sent() {
        // Leaves out cancel_task, which comes from the end of a Client and not from the method
        // under test. It clears the log as well, so a second call returns only newer requests.
        std::vector<std::string> names;
        for (const auto& name : sim.names()) {
            if (name != "cancel_task") names.push_back(name);
        }
        sim.clear_log();
        return names;
    }

    MemorySimulator sim;
    std::string current_world = "W";
    // Applies to worlds and missions alike.
    bool load_result = true;
    // Code 2 is MissionState::Running.
    std::int64_t mission_state = 2;
};

TEST_F(HandlesTest, ClientLoadsWorldsAndMakesVehiclesWithoutCalls) {
    Client client(sim.client());
    EXPECT_THAT(client.get_available_worlds(), ElementsAre("W", "V"));
    EXPECT_EQ(client.get_current_world().get_name(), "W");
    EXPECT_EQ(client.load_world("V").get_name(), "V");
    Vehicle vehicle = client.get_vehicle();
    // get_vehicle was called too but left no request: the handle is made locally.
    EXPECT_THAT(sent(), ElementsAre("get_available_worlds", "get_current_world", "load_world"));
}

TEST_F(HandlesTest, ReloadAsksForTheCurrentWorldThenLoadsExactlyThatName) {
    current_world = "";  // an empty name is passed on as it is
    Client client(sim.client());
    EXPECT_EQ(client.reload_world().get_name(), "");
    const auto requests = sim.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].method, "get_current_world");
    // A request is an array of message type 0, id, procedure and arguments. Ids start at 1 for a
    // connection, so the load that follows the query has id 2.
    EXPECT_EQ(requests[1].raw,
              mp::array({mp::fixint(0), mp::fixint(2), mp::str("load_world"), mp::array({mp::str("")})}));
}

// A refused load throws a message-less exception and makes no handle.
struct RefusedLoad {
    const char* label;
    // A plain function pointer, which the lambdas below convert to because they capture nothing.
    // Each gets both handles and uses the one it needs.
    void (*load)(Client&, World&);
};
void PrintTo(const RefusedLoad& c, std::ostream* os) { *os << c.label; }

class RefusedLoadTest : public HandlesTest, public ::testing::WithParamInterface<RefusedLoad> {};

TEST_P(RefusedLoadTest, ThrowsUnknownException) {
    Client client(sim.client());
    // Loaded while loads still succeed, since the mission case needs a World to call; refusals
    // begin with the next line.
    World world = client.load_world("W");
    load_result = false;
    // The type is checked along with the text, so a caller can catch a refusal apart from RPC
    // errors.
    EXPECT_THAT([&] { GetParam().load(client, world); },
                ThrowsMessage<load_refused>(StrEq("Unknown exception")));
}

INSTANTIATE_TEST_SUITE_P(
    Loads, RefusedLoadTest,
    ::testing::Values(RefusedLoad{"LoadWorld", [](Client& c, World&) { c.load_world("W"); }},
                      RefusedLoad{"ReloadWorld", [](Client& c, World&) { c.reload_world(); }},
                      RefusedLoad{"LoadMission", [](Client&, World& w) { w.load_mission("M"); }}),
    [](const auto& info) { return std::string(info.param.label); });

TEST_F(HandlesTest, WorldSendsItsArgumentsAndNeverItsName) {
    Client client(sim.client());
    World world = client.load_world("W");
    // Clears the log but not the id counter. load_world had id 1, so the four calls below have ids
    // 2 to 5, and the second and fourth carry 3 and 5.
    sim.clear_log();
    EXPECT_THAT(world.get_procedural_locations(), ElementsAre("L"));
    world.set_procedural_location("L", 0.1f, -7);
    EXPECT_THAT(world.get_available_missions(), ElementsAre("M"));
    world.load_mission("M");
    const auto requests = sim.requests();
    // Stops the test here if the count is wrong, because the lines below index into the list.
    ASSERT_EQ(requests.size(), 4u);
    // The location's arguments go out as text, a 32-bit float and an integer, with no world name
    // among them. 0.1 is not widened to 64 bits, which would change the bytes.
    EXPECT_EQ(requests[1].raw, mp::array({mp::fixint(0), mp::fixint(3), mp::str("set_procedural_location"),
                                          mp::array({mp::str("L"), mp::f32(0.1f), mp::fixint(-7)})}));
    EXPECT_EQ(requests[3].raw,
              mp::array({mp::fixint(0), mp::fixint(5), mp::str("load_mission"), mp::array({mp::str("M")})}));
}

// Pairs the code the simulator sends with the state the Mission must return.
class MissionStateTest : public HandlesTest,
                         public ::testing::WithParamInterface<std::pair<std::int64_t, MissionState>> {};

TEST_P(MissionStateTest, CodesOutsideZeroToFiveAreUnknown) {
    mission_state = GetParam().first;
    Client client(sim.client());
    Mission mission = client.load_world("W").load_mission("M");
    EXPECT_EQ(mission.get_mission_state(), GetParam().second);
}

// Tests both sides of the valid range, 0 and 5 inside, -1 and 6 just outside, and the extremes of
// a 32-bit integer, which must also become Unknown without an error.
INSTANTIATE_TEST_SUITE_P(
    Codes, MissionStateTest,
    ::testing::Values(std::make_pair(0, MissionState::NotStarted), std::make_pair(3, MissionState::Paused),
                      std::make_pair(4, MissionState::Failed), std::make_pair(5, MissionState::Completed),
                      std::make_pair(6, MissionState::Unknown), std::make_pair(-1, MissionState::Unknown),
                      std::make_pair(std::numeric_limits<std::int32_t>::min(), MissionState::Unknown),
                      std::make_pair(std::numeric_limits<std::int32_t>::max(), MissionState::Unknown)));

TEST_F(HandlesTest, MissionFillsItsRecordsFromTheReplies) {
    Client client(sim.client());
    Mission mission = client.load_world("W").load_mission("M");
    const MissionInfo info = mission.get_mission_info();
    EXPECT_EQ(info.start_position, Vector3(1, 2, 3));
    EXPECT_EQ(info.end_position, Vector3(4, 5, 6));
    EXPECT_EQ(info.goal_heading, 0.5f);
    EXPECT_EQ(info.mission_time, 1e300);  // all 64 bits kept
    // The metrics text comes back exactly as sent, with its space; Mission does not parse it.
    EXPECT_EQ(mission.get_metric_results(), R"({"b": 1})");
    mission.start();
    // start returns nothing to compare, so the request log is what shows that the call was made.
    EXPECT_EQ(sim.names().back(), "start_mission");
}

TEST_F(HandlesTest, VehicleFillsItsRecordsFromTheReplies) {
    Client client(sim.client());
    Vehicle vehicle = client.get_vehicle();
    EXPECT_THAT(vehicle.get_available_cameras(), ElementsAre("front"));
    const VehicleState state = vehicle.get_state();
    // Pointers to members, listed in the order in which the reply holds the vectors, so the loop
    // can check field f against numbers 3f to 3f + 2.
    const Vector3 VehicleState::*fields[] = {&VehicleState::position,     &VehicleState::velocity,
                                             &VehicleState::acceleration, &VehicleState::orientation,
                                             &VehicleState::angularRate,  &VehicleState::angularAcceleration};
    for (int f = 0; f < 6; ++f) {
        // For f = 2, the acceleration, this gives 6.25, so the vector must be (6.25, 7.25, 8.25).
        const float first = 3.0f * static_cast<float>(f) + 0.25f;
        EXPECT_EQ(state.*fields[f], Vector3(first, first + 1, first + 2)) << "field " << f;
    }
    const ImageResult image = vehicle.get_image("front");
    EXPECT_EQ(image.width, 2u);
    EXPECT_EQ(image.height, 1u);
    EXPECT_THAT(image.data, ElementsAre(1, 2, 3, 4, 5, 6));
    // Id 3 because the cameras and the state were asked for first; making the vehicle used up no
    // id.
    EXPECT_EQ(sim.requests().back().raw,
              mp::array({mp::fixint(0), mp::fixint(3), mp::str("get_image"), mp::array({mp::str("front")})}));
}

// Each set-point class goes to its procedure with its four fields in order.
struct SetPoint {
    // Serves both as the expected procedure and as the name of the test case.
    const char* procedure;
    // shared_ptr keeps the concrete class's deleter: the base has no virtual destructor.
    std::shared_ptr<ControllerReference> (*make)();
};
void PrintTo(const SetPoint& c, std::ostream* os) { *os << c.procedure; }

// Fields 1.5, 3.0, 4.5, 6.0 in declaration order.
template <typename Reference, float Reference::*A, float Reference::*B, float Reference::*C,
          float Reference::*D>
std::shared_ptr<ControllerReference> filled() {
    // The members are template arguments, so one function serves classes that share no common
    // field names, and a renamed or removed field fails to compile. The four values differ, so an
    // exchanged pair would change the bytes.
    auto reference = std::make_shared<Reference>();
    (*reference).*A = 1.5f;
    (*reference).*B = 3.0f;
    (*reference).*C = 4.5f;
    (*reference).*D = 6.0f;
    return reference;
}

class SetPointTest : public HandlesTest, public ::testing::WithParamInterface<SetPoint> {};

// Passes the object by its base class, so the choice of procedure has to come from the reference
// itself and not from the static type.
TEST_P(SetPointTest, SendsFourFloat32InFieldOrder) {
    Client client(sim.client());
    const auto reference = GetParam().make();
    client.get_vehicle().apply_controller_reference(*reference);
    const auto requests = sim.requests();
    ASSERT_EQ(requests.size(), 1u);
    // The four floats are the argument list itself, not one array argument within it.
    EXPECT_EQ(requests[0].raw, mp::array({mp::fixint(0), mp::fixint(1), mp::str(GetParam().procedure),
                                          floats({1.5f, 3.0f, 4.5f, 6.0f})}));
}

// The last field differs between the classes: rate and attitude end with z, velocity and position
// with yaw. The member lists spell out the order in which the fields must be sent.
INSTANTIATE_TEST_SUITE_P(
    Classes, SetPointTest,
    ::testing::Values(
        SetPoint{"set_reference_thrust",
                 &filled<ThrottleControllerReference, &ThrottleControllerReference::throttle_1,
                         &ThrottleControllerReference::throttle_2, &ThrottleControllerReference::throttle_3,
                         &ThrottleControllerReference::throttle_4>},
        SetPoint{"set_reference_rate",
                 &filled<RateControllerReference, &RateControllerReference::roll_rate,
                         &RateControllerReference::pitch_rate, &RateControllerReference::yaw_rate,
                         &RateControllerReference::z>},
        SetPoint{"set_reference_attitude",
                 &filled<AttitudeControllerReference, &AttitudeControllerReference::roll,
                         &AttitudeControllerReference::pitch, &AttitudeControllerReference::yaw,
                         &AttitudeControllerReference::z>},
        SetPoint{"set_reference_velocity",
                 &filled<VelocityControllerReference, &VelocityControllerReference::vx,
                         &VelocityControllerReference::vy, &VelocityControllerReference::vz,
                         &VelocityControllerReference::yaw>},
        SetPoint{"set_reference_position",
                 &filled<PositionControllerReference, &PositionControllerReference::x,
                         &PositionControllerReference::y, &PositionControllerReference::z,
                         &PositionControllerReference::yaw>}),
    [](const auto& info) { return std::string(info.param.procedure); });

// Reports a type code that belongs to none of the set-point classes above.
class OddReference final : public ControllerReference {
public:
    ControllerReferenceType get_type() const override { return static_cast<ControllerReferenceType>(9); }
};

TEST_F(HandlesTest, AnotherTypeCodeSendsNothing) {
    Client client(sim.client());
    client.get_vehicle().apply_controller_reference(OddReference());
    // The call returns normally and sends nothing. The Client is still alive at this point, so
    // there is no cancel_task in the log either.
    EXPECT_TRUE(sim.requests().empty());
}

// World, Mission and Vehicle must share ownership of the connection and not refer back to the
// Client that made them.
TEST_F(HandlesTest, HandlesKeepTheConnectionAfterTheirClientIsGone) {
    auto client = std::make_unique<Client>(sim.client());
    World world = client->load_world("W");
    Mission mission = world.load_mission("M");
    Vehicle vehicle = client->get_vehicle();
    client.reset();
    // Proves that the Client has really ended before the handles are used again.
    EXPECT_EQ(sim.names().back(), "cancel_task");
    EXPECT_THAT(world.get_available_missions(), ElementsAre("M"));
    EXPECT_EQ(mission.get_mission_state(), MissionState::Running);
    EXPECT_THAT(vehicle.get_available_cameras(), ElementsAre("front"));
}

TEST_F(HandlesTest, RemoteFailuresPassThroughUnchanged) {
    // Replaces the handler from SetUp. A reply of the wrong type, an error reply and no reply at
    // all lead to three different exceptions.
    sim.set_handler([](const Request& r) {
        if (r.method == "get_mission_state") return testing::reply(r, mp::str("not a number"));
        if (r.method == "get_camera_names") return testing::reply_error(r, mp::str("no cameras"));
        return testing::no_reply();
    });
    Client client(sim.client());
    // Built straight from a connection of its own, because under this handler a load would get no
    // reply.
    Mission mission(sim.client());
    EXPECT_THAT([&] { mission.get_mission_state(); }, ThrowsMessage<rpc::type_error>(StrEq("bad cast")));
    EXPECT_THAT([&] { client.get_vehicle().get_available_cameras(); },
                ThrowsMessage<rpc::rpc_error>(StrEq("rpc::rpc_error during call")));
    // The timeout comes from the simulator's default client, which is why the message names 50ms
    // although the test sets no value.
    EXPECT_THAT([&] { client.get_available_worlds(); },
                ThrowsMessage<rpc::timeout>(StrEq(
                    "rpc::timeout: Timeout of 50ms while calling RPC function 'get_available_worlds'")));
}

// The Client's end sends cancel_task and ignores any failure of it.
struct CancelCase {
    const char* label;
    // A function pointer again, so the answers cannot hold state of their own.
    Action (*answer)(const Request&);
    // False means that no connection is made, and then no request may reach the simulator.
    bool reachable;
};
void PrintTo(const CancelCase& c, std::ostream* os) { *os << c.label; }

// Does not use HandlesTest, since each case needs a simulator with its own answer to cancel_task.
class ClientEnd : public ::testing::TestWithParam<CancelCase> {};

TEST_P(ClientEnd, SendsCancelTaskAndIgnoresItsFailure) {
    MemorySimulator sim([](const Request& r) { return GetParam().answer(r); });
    sim.set_reachable(GetParam().reachable);
    // The short timeout limits how long the case without a reply has to wait.
    auto client = std::make_unique<Client>(sim.client(std::chrono::milliseconds(5)));
    EXPECT_NO_THROW(client.reset());
    // cancel_task must be the only request, sent once: a failure is ignored and not retried.
    EXPECT_EQ(sim.names(),
              GetParam().reachable ? std::vector<std::string>{"cancel_task"} : std::vector<std::string>{});
}

// Besides the normal reply, the cases take the call through its ways of failing: an error,
// silence, a lost connection and none to begin with. The answer given for the last case is not
// used.
INSTANTIATE_TEST_SUITE_P(
    Replies, ClientEnd,
    ::testing::Values(
        CancelCase{"Nil", [](const Request& r) { return testing::reply(r, mp::nil()); }, true},
        CancelCase{"ErrorReply", [](const Request& r) { return testing::reply_error(r, mp::str("x")); },
                   true},
        CancelCase{"NoReply", [](const Request&) { return testing::no_reply(); }, true},
        CancelCase{"ConnectionDrops", [](const Request&) { return testing::close_connection(); }, true},
        CancelCase{"NeverConnected", [](const Request&) { return testing::no_reply(); }, false}),
    [](const auto& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace veskari
