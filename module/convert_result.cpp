#include "module/convert_result.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include "core/version.hpp"

namespace py = pybind11;

namespace tkz_cpp {
namespace {

// Every object is created through these helpers: a failed allocation raises the
// Python error at once, and whatever was built so far is released by its owner.
py::object checked(PyObject* object) {
    if (object == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(object);
}

py::object int_object(int value) { return checked(PyLong_FromLong(value)); }
py::object float_object(double value) { return checked(PyFloat_FromDouble(value)); }
// Strict UTF-8: an invalid byte string raises UnicodeDecodeError.
py::object str_object(const std::string& text) {
    return checked(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "strict"));
}
py::object optional_float(const std::optional<double>& value) {
    return value ? float_object(*value) : py::none();
}

// The keys, interned once per conversion so that no insertion hashes a new string.
struct Keys {
    static py::str make(const char* text) {
        PyObject* s = PyUnicode_InternFromString(text);
        if (s == nullptr) throw py::error_already_set();
        return py::reinterpret_steal<py::str>(s);
    }
    py::str core_version = make("core_version"), effective_bond_mode = make("effective_bond_mode"),
            graph_mode = make("graph_mode"), edges = make("edges"), rings = make("rings"), cages = make("cages"),
            occupancy_evaluated = make("occupancy_evaluated"), f3f4 = make("f3f4"), warnings = make("warnings"),
            index = make("index"), size = make("size"), nodes = make("nodes"), object_id = make("object_id"),
            cage_type = make("cage_type"), type = make("type"), ring_indices = make("ring_indices"),
            waters = make("waters"), center = make("center"), guest_indices = make("guest_indices"),
            guest_ids = make("guest_ids"), isomer = make("isomer"), per_water = make("per_water"),
            f3_mean = make("f3_mean"), f4_mean = make("f4_mean"), f3_valid = make("f3_valid"),
            f4_valid = make("f4_valid"), water_index = make("water_index"), oxygen = make("oxygen"),
            f3 = make("f3"), f4 = make("f4");
};

// Insertion in call order, which is the order the keys come out in.
void put(const py::dict& d, const py::str& k, const py::object& value) {
    if (PyDict_SetItem(d.ptr(), k.ptr(), value.ptr()) < 0) throw py::error_already_set();
}

// A tuple of numbers can never be part of a reference cycle; the collector
// would untrack it at its first pass anyway, after scanning it. Untracking it
// at once keeps the tens of thousands of bond tuples out of that scan.
void untrack(const py::object& tuple) { PyObject_GC_UnTrack(tuple.ptr()); }

// A list of `n` items made by `make(i)`.
template <typename Make>
py::object list_of(std::size_t n, Make&& make) {
    py::object out = checked(PyList_New(static_cast<Py_ssize_t>(n)));
    for (std::size_t i = 0; i < n; ++i)
        PyList_SET_ITEM(out.ptr(), static_cast<Py_ssize_t>(i), make(i).release().ptr());
    return out;
}

// Python ints and tuples are immutable, so one object can stand wherever the
// same value occurs. The result repeats the same small set of values many
// times (every oxygen index appears in its bonds, rings and cages; every ring
// edge is also a bond), and sharing them cuts the objects that are created,
// tracked by the cyclic collector and freed again, all with the interpreter
// lock held, several fold. Values and types are exactly those of fresh objects.
class Shared {
public:
    Shared(const AnalysisResult& result, const Frame& frame) {
        std::size_t bound = std::max({frame.positions.size(), result.rings.size(), result.per_water.size()});
        ints_.resize(std::min<std::size_t>(bound, kMaxCachedInts));
    }

    py::object integer(int value) {
        if (value < 0 || static_cast<std::size_t>(value) >= ints_.size()) return int_object(value);
        py::object& slot = ints_[static_cast<std::size_t>(value)];
        if (!slot) slot = int_object(value);
        return slot;
    }

    py::object pair(const std::pair<int, int>& p) {
        py::object first = integer(p.first);
        py::object second = integer(p.second);
        py::object tuple = checked(PyTuple_New(2));
        PyTuple_SET_ITEM(tuple.ptr(), 0, first.release().ptr());
        PyTuple_SET_ITEM(tuple.ptr(), 1, second.release().ptr());
        untrack(tuple);
        return tuple;
    }

    // The bond list, whose tuples are then reused for the ring edges.
    py::object bonds(const std::vector<std::pair<int, int>>& edges) {
        py::object out = checked(PyList_New(static_cast<Py_ssize_t>(edges.size())));
        for (std::size_t i = 0; i < edges.size(); ++i)
            PyList_SET_ITEM(out.ptr(), static_cast<Py_ssize_t>(i), pair(edges[i]).release().ptr());
        if (std::is_sorted(edges.begin(), edges.end())) {
            edges_ = &edges;
            bond_list_ = out;
        }
        return out;
    }

