#include "module/result_keys.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <exception>
#include <iterator>
#include <limits>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "core/chill_plus.hpp"
#include "core/steinhardt.hpp"
#include "core/thread_pool.hpp"
#include "core/version.hpp"

namespace py = pybind11;

namespace tkz_cpp {
namespace {

// What a key packs from: the finished result (its parts may be moved out) and
// the frame that was analysed; what a key has copied out and no longer needs
// goes to `leftovers`, to be freed after the call has returned.
struct Packing {
    AnalysisResult& result;
    const Frame& frame;
    int threads = 1;  // the threads a key may use for its own ranges
    Leftovers& leftovers;
};

// One key of `analyze`'s dictionary and the arrays it is made of. `pack`
// adds the key's entries to the flat form (lock released; null: it has none
// of its own); `build` makes the key's value from the array form (lock held),
// or returns a null object when the arrays hold none (a stage that is off:
// the key is then absent). A key without a name packs arrays that other keys read.
struct ResultKey {
    const char* name;
    void (*pack)(const Packing&, FlatResult&);
    py::object (*build)(const ArrayView&, Build&);
};

template <typename T>
void release(std::vector<T>& v) {
    std::vector<T>().swap(v);
}

// Items per range where a key's own work is split over threads: a few
// hundred microseconds of copying each (smaller ranges lose more to the
// hand-off).
constexpr std::size_t kItemsPerRange = 8192;

// Calls task(begin, end) for ranges of [0, n), on up to `threads` threads
// when there are several ranges.
template <typename Task>
void item_ranges(std::size_t n, int threads, Task&& task) {
    if (threads <= 1 || n <= kItemsPerRange) {
        task(std::size_t{0}, n);
        return;
    }
    parallel_ranges(n, kItemsPerRange, threads, CancelFlag::never(),
                    [&](std::size_t begin, std::size_t end, int) { task(begin, end); });
}

// Offsets and concatenated values of one list per item (the values' capacity
// exactly their count, so the arrays hold no slack); the values are copied by
// ranges of items on up to `threads` threads.
template <typename T, typename Range, typename Field>
void pack_csr(FlatResult& out, const char* offsets_key, const char* values_key, const Range& items, Field&& field,
              int threads = 1) {
    std::vector<std::int64_t> offsets;
    offsets.reserve(items.size() + 1);
    offsets.push_back(0);
    std::size_t total = 0;
    for (const auto& item : items) {
        total += field(item).size();
        offsets.push_back(static_cast<std::int64_t>(total));
    }
    std::vector<T> values(total);
    item_ranges(items.size(), threads, [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i) {
            const auto& row = field(items[i]);
            std::copy(row.begin(), row.end(), values.begin() + offsets[i]);
        }
    });
    out.array(offsets_key, std::move(offsets));
    out.array(values_key, std::move(values));
}

// The sorted table of the distinct values of field(item), empty ones left
// out when `skip_empty`.
template <typename Range, typename Field>
std::vector<std::string> sorted_distinct(const Range& items, Field&& field, bool skip_empty) {
    std::set<std::string> distinct;
    for (const auto& item : items) {
        const std::string& value = field(item);
        if (skip_empty && value.empty()) continue;
        // Equal values mostly come in runs (the cages are in report order).
        if (distinct.empty() || *std::prev(distinct.end()) != value) distinct.insert(value);
    }
    return {distinct.begin(), distinct.end()};
}

std::int32_t code_of(const std::vector<std::string>& table, const std::string& value) {
    return static_cast<std::int32_t>(std::lower_bound(table.begin(), table.end(), value) - table.begin());
}

// "<type>_<serial, five digits at least>", as the array form stores a cage identifier.
std::string object_id_text(const std::string& type, std::int32_t serial) {
    char digits[16];
    std::snprintf(digits, sizeof digits, "%05d", serial);
    return type + "_" + digits;
}

// The serial of "<type>_<serial>": an identifier that object_id_text writes
// back exactly. "%05d" writes five digits, with leading zeros, or more than
// five without one, so those are the digit strings it accepts (at most nine
// digits, the serials an int32 holds in every case).
std::int32_t serial_of(const Cage& cage) {
    const std::string& id = cage.object_id;
    const std::size_t n = cage.cage_type.size();
    if (id.size() > n + 1 && id.compare(0, n, cage.cage_type) == 0 && id[n] == '_') {
        const std::size_t digits = id.size() - n - 1;
        if (digits == 5 || (digits > 5 && digits <= 9 && id[n + 1] != '0')) {
            std::int64_t serial = 0;  // wide enough for nine characters of any kind
            bool all_digits = true;
            for (std::size_t i = n + 1; i < id.size(); ++i) {
                all_digits &= id[i] >= '0' && id[i] <= '9';
                serial = 10 * serial + (id[i] - '0');
            }
            if (all_digits) return static_cast<std::int32_t>(serial);
        }
    }
    throw std::logic_error("cage object_id is not its type followed by a serial");
}

[[noreturn]] void out_of_range(const char* key) {
    throw py::value_error(std::string("array result: '") + key + "' holds a code or index out of range");
}

// ---- core_version, effective_bond_mode, graph_mode ----

void pack_version(const Packing&, FlatResult& out) { out.value("core_version", std::string(kCoreVersion)); }
py::object build_version(const ArrayView& v, Build&) { return v.item("core_version"); }

void pack_mode(const Packing& p, FlatResult& out) {
    out.value("effective_bond_mode", std::move(p.result.effective_bond_mode));
}
py::object build_mode(const ArrayView& v, Build&) { return v.item("effective_bond_mode"); }

// ---- edges: the bonds, (a, b) with a < b, sorted ----

void pack_edges(const Packing& p, FlatResult& out) {
    std::vector<std::int32_t> edges;
    edges.reserve(2 * p.result.edges.size());
    for (const auto& e : p.result.edges) {
        edges.push_back(e.first);
        edges.push_back(e.second);
    }
    p.leftovers.take(p.result.edges);
    out.array("edges", std::move(edges), 2);
}

py::object build_edges(const ArrayView& v, Build& b) { return b.bonds(v.array<std::int32_t>("edges", 2)); }

// ---- rings: {"index", "size", "nodes", "edges"} ----

void pack_rings(const Packing& p, FlatResult& out) {
    std::vector<Ring>& rings = p.result.rings;
    std::vector<std::int32_t> sizes;
    sizes.reserve(rings.size());
    for (const Ring& r : rings) sizes.push_back(r.size);
    out.array("ring_sizes", std::move(sizes));
    pack_csr<std::int32_t>(out, "ring_offsets", "ring_nodes", rings,
                           [](const Ring& r) -> const std::vector<int>& { return r.nodes; }, p.threads);
    p.leftovers.take(rings);
}

py::object build_rings(const ArrayView& v, Build& b) {
    const auto sizes = v.array<std::int32_t>("ring_sizes");
    const auto nodes = v.csr<std::int32_t>("ring_offsets", "ring_nodes");
    if (nodes.rows() != sizes.rows) out_of_range("ring_offsets");
    const py::str k_index = key_object("index"), k_size = key_object("size"), k_nodes = key_object("nodes"),
                  k_edges = key_object("edges");
    std::vector<std::pair<std::int32_t, std::int32_t>> edges;
    return b.list_of(sizes.rows, [&](std::size_t i) -> py::object {
        const std::size_t begin = nodes.begin(i), n = nodes.end(i) - begin;
        // A ring's bonds join consecutive waters, the last to the first, each
        // as (smaller, larger), in ascending order.
        edges.clear();
        for (std::size_t j = 0; j < n; ++j) {
            const std::int32_t a = nodes.values(begin + j), c = nodes.values(begin + (j + 1) % n);
            edges.emplace_back(std::min(a, c), std::max(a, c));
        }
        std::sort(edges.begin(), edges.end());
        py::dict r;
        put(r, k_index, b.integer(static_cast<std::int64_t>(i)));
        put(r, k_size, b.integer(sizes(i)));
        put(r, k_nodes, b.int_list(nodes.values, begin, begin + n));
        put(r, k_edges, b.list_of(n, [&](std::size_t j) { return b.edge(edges[j].first, edges[j].second); }));
        return std::move(r);
    });
}

// ---- cages: {"object_id", "cage_type", "type", "ring_indices", "waters",
//      "center", "guest_indices", "guest_ids", "isomer"} ----

void pack_cages(const Packing& p, FlatResult& out) {
    std::vector<Cage>& cages = p.result.cages;
    FlatTexts type_names{sorted_distinct(cages, [](const Cage& c) -> const std::string& { return c.cage_type; }, false)};
    FlatTexts isomer_labels{sorted_distinct(cages, [](const Cage& c) -> const std::string& { return c.isomer; }, true)};

    const std::size_t n = cages.size();
    std::vector<std::int32_t> codes(n), serials(n), isomers(n);
    std::vector<double> centers(3 * n);
    // A range stops at its first fault; the first range's fault is the one
    // met first in cage order.
    std::vector<std::exception_ptr> faults(n / kItemsPerRange + 1);
    item_ranges(n, p.threads, [&](std::size_t begin, std::size_t end) {
        try {
            for (std::size_t i = begin; i < end; ++i) {
                const Cage& c = cages[i];
                codes[i] = code_of(type_names.items, c.cage_type);
                serials[i] = serial_of(c);
                isomers[i] = c.isomer.empty() ? -1 : code_of(isomer_labels.items, c.isomer);
                centers[3 * i] = c.center.x;
                centers[3 * i + 1] = c.center.y;
                centers[3 * i + 2] = c.center.z;
            }
        } catch (...) {
            faults[begin / kItemsPerRange] = std::current_exception();
        }
    });
    for (const std::exception_ptr& fault : faults)
        if (fault) std::rethrow_exception(fault);
    using Field = const std::vector<int>&;
    out.value("cage_type_names", std::move(type_names));
    out.array("cage_types", std::move(codes));
    out.array("cage_serials", std::move(serials));
    pack_csr<std::int32_t>(out, "cage_ring_offsets", "cage_rings", cages,
                           [](const Cage& c) -> Field { return c.ring_indices; }, p.threads);
    pack_csr<std::int32_t>(out, "cage_water_offsets", "cage_waters", cages,
                           [](const Cage& c) -> Field { return c.waters; }, p.threads);
    out.array("cage_centers", std::move(centers), 3);
    pack_csr<std::int32_t>(out, "cage_guest_offsets", "cage_guests", cages,
                           [](const Cage& c) -> Field { return c.guest_indices; }, p.threads);
    out.value("isomer_labels", std::move(isomer_labels));
    out.array("cage_isomers", std::move(isomers));
    p.leftovers.take(cages);
}

py::object build_cages(const ArrayView& v, Build& b) {
    const py::tuple names = v.texts("cage_type_names");
    const py::tuple labels = v.texts("isomer_labels");
    const auto types = v.array<std::int32_t>("cage_types");
    const std::size_t n = types.rows;
    const auto serials = v.array<std::int32_t>("cage_serials", 0, n);
    const auto rings = v.csr<std::int32_t>("cage_ring_offsets", "cage_rings");
    const auto waters = v.csr<std::int32_t>("cage_water_offsets", "cage_waters");
    const auto centers = v.array<double>("cage_centers", 3, n);
    const auto guests = v.csr<std::int32_t>("cage_guest_offsets", "cage_guests");
    const auto isomers = v.array<std::int32_t>("cage_isomers", 0, n);
    const auto guest_ids = v.csr<std::uint8_t>("guest_id_offsets", "guest_id_bytes");
    if (rings.rows() != n) out_of_range("cage_ring_offsets");
    if (waters.rows() != n) out_of_range("cage_water_offsets");
    if (guests.rows() != n) out_of_range("cage_guest_offsets");
    for (std::size_t i = 0; i < n; ++i) {
        if (types(i) < 0 || static_cast<std::size_t>(types(i)) >= names.size()) out_of_range("cage_types");
        if (isomers(i) < -1 || (isomers(i) >= 0 && static_cast<std::size_t>(isomers(i)) >= labels.size()))
            out_of_range("cage_isomers");
    }
    for (std::size_t i = 0; i < guests.values.rows; ++i)
        if (guests.values(i) < 0 || static_cast<std::size_t>(guests.values(i)) >= guest_ids.rows())
            out_of_range("cage_guests");
    std::vector<std::string> type_texts;
    for (const py::handle name : names) type_texts.push_back(py::str(name).cast<std::string>());

    const py::str k_object_id = key_object("object_id"), k_cage_type = key_object("cage_type"),
                  k_type = key_object("type"), k_ring_indices = key_object("ring_indices"),
                  k_waters = key_object("waters"), k_center = key_object("center"),
                  k_guest_indices = key_object("guest_indices"), k_guest_ids = key_object("guest_ids"),
                  k_isomer = key_object("isomer");
    const auto guest_id = [&](std::size_t g) {
        const std::size_t begin = guest_ids.begin(g);
        return str_object(reinterpret_cast<const char*>(guest_ids.values.data + begin), guest_ids.end(g) - begin);
    };
    return b.list_of(n, [&](std::size_t i) -> py::object {
        const auto type = static_cast<std::size_t>(types(i));
        const py::object type_name = names[type];
        const std::size_t g0 = guests.begin(i), g1 = guests.end(i);
        py::dict c;
        put(c, k_object_id, str_object(object_id_text(type_texts[type], serials(i))));
        put(c, k_cage_type, type_name);
        put(c, k_type, type_name);
        put(c, k_ring_indices, b.int_list(rings.values, rings.begin(i), rings.end(i)));
        put(c, k_waters, b.int_list(waters.values, waters.begin(i), waters.end(i)));
        put(c, k_center, number_tuple({float_object(centers(i, 0)), float_object(centers(i, 1)),
                                       float_object(centers(i, 2))}));
        put(c, k_guest_indices, b.int_list(guests.values, g0, g1));
        put(c, k_guest_ids, b.list_of(g1 - g0, [&](std::size_t j) {
                return guest_id(static_cast<std::size_t>(guests.values(g0 + j)));
            }));
        put(c, k_isomer, isomers(i) < 0 ? py::object(py::none()) : py::object(labels[static_cast<std::size_t>(isomers(i))]));
        return std::move(c);
    });
}

// ---- occupancy_evaluated ----

void pack_occupancy(const Packing& p, FlatResult& out) { out.value("occupancy_evaluated", p.result.occupancy_evaluated); }
py::object build_occupancy(const ArrayView& v, Build&) { return v.item("occupancy_evaluated"); }

// ---- f3f4: {"per_water": [{"water_index", "oxygen", "f3", "f4"}], "f3_mean",
//      "f4_mean", "f3_valid", "f4_valid"}; an absent value is NaN in the
//      arrays (with a false *_present) and None in the dictionary ----

void pack_order(const Packing& p, FlatResult& out) {
    AnalysisResult& r = p.result;
    const std::size_t n = r.per_water.size();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    std::vector<std::int32_t> oxygens(n);
    std::vector<double> f3(n), f4(n);
    std::vector<std::uint8_t> f3_present(n), f4_present(n);
    for (std::size_t i = 0; i < n; ++i) {
        const WaterOrder& w = r.per_water[i];
        // The water index is the entry's place, so it is not stored.
        if (w.water_index != static_cast<int>(i)) throw std::logic_error("per-water entries are not in water order");
        oxygens[i] = w.oxygen;
        f3[i] = w.f3 ? *w.f3 : nan;
        f4[i] = w.f4 ? *w.f4 : nan;
        f3_present[i] = w.f3 ? 1 : 0;
        f4_present[i] = w.f4 ? 1 : 0;
    }
    p.leftovers.take(r.per_water);
    out.array("water_oxygens", std::move(oxygens));
    out.array("f3", std::move(f3));
    out.booleans("f3_present", std::move(f3_present));
    out.array("f4", std::move(f4));
    out.booleans("f4_present", std::move(f4_present));
    out.value("f3_mean", r.f3_mean);
    out.value("f4_mean", r.f4_mean);
    out.value("f3_valid", r.f3_valid);
    out.value("f4_valid", r.f4_valid);
}

py::object build_order(const ArrayView& v, Build& b) {
    const auto oxygens = v.array<std::int32_t>("water_oxygens");
    const std::size_t n = oxygens.rows;
    const auto f3 = v.array<double>("f3", 0, n), f4 = v.array<double>("f4", 0, n);
    const auto f3_present = v.array<bool>("f3_present", 0, n), f4_present = v.array<bool>("f4_present", 0, n);
    const py::str k_water_index = key_object("water_index"), k_oxygen = key_object("oxygen"),
                  k_f3 = key_object("f3"), k_f4 = key_object("f4");
    py::dict order;
    put(order, key_object("per_water"), b.list_of(n, [&](std::size_t i) -> py::object {
            py::dict w;
            put(w, k_water_index, b.integer(static_cast<std::int64_t>(i)));
            put(w, k_oxygen, b.integer(oxygens(i)));
            put(w, k_f3, f3_present(i) ? float_object(f3(i)) : py::object(py::none()));
            put(w, k_f4, f4_present(i) ? float_object(f4(i)) : py::object(py::none()));
            return std::move(w);
        }));
    for (const char* k : {"f3_mean", "f4_mean", "f3_valid", "f4_valid"}) put(order, key_object(k), v.item(k));
    return std::move(order);
}

// ---- chill_plus (only with compute_chill_plus): {"labels": [name per water],
//      "counts": {name: n} (every class, in code order), "largest_ice_cluster_waters"};
//      arrays "chill_plus" (W,) int8 codes, "chill_plus_names" and
//      "largest_ice_cluster_waters" ----

void pack_chill_plus(const Packing& p, FlatResult& out) {
    AnalysisResult& r = p.result;
    if (!r.chill_plus) return;
    out.array("chill_plus", std::move(*r.chill_plus));
    r.chill_plus.reset();
    out.value("chill_plus_names", FlatTexts{std::vector<std::string>(kChillPlusNames.begin(), kChillPlusNames.end())});
    out.value("largest_ice_cluster_waters", r.largest_ice_cluster_waters);
}

py::object build_chill_plus(const ArrayView& v, Build& b) {
    if (!v.has("chill_plus")) return py::object();
    const py::tuple names = v.texts("chill_plus_names");
    const auto codes = v.array<std::int8_t>("chill_plus");
    std::vector<std::int64_t> counts(names.size(), 0);
    for (std::size_t i = 0; i < codes.rows; ++i) {
        if (codes(i) < 0 || static_cast<std::size_t>(codes(i)) >= names.size()) out_of_range("chill_plus");
        ++counts[static_cast<std::size_t>(codes(i))];
    }
    py::dict chill;
    put(chill, key_object("labels"), b.list_of(codes.rows, [&](std::size_t i) -> py::object {
            return names[static_cast<std::size_t>(codes(i))];
        }));
    py::dict by_name;
    for (std::size_t k = 0; k < names.size(); ++k)
        put(by_name, py::reinterpret_borrow<py::str>(names[k]), b.integer(counts[k]));
    put(chill, key_object("counts"), by_name);
    put(chill, key_object("largest_ice_cluster_waters"), v.item("largest_ice_cluster_waters"));
    return std::move(chill);
}

// ---- steinhardt (only with steinhardt_l): {"q4": [...], "q4_bar": [...], ...}
//      for each l ascending, None where a water has no neighbour; arrays
//      "steinhardt_l" (L,) int32, then "q<l>" and "q<l>_bar" (W,) float64, NaN there ----

// "q<l>" and "q<l>_bar" for every l the stage accepts, as stable C strings.
const char* steinhardt_key(int l, bool bar) {
    static const std::vector<std::string>* const keys = [] {
        auto* k = new std::vector<std::string>;
        for (int l = 0; l <= kMaxSteinhardtL; ++l)
            for (const char* suffix : {"", "_bar"}) k->push_back("q" + std::to_string(l) + suffix);
        return k;
    }();
    return (*keys)[static_cast<std::size_t>(2 * l + (bar ? 1 : 0))].c_str();
}

void pack_steinhardt(const Packing& p, FlatResult& out) {
    std::vector<SteinhardtValues>& values = p.result.steinhardt;
    if (values.empty()) return;
    std::vector<std::int32_t> degrees;
    for (const SteinhardtValues& s : values) degrees.push_back(s.l);
    out.array("steinhardt_l", std::move(degrees));
    for (SteinhardtValues& s : values) {
        out.array(steinhardt_key(s.l, false), std::move(s.q));
        out.array(steinhardt_key(s.l, true), std::move(s.q_bar));
    }
    release(values);
}

py::object build_steinhardt(const ArrayView& v, Build& b) {
    if (!v.has("steinhardt_l")) return py::object();
    const auto degrees = v.array<std::int32_t>("steinhardt_l");
    py::dict order;
    for (std::size_t k = 0; k < degrees.rows; ++k) {
        const int l = degrees(k);
        if (l < kMinSteinhardtL || l > kMaxSteinhardtL) out_of_range("steinhardt_l");
        for (const bool bar : {false, true}) {
            const char* key = steinhardt_key(l, bar);
            const auto q = v.array<double>(key);
            put(order, key_object(key), b.list_of(q.rows, [&](std::size_t i) -> py::object {
                    return std::isnan(q(i)) ? py::object(py::none()) : float_object(q(i));
                }));
        }
    }
    return std::move(order);
}

// ---- guest identifiers (arrays only, read by the cages): resname then resid,
//      of every guest of the frame, as UTF-8 bytes ----

void pack_guest_ids(const Packing& p, FlatResult& out) {
    std::vector<std::string> ids;
    ids.reserve(p.frame.guests.size());
    for (const Guest& g : p.frame.guests) ids.push_back(g.resname + std::to_string(g.resid));
    pack_csr<std::uint8_t>(out, "guest_id_offsets", "guest_id_bytes", ids, [](const std::string& s) -> const std::string& { return s; });
}

// ---- mcg: mutually coordinated guests (option compute_mcg), absent unless
//      computed. "mcg": per guest, its mutually coordinated neighbours;
//      "mcg_pairs": the pairs (i, j), i < j, ascending; "mcg_pair_shared_waters":
//      the waters each pair shares; "mcgN_guests" and "mcgN_largest" for N = 1
//      and 3: the guests with at least N such neighbours, ascending, and the
//      size of their largest connected group ----

void pack_mcg(const Packing& p, FlatResult& out) {
    if (!p.result.mcg) return;
    McgResult& m = *p.result.mcg;
    std::vector<std::int32_t> pairs;
    pairs.reserve(2 * m.pairs.size());
    for (const auto& [i, j] : m.pairs) pairs.insert(pairs.end(), {i, j});
    out.array("mcg", std::vector<std::int32_t>(m.neighbours.begin(), m.neighbours.end()));
    out.array("mcg_pairs", std::move(pairs), 2);
    out.array("mcg_pair_shared_waters", std::vector<std::int32_t>(m.pair_shared_waters.begin(), m.pair_shared_waters.end()));
    out.array("mcg1_guests", std::vector<std::int32_t>(m.mcg1.guests.begin(), m.mcg1.guests.end()));
    out.value("mcg1_largest", m.mcg1.largest_cluster);
    out.array("mcg3_guests", std::vector<std::int32_t>(m.mcg3.guests.begin(), m.mcg3.guests.end()));
    out.value("mcg3_largest", m.mcg3.largest_cluster);
    p.result.mcg.reset();
}

// Each builder reads its own arrays; the guest indices are checked against
// the guests of the frame (the per-guest counts).
std::size_t mcg_guest_count(const ArrayView& v) { return v.array<std::int32_t>("mcg").rows; }

void check_guests(const ArraySpan<std::int32_t>& guests, std::size_t n, const char* key) {
    for (std::size_t i = 0; i < guests.rows * guests.columns; ++i)
        if (guests.data[i] < 0 || static_cast<std::size_t>(guests.data[i]) >= n) out_of_range(key);
}

py::object build_mcg(const ArrayView& v, Build& b) {
    if (!v.has("mcg")) return py::object();
    const auto counts = v.array<std::int32_t>("mcg");
    return b.int_list(counts, 0, counts.rows);
}

py::object build_mcg_pairs(const ArrayView& v, Build& b) {
    if (!v.has("mcg")) return py::object();
    const auto pairs = v.array<std::int32_t>("mcg_pairs", 2);
    check_guests(pairs, mcg_guest_count(v), "mcg_pairs");
    return b.list_of(pairs.rows, [&](std::size_t i) { return b.pair(pairs(i, 0), pairs(i, 1)); });
}

py::object build_mcg_shared(const ArrayView& v, Build& b) {
    if (!v.has("mcg")) return py::object();
    const auto shared = v.array<std::int32_t>("mcg_pair_shared_waters", 0, v.array<std::int32_t>("mcg_pairs", 2).rows);
    return b.int_list(shared, 0, shared.rows);
}

template <const char* Key>
py::object build_mcg_guests(const ArrayView& v, Build& b) {
    if (!v.has("mcg")) return py::object();
    const auto guests = v.array<std::int32_t>(Key);
    check_guests(guests, mcg_guest_count(v), Key);
    return b.int_list(guests, 0, guests.rows);
}

template <const char* Key>
py::object build_mcg_largest(const ArrayView& v, Build&) {
    if (!v.has("mcg")) return py::object();
    return v.item(Key);
}

constexpr char kMcg1Guests[] = "mcg1_guests";
constexpr char kMcg3Guests[] = "mcg3_guests";
constexpr char kMcg1Largest[] = "mcg1_largest";
constexpr char kMcg3Largest[] = "mcg3_largest";

// ---- warnings ----

void pack_warnings(const Packing& p, FlatResult& out) {
    out.value("warnings", FlatTexts{std::move(p.result.warnings), true});
}
py::object build_warnings(const ArrayView& v, Build&) { return checked(PySequence_List(v.item("warnings").ptr())); }

// ---- search_states: {"states", "most_seed_states"}, only when the options
//      asked for it (report_search_states); the array form holds the pair ----

void pack_search_states(const Packing& p, FlatResult& out) {
    if (!p.result.search_states) return;
    out.array("search_states",
              std::vector<std::int64_t>{p.result.search_states->first, p.result.search_states->second});
}
py::object build_search_states(const ArrayView& v, Build& b) {
    if (!v.has("search_states")) return py::object();  // no key
    const auto pair = v.array<std::int64_t>("search_states", 0, 2);
    py::dict search;
    put(search, key_object("states"), b.integer(pair(0)));
    put(search, key_object("most_seed_states"), b.integer(pair(1)));
    return std::move(search);
}

// Every key, in the order of `analyze`'s dictionary; the array form's keys
// come in the order their keys pack them. A new key is one line here, with
// its two functions above. A key absent unless computed packs nothing, and
// its builder returns a null object: the key is then left out of both forms.
constexpr ResultKey kResultKeys[] = {
    {"core_version", pack_version, build_version},
    {"effective_bond_mode", pack_mode, build_mode},
    {"graph_mode", nullptr, build_mode},
    {"edges", pack_edges, build_edges},
    {"rings", pack_rings, build_rings},
    {"cages", pack_cages, build_cages},
    {"occupancy_evaluated", pack_occupancy, build_occupancy},
    {"f3f4", pack_order, build_order},
    {"chill_plus", pack_chill_plus, build_chill_plus},
    {"steinhardt", pack_steinhardt, build_steinhardt},
    {nullptr, pack_guest_ids, nullptr},
    {"mcg", pack_mcg, build_mcg},
    {"mcg_pairs", nullptr, build_mcg_pairs},
    {"mcg_pair_shared_waters", nullptr, build_mcg_shared},
    {"mcg1_guests", nullptr, build_mcg_guests<kMcg1Guests>},
    {"mcg1_largest", nullptr, build_mcg_largest<kMcg1Largest>},
    {"mcg3_guests", nullptr, build_mcg_guests<kMcg3Guests>},
    {"mcg3_largest", nullptr, build_mcg_largest<kMcg3Largest>},
    {"warnings", pack_warnings, build_warnings},
    {"search_states", pack_search_states, build_search_states},
};

}  // namespace

