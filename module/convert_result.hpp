#pragma once

#include <pybind11/pybind11.h>

#include "core/records.hpp"

namespace tkz_cpp {

// The result dictionary, keys in their fixed order.
pybind11::dict result_to_dict(const AnalysisResult& result, const Frame& frame);

}  // namespace tkz_cpp
