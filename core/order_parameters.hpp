#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/bond_graph.hpp"
#include "core/cancel.hpp"
#include "core/records.hpp"

namespace tkz_cpp {

struct F3F4Result {
    std::vector<WaterOrder> per_water;
    std::optional<double> f3_mean;
    std::optional<double> f4_mean;
    int f3_valid = 0;
    int f4_valid = 0;
};

// `threads` > 1 computes ranges of waters on that many threads, with the same result.
F3F4Result compute_f3_f4(const Frame& frame, const AnalysisOptions& options, const BondGraph& graph,
                         std::vector<std::string>& warnings, const CancelFlag& cancel = CancelFlag::never(),
                         int threads = 1);

}  // namespace tkz_cpp