    // A ring edge as the tuple of the same bond when there is one, else a new tuple.
    py::object edge(const std::pair<int, int>& p) {
        if (edges_ != nullptr) {
            const auto it = std::lower_bound(edges_->begin(), edges_->end(), p);
            if (it != edges_->end() && *it == p)
                return py::reinterpret_borrow<py::object>(
                    PyList_GET_ITEM(bond_list_.ptr(), static_cast<Py_ssize_t>(it - edges_->begin())));
        }
        return pair(p);
    }

    // Cage types and isomer labels take a handful of distinct texts.
    py::object text(const std::string& value) {
        for (const auto& entry : texts_)
            if (entry.first == value) return entry.second;
        py::object made = str_object(value);
        if (texts_.size() < kMaxCachedTexts) texts_.emplace_back(value, made);
        return made;
    }

private:
    static constexpr std::size_t kMaxCachedTexts = 64;
    std::vector<std::pair<std::string, py::object>> texts_;
    static constexpr std::size_t kMaxCachedInts = std::size_t{1} << 22;
    std::vector<py::object> ints_;
    const std::vector<std::pair<int, int>>* edges_ = nullptr;
    py::object bond_list_;
};

py::object int_list(Shared& s, const std::vector<int>& values) {
    return list_of(values.size(), [&](std::size_t i) { return s.integer(values[i]); });
}

py::object center_tuple(const Vec3& c) {
    py::object x = float_object(c.x);
    py::object y = float_object(c.y);
    py::object z = float_object(c.z);
    py::object tuple = checked(PyTuple_New(3));
    PyTuple_SET_ITEM(tuple.ptr(), 0, x.release().ptr());
    PyTuple_SET_ITEM(tuple.ptr(), 1, y.release().ptr());
    PyTuple_SET_ITEM(tuple.ptr(), 2, z.release().ptr());
    untrack(tuple);
    return tuple;
}

// resname immediately followed by the decimal resid: CH4 and 12 give CH412.
py::object guest_id(const Guest& guest) { return str_object(guest.resname + std::to_string(guest.resid)); }

py::object ring_dict(const Keys& k, Shared& s, const Ring& ring, std::size_t index) {
    py::dict r;
    put(r, k.index, s.integer(static_cast<int>(index)));
    put(r, k.size, s.integer(ring.size));
    put(r, k.nodes, int_list(s, ring.nodes));
    put(r, k.edges, list_of(ring.edges.size(), [&](std::size_t i) { return s.edge(ring.edges[i]); }));
    return std::move(r);
}

py::object cage_dict(const Keys& k, Shared& s, const Cage& cage, const Frame& frame) {
    py::dict c;
    put(c, k.object_id, str_object(cage.object_id));
    const py::object type = s.text(cage.cage_type);
    put(c, k.cage_type, type);
    put(c, k.type, type);
    put(c, k.ring_indices, int_list(s, cage.ring_indices));
    put(c, k.waters, int_list(s, cage.waters));
    put(c, k.center, center_tuple(cage.center));
    put(c, k.guest_indices, int_list(s, cage.guest_indices));
    put(c, k.guest_ids, list_of(cage.guest_indices.size(), [&](std::size_t i) {
            return guest_id(frame.guests.at(static_cast<std::size_t>(cage.guest_indices[i])));
        }));
    put(c, k.isomer, cage.isomer.empty() ? py::object(py::none()) : s.text(cage.isomer));
    return std::move(c);
}

py::object water_dict(const Keys& k, Shared& s, const WaterOrder& w) {
    py::dict entry;
    put(entry, k.water_index, s.integer(w.water_index));
    put(entry, k.oxygen, s.integer(w.oxygen));
    put(entry, k.f3, optional_float(w.f3));
    put(entry, k.f4, optional_float(w.f4));
    return std::move(entry);
}

}  // namespace

py::dict result_to_dict(const AnalysisResult& result, const Frame& frame) {
    const Keys k;
    Shared s(result, frame);
    py::dict out;
    put(out, k.core_version, str_object(kCoreVersion));
    const py::object mode = str_object(result.effective_bond_mode);
    put(out, k.effective_bond_mode, mode);
    put(out, k.graph_mode, mode);
    put(out, k.edges, s.bonds(result.edges));
    put(out, k.rings, list_of(result.rings.size(), [&](std::size_t i) { return ring_dict(k, s, result.rings[i], i); }));
    put(out, k.cages, list_of(result.cages.size(), [&](std::size_t i) { return cage_dict(k, s, result.cages[i], frame); }));
    put(out, k.occupancy_evaluated, py::bool_(result.occupancy_evaluated));

    py::dict order;
    put(order, k.per_water,
        list_of(result.per_water.size(), [&](std::size_t i) { return water_dict(k, s, result.per_water[i]); }));
    put(order, k.f3_mean, optional_float(result.f3_mean));
    put(order, k.f4_mean, optional_float(result.f4_mean));
    put(order, k.f3_valid, int_object(result.f3_valid));
    put(order, k.f4_valid, int_object(result.f4_valid));
    put(out, k.f3f4, order);

    put(out, k.warnings, list_of(result.warnings.size(), [&](std::size_t i) { return str_object(result.warnings[i]); }));
    return out;
}

}  // namespace tkz_cpp
