#pragma once

#include <optional>
#include <utility>
#include <vector>

#include "core/geometry.hpp"
#include "core/records.hpp"

namespace tkz_cpp {

// Waters of one cage placed in a single periodic image: `waters` ascending
// (oxygen indices), `positions[k]` the unwrapped position of waters[k].
struct UnwrappedCage {
    std::vector<int> waters;
    std::vector<Vec3> positions;

    std::size_t size() const { return waters.size(); }
    // Position of an oxygen of the cage; std::out_of_range when it is not one.
    const Vec3& at(int oxygen) const;
};

struct FaceMetrics {
    double planarity_rms = 0.0;  // nm
    double edge_cv = 0.0;        // +infinity when the mean edge is ~0
    double area = 0.0;           // nm^2
};

// Triangle of a cage surface; p0 is the first vertex of its face.
struct Triangle {
    Vec3 p0;
    Vec3 p1;
    Vec3 p2;
};

// Component-wise mean; std::invalid_argument on an empty list.
Vec3 average_points(const std::vector<Vec3>& points);

// Depth-first unwrapping of `waters` along `edges`, starting from the smallest
// water at its raw position. std::runtime_error when the edges leave a water unreached.
UnwrappedCage unwrap_cage(const Frame& frame, std::vector<int> waters,
                          const std::vector<std::pair<int, int>>& edges);

FaceMetrics face_metrics(const Ring& ring, const UnwrappedCage& unwrapped);

// Fan triangulation of every face, each triangle facing away from `reference`.
std::vector<Triangle> fan_triangles(const std::vector<Ring>& rings, const std::vector<int>& faces,
                                    const UnwrappedCage& unwrapped, const Vec3& reference);

// As above, into `out` (replacing its contents, reusing its storage);
// `reversed[t]` is 1 when triangle t was stored as (v0, v_u, v_(u-1)) to face
// away from `reference`, 0 when it keeps the ring order.
void fan_triangles_into(const std::vector<Ring>& rings, const std::vector<int>& faces,
                        const UnwrappedCage& unwrapped, const Vec3& reference, std::vector<Triangle>& out,
                        std::vector<char>& reversed);

// Scientific validation; the volume-weighted centre when accepted, nothing when rejected.
std::optional<Vec3> validate_cage_geometry(const std::vector<Ring>& rings, const std::vector<int>& faces,
                                           const UnwrappedCage& unwrapped, const Vec3& centroid,
                                           const AnalysisOptions& options);

}  // namespace tkz_cpp
