#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "core/bond_graph.hpp"
#include "core/rings.hpp"

using tkz_cpp::Adjacency;
using tkz_cpp::find_rings;
using tkz_cpp::make_adjacency;
using tkz_cpp::Ring;

namespace {

using Pairs = std::vector<std::pair<int, int>>;
using Seqs = std::vector<std::vector<int>>;

Adjacency graph_of(std::vector<int> nodes, Pairs edges) {
    for (auto& e : edges)
        if (e.first > e.second) std::swap(e.first, e.second);
    std::sort(edges.begin(), edges.end());
    edges.erase(std::unique(edges.begin(), edges.end()), edges.end());
    return make_adjacency(std::move(nodes), edges);
}

std::vector<int> range(int n) {
    std::vector<int> v(n);
    for (int i = 0; i < n; ++i) v[i] = i;
    return v;
}

Seqs node_lists(const std::vector<Ring>& rings) {
    Seqs out;
    for (const Ring& r : rings) out.push_back(r.nodes);
    return out;
}

Pairs cycle_edges(const std::vector<int>& cycle) {
    Pairs e;
    for (std::size_t i = 0; i < cycle.size(); ++i) e.emplace_back(cycle[i], cycle[(i + 1) % cycle.size()]);
    return e;
}

Pairs hexagonal_prism() {
    Pairs e;
    for (int i = 0; i < 6; ++i) {
        e.emplace_back(i, (i + 1) % 6);
        e.emplace_back(6 + i, 6 + (i + 1) % 6);
        e.emplace_back(i, i + 6);
    }
    return e;
}

Pairs petersen() {
    Pairs e;
    for (int i = 0; i < 5; ++i) {
        e.emplace_back(i, (i + 1) % 5);            // outer pentagon
        e.emplace_back(5 + i, 5 + (i + 2) % 5);    // inner pentagram
        e.emplace_back(i, i + 5);                  // spokes
    }
    return e;
}

Pairs complete(int n) {
    Pairs e;
    for (int i = 0; i < n; ++i)
        for (int j = i + 1; j < n; ++j) e.emplace_back(i, j);
    return e;
}

struct WorkedCase {
    std::string name;
    std::vector<int> nodes;
    Pairs edges;
    std::vector<int> sizes;
    bool chordless;
    Seqs expected;
};

const Pairs kSquareDiagonal{{1, 2}, {2, 3}, {3, 4}, {4, 1}, {1, 3}};

const std::vector<WorkedCase> kWorkedCases{
    {"square", {1, 2, 3, 4}, {{1, 2}, {2, 3}, {3, 4}, {4, 1}}, {4}, true, {{1, 2, 3, 4}}},
    {"square_10_40_20_30", {10, 20, 30, 40}, {{10, 40}, {40, 20}, {20, 30}, {30, 10}}, {4}, true,
     {{10, 30, 20, 40}}},
    {"diagonal_chordless", {1, 2, 3, 4}, kSquareDiagonal, {4}, true, {}},
    {"diagonal_all_cycles", {1, 2, 3, 4}, kSquareDiagonal, {4}, false, {{1, 2, 3, 4}}},
    {"diagonal_triangles", {1, 2, 3, 4}, kSquareDiagonal, {3, 4}, true, {{1, 2, 3}, {1, 3, 4}}},
    {"diagonal_all_sizes_3_4", {1, 2, 3, 4}, kSquareDiagonal, {4, 3}, false,
     {{1, 2, 3}, {1, 3, 4}, {1, 2, 3, 4}}},
    {"hexagonal_prism", range(12), hexagonal_prism(), {4, 5, 6}, true,
     {{0, 1, 7, 6}, {0, 5, 11, 6}, {1, 2, 8, 7}, {2, 3, 9, 8}, {3, 4, 10, 9}, {4, 5, 11, 10},
      {0, 1, 2, 3, 4, 5}, {6, 7, 8, 9, 10, 11}}},
    {"prism_sizes_repeated_unsorted", range(12), hexagonal_prism(), {6, 4, 4}, true,
     {{0, 1, 7, 6}, {0, 5, 11, 6}, {1, 2, 8, 7}, {2, 3, 9, 8}, {3, 4, 10, 9}, {4, 5, 11, 10},
      {0, 1, 2, 3, 4, 5}, {6, 7, 8, 9, 10, 11}}},
    {"tree", range(7), {{0, 1}, {0, 2}, {1, 3}, {1, 4}, {2, 5}, {2, 6}}, {4, 5, 6}, true, {}},
    {"tree_all_cycles", range(7), {{0, 1}, {0, 2}, {1, 3}, {1, 4}, {2, 5}, {2, 6}}, {3, 4, 5, 6}, false, {}},
    {"isolated_water", {7}, {}, {4, 5, 6}, true, {}},
    {"no_waters", {}, {}, {4, 5, 6}, false, {}},
    {"empty_sizes", {1, 2, 3, 4}, {{1, 2}, {2, 3}, {3, 4}, {4, 1}}, {}, true, {}},
    {"size_above_node_count", {1, 2, 3, 4}, {{1, 2}, {2, 3}, {3, 4}, {4, 1}}, {4, 1000000}, false,
     {{1, 2, 3, 4}}},
};

class WorkedRings : public ::testing::TestWithParam<WorkedCase> {};

TEST_P(WorkedRings, ExactRingsInCanonicalOrder) {
    const WorkedCase& c = GetParam();
    const std::vector<Ring> rings = find_rings(graph_of(c.nodes, c.edges), c.sizes, c.chordless);
    EXPECT_EQ(node_lists(rings), c.expected);
    for (const Ring& r : rings) EXPECT_EQ(r.size, static_cast<int>(r.nodes.size()));
}

INSTANTIATE_TEST_SUITE_P(Table, WorkedRings, ::testing::ValuesIn(kWorkedCases),
                         [](const auto& info) { return info.param.name; });

TEST(Rings, EdgesAreMinMaxPairsAscending) {
    const auto rings = find_rings(graph_of({10, 20, 30, 40}, {{10, 40}, {40, 20}, {20, 30}, {30, 10}}), {4}, true);
    ASSERT_EQ(rings.size(), 1u);
    EXPECT_EQ(rings[0].edges, (Pairs{{10, 30}, {10, 40}, {20, 30}, {20, 40}}));
    const auto square = find_rings(graph_of({1, 2, 3, 4}, {{1, 2}, {2, 3}, {3, 4}, {4, 1}}), {4}, true);
    EXPECT_EQ(square.at(0).edges, (Pairs{{1, 2}, {1, 4}, {2, 3}, {3, 4}}));
}

TEST(Rings, SizesBelowThreeFail) {
    const Adjacency g = graph_of({1, 2, 3, 4}, {{1, 2}, {2, 3}, {3, 4}, {4, 1}});
    for (const std::vector<int>& sizes : {std::vector<int>{2, 4}, std::vector<int>{4, -1}, std::vector<int>{0}}) {
        try {
            find_rings(g, sizes, true);
            ADD_FAILURE() << "no error for size " << sizes.front();
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), "ring sizes must be at least three");
        }
    }
}

