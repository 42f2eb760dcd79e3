#include "core/rings.hpp"

namespace tkz_cpp {

// Placeholder until ring enumeration lands: no rings.
std::vector<Ring> find_rings(const Adjacency&, std::vector<int>, bool) { return {}; }

}  // namespace tkz_cpp
