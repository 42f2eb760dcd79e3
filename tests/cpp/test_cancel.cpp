// Cancellation: flags, tokens linked to them, and every stage stopping on a
// set flag; the ring search's bounds.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/bond_graph.hpp"
#include "core/cages/cage_search.hpp"
#include "core/cancel.hpp"
#include "core/dispose.hpp"
#include "core/order_parameters.hpp"
#include "core/pipeline.hpp"
#include "core/rings.hpp"

namespace tkz_cpp {
namespace {

TEST(CancelFlag, ChecksThrowOnlyOnceSet) {
    CancelFlag flag;
    EXPECT_NO_THROW(flag.check());
    flag.cancel();
    EXPECT_THROW(flag.check(), AnalysisCancelled);
    EXPECT_STREQ(AnalysisCancelled().what(), "analysis cancelled");
    EXPECT_FALSE(CancelFlag::never().cancelled());
    CancelFlag other;
    EXPECT_NO_THROW(poll_either(other, CancelFlag::never()));
    EXPECT_THROW(poll_either(other, flag), AnalysisCancelled);
}

TEST(CancelSource, CancelsLinkedFlagsNowAndLater) {
    CancelSource source;
    CancelFlag before;
    CancelFlag unlinked;
    {
        const CancelLink link(source, before);
        { const CancelLink gone(source, unlinked); }
        EXPECT_FALSE(before.cancelled());
        source.cancel();
        EXPECT_TRUE(source.cancelled());
        EXPECT_TRUE(before.cancelled());
        EXPECT_FALSE(unlinked.cancelled());  // its link had ended
    }
    CancelFlag after;
    const CancelLink link(source, after);  // linked to a cancelled source
    EXPECT_TRUE(after.cancelled());
}

TEST(CancelSource, IsSafeToCancelWhileOtherThreadsLink) {
    CancelSource source;
    std::atomic<int> missed{0};
    std::atomic<int> linked_after{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&] {
            // Link flag after flag until some were linked after the cancel; each
            // of those must come out cancelled.
            for (int after = 0; after < 100;) {
                const bool was_cancelled = source.cancelled();
                CancelFlag flag;
                const CancelLink link(source, flag);
                if (was_cancelled) {
                    ++after;
                    ++linked_after;
                    if (!flag.cancelled()) ++missed;
                }
            }
        });
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    source.cancel();
    for (auto& t : threads) t.join();
    EXPECT_EQ(missed.load(), 0);
    EXPECT_EQ(linked_after.load(), 800);
}

// A frame of cubes of waters 0.28 nm apart, bonded in mode "oo".
Frame cubes(int count) {
    Frame f;
    for (int c = 0; c < count; ++c)
        for (int k = 0; k < 8; ++k) {
            f.positions.push_back({1.0 * c + 0.28 * (k & 1), 0.28 * ((k >> 1) & 1), 0.28 * ((k >> 2) & 1)});
            f.waters.push_back({static_cast<int>(f.waters.size()), {}});
        }
    return f;
}

AnalysisOptions oo() {
    AnalysisOptions o;
    o.bond_mode = "oo";
    o.oo_cutoff_nm = 0.3;
    return o;
}

TEST(Cancellation, EveryStageStopsOnASetFlag) {
    const Frame frame = cubes(4);
    const AnalysisOptions options = oo();
    const BondGraph graph = build_bond_graph(frame, options);
    const std::vector<Ring> rings = find_rings(graph.adjacency, {4, 5, 6}, true);
    ASSERT_EQ(rings.size(), 40u);  // per cube six squares and four chordless hexagons
    std::vector<std::string> warnings;
    ASSERT_FALSE(search_cages(frame, options, rings, warnings).empty());

    CancelFlag set;
    set.cancel();
    const std::vector<std::pair<const char*, std::function<void()>>> stages = {
        {"bond graph", [&] { build_bond_graph(frame, options, set); }},
        {"rings", [&] { find_rings(graph.adjacency, {4, 5, 6}, true, kMaxRingCount, set); }},
        {"cages", [&] { search_cages(frame, options, rings, warnings, set); }},
        {"cages with stats", [&] { search_cages(frame, options, rings, warnings, nullptr, set); }},
        {"F3/F4", [&] { compute_f3_f4(frame, options, graph, warnings, set); }},
        {"pipeline", [&] { analyze_frame(frame, options, set); }},
    };
    for (const auto& stage : stages) EXPECT_THROW(stage.second(), AnalysisCancelled) << stage.first;
}

TEST(Cancellation, APipelineWithAnUnsetFlagGivesTheSameResult) {
    const Frame frame = cubes(3);
    CancelFlag flag;
    const AnalysisResult a = analyze_frame(frame, oo());
    const AnalysisResult b = analyze_frame(frame, oo(), flag);
    EXPECT_EQ(a.edges, b.edges);
    EXPECT_EQ(a.rings.size(), b.rings.size());
    ASSERT_EQ(a.cages.size(), b.cages.size());
    for (std::size_t k = 0; k < a.cages.size(); ++k) EXPECT_EQ(a.cages[k].waters, b.cages[k].waters);
}

// The complete graph on n nodes: every cycle of every size.
Adjacency complete(int n) {
    std::vector<int> nodes;
    std::vector<std::pair<int, int>> edges;
    for (int a = 0; a < n; ++a) {
        nodes.push_back(a);
        for (int b = a + 1; b < n; ++b) edges.emplace_back(a, b);
    }
    return make_adjacency(nodes, edges);
}

TEST(RingBounds, MaxRingsStopsTheSearchWithTheDenseNetworkMessage) {
    // K7 has C(7,4)*3 = 105 four-cycles, 21*12 = 252 five-cycles, 7*60 = 420 six-cycles.
    const Adjacency k7 = complete(7);
    EXPECT_EQ(find_rings(k7, {4, 5, 6}, false).size(), 777u);
    EXPECT_EQ(find_rings(k7, {4, 5, 6}, false, 777).size(), 777u);  // the bound itself is allowed
    try {
        find_rings(k7, {4, 5, 6}, false, 776);
        FAIL() << "no error";
    } catch (const std::invalid_argument& e) {
        const std::string text = e.what();
        EXPECT_EQ(text.rfind("ring enumeration stopped at max_rings=776 rings: the bond network is far denser "
                             "than water's",
                             0),
                  0u)
            << text;
        EXPECT_NE(text.find("unit slip"), std::string::npos);
    }
    EXPECT_THROW(find_rings(k7, {4}, false, 0), std::invalid_argument);
}

TEST(RingBounds, AWalkThatFindsNothingIsBoundedToo) {
    // Chordless rings of a complete graph: none (every longer cycle has chords),
    // but the walk scans n^3 bond steps to learn that.
    const Adjacency k300 = complete(300);
    EXPECT_TRUE(find_rings(k300, {4, 5, 6}, true).empty());
    try {
        find_rings(k300, {4, 5, 6}, true, 1000);
        FAIL() << "no error";
    } catch (const std::invalid_argument& e) {
        EXPECT_EQ(std::string(e.what()).rfind("ring enumeration stopped after 64 search steps per ring of "
                                              "max_rings=1000: the bond network is far denser than water's",
                                              0),
                  0u)
            << e.what();
    }
}

// n waters, every two of them closer than 0.35 nm (no box): n(n - 1)/2 pairs
// within the cutoff of mode "oo", and as many bonds.
Frame huddle(int n) {
    Frame frame;
    for (int i = 0; i < n; ++i) {
        frame.positions.push_back({0.001 * (i % 10), 0.001 * ((i / 10) % 10), 0.001 * (i / 100)});
        frame.waters.push_back({i, {}});
    }
    return frame;
}

TEST(RingBounds, TheBondGraphStopsBeyond64BondsPerWater) {
    AnalysisOptions oo;
    oo.bond_mode = "oo";
    // 129 waters: 8,256 pairs, exactly 64 per water; 130 waters: 8,385 > 8,320.
    // Without a box, in a box and in a tilted cell (the two cell scans).
    auto boxed = [](Frame frame, int shape) {
        if (shape == 1) frame.box = make_box(3.0, 3.0, 3.0);
        if (shape == 2) frame.box = make_cell({Vec3{3.0, 0, 0}, Vec3{1.0, 3.0, 0}, Vec3{0.5, 0.4, 3.0}});
        return frame;
    };
    for (int threads : {1, 2, 8}) {
        for (int shape : {0, 1, 2}) {
            oo.n_threads = threads;
            EXPECT_EQ(build_bond_graph(boxed(huddle(129), shape), oo).edges.size(), 8256u) << threads << shape;
            try {
                build_bond_graph(boxed(huddle(130), shape), oo);
                FAIL() << "no error on " << threads << " threads, box shape " << shape;
            } catch (const std::invalid_argument& e) {
                EXPECT_STREQ(e.what(), "bond graph stopped at 64 bonds per water (8320 bonds for 130 waters): the bond "
                                       "network is far denser than water's (likely a bond cutoff in \u00c5 instead of "
                                       "nm, or another unit slip)");
            }
            // Mode hbond counts its bonds: without hydrogens to donate, none.
            AnalysisOptions hbond = oo;
            hbond.bond_mode = "hbond";
            EXPECT_TRUE(build_bond_graph(huddle(200), hbond).edges.empty());
        }
    }
    // 32 huddles 0.5 nm apart: as many bonds per water as one huddle, on a
    // frame large enough for the graph's parallel passes.
    auto huddles = [&](int each, int shape) {
        const Frame one = huddle(each);
        Frame frame;
        for (int g = 0; g < 32; ++g) {
            const Vec3 at{0.5 * (g % 4), 0.5 * ((g / 4) % 4), 0.5 * (g / 16)};
            for (const Vec3& p : one.positions) {
                frame.waters.push_back({static_cast<int>(frame.positions.size()), {}});
                frame.positions.push_back(p + at);
            }
        }
        return boxed(frame, shape);
    };
    for (int threads : {1, 2, 8}) {
        for (int shape : {0, 1, 2}) {
            oo.n_threads = threads;
            EXPECT_EQ(build_bond_graph(huddles(129, shape), oo).edges.size(), 32u * 8256u) << threads << shape;
            try {
                build_bond_graph(huddles(130, shape), oo);
                FAIL() << "no error on " << threads << " threads, 32 huddles, box shape " << shape;
            } catch (const std::invalid_argument& e) {
                EXPECT_STREQ(e.what(), "bond graph stopped at 64 bonds per water (266240 bonds for 4160 waters): the "
                                       "bond network is far denser than water's (likely a bond cutoff in \u00c5 "
                                       "instead of nm, or another unit slip)");
            }
        }
    }
    // Given pairs are the caller's own list: not bounded.
    Frame given = huddle(200);
    for (int a = 0; a < 200; ++a)
        for (int b = a + 1; b < 200; ++b) given.pair_edges.emplace_back(a, b);
    AnalysisOptions pairs;
    pairs.bond_mode = "pairs";
    EXPECT_EQ(build_bond_graph(given, pairs).edges.size(), 19900u);
}

TEST(Dispose, LargeAndSmallContainersAreTakenOverAndFreed) {
    // Freed beside (many elements that own memory) and freed here (few, or
    // plain elements below the byte threshold): the container is empty after.
    std::vector<std::vector<int>> many(kDisposeBesideElements, std::vector<int>(3, 1));
    std::vector<std::vector<int>> few(3, std::vector<int>(3, 1));
    std::vector<int> plain(kDisposeBesideBytes / sizeof(int), 7);
    std::vector<int> short_plain(100, 7);
    dispose_beside(many);
    dispose_beside(few);
    dispose_beside(plain);
    dispose_beside(short_plain);
    EXPECT_TRUE(many.empty() && few.empty() && plain.empty() && short_plain.empty());
    EXPECT_EQ(many.capacity() + plain.capacity(), 0u);
    // The freeing threads finish before the process ends (for the leak check).
    std::this_thread::sleep_for(std::chrono::milliseconds(4 * kDisposeDelayMs));
}

TEST(RingBounds, DefaultGrowsWithTheWaters) {
    EXPECT_EQ(default_max_rings(0), 100000);
    EXPECT_EQ(default_max_rings(1000), 356000);
    EXPECT_EQ(default_max_rings(std::size_t(1) << 40), kMaxRingCount);
}

}  // namespace
}  // namespace tkz_cpp