// Cycle counts known in closed form: K_n has n! / ((n - k)! 2k) simple k-cycles
// and only triangles are induced; the Petersen graph has 12 pentagons, 10
// hexagons, 15 octagons, 20 nonagons and no cycle of length 3, 4, 7 or 10.
struct CountCase {
    std::string name;
    int n;
    Pairs edges;
    std::vector<int> sizes;
    bool chordless;
    std::vector<std::pair<int, int>> size_counts;
};

class RingCounts : public ::testing::TestWithParam<CountCase> {};

TEST_P(RingCounts, MatchClosedForm) {
    const CountCase& c = GetParam();
    const auto rings = find_rings(graph_of(range(c.n), c.edges), c.sizes, c.chordless);
    std::vector<std::pair<int, int>> counts;
    for (const Ring& r : rings) {
        if (counts.empty() || counts.back().first != r.size) counts.emplace_back(r.size, 0);
        ++counts.back().second;
    }
    EXPECT_EQ(counts, c.size_counts);
}

INSTANTIATE_TEST_SUITE_P(
    Table, RingCounts,
    ::testing::Values(CountCase{"k5_all_cycles", 5, complete(5), {3, 4, 5}, false, {{3, 10}, {4, 15}, {5, 12}}},
                      CountCase{"k5_chordless", 5, complete(5), {3, 4, 5}, true, {{3, 10}}},
                      CountCase{"k7_all_cycles", 7, complete(7), {6, 7}, false, {{6, 420}, {7, 360}}},
                      CountCase{"petersen_chordless", 10, petersen(), {3, 4, 5, 6}, true, {{5, 12}, {6, 10}}},
                      CountCase{"petersen_long_cycles", 10, petersen(), {3, 4, 5, 6, 7, 8, 9, 10}, false,
                                {{5, 12}, {6, 10}, {8, 15}, {9, 20}}}),
    [](const auto& info) { return info.param.name; });

