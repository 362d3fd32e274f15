// Hook forwarding through pybind11's public override lookup, the one that
// PYBIND11_OVERRIDE_PURE uses (get_override): it finds the owning Python
// object, remembers per class a hook the class did not redefine, and refuses
// the super() case (an override calling the base hook). The run times the
// _tick path as part of the algorithm; this costs a few tenths of a
// microsecond more than a hand-made lookup, against two remote calls per tick.
#include "python/py_benchmarking_interface.hpp"

#include <stdexcept>

namespace py = pybind11;

namespace {

using veskari::benchmarking::BenchmarkingInterface;

struct Hook {
    const char* name;
    const char* missing_message;
};

constexpr Hook init_hook{
    "_init", "Tried to call pure virtual function \"veskari::benchmarking::BenchmarkingInterface::_init\""};
constexpr Hook tick_hook{
    "_tick", "Tried to call pure virtual function \"veskari::benchmarking::BenchmarkingInterface::_tick\""};
constexpr Hook cleanup_hook{
    "_cleanup",
    "Tried to call pure virtual function \"veskari::benchmarking::BenchmarkingInterface::_cleanup\""};

// get_override takes every built-in function for a bound C++ method, and so
// for a hook the class did not redefine. A hook is absent only when the
// attribute is the module's own bound method, so a built-in used as a hook
// (`_cleanup = staticmethod(gc.collect)`) must still be called: when
// get_override finds nothing, this looks once more for exactly that case.
py::object builtin_override(const BenchmarkingInterface* native, const Hook& hook) {
    const py::object self = py::cast(native, py::return_value_policy::reference);
    py::object attribute = py::getattr(self, hook.name, py::none());
    // Anything else was either found by get_override or refused by it (the
    // super() case, or the module's own method bound to self).
    if (!PyCFunction_Check(attribute.ptr())) return {};
    // The module's own method itself, taken from the class unbound.
    if (attribute.is(py::type::of<BenchmarkingInterface>().attr(hook.name))) return {};
    return attribute;
}

// The Python override of a hook. Throws the hook's message when there is none.
py::object find_override(const BenchmarkingInterface* native, const Hook& hook) {
    if (py::function override = py::get_override(native, hook.name)) return std::move(override);
    if (py::object builtin = builtin_override(native, hook)) return builtin;
    throw std::runtime_error(hook.missing_message);
}

void forward(const BenchmarkingInterface* native, const Hook& hook) {
    py::gil_scoped_acquire gil;
    find_override(native, hook)();  // whatever a hook returns is ignored
}

}  // namespace

void PyBenchmarkingInterface::_init() { forward(this, init_hook); }

void PyBenchmarkingInterface::_cleanup() { forward(this, cleanup_hook); }

void PyBenchmarkingInterface::_tick(veskari::Vehicle& vehicle, veskari::MissionInfo& mission_info) {
    py::gil_scoped_acquire gil;
    const py::object override = find_override(this, tick_hook);
    // Fresh copies each tick, the vehicle first: nothing the hook does to
    // them reaches the run.
    const py::object python_vehicle = py::cast(vehicle, py::return_value_policy::copy);
    const py::object python_mission_info = py::cast(mission_info, py::return_value_policy::copy);
    override(python_vehicle, python_mission_info);
}
