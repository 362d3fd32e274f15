/*
 * Registers the vehicle handle and the plain records that go with it: pictures, controller
 * references and the vehicle state. A script fills one of the derived reference records and passes
 * it to apply_controller_reference, which accepts the common base. Vector fields go through
 * def_vector3_property and image bytes through the buffer slots, so both can be read without a
 * copy.
 */
#include <pybind11/stl.h>

#include "core/handles.hpp"
#include "python/casters.hpp"
#include "python/image_buffer.hpp"
#include "python/registration.hpp"

namespace py = pybind11;

namespace veskari::python {

// Step B: Vehicle, ImageResult, the controller references, VehicleState.
// Vehicle's methods are added once the records they name are registered, so
// their signatures show the Python class names.
void bind_vehicle_and_records(py::module_& module) {
    py::class_<Vehicle> vehicle(module, "Vehicle");

    // The buffer_protocol tag must be given at creation, since enable_image_buffer below fills in
    // the buffer slots of the type made here.
    py::class_<ImageResult> image_result(module, "ImageResult", py::buffer_protocol());
    // Reading data copies the bytes into a new Python list, so changing that list leaves the
    // picture as it was; only assigning data replaces the bytes.
    image_result.def(py::init<>())
        .def_readwrite("width", &ImageResult::width)
        .def_readwrite("height", &ImageResult::height)
        .def_property(
            "data", [](const ImageResult& image) -> const std::vector<std::uint8_t>& { return image.data; },
            &assign_image_data);
    enable_image_buffer(image_result);

    // The common base only: no constructor, no properties.
    py::class_<ControllerReference>(module, "ControllerReference");

    // Naming the base lets pybind11 pass this record where a ControllerReference pointer is
    // expected. The base has to be registered first, or the import fails.
    py::class_<ThrottleControllerReference, ControllerReference>(module, "ThrottleControllerReference")
        .def(py::init<>())
        .def_readwrite("throttle_1", &ThrottleControllerReference::throttle_1)
        .def_readwrite("throttle_2", &ThrottleControllerReference::throttle_2)
        .def_readwrite("throttle_3", &ThrottleControllerReference::throttle_3)
        .def_readwrite("throttle_4", &ThrottleControllerReference::throttle_4);

    py::class_<RateControllerReference, ControllerReference>(module, "RateControllerReference")
        .def(py::init<>())
        .def_readwrite("roll_rate", &RateControllerReference::roll_rate)
        .def_readwrite("pitch_rate", &RateControllerReference::pitch_rate)
        .def_readwrite("yaw_rate", &RateControllerReference::yaw_rate)
        .def_readwrite("z", &RateControllerReference::z);

    py::class_<AttitudeControllerReference, ControllerReference>(module, "AttitudeControllerReference")
        .def(py::init<>())
        .def_readwrite("roll", &AttitudeControllerReference::roll)
        .def_readwrite("pitch", &AttitudeControllerReference::pitch)
        .def_readwrite("yaw", &AttitudeControllerReference::yaw)
        .def_readwrite("z", &AttitudeControllerReference::z);

    py::class_<VelocityControllerReference, ControllerReference>(module, "VelocityControllerReference")
        .def(py::init<>())
        .def_readwrite("vx", &VelocityControllerReference::vx)
        .def_readwrite("vy", &VelocityControllerReference::vy)
        .def_readwrite("vz", &VelocityControllerReference::vz)
        .def_readwrite("yaw", &VelocityControllerReference::yaw);

    py::class_<PositionControllerReference, ControllerReference>(module, "PositionControllerReference")
        .def(py::init<>())
        .def_readwrite("x", &PositionControllerReference::x)
        .def_readwrite("y", &PositionControllerReference::y)
        .def_readwrite("z", &PositionControllerReference::z)
        .def_readwrite("yaw", &PositionControllerReference::yaw);

    py::class_<VehicleState> vehicle_state(module, "VehicleState");
    vehicle_state.def(py::init<>());
    // The array read is a view, the assignment a copy into the same floats: after a =
    // state.position and state.position = [1, 2, 3], a[0, 0] is 1.0. Shapes (3,) and (3, 1) are
    // accepted, while (1, 3) raises TypeError.
    def_vector3_property(vehicle_state, "position", &VehicleState::position);
    def_vector3_property(vehicle_state, "velocity", &VehicleState::velocity);
    def_vector3_property(vehicle_state, "acceleration", &VehicleState::acceleration);
    def_vector3_property(vehicle_state, "orientation", &VehicleState::orientation);
    def_vector3_property(vehicle_state, "angularRate", &VehicleState::angularRate);
    def_vector3_property(vehicle_state, "angularAcceleration", &VehicleState::angularAcceleration);

    vehicle.def("get_available_cameras", checked_method(&Vehicle::get_available_cameras))
        .def("get_image", checked_method(&Vehicle::get_image))
        .def("apply_controller_reference",
             [](Vehicle* self, const ControllerReference* reference) {
                 // checked_method would guard self alone, so a lambda checks the record too: None
                 // arrives as a null pointer and raises RuntimeError before the native call.
                 require_argument(self).apply_controller_reference(require_argument(reference));
             })
        .def("get_state", checked_method(&Vehicle::get_state));
}

}  // namespace veskari::python
