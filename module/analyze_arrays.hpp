#pragma once

#include <pybind11/pybind11.h>

#include <memory>

#include "core/cancel.hpp"

namespace tkz_cpp {

// analyze() with the result as NumPy arrays, for a frame dictionary or a
// compact frame (NumPy arrays in place of the water and guest dictionaries).
// Same options, validation, errors and cancellation as analyze().
pybind11::dict analyze_arrays(const pybind11::dict& frame, const pybind11::dict& options,
                              const std::shared_ptr<CancelSource>& cancel);

}  // namespace tkz_cpp
