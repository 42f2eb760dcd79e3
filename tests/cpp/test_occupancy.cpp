#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "core/bond_graph.hpp"
#include "core/cages/cage_geometry.hpp"
#include "tests/cpp/ring_builders.hpp"
#include "core/cages/occupancy.hpp"
#include "core/rings.hpp"

using tkz_cpp::AnalysisOptions;
using tkz_cpp::Frame;
using tkz_cpp::Guest;
using tkz_cpp::GuestPoints;
using tkz_cpp::PeriodicBox;
using tkz_cpp::Ring;
using tkz_test::ring_of;
using tkz_cpp::Triangle;
using tkz_cpp::UnwrappedCage;
using tkz_cpp::Vec3;

namespace {

constexpr double kPi = 3.14159265358979323846;
const double kPhi = (1.0 + std::sqrt(5.0)) / 2.0;

std::vector<Vec3> dodecahedron_points(double edge, const Vec3& shift) {
    std::vector<Vec3> pts;
    for (double a : {-1.0, 1.0})
        for (double b : {-1.0, 1.0}) {
            for (double c : {-1.0, 1.0}) pts.push_back({a, b, c});
            pts.push_back({0.0, a / kPhi, b * kPhi});
            pts.push_back({a / kPhi, b * kPhi, 0.0});
            pts.push_back({a * kPhi, 0.0, b / kPhi});
        }
    for (Vec3& p : pts) p = p * (edge * kPhi / 2.0) + shift;
    return pts;
}

// Inradius of the regular dodecahedron of edge a.
double dodecahedron_inradius(double a) { return a / 2.0 * std::sqrt(5.0 / 2.0 + 11.0 / 10.0 * std::sqrt(5.0)); }

// A frame of waters and one-atom guests, with the cages found on its waters.
struct Scene {
    Frame frame;
    std::vector<Ring> rings;
    struct CageData {
        std::vector<int> faces;
        UnwrappedCage unwrapped;
        Vec3 centre;
    };
    std::vector<CageData> cages;

    // Adds a regular dodecahedron of the given edge around `centre` (wrapped into the box).
    void add_dodecahedron(double edge, const Vec3& centre) {
        const int first = static_cast<int>(frame.positions.size());
        std::vector<Vec3> pts = dodecahedron_points(edge, centre);
        for (Vec3& p : pts) {
            for (int k = 0; k < 3; ++k) {
                double& v = k == 0 ? p.x : (k == 1 ? p.y : p.z);
                const double length = frame.box.lengths[k];
                if (frame.box.enabled && frame.box.periodic[k]) v -= length * std::floor(v / length);
            }
            frame.positions.push_back(p);
        }
        std::vector<std::pair<int, int>> edges;
        std::vector<int> ids;
        for (int i = 0; i < 20; ++i) {
            ids.push_back(first + i);
            for (int j = i + 1; j < 20; ++j) {
                const Vec3 d = tkz_cpp::minimum_image(pts[j] - pts[i], frame.box);
                if (std::abs(tkz_cpp::norm(d) - edge) < 1e-6) edges.emplace_back(first + i, first + j);
            }
        }
        std::vector<Ring> found = tkz_cpp::find_rings(tkz_cpp::make_adjacency(ids, edges), {5}, true);
        ASSERT_EQ(found.size(), 12u);
        CageData cage;
        for (Ring& r : found) {
            cage.faces.push_back(static_cast<int>(rings.size()));
            rings.push_back(std::move(r));
        }
        cage.unwrapped = tkz_cpp::unwrap_cage(frame, ids, edges);
        cage.centre = tkz_cpp::average_points(cage.unwrapped.positions);
        cages.push_back(std::move(cage));
    }

    void add_guest(const Vec3& p) {
        Guest g;
        g.atoms = {static_cast<int>(frame.positions.size())};
        frame.positions.push_back(p);
        frame.guests.push_back(g);
    }

