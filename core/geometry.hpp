#pragma once

#include <array>
#include <cmath>
#include <vector>

namespace tkz_cpp {

// A point or displacement in nanometres.
struct Vec3 {
    double x = 0.0;
    double y = 0.0;
    double z = 0.0;
};

inline Vec3 operator+(const Vec3& a, const Vec3& b) { return {a.x + b.x, a.y + b.y, a.z + b.z}; }
inline Vec3 operator-(const Vec3& a, const Vec3& b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
inline Vec3 operator-(const Vec3& a) { return {-a.x, -a.y, -a.z}; }
inline Vec3 operator*(const Vec3& a, double s) { return {a.x * s, a.y * s, a.z * s}; }
inline Vec3 operator*(double s, const Vec3& a) { return {a.x * s, a.y * s, a.z * s}; }
inline Vec3 operator/(const Vec3& a, double s) { return {a.x / s, a.y / s, a.z / s}; }
inline double dot(const Vec3& a, const Vec3& b) { return (a.x * b.x + a.y * b.y) + a.z * b.z; }
inline Vec3 cross(const Vec3& a, const Vec3& b) {
    return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}
// Euclidean length, summed as (x*x + y*y) + z*z.
inline double norm(const Vec3& a) { return std::sqrt((a.x * a.x + a.y * a.y) + a.z * a.z); }

// A tilted periodic cell: three box vectors, periodic along all three.
// Distances use `reduced`, a basis of the same lattice with the tilts taken
// down by integer steps (vectors of a cell in LAMMPS's "box tilt large" become
// nearly orthogonal); `given` keeps the vectors as they came, for output.
struct TiltedCell {
    std::array<Vec3, 3> given{};
    std::array<Vec3, 3> reduced{};
    // dual[k]: the fractional coordinate of d along reduced[k] is dot(dual[k], d).
    std::array<Vec3, 3> dual{};
    // Perpendicular widths of the reduced cell (volume over the opposite face).
    std::array<double, 3> widths{};
    // A rounded image shorter than this (squared) is the unique minimum image:
    // below half the smallest width, with room for rounding.
    double unique_below_sq = 0.0;
};

// The periodic box. Rectangular boxes keep their three lengths (an axis is
// periodic exactly when its length is finite and > 0); a tilted cell is
// marked `tilted` and described by `cell`, periodic along every vector.
struct PeriodicBox {
    std::array<double, 3> lengths{0.0, 0.0, 0.0};
    std::array<bool, 3> periodic{false, false, false};
    bool enabled = false;
    bool tilted = false;
    TiltedCell cell;
};

// Box record from three lengths, with the periodic flags derived from them.
PeriodicBox make_box(double lx, double ly, double lz);

// Box from three box vectors (rows): a rectangular box (make_box of the
// diagonal) when every off-diagonal entry is zero, a tilted cell otherwise.
// Throws std::invalid_argument for a tilted cell with a non-finite entry, a
// degenerate cell (zero volume, or vectors nearly in one plane) or a
// left-handed one, each named in the message.
PeriodicBox make_cell(const std::array<Vec3, 3>& rows);

// Box from lengths a, b, c (nm) and angles alpha (b, c), beta (a, c) and
// gamma (a, b) in degrees, as MDAnalysis's `dimensions`: make_box(a, b, c)
// when all three angles are exactly 90, else the cell with a along x and b in
// the xy plane (MDAnalysis's `triclinic_vectors`). Throws
// std::invalid_argument for lengths not finite and positive, angles outside
// (0, 180), or angles that close no cell.
PeriodicBox make_cell_from_dimensions(double a, double b, double c, double alpha, double beta, double gamma);

// Minimum image in a tilted cell: the true shortest image of d over all
// lattice vectors, for any tilt. The fractional coordinates of the reduced
// cell are rounded first; an image shorter than half the smallest width is
// then unique, any other is settled by searching the images that can be
// shorter.
Vec3 tilted_minimum_image(const Vec3& d, const TiltedCell& cell);

// std::nearbyint in the default rounding mode (nearest, ties to even), inline
// (the library call is most of a minimum image's cost): below 2^52, adding and
// removing 2^52 leaves exactly the rounded magnitude; larger magnitudes,
// infinities and NaN are returned as they are, and the sign (also of a zero)
// is kept.
inline double round_half_even(double q) {
    constexpr double two52 = 4503599627370496.0;
    const double a = std::fabs(q);
    if (!(a < two52)) return q;
    return std::copysign((a + two52) - two52, q);
}

inline Vec3 rounded_image(const Vec3& d, const TiltedCell& cell) {
    const double n0 = round_half_even(dot(cell.dual[0], d));
    const double n1 = round_half_even(dot(cell.dual[1], d));
    const double n2 = round_half_even(dot(cell.dual[2], d));
    const std::array<Vec3, 3>& r = cell.reduced;
    return {d.x - ((n0 * r[0].x + n1 * r[1].x) + n2 * r[2].x), d.y - ((n0 * r[0].y + n1 * r[1].y) + n2 * r[2].y),
            d.z - ((n0 * r[0].z + n1 * r[1].z) + n2 * r[2].z)};
}

// One periodic axis of a rectangular box: x - length * nearbyint(x / length).
// When |x| is below half the length (2|x| is exact), the quotient rounds to a
// zero of x's sign and the result is x + 0.0 (a negative zero becomes +0, as
// x - length * -0 does), so the division is skipped.
inline double wrap_axis(double x, double length) {
    if (std::fabs(x) * 2.0 < length) return x + 0.0;
    return x - length * round_half_even(x / length);
}

// Minimum-image displacement: in a rectangular box each periodic axis is
// reduced by the nearest multiple of its length (quotient rounded to nearest,
// ties to even); in a tilted cell the shortest image over the lattice.
// The rectangular result is built from three scalars, which keeps it in
// registers where it is used at once.
inline Vec3 minimum_image(const Vec3& d, const PeriodicBox& box) {
    if (!box.enabled) return d;
    if (box.tilted) {
        const Vec3 r = rounded_image(d, box.cell);
        if (dot(r, r) < box.cell.unique_below_sq) return r;
        return tilted_minimum_image(d, box.cell);
    }
    const double x = box.periodic[0] ? wrap_axis(d.x, box.lengths[0]) : d.x;
    const double y = box.periodic[1] ? wrap_axis(d.y, box.lengths[1]) : d.y;
    const double z = box.periodic[2] ? wrap_axis(d.z, box.lengths[2]) : d.z;
    return {x, y, z};
}

// Smallest minimum-image distance from atom `atom` to any atom of `atoms`;
// +infinity for an empty set. NaN distances never win.
double min_periodic_distance(int atom, const std::vector<int>& atoms,
                             const std::vector<Vec3>& positions, const PeriodicBox& box);

}  // namespace tkz_cpp
