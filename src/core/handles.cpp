/*
 * Turns calls on Client, World, Mission and Vehicle into remote calls on one simulator connection
 * and repacks the replies as plain records. The handles share that connection through a
 * shared_ptr, so a World, Mission or Vehicle can outlive the Client that made it. Control normally
 * runs from Client to a loaded World, then to a Mission, while a Vehicle comes straight from the
 * Client. A refused load becomes a load_refused exception; other failures of the connection pass
 * through as they were thrown, except in the Client destructor.
 */
#include "core/handles.hpp"

#include <exception>
#include <utility>

#include "rpc/interruption.hpp"

namespace veskari {

namespace {

Vector3 vector3(float x, float y, float z) { return Vector3(x, y, z); }

}  // namespace

// ---- Client ----------------------------------------------------------------

Client::Client(const std::string& host, std::uint16_t port)
    : rpc_client(std::make_shared<rpc::RPCClient>(host, port)) {}

Client::Client(std::shared_ptr<rpc::RPCClient> rpc_client) : rpc_client(std::move(rpc_client)) {}

// The cancel goes out even while other handles still hold the connection, so what they refer to
// may be stopped under them. Client cannot be copied, so one object sends it once.
Client::~Client() {
    // The simulator is told to drop whatever this client started. A destructor
    // must not throw, and a dead or never-made connection is no reason to;
    // an interrupted wait is handed on, to be raised again.
    try {
        rpc_client->cancel_task();
    } catch (...) {
        // std::current_exception() has to be taken inside this handler; after it, the pointer
        // would be null and the interruption lost.
        rpc::swallowed_interruption(std::current_exception());
    }
}

std::vector<std::string> Client::get_available_worlds() { return rpc_client->get_available_worlds(); }

World Client::get_current_world() { return World(rpc_client, rpc_client->get_current_world()); }

// The World is built only after the simulator has accepted the load, and it keeps the name that
// was asked for without querying it back.
World Client::load_world(const std::string& name) {
    if (!rpc_client->load_world(name)) {
        throw load_refused();
    }
    return World(rpc_client, name);
}

World Client::reload_world() {
    // The name is fetched before the load because it is both the argument of the load and the name
    // of the returned World.
    std::string name = rpc_client->get_current_world();
    if (!rpc_client->load_world(name)) {
        throw load_refused();
    }
    return World(rpc_client, std::move(name));
}

Vehicle Client::get_vehicle() { return Vehicle(rpc_client); }

// ---- World -----------------------------------------------------------------

World::World(std::shared_ptr<rpc::RPCClient> rpc_client, std::string name)
    : name(std::move(name)), rpc_client(std::move(rpc_client)) {}

// Answers from the stored string, not from the simulator: a World kept across a later load_world
// still reports its own name, though its other calls act on the shared connection.
std::string World::get_name() const { return name; }

std::vector<std::string> World::get_procedural_locations() { return rpc_client->get_procedural_locations(); }

// A benchmark trial calls this after load_world and before load_mission.
void World::set_procedural_location(const std::string& location, float radius, std::int32_t seed) {
    rpc_client->set_procedural_location(location, radius, seed);
}

std::vector<std::string> World::get_available_missions() { return rpc_client->get_available_missions(); }

// The Mission gets no name or id, only the connection, so an older Mission handle sends the same
// requests as a newer one.
Mission World::load_mission(const std::string& name) {
    if (!rpc_client->load_mission(name)) {
        throw load_refused();
    }
    return Mission(rpc_client);
}

// ---- Mission ---------------------------------------------------------------

Mission::Mission(std::shared_ptr<rpc::RPCClient> rpc_client) : rpc_client(std::move(rpc_client)) {}

MissionInfo Mission::get_mission_info() {
    const rpc::RPCMissionInfo reply = rpc_client->get_mission_info();
    MissionInfo info;
    info.mission_time = reply.mission_time;
    info.start_position = vector3(reply.start_x, reply.start_y, reply.start_z);
    info.end_position = vector3(reply.end_x, reply.end_y, reply.end_z);
    info.goal_heading = reply.goal_heading;
    return info;
}

void Mission::start() { rpc_client->start_mission(); }

MissionState Mission::get_mission_state() {
    const std::int32_t code = rpc_client->get_mission_state();
    // The range is checked before the cast, so codes 0 to 5 map to their enumerators, while -1 or
    // 7 gives Unknown. Unknown is neither Failed nor Completed, so the benchmark's tick loop keeps
    // going on it.
    if (code < static_cast<std::int32_t>(MissionState::NotStarted) ||
        code > static_cast<std::int32_t>(MissionState::Completed)) {
        return MissionState::Unknown;
    }
    return static_cast<MissionState>(code);
}

std::string Mission::get_metric_results() { return rpc_client->get_metric_results(); }

// ---- Vehicle ---------------------------------------------------------------

Vehicle::Vehicle(std::shared_ptr<rpc::RPCClient> rpc_client) : rpc_client(std::move(rpc_client)) {}

std::vector<std::string> Vehicle::get_available_cameras() { return rpc_client->get_camera_names(); }

ImageResult Vehicle::get_image(const std::string& camera) {
    // Not const, unlike the replies of get_mission_info and get_state: moving from a const vector
    // would silently copy the pixels.
    rpc::RPCImage reply = rpc_client->get_image(camera);
    ImageResult image;
    image.width = reply.width;
    image.height = reply.height;
    // The bytes were copied once out of the reply; hand that buffer over.
    image.data = std::move(reply.data);
    return image;
}

// get_type() picks the branch and the cast confirms it; a type code that disagrees with the
// object's class throws std::bad_cast before anything is sent.
void Vehicle::apply_controller_reference(const ControllerReference& reference) {
    switch (reference.get_type()) {
        case ControllerReferenceType::Throttle: {
            const auto& r = dynamic_cast<const ThrottleControllerReference&>(reference);
            rpc_client->set_reference_thrust(r.throttle_1, r.throttle_2, r.throttle_3, r.throttle_4);
            break;
        }
        case ControllerReferenceType::Rate: {
            const auto& r = dynamic_cast<const RateControllerReference&>(reference);
            rpc_client->set_reference_rate(r.roll_rate, r.pitch_rate, r.yaw_rate, r.z);
            break;
        }
        case ControllerReferenceType::Attitude: {
            const auto& r = dynamic_cast<const AttitudeControllerReference&>(reference);
            rpc_client->set_reference_attitude(r.roll, r.pitch, r.yaw, r.z);
            break;
        }
        // Here and for Position the fourth value is yaw, whereas Rate and Attitude pass z in that
        // place.
        case ControllerReferenceType::Velocity: {
            const auto& r = dynamic_cast<const VelocityControllerReference&>(reference);
            rpc_client->set_reference_velocity(r.vx, r.vy, r.vz, r.yaw);
            break;
        }
        case ControllerReferenceType::Position: {
            const auto& r = dynamic_cast<const PositionControllerReference&>(reference);
            rpc_client->set_reference_position(r.x, r.y, r.z, r.yaw);
            break;
        }
        default:
            // A code no set-point procedure takes: nothing to send.
            break;
    }
}

VehicleState Vehicle::get_state() {
    // One reply fills the whole record, so the fields are not gathered by separate calls between
    // which the simulator could move on.
    const rpc::RPCDroneState r = rpc_client->get_drone_state();
    VehicleState state;
    state.position = vector3(r.position_x, r.position_y, r.position_z);
    state.velocity = vector3(r.velocity_x, r.velocity_y, r.velocity_z);
    state.acceleration = vector3(r.acceleration_x, r.acceleration_y, r.acceleration_z);
    state.orientation = vector3(r.orientation_x, r.orientation_y, r.orientation_z);
    state.angularRate = vector3(r.angular_rate_x, r.angular_rate_y, r.angular_rate_z);
    state.angularAcceleration =
        vector3(r.angular_acceleration_x, r.angular_acceleration_y, r.angular_acceleration_z);
    return state;
}

}  // namespace veskari
