#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <random>
#include <utility>
#include <vector>

#include "core/bond_graph.hpp"
#include "core/cages/cage_geometry.hpp"
#include "tests/cpp/ring_builders.hpp"
#include "core/rings.hpp"

using tkz_cpp::AnalysisOptions;
using tkz_cpp::FaceMetrics;
using tkz_cpp::Frame;
using tkz_cpp::Ring;
using tkz_test::ring_of;
using tkz_cpp::Triangle;
using tkz_cpp::UnwrappedCage;
using tkz_cpp::Vec3;

namespace {

constexpr double kPi = 3.14159265358979323846;
const double kPhi = (1.0 + std::sqrt(5.0)) / 2.0;

// A polyhedron whose atoms are its waters, with its faces found as rings.
struct Polyhedron {
    Frame frame;
    std::vector<std::pair<int, int>> edges;
    std::vector<Ring> rings;
    std::vector<int> faces;  // every ring, ascending

    std::vector<int> waters() const {
        std::vector<int> w(frame.positions.size());
        for (std::size_t i = 0; i < w.size(); ++i) w[i] = static_cast<int>(i);
        return w;
    }
    UnwrappedCage unwrapped() const { return tkz_cpp::unwrap_cage(frame, waters(), edges); }
    Vec3 centroid() const { return tkz_cpp::average_points(unwrapped().positions); }
};

// Bonds are the pairs at distance `edge` (as unwrapped through the frame's box).
Polyhedron make_polyhedron(std::vector<Vec3> points, double edge, std::vector<int> ring_sizes,
                           const tkz_cpp::PeriodicBox& box = {}) {
    Polyhedron p;
    p.frame.box = box;
    p.frame.positions = std::move(points);
    const int n = static_cast<int>(p.frame.positions.size());
    for (int i = 0; i < n; ++i)
        for (int j = i + 1; j < n; ++j) {
            const Vec3 d = tkz_cpp::minimum_image(p.frame.positions[j] - p.frame.positions[i], box);
            if (std::abs(tkz_cpp::norm(d) - edge) < 1e-6 * edge) p.edges.emplace_back(i, j);
        }
    std::vector<int> ids(n);
    for (int i = 0; i < n; ++i) ids[i] = i;
    p.rings = tkz_cpp::find_rings(tkz_cpp::make_adjacency(ids, p.edges), std::move(ring_sizes), true);
    for (std::size_t i = 0; i < p.rings.size(); ++i) p.faces.push_back(static_cast<int>(i));
    return p;
}

std::vector<Vec3> dodecahedron_points(double edge, const Vec3& shift = {}) {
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

Polyhedron dodecahedron(double edge = 0.28) {
    Polyhedron p = make_polyhedron(dodecahedron_points(edge), edge, {5});
    EXPECT_EQ(p.edges.size(), 30u);
    EXPECT_EQ(p.rings.size(), 12u);
    return p;
}

// Square frustum: bottom square of side `b` at z = 0, top square of side `a` at z = h.
Polyhedron frustum(double b, double a, double h) {
    std::vector<Vec3> pts;
    for (double side : {b, a})
        for (double sx : {-0.5, 0.5})
            for (double sy : {-0.5, 0.5}) pts.push_back({sx * side, sy * side, side == b ? 0.0 : h});
    Polyhedron p;
    p.frame.positions = pts;
    // Bottom 0..3 and top 4..7 as (-,-) (-,+) (+,-) (+,+).
    p.edges = {{0, 1}, {0, 2}, {1, 3}, {2, 3}, {4, 5}, {4, 6}, {5, 7}, {6, 7}, {0, 4}, {1, 5}, {2, 6}, {3, 7}};
    p.rings = tkz_cpp::find_rings(tkz_cpp::make_adjacency({0, 1, 2, 3, 4, 5, 6, 7}, p.edges), {4}, true);
    EXPECT_EQ(p.rings.size(), 6u);
    for (std::size_t i = 0; i < p.rings.size(); ++i) p.faces.push_back(static_cast<int>(i));
    return p;
}


// Unwrapped cage straight from positions (oxygen i at points[i]).
UnwrappedCage cage_of(const std::vector<Vec3>& points) {
    UnwrappedCage u;
    for (std::size_t i = 0; i < points.size(); ++i) u.waters.push_back(static_cast<int>(i));
    u.positions = points;
    return u;
}

// Rotation by the given angles about x, then y, then z.
Vec3 rotate(const Vec3& p, double ax, double ay, double az) {
    Vec3 q{p.x, p.y * std::cos(ax) - p.z * std::sin(ax), p.y * std::sin(ax) + p.z * std::cos(ax)};
    q = {q.x * std::cos(ay) + q.z * std::sin(ay), q.y, -q.x * std::sin(ay) + q.z * std::cos(ay)};
    return {q.x * std::cos(az) - q.y * std::sin(az), q.x * std::sin(az) + q.y * std::cos(az), q.z};
}

// Smallest eigenvalue of a symmetric 3x3 matrix, in closed (trigonometric) form.
double smallest_eigenvalue(const double s[3][3]) {
    const double p1 = s[0][1] * s[0][1] + s[0][2] * s[0][2] + s[1][2] * s[1][2];
    const double q = (s[0][0] + s[1][1] + s[2][2]) / 3.0;
    const double p2 = (s[0][0] - q) * (s[0][0] - q) + (s[1][1] - q) * (s[1][1] - q) + (s[2][2] - q) * (s[2][2] - q) +
                      2.0 * p1;
    const double p = std::sqrt(p2 / 6.0);
    double b[3][3];
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) b[i][j] = (s[i][j] - (i == j ? q : 0.0)) / p;
    const double det = b[0][0] * (b[1][1] * b[2][2] - b[1][2] * b[2][1]) -
                       b[0][1] * (b[1][0] * b[2][2] - b[1][2] * b[2][0]) +
                       b[0][2] * (b[1][0] * b[2][1] - b[1][1] * b[2][0]);
    const double phi = std::acos(std::clamp(det / 2.0, -1.0, 1.0)) / 3.0;
    return q + 2.0 * p * std::cos(phi + 2.0 * kPi / 3.0);
}

AnalysisOptions validation_options() {
    AnalysisOptions o;
    o.scientific_validation = true;
    return o;
}

TEST(FaceMetrics, RegularHexagonInAnyOrientation) {
    const double edge = 0.28;
    for (const auto& angles : std::vector<std::array<double, 3>>{{0, 0, 0}, {0.3, -1.1, 2.0}, {kPi / 2, 0, 0}}) {
        std::vector<Vec3> pts;
        for (int i = 0; i < 6; ++i)
            pts.push_back(rotate({edge * std::cos(i * kPi / 3), edge * std::sin(i * kPi / 3), 0.0}, angles[0],
                                 angles[1], angles[2]) +
                          Vec3{1.0, -2.0, 0.5});
        const FaceMetrics m = tkz_cpp::face_metrics(ring_of({0, 1, 2, 3, 4, 5}), cage_of(pts));
        EXPECT_NEAR(m.planarity_rms, 0.0, 1e-12);
        EXPECT_NEAR(m.edge_cv, 0.0, 1e-12);
        EXPECT_NEAR(m.area, 3.0 * std::sqrt(3.0) / 2.0 * edge * edge, 1e-12);
        EXPECT_NEAR(m.area, 0.2037, 1e-4);
    }
}

TEST(FaceMetrics, CoincidentVerticesHaveInfiniteEdgeVariationAndNoArea) {
    const std::vector<Vec3> pts(5, Vec3{0.4, 0.4, 0.4});
    const FaceMetrics m = tkz_cpp::face_metrics(ring_of({0, 1, 2, 3, 4}), cage_of(pts));
    EXPECT_EQ(m.edge_cv, std::numeric_limits<double>::infinity());
    EXPECT_EQ(m.area, 0.0);
    EXPECT_EQ(m.planarity_rms, 0.0);
}

// A skew, irregular hexagon: the RMS distance from the best-fit plane is
// sqrt(lambda_min / k) of the scatter matrix, by a closed-form eigenvalue.
TEST(FaceMetrics, PlanarityMatchesClosedFormEigenvalue) {
    std::mt19937 rng(7);
    std::uniform_real_distribution<double> jitter(-0.04, 0.04);
    for (int trial = 0; trial < 50; ++trial) {
        std::vector<Vec3> pts;
        for (int i = 0; i < 6; ++i)
            pts.push_back(rotate({0.28 * std::cos(i * kPi / 3) + jitter(rng), 0.28 * std::sin(i * kPi / 3) + jitter(rng),
                                  jitter(rng)},
                                 trial * 0.37, trial * 0.11, trial * 0.23));
        const FaceMetrics m = tkz_cpp::face_metrics(ring_of({0, 1, 2, 3, 4, 5}), cage_of(pts));
        Vec3 o{};
        for (const Vec3& p : pts) o = o + p / 6.0;
        double s[3][3] = {};
        for (const Vec3& p : pts) {
            const double d[3] = {p.x - o.x, p.y - o.y, p.z - o.z};
            for (int i = 0; i < 3; ++i)
                for (int j = 0; j < 3; ++j) s[i][j] += d[i] * d[j];
        }
        EXPECT_NEAR(m.planarity_rms, std::sqrt(std::max(0.0, smallest_eigenvalue(s)) / 6.0), 1e-9);
    }
}

// Edge variation is the population standard deviation over the mean, closing edge included.
TEST(FaceMetrics, EdgeVariationOfRectangle) {
    const double a = 0.25, b = 0.31;
    const std::vector<Vec3> pts{{0, 0, 0}, {a, 0, 0}, {a, b, 0}, {0, b, 0}};
    const FaceMetrics m = tkz_cpp::face_metrics(ring_of({0, 1, 2, 3}), cage_of(pts));
    EXPECT_NEAR(m.edge_cv, (b - a) / (a + b), 1e-12);
    EXPECT_NEAR(m.area, a * b, 1e-12);
}

// The four vertices of a regular tetrahedron have an isotropic scatter matrix:
// no rotation happens and the tie picks the first axis as the normal. The area
// is the projection of the skew quadrilateral's vector area on that axis.
TEST(FaceMetrics, IsotropicScatterTakesFirstAxisAsNormal) {
    const double s = 0.1;
    const std::vector<Vec3> vector_area_on_y{{s, s, s}, {s, -s, -s}, {-s, s, -s}, {-s, -s, s}};
    std::vector<Vec3> vector_area_on_x;
    for (const Vec3& p : vector_area_on_y) vector_area_on_x.push_back({p.y, p.x, p.z});
    const FaceMetrics on_y = tkz_cpp::face_metrics(ring_of({0, 1, 2, 3}), cage_of(vector_area_on_y));
    const FaceMetrics on_x = tkz_cpp::face_metrics(ring_of({0, 1, 2, 3}), cage_of(vector_area_on_x));
    EXPECT_NEAR(on_y.area, 0.0, 1e-15);
    EXPECT_NEAR(on_x.area, 4.0 * s * s, 1e-15);
    EXPECT_NEAR(on_x.planarity_rms, s, 1e-15);
}

// Far from the origin the off-diagonal elements never fall below the
// absolute threshold; the rotation cap still ends the iteration with a sound plane.
TEST(FaceMetrics, LargeCoordinatesStopAtRotationCap) {
    std::vector<Vec3> pts;
    for (int i = 0; i < 6; ++i)
        pts.push_back(rotate({3e4 * std::cos(i * kPi / 3), 3e4 * std::sin(i * kPi / 3), 0.0}, 0.4, 0.9, 0.2) +
                      Vec3{1e5, 2e5, -3e5});
    const FaceMetrics m = tkz_cpp::face_metrics(ring_of({0, 1, 2, 3, 4, 5}), cage_of(pts));
    EXPECT_LT(m.planarity_rms, 1e-6);
    EXPECT_NEAR(m.area, 3.0 * std::sqrt(3.0) / 2.0 * 9e8, 1e-3);
}

TEST(FanTriangles, FacesAwayFromReferenceWhateverTheRingOrientation) {
    const Polyhedron cube = make_polyhedron({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {1, 1, 0}, {0, 0, 1}, {1, 0, 1},
                                             {0, 1, 1}, {1, 1, 1}},
                                            1.0, {4});
    ASSERT_EQ(cube.rings.size(), 6u);
    std::vector<Ring> reversed = cube.rings;
    for (Ring& r : reversed) std::reverse(r.nodes.begin() + 1, r.nodes.end());
    const Vec3 centre{0.5, 0.5, 0.5};
    for (const std::vector<Ring>* rings : {&cube.rings, static_cast<const std::vector<Ring>*>(&reversed)}) {
        const std::vector<Triangle> t = tkz_cpp::fan_triangles(*rings, cube.faces, cube.unwrapped(), centre);
        ASSERT_EQ(t.size(), 12u);
        for (std::size_t k = 0; k < t.size(); ++k) {
            const Ring& face = (*rings)[k / 2];
            EXPECT_EQ(t[k].p0.x, cube.frame.positions[face.nodes[0]].x);  // fan apex: first node
            const Vec3 normal = tkz_cpp::cross(t[k].p1 - t[k].p0, t[k].p2 - t[k].p0);
            const Vec3 g = (t[k].p0 + t[k].p1 + t[k].p2) / 3.0;
            EXPECT_GT(tkz_cpp::dot(g - centre, normal), 0.0);
        }
    }
    // Faces with fewer than three nodes yield nothing.
    const std::vector<Ring> short_rings{ring_of({0, 1})};
    EXPECT_TRUE(tkz_cpp::fan_triangles(short_rings, {0}, cube.unwrapped(), centre).empty());
}

TEST(Validation, RegularDodecahedronVolumeAndCentre) {
    for (const Vec3& shift : {Vec3{0, 0, 0}, Vec3{3.0, -1.5, 0.25}}) {
        Polyhedron p = make_polyhedron(dodecahedron_points(0.28, shift), 0.28, {5});
        ASSERT_EQ(p.rings.size(), 12u);
        const double exact_volume = (15.0 + 7.0 * std::sqrt(5.0)) / 4.0 * std::pow(0.28, 3);
        EXPECT_NEAR(exact_volume, 0.1682, 1e-4);
        AnalysisOptions o = validation_options();
        const std::optional<Vec3> centre =
            tkz_cpp::validate_cage_geometry(p.rings, p.faces, p.unwrapped(), p.centroid(), o);
        ASSERT_TRUE(centre.has_value());
        EXPECT_NEAR(centre->x, shift.x, 1e-12);
        EXPECT_NEAR(centre->y, shift.y, 1e-12);
        EXPECT_NEAR(centre->z, shift.z, 1e-12);
        o.min_cage_volume_nm3 = exact_volume * (1.0 - 1e-9);
        EXPECT_TRUE(tkz_cpp::validate_cage_geometry(p.rings, p.faces, p.unwrapped(), p.centroid(), o));
        o.min_cage_volume_nm3 = exact_volume * (1.0 + 1e-9);
        EXPECT_FALSE(tkz_cpp::validate_cage_geometry(p.rings, p.faces, p.unwrapped(), p.centroid(), o));
    }
}

// The volume-weighted centre of a square frustum is the solid's centroid,
// not the mean of its vertices (which sits at half height).
TEST(Validation, FrustumCentreIsTheSolidCentroid) {
    const double b = 0.4, a = 0.2, h = 0.3;
    const Polyhedron p = frustum(b, a, h);
    AnalysisOptions o = validation_options();
    o.max_face_edge_cv = 1.0;
    const double a1 = b * b, a2 = a * a, m = std::sqrt(a1 * a2);
    const double volume = h / 3.0 * (a1 + a2 + m);
    const double height = h * (a1 + 2.0 * m + 3.0 * a2) / (4.0 * (a1 + m + a2));
    EXPECT_NEAR(p.centroid().z, h / 2.0, 1e-15);
    const std::optional<Vec3> centre = tkz_cpp::validate_cage_geometry(p.rings, p.faces, p.unwrapped(), p.centroid(), o);
    ASSERT_TRUE(centre.has_value());
    EXPECT_NEAR(centre->x, 0.0, 1e-14);
    EXPECT_NEAR(centre->y, 0.0, 1e-14);
    EXPECT_NEAR(centre->z, height, 1e-14);
    o.min_cage_volume_nm3 = volume * (1.0 + 1e-12);
    EXPECT_FALSE(tkz_cpp::validate_cage_geometry(p.rings, p.faces, p.unwrapped(), p.centroid(), o));
    o.min_cage_volume_nm3 = volume * (1.0 - 1e-12);
    EXPECT_TRUE(tkz_cpp::validate_cage_geometry(p.rings, p.faces, p.unwrapped(), p.centroid(), o));
}

// Each threshold is kept when it equals the worst face's value and rejects
// just below it; the volume is kept when equal to the minimum.
TEST(Validation, ThresholdsAreStrict) {
    // A cube of edge 0.5 with dyadic coordinates has the exactly computed volume 0.125.
    const Polyhedron cube = make_polyhedron({{0, 0, 0}, {0.5, 0, 0}, {0, 0.5, 0}, {0.5, 0.5, 0}, {0, 0, 0.5},
                                             {0.5, 0, 0.5}, {0, 0.5, 0.5}, {0.5, 0.5, 0.5}},
                                            0.5, {4});
    // The same cube with one corner pulled out: three skew faces with unequal edges.
    Polyhedron bent = cube;
    bent.frame.positions[7] = {0.56, 0.53, 0.58};
    double worst_planarity = 0.0, worst_cv = 0.0;
    for (int f : bent.faces) {
        const FaceMetrics m = tkz_cpp::face_metrics(bent.rings[f], bent.unwrapped());
        worst_planarity = std::max(worst_planarity, m.planarity_rms);
        worst_cv = std::max(worst_cv, m.edge_cv);
    }
    ASSERT_GT(worst_planarity, 1e-3);
    ASSERT_GT(worst_cv, 1e-3);

    struct Case {
        const char* name;
        const Polyhedron* cage;
        double AnalysisOptions::*field;
        double value;
        bool kept;
    };
    const double below_planarity = std::nextafter(worst_planarity, 0.0);
    const double below_cv = std::nextafter(worst_cv, 0.0);
    const Case cases[] = {
        {"planarity at the worst face", &bent, &AnalysisOptions::max_face_planarity_rms_nm, worst_planarity, true},
        {"planarity just below", &bent, &AnalysisOptions::max_face_planarity_rms_nm, below_planarity, false},
        {"edge cv at the worst face", &bent, &AnalysisOptions::max_face_edge_cv, worst_cv, true},
        {"edge cv just below", &bent, &AnalysisOptions::max_face_edge_cv, below_cv, false},
        {"volume equal to minimum", &cube, &AnalysisOptions::min_cage_volume_nm3, 0.125, true},
        {"volume just below minimum", &cube, &AnalysisOptions::min_cage_volume_nm3, std::nextafter(0.125, 1.0), false},
        {"zero thresholds on a perfect cube", &cube, &AnalysisOptions::max_face_planarity_rms_nm, 0.0, true},
    };
    for (const Case& c : cases) {
        AnalysisOptions o = validation_options();
        o.max_face_planarity_rms_nm = 1.0;
        o.max_face_edge_cv = 1.0;
        o.min_cage_volume_nm3 = 0.0;
        if (c.cage == &cube) o.max_face_edge_cv = 0.0;
        o.*(c.field) = c.value;
        const Polyhedron& p = *c.cage;
        EXPECT_EQ(tkz_cpp::validate_cage_geometry(p.rings, p.faces, p.unwrapped(), p.centroid(), o).has_value(), c.kept)
            << c.name;
    }
}

TEST(Validation, DegenerateCagesAreRejected) {
    AnalysisOptions o = validation_options();
    o.max_face_planarity_rms_nm = std::numeric_limits<double>::infinity();
    o.max_face_edge_cv = std::numeric_limits<double>::infinity();
    o.min_cage_volume_nm3 = 0.0;
    // Every vertex at one point: the faces have no area.
    Polyhedron collapsed = dodecahedron();
    for (Vec3& p : collapsed.frame.positions) p = {0.1, 0.2, 0.3};
    EXPECT_FALSE(tkz_cpp::validate_cage_geometry(collapsed.rings, collapsed.faces, collapsed.unwrapped(),
                                                 collapsed.centroid(), o));
    // Two copies of one square glued at their edges: faces with area, no volume.
    const std::vector<Ring> pillow{ring_of({0, 1, 2, 3}), ring_of({0, 3, 2, 1})};
    const UnwrappedCage flat = cage_of({{0, 0, 0}, {0.3, 0, 0}, {0.3, 0.3, 0}, {0, 0.3, 0}});
    const Vec3 mid{0.15, 0.15, 0.0};
    EXPECT_FALSE(tkz_cpp::validate_cage_geometry(pillow, {0, 1}, flat, mid, o));
    // No faces: no triangles.
    EXPECT_FALSE(tkz_cpp::validate_cage_geometry(pillow, {}, flat, mid, o));
}

// Waters wrapped into the box are unwrapped along the bonds from the smallest
// water's raw position; the centre is that unwrapped point, outside the box.
TEST(Validation, CageStraddlingTheBoxKeepsItsUnwrappedCentre) {
    const double length = 2.0;
    const tkz_cpp::PeriodicBox box = tkz_cpp::make_box(length, length, length);
    const Vec3 true_centre{0.05, 1.0, 1.98};
    std::vector<Vec3> pts = dodecahedron_points(0.28, true_centre);
    for (Vec3& p : pts) {
        p.x -= length * std::floor(p.x / length);
        p.y -= length * std::floor(p.y / length);
        p.z -= length * std::floor(p.z / length);
    }
    const Polyhedron p = make_polyhedron(pts, 0.28, {5}, box);
    ASSERT_EQ(p.rings.size(), 12u);
    // Vertex 0 is (-1,-1,-1) * scale + centre, so x wrapped; its raw position anchors the cage.
    const Vec3 scale_offset = dodecahedron_points(0.28)[0];
    const Vec3 expected = pts[0] - scale_offset;
    EXPECT_GT(expected.x, length);  // the unwrapped centre lies outside the primary box
    const std::optional<Vec3> centre =
        tkz_cpp::validate_cage_geometry(p.rings, p.faces, p.unwrapped(), p.centroid(), validation_options());
    ASSERT_TRUE(centre.has_value());
    EXPECT_NEAR(centre->x, expected.x, 1e-12);
    EXPECT_NEAR(centre->y, expected.y, 1e-12);
    EXPECT_NEAR(centre->z, expected.z, 1e-12);
}

}  // namespace
