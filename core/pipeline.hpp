#pragma once

#include "core/records.hpp"

namespace tkz_cpp {

// Validate the frame and options, then run bond graph, rings, cages and F3/F4.
// Throws std::invalid_argument with a fixed message on invalid input.
AnalysisResult analyze_frame(const Frame& frame, const AnalysisOptions& options);

}  // namespace tkz_cpp