// Invariants on random graphs: every ring is a cycle of the graph in its
// lexicographically smallest rotation/reflection, chordless rings are
// induced, and the list is strictly ordered by (size, nodes).
TEST(Rings, RandomGraphInvariants) {
    std::mt19937 rng(12345);
    for (int trial = 0; trial < 20; ++trial) {
        const int n = 30;
        std::vector<int> ids;
        for (int i = 0; i < n; ++i) ids.push_back(3 * i + (trial % 3));  // oxygen-like ids with gaps
        Pairs edges;
        std::bernoulli_distribution coin(0.12);
        for (int i = 0; i < n; ++i)
            for (int j = i + 1; j < n; ++j)
                if (coin(rng)) edges.emplace_back(ids[i], ids[j]);
        const Adjacency g = graph_of(ids, edges);
        for (bool chordless : {true, false}) {
            const auto rings = find_rings(g, {4, 5, 6}, chordless);
            for (std::size_t r = 0; r < rings.size(); ++r) {
                const std::vector<int>& c = rings[r].nodes;
                const int k = static_cast<int>(c.size());
                Seqs variants;
                for (int shift = 0; shift < k; ++shift) {
                    std::vector<int> fwd, bwd;
                    for (int j = 0; j < k; ++j) {
                        fwd.push_back(c[(shift + j) % k]);
                        bwd.push_back(c[((shift - j) % k + k) % k]);
                    }
                    variants.push_back(fwd);
                    variants.push_back(bwd);
                }
                EXPECT_EQ(*std::min_element(variants.begin(), variants.end()), c);
                std::vector<int> sorted = c;
                std::sort(sorted.begin(), sorted.end());
                EXPECT_EQ(std::adjacent_find(sorted.begin(), sorted.end()), sorted.end());
                for (int a = 0; a < k; ++a) {
                    for (int b = a + 1; b < k; ++b) {
                        const bool consecutive = b == a + 1 || (a == 0 && b == k - 1);
                        const bool bonded = g.adjacent(g.local_index(c[a]), g.local_index(c[b]));
                        if (consecutive) {
                            EXPECT_TRUE(bonded);
                        } else if (chordless) {
                            EXPECT_FALSE(bonded);
                        }
                    }
                }
                Pairs expected_edges = cycle_edges(c);
                for (auto& e : expected_edges)
                    if (e.first > e.second) std::swap(e.first, e.second);
                std::sort(expected_edges.begin(), expected_edges.end());
                EXPECT_EQ(rings[r].edges, expected_edges);
                if (r > 0) {
                    const Ring& prev = rings[r - 1];
                    EXPECT_TRUE(std::make_pair(prev.size, prev.nodes) < std::make_pair(rings[r].size, c));
                }
            }
        }
    }
}

}  // namespace

