#pragma once

#include <array>
#include <limits>
#include <set>
#include <string>
#include <vector>

namespace tkz_cpp {

// Face counts of a cage: counts[0] squares, counts[1] pentagons, counts[2] hexagons.
struct CageType {
    std::array<int, 3> counts{0, 0, 0};
};
inline bool operator==(const CageType& a, const CageType& b) { return a.counts == b.counts; }
inline bool operator!=(const CageType& a, const CageType& b) { return !(a == b); }

struct CageTypeCandidate {
    std::string name;
    CageType type;
};

// size - 4 for face sizes 4, 5, 6; std::logic_error otherwise.
int face_index(int size);

// Canonical name: a named type ("512", "51262", ...) or the count form "4^1-5^10".
std::string cage_type_name(const CageType& type);

// Canonical names of a user list; the empty set means "all types".
std::set<std::string> parse_cage_types(const std::vector<std::string>& entries);

// The catalogue of candidate types, by square count then hexagon count.
// With targets it holds at most the targeted types. Without, the hexagon counts
// of square count q stop at 2 * search_hexagons + 10 - q, where search_hexagons
// bounds the hexagons any search state can hold (the frame's hexagonal faces):
// larger counts behave like that last one in every test of the search, so the
// search is unchanged while the catalogue stays bounded by the frame. The
// default leaves only max_faces as the bound.
std::vector<CageTypeCandidate> enumerate_candidate_types(const std::vector<int>& ring_sizes, int max_faces,
                                                         const std::set<std::string>& targets,
                                                         int search_hexagons = std::numeric_limits<int>::max());

}  // namespace tkz_cpp
