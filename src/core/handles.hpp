#pragma once
// Thin handles on one simulator connection. They cache nothing: every
// question goes to the simulator.
#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "core/records.hpp"
#include "rpc/rpc_client.hpp"

namespace veskari {

// A load that the simulator refused. Carries no message of its own.
class load_refused : public std::exception {
public:
    const char* what() const noexcept override { return "Unknown exception"; }
};

enum class MissionState : std::int32_t {
    NotStarted = 0,
    Starting = 1,
    Running = 2,
    Paused = 3,
    Failed = 4,
    Completed = 5,
    Unknown = 6,
};

class Mission {
public:
    explicit Mission(std::shared_ptr<rpc::RPCClient> rpc_client);

    MissionInfo get_mission_info();
    void start();
    MissionState get_mission_state();
    std::string get_metric_results();

private:
    std::shared_ptr<rpc::RPCClient> rpc_client;
};

class World {
public:
    World(std::shared_ptr<rpc::RPCClient> rpc_client, std::string name);

    std::string get_name() const;
    std::vector<std::string> get_procedural_locations();
    void set_procedural_location(const std::string& location, float radius, std::int32_t seed);
    std::vector<std::string> get_available_missions();
    Mission load_mission(const std::string& name);

private:
    std::string name;
    std::shared_ptr<rpc::RPCClient> rpc_client;
};

class Vehicle {
public:
    explicit Vehicle(std::shared_ptr<rpc::RPCClient> rpc_client);

    std::vector<std::string> get_available_cameras();
    ImageResult get_image(const std::string& camera);
    void apply_controller_reference(const ControllerReference& reference);
    VehicleState get_state();

private:
    std::shared_ptr<rpc::RPCClient> rpc_client;
};

class Client {
public:
    Client(const std::string& host, std::uint16_t port);
    // On a connection made elsewhere (an in-memory one in the native tests).
    explicit Client(std::shared_ptr<rpc::RPCClient> rpc_client);
    // Sends cancel_task and ignores any failure of it.
    ~Client();

    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    std::vector<std::string> get_available_worlds();
    World get_current_world();
    World load_world(const std::string& name);
    World reload_world();
    Vehicle get_vehicle();

private:
    std::shared_ptr<rpc::RPCClient> rpc_client;
};

}  // namespace veskari
