#include "core/cages/occupancy.hpp"

namespace tkz_cpp {

// Placeholders until guest occupancy lands.
Vec3 guest_point(const Frame& frame, const Guest& guest) {
    return guest.center_atom ? frame.positions[*guest.center_atom] : frame.positions[guest.atoms.front()];
}

GuestPoints prepare_guest_points(const Frame& frame) {
    GuestPoints out;
    for (const Guest& g : frame.guests) out.points.push_back(guest_point(frame, g));
    return out;
}

double solid_angle_sum(const std::vector<Triangle>&, const Vec3&) { return 0.0; }

std::vector<int> assign_guests(const Frame&, const AnalysisOptions&, const std::vector<Ring>&, const std::vector<int>&,
                               const UnwrappedCage&, const Vec3&, const GuestPoints&) {
    return {};
}

}  // namespace tkz_cpp
