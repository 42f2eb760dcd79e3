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

// The place of each water of one cage, by oxygen index: a table over the
// oxygen indices, one per thread, reused from cage to cage and left all -1
// between uses, so that finding a face node among the cage's waters is one
// load instead of a binary search. A second table alive on the same thread
// gets a private table of its own.
class WaterSlots {
public:
    WaterSlots();
    ~WaterSlots();  // every slot set back to -1
    WaterSlots(const WaterSlots&) = delete;
    WaterSlots& operator=(const WaterSlots&) = delete;

    // The slot of `oxygen`, -1 when none was set.
    int get(int oxygen) const {
        return oxygen >= 0 && static_cast<std::size_t>(oxygen) < table_->size()
                   ? (*table_)[static_cast<std::size_t>(oxygen)]
                   : -1;
    }
    // Sets the slot (>= 0) of a non-negative oxygen index.
    void set(int oxygen, int slot) {
        const std::size_t o = static_cast<std::size_t>(oxygen);
        if (o >= table_->size()) grow(o);
        int& entry = (*table_)[o];
        if (entry < 0) touched_->push_back(oxygen);
        entry = slot;
    }
    // Slot k for waters[k] (ascending) where no slot is set yet; negative indices are skipped.
    void set_all(const std::vector<int>& waters);

private:
    void grow(std::size_t oxygen);  // room for `oxygen`, the new slots -1
    std::vector<int>* table_;
    std::vector<int>* touched_;
    bool shared_;
    std::vector<int> own_table_;
    std::vector<int> own_touched_;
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

// Slot (place in unwrapped.waters) of every node of every face of at least
// three nodes, face after face; smaller faces are left out.
// std::out_of_range when a node is not one of the cage's waters.
void face_slots(const std::vector<Ring>& rings, const std::vector<int>& faces, const UnwrappedCage& unwrapped,
                std::vector<int>& out);

// fan_triangles_into from the face_slots of the same faces.
void fan_triangles_from_slots(const std::vector<Ring>& rings, const std::vector<int>& faces,
                              const std::vector<int>& slots, const UnwrappedCage& unwrapped, const Vec3& reference,
                              std::vector<Triangle>& out, std::vector<char>& reversed);

// Scientific validation; the volume-weighted centre when accepted, nothing when rejected.
std::optional<Vec3> validate_cage_geometry(const std::vector<Ring>& rings, const std::vector<int>& faces,
                                           const UnwrappedCage& unwrapped, const Vec3& centroid,
                                           const AnalysisOptions& options);

}  // namespace tkz_cpp
