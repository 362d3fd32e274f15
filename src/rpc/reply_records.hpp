/*
 * Gives RPCClient's getters results to return by value, which stay usable after the reply they
 * were decoded from is released.
 */
#pragma once
// Reply records: plain values whose members stand in wire order.
#include <cstdint>
#include <vector>

namespace veskari::rpc {

struct RPCDroneState {
    float position_x = 0, position_y = 0, position_z = 0;
    float velocity_x = 0, velocity_y = 0, velocity_z = 0;
    float acceleration_x = 0, acceleration_y = 0, acceleration_z = 0;
    float orientation_x = 0, orientation_y = 0, orientation_z = 0;
    float angular_rate_x = 0, angular_rate_y = 0, angular_rate_z = 0;
    float angular_acceleration_x = 0, angular_acceleration_y = 0, angular_acceleration_z = 0;
};

struct RPCMissionInfo {
    float start_x = 0, start_y = 0, start_z = 0;
    float end_x = 0, end_y = 0, end_z = 0;
    float goal_heading = 0;
    // A double, unlike the seven floats before it.
    double mission_time = 0;
};

struct RPCImage {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    // Owns its bytes: a parsed binary points into the receive buffer, and call() releases that
    // message before get_image() returns.
    std::vector<std::uint8_t> data;
};

}  // namespace veskari::rpc