FlatResult pack_result(AnalysisResult&& result, const Frame& frame, int threads, Leftovers& leftovers) {
    FlatResult out;
    if (threads <= 1) {
        const Packing packing{result, frame, threads, leftovers};
        for (const ResultKey& key : kResultKeys)
            if (key.pack != nullptr) key.pack(packing, out);
        return out;
    }
    // Each key moves out its own parts of the result, so the keys pack side
    // by side into parts of their own (the large ones, rings and cages, copy
    // and free many small blocks), joined afterwards in key order. A key that
    // fails keeps its exception; the first in key order is the one the
    // serial packing would have thrown.
    constexpr std::size_t kKeys = sizeof kResultKeys / sizeof kResultKeys[0];
    std::vector<FlatResult> parts(kKeys);
    std::vector<Leftovers> part_leftovers(kKeys);
    std::vector<std::exception_ptr> failures(kKeys);
    parallel_ranges(kKeys, 1, threads, CancelFlag::never(), [&](std::size_t k, std::size_t, int) {
        if (kResultKeys[k].pack == nullptr) return;
        try {
            const Packing packing{result, frame, threads, part_leftovers[k]};
            kResultKeys[k].pack(packing, parts[k]);
        } catch (...) {
            failures[k] = std::current_exception();
        }
    });
    std::size_t entries = 0;
    for (std::size_t k = 0; k < kKeys; ++k) {
        if (failures[k]) std::rethrow_exception(failures[k]);
        entries += parts[k].entries.size();
    }
    for (Leftovers& part : part_leftovers) leftovers.take_all(part);
    out.entries.reserve(entries);
    for (FlatResult& part : parts)
        for (auto& entry : part.entries) out.entries.push_back(std::move(entry));
    return out;
}

