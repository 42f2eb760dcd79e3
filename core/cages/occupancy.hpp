#pragma once

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "core/cages/cage_geometry.hpp"
#include "core/cancel.hpp"
#include "core/records.hpp"

namespace tkz_cpp {

// Uniform grid over the guest points, so that a cage examines only the guests
// whose nearest periodic image can lie within its distance bound. Periodic
// axes are gridded over the box (points wrapped into it); the others over the
// range of the points.
struct GuestGrid {
    bool built = false;
    std::size_t point_count = 0;        // size of `points` the grid was built for
    PeriodicBox box;                    // box the grid was built for
    std::array<int, 3> cells{1, 1, 1};  // cells per axis
    std::array<double, 3> origin{0.0, 0.0, 0.0};
    std::array<double, 3> cell_size{1.0, 1.0, 1.0};
    std::vector<int> cell_start;  // guests of cell c: members[cell_start[c] .. cell_start[c + 1])
    std::vector<int> members;     // guest indices, ascending within each cell
    std::vector<int> unindexed;   // finite points too far out for the grid's arithmetic: always examined
};

// The guests' representative points, computed once per call, with the grid
// the occupancy test uses to skip far guests. Points with a non-finite
// coordinate are in no cell: they can never occupy a cage.
struct GuestPoints {
    std::vector<Vec3> points;  // one per guest, in guest order
    GuestGrid grid;            // when not built (or built for another box), every guest is examined
};

Vec3 guest_point(const Frame& frame, const Guest& guest);

GuestPoints prepare_guest_points(const Frame& frame);

// Builds the grid of `guests.points` for `box`, replacing any earlier one.
void index_guest_points(GuestPoints& guests, const PeriodicBox& box);

// Van Oosterom-Strackee solid angle of the triangles seen from `point`, summed.
double solid_angle_sum(const std::vector<Triangle>& triangles, const Vec3& point);

// The tests of an occupancy mode: by the radius around the centre, inside the polyhedron, or both (auto).
struct OccupancyMode {
    bool by_center = false;
    bool by_polyhedron = false;
};

// The mode named by `occupancy_mode` (center, radius, polyhedron or auto, any
// letter case), or none when it names no mode.
std::optional<OccupancyMode> occupancy_mode_of(const std::string& occupancy_mode);

// Ascending indices of the guests occupying one accepted cage; std::invalid_argument
// when `occupancy_mode` is not center, radius, polyhedron or auto (any letter case).
std::vector<int> assign_guests(const Frame& frame, const AnalysisOptions& options, const std::vector<Ring>& rings,
                               const std::vector<int>& ring_indices, const UnwrappedCage& unwrapped,
                               const Vec3& center, const GuestPoints& guests,
                               const CancelFlag& cancel = CancelFlag::never());

// The same with the mode already read from the options (a search reads it once, not once per cage).
std::vector<int> assign_guests(const Frame& frame, const AnalysisOptions& options, OccupancyMode mode,
                               const std::vector<Ring>& rings, const std::vector<int>& ring_indices,
                               const UnwrappedCage& unwrapped, const Vec3& center, const GuestPoints& guests,
                               const CancelFlag& cancel = CancelFlag::never());

}  // namespace tkz_cpp
