#pragma once

#include "core/cancel.hpp"
#include "core/records.hpp"

#include <cstdint>

namespace tkz_cpp {

// The ring bound used when the option max_rings is absent: 100,000 plus 256
// per water, capped at the largest ring count a result can hold.
std::int64_t default_max_rings(std::size_t waters);

// Validate the frame and options, then run bond graph, rings, cages and F3/F4.
// Throws std::invalid_argument with a fixed message on invalid input, and
// AnalysisCancelled when `cancel` is set before the call or while it runs.
AnalysisResult analyze_frame(const Frame& frame, const AnalysisOptions& options,
                             const CancelFlag& cancel = CancelFlag::never());

}  // namespace tkz_cpp