    std::vector<int> occupants(std::size_t cage, const AnalysisOptions& o) const {
        const CageData& c = cages.at(cage);
        return tkz_cpp::assign_guests(frame, o, rings, c.faces, c.unwrapped, c.centre,
                                      tkz_cpp::prepare_guest_points(frame));
    }
};

AnalysisOptions mode(const std::string& m, double radius = 0.5) {
    AnalysisOptions o;
    o.occupancy_mode = m;
    o.occupancy_radius_nm = radius;
    return o;
}

using Ids = std::vector<int>;

// The occupancy test written out directly: every guest, nearest image, the
// solid angle of every guest within R + 0.25 nm.
Ids direct_occupants(const Frame& frame, const std::string& m, double r, const std::vector<Ring>& rings,
                     const std::vector<int>& faces, const UnwrappedCage& unwrapped, const Vec3& c,
                     const std::vector<Vec3>& points) {
    double big_r = r;
    for (const Vec3& p : unwrapped.positions) big_r = std::max(big_r, tkz_cpp::norm(p - c));
    const bool centre_test = m == "center" || m == "auto";
    std::vector<Triangle> t;
    if (m != "center") t = tkz_cpp::fan_triangles(rings, faces, unwrapped, c);
    Ids out;
    for (std::size_t i = 0; i < points.size(); ++i) {
        const Vec3 d = tkz_cpp::minimum_image(points[i] - c, frame.box);
        const double dist = tkz_cpp::norm(d);
        const bool inside = !t.empty() && dist <= big_r + 0.25 &&
                            std::abs(tkz_cpp::solid_angle_sum(t, c + d)) > 6.283185307179586;
        if ((centre_test && dist <= r) || inside) out.push_back(static_cast<int>(i));
    }
    return out;
}


TEST(GuestPoint, CentreAtomOrAtomsBroughtNextToTheFirst) {
    Frame f;
    f.box = tkz_cpp::make_box(2.0, 2.0, 2.0);
    f.positions = {{0.1, 1.0, 1.0}, {1.05, 1.0, 1.0}, {1.95, 1.0, 1.0}, {0.7, 0.3, 0.2}};
    struct Case {
        std::vector<int> atoms;
        std::optional<int> centre;
        double x;
    };
    const Case cases[] = {
        {{0, 1, 2}, std::nullopt, (0.1 + 1.05 - 0.05) / 3.0},  // 1.95 is next to 0.1 as -0.05
        {{0, 1, 2}, 3, 0.7},                                    // a centre atom wins
        {{2}, std::nullopt, 1.95},                              // one atom: its raw position
        {{2, 0}, std::nullopt, 2.025},                          // straddling: not the raw mean 1.025
    };
    for (const Case& c : cases) {
        Guest g;
        g.atoms = c.atoms;
        g.center_atom = c.centre;
        EXPECT_NEAR(tkz_cpp::guest_point(f, g).x, c.x, 1e-12);
    }
    Frame open = f;
    open.box = {};
    Guest g;
    g.atoms = {0, 1, 2};
    EXPECT_NEAR(tkz_cpp::guest_point(open, g).x, (0.1 + 1.05 + 1.95) / 3.0, 1e-12);
}

TEST(SolidAngle, KnownValues) {
    // A cube face seen from the centre: 4*pi/6, as two triangles.
    const Triangle a{{1, -1, -1}, {1, 1, -1}, {1, 1, 1}};
    const Triangle b{{1, -1, -1}, {1, 1, 1}, {1, -1, 1}};
    EXPECT_NEAR(tkz_cpp::solid_angle_sum({a, b}, {0, 0, 0}), 4.0 * kPi / 6.0, 1e-12);
    // Reversed orientation flips the sign; a triangle through the point adds nothing.
    const Triangle a_rev{a.p0, a.p2, a.p1};
    EXPECT_NEAR(tkz_cpp::solid_angle_sum({a_rev}, {0, 0, 0}), -4.0 * kPi / 12.0, 1e-12);
    EXPECT_EQ(tkz_cpp::solid_angle_sum({a}, a.p1), 0.0);
    // The closed, outward surface of a dodecahedron: 4*pi inside, 0 outside.
    Scene s;
    s.add_dodecahedron(0.28, {0.3, 0.2, 0.1});
    const auto& c = s.cages[0];
    const std::vector<Triangle> t = tkz_cpp::fan_triangles(s.rings, c.faces, c.unwrapped, c.centre);
    EXPECT_NEAR(tkz_cpp::solid_angle_sum(t, c.centre + Vec3{0.1, -0.05, 0.2}), 4.0 * kPi, 1e-9);
    EXPECT_NEAR(tkz_cpp::solid_angle_sum(t, c.centre + Vec3{0.5, 0.0, 0.0}), 0.0, 1e-9);
}

TEST(AssignGuests, ModesOnSmallAndLargeCages) {
    const double small_in = dodecahedron_inradius(0.28);  // 0.312
    Scene s;
    s.add_dodecahedron(0.28, {0, 0, 0});
    s.add_dodecahedron(0.5, {10, 0, 0});  // circumradius 0.70, inradius 0.557
    const Vec3 vertex_dir = Vec3{1, 1, 1} / std::sqrt(3.0);
    // The face normal of the pentagon around the z axis (outward through (0, 0, +)).
    const auto& cage0 = s.cages[0];
    Vec3 normal{};
    for (int f : cage0.faces) {
        Vec3 mid{};
        for (int v : s.rings[f].nodes) mid = mid + cage0.unwrapped.at(v) / 5.0;
        if (mid.z > 0.0 && std::abs(mid.x) < 1e-9) normal = mid / tkz_cpp::norm(mid);
    }
    ASSERT_GT(normal.z, 0.0);
    s.add_guest({0, 0, 0});                                  // 0: at the centre
    s.add_guest({0.5, 0, 0});                                // 1: exactly at the radius, outside the cage
    s.add_guest({0.5001, 0, 0});                             // 2: just beyond the radius
    s.add_guest(normal * (small_in + 0.02));                 // 3: just outside a face, nearer than the waters
    s.add_guest(normal * (small_in - 0.02));                 // 4: just inside that face
    s.add_guest(Vec3{10, 0, 0} + vertex_dir * 0.6);          // 5: inside the large cage, far from its centre
    s.add_guest(Vec3{10, 0, 0});                             // 6: centre of the large cage
    struct Case {
        std::size_t cage;
        std::string mode;
        Ids expected;
    };
    const Case cases[] = {
        {0, "center", {0, 1, 3, 4}},     {0, "radius", {0, 1, 3, 4}},     {0, "RaDiUs", {0, 1, 3, 4}},
        {0, "CENTER", {0, 1, 3, 4}},     {0, "polyhedron", {0, 4}},       {0, "Polyhedron", {0, 4}},
        {0, "auto", {0, 1, 3, 4}},       {1, "center", {6}},              {1, "polyhedron", {5, 6}},
        {1, "AUTO", {5, 6}},
    };
    for (const Case& c : cases) EXPECT_EQ(s.occupants(c.cage, mode(c.mode)), c.expected) << c.mode;
    // A larger radius reaches 2 in the centre test, but never makes it inside.
    EXPECT_EQ(s.occupants(0, mode("center", 0.5001)), (Ids{0, 1, 2, 3, 4}));
    EXPECT_EQ(s.occupants(0, mode("polyhedron", 0.5001)), (Ids{0, 4}));
}

TEST(AssignGuests, UnknownModeIsRejectedEvenWithoutGuests) {
    Scene s;
    s.add_dodecahedron(0.28, {0, 0, 0});
    for (const std::string bad : {"", "sphere", " center", "centre", "polyhedra"}) {
        try {
            s.occupants(0, mode(bad));
            ADD_FAILURE() << "accepted mode '" << bad << "'";
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), "occupancy_mode must be polyhedron, radius/center, or auto");
        }
    }
    EXPECT_TRUE(s.occupants(0, mode("auto")).empty());
}

