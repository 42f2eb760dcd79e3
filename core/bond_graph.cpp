// Water bond graph: mode resolution, the pair scans and the CSR adjacency.
//
// Modes "hbond" and "oo" find candidate pairs with a spatial cell grid for
// every box shape (periodic axes wrapped, the others binned over the bounding
// box of the data). Every candidate is decided by exactly the same
// floating-point expressions as a test of all pairs would use, and the grid
// never misses a pair that this test bonds, so the edges equal those of the
// all-pairs scan for every input. Memory stays linear in waters plus bonds.
#include "core/bond_graph.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <stdexcept>

namespace tkz_cpp {
namespace {

using LocalPair = std::pair<int, int>;

// Bonds as rows of larger endpoints: row a holds every b > a bonded to a,
// ascending, without repeats.
struct UpperRows {
    std::vector<int> offsets;
    std::vector<int> columns;
};

void sort_small(int* first, int* last) {
    if (last - first <= 16) {
        for (int* i = first + 1; i < last; ++i) {
            const int value = *i;
            int* j = i;
            for (; j > first && *(j - 1) > value; --j) *j = *(j - 1);
            *j = value;
        }
    } else {
        std::sort(first, last);
    }
}

// Counting sort of local pairs (a < b) by a, then each row by b; repeats dropped.
UpperRows sort_pairs(int n, const std::vector<LocalPair>& pairs) {
    UpperRows rows;
    rows.offsets.assign(static_cast<std::size_t>(n) + 1, 0);
    for (const LocalPair& p : pairs) ++rows.offsets[static_cast<std::size_t>(p.first) + 1];
    for (int k = 0; k < n; ++k) rows.offsets[k + 1] += rows.offsets[k];
    rows.columns.resize(pairs.size());
    {
        std::vector<int> fill(rows.offsets.begin(), rows.offsets.end() - 1);
        for (const LocalPair& p : pairs) rows.columns[fill[p.first]++] = p.second;
    }
    int out = 0;
    int begin = 0;
    for (int a = 0; a < n; ++a) {
        const int end = rows.offsets[a + 1];
        sort_small(rows.columns.data() + begin, rows.columns.data() + end);
        rows.offsets[a] = out;
        for (int k = begin; k < end; ++k)
            if (k == begin || rows.columns[k] != rows.columns[k - 1]) rows.columns[out++] = rows.columns[k];
        begin = end;
    }
    rows.offsets[n] = out;
    rows.columns.resize(static_cast<std::size_t>(out));
    return rows;
}

// Symmetric CSR from upper rows. Row k receives its smaller neighbours while
// the rows before it are walked (ascending), then its own larger ones
// (ascending), so every row comes out sorted without a further sort.
Adjacency adjacency_from_rows(std::vector<int> nodes, const UpperRows& rows) {
    Adjacency adj;
    adj.nodes = std::move(nodes);
    const int n = adj.node_count();
    adj.offsets.assign(static_cast<std::size_t>(n) + 1, 0);
    for (int a = 0; a < n; ++a) {
        adj.offsets[a + 1] += rows.offsets[a + 1] - rows.offsets[a];
        for (int k = rows.offsets[a]; k < rows.offsets[a + 1]; ++k) ++adj.offsets[rows.columns[k] + 1];
    }
    for (int k = 0; k < n; ++k) adj.offsets[k + 1] += adj.offsets[k];
    adj.neighbors.assign(static_cast<std::size_t>(adj.offsets[n]), 0);
    std::vector<int> fill(adj.offsets.begin(), adj.offsets.end() - 1);
    for (int a = 0; a < n; ++a) {
        for (int k = rows.offsets[a]; k < rows.offsets[a + 1]; ++k) {
            const int b = rows.columns[k];
            adj.neighbors[fill[a]++] = b;
            adj.neighbors[fill[b]++] = a;
        }
    }
    return adj;
}

std::vector<std::pair<int, int>> oxygen_edges(const std::vector<int>& nodes, const UpperRows& rows) {
    std::vector<std::pair<int, int>> edges;
    edges.reserve(rows.columns.size());
    const int n = static_cast<int>(nodes.size());
    for (int a = 0; a < n; ++a)
        for (int k = rows.offsets[a]; k < rows.offsets[a + 1]; ++k) edges.emplace_back(nodes[a], nodes[rows.columns[k]]);
    return edges;
}

std::string resolve_mode(const Frame& frame, const std::string& requested) {
    std::string mode = requested;
    for (char& c : mode)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (mode == "auto") {
        bool all_have_h = true;
        for (const Water& w : frame.waters) all_have_h = all_have_h && !w.hydrogens.empty();
        mode = (frame.waters.empty() || !all_have_h) ? "oo" : "hbond";
    }
    if (mode != "hbond" && mode != "oo" && mode != "pairs")
        throw std::invalid_argument("bond_mode must be auto, hbond, oo, or pairs");
    return mode;
}

// Sorted oxygens (the graph's nodes) and, per water position, its local index.
struct NodeOrder {
    std::vector<int> nodes;
    std::vector<int> local;
};

NodeOrder order_nodes(const Frame& frame) {
    NodeOrder order;
    const int n = static_cast<int>(frame.waters.size());
    const int atoms = static_cast<int>(frame.positions.size());
    order.nodes.reserve(frame.waters.size());
    bool ascending = true;
    for (int i = 0; i < n; ++i) {
        const int oxygen = frame.waters[i].oxygen;
        if (oxygen < 0 || oxygen >= atoms) throw std::logic_error("bond graph received an unchecked oxygen index");
        if (i > 0 && oxygen <= order.nodes.back()) ascending = false;
        order.nodes.push_back(oxygen);
    }
    order.local.resize(frame.waters.size());
    if (ascending) {
        for (int i = 0; i < n; ++i) order.local[i] = i;
        return order;
    }
    // Rank by a table over atom indices: linear in atoms, no comparison sort.
    std::vector<int> water_of_atom(frame.positions.size(), -1);
    for (int i = 0; i < n; ++i) {
        int& slot = water_of_atom[frame.waters[i].oxygen];
        if (slot >= 0) throw std::logic_error("bond graph received repeated oxygen indices");
        slot = i;
    }
    int rank = 0;
    for (int atom = 0; atom < atoms; ++atom) {
        const int i = water_of_atom[atom];
        if (i < 0) continue;
        order.nodes[rank] = atom;
        order.local[i] = rank++;
    }
    return order;
}

// The bond decision for water positions i < j; every scan goes through it.
// A pair bonds only when its distance is at most the cutoff, so NaN and
// infinite distances never bond.
struct PairTest {
    const Frame& frame;
    bool hbond;
    double cutoff;
    double cos_max;

