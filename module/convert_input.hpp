#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstddef>
#include <string>
#include <vector>

#include "core/records.hpp"
#include "module/convert_box.hpp"

namespace tkz_cpp {

// Frame and options dictionaries to records. Shapes and types only; ranges are
// checked by the pipeline. Raises Python errors or std::invalid_argument.
Frame frame_from_dict(const pybind11::dict& frame);
AnalysisOptions options_from_dict(const pybind11::dict& options);

// Pieces shared by the dictionary and the compact frame conversions.

// An interned key string, and the value under that key (a null object when
// the dictionary lacks it); `given` is present and not None.
pybind11::str key(const char* text);
pybind11::object lookup(const pybind11::handle& d, const pybind11::str& k);
bool given(const pybind11::object& value);

// The message of a refused value: pybind11's cast error text up to the C++
// type ("Unable to cast Python instance of type <class 'int'>"), then what
// the field or option must be: "...: option max_faces must be an integer from
// 1 to 2147483647".
std::string refusal_message(const std::string& cast_text, const std::string& field, const std::string& takes);
// What an atom index or resid, and a list of atom indices, must be.
inline constexpr const char* kIndexRange = "an integer from -2147483648 to 2147483647";
inline constexpr const char* kIndexListRange = "a list of integers from -2147483648 to 2147483647";

using PositionsArray = pybind11::array_t<double, pybind11::array::c_style | pybind11::array::forcecast>;

// The value as a C-contiguous float64 array converted by NumPy, or a null
// array when NumPy refuses it (MemoryError is raised as it is).
PositionsArray double_array(const pybind11::handle& value);
// The positions value as a C-contiguous float64 (N, 3) array, converted by
// NumPy when it is anything else; throws the shape message otherwise.
PositionsArray positions_array(const pybind11::handle& value);
// Atom positions from the n rows of such an array. Touches no Python object,
// so it may run with the interpreter lock released.
std::vector<Vec3> copy_positions(const double* data, std::size_t n);

}  // namespace tkz_cpp
