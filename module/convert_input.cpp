#include "module/convert_input.hpp"

#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/options.hpp"
#include "module/comma_split.hpp"

namespace py = pybind11;

namespace tkz_cpp {

// Interned key string, made once per conversion: dictionary lookups with it
// find keys written as literals by pointer comparison and never rehash.
py::str key(const char* text) {
    PyObject* s = PyUnicode_InternFromString(text);
    if (s == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(s);
}

// The value under `k` when the dictionary has that key (membership test), else
// a null object. An exact dict answers both in one lookup; for a subclass the
// value is read by item access, as for any mapping.
py::object lookup(const py::handle& d, const py::str& k) {
    PyObject* value = nullptr;
    if (PyDict_CheckExact(d.ptr())) {
        if (PyDict_GetItemRef(d.ptr(), k.ptr(), &value) < 0) throw py::error_already_set();
        return py::reinterpret_steal<py::object>(value);
    }
    const int has = PyDict_Contains(d.ptr(), k.ptr());
    if (has < 0) throw py::error_already_set();
    if (has == 0) return py::object();
    value = PyObject_GetItem(d.ptr(), k.ptr());
    if (value == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(value);
}

// Present and not None.
bool given(const py::object& value) { return value && !value.is_none(); }

std::string refusal_message(const std::string& cast_text, const std::string& field, const std::string& takes) {
    std::string text = cast_text;
    const std::size_t target = text.find(" to C++ type");
    if (target != std::string::npos) text.erase(target);
    return text + ": " + field + " must be " + takes;
}

// NumPy's conversion to a C-contiguous float64 array, or a null array when
// NumPy refuses the value. Running out of memory is no refusal: its
// MemoryError is raised as it is.
PositionsArray double_array(const py::handle& value) {
    PyObject* raw = py::detail::npy_api::get().PyArray_FromAny_(
        value.ptr(), py::dtype::of<double>().release().ptr(), 0, 0,
        py::detail::npy_api::NPY_ARRAY_ENSUREARRAY_ | py::array::c_style | py::array::forcecast, nullptr);
    if (raw == nullptr) {
        if (PyErr_ExceptionMatches(PyExc_MemoryError)) throw py::error_already_set();
        PyErr_Clear();
        return py::reinterpret_steal<PositionsArray>(py::handle());
    }
    return py::reinterpret_steal<PositionsArray>(raw);
}

PositionsArray positions_array(const py::handle& value) {
    PositionsArray array = double_array(value);
    if (!array || array.ndim() != 2 || array.shape(1) != 3)
        throw std::invalid_argument("frame.positions must have shape (N, 3)");
    return array;
}

std::vector<Vec3> copy_positions(const double* data, std::size_t n) {
    // One pass over fresh memory (no zeroing pass before the copy).
    std::vector<Vec3> positions;
    positions.reserve(n);
    for (std::size_t i = 0; i < n; ++i) positions.push_back({data[3 * i], data[3 * i + 1], data[3 * i + 2]});
    return positions;
}

namespace {

// Item access d[k]; a missing key raises the mapping's own KeyError.
py::object item(const py::handle& d, const py::str& k) {
    PyObject* value = PyObject_GetItem(d.ptr(), k.ptr());
    if (value == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(value);
}

// Water and guest items are read as dictionaries only.
void require_dict(const py::handle& entry, const char* what) {
    if (!PyDict_Check(entry.ptr())) throw py::type_error(std::string(what) + " items must be dictionaries");
}

// pybind11's standard conversions, implicit conversion allowed; a refused value
// raises its cast error (RuntimeError in Python).
template <typename T>
T convert(const py::handle& value) {
    return py::cast<T>(value);
}

// Fast paths for the common exact int and list-of-int values; anything else, and
// any value they cannot take, goes through pybind11's conversion, which then
// accepts it or raises its own error. The results are the same either way.
bool exact_int(PyObject* value, int& out) {
    if (!PyLong_CheckExact(value)) return false;
    int overflow = 0;
    const long v = PyLong_AsLongAndOverflow(value, &overflow);
    if (overflow != 0 || v < std::numeric_limits<int>::min() || v > std::numeric_limits<int>::max()) return false;
    out = static_cast<int>(v);
    return true;
}

int int_value(const py::handle& value) {
    int out = 0;
    if (exact_int(value.ptr(), out)) return out;
    return convert<int>(value);
}

std::vector<int> int_list(const py::handle& value) {
    PyObject* seq = value.ptr();
    if (PyList_CheckExact(seq) || PyTuple_CheckExact(seq)) {
        const Py_ssize_t n = PySequence_Fast_GET_SIZE(seq);
        PyObject** items = PySequence_Fast_ITEMS(seq);
        std::vector<int> out(static_cast<std::size_t>(n));
        Py_ssize_t i = 0;
        while (i < n && exact_int(items[i], out[static_cast<std::size_t>(i)])) ++i;
        if (i == n) return out;
    }
    return convert<std::vector<int>>(value);
}

// A frame field's value by `read`; a refused value raises pybind11's cast error
// (RuntimeError in Python) with the type it was given, the field, and the
// range of an atom index or resid.
template <typename Read>
auto frame_field(const char* field, const char* takes, Read&& read) {
    try {
        return read();
    } catch (const py::cast_error& error) {
        throw py::cast_error(refusal_message(error.what(), field, takes));
    }
}

// Number of items to reserve for when the container says so cheaply.
std::size_t size_hint(const py::handle& value) {
    if (PyList_Check(value.ptr())) return static_cast<std::size_t>(PyList_GET_SIZE(value.ptr()));
    if (PyTuple_Check(value.ptr())) return static_cast<std::size_t>(PyTuple_GET_SIZE(value.ptr()));
    return 0;
}

// A str is split at commas; anything else is converted as a list of strings.
std::vector<std::string> string_list(const py::handle& value) {
    if (PyUnicode_Check(value.ptr())) return split_at_commas(convert<std::string>(value));
    return convert<std::vector<std::string>>(value);
}

// Sequence element k of a pair item; a failing access raises Python's own error.
py::object pair_element(const py::handle& pair, Py_ssize_t k) {
    PyObject* value = PySequence_GetItem(pair.ptr(), k);
    if (value == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(value);
}

// The value of one option field from its Python value, by the field's type.
template <typename T>
void read_value(const py::handle& value, T& field) {
    field = convert<T>(value);
}
void read_value(const py::handle& value, std::vector<std::string>& field) { field = string_list(value); }
void read_value(const py::handle& value, std::optional<int>& field) { field = convert<int>(value); }

// The aliases are read first, then the option's own key; the first given
// (present and not None) is the value, and no key after it is read.
template <typename T>
void read_option(const py::dict& d, const OptionSpec& spec, T& field) {
    const auto read_key = [&](const char* name) {
        const py::object value = lookup(d, key(name));
        if (!given(value)) return false;
        try {
            read_value(value, field);
        } catch (const py::cast_error& error) {
            throw py::cast_error(refusal_message(error.what(), "option " + std::string(name), option_expectation(spec)));
        }
        return true;
    };
    for (const std::string& alias : spec.aliases)
        if (read_key(alias.c_str())) return;
    read_key(spec.name);
}

}  // namespace

Frame frame_from_dict(const py::dict& d) {
    Frame frame;

    py::object positions = lookup(d, key("positions"));
    if (!positions) positions = lookup(d, key("coordinates"));
    if (!positions) throw std::invalid_argument("frame.positions is required");
    const PositionsArray array = positions_array(positions);
    frame.positions = copy_positions(array.data(), static_cast<std::size_t>(array.shape(0)));

    const py::object waters = lookup(d, key("waters"));
    if (!waters) throw std::invalid_argument("frame.waters is required");
    {
        const py::str oxygen_key = key("oxygen");
        const py::str hydrogens_key = key("hydrogens");
        frame.waters.reserve(size_hint(waters));
        for (const py::handle entry : py::iterable(waters)) {
            require_dict(entry, "frame.waters");
            const py::handle w = entry;
            Water water;
            water.oxygen = frame_field("water oxygen", kIndexRange, [&] { return int_value(item(w, oxygen_key)); });
            const py::object hydrogens = lookup(w, hydrogens_key);
            if (given(hydrogens))
                water.hydrogens = frame_field("water hydrogens", kIndexListRange, [&] { return int_list(hydrogens); });
            frame.waters.push_back(std::move(water));
        }
    }

    const py::object guests = lookup(d, key("guests"));
    if (given(guests)) {
        const py::str resid_key = key("resid");
        const py::str resname_key = key("resname");
        const py::str atoms_key = key("atoms");
        const py::str center_key = key("center_atom");
        frame.guests.reserve(size_hint(guests));
        for (const py::handle entry : py::iterable(guests)) {
            require_dict(entry, "frame.guests");
            const py::handle g = entry;
            Guest guest;
            // A None resid or resname is not absence: it fails the conversion.
            if (const py::object resid = lookup(g, resid_key))
                guest.resid = frame_field("guest resid", kIndexRange, [&] { return int_value(resid); });
            if (const py::object resname = lookup(g, resname_key)) guest.resname = convert<std::string>(resname);
            const py::object atoms = lookup(g, atoms_key);
            if (given(atoms)) guest.atoms = frame_field("guest atoms", kIndexListRange, [&] { return int_list(atoms); });
            const py::object center = lookup(g, center_key);
            if (given(center))
                guest.center_atom = frame_field("guest center_atom", kIndexRange, [&] { return int_value(center); });
            frame.guests.push_back(std::move(guest));
        }
    }

    const py::object box = lookup(d, key("box"));
    if (given(box)) frame.box = box_from(box);

    const py::object pairs = lookup(d, key("pair_edges"));
    if (given(pairs)) {
        frame.pair_edges.reserve(size_hint(pairs));
        for (const py::handle pair : py::iterable(pairs)) {
            const Py_ssize_t length = PyObject_Length(pair.ptr());
            if (length < 0) throw py::error_already_set();
            if (length < 2) throw std::invalid_argument("each pair_edges item must contain two integers");
            // The second element is converted first: it is the one a cast error names
            // when both are refused.
            const int second = frame_field("pair_edges item", kIndexRange, [&] { return int_value(pair_element(pair, 1)); });
            const int first = frame_field("pair_edges item", kIndexRange, [&] { return int_value(pair_element(pair, 0)); });
            frame.pair_edges.emplace_back(first, second);
        }
    }
    return frame;
}

AnalysisOptions options_from_dict(const py::dict& d) {
    AnalysisOptions o;
    for_each_option(o, [&d](const OptionSpec& spec, auto& field) { read_option(d, spec, field); });
    return o;
}

}  // namespace tkz_cpp