    bool bonded(int i, int j, const Vec3& oxygen_i, const Vec3& oxygen_j) const {
        const Vec3 d = minimum_image(oxygen_j - oxygen_i, frame.box);
        const double r = norm(d);
        if (!(r <= cutoff)) return false;
        if (!hbond) return true;
        return donates_hbond(frame, frame.waters[i], d, r, cos_max) ||
               donates_hbond(frame, frame.waters[j], -d, r, cos_max);
    }
};

// One axis of the cell grid.
struct GridAxis {
    bool wrap = false;        // periodic and wrapped: cells form a ring
    int cells = 1;
    double length = 0.0;      // box length (wrapped axes)
    double origin = 0.0;      // lowest coordinate (other axes)
    double width = 1.0;       // fine cell width (other axes)
    std::int64_t fine_cells = 1;
    // Optional compression of the fine cells (other axes): sorted occupied fine
    // cells and their compressed index; empty when not compressed.
    std::vector<std::int64_t> occupied;
    std::vector<std::int64_t> compressed;
    std::int64_t group = 1;   // coarsening: fine (or compressed) cells per cell

    // Coordinate used for binning and the prefilter: wrapped into [0, L) on a
    // wrapped axis, unchanged otherwise.
    double place(double x) const {
        if (!wrap) return x;
        double w = x - std::floor(x / length) * length;
        if (w >= length) w = 0.0;
        return w;
    }
    std::int64_t fine_index(double x) const {
        const double t = std::floor((x - origin) / width);
        if (!(t > 0.0)) return 0;
        if (t >= static_cast<double>(fine_cells - 1)) return fine_cells - 1;
        return static_cast<std::int64_t>(t);
    }
    std::int64_t base_index(double x) const {
        const std::int64_t f = fine_index(x);
        if (occupied.empty()) return f;
        const auto it = std::lower_bound(occupied.begin(), occupied.end(), f);
        return compressed[static_cast<std::size_t>(it - occupied.begin())];
    }
    int cell(double placed) const {
        if (cells == 1) return 0;
        if (wrap) {
            const double t = std::floor(placed / length * cells);
            if (!(t > 0.0)) return 0;
            if (t >= cells - 1) return cells - 1;
            return static_cast<int>(t);
        }
        return static_cast<int>(base_index(placed) / group);
    }
};

// Compress occupied fine cells: neighbouring fine cells stay neighbours, cells
// two or more apart stay at least two apart. Returns the compressed count.
std::int64_t compress_axis(GridAxis& axis, const std::vector<double>& coordinates) {
    std::vector<std::int64_t> fine;
    fine.reserve(coordinates.size());
    for (double x : coordinates) fine.push_back(axis.fine_index(x));
    std::sort(fine.begin(), fine.end());
    fine.erase(std::unique(fine.begin(), fine.end()), fine.end());
    axis.compressed.resize(fine.size());
    std::int64_t next = 0;
    for (std::size_t k = 0; k < fine.size(); ++k) {
        if (k > 0) next += (fine[k] - fine[k - 1] == 1) ? 1 : 2;
        axis.compressed[k] = next;
    }
    axis.occupied = std::move(fine);
    return next + 1;
}

struct Slot {
    double px, py, pz;  // binning coordinates (wrapped where the axis wraps)
    Vec3 oxygen;        // exact oxygen position
    int water;          // water position in the frame
};

class GridScan {
public:
    GridScan(const Frame& frame, const PairTest& test, const std::vector<int>& local)
        : frame_(frame), test_(test), local_(local) {}

