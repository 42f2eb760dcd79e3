/*
 * Builds a text label for how a cage's hexagonal faces touch each other. Two faces count as joined
 * when their edge lists share a pair. The number of hexagons, the number of joined pairs and the
 * sorted joins per hexagon select a fixed name, or are spelled out when none fits, so the order of
 * ring_indices does not matter.
 */
#include "core/cages/isomers.hpp"

#include <algorithm>
#include <cstddef>
#include <functional>
#include <initializer_list>
#include <string>
#include <utility>

namespace tkz_cpp {

namespace {

// True when two ascending edge lists hold a common pair (one merge pass).
bool share_edge(const std::vector<std::pair<int, int>>& a, const std::vector<std::pair<int, int>>& b) {
    std::size_t i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        // Pairs compare by first, then second, so both rings must store a shared edge the same way
        // round: (3,7) never matches (7,3).
        if (a[i] < b[j])
            ++i;
        else if (b[j] < a[i])
            ++j;
        else
            return true;
    }
    return false;
}

// Named arrangements of three and four hexagons, by E and the descending degrees.
const char* small_label(int n, int e, const std::vector<int>& deg) {
    auto is = [&](std::initializer_list<int> want) {
        return std::equal(deg.begin(), deg.end(), want.begin(), want.end());
    };
    if (n == 2 && e == 1) return "6adj";
    if (n == 3) {
        if (e == 1) return "6pair+single";
        if (e == 2) return "6chain3";
        if (e == 3) return "6tri3";
    }
    if (n == 4) {
        switch (e) {
            case 1: return "6pair+2single";
            // Two joins are either disjoint (1,1,1,1) or meet in one hexagon (2,1,1,0).
            case 2: return is({1, 1, 1, 1}) ? "2x6pair" : "6chain3+single";
            case 3:
                if (is({3, 1, 1, 1})) return "6star3";
                if (is({2, 2, 1, 1})) return "6chain4";
                if (is({2, 2, 2, 0})) return "6tri3+single";
                return nullptr;
            case 4: return is({2, 2, 2, 2}) ? "6cycle4" : "6tri3+tail";
            case 5: return "6K4-e";
            case 6: return "6K4";
            default: return nullptr;
        }
    }
    return nullptr;
}

}  // namespace

std::string isomer_label(const std::vector<Ring>& rings, const std::vector<int>& ring_indices) {
    std::vector<const Ring*> hexagons;
    for (int index : ring_indices) {
        // A negative index becomes a huge size_t, so at() throws instead of reading out of bounds.
        const Ring& ring = rings.at(static_cast<std::size_t>(index));
        if (ring.nodes.size() == 6) hexagons.push_back(&ring);
    }
    const int n = static_cast<int>(hexagons.size());
    if (n == 0) return {};
    if (n == 1) return "6single";

    std::vector<int> degree(static_cast<std::size_t>(n), 0);
    int joined = 0;
    for (int i = 0; i < n; ++i)
        for (int j = i + 1; j < n; ++j)
            if (share_edge(hexagons[i]->edges, hexagons[j]->edges)) {
                ++degree[i];
                ++degree[j];
                ++joined;
            }
    if (joined == 0) return std::to_string(n) + "x6sep";
    // small_label compares against descending lists, so this sort must come first.
    std::sort(degree.begin(), degree.end(), std::greater<int>());
    if (const char* label = small_label(n, joined, degree)) return label;

    // Five hexagons in a row give 4 joins and "6n5e4d22211". Different arrangements can share a
    // label: a ring of six and two separate triangles both give "6n6e6d222222".
    std::string label = "6n" + std::to_string(n) + "e" + std::to_string(joined) + "d";
    for (int d : degree) label += std::to_string(d);
    return label;
}

}  // namespace tkz_cpp
