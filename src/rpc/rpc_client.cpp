// The call path of the RPC link, above any transport: wait for the
// connection, number and encode the request, send it, and pick our response
// out of whatever arrives, turning each outcome into the link's exceptions.
#include "rpc/rpc_client.hpp"

#include <stdexcept>
#include <thread>

#include "rpc/config.hpp"
#include "rpc/decoding.hpp"
#include "rpc/reply_stream.hpp"
#include "rpc/socket_transport.hpp"
#include "rpc/transport.hpp"

namespace veskari::rpc {
namespace {

// For procedures whose reply is ignored: any reply, nil included, is fine.
void ignore(const msgpack::object&) {}

// Frees the reply once it is decoded, or decoding threw.
struct ReleaseMessage {
    Transport& transport;
    ~ReleaseMessage() { transport.release_message(); }
};

// Marks the calling thread as inside a call for the call's length.
struct InsideCall {
    explicit InsideCall(std::atomic<std::thread::id>& caller) : caller(caller) {
        caller.store(std::this_thread::get_id(), std::memory_order_relaxed);
    }
    ~InsideCall() { caller.store(std::thread::id(), std::memory_order_relaxed); }
    std::atomic<std::thread::id>& caller;
};

// Set while this thread runs the check before a call, so that a call made
// from inside the check is not checked again (and again).
thread_local bool checking_before_call = false;

struct CheckingBeforeCall {
    CheckingBeforeCall() { checking_before_call = true; }
    ~CheckingBeforeCall() { checking_before_call = false; }
};

}  // namespace

RPCClient::RPCClient(const std::string& host, std::uint16_t port) : RPCClient(host, port, config::kTimeout) {}

RPCClient::RPCClient(const std::string& host, std::uint16_t port, std::chrono::milliseconds timeout)
    : RPCClient(connect_socket_transport(host, port), timeout, interruption_check()) {}

RPCClient::RPCClient(std::unique_ptr<Transport> transport, std::chrono::milliseconds timeout,
                     InterruptionCheck interruption)
    : transport_(std::move(transport)), timeout_(timeout), interruption_(std::move(interruption)) {
    out_.reserve(config::kRequestBufferReserve);
}

RPCClient::~RPCClient() = default;

template <typename Decode, typename... Args>
auto RPCClient::call(std::string_view name, Decode&& decode, const Args&... args) {
    // Also between calls that never wait: a loop of quick calls made from
    // native code (a run with a built-in hook) must stop when asked.
    if (interruption_ && !checking_before_call) {
        const CheckingBeforeCall checking;
        interruption_();
    }
    wait_for_connection();
    if (caller_.load(std::memory_order_relaxed) == std::this_thread::get_id()) {
        throw std::runtime_error(
            "rpc: a call on this connection was made while another one waits on the same thread");
    }
    std::lock_guard<std::mutex> lock(call_mutex_);
    const InsideCall inside(caller_);
    const std::int32_t id = static_cast<std::int32_t>(next_id_++);
    encoding::put_request(out_, id, name, args...);
    const msgpack::object& result = exchange(id, name);
    ReleaseMessage release{*transport_};
    return decode(result);
}

void RPCClient::wait_for_connection() {
    const Wait wait{Clock::now() + timeout_, &interruption_};
    if (!transport_->wait_until_connected(wait)) {
        throw timeout("Timeout of " + std::to_string(timeout_.count()) + "ms while connecting to " +
                      transport_->host() + ":" + std::to_string(transport_->port()));
    }
}

// Sends the request in out_ and returns the result of the response to `id`,
// which stays valid until the transport's release_message().
const msgpack::object& RPCClient::exchange(std::int32_t id, std::string_view name) {
    const Wait wait{Clock::now() + timeout_, &interruption_};
    // A send or receive that did not succeed ends the call.
    const auto end_call_unless_ok = [&](Transport::Status status) {
        if (status == Transport::Status::timed_out) throw_call_timeout(name);
        if (status == Transport::Status::lost) fail_after_loss(name, wait);
    };

    // Whatever is buffered came before this request went out, so none of it
    // can answer it: a late reply, or one the peer sent before it was asked.
    while (transport_->buffered_message() != nullptr) transport_->release_message();

    end_call_unless_ok(transport_->send(out_, wait));

    for (;;) {
        const msgpack::object* message = nullptr;
        end_call_unless_ok(transport_->receive(message, wait));
        // Late replies to calls that timed out, and anything that is not a
        // response, are dropped here.
        if (!reply_stream::is_response_to(*message, id)) {
            transport_->release_message();
            continue;
        }
        const msgpack::object& error = message->via.array.ptr[2];
        if (error.type != msgpack::type::NIL) {
            auto copy = std::make_shared<msgpack::object_handle>(reply_stream::copy_object(error));
            transport_->release_message();
            throw rpc_error(std::string(name), std::move(copy));
        }
        return message->via.array.ptr[3];
    }
}

void RPCClient::fail_after_loss(std::string_view name, const Wait& wait) {
    // A lost connection still reports the call time-out, so it waits it out.
    out_.clear();
    while (!wait.expired()) {
        std::this_thread::sleep_until(wait.slice_end());
        if (!wait.expired()) wait.check();
    }
    throw_call_timeout(name);
}

void RPCClient::throw_call_timeout(std::string_view name) const {
    throw timeout("Timeout of " + std::to_string(timeout_.count()) + "ms while calling RPC function '" +
                  std::string(name) + "'");
}

std::vector<std::string> RPCClient::get_available_worlds() {
    return call("get_available_worlds", decoding::as_text_list);
}

std::string RPCClient::get_current_world() { return call("get_current_world", decoding::as_text); }

bool RPCClient::load_world(const std::string& world_name) {
    return call("load_world", decoding::as_bool, world_name);
}

std::vector<std::string> RPCClient::get_procedural_locations() {
    return call("get_procedural_locations", decoding::as_text_list);
}

void RPCClient::set_procedural_location(const std::string& location, float radius, std::int32_t seed) {
    call("set_procedural_location", ignore, location, radius, seed);
}

std::vector<std::string> RPCClient::get_available_missions() {
    return call("get_available_missions", decoding::as_text_list);
}

bool RPCClient::load_mission(const std::string& mission_name) {
    return call("load_mission", decoding::as_bool, mission_name);
}

RPCMissionInfo RPCClient::get_mission_info() { return call("get_mission_info", decoding::as_mission_info); }

void RPCClient::start_mission() { call("start_mission", ignore); }

std::int32_t RPCClient::get_mission_state() { return call("get_mission_state", decoding::as_int); }

std::string RPCClient::get_metric_results() { return call("get_metric_results", decoding::as_text); }

void RPCClient::cancel_task() { call("cancel_task", ignore); }

std::vector<std::string> RPCClient::get_camera_names() {
    return call("get_camera_names", decoding::as_text_list);
}

RPCImage RPCClient::get_image(const std::string& camera_name) {
    return call("get_image", decoding::as_image, camera_name);
}

RPCDroneState RPCClient::get_drone_state() { return call("get_drone_state", decoding::as_drone_state); }

void RPCClient::set_reference_thrust(float throttle_1, float throttle_2, float throttle_3, float throttle_4) {
    call("set_reference_thrust", ignore, throttle_1, throttle_2, throttle_3, throttle_4);
}

void RPCClient::set_reference_rate(float roll_rate, float pitch_rate, float yaw_rate, float z) {
    call("set_reference_rate", ignore, roll_rate, pitch_rate, yaw_rate, z);
}

void RPCClient::set_reference_attitude(float roll, float pitch, float yaw, float z) {
    call("set_reference_attitude", ignore, roll, pitch, yaw, z);
}

void RPCClient::set_reference_velocity(float vx, float vy, float vz, float yaw) {
    call("set_reference_velocity", ignore, vx, vy, vz, yaw);
}

void RPCClient::set_reference_position(float x, float y, float z, float yaw) {
    call("set_reference_position", ignore, x, y, z, yaw);
}

}  // namespace veskari::rpc