    std::vector<LocalPair> run() {
        classify();
        if (grid_.size() >= 2) {
            build_axes();
            bin();
            scan_cells();
        }
        scan_outliers();
        return std::move(bonds_);
    }

private:
    const Frame& frame_;
    const PairTest& test_;
    const std::vector<int>& local_;
    std::vector<int> grid_;      // water positions binned into the grid
    std::vector<int> outliers_;  // finite waters too far out for the grid's error bounds
    std::vector<char> is_outlier_;
    std::array<GridAxis, 3> axes_;
    double prefilter_ = 0.0;     // squared reach of the prefilter
    std::array<double, 3> mask_{1.0, 1.0, 1.0};
    std::vector<int> cell_start_;
    std::vector<Slot> slots_;
    std::vector<LocalPair> bonds_;

    static double coordinate(const Vec3& p, int k) { return k == 0 ? p.x : (k == 1 ? p.y : p.z); }
    const Vec3& oxygen(int i) const { return frame_.positions[frame_.waters[i].oxygen]; }
    bool periodic(int k) const { return frame_.box.enabled && frame_.box.periodic[k]; }

    void record(int i, int j, const Vec3& oi, const Vec3& oj) {
        if (!test_.bonded(i, j, oi, oj)) return;
        const int a = local_[i];
        const int b = local_[j];
        bonds_.emplace_back(std::min(a, b), std::max(a, b));
    }

    // A water with a non-finite oxygen coordinate has a NaN or infinite
    // distance to every water and never bonds. Waters far beyond the box (or,
    // without a box, absurdly far out) would loosen the grid's rounding bounds;
    // they are compared with every water directly instead.
    void classify() {
        const int n = static_cast<int>(frame_.waters.size());
        std::array<double, 3> limit{};
        for (int k = 0; k < 3; ++k) {
            const double scale = periodic(k) ? std::max(frame_.box.lengths[k], test_.cutoff) : test_.cutoff;
            limit[k] = std::ldexp(scale, periodic(k) ? 20 : 40);
        }
        is_outlier_.assign(frame_.waters.size(), 0);
        grid_.reserve(frame_.waters.size());
        for (int i = 0; i < n; ++i) {
            const Vec3& p = oxygen(i);
            if (!(std::isfinite(p.x) && std::isfinite(p.y) && std::isfinite(p.z))) continue;
            if (std::fabs(p.x) > limit[0] || std::fabs(p.y) > limit[1] || std::fabs(p.z) > limit[2]) {
                outliers_.push_back(i);
                is_outlier_[i] = 1;
            } else {
                grid_.push_back(i);
            }
        }
    }

