#include "python/registration.hpp"

namespace veskari::python {

void bind_client_and_world(pybind11::module_& /*module*/) {}

}  // namespace veskari::python
