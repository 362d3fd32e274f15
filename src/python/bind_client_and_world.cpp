/*
 * Registers two handle classes with Python. Each named method goes through checked_method, which
 * takes self as a pointer, raises an empty RuntimeError when it is None, and otherwise forwards
 * the arguments to the native member function.
 */
#include <cstdint>
#include <string>

#include <pybind11/stl.h>

#include "core/handles.hpp"
#include "python/casters.hpp"
#include "python/registration.hpp"

namespace py = pybind11;

namespace veskari::python {

// Step A: Client, then World. Handles have no Python constructor apart from
// Client's, and take their arguments positionally.
void bind_client_and_world(py::module_& module) {
    // The second constructor argument must fit 16 unsigned bits: pybind11 refuses 65536 or -1 with
    // TypeError instead of wrapping it to 0 or 65535.
    py::class_<Client>(module, "Client")
        .def(py::init<const std::string&, std::uint16_t>())
        .def("get_available_worlds", checked_method(&Client::get_available_worlds))
        .def("get_current_world", checked_method(&Client::get_current_world))
        .def("load_world", checked_method(&Client::load_world))
        .def("reload_world", checked_method(&Client::reload_world))
        .def("get_vehicle", checked_method(&Client::get_vehicle));

    py::class_<World>(module, "World")
        .def("get_name", checked_method(&World::get_name))
        .def("get_procedural_locations", checked_method(&World::get_procedural_locations))
        .def("set_procedural_location", checked_method(&World::set_procedural_location))
        .def("get_available_missions", checked_method(&World::get_available_missions))
        .def("load_mission", checked_method(&World::load_mission));
}

}  // namespace veskari::python
