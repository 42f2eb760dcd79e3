#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "core/cages/cage_acceptance.hpp"
#include "core/cages/cage_geometry.hpp"
#include "core/cages/isomers.hpp"
#include "core/cages/occupancy.hpp"

using namespace tkz_cpp;

namespace {

// A ring from a node cycle: canonical rotation and direction, sorted edges.
Ring make_ring(std::vector<int> cycle) {
    const std::size_t n = cycle.size();
    const auto low = std::min_element(cycle.begin(), cycle.end()) - cycle.begin();
    std::rotate(cycle.begin(), cycle.begin() + low, cycle.end());
    if (n > 2 && cycle[n - 1] < cycle[1]) std::reverse(cycle.begin() + 1, cycle.end());
    Ring ring;
    ring.size = static_cast<int>(n);
    ring.nodes = cycle;
    for (std::size_t i = 0; i < n; ++i) {
        const int a = cycle[i], b = cycle[(i + 1) % n];
        ring.edges.push_back({std::min(a, b), std::max(a, b)});
    }
    std::sort(ring.edges.begin(), ring.edges.end());
    return ring;
}

std::vector<int> iota(int n, int from = 0) {
    std::vector<int> v(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) v[i] = from + i;
    return v;
}

// Cube on vertices offset + (x + 2y + 4z).
std::vector<Ring> cube_faces(int offset = 0) {
    auto v = [&](int x, int y, int z) { return offset + x + 2 * y + 4 * z; };
    return {make_ring({v(0, 0, 0), v(1, 0, 0), v(1, 1, 0), v(0, 1, 0)}),
            make_ring({v(0, 0, 1), v(1, 0, 1), v(1, 1, 1), v(0, 1, 1)}),
            make_ring({v(0, 0, 0), v(1, 0, 0), v(1, 0, 1), v(0, 0, 1)}),
            make_ring({v(0, 1, 0), v(1, 1, 0), v(1, 1, 1), v(0, 1, 1)}),
            make_ring({v(0, 0, 0), v(0, 1, 0), v(0, 1, 1), v(0, 0, 1)}),
            make_ring({v(1, 0, 0), v(1, 1, 0), v(1, 1, 1), v(1, 0, 1)})};
}

// Hexagonal (brick-wall) tiling of a torus, width w and height h, both even:
// every vertex has three neighbours, every edge lies in two hexagons, and
// V - E + F = 0.
std::vector<Ring> honeycomb_torus(int w, int h, int offset) {
    auto v = [&](int x, int y) { return offset + ((x % w) + w) % w + w * (((y % h) + h) % h); };
    std::vector<Ring> faces;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            if ((x + y) % 2 == 0)
                faces.push_back(make_ring({v(x, y), v(x + 1, y), v(x + 2, y), v(x + 2, y + 1), v(x + 1, y + 1),
                                           v(x, y + 1)}));
    return faces;
}

// Rhombic dodecahedron: cube corners 0-7 (three neighbours each), axis
// points 8 + 2 * axis + side (four neighbours each), one rhombus per cube edge.
std::vector<Ring> rhombic_dodecahedron() {
    std::vector<Ring> faces;
    for (int c1 = 0; c1 < 8; ++c1)
        for (int axis = 0; axis < 3; ++axis) {
            if ((c1 >> axis) & 1) continue;
            const int c2 = c1 | (1 << axis);
            const int a = (axis + 1) % 3, b = (axis + 2) % 3;
            const int oa = 8 + 2 * a + ((c1 >> a) & 1), ob = 8 + 2 * b + ((c1 >> b) & 1);
            faces.push_back(make_ring({c1, oa, c2, ob}));
        }
    return faces;
}

struct Counts {
    bool every_edge_twice;
    long long euler;
    bool all_three_neighbours;
};

// The counts of a face set, computed independently of the code under test.
Counts counts_of(const std::vector<Ring>& rings, const std::vector<int>& faces) {
    std::map<std::pair<int, int>, int> use;
    std::map<int, std::set<int>> nb;
    std::set<int> vertices;
    for (int f : faces) {
        for (int node : rings[f].nodes) vertices.insert(node);
        for (const auto& e : rings[f].edges) {
            ++use[e];
            nb[e.first].insert(e.second);
            nb[e.second].insert(e.first);
        }
    }
    Counts c{true, 0, true};
    for (const auto& kv : use) c.every_edge_twice = c.every_edge_twice && kv.second == 2;
    c.euler = static_cast<long long>(vertices.size()) - static_cast<long long>(use.size()) +
              static_cast<long long>(faces.size());
    for (int v : vertices) c.all_three_neighbours = c.all_three_neighbours && nb[v].size() == 3;
    return c;
}

}  // namespace

