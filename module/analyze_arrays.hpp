#pragma once

#include <pybind11/pybind11.h>

namespace tkz_cpp {

// analyze() with the result as NumPy arrays, for a frame dictionary or a
// compact frame (NumPy arrays in place of the water and guest dictionaries).
// Same options, validation and errors as analyze().
pybind11::dict analyze_arrays(const pybind11::dict& frame, const pybind11::dict& options);

}  // namespace tkz_cpp
