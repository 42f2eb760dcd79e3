/*
 * Turns an analysis result into flat typed vectors, then hands those to Python as NumPy arrays.
 * flatten_result works on C++ data alone, so it can run with the interpreter lock released;
 * flat_result_to_dict creates Python objects and needs the lock held. Lists of varying length
 * become one values vector plus offsets, where row i spans offsets[i] to offsets[i + 1]. Both
 * steps consume the result they are given: nested vectors are freed once flattened, and the arrays
 * take over the flat vectors' memory instead of copying it.
 */
#include "module/array_result.hpp"

#include <pybind11/numpy.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <memory>
#include <stdexcept>
#include <utility>

#include "core/version.hpp"

namespace py = pybind11;

namespace tkz_cpp {
namespace {

template <typename T>
void release(std::vector<T>& v) {
    // Swapping with an empty temporary frees the memory at once; clear() would keep the capacity,
    // and the nested and flat forms would both stay in memory.
    std::vector<T>().swap(v);
}

// Index of every value in the sorted table of the distinct values.
std::vector<std::string> sorted_distinct(std::vector<std::string> values) {
    std::sort(values.begin(), values.end());
    // unique drops only equal neighbours, so the sort has to come first; code_of's binary search
    // relies on the same order.
    values.erase(std::unique(values.begin(), values.end()), values.end());
    return values;
}

// The value must be in the table: for a missing one the search gives the position where it would
// be inserted, with no error. In the table {"A", "B"}, "B" has code 1.
std::int32_t code_of(const std::vector<std::string>& table, const std::string& value) {
    return static_cast<std::int32_t>(std::lower_bound(table.begin(), table.end(), value) - table.begin());
}

// The serial of "<type>_<serial>", checked by writing the identifier again.
std::int32_t serial_of(const Cage& cage) {
    const std::string& id = cage.object_id;
    const std::size_t n = cage.cage_type.size();
    // The size test leaves at least one character after the underscore and keeps id[n] in range.
    if (id.size() > n + 1 && id.compare(0, n, cage.cage_type) == 0 && id[n] == '_') {
        const std::string digits = id.substr(n + 1);
        // Nine digits at most keep stoi from overflowing: 999999999 still fits a 32-bit int.
        if (digits.size() <= 9 && std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
            const int serial = std::stoi(digits);
            char again[16];
            // Only the padded form passes: "00042" and "123456" are accepted, "42" and "000042"
            // are not. The identifier can therefore be rebuilt exactly from the type and the
            // serial.
            std::snprintf(again, sizeof again, "%05d", serial);
            if (digits == again) return serial;
        }
    }
    throw std::logic_error("cage object_id is not its type followed by a serial");
}

// Offsets of the rows that `append` adds, one by one, to the values (whose
// capacity is reserved exactly first, so the arrays hold no slack).
template <typename Range, typename Size, typename Append>
void csr(std::vector<std::int64_t>& offsets, const Range& items, Size&& size, Append&& append) {
    offsets.reserve(items.size() + 1);
    // The leading 0 makes the offsets one longer than the items: row sizes 2, 0, 3 give 0, 2, 2,
    // 5, and no items give a single 0.
    offsets.push_back(0);
    std::int64_t end = 0;
    for (const auto& item : items) {
        end += static_cast<std::int64_t>(size(item));
        offsets.push_back(end);
    }
    // append must add exactly as many values as size reported for the item, or the offsets stop
    // matching the values.
    for (const auto& item : items) append(item);
}

// field must return a reference: begin and end come from two separate calls, and with copies they
// would belong to different temporaries.
template <typename T, typename Range, typename Field>
void csr_of(std::vector<std::int64_t>& offsets, std::vector<T>& values, const Range& items, Field&& field) {
    std::size_t total = 0;
    for (const auto& item : items) total += field(item).size();
    values.reserve(total);
    csr(offsets, items, [&](const auto& item) { return field(item).size(); },
        [&](const auto& item) { values.insert(values.end(), field(item).begin(), field(item).end()); });
}

void flatten_rings(FlatResult& out, std::vector<Ring>& rings) {
    out.ring_sizes.reserve(rings.size());
    for (const Ring& r : rings) out.ring_sizes.push_back(r.size);
    csr_of(out.ring_offsets, out.ring_nodes, rings, [](const Ring& r) -> const std::vector<int>& { return r.nodes; });
    release(rings);
}

void flatten_cages(FlatResult& out, std::vector<Cage>& cages) {
    std::vector<std::string> types;
    std::vector<std::string> labels;
    for (const Cage& c : cages) {
        types.push_back(c.cage_type);
        // Cages without an isomer add no label, so the empty string does not enter the table.
        if (!c.isomer.empty()) labels.push_back(c.isomer);
    }
    out.cage_type_names = sorted_distinct(std::move(types));
    out.isomer_labels = sorted_distinct(std::move(labels));

    const std::size_t n = cages.size();
    out.cage_types.reserve(n);
    out.cage_serials.reserve(n);
    out.cage_isomers.reserve(n);
    out.cage_centers.reserve(3 * n);
    for (const Cage& c : cages) {
        out.cage_types.push_back(code_of(out.cage_type_names, c.cage_type));
        out.cage_serials.push_back(serial_of(c));
        // -1 marks a cage without an isomer; codes of real labels start at 0.
        out.cage_isomers.push_back(c.isomer.empty() ? -1 : code_of(out.isomer_labels, c.isomer));
        out.cage_centers.insert(out.cage_centers.end(), {c.center.x, c.center.y, c.center.z});
    }
    using Field = const std::vector<int>&;
    csr_of(out.cage_ring_offsets, out.cage_rings, cages, [](const Cage& c) -> Field { return c.ring_indices; });
    csr_of(out.cage_water_offsets, out.cage_waters, cages, [](const Cage& c) -> Field { return c.waters; });
    csr_of(out.cage_guest_offsets, out.cage_guests, cages, [](const Cage& c) -> Field { return c.guest_indices; });
    // Freed only now, because each csr_of call above reads the cages again.
    release(cages);
}

void flatten_order(FlatResult& out, AnalysisResult& r) {
    const std::size_t n = r.per_water.size();
    // A missing value is stored as NaN with its present flag at 0, so the flag, not the NaN, tells
    // whether there was a value.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    out.water_oxygens.resize(n);
    out.f3.resize(n);
    out.f4.resize(n);
    out.f3_present.resize(n);
    out.f4_present.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
        const WaterOrder& w = r.per_water[i];
        // The water index is the entry's place, so it is not stored.
        if (w.water_index != static_cast<int>(i)) throw std::logic_error("per-water entries are not in water order");
        out.water_oxygens[i] = w.oxygen;
        out.f3[i] = w.f3 ? *w.f3 : nan;
        out.f4[i] = w.f4 ? *w.f4 : nan;
        out.f3_present[i] = w.f3 ? 1 : 0;
        out.f4_present[i] = w.f4 ? 1 : 0;
    }
    release(r.per_water);
    out.f3_mean = r.f3_mean;
    out.f4_mean = r.f4_mean;
    out.f3_valid = r.f3_valid;
    out.f4_valid = r.f4_valid;
}

void flatten_guest_ids(FlatResult& out, const std::vector<Guest>& guests) {
    // Resname "GAS" with resid 12 gives "GAS12", five bytes. The text is built anew for the total,
    // the offsets and the bytes, so no string per guest is kept.
    const auto id = [](const Guest& g) { return g.resname + std::to_string(g.resid); };
    std::size_t total = 0;
    for (const Guest& g : guests) total += id(g).size();
    out.guest_id_bytes.reserve(total);
    csr(out.guest_id_offsets, guests, [&](const Guest& g) { return id(g).size(); }, [&](const Guest& g) {
        const std::string text = id(g);
        out.guest_id_bytes.insert(out.guest_id_bytes.end(), text.begin(), text.end());
    });
}

// ---- NumPy arrays over the flat vectors ----

py::object checked(PyObject* object) {
    // Takes a new reference and owns it without raising the count; a borrowed reference passed
    // here would be released once too often. Null means that the Python call has set an error.
    if (object == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(object);
}

py::object str_object(const std::string& text) {
    // With "strict", bytes that are not valid UTF-8 raise an error instead of being replaced.
    return checked(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "strict"));
}

template <typename T>
void delete_vector(void* p) {
    // The capsule holds a bare void pointer, so T must be the element type the vector was created
    // with.
    delete static_cast<std::vector<T>*>(p);
}

// A read-only array of the given shape over the vector's memory, which the
// array then owns through a capsule (an empty vector gives an empty array).
// Read-only, because results are shared between threads and rows as they are.
template <typename T>
py::array owned_array(std::vector<T>&& values, const py::dtype& dtype, std::vector<py::ssize_t> shape) {
    py::array out;
    // An empty vector may have a null data pointer, so there is no memory to wrap.
    if (values.empty()) {
        out = py::array(dtype, shape, std::vector<py::ssize_t>{});
    } else {
        // The unique_ptr keeps the vector until the capsule exists, so it is freed if making the
        // capsule throws.
        auto owned = std::make_unique<std::vector<T>>(std::move(values));
        const py::capsule base(owned.get(), &delete_vector<T>);
        std::vector<T>* raw = owned.release();  // the capsule deletes it from here on
        // Passing the capsule as base makes the array refer to this memory; without a base,
        // pybind11 would copy the data.
        out = py::array(dtype, shape, std::vector<py::ssize_t>{}, raw->data(), base);
    }
    py::detail::array_proxy(out.ptr())->flags &= ~py::detail::npy_api::NPY_ARRAY_WRITEABLE_;
    return out;
}

template <typename T>
py::array vector_array(std::vector<T>&& values) {
    const auto n = static_cast<py::ssize_t>(values.size());
    return owned_array(std::move(values), py::dtype::of<T>(), {n});
}

template <typename T>
py::array rows_array(std::vector<T>&& values, py::ssize_t columns) {
    // The values must form whole rows: 6 values in 3 columns give shape (2, 3), while a remainder
    // would be cut off.
    const auto n = static_cast<py::ssize_t>(values.size()) / columns;
    return owned_array(std::move(values), py::dtype::of<T>(), {n, columns});
}

py::array bool_array(std::vector<std::uint8_t>&& values) {
    const auto n = static_cast<py::ssize_t>(values.size());
    // NumPy's bool takes one byte, as uint8_t does, so the memory is reused as it is; the entries
    // must be 0 or 1. A std::vector<bool> could not be wrapped, as it has no such array of bytes.
    return owned_array(std::move(values), py::dtype::of<bool>(), {n});
}

py::tuple text_tuple(const std::vector<std::string>& texts) {
    py::tuple out(texts.size());
    for (std::size_t i = 0; i < texts.size(); ++i) out[i] = str_object(texts[i]);
    return out;
}

py::object optional_float(const std::optional<double>& value) {
    // A missing mean becomes None, unlike the NaN of missing per-water values.
    return value ? checked(PyFloat_FromDouble(*value)) : py::none();
}

struct Inserter {
    py::dict& d;
    void operator()(const char* name, const py::object& value) const {
        // The dictionary takes its own reference, so the temporaries passed in may go away after
        // the call.
        if (PyDict_SetItemString(d.ptr(), name, value.ptr()) < 0) throw py::error_already_set();
    }
};

}  // namespace

