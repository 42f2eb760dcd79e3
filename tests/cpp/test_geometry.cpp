#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/geometry.hpp"

using tkz_cpp::make_box;
using tkz_cpp::min_periodic_distance;
using tkz_cpp::minimum_image;
using tkz_cpp::PeriodicBox;
using tkz_cpp::Vec3;

TEST(MinimumImage, NoBoxLeavesDisplacementUnchanged) {
    const Vec3 d = minimum_image({2.5, -3.0, 0.1}, PeriodicBox{});
    EXPECT_EQ(d.x, 2.5);
    EXPECT_EQ(d.y, -3.0);
    EXPECT_EQ(d.z, 0.1);
}

TEST(MinimumImage, ReducesToNearestImageWithTiesToEven) {
    const PeriodicBox box = make_box(3, 3, 3);
    const Vec3 a = minimum_image({2.9, -1.6, 0.2}, box);
    EXPECT_NEAR(a.x, -0.1, 1e-15);
    EXPECT_NEAR(a.y, 1.4, 1e-15);
    EXPECT_EQ(a.z, 0.2);
    // 0.5 and -0.5 round to 0, 1.5 rounds to 2.
    const Vec3 b = minimum_image({1.5, -1.5, 4.5}, box);
    EXPECT_EQ(b.x, 1.5);
    EXPECT_EQ(b.y, -1.5);
    EXPECT_EQ(b.z, -1.5);
}

TEST(MinimumImage, NonPeriodicAxesAreNeverWrapped) {
    const Vec3 zero_axis = minimum_image({0.0, 100.0, 0.0}, make_box(3, 0, 3));
    EXPECT_EQ(zero_axis.y, 100.0);
    const PeriodicBox inf_box = make_box(3, std::numeric_limits<double>::infinity(), 3);
    EXPECT_FALSE(inf_box.periodic[1]);
    EXPECT_EQ(minimum_image({0.0, 7.0, 0.0}, inf_box).y, 7.0);
}

namespace {

// The rectangular minimum image written with the library's rounding, as the
// inline form must reproduce it bit for bit.
double reference_wrap(double x, double length) { return x - length * std::nearbyint(x / length); }

bool same_bits(double a, double b) {
    return std::memcmp(&a, &b, sizeof a) == 0 || (std::isnan(a) && std::isnan(b));
}

}  // namespace

// The inline rounding and the shortcut below half a box length against
// std::nearbyint: signed zeros, values at and next to half a length, ties to
// even, huge and non-finite values, tiny and huge lengths, and random values.
TEST(MinimumImage, InlineRoundingIsBitIdenticalToNearbyint) {
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double tiny = std::numeric_limits<double>::denorm_min();
    std::vector<double> lengths{3.0, 2.4, 0.1, 1e-300, 3 * tiny, 1e300, 4503599627370496.0};
    std::vector<double> xs{0.0, -0.0, 1.5, -1.5, 4.5, -4.5, 7.5, 1e17, -1e300, inf, -inf, nan, tiny, -tiny};
    std::mt19937_64 rng(7);
    std::uniform_real_distribution<double> uniform(-10.0, 10.0);
    for (int k = 0; k < 2000; ++k) xs.push_back(uniform(rng));
    for (double length : lengths) {
        const double half = length / 2;
        for (double near : {half, -half, length, -length, 1.5 * length, -2.5 * length}) {
            xs.push_back(near);
            xs.push_back(std::nextafter(near, inf));
            xs.push_back(std::nextafter(near, -inf));
        }
    }
    for (double length : lengths) {
        const PeriodicBox box = make_box(length, length, length);
        for (double x : xs) {
            const Vec3 d = minimum_image({x, -x, x * 0.5}, box);
            EXPECT_TRUE(same_bits(d.x, reference_wrap(x, length))) << x << " in " << length;
            EXPECT_TRUE(same_bits(d.y, reference_wrap(-x, length))) << -x << " in " << length;
            EXPECT_TRUE(same_bits(d.z, reference_wrap(x * 0.5, length))) << x * 0.5 << " in " << length;
        }
    }
}

TEST(MinPeriodicDistance, EmptySetSelfAndThroughBoundary) {
    const std::vector<Vec3> positions{{0.0, 0.0, 0.0}, {2.9, 0.0, 0.0}};
    const PeriodicBox box = make_box(3, 3, 3);
    EXPECT_EQ(min_periodic_distance(0, {}, positions, box), std::numeric_limits<double>::infinity());
    EXPECT_EQ(min_periodic_distance(0, {0}, positions, box), 0.0);
    EXPECT_NEAR(min_periodic_distance(0, {1}, positions, box), 0.1, 1e-15);
}

// ---------------------------------------------------------------------------
// Tilted cells

namespace {

using Rows = std::array<Vec3, 3>;

// Shortest d + a i + b j + c k over every |i|, |j|, |k| <= reach in the given
// vectors (no reduction), squared length.
double brute_force_sq(const Vec3& d, const Rows& r, int reach) {
    double best = std::numeric_limits<double>::infinity();
    for (int i = -reach; i <= reach; ++i)
        for (int j = -reach; j <= reach; ++j)
            for (int k = -reach; k <= reach; ++k) {
                const Vec3 x{d.x + i * r[0].x + j * r[1].x + k * r[2].x, d.y + i * r[0].y + j * r[1].y + k * r[2].y,
                             d.z + i * r[0].z + j * r[1].z + k * r[2].z};
                best = std::min(best, x.x * x.x + x.y * x.y + x.z * x.z);
            }
    return best;
}

}  // namespace

