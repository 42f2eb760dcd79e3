#pragma once

#include <vector>

#include "core/cages/cage_geometry.hpp"
#include "core/records.hpp"

namespace tkz_cpp {

// The guests' representative points, computed once per call, with whatever
// index the occupancy test uses to skip far guests.
struct GuestPoints {
    std::vector<Vec3> points;  // one per guest, in guest order
};

Vec3 guest_point(const Frame& frame, const Guest& guest);

GuestPoints prepare_guest_points(const Frame& frame);

// Van Oosterom-Strackee solid angle of the triangles seen from `point`, summed.
double solid_angle_sum(const std::vector<Triangle>& triangles, const Vec3& point);

// Ascending indices of the guests occupying one accepted cage.
std::vector<int> assign_guests(const Frame& frame, const AnalysisOptions& options, const std::vector<Ring>& rings,
                               const std::vector<int>& ring_indices, const UnwrappedCage& unwrapped,
                               const Vec3& center, const GuestPoints& guests);

}  // namespace tkz_cpp
