#include "core/order_parameters.hpp"

namespace tkz_cpp {

// Placeholder until F3/F4 land: one entry per water, no values.
F3F4Result compute_f3_f4(const Frame& frame, const AnalysisOptions&, const BondGraph&, std::vector<std::string>&) {
    F3F4Result out;
    for (std::size_t i = 0; i < frame.waters.size(); ++i)
        out.per_water.push_back({static_cast<int>(i), frame.waters[i].oxygen, std::nullopt, std::nullopt});
    return out;
}

}  // namespace tkz_cpp
