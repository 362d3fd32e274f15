#include "flight_card.hpp"

#include "mission.hpp"

#include <nlohmann/json.hpp>

namespace vsim {

void add_flight_record(nlohmann::json& j, const Quadrotor& quad, const Disturbances& dist,
                       const std::string& latency) {
    // Shaft work of the four rotors, sum of torque x speed, over the flight.
    j["energy"] = quad.state().energy;
    const Airframe& a = quad.model();
    j["fidelity"] = {{"simulator_version", VESKARI_SIM_VERSION},
                     {"airframe", a.preset},
                     {"airframe_sha256", a.sha256()},
                     {"physics_step", kPhysicsDt},
                     {"controller_limits", quad.limits().to_json(a)},
                     {"wind_model", dist.wind_model()},
                     {"latency", latency}};
}

}  // namespace vsim
