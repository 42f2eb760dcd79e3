#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/bond_graph.hpp"
#include "core/order_parameters.hpp"

using tkz_cpp::AnalysisOptions;
using tkz_cpp::BondGraph;
using tkz_cpp::compute_f3_f4;
using tkz_cpp::F3F4Result;
using tkz_cpp::Frame;
using tkz_cpp::make_adjacency;
using tkz_cpp::make_box;
using tkz_cpp::Vec3;
using tkz_cpp::Water;

namespace {

constexpr double kCos2 = 0.11109772100448503;
const char* const kF4Warning = "F4 is unavailable because usable water-hydrogen coordinates are missing.";

// One water per entry: oxygen position and hydrogen positions. Atoms are laid
// out oxygen first, then its hydrogens; bonds are pairs of water positions.
struct Molecule {
    Vec3 oxygen;
    std::vector<Vec3> hydrogens;
};

struct System {
    Frame frame;
    BondGraph graph;
};

System make_system(const std::vector<Molecule>& molecules, const std::vector<std::pair<int, int>>& bonds,
                   tkz_cpp::PeriodicBox box = {}) {
    System s;
    s.frame.box = box;
    std::vector<int> oxygens;
    for (const Molecule& m : molecules) {
        Water w;
        w.oxygen = static_cast<int>(s.frame.positions.size());
        s.frame.positions.push_back(m.oxygen);
        for (const Vec3& h : m.hydrogens) {
            w.hydrogens.push_back(static_cast<int>(s.frame.positions.size()));
            s.frame.positions.push_back(h);
        }
        oxygens.push_back(w.oxygen);
        s.frame.waters.push_back(w);
    }
    std::vector<std::pair<int, int>> edges;
    for (const auto& b : bonds) {
        const int a = oxygens[b.first];
        const int c = oxygens[b.second];
        edges.emplace_back(std::min(a, c), std::max(a, c));
    }
    std::sort(edges.begin(), edges.end());
    s.graph.mode = "pairs";
    s.graph.adjacency = make_adjacency(oxygens, edges);
    return s;
}

F3F4Result run(const System& s, std::vector<std::string>& warnings, bool f3 = true, bool f4 = true) {
    AnalysisOptions options;
    options.compute_f3 = f3;
    options.compute_f4 = f4;
    return compute_f3_f4(s.frame, options, s.graph, warnings);
}

Molecule bare(Vec3 p) { return {p, {}}; }

// A centre water (index 0) bonded to bare neighbours at the given offsets.
System star(const std::vector<Vec3>& offsets, Vec3 center = {0, 0, 0}, tkz_cpp::PeriodicBox box = {}) {
    std::vector<Molecule> ms{bare(center)};
    std::vector<std::pair<int, int>> bonds;
    for (std::size_t i = 0; i < offsets.size(); ++i) {
        ms.push_back(bare(center + offsets[i]));
        bonds.emplace_back(0, static_cast<int>(i) + 1);
    }
    return make_system(ms, bonds, box);
}

struct F3Case {
    std::string name;
    System system;
    std::optional<double> expected;  // F3 of water 0
};

double sq(double x) { return x * x; }

std::vector<F3Case> f3_cases() {
    const double t = 0.276 / std::sqrt(3.0);
    return {
        {"tetrahedral", star({{t, t, t}, {t, -t, -t}, {-t, t, -t}, {-t, -t, t}}), sq(-1.0 / 9.0 + kCos2)},
        {"straight", star({{0.28, 0, 0}, {-0.27, 0, 0}}), sq(-1.0 + kCos2)},
        {"right_angle", star({{0.28, 0, 0}, {0, 0.3, 0}}), sq(kCos2)},
        // 0.1 -> 2.9 is -0.2 through the boundary of a 3 nm box: a straight line.
        {"straight_through_boundary", star({{2.8, 0, 0}, {0.28, 0, 0}}, {0.1, 0.5, 0.5}, make_box(3, 3, 3)),
         sq(-1.0 + kCos2)},
        {"one_neighbour", star({{0.28, 0, 0}}), std::nullopt},
        {"no_neighbour", star({}), std::nullopt},
        // The pairs with the coincident neighbour are skipped; one right angle remains.
        {"coincident_neighbour_skipped", star({{0, 0, 0}, {0.28, 0, 0}, {0, 0.28, 0}}), sq(kCos2)},
        {"only_coincident_pairs", star({{0, 0, 0}, {0.28, 0, 0}}), std::nullopt},
    };
}

TEST(F3, WorkedValues) {
    for (const F3Case& c : f3_cases()) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> warnings;
        const F3F4Result r = run(c.system, warnings);
        ASSERT_EQ(r.per_water.size(), c.system.frame.waters.size());
        ASSERT_EQ(r.per_water[0].f3.has_value(), c.expected.has_value());
        if (c.expected) {
            EXPECT_NEAR(*r.per_water[0].f3, *c.expected, 1e-15);
        }
        // Every other water has the centre as its only neighbour.
        for (std::size_t i = 1; i < r.per_water.size(); ++i) EXPECT_FALSE(r.per_water[i].f3.has_value());
        EXPECT_EQ(r.f3_valid, c.expected ? 1 : 0);
        EXPECT_EQ(r.f3_mean, r.per_water[0].f3);
    }
}

