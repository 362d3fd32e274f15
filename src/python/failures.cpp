// How failures reach Python, beyond pybind11's default rules:
// - every message is decoded from UTF-8 with replacement characters, where
//   the default translation would drop a message that is not UTF-8 and
//   raise an empty exception;
// - an error reply keeps its text "rpc::rpc_error during call" and carries
//   the simulator's own message as a note;
// - a failed run whose results could not be written raises its own failure
//   with the lost write attached;
// - blocking waits of the RPC link run Python's signal handlers, so that
//   Ctrl-C ends a call that waits for a simulator that does not answer.
// The exception types and texts are those of the default rules; nothing is
// added to the module's namespace.
#include <cstring>
#include <exception>
#include <new>
#include <sstream>
#include <stdexcept>
#include <string>

#include <msgpack.hpp>

#include "benchmarking/run.hpp"
#include "python/registration.hpp"
#include "rpc/errors.hpp"
#include "rpc/interruption.hpp"

namespace py = pybind11;

namespace veskari::python {
namespace {

py::str lossy_text(const std::string& text) {
    return py::reinterpret_steal<py::str>(
        PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace"));
}

// Sets the Python error `type` with `text`. An error already set becomes its
// cause, as pybind11's own translation does.
void set_error(PyObject* type, const char* text) {
    PyObject* cause_type = nullptr;
    PyObject* cause = nullptr;
    PyObject* cause_trace = nullptr;
    PyErr_Fetch(&cause_type, &cause, &cause_trace);
    const py::str message = lossy_text(text);
    PyErr_SetObject(type, message.ptr());
    if (cause_type == nullptr) return;
    PyErr_NormalizeException(&cause_type, &cause, &cause_trace);
    if (cause_trace != nullptr) PyException_SetTraceback(cause, cause_trace);
    PyObject* error_type = nullptr;
    PyObject* error = nullptr;
    PyObject* error_trace = nullptr;
    PyErr_Fetch(&error_type, &error, &error_trace);
    PyErr_NormalizeException(&error_type, &error, &error_trace);
    Py_INCREF(cause);
    PyException_SetCause(error, cause);    // steals one reference
    PyException_SetContext(error, cause);  // and the other
    PyErr_Restore(error_type, error, error_trace);
    Py_DECREF(cause_type);
    Py_XDECREF(cause_trace);
}

// A note shown under the traceback (Python 3.11+), kept where add_note keeps
// it on older versions too, so that programs can read it.
void add_note(py::handle exception, const std::string& text) {
#if PY_VERSION_HEX >= 0x030B0000
    exception.attr("add_note")(lossy_text(text));
#else
    py::object notes = py::getattr(exception, "__notes__", py::none());
    if (notes.is_none()) {
        notes = py::list();
        exception.attr("__notes__") = notes;
    }
    notes.attr("append")(lossy_text(text));
#endif
}

// Adds a note to the error that is set; the error stays set as it was when
// the note cannot be added.
void note_on_current_error(const std::string& text) {
    py::error_already_set error;
    try {
        add_note(error.value(), text);
    } catch (py::error_already_set&) {
        // The error that is set is what matters.
    }
    error.restore();
}

// The run's failure is raised; that its results are not on disk shows in a
// note (3.11+) and, where notes do not show, in a chained exception.
void note_lost_write_on_current_error(const std::string& text) {
    note_on_current_error(text);
#if PY_VERSION_HEX < 0x030B0000
    py::error_already_set error;
    PyObject* lost = PyObject_CallFunctionObjArgs(PyExc_RuntimeError, lossy_text(text).ptr(), nullptr);
    if (lost != nullptr) {
        // Whatever the failure was already chained to stays behind the lost write.
        PyObject* context = PyException_GetContext(error.value().ptr());
        if (context != nullptr) PyException_SetContext(lost, context);
        PyException_SetContext(error.value().ptr(), lost);
    } else {
        PyErr_Clear();
    }
    error.restore();
#endif
}

// The simulator's error object as text: a string as it is, anything else in
// MessagePack's own text form.
std::string simulator_message(const rpc::rpc_error& error) {
    const msgpack::object& object = error.get_error();
    if (object.type == msgpack::type::STR) return std::string(object.via.str.ptr, object.via.str.size);
    std::ostringstream text;
    text << object;
    return text.str();
}

void translate(const std::exception_ptr& failure);

// Sets the Python error for any failure, falling back on pybind11's texts.
void raise_failure(const std::exception_ptr& failure) {
    try {
        translate(failure);
    } catch (const py::builtin_exception& error) {
        error.set_error();
    } catch (...) {
        set_error(PyExc_RuntimeError, "Caught an unknown exception!");
    }
}

// pybind11's default rules, with the additions above. What it does not
// handle (pybind11's own exceptions, anything not a std::exception) goes on
// to pybind11's translator.
void translate(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const benchmarking::UnsavedResults& unsaved) {
        raise_failure(unsaved.failure());
        note_lost_write_on_current_error(unsaved.what());
    } catch (py::error_already_set& error) {
        error.restore();
    } catch (const py::builtin_exception&) {
        throw;
    } catch (const rpc::rpc_error& error) {
        set_error(PyExc_RuntimeError, error.what());
        note_on_current_error("The simulator's error in " + error.get_function_name() + ": " +
                              simulator_message(error));
    } catch (const std::bad_alloc& error) {
        set_error(PyExc_MemoryError, error.what());
    } catch (const std::domain_error& error) {
        set_error(PyExc_ValueError, error.what());
    } catch (const std::invalid_argument& error) {
        set_error(PyExc_ValueError, error.what());
    } catch (const std::length_error& error) {
        set_error(PyExc_ValueError, error.what());
    } catch (const std::out_of_range& error) {
        set_error(PyExc_IndexError, error.what());
    } catch (const std::range_error& error) {
        set_error(PyExc_ValueError, error.what());
    } catch (const std::overflow_error& error) {
        set_error(PyExc_OverflowError, error.what());
    } catch (const std::exception& error) {
        set_error(PyExc_RuntimeError, error.what());
    }
}

}  // namespace

void install_failure_handling(py::module_& /*module*/) {
    py::register_local_exception_translator([](std::exception_ptr failure) {
        if (failure) translate(failure);
    });

    // Runs with the interpreter lock held, as every wait of a call does:
    // the module never releases it.
    rpc::set_interruption_check([] {
        if (!Py_IsInitialized() || !PyGILState_Check()) return;
        if (PyErr_CheckSignals() != 0) throw py::error_already_set();
    });

    // A Client released while its cancel_task waited was interrupted: Ctrl-C
    // is raised again at the next chance, anything else a handler raised is
    // reported as Python reports errors in a destructor.
    rpc::set_swallowed_interruption_handler([](std::exception_ptr caught) {
        if (!Py_IsInitialized() || !PyGILState_Check()) return;
        try {
            std::rethrow_exception(caught);
        } catch (py::error_already_set& error) {
            if (error.matches(PyExc_KeyboardInterrupt)) {
                PyErr_SetInterrupt();
            } else {
                error.discard_as_unraisable("releasing a veskari.Client");
            }
        } catch (...) {
            // A time-out or a lost connection: nothing to report.
        }
    });
}

}  // namespace veskari::python