TEST(CageTopology, ClosedPolyhedronTable) {
    std::vector<Ring> cube = cube_faces();
    std::vector<Ring> two_cubes = cube_faces();
    for (const Ring& r : cube_faces(8)) two_cubes.push_back(r);
    // Cubes sharing corners: the second cube's corners 8 and 15 replaced by 0 and 7.
    auto relabel = [](std::vector<Ring> faces, const std::map<int, int>& to) {
        for (Ring& r : faces) {
            std::vector<int> cycle = r.nodes;
            for (int& n : cycle)
                if (to.count(n)) n = to.at(n);
            r = make_ring(cycle);
        }
        return faces;
    };
    std::vector<Ring> pinched_once = cube_faces();
    for (const Ring& r : relabel(cube_faces(8), {{8, 7}})) pinched_once.push_back(r);
    std::vector<Ring> pinched_twice = cube_faces();
    for (const Ring& r : relabel(cube_faces(8), {{8, 0}, {15, 7}})) pinched_twice.push_back(r);
    std::vector<Ring> torus = honeycomb_torus(6, 4, 0);
    std::vector<Ring> cube_and_torus = cube_faces();
    for (const Ring& r : honeycomb_torus(6, 4, 8)) cube_and_torus.push_back(r);
    // A cube whose bottom face also lists the opposite corner 7 as a node:
    // edge use, Euler and the neighbour counts hold, but corner 7's link gets
    // a face without edges at 7.
    std::vector<Ring> stray_node = cube_faces();
    stray_node[0].nodes.push_back(7);

    struct Case {
        const char* name;
        const std::vector<Ring>* rings;
        std::vector<int> faces;
        bool closed;
        bool links;
    };
    const Case cases[] = {
        {"cube", &cube, iota(6), true, true},
        {"cube, faces in any order", &cube, {5, 3, 1, 0, 2, 4}, true, true},
        {"no faces", &cube, {}, false, true},
        {"repeated ring", &cube, {0, 1, 2, 3, 4, 5, 5}, false, false},
        {"one ring twice", &cube, {2, 2}, false, false},
        {"open face set", &cube, iota(5), false, false},
        {"torus-like band", &torus, iota(static_cast<int>(torus.size())), false, true},
        {"vertex with four neighbours", nullptr, {}, false, true},
        {"two separate cubes", &two_cubes, iota(12), false, true},
        {"cube and torus (Euler holds, faces disconnected)", &cube_and_torus,
         iota(static_cast<int>(cube_and_torus.size())), false, true},
        {"pinched at one corner", &pinched_once, iota(12), false, false},
        {"pinched at two corners", &pinched_twice, iota(12), false, false},
        {"stray node in a face", &stray_node, iota(6), false, false},
    };
    const std::vector<Ring> rhombic = rhombic_dodecahedron();
    for (const Case& c : cases) {
        const std::vector<Ring>& rings = c.rings ? *c.rings : rhombic;
        const std::vector<int> faces = c.rings ? c.faces : iota(12);
        EXPECT_EQ(check_closed_polyhedron(rings, faces), c.closed) << c.name;
        EXPECT_EQ(vertex_links_are_cycles(rings, faces), c.links) << c.name;
    }

    // The fixtures fail where they are meant to fail.
    const Counts band = counts_of(torus, iota(static_cast<int>(torus.size())));
    EXPECT_TRUE(band.every_edge_twice && band.all_three_neighbours);
    EXPECT_EQ(band.euler, 0);
    const Counts rh = counts_of(rhombic, iota(12));
    EXPECT_TRUE(rh.every_edge_twice);
    EXPECT_EQ(rh.euler, 2);
    EXPECT_FALSE(rh.all_three_neighbours);
    const Counts ct = counts_of(cube_and_torus, iota(static_cast<int>(cube_and_torus.size())));
    EXPECT_TRUE(ct.every_edge_twice && ct.all_three_neighbours);
    EXPECT_EQ(ct.euler, 2);
    // The twice-pinched cubes pass edge use and Euler; only the pinch points
    // (six neighbours, two separate cycles of faces) are wrong.
    const Counts pt = counts_of(pinched_twice, iota(12));
    EXPECT_TRUE(pt.every_edge_twice);
    EXPECT_EQ(pt.euler, 2);
    const Counts sn = counts_of(stray_node, iota(6));
    EXPECT_TRUE(sn.every_edge_twice && sn.all_three_neighbours);
    EXPECT_EQ(sn.euler, 2);
}

