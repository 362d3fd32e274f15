#include "python/registration.hpp"

namespace veskari::python {

void bind_mission(pybind11::module_& /*module*/) {}

}  // namespace veskari::python
