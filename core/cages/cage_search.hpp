#pragma once

#include <string>
#include <vector>

#include "core/records.hpp"

namespace tkz_cpp {

// Closed polyhedral cages of the ring network, ordered by type then object id
// and filtered by the reported types; limit warnings are appended to `warnings`.
std::vector<Cage> search_cages(const Frame& frame, const AnalysisOptions& options, const std::vector<Ring>& rings,
                               std::vector<std::string>& warnings);

}  // namespace tkz_cpp