namespace {

// The conversion makes no reference cycles. Pausing the cyclic collector
// keeps it from scanning the growing result over and over, and from running
// collector callbacks and finalizers (Python code) at a poll, where a
// Ctrl-C would be handled inside them and lost.
class CollectorPause {
public:
    CollectorPause() : was_enabled_(PyGC_Disable() != 0) {}
    ~CollectorPause() {
        if (was_enabled_) PyGC_Enable();
    }
    CollectorPause(const CollectorPause&) = delete;
    CollectorPause& operator=(const CollectorPause&) = delete;

private:
    bool was_enabled_;
};

}  // namespace

py::dict dict_from_arrays(const py::dict& arrays, const std::shared_ptr<CancelSource>& cancel) {
    const CollectorPause paused;
    ConversionPoll poll(cancel);
    Build build(poll);
    const ArrayView view(arrays);
    py::dict out;
    try {
        for (const ResultKey& key : kResultKeys)
            if (key.name != nullptr) {
                // A key whose stage did not run has no arrays and no entry.
                const py::object value = key.build(view, build);
                if (value) put(out, key_object(key.name), value);
            }
    } catch (...) {
        build.abandon(std::move(out));
        build.release_abandoned();
        throw;
    }
    return out;
}

}  // namespace tkz_cpp
