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

// Symmetric CSR over `nodes` from local pairs (a < b, any order): a counting
// sort scatters both directions, each (short) row is sorted and repeats are
// dropped.
Adjacency adjacency_from_pairs(std::vector<int> nodes, const std::vector<LocalPair>& pairs) {
    // Row offsets are 32-bit: refuse rather than wrap around.
    if (pairs.size() > static_cast<std::size_t>(std::numeric_limits<int>::max() / 2))
        throw std::length_error("bond graph has too many bonds for its adjacency");
    Adjacency adj;
    adj.nodes = std::move(nodes);
    const int n = adj.node_count();
    adj.offsets.assign(static_cast<std::size_t>(n) + 1, 0);
    for (const LocalPair& p : pairs) {
        ++adj.offsets[static_cast<std::size_t>(p.first) + 1];
        ++adj.offsets[static_cast<std::size_t>(p.second) + 1];
    }
    for (int k = 0; k < n; ++k) adj.offsets[k + 1] += adj.offsets[k];
    adj.neighbors.resize(2 * pairs.size());
    {
        std::vector<int> fill(adj.offsets.begin(), adj.offsets.end() - 1);
        for (const LocalPair& p : pairs) {
            adj.neighbors[fill[p.first]++] = p.second;
            adj.neighbors[fill[p.second]++] = p.first;
        }
    }
    int out = 0;
    int begin = 0;
    for (int a = 0; a < n; ++a) {
        const int end = adj.offsets[a + 1];
        sort_small(adj.neighbors.data() + begin, adj.neighbors.data() + end);
        adj.offsets[a] = out;
        for (int k = begin; k < end; ++k)
            if (k == begin || adj.neighbors[k] != adj.neighbors[k - 1]) adj.neighbors[out++] = adj.neighbors[k];
        begin = end;
    }
    adj.offsets[n] = out;
    adj.neighbors.resize(static_cast<std::size_t>(out));
    return adj;
}

