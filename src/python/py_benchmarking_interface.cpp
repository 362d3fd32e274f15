// Hook forwarding. The _tick path is timed as part of the algorithm, so the
// lookup avoids what the generic override macros redo on every call: the
// hook names are interned Python strings made once, a class that does not
// redefine a hook is remembered (in the binding layer's own cache, which
// forgets a class when it goes away), and the call passes its arguments
// without building a tuple.
#include "python/py_benchmarking_interface.hpp"

#include <frameobject.h>

#include <stdexcept>
#include <utility>

namespace py = pybind11;

namespace {

using veskari::benchmarking::BenchmarkingInterface;

struct Hook {
    const char* name;  // also the key in the binding layer's override cache
    const char* missing_message;
    // The name as an interned str, made on first use under the lock and kept
    // for the life of the process (never released, so nothing runs after
    // the interpreter has finalised).
    PyObject* python_name;
};

Hook init_hook{
    "_init",
    "Tried to call pure virtual function \"veskari::benchmarking::BenchmarkingInterface::_init\"",
    nullptr};
Hook tick_hook{
    "_tick",
    "Tried to call pure virtual function \"veskari::benchmarking::BenchmarkingInterface::_tick\"",
    nullptr};
Hook cleanup_hook{"_cleanup",
                  "Tried to call pure virtual function "
                  "\"veskari::benchmarking::BenchmarkingInterface::_cleanup\"",
                  nullptr};

PyObject* hook_name(Hook& hook) {
    if (hook.python_name == nullptr) {
        hook.python_name = PyUnicode_InternFromString(hook.name);
        if (hook.python_name == nullptr) throw py::error_already_set();
    }
    return hook.python_name;
}

// True when the innermost running Python function has the hook's name and
// was called with self as its first argument: an override calling the base
// hook through super.
bool called_from_own_override(PyObject* self, PyObject* name) {
    PyFrameObject* frame = PyEval_GetFrame();  // borrowed
    if (frame == nullptr) return false;
#if PY_VERSION_HEX >= 0x03090000
    PyCodeObject* code = PyFrame_GetCode(frame);  // new reference
#else
    PyCodeObject* code = frame->f_code;
    Py_INCREF(code);
#endif
    bool same = false;
    if (code->co_argcount > 0 &&
        (code->co_name == name || PyUnicode_Compare(code->co_name, name) == 0)) {
        PyObject* locals = PyEval_GetLocals();  // borrowed
        PyObject* varnames = PyObject_GetAttrString(reinterpret_cast<PyObject*>(code), "co_varnames");
        if (locals != nullptr && PyDict_Check(locals) && varnames != nullptr &&
            PyTuple_Check(varnames) &&
            PyTuple_GET_SIZE(varnames) > 0) {
            PyObject* caller_self = PyDict_GetItemWithError(locals, PyTuple_GET_ITEM(varnames, 0));
            same = caller_self == self;
        }
        Py_XDECREF(varnames);
        PyErr_Clear();
    }
    Py_DECREF(code);
    return same;
}

// The Python override of a hook, or a null object when there is none.
py::object find_override(const BenchmarkingInterface* native, Hook& hook) {
    static const py::detail::type_info* const base_type =
        py::detail::get_type_info(typeid(BenchmarkingInterface));
    const py::handle self = py::detail::get_object_handle(native, base_type);
    if (!self) return {};

    auto& not_redefined = py::detail::get_internals().inactive_override_cache;
    auto key = std::make_pair(reinterpret_cast<const PyObject*>(Py_TYPE(self.ptr())), hook.name);
    if (not_redefined.find(key) != not_redefined.end()) return {};

    PyObject* name = hook_name(hook);
    py::object attribute = py::reinterpret_steal<py::object>(PyObject_GetAttr(self.ptr(), name));
    if (!attribute) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
        PyErr_Clear();
        return {};
    }
    // The module's own bound method: the Python class did not redefine it.
    const py::handle function = py::detail::get_function(attribute);
    if (function && PyCFunction_Check(function.ptr())) {
        not_redefined.insert(std::move(key));
        return {};
    }
    if (called_from_own_override(self.ptr(), name)) return {};
    return attribute;
}

// Calls the override with arguments[1..N]; arguments[0] is scratch room that
// lets a bound method prepend self without copying.
template <std::size_t N>
void call_override(const py::object& override, PyObject* (&arguments)[N + 1]) {
#if PY_VERSION_HEX >= 0x03090000
    PyObject* result = PyObject_Vectorcall(override.ptr(), arguments + 1,
                                           N | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
#else
    py::tuple tuple(N);
    for (std::size_t i = 0; i < N; ++i) tuple[i] = py::reinterpret_borrow<py::object>(arguments[i + 1]);
    PyObject* result = PyObject_Call(override.ptr(), tuple.ptr(), nullptr);
#endif
    if (result == nullptr) throw py::error_already_set();
    Py_DECREF(result);  // whatever a hook returns is ignored
}

void forward(const BenchmarkingInterface* native, Hook& hook) {
    py::gil_scoped_acquire gil;
    const py::object override = find_override(native, hook);
    if (!override) throw std::runtime_error(hook.missing_message);
    PyObject* arguments[1] = {nullptr};
    call_override<0>(override, arguments);
}

template <typename T>
py::object python_copy(const T& value) {
    py::object object = py::reinterpret_steal<py::object>(
        py::detail::make_caster<T>::cast(value, py::return_value_policy::copy, py::handle()));
    if (!object) throw py::error_already_set();
    return object;
}

}  // namespace

void PyBenchmarkingInterface::_init() { forward(this, init_hook); }

void PyBenchmarkingInterface::_cleanup() { forward(this, cleanup_hook); }

void PyBenchmarkingInterface::_tick(veskari::Vehicle& vehicle, veskari::MissionInfo& mission_info) {
    py::gil_scoped_acquire gil;
    const py::object override = find_override(this, tick_hook);
    if (!override) throw std::runtime_error(tick_hook.missing_message);
    // Fresh copies each tick: nothing the hook does to them reaches the run.
    const py::object python_vehicle = python_copy(vehicle);
    const py::object python_mission_info = python_copy(mission_info);
    PyObject* arguments[3] = {nullptr, python_vehicle.ptr(), python_mission_info.ptr()};
    call_override<2>(override, arguments);
}