// A cage wrapped across the box corner and guests split across the box or
// given in a far image are tested through their nearest image.
TEST(AssignGuests, PeriodicImages) {
    Scene s;
    const double length = 2.0;
    s.frame.box = tkz_cpp::make_box(length, length, length);
    s.add_dodecahedron(0.28, {0.05, 1.98, 0.0});
    const Vec3 c = s.cages[0].centre;  // unwrapped, possibly outside the box
    const Vec3 true_centre{0.05, 1.98, 0.0};
    const Vec3 delta = tkz_cpp::minimum_image(c - true_centre, s.frame.box);
    ASSERT_NEAR(tkz_cpp::norm(delta), 0.0, 1e-12);
    // Guest 0: two atoms on either side of the x boundary, around the centre.
    Guest split;
    split.atoms = {static_cast<int>(s.frame.positions.size()), static_cast<int>(s.frame.positions.size()) + 1};
    s.frame.positions.push_back({0.15, 1.98, 0.0});
    s.frame.positions.push_back({1.95 + 0.0, 1.98, 0.0});
    s.frame.guests.push_back(split);
    s.add_guest({0.05 + 3 * length, 1.98 - 2 * length, 0.1 + length});  // 1: inside, far image
    s.add_guest({0.05 + length / 2, 1.98, 0.0});                          // 2: half a box away
    for (const std::string m : {"center", "polyhedron", "auto"}) EXPECT_EQ(s.occupants(0, mode(m)), (Ids{0, 1})) << m;
    // The split guest's raw mean (1.05) would be far from the cage.
    const GuestPoints g = tkz_cpp::prepare_guest_points(s.frame);
    EXPECT_NEAR(tkz_cpp::norm(tkz_cpp::minimum_image(g.points[0] - true_centre, s.frame.box)), 0.0, 1e-12);
}

