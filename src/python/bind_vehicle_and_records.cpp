#include "python/registration.hpp"

namespace veskari::python {

void bind_vehicle_and_records(pybind11::module_& /*module*/) {}

}  // namespace veskari::python
