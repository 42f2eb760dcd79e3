#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/cages/cage_geometry.hpp"
#include "core/cages/occupancy.hpp"
#include "core/records.hpp"

namespace tkz_cpp {

// What the cage search hands to every acceptance call.
struct CageAcceptContext {
    const std::vector<int>* face_rings = nullptr;  // face id -> ring index
    const std::vector<Ring>* rings = nullptr;
    const Frame* frame = nullptr;
    const AnalysisOptions* options = nullptr;
    // Optional, per face id: 1 when the face's ring is a simple cycle
    // (ring_is_simple_cycle); when absent, acceptance tests the rings itself.
    const std::vector<char>* face_simple = nullptr;
    std::set<std::string> seen_keys;
    std::map<std::string, int> type_counters;
    GuestPoints guest_points;
    // options->occupancy_mode read once; when absent, every cage reads (and checks) it again.
    std::optional<OccupancyMode> occupancy_mode;
    const CancelFlag* cancel = &CancelFlag::never();
    std::vector<Cage> cages;
};

// Distinct nodes, as many distinct ascending (min, max) edges as nodes, each
// joining two of its nodes, every node on exactly two of them.
bool ring_is_simple_cycle(const Ring& ring);
bool check_closed_polyhedron(const std::vector<Ring>& rings, const std::vector<int>& faces);
bool vertex_links_are_cycles(const std::vector<Ring>& rings, const std::vector<int>& faces);

// Test, measure, name and record one candidate; appends at most one Cage.
void accept_cage(CageAcceptContext& context, const std::vector<int>& face_ids, const std::string& type_name);

// The steps of accept_cage that do not depend on the cages accepted before
// it (topology, unwrapping, centre, validation), so that a search may run
// them on any thread; they read the context only.
struct MeasuredCandidate {
    bool kept = false;          // a closed polyhedron that passed the validation (when asked)
    std::vector<int> faces;     // ring indices, ascending
    UnwrappedCage unwrapped;    // its waters, ascending, placed in one image
    Vec3 center;                // the centroid, or the validated centre
};
MeasuredCandidate measure_candidate(const CageAcceptContext& context, const std::vector<int>& face_ids);

// The guests of a measured cage (assign_guests with the context's frame, options, mode and guest points).
std::vector<int> cage_guests(const CageAcceptContext& context, const std::vector<int>& ring_indices,
                             const UnwrappedCage& unwrapped, const Vec3& center);

// Hash of a cage's repeat key: its catalogue type (by address, one per
// type) and its ascending waters.
std::uint64_t repeat_hash(const std::string* type, const std::vector<int>& waters);

// The accepted cages by repeat key, as a search holds them: a cage repeats an
// accepted one when their types and waters are equal, which is when their
// cage_key strings are equal. Open addressing over repeat_hash values; a
// slot holds the accepted cage's place in the result.
class RepeatSet {
public:
    // Whether a cage of this type and these waters is new; if so it is
    // recorded as the cage at `index` of `cages` (about to be appended).
    bool insert(std::uint64_t hash, const std::string& type, const std::vector<int>& waters,
                const std::vector<Cage>& cages, std::size_t index);

private:
    struct Slot {
        std::uint64_t hash = 0;
        std::size_t index = 0;  // place + 1; 0 = empty
    };
    void grow();
    std::vector<Slot> slots_;
    std::size_t size_ = 0;
};

// Appends the cage of a kept candidate that repeats no accepted one, with
// its id from `serial`, its guests and its isomer label (faces and waters
// move out of `measured`).
void record_cage(CageAcceptContext& context, MeasuredCandidate& measured, const std::string& type_name, int serial);

// The repeat key of a cage ("type:w1,w2,...,") and its object id ("type_00042").
std::string cage_key(const std::string& type_name, const std::vector<int>& waters);
std::string cage_object_id(const std::string& type_name, int serial);

}  // namespace tkz_cpp
