#pragma once
// ImageResult's bytes through the buffer protocol: memoryview(image) and
// numpy.frombuffer(image, dtype=numpy.uint8) read them in place. The export
// is read-only and keeps the record alive; while one is live, assigning
// `data` (which could move the bytes) is refused with BufferError.
#include <cstdint>
#include <vector>

#include <pybind11/pybind11.h>

#include "core/records.hpp"

namespace veskari::python {

// Installs the buffer slots on the bound class (made with py::buffer_protocol()).
void enable_image_buffer(pybind11::class_<ImageResult>& cls);

// The `data` setter: replaces the bytes unless a buffer export is live.
void assign_image_data(ImageResult& image, std::vector<std::uint8_t> bytes);

}  // namespace veskari::python