namespace {

// The closed-polyhedron test written out literally with ordered maps and sets:
// edge use, Euler, three neighbours, faces joined through shared edges, and
// every vertex link one cycle.
bool literal_closed_polyhedron(const std::vector<Ring>& rings, const std::vector<int>& faces) {
    const int f = static_cast<int>(faces.size());
    if (f == 0) return false;
    std::set<int> vertices;
    std::map<std::pair<int, int>, int> use;
    std::map<int, std::set<int>> nb;
    for (int r : faces) {
        for (int node : rings[r].nodes) vertices.insert(node);
        for (const auto& e : rings[r].edges) {
            ++use[e];
            nb[e.first].insert(e.second);
            nb[e.second].insert(e.first);
        }
    }
    if (use.empty()) return false;
    for (const auto& kv : use)
        if (kv.second != 2) return false;
    if (static_cast<long long>(vertices.size()) - static_cast<long long>(use.size()) + f != 2) return false;
    for (int v : vertices)
        if (nb[v].size() != 3) return false;
    std::map<std::pair<int, int>, std::vector<int>> edge_faces;
    for (int i = 0; i < f; ++i)
        for (const auto& e : rings[faces[i]].edges) edge_faces[e].push_back(i);
    std::vector<std::set<int>> adjacent(static_cast<std::size_t>(f));
    for (const auto& kv : edge_faces) {
        if (kv.second.size() != 2) return false;
        adjacent[kv.second[0]].insert(kv.second[1]);
        adjacent[kv.second[1]].insert(kv.second[0]);
    }
    std::vector<bool> marked(static_cast<std::size_t>(f), false);
    std::vector<int> stack{0};
    while (!stack.empty()) {
        const int i = stack.back();
        stack.pop_back();
        if (marked[i]) continue;
        marked[i] = true;
        for (int j : adjacent[i])
            if (!marked[j]) stack.push_back(j);
    }
    for (bool m : marked)
        if (!m) return false;
    // Vertex links.
    std::map<int, std::set<int>> around;
    for (int i = 0; i < f; ++i)
        for (int node : rings[faces[i]].nodes) around[node].insert(i);
    for (const auto& [v, link_nodes] : around) {
        std::map<int, std::set<int>> link;
        for (const auto& [e, list] : edge_faces) {
            if (e.first != v && e.second != v) continue;
            if (list.size() != 2) return false;
            if (link_nodes.count(list[0]) && link_nodes.count(list[1])) {
                link[list[0]].insert(list[1]);
                link[list[1]].insert(list[0]);
            }
        }
        for (int node : link_nodes)
            if (link[node].size() != 2) return false;
        std::set<int> seen;
        std::vector<int> todo{*link_nodes.begin()};
        while (!todo.empty()) {
            const int x = todo.back();
            todo.pop_back();
            if (!seen.insert(x).second) continue;
            for (int y : link[x]) todo.push_back(y);
        }
        if (seen.size() != link_nodes.size()) return false;
    }
    return true;
}

// The face cycles of a cube with `cuts` of its corners truncated one after
// another (each cut replaces a corner by a triangle), a cubic polyhedron of
// 8 + 2 * cuts waters. Corners are cut in a shuffled order, skipping any
// whose faces would pass 16 nodes.
std::vector<std::vector<int>> truncated_cube(int cuts, unsigned seed) {
    auto v = [](int x, int y, int z) { return x + 2 * y + 4 * z; };
    std::vector<std::vector<int>> faces = {{v(0, 0, 0), v(1, 0, 0), v(1, 1, 0), v(0, 1, 0)},
                                           {v(0, 0, 1), v(1, 0, 1), v(1, 1, 1), v(0, 1, 1)},
                                           {v(0, 0, 0), v(1, 0, 0), v(1, 0, 1), v(0, 0, 1)},
                                           {v(0, 1, 0), v(1, 1, 0), v(1, 1, 1), v(0, 1, 1)},
                                           {v(0, 0, 0), v(0, 1, 0), v(0, 1, 1), v(0, 0, 1)},
                                           {v(1, 0, 0), v(1, 1, 0), v(1, 1, 1), v(1, 0, 1)}};
    int next = 8;
    std::mt19937 rng(seed);
    for (int done = 0, tries = 0; done < cuts && tries < 100000; ++tries) {
        const int corner = static_cast<int>(rng() % static_cast<unsigned>(next));
        std::vector<std::size_t> at;  // faces through the corner
        for (std::size_t i = 0; i < faces.size(); ++i)
            if (std::find(faces[i].begin(), faces[i].end(), corner) != faces[i].end()) at.push_back(i);
        if (at.size() != 3) continue;
        bool small = true;
        for (std::size_t i : at) small = small && faces[i].size() < 16;
        if (!small) continue;
        // One new water per edge at the corner, keyed by the neighbour it leads to.
        std::map<int, int> cut_point;
        for (std::size_t i : at) {
            std::vector<int>& cycle = faces[i];
            const std::size_t n = cycle.size();
            const std::size_t k = static_cast<std::size_t>(std::find(cycle.begin(), cycle.end(), corner) - cycle.begin());
            const int before = cycle[(k + n - 1) % n], after = cycle[(k + 1) % n];
            for (int end : {before, after})
                if (!cut_point.count(end)) cut_point[end] = next++;
            cycle[k] = cut_point[before];
            cycle.insert(cycle.begin() + static_cast<std::ptrdiff_t>(k) + 1, cut_point[after]);
        }
        std::vector<int> triangle;
        for (const auto& kv : cut_point) triangle.push_back(kv.second);
        faces.push_back(triangle);
        // The corner's number goes to the last cut point, so numbers stay dense.
        --next;
        for (auto& cycle : faces)
            for (int& node : cycle)
                if (node == next) node = corner;
        ++done;
    }
    return faces;
}

}  // namespace

