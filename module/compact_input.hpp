#pragma once

// The compact frame: the frame given as NumPy arrays instead of one dictionary
// per water and guest. Converting it takes two steps: `compact_frame_view`
// looks the arrays up and checks their types and shapes with the interpreter
// lock held (a fixed amount of work, whatever the frame's size), and
// `frame_from_compact` reads their values into a `Frame` without touching any
// Python object, so it runs with the lock released. Faults of the values are
// reported by the second step in the order in which the dictionary conversion
// meets the same values, with the same exception types and messages.

#include <pybind11/pybind11.h>

#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>
#include <vector>

#include "core/records.hpp"

namespace tkz_cpp {

// A one-dimensional NumPy integer (or boolean) array read in place: element i
// lives at data + i * stride, `kind` is NumPy's 'i', 'u' or 'b'.
struct IntColumn {
    const char* data = nullptr;
    std::ptrdiff_t size = 0;
    std::ptrdiff_t stride = 0;
    char kind = 'i';
    int itemsize = 0;
};

// Everything `frame_from_compact` reads, taken from the frame dictionary.
// `owners` keeps the arrays alive; the view must be destroyed with the lock held.
struct CompactFrameView {
    std::vector<pybind11::object> owners;

    const double* positions = nullptr;
    std::size_t n_atoms = 0;

    IntColumn water_oxygens;
    bool has_hydrogens = false;
    IntColumn water_hydrogen_offsets;
    IntColumn water_hydrogens;

    bool has_guests = false;
    IntColumn guest_resids;
    IntColumn guest_resname_codes;
    IntColumn guest_atom_offsets;
    IntColumn guest_atoms;
    IntColumn guest_center_atoms;
    std::vector<std::string> resname_table;
    std::vector<std::string> resname_errors;  // the cast message of an entry that is no string, else empty

    bool has_box = false;
    PeriodicBox box;
    std::exception_ptr box_error;

    bool has_pairs = false;
    bool pairs_too_short = false;  // pair items of fewer than two integers
    IntColumn pair_first;
    IntColumn pair_second;
};

// True when the frame dictionary is a compact frame: it has "water_oxygens".
bool is_compact_frame(const pybind11::dict& frame);

// Lock held: look up and check the arrays of a compact frame.
CompactFrameView compact_frame_view(const pybind11::dict& frame);

// Lock released: the frame record of a checked view.
Frame frame_from_compact(const CompactFrameView& view);

}  // namespace tkz_cpp
