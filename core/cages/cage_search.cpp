#include "core/cages/cage_search.hpp"

namespace tkz_cpp {

// Placeholder until the cage search lands: no cages.
std::vector<Cage> search_cages(const Frame&, const AnalysisOptions&, const std::vector<Ring>&,
                               std::vector<std::string>&) {
    return {};
}

}  // namespace tkz_cpp
