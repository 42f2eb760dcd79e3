#include "module/convert_result.hpp"

#include <string>

#include "core/version.hpp"

namespace py = pybind11;

namespace tkz_cpp {
namespace {

py::list pair_list(const std::vector<std::pair<int, int>>& pairs) {
    py::list out(pairs.size());
    for (std::size_t i = 0; i < pairs.size(); ++i)
        out[i] = py::make_tuple(pairs[i].first, pairs[i].second);
    return out;
}

py::list int_list(const std::vector<int>& values) {
    py::list out(values.size());
    for (std::size_t i = 0; i < values.size(); ++i) out[i] = py::int_(values[i]);
    return out;
}

py::object optional_float(const std::optional<double>& value) {
    if (value) return py::float_(*value);
    return py::none();
}

}  // namespace

py::dict result_to_dict(const AnalysisResult& result, const Frame& frame) {
    py::dict out;
    out["core_version"] = py::str(kCoreVersion);
    out["effective_bond_mode"] = py::str(result.effective_bond_mode);
    out["graph_mode"] = py::str(result.effective_bond_mode);
    out["edges"] = pair_list(result.edges);

    py::list rings(result.rings.size());
    for (std::size_t i = 0; i < result.rings.size(); ++i) {
        const Ring& ring = result.rings[i];
        py::dict r;
        r["index"] = py::int_(i);
        r["size"] = py::int_(ring.size);
        r["nodes"] = int_list(ring.nodes);
        r["edges"] = pair_list(ring.edges);
        rings[i] = std::move(r);
    }
    out["rings"] = std::move(rings);

    py::list cages(result.cages.size());
    for (std::size_t i = 0; i < result.cages.size(); ++i) {
        const Cage& cage = result.cages[i];
        py::dict c;
        c["object_id"] = py::str(cage.object_id);
        c["cage_type"] = py::str(cage.cage_type);
        c["type"] = py::str(cage.cage_type);
        c["ring_indices"] = int_list(cage.ring_indices);
        c["waters"] = int_list(cage.waters);
        c["center"] = py::make_tuple(cage.center.x, cage.center.y, cage.center.z);
        c["guest_indices"] = int_list(cage.guest_indices);
        py::list ids(cage.guest_indices.size());
        for (std::size_t k = 0; k < cage.guest_indices.size(); ++k) {
            const Guest& guest = frame.guests.at(static_cast<std::size_t>(cage.guest_indices[k]));
            ids[k] = py::str(guest.resname + std::to_string(guest.resid));
        }
        c["guest_ids"] = std::move(ids);
        c["isomer"] = cage.isomer.empty() ? py::object(py::none()) : py::object(py::str(cage.isomer));
        cages[i] = std::move(c);
    }
    out["cages"] = std::move(cages);
    out["occupancy_evaluated"] = py::bool_(result.occupancy_evaluated);

    py::dict order;
    py::list per_water(result.per_water.size());
    for (std::size_t i = 0; i < result.per_water.size(); ++i) {
        const WaterOrder& w = result.per_water[i];
        py::dict entry;
        entry["water_index"] = py::int_(w.water_index);
        entry["oxygen"] = py::int_(w.oxygen);
        entry["f3"] = optional_float(w.f3);
        entry["f4"] = optional_float(w.f4);
        per_water[i] = std::move(entry);
    }
    order["per_water"] = std::move(per_water);
    order["f3_mean"] = optional_float(result.f3_mean);
    order["f4_mean"] = optional_float(result.f4_mean);
    order["f3_valid"] = py::int_(result.f3_valid);
    order["f4_valid"] = py::int_(result.f4_valid);
    out["f3f4"] = std::move(order);

    py::list warnings(result.warnings.size());
    for (std::size_t i = 0; i < result.warnings.size(); ++i) warnings[i] = py::str(result.warnings[i]);
    out["warnings"] = std::move(warnings);
    return out;
}

}  // namespace tkz_cpp
