#pragma once

// The result as NumPy arrays. `flatten_result` packs an AnalysisResult into
// flat vectors without touching any Python object (so it runs with the
// interpreter lock released); `flat_result_to_dict` then hands each vector to
// a NumPy array that owns it through a capsule, without copying: a fixed
// number of Python objects whatever the size of the frame.

#include <pybind11/pybind11.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/records.hpp"

namespace tkz_cpp {

struct FlatResult {
    std::string effective_bond_mode;
    std::vector<std::int32_t> edges;  // (E, 2)

    std::vector<std::int32_t> ring_sizes;    // (R,)
    std::vector<std::int64_t> ring_offsets;  // (R + 1,)
    std::vector<std::int32_t> ring_nodes;

    std::vector<std::string> cage_type_names;  // distinct types, sorted
    std::vector<std::int32_t> cage_types;      // (C,) index into cage_type_names
    std::vector<std::int32_t> cage_serials;    // (C,) object_id is "<type>_<serial, five digits at least>"
    std::vector<std::int64_t> cage_ring_offsets;
    std::vector<std::int32_t> cage_rings;
    std::vector<std::int64_t> cage_water_offsets;
    std::vector<std::int32_t> cage_waters;
    std::vector<double> cage_centers;  // (C, 3)
    std::vector<std::int64_t> cage_guest_offsets;
    std::vector<std::int32_t> cage_guests;
    std::vector<std::string> isomer_labels;  // distinct labels, sorted
    std::vector<std::int32_t> cage_isomers;  // (C,) index into isomer_labels, -1 for none

    bool occupancy_evaluated = false;

    std::vector<std::int32_t> water_oxygens;  // (W,)
    std::vector<double> f3;                   // (W,) NaN where absent
    std::vector<std::uint8_t> f3_present;     // (W,) bool
    std::vector<double> f4;
    std::vector<std::uint8_t> f4_present;
    std::optional<double> f3_mean;
    std::optional<double> f4_mean;
    int f3_valid = 0;
    int f4_valid = 0;

    // Text identifier (resname then resid) of every guest of the frame, as bytes.
    std::vector<std::int64_t> guest_id_offsets;  // (G + 1,)
    std::vector<std::uint8_t> guest_id_bytes;

    std::vector<std::string> warnings;
};

// Consumes the result; reads the frame's guests for their identifiers.
FlatResult flatten_result(AnalysisResult&& result, const Frame& frame);

// The array result dictionary; the lock must be held.
pybind11::dict flat_result_to_dict(FlatResult&& flat);

}  // namespace tkz_cpp