    void build_axes() {
        const double cutoff = test_.cutoff;
        std::array<std::vector<double>, 3> coords;
        double reach = 0.0;  // sum of the per-axis error margins
        std::array<double, 3> width{};
        for (int k = 0; k < 3; ++k) {
            double lo = std::numeric_limits<double>::infinity();
            double hi = -lo;
            double largest = 0.0;
            coords[k].reserve(grid_.size());
            for (int i : grid_) {
                const double x = coordinate(oxygen(i), k);
                coords[k].push_back(x);
                lo = std::min(lo, x);
                hi = std::max(hi, x);
                largest = std::max(largest, std::fabs(x));
            }
            const double range = hi - lo;
            GridAxis& axis = axes_[k];
            // A periodic axis whose data spans less than half the box never
            // wraps a displacement (its nearest multiple of the box is 0), so it
            // is binned like an open axis.
            axis.wrap = periodic(k) && !(range <= 0.49 * frame_.box.lengths[k]);
            // Rounding in the displacement, the wrap and the binning stays far
            // below 1e-12 of the largest magnitude involved.
            const double scale =
                axis.wrap ? std::max({cutoff, largest, frame_.box.lengths[k]}) : std::max(cutoff, range);
            const double margin = 1e-12 * scale;
            reach += margin;
            width[k] = cutoff + margin;
            if (axis.wrap) {
                axis.length = frame_.box.lengths[k];
                const double count = std::floor(axis.length / width[k]);
                axis.fine_cells = count >= 3.0 ? static_cast<std::int64_t>(std::min(count, 1073741824.0)) : 1;
            } else {
                axis.origin = lo;
                axis.width = width[k];
                const double count = std::floor(range / width[k]) + 1.0;
                axis.fine_cells = static_cast<std::int64_t>(std::min(count, 4.0e18));
            }
        }
        const double slack = test_.cutoff + reach;
        prefilter_ = slack * slack * (1.0 + 1e-12);

        // At most about two cells per water: open axes with wide empty stretches
        // are compressed first, then cells are merged in groups.
        const double max_cells = 2.0 * static_cast<double>(grid_.size()) + 16.0;
        auto product = [&](const std::array<std::int64_t, 3>& counts) {
            return static_cast<double>(counts[0]) * static_cast<double>(counts[1]) * static_cast<double>(counts[2]);
        };
        std::array<std::int64_t, 3> counts{axes_[0].fine_cells, axes_[1].fine_cells, axes_[2].fine_cells};
        if (product(counts) > max_cells) {
            for (int k = 0; k < 3; ++k)
                if (!axes_[k].wrap && axes_[k].fine_cells > 1) counts[k] = compress_axis(axes_[k], coords[k]);
        }
        auto grouped = [&](std::int64_t group) {
            std::array<std::int64_t, 3> out{};
            for (int k = 0; k < 3; ++k) {
                if (axes_[k].wrap) {
                    const std::int64_t c = counts[k] / group;
                    out[k] = c >= 3 ? c : 1;
                } else {
                    out[k] = (counts[k] + group - 1) / group;
                }
            }
            return out;
        };
        std::int64_t group = 1;
        if (product(counts) > max_cells) {
            std::int64_t lo = 1;  // too fine
            std::int64_t hi = std::max({counts[0], counts[1], counts[2]});  // one cell per axis
            while (hi - lo > 1) {
                const std::int64_t mid = lo + (hi - lo) / 2;
                if (product(grouped(mid)) > max_cells) lo = mid; else hi = mid;
            }
            group = hi;
        }
        const std::array<std::int64_t, 3> final_counts = grouped(group);
        for (int k = 0; k < 3; ++k) {
            axes_[k].cells = static_cast<int>(final_counts[k]);
            axes_[k].group = group;
        }
    }

    void bin() {
        const GridAxis& ax = axes_[0];
        const GridAxis& ay = axes_[1];
        const GridAxis& az = axes_[2];
        const std::size_t cells = static_cast<std::size_t>(ax.cells) * ay.cells * az.cells;
        std::vector<int> cell_of(grid_.size());
        cell_start_.assign(cells + 1, 0);
        for (std::size_t g = 0; g < grid_.size(); ++g) {
            const Vec3& p = oxygen(grid_[g]);
            const std::size_t c =
                (static_cast<std::size_t>(ax.cell(ax.place(p.x))) * ay.cells + ay.cell(ay.place(p.y))) * az.cells +
                az.cell(az.place(p.z));
            cell_of[g] = static_cast<int>(c);
            ++cell_start_[c + 1];
        }
        for (std::size_t c = 0; c < cells; ++c) cell_start_[c + 1] += cell_start_[c];
        slots_.resize(grid_.size());
        std::vector<int> fill(cell_start_.begin(), cell_start_.end() - 1);
        for (std::size_t g = 0; g < grid_.size(); ++g) {
            const int i = grid_[g];
            const Vec3& p = oxygen(i);
            slots_[fill[cell_of[g]]++] = Slot{ax.place(p.x), ay.place(p.y), az.place(p.z), p, i};
        }
    }