TEST(CageTopology, MatchesTheLiteralTestOnGeneratedFaceSets) {
    std::mt19937 rng(2024);
    int closed = 0, total = 0, large = 0;
    for (int cuts : {0, 3, 10, 24, 29, 31, 40}) {
        for (unsigned seed = 1; seed <= 4; ++seed) {
            std::vector<Ring> rings;
            for (const auto& cycle : truncated_cube(cuts, seed)) rings.push_back(make_ring(cycle));
            const int f = static_cast<int>(rings.size());
            ASSERT_TRUE(literal_closed_polyhedron(rings, iota(f))) << cuts << " cuts, seed " << seed;
            std::vector<std::vector<int>> face_sets = {iota(f)};
            // Mutations: a face dropped, a face repeated, two corners merged
            // (a pinch), one water renamed, a face shuffled in from another cut.
            std::vector<int> dropped = iota(f);
            dropped.erase(dropped.begin() + static_cast<std::ptrdiff_t>(rng() % dropped.size()));
            face_sets.push_back(dropped);
            std::vector<int> repeated = iota(f);
            repeated.push_back(static_cast<int>(rng() % static_cast<unsigned>(f)));
            face_sets.push_back(repeated);
            std::vector<int> shuffled = iota(f);
            std::shuffle(shuffled.begin(), shuffled.end(), rng);
            face_sets.push_back(shuffled);
            for (const auto& faces : face_sets) {
                const bool want = literal_closed_polyhedron(rings, faces);
                EXPECT_EQ(check_closed_polyhedron(rings, faces), want) << cuts << " cuts, seed " << seed;
                closed += want ? 1 : 0;
                ++total;
            }
            std::set<int> waters;
            for (const Ring& r : rings) waters.insert(r.nodes.begin(), r.nodes.end());
            large += waters.size() > 64 ? 1 : 0;
            // Relabelled copies: two waters merged, or one water renamed to a fresh number.
            for (int variant = 0; variant < 2; ++variant) {
                const int a = static_cast<int>(rng() % waters.size());
                const int b = variant == 0 ? static_cast<int>(rng() % waters.size()) : 1000;
                std::vector<Ring> relabelled;
                for (const Ring& r : rings) {
                    std::vector<int> cycle = r.nodes;
                    for (int& node : cycle)
                        if (node == a) node = b;
                    // A merge may fold a cycle onto itself; keep the ring as listed then.
                    std::set<int> distinct(cycle.begin(), cycle.end());
                    if (distinct.size() == cycle.size()) {
                        relabelled.push_back(make_ring(cycle));
                    } else {
                        Ring folded = r;
                        for (int& node : folded.nodes)
                            if (node == a) node = b;
                        for (auto& e : folded.edges) {
                            if (e.first == a) e.first = b;
                            if (e.second == a) e.second = b;
                            if (e.first > e.second) std::swap(e.first, e.second);
                        }
                        std::sort(folded.edges.begin(), folded.edges.end());
                        relabelled.push_back(folded);
                    }
                }
                EXPECT_EQ(check_closed_polyhedron(relabelled, iota(f)), literal_closed_polyhedron(relabelled, iota(f)))
                    << cuts << " cuts, seed " << seed << ", relabel " << a << " -> " << b;
                ++total;
            }
        }
    }
    // Both answers and both sizes (up to 64 waters and beyond) were exercised.
    EXPECT_GT(closed, 20);
    EXPECT_LT(closed, total);
    EXPECT_GT(large, 0);
}