// The bonds (first < second, oxygen indices) in ascending order: the larger
// neighbours of every row, rows ascending.
std::vector<std::pair<int, int>> edges_of(const Adjacency& adj) {
    std::vector<std::pair<int, int>> edges;
    edges.reserve(adj.neighbors.size() / 2);
    for (int a = 0; a < adj.node_count(); ++a)
        for (const int* b = std::upper_bound(adj.begin(a), adj.end(a), a); b != adj.end(a); ++b)
            edges.emplace_back(adj.nodes[a], adj.nodes[*b]);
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

// std::nearbyint in the default rounding mode (nearest, ties to even), inline:
// below 2^52, adding and removing 2^52 leaves exactly the rounded magnitude;
// larger magnitudes, infinities and NaN are returned as they are, and the sign
// (also of a zero) is kept.
inline double round_half_even(double q) {
    constexpr double two52 = 4503599627370496.0;
    const double a = std::fabs(q);
    if (!(a < two52)) return q;
    return std::copysign((a + two52) - two52, q);
}

// minimum_image with the inline rounding: bit for bit the same displacement.
inline Vec3 nearest_image(Vec3 d, const PeriodicBox& box) {
    if (!box.enabled) return d;
    if (box.periodic[0]) d.x -= box.lengths[0] * round_half_even(d.x / box.lengths[0]);
    if (box.periodic[1]) d.y -= box.lengths[1] * round_half_even(d.y / box.lengths[1]);
    if (box.periodic[2]) d.z -= box.lengths[2] * round_half_even(d.z / box.lengths[2]);
    return d;
}

// floor for binning arithmetic, without the library call in the usual range.
inline double fast_floor(double t) {
    if (!(std::fabs(t) < 4.0e15)) return std::floor(t);
    const double f = static_cast<double>(static_cast<std::int64_t>(t));
    return f > t ? f - 1.0 : f;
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
        const Vec3 d = nearest_image(oxygen_j - oxygen_i, frame.box);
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
    double inverse = 0.0;     // 1 / length
    double origin = 0.0;      // lowest coordinate (other axes)
    double width = 1.0;       // fine cell width (other axes)
    std::int64_t fine_cells = 1;
    // Optional compression of the fine cells (other axes): sorted occupied fine
    // cells and their compressed index; empty when not compressed.
    std::vector<std::int64_t> occupied;
    std::vector<std::int64_t> compressed;
    std::int64_t group = 1;   // coarsening: fine (or compressed) cells per cell

    // Coordinate used for binning and the prefilter: wrapped into [0, L) on a
    // wrapped axis, unchanged otherwise. Always a finite number: where x / L
    // is out of the fast path's range (a coordinate far out, or a box so small
    // that 1 / L overflows) the exact remainder is taken instead.
    double place(double x) const {
        if (!wrap) return x;
        const double q = x * inverse;
        double w;
        if (std::fabs(q) < 4.0e15) {
            w = x - fast_floor(q) * length;
        } else {
            w = std::fmod(x, length);
            if (w < 0.0) w += length;
        }
        if (w >= length || !std::isfinite(w)) w = 0.0;
        return w;
    }
    std::int64_t fine_index(double x) const {
        const double t = fast_floor((x - origin) / width);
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
            // placed / length, not placed * inverse: 1 / length may overflow.
            const double t = fast_floor(placed / length * cells);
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

class GridScan {
public:
    GridScan(const Frame& frame, const PairTest& test, const std::vector<int>& local, const CancelFlag& cancel)
        : frame_(frame), test_(test), local_(local), cancel_(cancel) {}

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
    const CancelFlag& cancel_;
    std::vector<int> grid_;      // water positions binned into the grid
    std::vector<int> outliers_;  // finite waters too far out for the grid's error bounds
    std::vector<char> is_outlier_;
    std::array<GridAxis, 3> axes_;
    double prefilter_ = 0.0;     // squared reach of the prefilter
    std::array<double, 3> mask_{1.0, 1.0, 1.0};
    std::vector<int> cell_start_;
    // Grid waters in cell order: binning coordinates (wrapped where the axis
    // wraps), exact oxygen positions and water positions.
    std::vector<double> gx_, gy_, gz_;
    std::vector<Vec3> exact_;
    std::vector<int> water_;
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
                axis.inverse = 1.0 / axis.length;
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
        const std::size_t count = grid_.size();
        std::vector<double> placed(3 * count);
        std::vector<int> cell_of(count);
        cell_start_.assign(cells + 1, 0);
        for (std::size_t g = 0; g < count; ++g) {
            const Vec3& p = oxygen(grid_[g]);
            const double x = ax.place(p.x);
            const double y = ay.place(p.y);
            const double z = az.place(p.z);
            placed[3 * g] = x;
            placed[3 * g + 1] = y;
            placed[3 * g + 2] = z;
            const std::size_t c =
                (static_cast<std::size_t>(ax.cell(x)) * ay.cells + ay.cell(y)) * az.cells + az.cell(z);
            cell_of[g] = static_cast<int>(c);
            ++cell_start_[c + 1];
        }
        for (std::size_t c = 0; c < cells; ++c) cell_start_[c + 1] += cell_start_[c];
        gx_.resize(count);
        gy_.resize(count);
        gz_.resize(count);
        exact_.resize(count);
        water_.resize(count);
        std::vector<int> fill(cell_start_.begin(), cell_start_.end() - 1);
        for (std::size_t g = 0; g < count; ++g) {
            const int slot = fill[cell_of[g]]++;
            gx_[slot] = placed[3 * g];
            gy_[slot] = placed[3 * g + 1];
            gz_[slot] = placed[3 * g + 2];
            exact_[slot] = oxygen(grid_[g]);
            water_[slot] = grid_[g];
        }
    }

    void test_slots(int p, int q) {
        if (water_[p] < water_[q]) record(water_[p], water_[q], exact_[p], exact_[q]);
        else record(water_[q], water_[p], exact_[q], exact_[p]);
    }

    // Pairs of slot p with the slots [q_begin, q_end), whose cell is shifted by
    // (sx, sy, sz) to its image next to p's cell. A cheap lower bound comes
    // first: the binning coordinates give the distance to within the error
    // margins, or else the pair is more than a cutoff apart on a wrapped axis
    // anyway. An axis with a single wrapped cell gives no bound (its binning
    // difference can be a box length off the nearest image) and is masked out.
    void scan_range(int p, int q_begin, int q_end, double sx, double sy, double sz) {
        const double x = gx_[p] - sx;
        const double y = gy_[p] - sy;
        const double z = gz_[p] - sz;
        const double mx = mask_[0];
        const double my = mask_[1];
        const double mz = mask_[2];
        const double reach = prefilter_;
        for (int q = q_begin; q < q_end; ++q) {
            const double dx = (gx_[q] - x) * mx;
            const double dy = (gy_[q] - y) * my;
            const double dz = (gz_[q] - z) * mz;
            if ((dx * dx + dy * dy) + dz * dz <= reach) test_slots(p, q);
        }
    }

    void scan_block(int a_begin, int a_end, int b_begin, int b_end, double sx, double sy, double sz) {
        if (b_begin == b_end) return;
        for (int p = a_begin; p < a_end; ++p) {
            cancel_.check();
            scan_range(p, b_begin, b_end, sx, sy, sz);
        }
    }

    // Every unordered pair of neighbouring cells once: the cell itself, the next
    // cell along z, and the three z-neighbours in the columns (0, +1), (+1, -1),
    // (+1, 0) and (+1, +1), which lie next to each other in cell order.
    void scan_cells() {
        const GridAxis& ax = axes_[0];
        const GridAxis& ay = axes_[1];
        const GridAxis& az = axes_[2];
        for (int k = 0; k < 3; ++k) mask_[k] = (axes_[k].wrap && axes_[k].cells == 1) ? 0.0 : 1.0;
        struct Column { int dx, dy; };
        std::vector<Column> columns;
        for (int dx = 0; dx <= 1; ++dx)
            for (int dy = -1; dy <= 1; ++dy) {
                if (dx == 0 && dy <= 0) continue;
                if ((dx != 0 && ax.cells == 1) || (dy != 0 && ay.cells == 1)) continue;
                columns.push_back({dx, dy});
            }
        // Neighbour along one axis: cell index and image shift, or -1 off an open grid.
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
        const int nz = az.cells;
        const double lz = az.wrap ? az.length : 0.0;
        auto start = [&](std::size_t column, int iz) { return cell_start_[column + static_cast<std::size_t>(iz)]; };
        for (int ix = 0; ix < ax.cells; ++ix) {
            for (int iy = 0; iy < ay.cells; ++iy) {
                const std::size_t column = (static_cast<std::size_t>(ix) * ay.cells + iy) * nz;
                for (int iz = 0; iz < nz; ++iz) {
                    const int a_begin = start(column, iz);
                    const int a_end = start(column, iz + 1);
                    if (a_begin == a_end) continue;
                    for (int p = a_begin; p < a_end; ++p) {
                        cancel_.check();
                        scan_range(p, p + 1, a_end, 0.0, 0.0, 0.0);
                    }
                    if (nz > 1) {
                        if (iz + 1 < nz) scan_block(a_begin, a_end, start(column, iz + 1), start(column, iz + 2), 0.0, 0.0, 0.0);
                        else if (az.wrap) scan_block(a_begin, a_end, start(column, 0), start(column, 1), 0.0, 0.0, lz);
                    }
                    for (const Column& c : columns) {
                        double sx, sy;
                        const int bx = step(ax, ix, c.dx, sx);
                        if (bx < 0) continue;
                        const int by = step(ay, iy, c.dy, sy);
                        if (by < 0) continue;
                        const std::size_t other = (static_cast<std::size_t>(bx) * ay.cells + by) * nz;
                        int lo = iz - 1;
                        int hi = iz + 1;
                        if (nz == 1) {
                            lo = hi = 0;
                        } else {
                            if (lo < 0) {
                                if (az.wrap) scan_block(a_begin, a_end, start(other, nz - 1), start(other, nz), sx, sy, -lz);
                                lo = 0;
                            }
                            if (hi >= nz) {
                                if (az.wrap) scan_block(a_begin, a_end, start(other, 0), start(other, 1), sx, sy, lz);
                                hi = nz - 1;
                            }
                        }
                        scan_block(a_begin, a_end, start(other, lo), start(other, hi + 1), sx, sy, 0.0);
                    }
                }
            }
        }
    }

    // Waters far out (outliers) are compared with the waters near them only,
    // found in a grid of their own per band of magnitude. For a pair whose
    // larger coordinate magnitude is at most M, the computed minimum-image
    // displacement differs on every axis from the exact difference of the
    // waters' exact remainders modulo the box (periodic axes) or of their raw
    // coordinates (other axes) by less than 2^-50 (M + L + cutoff); a bonded
    // pair is therefore within the cutoff plus that on every axis, and cells
    // wider than that by the binning's own rounding (the bound used is 2^-46),
    // searched one cell around, hold every partner.
    // Each band costs one sort of the grid's waters, so the scan is linear in
    // the waters times the number of bands (at most 128: eight binary orders
    // of magnitude each), not quadratic in the outliers.
    struct BandKey {
        std::int64_t k[3];
        int water;
        bool operator<(const BandKey& o) const {
            if (k[0] != o.k[0]) return k[0] < o.k[0];
            if (k[1] != o.k[1]) return k[1] < o.k[1];
            if (k[2] != o.k[2]) return k[2] < o.k[2];
            return water < o.water;
        }
    };

    struct BandAxis {
        bool periodic = false;
        double length = 0.0;     // periodic: the box length
        double origin = 0.0;     // other axes: lowest coordinate
        double width = 0.0;      // cell width; infinite: a single cell
        std::int64_t cells = 1;  // periodic: cells around the box (1: a single cell)

        std::int64_t key(double x) const {
            if (periodic) {
                if (cells == 1) return 0;
                double w = std::fmod(x, length);
                if (w < 0.0) w += length;
                const double t = std::floor(w / length * static_cast<double>(cells));
                if (!(t > 0.0)) return 0;
                return t >= static_cast<double>(cells - 1) ? cells - 1 : static_cast<std::int64_t>(t);
            }
            if (!std::isfinite(width)) return 0;
            const double t = std::floor((x - origin) / width);
            return t > 0.0 ? static_cast<std::int64_t>(std::min(t, 4.0e18)) : 0;
        }
        // The cells one step around `k`, without repeats.
        int around(std::int64_t k, std::int64_t out[3]) const {
            if (periodic && cells < 3) {
                out[0] = 0;
                return 1;
            }
            int count = 0;
            for (std::int64_t d = -1; d <= 1; ++d) {
                std::int64_t c = k + d;
                if (periodic) c = (c + cells) % cells;
                else if (c < 0) continue;
                out[count++] = c;
            }
            return count;
        }
    };

    static double magnitude(const Vec3& p) { return std::max({std::fabs(p.x), std::fabs(p.y), std::fabs(p.z)}); }

    static int band_of(double m) { return std::max(0, std::ilogb(m) / 8 + 128); }

    void scan_outliers() {
        if (outliers_.empty()) return;
        std::vector<std::pair<int, int>> far;  // (band, water), ascending
        far.reserve(outliers_.size());
        for (int o : outliers_) far.emplace_back(band_of(magnitude(oxygen(o))), o);
        std::sort(far.begin(), far.end());
        std::vector<int> band_of_water(frame_.waters.size(), -1);
        for (const auto& f : far) band_of_water[f.second] = f.first;

        std::vector<BandKey> keys;
        std::size_t first = 0;
        while (first < far.size()) {
            const int band = far[first].first;
            std::size_t last = first;
            while (last < far.size() && far[last].first == band) ++last;
            // Every water the band's outliers meet, and the largest magnitude among them.
            std::vector<int> members(grid_);
            for (std::size_t f = 0; f < last; ++f) members.push_back(far[f].second);
            double top = 0.0;
            for (int w : members) top = std::max(top, magnitude(oxygen(w)));
            std::array<BandAxis, 3> axes = band_axes(top, members);

            keys.clear();
            keys.reserve(members.size());
            for (int w : members) {
                cancel_.check();
                const Vec3& p = oxygen(w);
                keys.push_back({{axes[0].key(p.x), axes[1].key(p.y), axes[2].key(p.z)}, w});
            }
            std::sort(keys.begin(), keys.end());
            for (std::size_t f = first; f < last; ++f) {
                cancel_.check();
                const int o = far[f].second;
                const Vec3& p = oxygen(o);
                std::int64_t near[3][3];
                const int count[3] = {axes[0].around(axes[0].key(p.x), near[0]),
                                      axes[1].around(axes[1].key(p.y), near[1]),
                                      axes[2].around(axes[2].key(p.z), near[2])};
                for (int a = 0; a < count[0]; ++a)
                    for (int b = 0; b < count[1]; ++b)
                        for (int c = 0; c < count[2]; ++c) {
                            const BandKey lo{{near[0][a], near[1][b], near[2][c]}, std::numeric_limits<int>::min()};
                            for (auto it = std::lower_bound(keys.begin(), keys.end(), lo);
                                 it != keys.end() && it->k[0] == lo.k[0] && it->k[1] == lo.k[1] &&
                                 it->k[2] == lo.k[2];
                                 ++it) {
                                const int j = it->water;
                                // Pairs of two outliers of one band once; lower bands' outliers and
                                // grid waters are met only from here.
                                if (j == o || (band_of_water[j] == band && j < o)) continue;
                                if (o < j) record(o, j, p, oxygen(j));
                                else record(j, o, oxygen(j), p);
                            }
                        }
            }
            first = last;
        }
    }

    std::array<BandAxis, 3> band_axes(double top, const std::vector<int>& members) const {
        std::array<BandAxis, 3> axes;
        for (int k = 0; k < 3; ++k) {
            BandAxis& axis = axes[k];
            const double length = periodic(k) ? frame_.box.lengths[k] : 0.0;
            const double bound = std::ldexp(std::min(top, std::numeric_limits<double>::max() / 4) + length +
                                                test_.cutoff,
                                            -46);
            const double reach = test_.cutoff * (1.0 + std::ldexp(1.0, -46)) + bound;
            if (periodic(k)) {
                axis.periodic = true;
                axis.length = length;
                const double cells = std::floor(length / reach);
                axis.cells = cells >= 3.0 ? static_cast<std::int64_t>(std::min(cells, 1073741824.0)) : 1;
                continue;
            }
            double lo = std::numeric_limits<double>::infinity();
            double hi = -lo;
            for (int w : members) {
                const double x = coordinate(oxygen(w), k);
                lo = std::min(lo, x);
                hi = std::max(hi, x);
            }
            axis.origin = lo;
            // At most 2^40 cells across the data: wider cells still hold every partner.
            const double span = hi - lo;
            axis.width = std::isfinite(span) ? std::max(reach, std::ldexp(span, -40)) : span;
        }
        return axes;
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
    return adjacency_from_pairs(std::move(lookup.nodes), local);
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

BondGraph build_bond_graph(const Frame& frame, const AnalysisOptions& options, const CancelFlag& cancel) {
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
            bonds = GridScan(frame, test, order.local, cancel).run();
        }
    }
    graph.adjacency = adjacency_from_pairs(std::move(order.nodes), bonds);
    graph.edges = edges_of(graph.adjacency);
    return graph;
}

}  // namespace tkz_cpp