    // Cheap lower bound first: the binning coordinates (with the image shift of
    // the neighbour cell) give the distance to within the error margins, or
    // else the pair is more than a cutoff apart on a wrapped axis anyway. An
    // axis with a single wrapped cell gives no bound (its binning difference
    // can be a box length off the nearest image) and is left out (mask 0).
    void test_slots(const Slot& s, const Slot& t, double sx, double sy, double sz) {
        const double dx = ((t.px + sx) - s.px) * mask_[0];
        const double dy = ((t.py + sy) - s.py) * mask_[1];
        const double dz = ((t.pz + sz) - s.pz) * mask_[2];
        if ((dx * dx + dy * dy) + dz * dz > prefilter_) return;
        if (s.water < t.water) record(s.water, t.water, s.oxygen, t.oxygen);
        else record(t.water, s.water, t.oxygen, s.oxygen);
    }

    void scan_cells() {
        const GridAxis& ax = axes_[0];
        const GridAxis& ay = axes_[1];
        const GridAxis& az = axes_[2];
        // Half of the 26 neighbour offsets (each unordered cell pair once); an
        // axis with a single wrapped cell only has offset 0, since its other
        // offsets land on the same cell.
        struct Offset { int dx, dy, dz; };
        std::vector<Offset> half;
        for (int dx = -1; dx <= 1; ++dx)
            for (int dy = -1; dy <= 1; ++dy)
                for (int dz = -1; dz <= 1; ++dz) {
                    const bool positive = dx > 0 || (dx == 0 && (dy > 0 || (dy == 0 && dz > 0)));
                    if (!positive) continue;
                    if ((dx != 0 && ax.cells == 1) || (dy != 0 && ay.cells == 1) || (dz != 0 && az.cells == 1))
                        continue;
                    half.push_back({dx, dy, dz});
                }
        // Neighbour along one axis: cell index and image shift, or -1 when off an open grid.
        auto step = [](const GridAxis& axis, int index, int offset, double& shift) {
            int j = index + offset;
            shift = 0.0;
            if (j < 0) {
                if (!axis.wrap) return -1;
                j += axis.cells;
                shift = -axis.length;
            } else if (j >= axis.cells) {
                if (!axis.wrap) return -1;
                j -= axis.cells;
                shift = axis.length;
            }
            return j;
        };
        for (int k = 0; k < 3; ++k) mask_[k] = (axes_[k].wrap && axes_[k].cells == 1) ? 0.0 : 1.0;
        for (int ix = 0; ix < ax.cells; ++ix) {
            for (int iy = 0; iy < ay.cells; ++iy) {
                for (int iz = 0; iz < az.cells; ++iz) {
                    const std::size_t a = (static_cast<std::size_t>(ix) * ay.cells + iy) * az.cells + iz;
                    const int a_begin = cell_start_[a];
                    const int a_end = cell_start_[a + 1];
                    if (a_begin == a_end) continue;
                    for (int p = a_begin; p < a_end; ++p)
                        for (int q = p + 1; q < a_end; ++q) test_slots(slots_[p], slots_[q], 0.0, 0.0, 0.0);
                    for (const Offset& o : half) {
                        double sx, sy, sz;
                        const int bx = step(ax, ix, o.dx, sx);
                        if (bx < 0) continue;
                        const int by = step(ay, iy, o.dy, sy);
                        if (by < 0) continue;
                        const int bz = step(az, iz, o.dz, sz);
                        if (bz < 0) continue;
                        const std::size_t b = (static_cast<std::size_t>(bx) * ay.cells + by) * az.cells + bz;
                        const int b_begin = cell_start_[b];
                        const int b_end = cell_start_[b + 1];
                        if (b_begin == b_end) continue;
                        for (int p = a_begin; p < a_end; ++p)
                            for (int q = b_begin; q < b_end; ++q) test_slots(slots_[p], slots_[q], sx, sy, sz);
                    }
                }
            }
        }
    }