namespace {

// A context over `rings` with identity face ids.
struct Fixture {
    std::vector<Ring> rings;
    Frame frame;
    AnalysisOptions options;
    std::vector<int> face_rings;
    CageAcceptContext context;

    Fixture(std::vector<Ring> r, std::vector<Vec3> positions) : rings(std::move(r)) {
        frame.positions = std::move(positions);
        for (int i = 0; i < static_cast<int>(frame.positions.size()); ++i) frame.waters.push_back({i, {}});
        face_rings = iota(static_cast<int>(rings.size()));
        context.face_rings = &face_rings;
        context.rings = &rings;
        context.frame = &frame;
        context.options = &options;
    }
};

std::vector<Vec3> cube_positions(Vec3 origin, double edge) {
    std::vector<Vec3> p;
    for (int i = 0; i < 8; ++i) p.push_back(origin + Vec3{edge * (i & 1), edge * ((i >> 1) & 1), edge * ((i >> 2) & 1)});
    return p;
}

}  // namespace

TEST(CageAccept, RecordRepeatsAndIds) {
    Fixture fx(cube_faces(), cube_positions({0.1, 0.2, 0.3}, 0.28));
    // Face ids 5..0 map to rings in reverse; the record lists ring indices ascending.
    fx.face_rings = {5, 4, 3, 2, 1, 0};
    accept_cage(fx.context, {0, 1, 2, 3, 4, 5}, "4^6");
    ASSERT_EQ(fx.context.cages.size(), 1u);
    const Cage& c = fx.context.cages[0];
    EXPECT_EQ(c.object_id, "4^6_00001");
    EXPECT_EQ(c.cage_type, "4^6");
    EXPECT_EQ(c.ring_indices, iota(6));
    EXPECT_EQ(c.waters, iota(8));
    EXPECT_NEAR(c.center.x, 0.24, 1e-12);
    EXPECT_NEAR(c.center.y, 0.34, 1e-12);
    EXPECT_NEAR(c.center.z, 0.44, 1e-12);
    EXPECT_EQ(fx.context.seen_keys, (std::set<std::string>{"4^6:0,1,2,3,4,5,6,7,"}));

    // Same waters and type again: dropped, the counter stays.
    accept_cage(fx.context, {5, 4, 3, 2, 1, 0}, "4^6");
    EXPECT_EQ(fx.context.cages.size(), 1u);
    EXPECT_EQ(fx.context.type_counters.at("4^6"), 1);
    // Same waters under another type name: a separate cage.
    accept_cage(fx.context, {0, 1, 2, 3, 4, 5}, "other");
    ASSERT_EQ(fx.context.cages.size(), 2u);
    EXPECT_EQ(fx.context.cages[1].object_id, "other_00001");
    // A failing candidate changes nothing.
    accept_cage(fx.context, {0, 1, 2, 3, 4}, "open");
    accept_cage(fx.context, {0, 1, 2, 3, 4, 5, 5}, "open");
    EXPECT_EQ(fx.context.cages.size(), 2u);
    EXPECT_EQ(fx.context.type_counters.count("open"), 0u);
    EXPECT_EQ(fx.context.seen_keys.size(), 2u);
    // Serials past five digits keep all digits.
    fx.context.type_counters["big"] = 99999;
    accept_cage(fx.context, {0, 1, 2, 3, 4, 5}, "big");
    EXPECT_EQ(fx.context.cages.back().object_id, "big_100000");
    fx.context.type_counters["small"] = 41;
    accept_cage(fx.context, {0, 1, 2, 3, 4, 5}, "small");
    EXPECT_EQ(fx.context.cages.back().object_id, "small_00042");
}

