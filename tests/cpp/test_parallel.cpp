// The shared threads and the parallel stages: every range of work runs once,
// failures come back to the caller, and bond graphs, rings, the cage search's
// graph, F3/F4 and whole analyses are identical for every thread count,
// errors included.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/bond_graph.hpp"
#include "core/cages/search_graph.hpp"
#include "core/cancel.hpp"
#include "core/order_parameters.hpp"
#include "core/pipeline.hpp"
#include "core/rings.hpp"
#include "core/thread_pool.hpp"

namespace tkz_cpp {
namespace {

// A request of 0 means one thread per available core, and a request above the core count is cut
// down to it: with 4 cores, asking for 11 gives 4.
TEST(ThreadPool, ThreadCounts) {
    const int cores = available_cores();
    EXPECT_GE(cores, 1);
    EXPECT_EQ(resolve_thread_count(0), cores);
    EXPECT_EQ(resolve_thread_count(1), 1);
    EXPECT_EQ(resolve_thread_count(cores + 7), cores);
}

TEST(ThreadPool, EveryRangeRunsOnceOnDistinctWorkers) {
    for (int threads : {1, 2, 3, 8}) {
        // 1000 and 4097 are not multiples of the 7 passed below (4097 = 585 * 7 + 2), so work cut
        // into sevens ends in a short range. A count of 0 must return without running an index.
        for (std::size_t count : {0u, 1u, 5u, 1000u, 4097u}) {
            std::vector<std::atomic<int>> runs(count);
            // One counter per worker number. fetch_add returns the old value, so anything but 0
            // means another task is still inside the body under the same number. Code that keeps
            // scratch data per worker depends on this never happening.
            std::vector<std::atomic<int>> busy(static_cast<std::size_t>(threads));
            std::atomic<bool> shared_worker{false};
            parallel_ranges(count, 7, threads, CancelFlag::never(), [&](std::size_t begin, std::size_t end, int worker) {
                // This guards the index into busy. Inside the lambda an ASSERT only leaves the
                // current range, so its indices stay at 0 runs and the check after the call fails
                // as well.
                ASSERT_LT(worker, threads);
                if (busy[static_cast<std::size_t>(worker)].fetch_add(1) != 0) shared_worker = true;
                for (std::size_t i = begin; i < end; ++i) runs[i].fetch_add(1);
                busy[static_cast<std::size_t>(worker)].fetch_sub(1);
            });
            // ASSERT rather than EXPECT, so that a broken split reports its first wrong index and
            // not thousands of them.
            for (std::size_t i = 0; i < count; ++i) ASSERT_EQ(runs[i].load(), 1) << threads << " " << count;
            EXPECT_FALSE(shared_worker) << "two tasks ran at once with the same worker number";
        }
    }
}

TEST(ThreadPool, TheFirstFailureReachesTheCaller) {
    for (int threads : {1, 2, 8}) {
        std::atomic<int> after_failure{0};
        try {
            parallel_ranges(10000, 1, threads, CancelFlag::never(), [&](std::size_t begin, std::size_t, int) {
                if (begin == 50) throw std::runtime_error("range 50");
                // Starts 5001 to 9999 count here, 4999 in all if nothing stops early. The limit of
                // 4000 below therefore fails when the remaining work is run to the end despite the
                // exception.
                if (begin > 5000) ++after_failure;
                // The pause keeps the other workers from racing through the list before the
                // failure at 50 can be noticed.
                std::this_thread::sleep_for(std::chrono::microseconds(20));
            });
            ADD_FAILURE() << "no exception";
        } catch (const std::runtime_error& e) {
            // Both the type and the text must survive the trip from the worker to the caller, so
            // the exception may not be replaced by a general one.
            EXPECT_STREQ(e.what(), "range 50");
        }
        // The others stopped at their next range instead of finishing the work.
        EXPECT_LT(after_failure.load(), 4000) << threads;
    }
    // A flag that is already set must end the call with AnalysisCancelled, even though the body
    // does nothing and there are only 10 items.
    CancelFlag set;
    set.cancel();
    EXPECT_THROW(parallel_ranges(10, 1, 4, set, [](std::size_t, std::size_t, int) {}), AnalysisCancelled);
}

TEST(ThreadPool, ManyCallersShareTheHelpers) {
    // 12 callers ask for 8 threads each at once: every call finishes, and no
    // more threads run its work than the calling thread plus the pool.
    std::atomic<int> running{0};
    std::atomic<int> most{0};
    std::vector<std::thread> callers;
    for (int k = 0; k < 12; ++k)
        callers.emplace_back([&] {
            parallel_ranges(200, 1, 8, CancelFlag::never(), [&](std::size_t, std::size_t, int) {
                const int now = ++running;
                // A maximum kept without a lock: a failed exchange reloads seen with the current
                // value, so the loop ends once this thread has stored now or another has stored
                // something at least as large.
                int seen = most.load();
                while (now > seen && !most.compare_exchange_weak(seen, now)) {
                }
                // Holding each range open for a while makes ranges that run at the same time
                // overlap in the running count.
                std::this_thread::sleep_for(std::chrono::microseconds(200));
                --running;
            });
        });
    for (auto& t : callers) t.join();
    // Each caller works on its own call, and the helpers are shared between them. With 8 cores the
    // limit is 12 + 7 = 19, where separate threads for every call could reach 12 * 8 = 96.
    EXPECT_LE(most.load(), 12 + available_cores() - 1);
}

// Random points in a periodic cube bonded within a cutoff: a liquid-like network.
Frame liquid(int n, unsigned seed, bool hydrogens) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    // This gives 33 waters per cubic nanometre, about the density of liquid water, whatever n is:
    // 4000 waters get a side of about 4.95.
    const double side = std::cbrt(n / 33.0);
    Frame f;
    f.box = make_box(side, side, side);
    // All oxygens go in before any hydrogen, so water i has its oxygen at position i and hydrogens
    // start at n. Later tests rely on this when they use a water number as an oxygen index.
    for (int i = 0; i < n; ++i) f.positions.push_back({u(rng) * side, u(rng) * side, u(rng) * side});
    for (int i = 0; i < n; ++i) {
        Water w{i, {}};
        if (hydrogens)
            for (int k = 0; k < 2; ++k) {
                const Vec3 d{u(rng) - 0.5, u(rng) - 0.5, u(rng) - 0.5};
                // The index must be taken before the push below, while the size is still the slot
                // the hydrogen will get.
                w.hydrogens.push_back(static_cast<int>(f.positions.size()));
                // The random direction is scaled to a length of 0.1. The result is not wrapped, so
                // a hydrogen near a face can lie outside the box.
                f.positions.push_back(f.positions[static_cast<std::size_t>(i)] + d * (0.1 / norm(d)));
            }
        f.waters.push_back(w);
    }
    return f;
}

// The default cutoff of 0.35 is also written out in on_boundaries, where it places waters on
// multiples of the cutoff. Change the two together.
AnalysisOptions oo(double cutoff = 0.35) {
    AnalysisOptions o;
    o.bond_mode = "oo";
    o.oo_cutoff_nm = cutoff;
    return o;
}

// Rings are compared position by position, so the same rings in another order count as a
// difference. The size check comes first because the loop indexes both lists.
void expect_same_rings(const std::vector<Ring>& a, const std::vector<Ring>& b, const std::string& label) {
    ASSERT_EQ(a.size(), b.size()) << label;
    for (std::size_t i = 0; i < a.size(); ++i) {
        EXPECT_EQ(a[i].nodes, b[i].nodes) << label << " ring " << i;
        EXPECT_EQ(a[i].edges, b[i].edges) << label << " ring " << i;
    }
}

TEST(ThreadPool, SideTasksAndRangesEachRunOnce) {
    for (int threads : {1, 2, 3, 8}) {
        // With a count of 0 there are no ranges, yet both side tasks must still run once.
        for (std::size_t count : {0u, 1u, 4097u}) {
            std::vector<std::atomic<int>> runs(count);
            std::atomic<int> first{0}, second{0};
            parallel_ranges_beside({[&] { ++first; }, [&] { ++second; }}, count, 7, threads, CancelFlag::never(),
                                   [&](std::size_t begin, std::size_t end, int worker) {
                                       ASSERT_LT(worker, threads);
                                       for (std::size_t i = begin; i < end; ++i) runs[i].fetch_add(1);
                                   });
            EXPECT_EQ(first.load(), 1);
            EXPECT_EQ(second.load(), 1);
            for (std::size_t i = 0; i < count; ++i) ASSERT_EQ(runs[i].load(), 1) << threads << " " << count;
        }
        // An exception from a side task has to reach the caller just as one from a range does,
        // also with a single thread.
        EXPECT_THROW(parallel_ranges_beside({[] { throw std::runtime_error("side"); }}, 100, 1, threads,
                                            CancelFlag::never(), [](std::size_t, std::size_t, int) {}),
                     std::runtime_error);
    }
}

// The bond graph of a frame at 2, 3 and 8 threads: the serial edges and adjacency.
void expect_same_graph(const Frame& frame, AnalysisOptions o, const std::string& label) {
    // The options are taken by value, so changing the thread count here does not leak into the
    // caller's next comparison.
    o.n_threads = 1;
    const BondGraph serial = build_bond_graph(frame, o);
    for (int threads : {2, 3, 8}) {
        o.n_threads = threads;
        const BondGraph got = build_bond_graph(frame, o);
        const std::string where = label + ", threads " + std::to_string(threads);
        EXPECT_EQ(got.mode, serial.mode) << where;
        // The lists must match element for element, order included. Workers that append their
        // edges in order of finishing would fail here even with the right set of bonds.
        EXPECT_EQ(got.edges, serial.edges) << where;
        EXPECT_EQ(got.adjacency.nodes, serial.adjacency.nodes) << where;
        EXPECT_EQ(got.adjacency.offsets, serial.adjacency.offsets) << where;
        EXPECT_EQ(got.adjacency.neighbors, serial.adjacency.neighbors) << where;
    }
}

// 40,000 waters: more than one range of nodes, pairs and grid columns.
constexpr int kGraphWaters = 40000;

// Waters on and just beyond the faces of the box and of the grid's cells
// (multiples of the cutoff), some many boxes away.
Frame on_boundaries(Frame f) {
    const double side = f.box.lengths[0];
    std::mt19937 rng(11);
    std::uniform_int_distribution<int> pick(0, 5);
    // Steps of 5 against the remainder by 3 below reach all three axes in turn: water 0 moves in
    // x, 5 in z, 10 in y.
    for (std::size_t i = 0; i < f.waters.size(); i += 5) {
        Vec3& p = f.positions[static_cast<std::size_t>(f.waters[i].oxygen)];
        // The values are the two faces, the largest double below the upper face, a point just
        // under zero, a multiple of the cutoff and a point three boxes up. For p.y = 1.0 the
        // multiple is 0.35 * 2 = 0.70. Any of them may be assigned to any axis.
        const double face[6] = {0.0, side, std::nextafter(side, 0.0), -1e-12, 0.35 * std::floor(p.y / 0.35),
                                p.z + 3 * side};
        const int k = pick(rng);
        (i % 3 == 0 ? p.x : (i % 3 == 1 ? p.y : p.z)) = face[k];
    }
    return f;
}

TEST(ParallelStages, BondGraphOnEveryThreadCount) {
    const Frame base = liquid(kGraphWaters, 7, true);
    const double side = base.box.lengths[0];
    Frame open = base;
    open.box = PeriodicBox{};
    Frame slab = base;
    slab.box = make_box(side, side, 0.0);
    // Oxygens not ascending with the waters.
    Frame shuffled = base;
    std::shuffle(shuffled.waters.begin(), shuffled.waters.end(), std::mt19937(3));
    // Waters too far out or not finite for the grid, met by the serial path.
    Frame far = base;
    far.positions[static_cast<std::size_t>(far.waters[5].oxygen)] = {1e12, 0.0, 0.0};
    // Waters 5 and 6 share their x and are 0.1 apart in y, so this far out there is still a pair
    // within the cutoff of 0.35.
    far.positions[static_cast<std::size_t>(far.waters[6].oxygen)] = {1e12, 0.1, 0.0};
    // A NaN coordinate does not upset the comparison itself, because the edges and adjacency hold
    // indices and no coordinates.
    far.positions[static_cast<std::size_t>(far.waters[7].oxygen)] = {std::nan(""), 0.0, 0.0};
    // A tilted cell of the same volume (the tilted scan), with a far water.
    Frame tilted = far;
    // The offsets stand on one side of the diagonal only, so the determinant stays side cubed. The
    // frame is copied from far, which must therefore have its odd waters set already.
    tilted.box = make_cell({Vec3{side, 0, 0}, Vec3{0.6 * side, side, 0}, Vec3{-0.3 * side, 0.2 * side, side}});
    const std::pair<const char*, const Frame*> frames[] = {{"periodic", &base}, {"open", &open},
                                                           {"slab", &slab},     {"shuffled", &shuffled},
                                                           {"far", &far},       {"tilted", &tilted}};
    // Here edges is a frame with moved waters, not a list of bonds.
    const Frame edges = on_boundaries(base);
    for (const auto& [name, frame] : frames)
        for (const char* mode : {"oo", "hbond"}) {
            AnalysisOptions o = oo();
            o.bond_mode = mode;
            expect_same_graph(*frame, o, std::string(name) + " " + mode);
        }
    AnalysisOptions o = oo();
    expect_same_graph(edges, o, "boundaries oo");
    o.bond_mode = "hbond";
    expect_same_graph(edges, o, "boundaries hbond");
}

TEST(ParallelStages, GivenPairsOnEveryThreadCount) {
    Frame frame = liquid(kGraphWaters, 8, false);
    std::shuffle(frame.waters.begin(), frame.waters.end(), std::mt19937(4));
    const BondGraph bonded = build_bond_graph(frame, oo());
    // A guard on the input: with fewer than about 49,000 bonds the list could become too short to
    // be split, and the comparisons would pass without testing much.
    ASSERT_GT(bonded.edges.size(), 3u * 16384);
    // Bonds both ways round, repeated, and self pairs, spread over the list.
    std::vector<std::pair<int, int>> given;
    for (std::size_t k = 0; k < bonded.edges.size(); ++k) {
        const auto& e = bonded.edges[k];
        // Even entries are turned round and odd ones kept. For k = 0 the list gets the bond
        // reversed, then the bond as it is, then a self pair; for k = 7 it gets the same pair
        // twice.
        given.push_back(k % 2 ? e : std::make_pair(e.second, e.first));
        if (k % 7 == 0) given.push_back(e);
        if (k % 11 == 0) given.emplace_back(e.first, e.first);
    }
    std::shuffle(given.begin(), given.end(), std::mt19937(5));
    frame.pair_edges = given;
    AnalysisOptions o;
    o.bond_mode = "pairs";
    expect_same_graph(frame, o, "pairs");
    o.n_threads = 8;
    // The comparison above only shows that thread counts agree with each other. This one shows the
    // result is right: self pairs dropped, repeats merged, and the order that of the distance
    // search.
    EXPECT_EQ(build_bond_graph(frame, o).edges, bonded.edges);
    // An unknown identifier far down the list: the serial error on every count.
    frame.pair_edges[given.size() - 3] = {0, kGraphWaters + 5};
    for (int threads : {1, 2, 3, 8}) {
        o.n_threads = threads;
        try {
            build_bond_graph(frame, o);
            ADD_FAILURE() << "no error at " << threads << " threads";
        } catch (const std::invalid_argument& e) {
            // The text names no position or identifier, so it reads the same whichever worker
            // meets the bad pair.
            EXPECT_STREQ(e.what(), "pair_edges contains an unknown water identifier");
        }
    }
}

TEST(ParallelStages, RingsOnEveryThreadCount) {
    // 9000 waters: several ranges of start nodes.
    const Frame frame = liquid(9000, 3, false);
    const BondGraph graph = build_bond_graph(frame, oo());
    for (bool chordless : {true, false}) {
        const std::vector<Ring> serial = find_rings(graph.adjacency, {4, 5, 6}, chordless);
        // Guards against a network so sparse that equal results would mean little.
        ASSERT_GT(serial.size(), 5000u);
        for (int threads : {2, 3, 8})
            expect_same_rings(find_rings(graph.adjacency, {4, 5, 6}, chordless, kMaxRingCount, CancelFlag::never(),
                                         threads),
                              serial, "threads " + std::to_string(threads));
    }
}

void expect_same_graph(const SearchGraph& a, const SearchGraph& b, const std::string& label) {
    EXPECT_EQ(a.face_rings, b.face_rings) << label;
    EXPECT_EQ(a.face_size, b.face_size) << label;
    EXPECT_EQ(a.face_class, b.face_class) << label;
    EXPECT_EQ(a.face_edge_at, b.face_edge_at) << label;
    // The form with four iterators also compares the lengths, so a shorter list that matches as
    // far as it goes is still a difference.
    EXPECT_TRUE(std::equal(a.face_edge_ids.begin(), a.face_edge_ids.end(), b.face_edge_ids.begin(),
                           b.face_edge_ids.end()))
        << label;
    EXPECT_EQ(a.edge_face_at, b.edge_face_at) << label;
    EXPECT_TRUE(std::equal(a.edge_face_ids.begin(), a.edge_face_ids.end(), b.edge_face_ids.begin(),
                           b.edge_face_ids.end()))
        << label;
    // Centroids are compared with == and no tolerance, so a sum taken in another order would show
    // up.
    ASSERT_EQ(a.centroids.size(), b.centroids.size()) << label;
    for (std::size_t f = 0; f < a.centroids.size(); ++f)
        EXPECT_TRUE(a.centroids[f].x == b.centroids[f].x && a.centroids[f].y == b.centroids[f].y &&
                    a.centroids[f].z == b.centroids[f].z)
            << label << " face " << f;
    EXPECT_EQ(a.face_simple, b.face_simple) << label;
    EXPECT_EQ(a.most_faces_per_edge, b.most_faces_per_edge) << label;
    EXPECT_EQ(a.most_edges_per_face, b.most_edges_per_face) << label;
    EXPECT_EQ(a.edge_ends, b.edge_ends) << label;
    EXPECT_EQ(a.water_span, b.water_span) << label;
    EXPECT_EQ(a.all_simple, b.all_simple) << label;
    ASSERT_EQ(a.rows.size(), b.rows.size()) << label;
    // memcmp looks at every byte of a row, padding included, so building a row must leave no byte
    // unset. The size assertion before it keeps the read inside both arrays.
    EXPECT_EQ(std::memcmp(a.rows.data(), b.rows.data(), a.rows.size() * sizeof(SearchGraph::FaceRow)), 0) << label;
}

TEST(ParallelStages, SearchGraphOnEveryThreadCount) {
    // Enough faces for several chunks of 2048 on two or more threads; with
    // one candidate kept per edge the centroids are made, with eight not.
    const Frame frame = liquid(14000, 5, false);
    const BondGraph bonds = build_bond_graph(frame, oo());
    const std::vector<Ring> rings = find_rings(bonds.adjacency, {4, 5, 6}, true);
    const bool used[3] = {true, true, true};
    for (int candidates : {1, 8}) {
        const SearchGraph serial = build_graph(frame, rings, used, candidates, 1, CancelFlag::never());
        ASSERT_GT(serial.face_count(), 3 * 2048);
        const std::string base = "candidates " + std::to_string(candidates);
        // Centroids are made only when some edge has more faces than the candidates kept per edge,
        // since only then is there a choice to make.
        EXPECT_EQ(serial.centroids.empty(), serial.most_faces_per_edge <= candidates) << base;
        // The check above would also hold if no edge had two faces. This one makes sure that the
        // run with one candidate really covers the centroids.
        if (candidates == 1) {
            EXPECT_FALSE(serial.centroids.empty()) << base;
        }
        for (int threads : {2, 3, 8})
            expect_same_graph(build_graph(frame, rings, used, candidates, threads, CancelFlag::never()), serial,
                              base + ", threads " + std::to_string(threads));
    }
}

// `copies` disjoint complete graphs on k nodes.
Adjacency complete_graphs(int copies, int k) {
    std::vector<int> nodes;
    std::vector<std::pair<int, int>> edges;
    for (int c = 0; c < copies; ++c)
        for (int a = 0; a < k; ++a) {
            // Copy c owns nodes c * k to c * k + k - 1, so for k = 7 copy 1 has 7 to 13. Taking b
            // above a lists each bond once, and no bond joins two copies, so ring counts simply
            // add up.
            nodes.push_back(c * k + a);
            for (int b = a + 1; b < k; ++b) edges.emplace_back(c * k + a, c * k + b);
        }
    return make_adjacency(nodes, edges);
}

// Returns the message of the error, or an empty string when the search finishes. Other exception
// types pass through and fail the test.
std::string ring_error(const Adjacency& adj, bool chordless, std::int64_t max_rings, int threads) {
    try {
        find_rings(adj, {4, 5, 6}, chordless, max_rings, CancelFlag::never(), threads);
    } catch (const std::invalid_argument& e) {
        return e.what();
    }
    return "";
}

// In K7 there are 35 * 3 = 105 rings of four, 21 * 12 = 252 of five and 7 * 60 = 420 of six,
// together 777. Times 500 that is 388500, so the bound is tested at the exact count and one below
// it.
TEST(ParallelStages, RingBoundsGiveTheSerialError) {
    // 500 copies of K7 (777 rings each): the ring bound; 8 copies of K300
    // (no chordless ring, n^3 steps each): the step bound.
    const Adjacency k7s = complete_graphs(500, 7);
    // In a complete graph every ring of four or more has a chord, so no ring is ever counted and
    // only the step bound can stop the search. It lies at 64 * 1000 = 64,000 steps, against 300^3
    // = 27 million for one copy.
    const Adjacency k300s = complete_graphs(8, 300);
    struct Case {
        const Adjacency* adj;
        bool chordless;
        std::int64_t max_rings;
        const char* expect;  // start of the serial message, empty for no error
    };
    const Case cases[] = {
        {&k7s, false, 100000, "ring enumeration stopped at max_rings=100000"},
        {&k7s, false, 388500, ""},  // exactly the rings there are
        {&k7s, false, 388499, "ring enumeration stopped at max_rings=388499"},
        {&k300s, true, 1000, "ring enumeration stopped after 64 search steps per ring of max_rings=1000"},
    };
    for (const Case& c : cases) {
        const std::string serial = ring_error(*c.adj, c.chordless, c.max_rings, 1);
        // rfind with position 0 tests for a prefix. An empty prefix fits any text, which is why
        // the next line checks separately that an error occurs exactly when one is expected.
        EXPECT_EQ(serial.rfind(c.expect, 0), 0u) << serial;
        EXPECT_EQ(serial.empty(), std::strlen(c.expect) == 0) << serial;
        for (int threads : {2, 3, 8})
            EXPECT_EQ(ring_error(*c.adj, c.chordless, c.max_rings, threads), serial) << "threads " << threads;
    }
}

// Floating-point addition depends on order, so the means match exactly only if the values are
// added in the same order, or grouping, on every thread count. EXPECT_EQ on the optionals also
// checks that the same waters lack a value.
TEST(ParallelStages, OrderParametersBitForBit) {
    const Frame frame = liquid(5000, 4, true);
    AnalysisOptions o = oo(0.33);
    const BondGraph graph = build_bond_graph(frame, o);
    std::vector<std::string> w1;
    const F3F4Result serial = compute_f3_f4(frame, o, graph, w1);
    for (int threads : {2, 3, 8}) {
        std::vector<std::string> w;
        const F3F4Result got = compute_f3_f4(frame, o, graph, w, CancelFlag::never(), threads);
        EXPECT_EQ(w, w1);
        ASSERT_EQ(got.per_water.size(), serial.per_water.size());
        for (std::size_t i = 0; i < got.per_water.size(); ++i) {
            EXPECT_EQ(got.per_water[i].oxygen, serial.per_water[i].oxygen);
            EXPECT_EQ(got.per_water[i].f3, serial.per_water[i].f3) << i;
            EXPECT_EQ(got.per_water[i].f4, serial.per_water[i].f4) << i;
        }
        EXPECT_EQ(got.f3_mean, serial.f3_mean);
        EXPECT_EQ(got.f4_mean, serial.f4_mean);
        EXPECT_EQ(got.f3_valid, serial.f3_valid);
        EXPECT_EQ(got.f4_valid, serial.f4_valid);
    }
}

TEST(ParallelStages, WholeAnalysesAndTheirCancellation) {
    Frame frame = liquid(4000, 5, true);
    for (int g = 0; g < 50; ++g) {
        // The guest's position index is read before its position is pushed below. Guest g sits
        // beside the oxygen of water 17 * g, at most 833, well inside the 4000 oxygens at the
        // front.
        frame.guests.push_back({g, "G", {}, static_cast<int>(frame.positions.size())});
        frame.positions.push_back(frame.positions[static_cast<std::size_t>(17 * g)] + Vec3{0.2, 0.1, 0.0});
    }
    AnalysisOptions o = oo();
    o.max_total_states = 200000;
    o.occupancy_mode = "auto";
    const AnalysisResult serial = analyze_frame(frame, o);
    // 0 stands for all available cores, as in the ThreadCounts test.
    for (int threads : {2, 3, 8, 0}) {
        o.n_threads = threads;
        const AnalysisResult got = analyze_frame(frame, o);
        EXPECT_EQ(got.edges, serial.edges);
        expect_same_rings(got.rings, serial.rings, "pipeline");
        EXPECT_EQ(got.warnings, serial.warnings);
        ASSERT_EQ(got.cages.size(), serial.cages.size());
        for (std::size_t i = 0; i < got.cages.size(); ++i) {
            EXPECT_EQ(got.cages[i].object_id, serial.cages[i].object_id);
            EXPECT_EQ(got.cages[i].waters, serial.cages[i].waters);
            EXPECT_EQ(got.cages[i].guest_indices, serial.cages[i].guest_indices);
        }
        EXPECT_EQ(got.f4_mean, serial.f4_mean);
    }
    // Cancelled while it runs: every stage's workers stop and the call unwinds.
    o.n_threads = 8;
    // The limits are raised so that the search is still busy when the flag is set. If it finished
    // first, nothing would be thrown and the check below would fail.
    o.max_total_states = 2000000000;
    o.max_states_per_seed = 2000000000;
    o.max_faces = 200;
    for (int delay_ms : {0, 5, 40}) {
        CancelFlag flag;
        std::thread canceller([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
            flag.cancel();
        });
        // EXPECT and not ASSERT: a failed ASSERT would return before the join, and destroying a
        // thread that is still joinable ends the whole program. The join also has to come before
        // flag goes out of scope, since the thread refers to it.
        EXPECT_THROW(analyze_frame(frame, o, flag), AnalysisCancelled);
        canceller.join();
    }
}

}  // namespace
}  // namespace tkz_cpp