    void scan_outliers() {
        const int n = static_cast<int>(frame_.waters.size());
        for (int o : outliers_) {
            for (int j = 0; j < n; ++j) {
                if (j == o || (is_outlier_[j] && j < o)) continue;  // outlier pairs once
                const Vec3& p = oxygen(j);
                if (!(std::isfinite(p.x) && std::isfinite(p.y) && std::isfinite(p.z))) continue;
                if (o < j) record(o, j, oxygen(o), p);
                else record(j, o, p, oxygen(o));
            }
        }
    }
};

}  // namespace

int Adjacency::local_index(int oxygen) const {
    auto it = std::lower_bound(nodes.begin(), nodes.end(), oxygen);
    if (it == nodes.end() || *it != oxygen) return -1;
    return static_cast<int>(it - nodes.begin());
}

bool Adjacency::adjacent(int a, int b) const { return std::binary_search(begin(a), end(a), b); }

Adjacency make_adjacency(std::vector<int> oxygens, const std::vector<std::pair<int, int>>& edges) {
    std::sort(oxygens.begin(), oxygens.end());
    Adjacency lookup;
    lookup.nodes = std::move(oxygens);
    std::vector<LocalPair> local;
    local.reserve(edges.size());
    for (const auto& e : edges) {
        const int a = lookup.local_index(e.first);
        const int b = lookup.local_index(e.second);
        if (a < 0 || b < 0 || a == b) throw std::logic_error("adjacency edge names no pair of distinct nodes");
        local.emplace_back(std::min(a, b), std::max(a, b));
    }
    const UpperRows rows = sort_pairs(lookup.node_count(), local);
    return adjacency_from_rows(std::move(lookup.nodes), rows);
}

bool donates_hbond(const Frame& frame, const Water& water, const Vec3& displacement, double distance,
                   double cos_max) {
    const std::size_t count = std::min<std::size_t>(water.hydrogens.size(), 2);
    const Vec3& oxygen = frame.positions[water.oxygen];
    for (std::size_t k = 0; k < count; ++k) {
        const Vec3 v = minimum_image(frame.positions[water.hydrogens[k]] - oxygen, frame.box);
        const double length = norm(v);
        if (length > 1e-12 && dot(v, displacement) >= length * distance * cos_max) return true;
    }
    return false;
}

BondGraph build_bond_graph(const Frame& frame, const AnalysisOptions& options) {
    BondGraph graph;
    graph.mode = resolve_mode(frame, options.bond_mode);
    const int n = static_cast<int>(frame.waters.size());
    NodeOrder order = order_nodes(frame);

    std::vector<LocalPair> bonds;
    if (graph.mode == "pairs") {
        // Positions, box and cutoffs play no part here.
        for (const auto& item : frame.pair_edges) {
            int a = order.nodes.empty() ? -1 : static_cast<int>(std::lower_bound(order.nodes.begin(), order.nodes.end(),
                                                                              item.first) - order.nodes.begin());
            int b = order.nodes.empty() ? -1 : static_cast<int>(std::lower_bound(order.nodes.begin(), order.nodes.end(),
                                                                              item.second) - order.nodes.begin());
            const bool both_oxygens = a >= 0 && a < n && order.nodes[a] == item.first && b >= 0 && b < n &&
                                      order.nodes[b] == item.second;
            if (!both_oxygens) {
                // Both read as water positions, even if one alone was an oxygen.
                if (item.first >= 0 && item.second >= 0 && item.first < n && item.second < n) {
                    a = order.local[item.first];
                    b = order.local[item.second];
                } else {
                    throw std::invalid_argument("pair_edges contains an unknown water identifier");
                }
            }
            if (a != b) bonds.emplace_back(std::min(a, b), std::max(a, b));
        }
    } else {
        const double cutoff = graph.mode == "hbond" ? options.hbond_distance_nm : options.oo_cutoff_nm;
        if (!std::isfinite(cutoff) || !(cutoff > 0.0))
            throw std::invalid_argument("graph cutoff must be positive and finite");
        if (n >= 2) {
            const double cos_max = std::cos(options.hbond_angle_deg * 3.141592653589793 / 180.0);
            const PairTest test{frame, graph.mode == "hbond", cutoff, cos_max};
            bonds = GridScan(frame, test, order.local).run();
        }
    }
    const UpperRows rows = sort_pairs(n, bonds);
    bonds.clear();
    bonds.shrink_to_fit();
    graph.edges = oxygen_edges(order.nodes, rows);
    graph.adjacency = adjacency_from_rows(std::move(order.nodes), rows);
    return graph;
}

}  // namespace tkz_cpp
