#pragma once

// The catalogue of the cage search: its cage types grouped by square count,
// and the feasibility test of a partial face set against them.
//
//
// The feasibility of the catalogue types is evaluated per family of equal
// square count: within a family the compatible types are exactly those with
// at least some number of hexagons, so a state needs no list of compatible
// positions; the family test gives the same answers as filtering the list.

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "core/cages/cage_types.hpp"

namespace tkz_cpp {

// The catalogue types of one square count, hexagon counts ascending.
struct Family {
    std::int64_t squares = 0;
    std::int64_t pentagons = 0;
    std::vector<int> hexagons;       // ascending
    std::vector<std::string> names;  // name of each entry
};

// The bounds of one family that the feasibility test reads, stored flat.
struct FamilyBounds {
    std::int64_t squares;
    std::int64_t pentagons;
    std::int64_t hexagons_max;
    std::int64_t places_max;  // 4q + 5p + 6 * hexagons_max: the face-edge places of its largest type
};

struct Catalogue {
    std::vector<Family> families;  // by square count
    std::vector<FamilyBounds> bounds;

    void add(const CageTypeCandidate& c) {
        if (families.empty() || families.back().squares != c.type.counts[0]) {
            families.emplace_back();
            families.back().squares = c.type.counts[0];
            families.back().pentagons = c.type.counts[1];
            bounds.push_back({c.type.counts[0], c.type.counts[1], 0, 0});
        }
        families.back().hexagons.push_back(c.type.counts[2]);
        families.back().names.push_back(c.name);
        FamilyBounds& b = bounds.back();
        b.hexagons_max = families.back().hexagons.back();
        b.places_max = 4 * b.squares + 5 * b.pentagons + 6 * b.hexagons_max;
    }
};

// What the compatible types of a state allow.
struct Feasibility {
    bool any = false;                     // some type is compatible
    bool grow[3] = {false, false, false};  // a compatible type has room for one more face of size 4/5/6
};

// Whether a type of the family is compatible with a state: every count at
// least the state's, and remaining = 4q + 5p + 6h - face_edge_sum at least
// the open edges with an even difference. The parity does not depend on h,
// and remaining grows with h, so the family's largest type decides.
inline bool family_fits(const FamilyBounds& fam, std::int64_t sq, std::int64_t sp, std::int64_t sh,
                        std::int64_t edge_places) {
    return fam.squares >= sq && fam.pentagons >= sp && fam.hexagons_max >= sh && fam.places_max >= edge_places &&
           ((fam.pentagons + edge_places) & 1) == 0;
}

// edge_places = face_edge_sum + open_count.
inline Feasibility feasibility(const Catalogue& catalogue, const int counts[3], std::int64_t edge_places) {
    Feasibility out;
    const std::int64_t sq = counts[0], sp = counts[1], sh = counts[2];
    for (const FamilyBounds& fam : catalogue.bounds) {
        if (!family_fits(fam, sq, sp, sh, edge_places)) continue;
        out.any = true;
        out.grow[0] = out.grow[0] || fam.squares > sq;
        out.grow[1] = out.grow[1] || fam.pentagons > sp;
        out.grow[2] = out.grow[2] || fam.hexagons_max > sh;
        if (out.grow[0] && out.grow[1] && out.grow[2]) break;  // nothing left to learn
    }
    return out;
}

// feasibility(...).any, stopping at the first compatible family.
inline bool feasible(const Catalogue& catalogue, const int counts[3], std::int64_t edge_places) {
    for (const FamilyBounds& fam : catalogue.bounds)
        if (family_fits(fam, counts[0], counts[1], counts[2], edge_places)) return true;
    return false;
}

// The most hexagons family i can close with from a state of counts (sq, sp,
// sh) that may add at most avail[c] more faces of size 4 + c, or -1 when no
// closure of the family is reachable (face counts, edge parity, edge places).
inline std::int64_t reachable_hexagons(const Catalogue& catalogue, std::size_t i, std::int64_t sq, std::int64_t sp,
                                       std::int64_t sh, std::int64_t edge_places, const std::int64_t avail[3]) {
    const FamilyBounds& fam = catalogue.bounds[i];
    if (fam.squares < sq || fam.squares - sq > avail[0] || fam.pentagons < sp || fam.pentagons - sp > avail[1] ||
        fam.hexagons_max < sh || ((fam.pentagons + edge_places) & 1) != 0)
        return -1;
    const std::vector<int>& hexagons = catalogue.families[i].hexagons;
    const auto last = std::upper_bound(hexagons.begin(), hexagons.end(), sh + avail[2]);
    if (last == hexagons.begin() || *(last - 1) < sh) return -1;
    const std::int64_t h = *(last - 1);
    return 4 * fam.squares + 5 * fam.pentagons + 6 * h < edge_places ? -1 : h;
}

// The pruning test (option prune_search): whether some type of the
// catalogue can still be reached from a state that may add at most avail[c]
// more faces of size 4 + c. The faces a state's descendants add are faces
// available to it now (at or above the seed, not in it, no closed edge), so
// a closure below it has counts between the state's and the state's plus
// avail; of the hexagon counts in that range the largest gives the most
// edge places. Sets `grow` as feasibility does, for those types only.
inline bool reachable(const Catalogue& catalogue, const int counts[3], std::int64_t edge_places,
                      const std::int64_t avail[3], bool grow[3]) {
    const std::int64_t sq = counts[0], sp = counts[1], sh = counts[2];
    bool any = false;
    grow[0] = grow[1] = grow[2] = false;
    for (std::size_t i = 0; i < catalogue.bounds.size(); ++i) {
        const std::int64_t h = reachable_hexagons(catalogue, i, sq, sp, sh, edge_places, avail);
        if (h < 0) continue;
        const FamilyBounds& fam = catalogue.bounds[i];
        any = true;
        grow[0] = grow[0] || fam.squares > sq;
        grow[1] = grow[1] || fam.pentagons > sp;
        grow[2] = grow[2] || h > sh;
    }
    return any;
}

// reachable(...) without `grow`, stopping at the first reachable family.
inline bool reachable_any(const Catalogue& catalogue, const int counts[3], std::int64_t edge_places,
                          const std::int64_t avail[3]) {
    for (std::size_t i = 0; i < catalogue.bounds.size(); ++i)
        if (reachable_hexagons(catalogue, i, counts[0], counts[1], counts[2], edge_places, avail) >= 0) return true;
    return false;
}

// Name of the catalogue type with exactly these counts, or nullptr.
inline const std::string* exact_type(const Catalogue& catalogue, const int counts[3]) {
    for (const Family& fam : catalogue.families) {
        if (fam.squares != counts[0] || fam.pentagons != counts[1]) continue;
        auto it = std::lower_bound(fam.hexagons.begin(), fam.hexagons.end(), counts[2]);
        if (it != fam.hexagons.end() && *it == counts[2]) return &fam.names[it - fam.hexagons.begin()];
    }
    return nullptr;
}

}  // namespace tkz_cpp
