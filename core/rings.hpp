#pragma once

#include <cstdint>
#include <vector>

#include "core/bond_graph.hpp"
#include "core/cancel.hpp"
#include "core/records.hpp"

namespace tkz_cpp {

// Most rings a call can return: ring indices are 32-bit.
constexpr std::int64_t kMaxRingCount = 2147483647;

// Every ring of the requested sizes, once, in canonical form, sorted by size
// then lexicographically by nodes. Chordless: induced cycles only.
// Throws std::invalid_argument when the graph has more than `max_rings` rings,
// or when finding them takes more than 64 bond steps per ring of `max_rings`
// (both mean a bond network far denser than water's). `threads` > 1 walks
// ranges of start nodes on that many threads, with the same result and errors.
std::vector<Ring> find_rings(const Adjacency& adjacency, std::vector<int> ring_sizes, bool chordless,
                             std::int64_t max_rings = kMaxRingCount, const CancelFlag& cancel = CancelFlag::never(),
                             int threads = 1);

}  // namespace tkz_cpp
