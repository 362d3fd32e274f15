#pragma once
// What a flight's metrics say about the flight model that flew it: the
// rotors' work and the fidelity card (simulator version, airframe and its
// digest, physics step, controller limits, wind model).
#include "disturbance.hpp"
#include "quadrotor.hpp"

#include <string>

namespace vsim {

// The metrics JSON text with "energy" and "fidelity" added.
std::string with_flight_record(const std::string& metrics, const Quadrotor& quad, const Disturbances& dist);

}  // namespace vsim