TEST(AssignGuests, OneGuestListedByTwoCages) {
    Scene s;
    s.add_dodecahedron(0.28, {0, 0, 0});
    s.add_dodecahedron(0.28, {1.0, 0, 0});
    s.add_guest({0.5, 0.0, 0.0});
    s.add_guest({0.0, 0.05, 0.0});
    for (std::size_t cage : {0u, 1u}) {
        EXPECT_EQ(s.occupants(cage, mode("center", 0.8)), cage == 0 ? (Ids{0, 1}) : (Ids{0}));
        EXPECT_EQ(s.occupants(cage, mode("polyhedron", 0.8)), cage == 0 ? (Ids{1}) : (Ids{}));
    }
}

// The grid and the shortcut for guests clearly outside a closed cage only
// spare work: the answers equal the direct test of every guest, for every
// kind of box, mode and radius, including guests exactly at the radius, far
// images, non-finite and huge points.
TEST(AssignGuests, GridAnswersEqualTheDirectTest) {
    std::mt19937 rng(2024);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    const std::vector<PeriodicBox> boxes = {
        tkz_cpp::make_box(3.0, 3.0, 3.0),
        tkz_cpp::make_box(2.5, 3.7, 1.9),
        tkz_cpp::make_box(2.4, 0.0, std::numeric_limits<double>::infinity()),
        PeriodicBox{},
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    int occupied = 0, checks = 0;
    for (std::size_t b = 0; b < boxes.size(); ++b) {
        for (int trial = 0; trial < 12; ++trial) {
            Scene s;
            s.frame.box = boxes[b];
            const double span = 3.0;
            const Vec3 centre{span * unit(rng), span * unit(rng), span * unit(rng)};
            s.add_dodecahedron(0.2 + 0.2 * unit(rng), trial % 3 == 0 ? Vec3{0.01, 0.02, 2.99} : centre);
            const Vec3 c = s.cages[0].centre;
            const double radius = trial % 4 == 3 ? 1.6 : 0.1 + 0.6 * unit(rng);
            for (int k = 0; k < 600; ++k)
                s.add_guest({-span + 3 * span * unit(rng), -span + 3 * span * unit(rng), -span + 3 * span * unit(rng)});
            for (int k = 0; k < 60; ++k) {  // near the cage, at the radius and at the far bound, in other images
                const double t = 2 * kPi * unit(rng), z = 2 * unit(rng) - 1;
                const Vec3 dir{std::sqrt(1 - z * z) * std::cos(t), std::sqrt(1 - z * z) * std::sin(t), z};
                const double dist = (k % 3 == 0) ? radius : (k % 3 == 1 ? 0.75 * unit(rng) : 0.25 + radius);
                Vec3 p = c + dir * dist;
                if (k % 5 == 0 && s.frame.box.periodic[0]) p.x += s.frame.box.lengths[0] * (k % 2 ? 2 : -3);
                s.add_guest(p);
            }
            for (double step = 0.0; step < span; step += 0.25) s.add_guest({step, c.y, c.z});  // on cell borders
            for (int k = 0; k < 3; ++k)  // on the axes through the centre, at the radius and one ulp either side
                for (double sign : {-1.0, 1.0})
                    for (int ulp = -1; ulp <= 1; ++ulp) {
                        Vec3 p = c;
                        double& v = k == 0 ? p.x : (k == 1 ? p.y : p.z);
                        v += sign * radius;
                        if (ulp != 0) v = std::nextafter(v, ulp * sign * std::numeric_limits<double>::infinity());
                        if (s.frame.box.periodic[k] && ulp == 0) v += s.frame.box.lengths[k];
                        s.add_guest(p);
                    }
            s.add_guest({nan, 0.0, 0.0});
            s.add_guest({c.x + 1e12, c.y, c.z});
            s.add_guest(c);

            const GuestPoints gridded = tkz_cpp::prepare_guest_points(s.frame);
            ASSERT_TRUE(gridded.grid.built);
            ASSERT_GT(gridded.grid.cells[0] * gridded.grid.cells[1] * gridded.grid.cells[2], 8);
            GuestPoints every;
            every.points = gridded.points;
            const auto& cage = s.cages[0];
            for (const std::string m : {"center", "polyhedron", "auto"}) {
                const AnalysisOptions o = mode(m, radius);
                const Ids a = tkz_cpp::assign_guests(s.frame, o, s.rings, cage.faces, cage.unwrapped, c, gridded);
                const Ids a2 = tkz_cpp::assign_guests(s.frame, o, s.rings, cage.faces, cage.unwrapped, c, every);
                const Ids e = direct_occupants(s.frame, m, radius, s.rings, cage.faces, cage.unwrapped, c, every.points);
                EXPECT_EQ(a, e) << "box " << b << " trial " << trial << " mode " << m;
                EXPECT_EQ(a2, e) << "box " << b << " trial " << trial << " mode " << m;
                occupied += static_cast<int>(e.size());
                ++checks;
            }
        }
    }
    EXPECT_GT(occupied, 10 * checks);  // the comparison is not between empty lists
}

// Guests exactly on cell borders, at exactly the radius from the centre along
// an axis, in the far image too: the grid's margin keeps every one of them.
TEST(AssignGuests, GridKeepsGuestsOnCellBordersAtTheRadius) {
    for (const PeriodicBox& box : {tkz_cpp::make_box(3.0, 3.0, 3.0), PeriodicBox{}}) {
        Scene s;
        s.frame.box = box;
        s.add_dodecahedron(0.28, {1.3, 1.1, 0.9});
        for (int k = 0; k < 27; ++k) s.add_guest({0.11 * k, 0.1 * (k % 5), 3.0 - 0.1 * k});  // spread the grid
        s.add_guest({3.0, 3.0, 3.0});
        s.add_guest({0.0, 0.0, 0.0});
        const auto& cage = s.cages[0];
        const Vec3 c = cage.centre;
        s.add_guest(c);  // moved onto the border below; the grid's cells stay as they are
        s.add_guest(c);
        const std::size_t moved = s.frame.positions.size() - 2;
        const GuestPoints first = tkz_cpp::prepare_guest_points(s.frame);
        const double h = first.grid.cell_size[0], origin = first.grid.origin[0];
        ASSERT_GT(first.grid.cells[0], 2);
        for (int j = 0; j <= first.grid.cells[0]; ++j) {
            const double border = origin + j * h;
            const double radius = std::abs(border - c.x);
            if (!(radius > 0.05) || radius > 1.4) continue;
            Scene t = s;
            t.frame.positions[moved] = {border, c.y, c.z};
            if (box.enabled) t.frame.positions[moved + 1] = {border + 3.0, c.y, c.z};
            const GuestPoints gridded = tkz_cpp::prepare_guest_points(t.frame);
            ASSERT_EQ(gridded.grid.cell_size[0], h);
            ASSERT_EQ(gridded.grid.origin[0], origin);
            GuestPoints every;
            every.points = gridded.points;
            const AnalysisOptions o = mode("center", radius);
            const Ids a = tkz_cpp::assign_guests(t.frame, o, t.rings, cage.faces, cage.unwrapped, c, gridded);
            const Ids e = tkz_cpp::assign_guests(t.frame, o, t.rings, cage.faces, cage.unwrapped, c, every);
            EXPECT_EQ(a, e) << "border " << j;
            EXPECT_TRUE(std::count(e.begin(), e.end(), static_cast<int>(t.frame.guests.size()) - 2)) << "border " << j;
        }
    }
}

// Guests exactly on cell corners, at exactly the radius from the centre (and
// in the far image): the cells the grid passes over by their distance along
// all three axes never hold one of them.
TEST(AssignGuests, GridKeepsGuestsOnCellCornersAtTheRadius) {
    for (const PeriodicBox& box : {tkz_cpp::make_box(3.0, 3.0, 3.0), tkz_cpp::make_box(3.0, 2.7, 3.3), PeriodicBox{}}) {
        Scene s;
        s.frame.box = box;
        s.add_dodecahedron(0.28, {1.3, 1.1, 0.9});
        for (int k = 0; k < 60; ++k) s.add_guest({0.05 * k, 0.045 * (k % 7) * 7, 3.3 - 0.055 * k});  // spread the grid
        s.add_guest({3.0, 2.7, 3.3});
        s.add_guest({0.0, 0.0, 0.0});
        const Vec3 c = s.cages[0].centre;
        s.add_guest(c);  // moved onto a corner below; the grid's cells stay as they are
        s.add_guest(c);
        const std::size_t moved = s.frame.positions.size() - 2;
        const GuestPoints first = tkz_cpp::prepare_guest_points(s.frame);
        const auto& cells = first.grid.cells;
        ASSERT_GT(cells[0] * cells[1] * cells[2], 8);
        int kept = 0;
        for (int i = 0; i <= cells[0]; ++i)
            for (int j = 0; j <= cells[1]; ++j)
                for (int k = 0; k <= cells[2]; ++k) {
                    const Vec3 corner{first.grid.origin[0] + i * first.grid.cell_size[0],
                                      first.grid.origin[1] + j * first.grid.cell_size[1],
                                      first.grid.origin[2] + k * first.grid.cell_size[2]};
                    const double radius = tkz_cpp::norm(tkz_cpp::minimum_image(corner - c, box));
                    if (!(radius > 0.05) || radius > 1.4) continue;
                    Scene t = s;
                    t.frame.positions[moved] = corner;
                    if (box.enabled) t.frame.positions[moved + 1] = corner + Vec3{3.0, -2.7, 3.3};
                    const GuestPoints gridded = tkz_cpp::prepare_guest_points(t.frame);
                    ASSERT_EQ(gridded.grid.cell_size, first.grid.cell_size);
                    ASSERT_EQ(gridded.grid.origin, first.grid.origin);
                    GuestPoints every;
                    every.points = gridded.points;
                    for (const std::string m : {"center", "auto"}) {
                        const AnalysisOptions o = mode(m, radius);
                        const auto& cage = t.cages[0];
                        const Ids a = tkz_cpp::assign_guests(t.frame, o, t.rings, cage.faces, cage.unwrapped, c, gridded);
                        const Ids e = tkz_cpp::assign_guests(t.frame, o, t.rings, cage.faces, cage.unwrapped, c, every);
                        EXPECT_EQ(a, e) << "corner " << i << " " << j << " " << k << " " << m;
                        const bool found = std::count(e.begin(), e.end(), static_cast<int>(t.frame.guests.size()) - 2);
                        EXPECT_TRUE(found) << "corner " << i << " " << j << " " << k;
                        kept += found;
                    }
                }
        EXPECT_GT(kept, 20);
    }
}

// Face sets that are not closed, consistently oriented surfaces can have a
// solid angle above 2*pi outside the ball of their waters: there every guest
// within the bound gets the full sum.
TEST(AssignGuests, OpenOrInconsistentSurfacesGetTheFullSum) {
    struct Shape {
        const char* name;
        std::vector<Vec3> points;
        std::vector<Ring> rings;
    };
    std::vector<Shape> shapes;
    {  // Five stacked triangles near the top of the ball (radius 0.5): an open surface.
        Shape s{"stacked triangles", {}, {}};
        for (int layer = 0; layer < 5; ++layer) {
            const double z = 0.26 + 0.02 * layer, rho = std::sqrt(0.25 - z * z);
            const int base = static_cast<int>(s.points.size());
            for (int k = 0; k < 3; ++k)
                s.points.push_back({rho * std::cos(2 * kPi * k / 3), rho * std::sin(2 * kPi * k / 3), z});
            s.rings.push_back(ring_of({base, base + 1, base + 2}));
        }
        shapes.push_back(s);
    }
    {  // A cube whose top face is pushed through the centre: closed, but the fan
       // orientation away from the centre reverses that face.
        Shape s{"dented cube", {}, {}};
        for (int k = 0; k < 8; ++k)
            s.points.push_back({k & 1 ? 0.2 : -0.2, k & 2 ? 0.2 : -0.2, k & 4 ? -0.1 : -0.2});
        s.points[4].z = s.points[5].z = s.points[6].z = s.points[7].z = -0.05;
        s.rings = {ring_of({0, 1, 3, 2}), ring_of({4, 5, 7, 6}), ring_of({0, 1, 5, 4}),
                   ring_of({2, 3, 7, 6}), ring_of({0, 2, 6, 4}), ring_of({1, 3, 7, 5})};
        shapes.push_back(s);
    }
    {  // A regular dodecahedron with one face missing.
        Scene d;
        d.add_dodecahedron(0.28, {0, 0, 0});
        Shape s{"dodecahedron without a face", d.frame.positions, {}};
        for (std::size_t f = 1; f < d.rings.size(); ++f) s.rings.push_back(d.rings[f]);
        shapes.push_back(s);
    }
    std::mt19937 rng(5);
    std::uniform_real_distribution<double> coord(-0.8, 0.8);
    int inside_outside_ball = 0;
    for (const Shape& shape : shapes) {
        Frame frame;
        frame.positions = shape.points;
        UnwrappedCage u;
        for (std::size_t i = 0; i < shape.points.size(); ++i) u.waters.push_back(static_cast<int>(i));
        u.positions = shape.points;
        std::vector<int> faces(shape.rings.size());
        for (std::size_t f = 0; f < faces.size(); ++f) faces[f] = static_cast<int>(f);
        double farthest = 0.0;
        for (const Vec3& p : u.positions) farthest = std::max(farthest, tkz_cpp::norm(p));
        GuestPoints g;
        for (int k = 0; k < 4000; ++k) g.points.push_back({coord(rng), coord(rng), coord(rng)});
        for (double z = 0.3; z < 0.75; z += 0.01) g.points.push_back({0.0, 0.0, z});
        frame.guests.resize(g.points.size());
        tkz_cpp::index_guest_points(g, frame.box);
        const Vec3 c{0.0, 0.0, 0.0};
        for (const std::string m : {"polyhedron", "auto"}) {
            const Ids got = tkz_cpp::assign_guests(frame, mode(m, 0.1), shape.rings, faces, u, c, g);
            const Ids want = direct_occupants(frame, m, 0.1, shape.rings, faces, u, c, g.points);
            EXPECT_EQ(got, want) << shape.name << " " << m;
            for (int i : want) inside_outside_ball += tkz_cpp::norm(g.points[i]) > farthest * 1.01;
        }
    }
    EXPECT_GT(inside_outside_ball, 0);  // the shapes do reach above 2*pi outside their ball
}

// A grid built for one box is not used with another.
TEST(AssignGuests, GridOfAnotherBoxIsIgnored) {
    Scene s;
    s.frame.box = tkz_cpp::make_box(3.0, 3.0, 3.0);
    s.add_dodecahedron(0.28, {0.1, 0.1, 0.1});
    s.add_guest({2.95, 2.95, 2.95});  // next to the cage through the corner
    for (int k = 0; k < 50; ++k) s.add_guest({0.06 * k, 1.5, 1.5});
    GuestPoints g = tkz_cpp::prepare_guest_points(s.frame);
    tkz_cpp::index_guest_points(g, PeriodicBox{});
    const auto& cage = s.cages[0];
    const Ids got = tkz_cpp::assign_guests(s.frame, mode("center"), s.rings, cage.faces, cage.unwrapped, cage.centre, g);
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.front(), 0);
}

}  // namespace
