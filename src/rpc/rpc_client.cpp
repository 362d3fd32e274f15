#include "rpc/rpc_client.hpp"

#include "rpc/connection.hpp"
#include "rpc/decoding.hpp"

namespace veskari::rpc {
namespace {

// For procedures whose reply is ignored: any reply, nil included, is fine.
void ignore(const msgpack::object&) {}

}  // namespace

using namespace decoding;

RPCClient::RPCClient(const std::string& host, std::uint16_t port)
    : RPCClient(host, port, config::kTimeout) {}

RPCClient::RPCClient(const std::string& host, std::uint16_t port, std::chrono::milliseconds timeout)
    : connection_(std::make_unique<Connection>(host, port, timeout)) {}

RPCClient::~RPCClient() = default;

std::vector<std::string> RPCClient::get_available_worlds() {
    return connection_->call("get_available_worlds", as_text_list);
}

std::string RPCClient::get_current_world() {
    return connection_->call("get_current_world", as_text);
}

bool RPCClient::load_world(const std::string& world_name) {
    return connection_->call("load_world", as_bool, world_name);
}

std::vector<std::string> RPCClient::get_procedural_locations() {
    return connection_->call("get_procedural_locations", as_text_list);
}

void RPCClient::set_procedural_location(const std::string& location, float radius, std::int32_t seed) {
    connection_->call("set_procedural_location", ignore, location, radius, seed);
}

std::vector<std::string> RPCClient::get_available_missions() {
    return connection_->call("get_available_missions", as_text_list);
}

bool RPCClient::load_mission(const std::string& mission_name) {
    return connection_->call("load_mission", as_bool, mission_name);
}

RPCMissionInfo RPCClient::get_mission_info() {
    return connection_->call("get_mission_info", as_mission_info);
}

void RPCClient::start_mission() {
    connection_->call("start_mission", ignore);
}

std::int32_t RPCClient::get_mission_state() {
    return connection_->call("get_mission_state", as_int);
}

std::string RPCClient::get_metric_results() {
    return connection_->call("get_metric_results", as_text);
}

void RPCClient::cancel_task() {
    connection_->call("cancel_task", ignore);
}

std::vector<std::string> RPCClient::get_camera_names() {
    return connection_->call("get_camera_names", as_text_list);
}

RPCImage RPCClient::get_image(const std::string& camera_name) {
    return connection_->call("get_image", as_image, camera_name);
}

RPCDroneState RPCClient::get_drone_state() {
    return connection_->call("get_drone_state", as_drone_state);
}

void RPCClient::set_reference_thrust(float throttle_1, float throttle_2, float throttle_3, float throttle_4) {
    connection_->call("set_reference_thrust", ignore, throttle_1, throttle_2, throttle_3, throttle_4);
}

void RPCClient::set_reference_rate(float roll_rate, float pitch_rate, float yaw_rate, float z) {
    connection_->call("set_reference_rate", ignore, roll_rate, pitch_rate, yaw_rate, z);
}

void RPCClient::set_reference_attitude(float roll, float pitch, float yaw, float z) {
    connection_->call("set_reference_attitude", ignore, roll, pitch, yaw, z);
}

void RPCClient::set_reference_velocity(float vx, float vy, float vz, float yaw) {
    connection_->call("set_reference_velocity", ignore, vx, vy, vz, yaw);
}

void RPCClient::set_reference_position(float x, float y, float z, float yaw) {
    connection_->call("set_reference_position", ignore, x, y, z, yaw);
}

}  // namespace veskari::rpc
