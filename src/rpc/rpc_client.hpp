#pragma once
// The one connection to a simulator, with one method per remote procedure.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "rpc/config.hpp"
#include "rpc/errors.hpp"
#include "rpc/reply_records.hpp"

namespace veskari::rpc {

class Connection;  // socket, I/O thread, request ids, buffers (rpc_client.cpp)

class RPCClient {
public:
    // Resolves host and port on the calling thread (std::system_error "resolve: ..."
    // on failure), starts the connect in the background and returns at once.
    RPCClient(const std::string& host, std::uint16_t port);
    // Same, with another bound for both waits. Only the native tests use this.
    RPCClient(const std::string& host, std::uint16_t port, std::chrono::milliseconds timeout);
    // Stops the I/O thread, joins it and closes the socket. Sends nothing.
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
    std::unique_ptr<Connection> connection_;
};

}  // namespace veskari::rpc
