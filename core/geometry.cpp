/*
 * Builds box records whose periodic flags follow from the lengths, and finds the nearest listed
 * atom by a linear scan under minimum_image.
 */
#include "core/geometry.hpp"

#include <limits>

namespace tkz_cpp {

PeriodicBox make_box(double lx, double ly, double lz) {
    PeriodicBox box;
    box.enabled = true;
    box.lengths = {lx, ly, lz};
    for (int k = 0; k < 3; ++k) {
        const double length = box.lengths[k];
        box.periodic[k] = std::isfinite(length) && length > 0.0;
    }
    return box;
}

double min_periodic_distance(int atom, const std::vector<int>& atoms,
                             const std::vector<Vec3>& positions, const PeriodicBox& box) {
    double best = std::numeric_limits<double>::infinity();
    const Vec3& p = positions[atom];
    for (int j : atoms) {
        const double d = norm(minimum_image(p - positions[j], box));
        // If `atom` itself is in the list and its position is finite, the result is 0.
        if (d < best) best = d;
    }
    return best;
}

}  // namespace tkz_cpp
