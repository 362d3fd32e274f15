#pragma once
// The four registration steps, run in this order by the module entry, after
// the failure handling that every bound function shares.
#include <pybind11/pybind11.h>

namespace veskari::python {

void install_failure_handling(pybind11::module_& module);  // translations, Ctrl-C in waits
void bind_client_and_world(pybind11::module_& module);     // step A: Client, World
void bind_vehicle_and_records(pybind11::module_& module);  // step B: Vehicle ... VehicleState
void bind_mission(pybind11::module_& module);              // step C: Mission, MissionInfo
void bind_benchmarking(pybind11::module_& module);         // step D: descriptions, interface

}  // namespace veskari::python