// Each nested part is released before the next is flattened, which keeps the peak memory low. The
// frame is only read, for its guests' names.
FlatResult flatten_result(AnalysisResult&& r, const Frame& frame) {
    FlatResult out;
    out.effective_bond_mode = std::move(r.effective_bond_mode);
    out.edges.reserve(2 * r.edges.size());
    for (const auto& e : r.edges) {
        // Pairs are laid end to end: (0, 5), (2, 3) become 0, 5, 2, 3, which flat_result_to_dict
        // shapes into rows of two.
        out.edges.push_back(e.first);
        out.edges.push_back(e.second);
    }
    release(r.edges);
    flatten_rings(out, r.rings);
    flatten_cages(out, r.cages);
    out.occupancy_evaluated = r.occupancy_evaluated;
    flatten_order(out, r);
    flatten_guest_ids(out, frame.guests);
    out.warnings = std::move(r.warnings);
    return out;
}

// Most vectors are moved into their arrays, so f must not be used again afterwards. An exception
// part way frees the arrays made so far together with the dictionary.
py::dict flat_result_to_dict(FlatResult&& f) {
    py::dict d;
    const Inserter put{d};
    put("core_version", str_object(kCoreVersion));
    put("effective_bond_mode", str_object(f.effective_bond_mode));
    put("edges", rows_array(std::move(f.edges), 2));
    put("ring_sizes", vector_array(std::move(f.ring_sizes)));
    put("ring_offsets", vector_array(std::move(f.ring_offsets)));
    put("ring_nodes", vector_array(std::move(f.ring_nodes)));
    put("cage_type_names", text_tuple(f.cage_type_names));
    put("cage_types", vector_array(std::move(f.cage_types)));
    put("cage_serials", vector_array(std::move(f.cage_serials)));
    put("cage_ring_offsets", vector_array(std::move(f.cage_ring_offsets)));
    put("cage_rings", vector_array(std::move(f.cage_rings)));
    put("cage_water_offsets", vector_array(std::move(f.cage_water_offsets)));
    put("cage_waters", vector_array(std::move(f.cage_waters)));
    put("cage_centers", rows_array(std::move(f.cage_centers), 3));
    put("cage_guest_offsets", vector_array(std::move(f.cage_guest_offsets)));
    put("cage_guests", vector_array(std::move(f.cage_guests)));
    put("isomer_labels", text_tuple(f.isomer_labels));
    put("cage_isomers", vector_array(std::move(f.cage_isomers)));
    put("occupancy_evaluated", py::bool_(f.occupancy_evaluated));
    put("water_oxygens", vector_array(std::move(f.water_oxygens)));
    put("f3", vector_array(std::move(f.f3)));
    put("f3_present", bool_array(std::move(f.f3_present)));
    put("f4", vector_array(std::move(f.f4)));
    put("f4_present", bool_array(std::move(f.f4_present)));
    put("f3_mean", optional_float(f.f3_mean));
    put("f4_mean", optional_float(f.f4_mean));
    put("f3_valid", py::int_(f.f3_valid));
    put("f4_valid", py::int_(f.f4_valid));
    // Guest i's identifier is the bytes from offset i to offset i + 1, which avoids creating a
    // Python string for every guest.
    put("guest_id_offsets", vector_array(std::move(f.guest_id_offsets)));
    put("guest_id_bytes", vector_array(std::move(f.guest_id_bytes)));
    py::list warnings(f.warnings.size());
    for (std::size_t i = 0; i < f.warnings.size(); ++i) warnings[i] = str_object(f.warnings[i]);
    put("warnings", warnings);
    return d;
}

}  // namespace tkz_cpp
