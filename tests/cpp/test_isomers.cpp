#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "core/bond_graph.hpp"
#include "core/cages/isomers.hpp"
#include "core/rings.hpp"

using tkz_cpp::isomer_label;
using tkz_cpp::Ring;

namespace {

using Pairs = std::vector<std::pair<int, int>>;

Ring ring_from_edges(std::vector<int> nodes, Pairs edges) {
    Ring r;
    r.size = static_cast<int>(nodes.size());
    r.nodes = std::move(nodes);
    for (auto& e : edges)
        if (e.first > e.second) std::swap(e.first, e.second);
    std::sort(edges.begin(), edges.end());
    r.edges = std::move(edges);
    return r;
}

// Hexagonal rings whose hexagon graph is `joins` on n hexagons: every joined
// pair shares one edge of its own, the remaining edges of every ring are private.
// A pentagon is placed before and after the hexagons (it never counts).
struct FaceSet {
    std::vector<Ring> rings;
    std::vector<int> indices;
};

FaceSet hexagons_joined(int n, const Pairs& joins) {
    int next = 0;
    std::vector<Pairs> edges(n);
    for (const auto& j : joins) {
        const std::pair<int, int> shared{next, next + 1};
        next += 2;
        edges[j.first].push_back(shared);
        edges[j.second].push_back(shared);
    }
    FaceSet out;
    auto pentagon = [&] {
        Pairs e;
        for (int k = 0; k < 5; ++k) e.emplace_back(next + k, next + (k + 1) % 5);
        std::vector<int> nodes{next, next + 1, next + 2, next + 3, next + 4};
        next += 5;
        out.indices.push_back(static_cast<int>(out.rings.size()));
        out.rings.push_back(ring_from_edges(nodes, e));
    };
    pentagon();
    for (int h = 0; h < n; ++h) {
        while (edges[h].size() < 6) {
            edges[h].emplace_back(next, next + 1);
            next += 2;
        }
        std::vector<int> nodes;
        for (int k = 0; k < 6; ++k) nodes.push_back(next++);  // only the count of nodes matters here
        out.indices.push_back(static_cast<int>(out.rings.size()));
        out.rings.push_back(ring_from_edges(nodes, edges[h]));
    }
    pentagon();
    return out;
}

Pairs path(int n) {
    Pairs p;
    for (int i = 0; i + 1 < n; ++i) p.emplace_back(i, i + 1);
    return p;
}

Pairs cycle(int n) {
    Pairs p = path(n);
    p.emplace_back(0, n - 1);
    return p;
}

struct LabelCase {
    int n;
    Pairs joins;
    std::string label;
};

// One case per row of the table (and the separated and generic labels).
const std::vector<LabelCase> kLabelCases = {
    {0, {}, ""},
    {1, {}, "6single"},
    {2, {}, "2x6sep"},
    {3, {}, "3x6sep"},
    {4, {}, "4x6sep"},
    {8, {}, "8x6sep"},
    {2, {{0, 1}}, "6adj"},
    {3, {{0, 2}}, "6pair+single"},
    {3, {{0, 1}, {1, 2}}, "6chain3"},
    {3, {{0, 1}, {1, 2}, {0, 2}}, "6tri3"},
    {4, {{1, 3}}, "6pair+2single"},
    {4, {{0, 1}, {2, 3}}, "2x6pair"},
    {4, {{0, 1}, {1, 2}}, "6chain3+single"},
    {4, {{0, 1}, {0, 2}, {0, 3}}, "6star3"},
    {4, {{2, 0}, {0, 3}, {3, 1}}, "6chain4"},
    {4, {{0, 1}, {1, 3}, {0, 3}}, "6tri3+single"},
    {4, cycle(4), "6cycle4"},
    {4, {{0, 1}, {1, 2}, {0, 2}, {2, 3}}, "6tri3+tail"},
    {4, {{0, 1}, {0, 2}, {0, 3}, {1, 2}, {2, 3}}, "6K4-e"},
    {4, {{0, 1}, {0, 2}, {0, 3}, {1, 2}, {1, 3}, {2, 3}}, "6K4"},
    {5, path(5), "6n5e4d22211"},
    {8, cycle(8), "6n8e8d22222222"},
    {5, {{0, 1}}, "6n5e1d11000"},
    {6, {{0, 1}, {0, 2}, {0, 3}, {0, 4}, {0, 5}}, "6n6e5d511111"},
};

TEST(IsomerLabel, EveryRowOfTheTable) {
    for (const LabelCase& c : kLabelCases) {
        const FaceSet f = hexagons_joined(c.n, c.joins);
        EXPECT_EQ(isomer_label(f.rings, f.indices), c.label) << c.n << " hexagons, " << c.joins.size() << " joins";
    }
}

TEST(IsomerLabel, IndependentOfRingOrder) {
    std::mt19937 rng(11);
    for (const LabelCase& c : kLabelCases) {
        const FaceSet f = hexagons_joined(c.n, c.joins);
        std::vector<int> order = f.indices;
        for (int trial = 0; trial < 10; ++trial) {
            std::shuffle(order.begin(), order.end(), rng);
            EXPECT_EQ(isomer_label(f.rings, order), c.label);
        }
    }
}

// Hexagons sharing only a vertex are not joined; sharing two edges joins them once.
TEST(IsomerLabel, OnlySharedEdgesJoinAndOnlyOnce) {
    const Ring a = ring_from_edges({0, 1, 2, 3, 4, 5}, {{0, 1}, {1, 2}, {2, 3}, {3, 4}, {4, 5}, {0, 5}});
    const Ring at_vertex = ring_from_edges({0, 6, 7, 8, 9, 10}, {{0, 6}, {6, 7}, {7, 8}, {8, 9}, {9, 10}, {0, 10}});
    const Ring two_edges = ring_from_edges({0, 1, 2, 11, 12, 13}, {{0, 1}, {1, 2}, {2, 11}, {11, 12}, {12, 13}, {0, 13}});
    EXPECT_EQ(isomer_label({a, at_vertex}, {0, 1}), "2x6sep");
    EXPECT_EQ(isomer_label({a, two_edges}, {0, 1}), "6adj");
    EXPECT_EQ(isomer_label({a, two_edges, at_vertex}, {0, 1, 2}), "6pair+single");
}

// Real polyhedra, faces found as rings of their graphs.
TEST(IsomerLabel, RealPolyhedra) {
    auto faces_of = [](int n, const Pairs& edges, std::vector<int> sizes, std::vector<Ring>& rings) {
        std::vector<int> ids(n);
        for (int i = 0; i < n; ++i) ids[i] = i;
        Pairs sorted = edges;
        for (auto& e : sorted)
            if (e.first > e.second) std::swap(e.first, e.second);
        std::sort(sorted.begin(), sorted.end());
        rings = tkz_cpp::find_rings(tkz_cpp::make_adjacency(ids, sorted), std::move(sizes), true);
        std::vector<int> idx(rings.size());
        for (std::size_t i = 0; i < idx.size(); ++i) idx[i] = static_cast<int>(i);
        return idx;
    };
    // Hexagonal prism: the two hexagons are opposite.
    Pairs prism;
    for (int i = 0; i < 6; ++i) {
        prism.emplace_back(i, (i + 1) % 6);
        prism.emplace_back(6 + i, 6 + (i + 1) % 6);
        prism.emplace_back(i, 6 + i);
    }
    std::vector<Ring> rings;
    std::vector<int> idx = faces_of(12, prism, {4, 6}, rings);
    ASSERT_EQ(idx.size(), 8u);
    EXPECT_EQ(isomer_label(rings, idx), "2x6sep");
    // Cube: no hexagon.
    const Pairs cube{{0, 1}, {0, 2}, {1, 3}, {2, 3}, {4, 5}, {4, 6}, {5, 7}, {6, 7}, {0, 4}, {1, 5}, {2, 6}, {3, 7}};
    idx = faces_of(8, cube, {4}, rings);
    ASSERT_EQ(idx.size(), 6u);
    EXPECT_EQ(isomer_label(rings, idx), "");
    // Truncated octahedron (4^6 6^8): vertices are the permutations of (0, ±1, ±2);
    // every hexagon shares an edge with three others.
    std::vector<std::array<int, 3>> v;
    const int perms[6][3] = {{0, 1, 2}, {0, 2, 1}, {1, 0, 2}, {1, 2, 0}, {2, 0, 1}, {2, 1, 0}};
    for (const auto& p : perms)
        for (int s1 : {-1, 1})
            for (int s2 : {-1, 1}) {
                std::array<int, 3> base{0, s1 * 1, s2 * 2};
                v.push_back({base[p[0]], base[p[1]], base[p[2]]});
            }
    ASSERT_EQ(v.size(), 24u);
    Pairs trunc;
    for (int i = 0; i < 24; ++i)
        for (int j = i + 1; j < 24; ++j) {
            int d2 = 0;
            for (int k = 0; k < 3; ++k) d2 += (v[i][k] - v[j][k]) * (v[i][k] - v[j][k]);
            if (d2 == 2) trunc.emplace_back(i, j);
        }
    ASSERT_EQ(trunc.size(), 36u);
    idx = faces_of(24, trunc, {4, 6}, rings);
    ASSERT_EQ(idx.size(), 14u);
    EXPECT_EQ(isomer_label(rings, idx), "6n8e12d33333333");
}

}  // namespace
