#pragma once

#include <algorithm>
#include <vector>

#include "core/records.hpp"

namespace tkz_test {

// Ring over the given nodes in that order (edges as sorted (min, max) pairs).
inline tkz_cpp::Ring ring_of(std::vector<int> nodes) {
    tkz_cpp::Ring r;
    r.size = static_cast<int>(nodes.size());
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        const int a = nodes[i], b = nodes[(i + 1) % nodes.size()];
        r.edges.emplace_back(std::min(a, b), std::max(a, b));
    }
    std::sort(r.edges.begin(), r.edges.end());
    r.nodes = std::move(nodes);
    return r;
}

}  // namespace tkz_test
