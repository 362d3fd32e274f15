#include "core/handles.hpp"
#include "python/casters.hpp"
#include "python/registration.hpp"

namespace py = pybind11;

namespace veskari::python {

// Step C: Mission, then MissionInfo. The mission state and the metrics are
// for the benchmark run only and stay unbound.
void bind_mission(py::module_& module) {
    py::class_<Mission>(module, "Mission")
        .def("get_mission_info", checked_method(&Mission::get_mission_info))
        .def("start", checked_method(&Mission::start));

    py::class_<MissionInfo> mission_info(module, "MissionInfo");
    mission_info.def(py::init<>());
    def_vector3_property(mission_info, "start_position", &MissionInfo::start_position);
    def_vector3_property(mission_info, "end_position", &MissionInfo::end_position);
    mission_info.def_readwrite("goal_heading", &MissionInfo::goal_heading)
        .def_readwrite("mission_time", &MissionInfo::mission_time);
}

}  // namespace veskari::python
