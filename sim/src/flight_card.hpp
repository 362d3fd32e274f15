#pragma once
// What a flight's metrics say about the flight model that flew it: the
// rotors' work and the fidelity card (simulator version, airframe and its
// digest, physics step, controller limits, wind model, latency).
#include "disturbance.hpp"
#include "quadrotor.hpp"

#include <nlohmann/json.hpp>
#include <string>

namespace vsim {

// Adds "energy" and "fidelity" to a flight's metrics; `latency` is the
// --latency setting the flight flew with.
void add_flight_record(nlohmann::json& metrics, const Quadrotor& quad, const Disturbances& dist,
                       const std::string& latency);

}  // namespace vsim