namespace {

// Chordless rings are the induced cycles among all cycles: on sparse random
// graphs, the rings of every size (paths longer than the walk's marked places
// take its row scan; rings above 16 nodes sort their edges on the heap) equal
// the plain cycles filtered by a pairwise bond check, with their edges.
TEST(Rings, ChordlessEqualsInducedCyclesOfEverySize) {
    std::mt19937 rng(2027);
    int longest = 0;
    for (int trial = 0; trial < 6; ++trial) {
        const int n = 36;
        Pairs edges;
        // A long cycle with a few random bonds across it: rings of many sizes.
        for (int i = 0; i < n; ++i) edges.emplace_back(i, (i + 1) % n);
        std::uniform_int_distribution<int> node(0, n - 1);
        for (int k = 0; k < 4 + trial; ++k) edges.emplace_back(node(rng), node(rng));
        edges.erase(std::remove_if(edges.begin(), edges.end(), [](const auto& e) { return e.first == e.second; }),
                    edges.end());
        const Adjacency g = graph_of(range(n), edges);
        std::vector<int> sizes;
        for (int k = 3; k <= n; ++k) sizes.push_back(k);
        Seqs induced;
        for (const Ring& r : find_rings(g, sizes, false)) {
            bool chord = false;
            for (int a = 0; a < r.size && !chord; ++a)
                for (int b = a + 2; b < r.size && !chord; ++b)
                    chord = !(a == 0 && b == r.size - 1) && g.adjacent(r.nodes[a], r.nodes[b]);
            if (!chord) induced.push_back(r.nodes);
        }
        const std::vector<Ring> rings = find_rings(g, sizes, true);
        EXPECT_EQ(node_lists(rings), induced) << "trial " << trial;
        for (const Ring& r : rings) {
            Pairs expected = cycle_edges(r.nodes);
            for (auto& e : expected)
                if (e.first > e.second) std::swap(e.first, e.second);
            std::sort(expected.begin(), expected.end());
            EXPECT_EQ(r.edges, expected);
            longest = std::max(longest, r.size);
        }
    }
    EXPECT_GT(longest, 16);
}

}  // namespace

namespace {

// Every cycle of the requested sizes by plain depth-first search over all
// simple paths (no bound on where a path may go), each in its smallest
// rotation or reflection, sorted by size then nodes.
Seqs all_cycles(int n, const std::vector<std::vector<bool>>& bonded, const std::vector<int>& sizes, bool chordless) {
    std::set<std::vector<int>> found;
    std::vector<int> path;
    std::function<void(int)> extend = [&](int v) {
        path.push_back(v);
        for (int w = 0; w < n; ++w) {
            if (!bonded[v][w]) continue;
            if (w == path[0] && path.size() >= 3) {
                std::vector<int> best;
                const int k = static_cast<int>(path.size());
                for (int shift = 0; shift < k; ++shift)
                    for (int dir : {1, -1}) {
                        std::vector<int> c;
                        for (int j = 0; j < k; ++j) c.push_back(path[((shift + dir * j) % k + k) % k]);
                        if (best.empty() || c < best) best = c;
                    }
                found.insert(best);
            } else if (std::find(path.begin(), path.end(), w) == path.end() &&
                       static_cast<int>(path.size()) < *std::max_element(sizes.begin(), sizes.end())) {
                extend(w);
            }
        }
        path.pop_back();
    };
    for (int s = 0; s < n; ++s) extend(s);
    std::vector<std::pair<int, std::vector<int>>> kept;
    for (const std::vector<int>& c : found) {
        const int k = static_cast<int>(c.size());
        if (std::find(sizes.begin(), sizes.end(), k) == sizes.end()) continue;
        bool chord = false;
        for (int a = 0; a < k; ++a)
            for (int b = a + 2; b < k; ++b) chord = chord || (!(a == 0 && b == k - 1) && bonded[c[a]][c[b]]);
        if (!chordless || !chord) kept.emplace_back(k, c);
    }
    std::sort(kept.begin(), kept.end());
    Seqs out;
    for (auto& [k, c] : kept) out.push_back(c);
    return out;
}

// The walk drops paths that can no longer close a ring of a requested size:
// on small random graphs of every density it still finds every cycle a
// search without those bounds finds.
TEST(Rings, EveryCycleOfAnUnboundedSearch) {
    std::mt19937 rng(4242);
    for (int trial = 0; trial < 24; ++trial) {
        const int n = 9 + trial % 5;
        std::bernoulli_distribution coin(0.2 + 0.03 * (trial % 8));
        std::vector<std::vector<bool>> bonded(n, std::vector<bool>(n, false));
        Pairs edges;
        for (int a = 0; a < n; ++a)
            for (int b = a + 1; b < n; ++b)
                if (coin(rng)) {
                    edges.emplace_back(a, b);
                    bonded[a][b] = bonded[b][a] = true;
                }
        const Adjacency g = graph_of(range(n), edges);
        for (const std::vector<int>& sizes : {std::vector<int>{4, 5, 6}, {5}, {3, 4}, {6, 7}})
            for (bool chordless : {true, false})
                EXPECT_EQ(node_lists(find_rings(g, sizes, chordless)), all_cycles(n, bonded, sizes, chordless))
                    << "trial " << trial << " chordless " << chordless << " largest size " << sizes.back();
    }
}

}  // namespace