TEST(F3, TetrahedralIsNearZeroStraightNearPointSevenNine) {
    std::vector<std::string> warnings;
    const auto cases = f3_cases();
    EXPECT_NEAR(*run(cases[0].system, warnings).per_water[0].f3, 1.8e-10, 1e-11);
    EXPECT_NEAR(*run(cases[1].system, warnings).per_water[0].f3, 0.7901, 1e-4);
    EXPECT_NEAR(*run(cases[2].system, warnings).per_water[0].f3, 0.012343, 1e-6);
}

// Two bonded waters along x with hydrogens: w's first hydrogen and u's first
// hydrogen are the outermost pair; u's is rotated about the O-O axis by
// `twist` degrees. The second hydrogens point at the other water.
System torsion_pair(double twist_deg, std::vector<Vec3> extra_w_hydrogens = {}) {
    const double a = twist_deg * 3.141592653589793 / 180.0;
    Molecule w{{0, 0, 0}, {{-0.05, 0.09, 0}, {0.1, 0, 0}}};
    for (const Vec3& h : extra_w_hydrogens) w.hydrogens.push_back(h);
    Molecule u{{0.28, 0, 0}, {{0.33, 0.09 * std::cos(a), 0.09 * std::sin(a)}, {0.18, 0, 0}}};
    return make_system({w, u}, {{0, 1}});
}

