#include <gtest/gtest.h>

#include <cmath>
#include <limits>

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

TEST(MinPeriodicDistance, EmptySetSelfAndThroughBoundary) {
    const std::vector<Vec3> positions{{0.0, 0.0, 0.0}, {2.9, 0.0, 0.0}};
    const PeriodicBox box = make_box(3, 3, 3);
    EXPECT_EQ(min_periodic_distance(0, {}, positions, box), std::numeric_limits<double>::infinity());
    EXPECT_EQ(min_periodic_distance(0, {0}, positions, box), 0.0);
    EXPECT_NEAR(min_periodic_distance(0, {1}, positions, box), 0.1, 1e-15);
}
