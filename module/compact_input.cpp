#include "module/compact_input.hpp"

#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>

#include "module/convert_input.hpp"

namespace py = pybind11;

namespace tkz_cpp {
namespace {

// The cast errors of the dictionary conversion for each integer field: a
// number outside int and a list holding one, for an oxygen, a hydrogen list, a
// resid, a guest's atoms, a centre and a pair element. Made by failing the
// same casts once, so the texts are those of the dictionary conversion.
struct CastMessages {
    std::string oxygen, hydrogens, resid, atoms, center, pair;
};

const CastMessages& cast_messages() {
    static const CastMessages messages = [] {
        std::string number, list;
        const py::int_ big(std::int64_t{1} << 40);
        try {
            (void)py::cast<int>(big);
        } catch (const py::cast_error& e) {
            number = e.what();
        }
        py::list holder;
        holder.append(big);
        try {
            (void)py::cast<std::vector<int>>(holder);
        } catch (const py::cast_error& e) {
            list = e.what();
        }
        CastMessages m;
        m.oxygen = refusal_message(number, "water oxygen", kIndexRange);
        m.hydrogens = refusal_message(list, "water hydrogens", kIndexListRange);
        m.resid = refusal_message(number, "guest resid", kIndexRange);
        m.atoms = refusal_message(list, "guest atoms", kIndexListRange);
        m.center = refusal_message(number, "guest center_atom", kIndexRange);
        m.pair = refusal_message(number, "pair_edges item", kIndexRange);
        return m;
    }();
    return messages;
}

// The array under a key, converted by NumPy when it is not one already (a
// list of numbers, say); arrays of another byte order are made native.
py::array as_array(const py::object& value) {
    py::array array = py::array::ensure(value);
    if (array && array.dtype().byteorder() != '=' && array.dtype().byteorder() != '|') {
        const py::object native = array.dtype().attr("newbyteorder")("=");
        array = py::array::ensure(array.attr("astype")(native));
    }
    return array;
}

bool integer_kind(const py::array& array) {
    const char kind = array.dtype().kind();
    return kind == 'i' || kind == 'u' || kind == 'b';
}

IntColumn column_of(const py::array& array, std::ptrdiff_t offset_bytes, std::ptrdiff_t size, std::ptrdiff_t stride) {
    IntColumn c;
    c.data = static_cast<const char*>(array.data()) + offset_bytes;
    c.size = size;
    c.stride = stride;
    c.kind = array.dtype().kind();
    c.itemsize = static_cast<int>(array.dtype().itemsize());
    return c;
}

// A one-dimensional integer array (an empty one of any type is accepted, as
// NumPy makes float arrays of empty lists).
IntColumn int_column(CompactFrameView& view, const py::object& value, const char* name) {
    const py::array array = as_array(value);
    if (!array || array.ndim() != 1 || (array.size() > 0 && !integer_kind(array)))
        throw std::invalid_argument(std::string("frame.") + name + " must be a one-dimensional integer array");
    view.owners.push_back(array);
    if (array.size() == 0) return IntColumn{};
    return column_of(array, 0, array.shape(0), array.strides(0));
}

template <typename T>
T load(const char* p) {
    T value;
    std::memcpy(&value, p, sizeof value);
    return value;
}

// Element i as a signed 64-bit value; false for an unsigned value beyond that.
bool element(const IntColumn& c, std::ptrdiff_t i, std::int64_t& out) {
    const char* p = c.data + i * c.stride;
    if (c.kind == 'i') {
        switch (c.itemsize) {
            case 1: out = load<std::int8_t>(p); return true;
            case 2: out = load<std::int16_t>(p); return true;
            case 4: out = load<std::int32_t>(p); return true;
            default: out = load<std::int64_t>(p); return true;
        }
    }
    std::uint64_t u = 0;
    switch (c.itemsize) {
        case 1: u = load<std::uint8_t>(p); break;
        case 2: u = load<std::uint16_t>(p); break;
        case 4: u = load<std::uint32_t>(p); break;
        default: u = load<std::uint64_t>(p); break;
    }
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return false;
    out = static_cast<std::int64_t>(u);
    return true;
}

// Element i as an int; a value outside int fails as its dictionary
// counterpart does, with pybind11's cast error of `message`.
int int_element(const IntColumn& c, std::ptrdiff_t i, const std::string& message) {
    std::int64_t value = 0;
    if (!element(c, i, value) || value < std::numeric_limits<int>::min() || value > std::numeric_limits<int>::max())
        throw py::cast_error(message);
    return static_cast<int>(value);
}

// The slice [begin, end) of the values that entry i of an offsets column
// names: offsets start at 0, never decrease and stay within the values.
std::pair<std::ptrdiff_t, std::ptrdiff_t> slice(const IntColumn& offsets, std::ptrdiff_t i, std::ptrdiff_t n_values,
                                                const char* message) {
    std::int64_t begin = 0;
    std::int64_t end = 0;
    if (!element(offsets, i, begin) || !element(offsets, i + 1, end) || (i == 0 && begin != 0) || end < begin ||
        end > n_values)
        throw std::invalid_argument(message);
    return {static_cast<std::ptrdiff_t>(begin), static_cast<std::ptrdiff_t>(end)};
}

std::vector<int> int_slice(const IntColumn& values, std::pair<std::ptrdiff_t, std::ptrdiff_t> range,
                           const std::string& message) {
    std::vector<int> out(static_cast<std::size_t>(range.second - range.first));
    for (std::ptrdiff_t k = range.first; k < range.second; ++k)
        out[static_cast<std::size_t>(k - range.first)] = int_element(values, k, message);
    return out;
}

constexpr const char* kHydrogenOffsets =
    "frame.water_hydrogen_offsets must start at 0, never decrease and end at the length of frame.water_hydrogens";
constexpr const char* kGuestOffsets =
    "frame.guest_atom_offsets must start at 0, never decrease and end at the length of frame.guest_atoms";

void view_waters(CompactFrameView& view, const py::dict& d) {
    view.water_oxygens = int_column(view, lookup(d, key("water_oxygens")), "water_oxygens");
    const py::object offsets = lookup(d, key("water_hydrogen_offsets"));
    const py::object hydrogens = lookup(d, key("water_hydrogens"));
    if (given(offsets) != given(hydrogens))
        throw std::invalid_argument("frame.water_hydrogen_offsets and frame.water_hydrogens must be given together");
    if (!given(offsets)) return;
    view.has_hydrogens = true;
    view.water_hydrogen_offsets = int_column(view, offsets, "water_hydrogen_offsets");
    view.water_hydrogens = int_column(view, hydrogens, "water_hydrogens");
    if (view.water_hydrogen_offsets.size != view.water_oxygens.size + 1)
        throw std::invalid_argument("frame.water_hydrogen_offsets must have one entry more than frame.water_oxygens");
}

void view_guests(CompactFrameView& view, const py::dict& d) {
    static constexpr const char* kKeys[] = {"guest_resids", "guest_resname_table", "guest_resname_codes",
                                            "guest_atom_offsets", "guest_atoms", "guest_center_atoms"};
    py::object values[6];
    int present = 0;
    for (int k = 0; k < 6; ++k) {
        values[k] = lookup(d, key(kKeys[k]));
        present += given(values[k]) ? 1 : 0;
    }
    if (present == 0) return;
    if (present != 6)
        throw std::invalid_argument(
            "frame.guest_resids, guest_resname_table, guest_resname_codes, guest_atom_offsets, guest_atoms and "
            "guest_center_atoms must be given together");
    view.has_guests = true;
    view.guest_resids = int_column(view, values[0], "guest_resids");
    // Entries are converted here; one that is no string fails only when a guest names it.
    for (const py::handle entry : py::iterable(values[1])) {
        try {
            view.resname_table.push_back(py::cast<std::string>(entry));
            view.resname_errors.emplace_back();
        } catch (const py::cast_error& e) {
            view.resname_table.emplace_back();
            view.resname_errors.emplace_back(e.what());
        }
    }
    view.guest_resname_codes = int_column(view, values[2], "guest_resname_codes");
    view.guest_atom_offsets = int_column(view, values[3], "guest_atom_offsets");
    view.guest_atoms = int_column(view, values[4], "guest_atoms");
    view.guest_center_atoms = int_column(view, values[5], "guest_center_atoms");
    const std::ptrdiff_t n = view.guest_resids.size;
    if (view.guest_resname_codes.size != n)
        throw std::invalid_argument("frame.guest_resname_codes must have one entry per guest");
    if (view.guest_center_atoms.size != n)
        throw std::invalid_argument("frame.guest_center_atoms must have one entry per guest");
    if (view.guest_atom_offsets.size != n + 1)
        throw std::invalid_argument("frame.guest_atom_offsets must have one entry more than frame.guest_resids");
}

// Pair edges: an integer array of shape (E, k), of which the first two columns
// are the pair; k < 2 is the dictionary's pair item that is too short.
void view_pairs(CompactFrameView& view, const py::object& value) {
    const py::array array = as_array(value);
    if (array && array.size() == 0) return;
    if (!array || array.ndim() != 2 || !integer_kind(array))
        throw std::invalid_argument("frame.pair_edges must be a two-dimensional integer array");
    view.owners.push_back(array);
    view.has_pairs = true;
    if (array.shape(1) < 2) {
        view.pairs_too_short = true;
        return;
    }
    view.pair_first = column_of(array, 0, array.shape(0), array.strides(0));
    view.pair_second = column_of(array, array.strides(1), array.shape(0), array.strides(0));
}

}  // namespace

bool is_compact_frame(const py::dict& frame) { return given(lookup(frame, key("water_oxygens"))); }

CompactFrameView compact_frame_view(const py::dict& d) {
    (void)cast_messages();  // made now, while the lock is held
    CompactFrameView view;

    py::object positions = lookup(d, key("positions"));
    if (!positions) positions = lookup(d, key("coordinates"));
    if (!positions) throw std::invalid_argument("frame.positions is required");
    const PositionsArray array = positions_array(positions);
    view.owners.push_back(array);
    view.positions = array.data();
    view.n_atoms = static_cast<std::size_t>(array.shape(0));

    if (given(lookup(d, key("waters"))) || given(lookup(d, key("guests"))))
        throw std::invalid_argument("frame.water_oxygens cannot be combined with frame.waters or frame.guests");
    view_waters(view, d);
    view_guests(view, d);

    // A faulty box is reported after the waters and guests, where the
    // dictionary conversion reports it.
    const py::object box = lookup(d, key("box"));
    if (given(box)) {
        view.has_box = true;
        try {
            view.box = box_from(box);
        } catch (const std::invalid_argument&) {
            view.box_error = std::current_exception();
        }
    }
    const py::object pairs = lookup(d, key("pair_edges"));
    if (given(pairs)) view_pairs(view, pairs);
    return view;
}

namespace {

// ---- Reading checked element by element ----

void read_waters_checked(const CompactFrameView& v, Frame& frame) {
    const CastMessages& cast = cast_messages();
    const std::ptrdiff_t n_waters = v.water_oxygens.size;
    frame.waters.resize(static_cast<std::size_t>(n_waters));
    for (std::ptrdiff_t w = 0; w < n_waters; ++w) {
        Water& water = frame.waters[static_cast<std::size_t>(w)];
        water.oxygen = int_element(v.water_oxygens, w, cast.oxygen);
        if (v.has_hydrogens)
            water.hydrogens =
                int_slice(v.water_hydrogens, slice(v.water_hydrogen_offsets, w, v.water_hydrogens.size, kHydrogenOffsets),
                          cast.hydrogens);
    }
    if (v.has_hydrogens) {
        std::int64_t last = 0;
        if (!element(v.water_hydrogen_offsets, n_waters, last) || last != v.water_hydrogens.size)
            throw std::invalid_argument(kHydrogenOffsets);
    }
}

void read_guests_checked(const CompactFrameView& v, Frame& frame) {
    const CastMessages& cast = cast_messages();
    const std::ptrdiff_t n_guests = v.guest_resids.size;
    frame.guests.resize(static_cast<std::size_t>(n_guests));
    for (std::ptrdiff_t g = 0; g < n_guests; ++g) {
        Guest& guest = frame.guests[static_cast<std::size_t>(g)];
        guest.resid = int_element(v.guest_resids, g, cast.resid);
        std::int64_t code = 0;
        if (!element(v.guest_resname_codes, g, code) || code < 0 ||
            code >= static_cast<std::int64_t>(v.resname_table.size()))
            throw std::invalid_argument("frame.guest_resname_codes must index frame.guest_resname_table");
        const auto entry = static_cast<std::size_t>(code);
        if (!v.resname_errors[entry].empty()) throw py::cast_error(v.resname_errors[entry]);
        guest.resname = v.resname_table[entry];
        guest.atoms = int_slice(v.guest_atoms, slice(v.guest_atom_offsets, g, v.guest_atoms.size, kGuestOffsets),
                                cast.atoms);
        // -1 marks a guest without a centre atom.
        std::int64_t center = 0;
        if (!element(v.guest_center_atoms, g, center) || center != -1)
            guest.center_atom = int_element(v.guest_center_atoms, g, cast.center);
    }
    std::int64_t last = 0;
    if (!element(v.guest_atom_offsets, n_guests, last) || last != v.guest_atoms.size)
        throw std::invalid_argument(kGuestOffsets);
}

// ---- Reading native int64 columns (what tkz.arrays.compact_frame makes) ----
//
// The columns are checked whole first, in passes the compiler vectorises;
// when every check passes, the element-by-element reading would raise
// nothing either, and the values are read without it. Otherwise that reading
// runs instead and raises its error (the first in reading order).

// The values of a column of native, aligned, contiguous int64 (null for an
// empty column); false for any other column.
bool native(const IntColumn& c, const std::int64_t*& values) {
    values = nullptr;
    if (c.size == 0) return true;
    if (c.kind != 'i' || c.itemsize != 8 || c.stride != 8 ||
        reinterpret_cast<std::uintptr_t>(c.data) % alignof(std::int64_t) != 0)
        return false;
    values = reinterpret_cast<const std::int64_t*>(c.data);
    return true;
}

bool all_int(const std::int64_t* values, std::ptrdiff_t n) {
    bool ok = true;
    for (std::ptrdiff_t i = 0; i < n; ++i)
        ok &= values[i] >= std::numeric_limits<int>::min() && values[i] <= std::numeric_limits<int>::max();
    return ok;
}

// Offsets of n rows: from 0, never decreasing, to n_values.
bool rising_offsets(const std::int64_t* offsets, std::ptrdiff_t n, std::ptrdiff_t n_values) {
    bool ok = offsets[0] == 0 && offsets[n] == n_values;
    for (std::ptrdiff_t i = 0; i < n; ++i) ok &= offsets[i] <= offsets[i + 1];
    return ok;
}

bool read_waters_native(const CompactFrameView& v, Frame& frame) {
    const std::ptrdiff_t n = v.water_oxygens.size;
    const std::int64_t *oxygens = nullptr, *offsets = nullptr, *hydrogens = nullptr;
    if (!native(v.water_oxygens, oxygens) || !all_int(oxygens, n)) return false;
    if (v.has_hydrogens && (!native(v.water_hydrogen_offsets, offsets) || !native(v.water_hydrogens, hydrogens) ||
                            !rising_offsets(offsets, n, v.water_hydrogens.size) ||
                            !all_int(hydrogens, v.water_hydrogens.size)))
        return false;
    frame.waters.resize(static_cast<std::size_t>(n));
    for (std::ptrdiff_t w = 0; w < n; ++w) {
        Water& water = frame.waters[static_cast<std::size_t>(w)];
        water.oxygen = static_cast<int>(oxygens[w]);
        if (offsets != nullptr) water.hydrogens.assign(hydrogens + offsets[w], hydrogens + offsets[w + 1]);
    }
    return true;
}

bool read_guests_native(const CompactFrameView& v, Frame& frame) {
    const std::ptrdiff_t n = v.guest_resids.size;
    const std::int64_t *resids = nullptr, *codes = nullptr, *offsets = nullptr, *atoms = nullptr, *centers = nullptr;
    if (!native(v.guest_resids, resids) || !native(v.guest_resname_codes, codes) ||
        !native(v.guest_atom_offsets, offsets) || !native(v.guest_atoms, atoms) ||
        !native(v.guest_center_atoms, centers))
        return false;
    const auto table = static_cast<std::int64_t>(v.resname_table.size());
    bool ok = all_int(resids, n) && rising_offsets(offsets, n, v.guest_atoms.size) && all_int(atoms, v.guest_atoms.size);
    for (std::ptrdiff_t g = 0; ok && g < n; ++g)
        ok = codes[g] >= 0 && codes[g] < table && v.resname_errors[static_cast<std::size_t>(codes[g])].empty() &&
             (centers[g] == -1 || (centers[g] >= std::numeric_limits<int>::min() &&
                                   centers[g] <= std::numeric_limits<int>::max()));
    if (!ok) return false;
    frame.guests.resize(static_cast<std::size_t>(n));
    for (std::ptrdiff_t g = 0; g < n; ++g) {
        Guest& guest = frame.guests[static_cast<std::size_t>(g)];
        guest.resid = static_cast<int>(resids[g]);
        guest.resname = v.resname_table[static_cast<std::size_t>(codes[g])];
        guest.atoms.assign(atoms + offsets[g], atoms + offsets[g + 1]);
        if (centers[g] != -1) guest.center_atom = static_cast<int>(centers[g]);
    }
    return true;
}

}  // namespace

Frame frame_from_compact(const CompactFrameView& v) {
    const CastMessages& cast = cast_messages();
    Frame frame;
    frame.positions = copy_positions(v.positions, v.n_atoms);
    if (!read_waters_native(v, frame)) read_waters_checked(v, frame);
    if (v.has_guests && !read_guests_native(v, frame)) read_guests_checked(v, frame);

    if (v.has_box) {
        if (v.box_error) std::rethrow_exception(v.box_error);
        frame.box = v.box;
    }

    if (v.has_pairs) {
        if (v.pairs_too_short) throw std::invalid_argument("each pair_edges item must contain two integers");
        const std::ptrdiff_t n_pairs = v.pair_first.size;
        frame.pair_edges.resize(static_cast<std::size_t>(n_pairs));
        for (std::ptrdiff_t k = 0; k < n_pairs; ++k) {
            const int second = int_element(v.pair_second, k, cast.pair);
            frame.pair_edges[static_cast<std::size_t>(k)] = {int_element(v.pair_first, k, cast.pair), second};
        }
    }
    return frame;
}

}  // namespace tkz_cpp
