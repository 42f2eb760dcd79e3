#pragma once

#include <vector>

#include "core/bond_graph.hpp"
#include "core/records.hpp"

namespace tkz_cpp {

// Every ring of the requested sizes, once, in canonical form, sorted by size
// then lexicographically by nodes. Chordless: induced cycles only.
std::vector<Ring> find_rings(const Adjacency& adjacency, std::vector<int> ring_sizes, bool chordless);

}  // namespace tkz_cpp
