#pragma once
// The one connection to a simulator, with one method per remote procedure.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "rpc/encoding.hpp"
#include "rpc/errors.hpp"
#include "rpc/interruption.hpp"
#include "rpc/reply_records.hpp"

namespace veskari::rpc {

class Transport;  // the bytes: sockets, or a test's memory (transport.hpp)
struct Wait;

class RPCClient {
public:
    // Resolves host and port on the calling thread (std::system_error "resolve: ..."
    // on failure), starts the connect in the background and returns at once.
    // Waits are bounded by config::kTimeout and cut short by the process-wide
    // interruption check.
    RPCClient(const std::string& host, std::uint16_t port);
    // Same, with another bound for both waits. Only the native tests use this.
    RPCClient(const std::string& host, std::uint16_t port, std::chrono::milliseconds timeout);
    // Over any transport, with its own bound and interruption check.
    RPCClient(std::unique_ptr<Transport> transport, std::chrono::milliseconds timeout,
              InterruptionCheck interruption = {});
    // Ends the transport: for sockets, stops the I/O thread, joins it and
    // closes the socket. Sends nothing.
    ~RPCClient();

    RPCClient(const RPCClient&) = delete;
    RPCClient& operator=(const RPCClient&) = delete;

    std::vector<std::string> get_available_worlds();
    std::string get_current_world();
    bool load_world(const std::string& world_name);
    std::vector<std::string> get_procedural_locations();
    void set_procedural_location(const std::string& location, float radius, std::int32_t seed);
    std::vector<std::string> get_available_missions();
    bool load_mission(const std::string& mission_name);
    RPCMissionInfo get_mission_info();
    void start_mission();
    std::int32_t get_mission_state();
    std::string get_metric_results();
    void cancel_task();
    std::vector<std::string> get_camera_names();
    RPCImage get_image(const std::string& camera_name);
    RPCDroneState get_drone_state();
    void set_reference_thrust(float throttle_1, float throttle_2, float throttle_3, float throttle_4);
    void set_reference_rate(float roll_rate, float pitch_rate, float yaw_rate, float z);
    void set_reference_attitude(float roll, float pitch, float yaw, float z);
    void set_reference_velocity(float vx, float vy, float vz, float yaw);
    void set_reference_position(float x, float y, float z, float yaw);

private:
    // One remote call. `decode` turns the reply's result object into the
    // method's result; it runs before the receive buffer is reused.
    template <typename Decode, typename... Args>
    auto call(std::string_view name, Decode&& decode, const Args&... args);
    void wait_for_connection();
    const msgpack::object& exchange(std::int32_t id, std::string_view name);
    [[noreturn]] void fail_after_loss(std::string_view name, const Wait& wait);
    [[noreturn]] void throw_call_timeout(std::string_view name) const;

    const std::unique_ptr<Transport> transport_;
    const std::chrono::milliseconds timeout_;
    const InterruptionCheck interruption_;

    std::mutex call_mutex_;  // one call at a time on the connection
    // The thread inside a call, so that a call made from within the
    // interruption check (a signal handler, say) fails instead of deadlocking.
    std::atomic<std::thread::id> caller_{};
    std::uint32_t next_id_ = 1;  // wraps as a signed 32-bit id
    encoding::Buffer out_;       // unsent request bytes; reused from call to call
};

}  // namespace veskari::rpc