TEST(CageAccept, UnwrapsAcrossTheBoxAndWiresTheNextStages) {
    // A cube straddling the corner of a periodic box of 1 nm; the positions
    // are wrapped into the box.
    std::vector<Vec3> p = cube_positions({0.9, 0.9, 0.9}, 0.28);
    for (Vec3& v : p) v = {std::fmod(v.x, 1.0), std::fmod(v.y, 1.0), std::fmod(v.z, 1.0)};
    Fixture fx(cube_faces(), p);
    fx.frame.box = make_box(1.0, 1.0, 1.0);
    fx.frame.guests.push_back({1, "G", {}, 0});
    fx.context.guest_points = prepare_guest_points(fx.frame);
    accept_cage(fx.context, iota(6), "4^6");
    ASSERT_EQ(fx.context.cages.size(), 1u);
    const Cage& c = fx.context.cages[0];
    // Water 0 keeps its raw position; the centre lies outside the primary box.
    EXPECT_NEAR(c.center.x, 1.04, 1e-12);
    EXPECT_NEAR(c.center.y, 1.04, 1e-12);
    EXPECT_NEAR(c.center.z, 1.04, 1e-12);

    std::vector<std::pair<int, int>> edges;
    for (const Ring& r : fx.rings) edges.insert(edges.end(), r.edges.begin(), r.edges.end());
    const UnwrappedCage unwrapped = unwrap_cage(fx.frame, iota(8), edges);
    EXPECT_EQ(c.guest_indices,
              assign_guests(fx.frame, fx.options, fx.rings, c.ring_indices, unwrapped, c.center, fx.context.guest_points));
    EXPECT_EQ(c.isomer, isomer_label(fx.rings, c.ring_indices));
}