TEST(TiltedCell, MinimumImageIsTheShortestOfAllImagesForAnyTilt) {
    std::mt19937 rng(7);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    const std::vector<Rows> cells = {
        {Vec3{2.0, 0, 0}, Vec3{1.0, 2.0, 0}, Vec3{0, 0, 2.0}},            // |b_x| = a_x / 2
        {Vec3{2.0, 0, 0}, Vec3{5.5, 1.7, 0}, Vec3{-3.1, 2.6, 1.5}},       // LAMMPS "box tilt large"
        {Vec3{1.2, 0.3, -0.4}, Vec3{0.2, 1.9, 0.5}, Vec3{-0.7, 0.1, 0.6}},  // general, thin
    };
    for (const Rows& rows : cells) {
        const PeriodicBox box = tkz_cpp::make_cell(rows);
        ASSERT_TRUE(box.tilted);
        // Enough shifts in the given vectors: an image shorter than |d| has
        // |n_k| <= 2 |d| / w_k, w_k the given cell's perpendicular widths.
        const double volume = tkz_cpp::dot(rows[0], tkz_cpp::cross(rows[1], rows[2]));
        double thinnest = std::numeric_limits<double>::infinity();
        for (int k = 0; k < 3; ++k)
            thinnest = std::min(thinnest, volume / tkz_cpp::norm(tkz_cpp::cross(rows[(k + 1) % 3], rows[(k + 2) % 3])));
        for (int trial = 0; trial < 230; ++trial) {
            const double scale = trial < 200 ? 1.0 : 6.0;
            const Vec3 d{scale * u(rng), scale * u(rng), scale * u(rng)};
            const Vec3 m = minimum_image(d, box);
            const double expected = brute_force_sq(d, rows, static_cast<int>(2.0 * tkz_cpp::norm(d) / thinnest) + 2);
            EXPECT_NEAR(tkz_cpp::dot(m, m), expected, 1e-12 * (1.0 + expected));
            // The result is an image of d: the difference is a lattice vector.
            const Vec3 shift = m - d;
            const double frac[3] = {tkz_cpp::dot(shift, box.cell.dual[0]), tkz_cpp::dot(shift, box.cell.dual[1]),
                                    tkz_cpp::dot(shift, box.cell.dual[2])};
            for (double f : frac) EXPECT_NEAR(f, std::nearbyint(f), 1e-9);
        }
    }
}

TEST(TiltedCell, ReducedCellSpansTheSameLatticeWithTheSameHandedness) {
    const Rows rows{Vec3{2.0, 0, 0}, Vec3{6.0, 1.5, 0}, Vec3{-4.0, 3.0, 1.0}};
    const PeriodicBox box = tkz_cpp::make_cell(rows);
    const Rows& r = box.cell.reduced;
    const double given = tkz_cpp::dot(rows[0], tkz_cpp::cross(rows[1], rows[2]));
    EXPECT_NEAR(tkz_cpp::dot(r[0], tkz_cpp::cross(r[1], r[2])), given, 1e-12);
    for (const Vec3& v : r) {
        // Each reduced vector is an integer combination of the given ones.
        const double frac[3] = {tkz_cpp::dot(v, tkz_cpp::cross(rows[1], rows[2])) / given,
                                tkz_cpp::dot(v, tkz_cpp::cross(rows[2], rows[0])) / given,
                                tkz_cpp::dot(v, tkz_cpp::cross(rows[0], rows[1])) / given};
        for (double f : frac) EXPECT_NEAR(f, std::nearbyint(f), 1e-12);
    }
    // The widths of the reduced cell are not below those of the given one.
    EXPECT_GT(std::min({box.cell.widths[0], box.cell.widths[1], box.cell.widths[2]}), 0.9);
}

TEST(TiltedCell, RectangularRowsAndRightAnglesGiveTodaysBox) {
    const PeriodicBox a = tkz_cpp::make_cell({Vec3{2.0, 0, 0}, Vec3{0, 3.0, 0}, Vec3{0, 0, 0.0}});
    EXPECT_FALSE(a.tilted);
    EXPECT_TRUE(a.periodic[0] && a.periodic[1] && !a.periodic[2]);
    const PeriodicBox b = tkz_cpp::make_cell_from_dimensions(2.0, 3.0, 4.0, 90.0, 90.0, 90.0);
    EXPECT_FALSE(b.tilted);
    EXPECT_EQ(b.lengths, (std::array<double, 3>{2.0, 3.0, 4.0}));
}

TEST(TiltedCell, FaultyCellsAreRefusedSayingWhich) {
    auto message = [](const std::function<void()>& f) {
        try {
            f();
        } catch (const std::invalid_argument& e) {
            return std::string(e.what());
        }
        return std::string("accepted");
    };
    EXPECT_NE(message([] { tkz_cpp::make_cell({Vec3{2, 0, 0}, Vec3{4, 0, 0}, Vec3{0, 1, 3}}); }).find("degenerate"),
              std::string::npos);
    EXPECT_NE(message([] { tkz_cpp::make_cell({Vec3{2, 0, 0}, Vec3{1, 2, 0}, Vec3{0, 0, -3}}); }).find("left-handed"),
              std::string::npos);
    EXPECT_NE(message([] { tkz_cpp::make_cell_from_dimensions(2, 2, 2, 150, 150, 60); }).find("degenerate"),
              std::string::npos);
    EXPECT_NE(message([] { tkz_cpp::make_cell_from_dimensions(2, 2, 2, 90, 90, 0); }).find("between 0 and 180"),
              std::string::npos);
}