TEST(F4, EclipsedAndStaggeredTorsions) {
    struct Case {
        std::string name;
        System system;
        double expected;
    };
    const std::vector<Case> cases{
        {"eclipsed", torsion_pair(0), 1.0},
        {"staggered", torsion_pair(60), -1.0},
        {"right_twist", torsion_pair(90), 0.0},  // cos(270 degrees)
        {"opposed", torsion_pair(180), -1.0},
        // A third hydrogen far out never takes part.
        {"third_hydrogen_ignored", torsion_pair(60, {{-0.5, -0.5, 0}}), -1.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> warnings;
        const F3F4Result r = run(c.system, warnings);
        ASSERT_TRUE(r.per_water[0].f4 && r.per_water[1].f4);
        EXPECT_NEAR(*r.per_water[0].f4, c.expected, 1e-12);
        EXPECT_NEAR(*r.per_water[1].f4, c.expected, 1e-12);
        EXPECT_EQ(r.f4_valid, 2);
        EXPECT_NEAR(*r.f4_mean, c.expected, 1e-12);
        EXPECT_TRUE(warnings.empty());
    }
}

TEST(F4, CoincidentOxygensGiveNoTerm) {
    // The torsion about a zero-length bond is undefined: no term, not 1 (perfect order).
    Molecule w{{0.5, 0.5, 0.5}, {{0.6, 0.5, 0.5}, {0.5, 0.6, 0.5}}};
    Molecule u{{0.5, 0.5, 0.5}, {{0.4, 0.5, 0.5}, {0.5, 0.5, 0.4}}};
    std::vector<std::string> warnings;
    const F3F4Result r = run(make_system({w, u}, {{0, 1}}), warnings);
    EXPECT_FALSE(r.per_water[0].f4.has_value());
    EXPECT_FALSE(r.per_water[1].f4.has_value());
    EXPECT_EQ(r.f4_valid, 0);
    EXPECT_EQ(warnings, std::vector<std::string>{kF4Warning});
}

TEST(F4, MeanOverNeighboursWithTwoHydrogensOnly) {
    // Centre with an eclipsed partner (+x), a staggered partner (-x) and a
    // partner with one hydrogen (+y) that is skipped.
    Molecule c{{0, 0, 0}, {{0.05, 0.09, 0}, {-0.05, 0.09, 0}}};
    Molecule east{{0.28, 0, 0}, {{0.33, 0.09, 0}, {0.18, 0, 0}}};
    const double s = std::sin(60.0 * 3.141592653589793 / 180.0);
    Molecule west{{-0.28, 0, 0}, {{-0.33, 0.045, 0.09 * s}, {-0.18, 0, 0}}};
    Molecule north{{0, 0.28, 0}, {{0, 0.38, 0}}};
    std::vector<std::string> warnings;
    const F3F4Result r = run(make_system({c, east, west, north}, {{0, 1}, {0, 2}, {0, 3}}), warnings);
    // Outermost pairs: (c.H1, east.H0) at x distance 0.38 and (c.H0, west.H0).
    // Their torsions are 0 and 60 degrees: terms 1 and -1.
    ASSERT_TRUE(r.per_water[0].f4.has_value());
    EXPECT_NEAR(*r.per_water[0].f4, 0.0, 1e-12);
    EXPECT_FALSE(r.per_water[3].f4.has_value());  // one hydrogen
    EXPECT_EQ(r.f4_valid, 3);
}

TEST(F4, AbsentValuesAndTheWarning) {
    struct Case {
        std::string name;
        System system;
        bool f4_on;
        bool warned;
    };
    const std::vector<Case> cases{
        {"one_hydrogen_each", make_system({{{0, 0, 0}, {{0.1, 0, 0}}}, {{0.28, 0, 0}, {{0.38, 0, 0}}}}, {{0, 1}}),
         true, true},
        {"no_bonds", make_system({{{0, 0, 0}, {{0.1, 0, 0}, {0, 0.1, 0}}}}, {}), true, true},
        {"switched_off", make_system({{{0, 0, 0}, {{0.1, 0, 0}}}}, {}), false, false},
        {"no_waters", make_system({}, {}), true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The warning goes after whatever the cage stage has already reported.
        std::vector<std::string> warnings{"cage limit sentence"};
        const F3F4Result r = run(c.system, warnings, true, c.f4_on);
        for (const auto& w : r.per_water) EXPECT_FALSE(w.f4.has_value());
        EXPECT_FALSE(r.f4_mean.has_value());
        EXPECT_EQ(r.f4_valid, 0);
        std::vector<std::string> expected{"cage limit sentence"};
        if (c.warned) expected.push_back(kF4Warning);
        EXPECT_EQ(warnings, expected);
    }
}

TEST(F3F4, SwitchOffsAreIndependent) {
    std::vector<std::string> warnings;
    // Water 0 of a three-water chain has two neighbours, so it has an F3.
    Molecule third{{-0.28, 0.05, 0}, {{-0.3, 0.1, 0}, {-0.3, -0.05, 0}}};
    const System chain = make_system({{{0, 0, 0}, {{-0.05, 0.09, 0}, {0.1, 0, 0}}},
                                      {{0.28, 0, 0}, {{0.33, 0.09, 0}, {0.18, 0, 0}}},
                                      third},
                                     {{0, 1}, {0, 2}});
    const F3F4Result both = run(chain, warnings, true, true);
    const F3F4Result no_f3 = run(chain, warnings, false, true);
    const F3F4Result no_f4 = run(chain, warnings, true, false);
    EXPECT_TRUE(warnings.empty());
    ASSERT_TRUE(both.per_water[0].f3 && both.per_water[0].f4);
    EXPECT_EQ(both.f3_valid, 1);
    EXPECT_EQ(both.f4_valid, 3);
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_FALSE(no_f3.per_water[i].f3.has_value());
        EXPECT_EQ(no_f3.per_water[i].f4, both.per_water[i].f4);
        EXPECT_FALSE(no_f4.per_water[i].f4.has_value());
        EXPECT_EQ(no_f4.per_water[i].f3, both.per_water[i].f3);
        EXPECT_EQ(both.per_water[i].water_index, static_cast<int>(i));
        EXPECT_EQ(both.per_water[i].oxygen, chain.frame.waters[i].oxygen);
    }
    EXPECT_FALSE(no_f3.f3_mean.has_value());
    EXPECT_EQ(no_f3.f3_valid, 0);
    EXPECT_FALSE(no_f4.f4_mean.has_value());
    EXPECT_EQ(no_f4.f4_valid, 0);
}

TEST(F3F4, WaterListOrderNeedNotFollowOxygenOrder) {
    // Waters listed with descending oxygens: per_water follows the list, the
    // neighbours still pair with the right waters.
    System s = star({{0.28, 0, 0}, {0, 0.28, 0}});
    std::reverse(s.frame.waters.begin(), s.frame.waters.end());
    std::vector<std::string> warnings;
    const F3F4Result r = run(s, warnings, true, false);
    ASSERT_EQ(r.per_water.size(), 3u);
    EXPECT_EQ(r.per_water[2].oxygen, 0);
    EXPECT_EQ(r.per_water[2].water_index, 2);
    EXPECT_NEAR(*r.per_water[2].f3, sq(kCos2), 1e-15);
    EXPECT_FALSE(r.per_water[0].f3.has_value());
}

}  // namespace
