// The slots are our own rather than def_buffer's: that one cannot tell when a
// view goes away, and the `data` setter must know whether the bytes are in
// use before it may replace them (replacing them under a live view would
// leave it reading freed memory). The slots are set through CPython's own
// type structure, as any extension type sets them, on the heap type pybind11
// made with py::buffer_protocol(); no pybind11 internals are involved.
#include "python/image_buffer.hpp"

#include <exception>
#include <unordered_map>
#include <utility>

namespace py = pybind11;

namespace veskari::python {
namespace {

// Live exports per record. Only touched with the interpreter lock held. Never
// freed, so that a view released during interpreter shutdown finds it intact.
std::unordered_map<const ImageResult*, Py_ssize_t>& live_exports() {
    static auto* exports = new std::unordered_map<const ImageResult*, Py_ssize_t>();
    return *exports;
}

// A valid address for the view of an empty picture.
const std::uint8_t no_bytes = 0;

int get_buffer(PyObject* self, Py_buffer* view, int flags) {
    ImageResult* image = nullptr;
    try {
        image = py::cast<ImageResult*>(py::handle(self));
    } catch (py::error_already_set& error) {
        error.restore();
        return -1;
    } catch (const std::exception& error) {
        PyErr_SetString(PyExc_BufferError, error.what());
        return -1;
    }
    if (image == nullptr) {
        PyErr_SetString(PyExc_BufferError, "ImageResult is not initialised");
        return -1;
    }
    void* bytes = image->data.empty() ? const_cast<std::uint8_t*>(&no_bytes) : image->data.data();
    // Read-only: the record changes only through its properties. A writable
    // request fails here with BufferError.
    if (PyBuffer_FillInfo(view, self, bytes, static_cast<Py_ssize_t>(image->data.size()), 1, flags) != 0) {
        return -1;
    }
    view->internal = image;
    ++live_exports()[image];
    return 0;
}

void release_buffer(PyObject*, Py_buffer* view) {
    auto& exports = live_exports();
    const auto found = exports.find(static_cast<const ImageResult*>(view->internal));
    if (found != exports.end() && --found->second == 0) exports.erase(found);
}

}  // namespace

void enable_image_buffer(py::class_<ImageResult>& cls) {
    auto* type = reinterpret_cast<PyHeapTypeObject*>(cls.ptr());
    type->ht_type.tp_as_buffer = &type->as_buffer;
    type->as_buffer.bf_getbuffer = &get_buffer;
    type->as_buffer.bf_releasebuffer = &release_buffer;
    PyType_Modified(&type->ht_type);
}

void assign_image_data(ImageResult& image, std::vector<std::uint8_t> bytes) {
    if (live_exports().count(&image) != 0) {
        throw py::buffer_error(
            "cannot assign ImageResult.data while a buffer view of it exists (a memoryview or an "
            "array made with numpy.frombuffer); release the view first");
    }
    image.data = std::move(bytes);
}

}  // namespace veskari::python
