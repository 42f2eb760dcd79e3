#pragma once

#include <pybind11/pybind11.h>

#include "core/records.hpp"

namespace tkz_cpp {

// Frame and options dictionaries to records. Shapes and types only; ranges are
// checked by the pipeline. Raises Python errors or std::invalid_argument.
Frame frame_from_dict(const pybind11::dict& frame);
AnalysisOptions options_from_dict(const pybind11::dict& options);

}  // namespace tkz_cpp
