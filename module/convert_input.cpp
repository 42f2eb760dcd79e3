#include "module/convert_input.hpp"

#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace py = pybind11;

namespace tkz_cpp {
namespace {

using DoubleArray = py::array_t<double, py::array::c_style | py::array::forcecast>;

bool present(const py::dict& d, const char* key) {
    return d.contains(key) && !d[key].is_none();
}

// Water and guest items are read as dictionaries only.
py::dict as_item_dict(const py::handle& item, const char* what) {
    if (!py::isinstance<py::dict>(item)) throw py::type_error(std::string(what) + " items must be dictionaries");
    return py::reinterpret_borrow<py::dict>(item);
}

std::vector<Vec3> positions_from(const py::handle& value) {
    DoubleArray array = DoubleArray::ensure(value);
    if (!array || array.ndim() != 2 || array.shape(1) != 3)
        throw std::invalid_argument("frame.positions must have shape (N, 3)");
    const auto n = static_cast<std::size_t>(array.shape(0));
    std::vector<Vec3> positions(n);
    const double* data = array.data();
    for (std::size_t i = 0; i < n; ++i) positions[i] = {data[3 * i], data[3 * i + 1], data[3 * i + 2]};
    return positions;
}

PeriodicBox box_from(const py::handle& value) {
    DoubleArray array = DoubleArray::ensure(value);
    if (!array || array.size() < 3) throw std::invalid_argument("frame.box must contain at least three lengths");
    const double* data = array.data();
    return make_box(data[0], data[1], data[2]);
}

std::vector<std::string> string_list(const py::handle& value) {
    if (py::isinstance<py::str>(value)) {
        const std::string text = value.cast<std::string>();
        std::vector<std::string> pieces;
        std::size_t start = 0;
        while (start <= text.size()) {
            std::size_t comma = text.find(',', start);
            if (comma == std::string::npos) comma = text.size();
            if (comma > start) pieces.push_back(text.substr(start, comma - start));
            start = comma + 1;
        }
        return pieces;
    }
    return value.cast<std::vector<std::string>>();
}

template <typename T>
void read_option(const py::dict& d, const char* key, T& field) {
    if (present(d, key)) field = d[key].cast<T>();
}

}  // namespace

Frame frame_from_dict(const py::dict& d) {
    Frame frame;
    py::object positions;
    if (d.contains("positions")) {
        positions = d["positions"];
    } else if (d.contains("coordinates")) {
        positions = d["coordinates"];
    } else {
        throw std::invalid_argument("frame.positions is required");
    }
    frame.positions = positions_from(positions);

    if (!d.contains("waters")) throw std::invalid_argument("frame.waters is required");
    for (const py::handle item : py::iterable(d["waters"])) {
        const py::dict w = as_item_dict(item, "frame.waters");
        Water water;
        water.oxygen = py::object(w["oxygen"]).cast<int>();
        if (present(w, "hydrogens")) water.hydrogens = py::object(w["hydrogens"]).cast<std::vector<int>>();
        frame.waters.push_back(std::move(water));
    }

    if (present(d, "guests")) {
        for (const py::handle item : py::iterable(d["guests"])) {
            const py::dict g = as_item_dict(item, "frame.guests");
            Guest guest;
            if (g.contains("resid")) guest.resid = py::object(g["resid"]).cast<int>();
            if (g.contains("resname")) guest.resname = py::object(g["resname"]).cast<std::string>();
            if (present(g, "atoms")) guest.atoms = py::object(g["atoms"]).cast<std::vector<int>>();
            if (present(g, "center_atom")) guest.center_atom = py::object(g["center_atom"]).cast<int>();
            frame.guests.push_back(std::move(guest));
        }
    }

    if (present(d, "box")) frame.box = box_from(d["box"]);

    if (present(d, "pair_edges")) {
        for (const py::handle item : py::iterable(d["pair_edges"])) {
            const Py_ssize_t length = PyObject_Length(item.ptr());
            if (length < 0) throw py::error_already_set();
            if (length < 2) throw std::invalid_argument("each pair_edges item must contain two integers");
            auto element = [&](Py_ssize_t k) {
                PyObject* value = PySequence_GetItem(item.ptr(), k);
                if (value == nullptr) throw py::error_already_set();
                return py::reinterpret_steal<py::object>(value);
            };
            const int second = element(1).cast<int>();
            const int first = element(0).cast<int>();
            frame.pair_edges.emplace_back(first, second);
        }
    }
    return frame;
}

AnalysisOptions options_from_dict(const py::dict& d) {
    AnalysisOptions o;
    read_option(d, "bond_mode", o.bond_mode);
    read_option(d, "oo_cutoff_nm", o.oo_cutoff_nm);
    read_option(d, "hbond_distance_nm", o.hbond_distance_nm);
    read_option(d, "hbond_angle_deg", o.hbond_angle_deg);
    read_option(d, "ring_sizes", o.ring_sizes);
    read_option(d, "chordless", o.chordless);
    read_option(d, "cage_enabled", o.cage_enabled);
    read_option(d, "max_faces", o.max_faces);
    if (present(d, "cage_target_types")) o.cage_target_types = string_list(d["cage_target_types"]);
    if (present(d, "cage_report_types")) o.cage_report_types = string_list(d["cage_report_types"]);
    read_option(d, "max_states_per_seed", o.max_states_per_seed);
    read_option(d, "max_total_states", o.max_total_states);
    read_option(d, "max_boundary_candidates", o.max_boundary_candidates);
    read_option(d, "scientific_validation", o.scientific_validation);
    read_option(d, "max_face_planarity_rms_nm", o.max_face_planarity_rms_nm);
    read_option(d, "max_face_edge_cv", o.max_face_edge_cv);
    read_option(d, "min_cage_volume_nm3", o.min_cage_volume_nm3);
    read_option(d, "occupancy_mode", o.occupancy_mode);
    if (present(d, "occupancy_radius")) {
        o.occupancy_radius_nm = d["occupancy_radius"].cast<double>();
    } else {
        read_option(d, "occupancy_radius_nm", o.occupancy_radius_nm);
    }
    read_option(d, "compute_f3", o.compute_f3);
    read_option(d, "compute_f4", o.compute_f4);
    return o;
}

}  // namespace tkz_cpp
