// The module entry. PYBIND11_MODULE checks the interpreter against the version
// the module was compiled for before anything else, creates the module with no
// docstring and no per-module state, and turns an exception that escapes a
// registration step into ImportError.
#include "python/registration.hpp"

PYBIND11_MODULE(veskari, module) {
    veskari::python::install_failure_handling(module);
    veskari::python::bind_client_and_world(module);
    veskari::python::bind_vehicle_and_records(module);
    veskari::python::bind_mission(module);
    veskari::python::bind_benchmarking(module);
}