TEST(CageAccept, ValidationDecidesTheCentreAndARejectionBlocksNothing) {
    Fixture fx(cube_faces(), cube_positions({0.0, 0.0, 0.0}, 0.28));
    std::vector<std::pair<int, int>> edges;
    for (const Ring& r : fx.rings) edges.insert(edges.end(), r.edges.begin(), r.edges.end());
    const UnwrappedCage unwrapped = unwrap_cage(fx.frame, iota(8), edges);
    const Vec3 centroid = average_points(unwrapped.positions);

    AnalysisOptions strict;
    strict.scientific_validation = true;
    strict.min_cage_volume_nm3 = 1e3;  // far above the cube's 0.022 nm^3
    fx.context.options = &strict;
    const auto strict_verdict = validate_cage_geometry(fx.rings, iota(6), unwrapped, centroid, strict);
    accept_cage(fx.context, iota(6), "4^6");
    EXPECT_EQ(fx.context.cages.size(), strict_verdict ? 1u : 0u);

    AnalysisOptions on;
    on.scientific_validation = true;
    fx.context.options = &on;
    const auto verdict = validate_cage_geometry(fx.rings, iota(6), unwrapped, centroid, on);
    ASSERT_TRUE(verdict.has_value());  // a regular cube passes the default thresholds
    accept_cage(fx.context, iota(6), "4^6");
    ASSERT_FALSE(fx.context.cages.empty());
    const Cage& c = fx.context.cages.back();
    EXPECT_EQ(c.object_id, "4^6_00001");
    EXPECT_EQ(c.center.x, verdict->x);
    EXPECT_EQ(c.center.y, verdict->y);
    EXPECT_EQ(c.center.z, verdict->z);
}

TEST(CageGeometry, AveragePoints) {
    const Vec3 m = average_points({{0.0, 1.0, 2.0}, {2.0, 3.0, -4.0}, {1.0, -1.0, 5.0}});
    EXPECT_DOUBLE_EQ(m.x, 1.0);
    EXPECT_DOUBLE_EQ(m.y, 1.0);
    EXPECT_DOUBLE_EQ(m.z, 1.0);
    const Vec3 one = average_points({{0.1, 0.2, 0.3}});
    EXPECT_EQ(one.x, 0.1);
    try {
        average_points({});
        ADD_FAILURE();
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "cannot average an empty coordinate list");
    }
}

TEST(CageGeometry, UnwrapCage) {
    Frame frame;
    frame.box = make_box(1.0, 1.0, 1.0);
    // Four waters around the x axis of the box; the closed loop 0-1-2-3-0
    // winds once around the box, so the walk order decides where water 2 goes.
    frame.positions = {{0.0, 0.5, 0.5}, {0.25, 0.5, 0.5}, {0.5, 0.5, 0.5}, {0.75, 0.5, 0.5}, {0.95, 0.1, 0.1}};
    const std::vector<std::pair<int, int>> loop{{0, 1}, {1, 2}, {2, 3}, {0, 3}};
    const UnwrappedCage u = unwrap_cage(frame, {3, 1, 2, 0, 1, 3}, loop);
    ASSERT_EQ(u.waters, (std::vector<int>{0, 1, 2, 3}));
    EXPECT_DOUBLE_EQ(u.at(0).x, 0.0);
    EXPECT_DOUBLE_EQ(u.at(1).x, 0.25);
    EXPECT_DOUBLE_EQ(u.at(3).x, -0.25);
    // 0's neighbours 1 and 3 are placed first; 3, the larger, is expanded next
    // and places 2 at -0.5 (not at +0.5 from 1).
    EXPECT_DOUBLE_EQ(u.at(2).x, -0.5);
    EXPECT_THROW(u.at(4), std::out_of_range);

    // Across the corner: the smallest water stays at its raw position.
    const UnwrappedCage corner = unwrap_cage(frame, {4, 0}, {{0, 4}});
    EXPECT_DOUBLE_EQ(corner.at(0).x, 0.0);
    EXPECT_NEAR(corner.at(4).x, -0.05, 1e-12);
    EXPECT_NEAR(corner.at(4).y, 0.1, 1e-12);  // 0.1 - 0.5 needs no image shift

    EXPECT_EQ(unwrap_cage(frame, {}, loop).size(), 0u);
    try {
        unwrap_cage(frame, {0, 1, 4}, {{0, 1}});
        ADD_FAILURE();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "cannot unwrap a disconnected topology object");
    }
    // Edges leaving the set join nothing in it.
    EXPECT_THROW(unwrap_cage(frame, {0, 2}, {{0, 1}, {1, 2}}), std::runtime_error);
}
