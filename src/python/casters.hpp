#pragma once
// Conversions shared by the binding files: three-float vectors as numpy
// arrays of shape (3, 1), and the refusal of None for record and handle
// arguments.
#include <cstring>
#include <stdexcept>
#include <utility>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "core/records.hpp"

namespace veskari::python {

// A record's vector as Python reads it: a read-only float32 (3, 1) array over
// the record's own floats, keeping the record's Python object alive.
struct Vector3View {
    const Vector3* vector;
};

// A vector as Python assigns it: three values copied in.
struct Vector3Value {
    Vector3 vector = Vector3::Zero();
};

// Records and handles are bound as pointers so that None reaches native code,
// where it is refused with an empty RuntimeError instead of pybind11's TypeError.
// T may be const-qualified, so this serves const and mutable arguments alike.
template <typename T>
T& require_argument(T* argument) {
    if (argument == nullptr) {
        throw std::runtime_error("");
    }
    return *argument;
}

// A method bound through a member pointer takes self as a pointer, which None
// would leave null (an unbound call such as Vehicle.get_state(None)); refuse it
// like any other None handle instead of calling through it.
template <typename Class, typename Return, typename... Args>
auto checked_method(Return (Class::*method)(Args...)) {
    return [method](Class* self, Args... args) -> Return {
        return (require_argument(self).*method)(std::forward<Args>(args)...);
    };
}

template <typename Class, typename Return, typename... Args>
auto checked_method(Return (Class::*method)(Args...) const) {
    return [method](const Class* self, Args... args) -> Return {
        return (require_argument(self).*method)(std::forward<Args>(args)...);
    };
}

// Property helpers for vector fields. The getter hands out a view (the
// property's reference_internal policy makes self the array's base).
template <typename Record, typename Class>
void def_vector3_property(Class& cls, const char* name, Vector3 Record::*field) {
    namespace py = pybind11;
    cls.def_property(
        name,
        py::cpp_function([field](const Record& record) { return Vector3View{&(record.*field)}; },
                         py::is_method(cls)),
        py::cpp_function([field](Record& record, const Vector3Value& value) { record.*field = value.vector; },
                         py::is_method(cls)));
}

}  // namespace veskari::python

// Custom casters are specialisations in pybind11::detail: that is pybind11's
// documented way to add one.
namespace pybind11::detail {

template <>
struct type_caster<veskari::python::Vector3View> {
    static constexpr auto name = const_name("numpy.ndarray[float32[3, 1]]");

    // A read-only view needs numpy's own array constructor (npy_api): the
    // public py::array makes every view of foreign memory writeable, and
    // clearing the flag through it costs a Python-level call per read. A
    // writeable view would let numpy code write into the record behind its
    // property's back.
    static handle cast(const veskari::python::Vector3View& src, return_value_policy /*policy*/,
                       handle parent) {
        // npy_api loads numpy on first use, so `import veskari` alone never does.
        auto& api = npy_api::get();
        Py_intptr_t shape[2] = {3, 1};
        Py_intptr_t strides[2] = {sizeof(float), 3 * sizeof(float)};
        PyObject* descr = api.PyArray_DescrFromType_(npy_api::NPY_FLOAT_);
        if (descr == nullptr) {
            throw error_already_set();
        }
        if (!parent) {
            // No owner to view into: hand out a private copy.
            PyObject* array =
                api.PyArray_NewFromDescr_(api.PyArray_Type_, descr, 2, shape, strides, nullptr, 0, nullptr);
            if (array == nullptr) {
                throw error_already_set();
            }
            std::memcpy(array_proxy(array)->data, src.vector->data(), 3 * sizeof(float));
            return array;
        }
        // Flags 0: not writeable. NewFromDescr steals the descriptor.
        PyObject* array = api.PyArray_NewFromDescr_(api.PyArray_Type_, descr, 2, shape, strides,
                                                    const_cast<float*>(src.vector->data()), 0, nullptr);
        if (array == nullptr) {
            throw error_already_set();
        }
        if (api.PyArray_SetBaseObject_(array, parent.inc_ref().ptr()) != 0) {
            Py_DECREF(array);
            throw error_already_set();
        }
        return array;
    }

    template <typename T>
    using cast_op_type = veskari::python::Vector3View&;
    bool load(handle, bool) = delete;
};

template <>
struct type_caster<veskari::python::Vector3Value> {
    PYBIND11_TYPE_CASTER(veskari::python::Vector3Value, const_name("numpy.ndarray[float32[3, 1]]"));

    // Takes shape (3,) or (3, 1), or anything numpy turns into one, of numbers.
    bool load(handle src, bool /*convert*/) {
        if (!src) {
            return false;
        }
        const array values = array::ensure(src);  // loads numpy on first use; leaves no error set
        if (!values) {
            return false;
        }
        const bool column = values.ndim() == 2 && values.shape(1) == 1;
        if (!((values.ndim() == 1 || column) && values.shape(0) == 3)) {
            return false;
        }
        switch (values.dtype().kind()) {
            case 'b':  // bool
            case 'i':
            case 'u':
            case 'f':
                break;
            case 'O':
                // numpy would turn None into nan and parse text: only numbers pass.
                for (ssize_t i = 0; i < 3; ++i) {
                    PyObject* item;
                    std::memcpy(&item, static_cast<const char*>(values.data()) + i * values.strides(0),
                                sizeof(item));
                    if (item == nullptr || PyNumber_Check(item) == 0 || PyComplex_Check(item)) {
                        return false;
                    }
                }
                break;
            default:  // complex, text, bytes, dates, records
                return false;
        }
        // A native float32 array comes back as it is; anything else is converted.
        const auto floats = array_t<float, array::forcecast>::ensure(values);
        if (!floats) {
            return false;
        }
        for (ssize_t i = 0; i < 3; ++i) {
            std::memcpy(&value.vector[i],
                        reinterpret_cast<const char*>(floats.data()) + i * floats.strides(0), sizeof(float));
        }
        return true;
    }

    static handle cast(const veskari::python::Vector3Value&, return_value_policy, handle) = delete;
};

}  // namespace pybind11::detail
