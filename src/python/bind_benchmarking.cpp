// Step D: BenchmarkingDescription, ProceduralGenerationDescription,
// BenchmarkingInterface.
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <pybind11/stl.h>

#include "benchmarking/benchmarking_interface.hpp"
#include "benchmarking/descriptions.hpp"
#include "python/casters.hpp"
#include "python/py_benchmarking_interface.hpp"
#include "python/registration.hpp"

namespace py = pybind11;

namespace veskari::python {

namespace {

using benchmarking::BenchmarkingDescription;
using benchmarking::BenchmarkingInterface;
using benchmarking::ProceduralGenerationDescription;
using Entries = std::vector<ProceduralGenerationDescription>;

// Whether a Python object still views one of the entries. pybind11 has no
// public way to ask whether a native object has a live Python wrapper; its
// registry of instances is the only place that knows. Without it, replaced
// storage would have to be kept for every assignment while the description
// lives (memory that grows with each read-and-assign), or freed under a live
// view (a use after free).
bool has_python_view(const Entries& entries) {
    const auto& instances = py::detail::get_internals().registered_instances;
    for (const auto& entry : entries) {
        if (instances.find(&entry) != instances.end()) return true;
    }
    return false;
}

// Items read from procedural_descriptions are views into the stored entries,
// and each keeps its description's Python object alive. When the entries are
// replaced while such a view still exists, the old storage is not freed but
// retired: moved (a moved vector keeps its elements where they are) to the
// heap, and freed by a weak reference's callback when the description's
// Python object dies. The view then reads and writes a detached copy, never
// freed memory.
void replace_entries(py::handle description_object, Entries& stored, Entries replacement) {
    if (has_python_view(stored)) {
        auto retired = std::make_unique<Entries>(std::move(stored));
        try {
            const py::cpp_function release([entries = retired.get()](py::handle weak_reference) {
                delete entries;
                weak_reference.dec_ref();
            });
            py::weakref(description_object, release).release();  // dropped by its own callback
        } catch (...) {
            stored = std::move(*retired);  // the elements stay where the views see them
            throw;
        }
        retired.release();
    }
    stored = std::move(replacement);
}

}  // namespace

void bind_benchmarking(py::module_& module) {
    // The three classes are created first, so that every signature below can
    // name them.
    py::class_<BenchmarkingDescription> description(module, "BenchmarkingDescription");
    py::class_<ProceduralGenerationDescription> procedural(module, "ProceduralGenerationDescription");
    py::class_<BenchmarkingInterface, PyBenchmarkingInterface> interface(module, "BenchmarkingInterface");

    description.def(py::init<>())
        .def_readwrite("world_name", &BenchmarkingDescription::world_name)
        .def_readwrite("mission_name", &BenchmarkingDescription::mission_name)
        .def_property(
            "procedural_descriptions",
            [](BenchmarkingDescription& self) {
                // The Python object of self, which every item keeps alive.
                const py::object owner = py::cast(&self, py::return_value_policy::reference);
                auto& entries = self.procedural_descriptions;
                py::list items(entries.size());
                for (std::size_t i = 0; i < entries.size(); ++i) {
                    items[i] = py::cast(&entries[i], py::return_value_policy::reference_internal, owner);
                }
                return items;
            },
            [](BenchmarkingDescription& self, Entries replacement) {
                const py::object owner = py::cast(&self, py::return_value_policy::reference);
                replace_entries(owner, self.procedural_descriptions, std::move(replacement));
            })
        .def_readwrite("trials", &BenchmarkingDescription::trials);

    procedural.def(py::init<>())
        .def_readwrite("procedural_location", &ProceduralGenerationDescription::procedural_location)
        .def_readwrite("radius", &ProceduralGenerationDescription::radius)
        .def_readwrite("seed", &ProceduralGenerationDescription::seed);

    // Always the trampoline, so that native calls of a hook reach Python.
    interface.def(py::init_alias<const std::string&, std::uint16_t>())
        .def("run", checked_method(&BenchmarkingInterface::run))
        .def("add_benchmarking_description",
             [](BenchmarkingInterface* self, const BenchmarkingDescription* description) {
                 require_argument(self).add_benchmarking_description(require_argument(description));
             })
        .def("_init", checked_method(&BenchmarkingInterface::_init))
        .def("_tick",
             [](BenchmarkingInterface* self, Vehicle* vehicle, MissionInfo* mission_info) {
                 require_argument(self)._tick(require_argument(vehicle), require_argument(mission_info));
             })
        .def("_cleanup", checked_method(&BenchmarkingInterface::_cleanup));
}

}  // namespace veskari::python
