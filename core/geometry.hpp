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

// Orthorhombic box. An axis is periodic exactly when its length is finite and > 0.
struct PeriodicBox {
    std::array<double, 3> lengths{0.0, 0.0, 0.0};
    std::array<bool, 3> periodic{false, false, false};
    bool enabled = false;
};

// Box record from three lengths, with the periodic flags derived from them.
PeriodicBox make_box(double lx, double ly, double lz);

// Minimum-image displacement: each periodic axis is reduced by the nearest
// multiple of its length (quotient rounded to nearest, ties to even).
inline Vec3 minimum_image(Vec3 d, const PeriodicBox& box) {
    if (!box.enabled) return d;
    if (box.periodic[0]) d.x -= box.lengths[0] * std::nearbyint(d.x / box.lengths[0]);
    if (box.periodic[1]) d.y -= box.lengths[1] * std::nearbyint(d.y / box.lengths[1]);
    if (box.periodic[2]) d.z -= box.lengths[2] * std::nearbyint(d.z / box.lengths[2]);
    return d;
}

// Smallest minimum-image distance from atom `atom` to any atom of `atoms`;
// +infinity for an empty set. NaN distances never win.
double min_periodic_distance(int atom, const std::vector<int>& atoms,
                             const std::vector<Vec3>& positions, const PeriodicBox& box);

}  // namespace tkz_cpp
