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
#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <new>
#include <stdexcept>
#include <string>

#include "core/options.hpp"
#include "core/thread_pool.hpp"
#include "core/work_array.hpp"

namespace tkz_cpp {

const char* const kDenseNetworkHint =
    ": the bond network is far denser than water's (likely a bond cutoff in \u00c5 instead of nm, or another "
    "unit slip)";

namespace {

using LocalPair = std::pair<int, int>;

// Orders a and b without a branch (min and max compile to conditional moves).
inline void order_two(int& a, int& b) {
    const int low = std::min(a, b);
    b = std::max(a, b);
    a = low;
}

// Sorts a row of the adjacency: rows of up to four (most rows of a water
// network) by sorting networks, without branches that depend on the values;
// longer ones by insertion, or std::sort beyond 16.
void sort_small(int* first, int* last) {
    const std::ptrdiff_t n = last - first;
    int* const r = first;
    switch (n) {
        case 0:
        case 1:
            return;
        case 2:
            order_two(r[0], r[1]);
            return;
        case 3:
            order_two(r[0], r[1]);
            order_two(r[1], r[2]);
            order_two(r[0], r[1]);
            return;
        case 4:
            order_two(r[0], r[1]);
            order_two(r[2], r[3]);
            order_two(r[0], r[2]);
            order_two(r[1], r[3]);
            order_two(r[1], r[2]);
            return;
        default:
            break;
    }
    if (n <= 16) {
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

// Bonds found by the scans, in chunks (one per range of work) whose
// concatenation is the list a serial scan gives.
using BondChunks = std::vector<std::vector<LocalPair>>;

// Bonds per water that the cutoff scans may find, on average over the
// frame's waters. A water network has about two (four neighbours), and even
// an O-O cutoff of 0.6 nm in liquid water gives about 15; 64 per water means
// some 128 oxygens within the cutoff of every water, a cutoff of about 1 nm
// in water. A frame beyond it ends with the unit-slip error before its bonds
// fill the memory; a frame of fewer than 130 waters never reaches it.
constexpr std::int64_t kMaxBondsPerWater = 64;
// Bonds a range finds before it adds them to the shared count.
constexpr std::size_t kBondsPerPublish = 4096;

[[noreturn]] void too_many_bonds(std::int64_t waters) {
    throw std::invalid_argument("bond graph stopped at " + std::to_string(kMaxBondsPerWater) + " bonds per water (" +
                                std::to_string(kMaxBondsPerWater * waters) + " bonds for " + std::to_string(waters) +
                                " waters)" + kDenseNetworkHint);
}

// The bonds of one range of a scan as they are found, and how many of them
// the shared count has.
struct FoundBonds {
    std::vector<LocalPair> pairs;
    std::size_t published = 0;
};

// The bonds of all ranges of a scan together, against the bound. Counts only
// grow, so a scan stops early only when its full count would be beyond the
// bound too: the outcome does not depend on the threads.
class BondBound {
public:
    explicit BondBound(std::int64_t waters) : waters_(waters), max_(kMaxBondsPerWater * waters) {}
    // Adds the range's bonds found since its last call; throws beyond the bound.
    void publish(FoundBonds& found) {
        const auto added = static_cast<std::int64_t>(found.pairs.size() - found.published);
        found.published = found.pairs.size();
        if (total_.fetch_add(added, std::memory_order_relaxed) + added > max_) too_many_bonds(waters_);
    }
    void poll(FoundBonds& found) {
        if (found.pairs.size() - found.published >= kBondsPerPublish) publish(found);
    }

private:
    std::int64_t waters_;
    std::int64_t max_;
    std::atomic<std::int64_t> total_{0};
};

constexpr std::size_t kNodesPerTask = 1 << 15;
// Fewest nodes of a range when a pass runs on several threads.
constexpr std::size_t kMinNodesPerTask = 2048;
// A pass over fewer nodes (waters, cells) than this, or a scatter of fewer
// pairs, takes a few microseconds: it runs on the calling thread, since handing
// it to helpers costs about as much.
constexpr std::size_t kSmallPass = 8192;

// Nodes (or waters, cells) per range of a pass over `n` of them: on several
// threads about four ranges per thread, so that a frame of a few ranges of
// kNodesPerTask still spreads over every thread; one range for a small pass;
// on one thread, kNodesPerTask (how often the pass polls cancellation).
// Ranges never change a result.
std::size_t node_grain(std::size_t n, int threads) {
    if (threads <= 1) return kNodesPerTask;
    if (n < kSmallPass) return std::max<std::size_t>(n, 1);
    return balanced_grain(n, threads, 4, kMinNodesPerTask, kNodesPerTask);
}

// Below this many waters a bond graph is built on one thread: the cell scan
// takes some 0.1 ms there and handing it to helpers costs about what it saves.
// Measured with bench/bench_front.py (graph stage, taskset -c 0-3, fastest of
// 5 x 20; ms on 1 / 2 / 4 threads, built on them all): 736 waters hbond
// 0.109 / 0.121 / 0.101, oo 0.085 / 0.097 / 0.086; 1,472 hbond 0.322 / 0.252
// / 0.197, oo 0.256 / 0.266 / 0.169; 2,944 hbond 0.622 / 0.557 / 0.427.
// Passes over fewer than kSmallPass nodes run on one thread anyway.
constexpr std::size_t kSerialGraphWaters = 1024;

int graph_threads(int threads, std::size_t waters) {
    return waters < kSerialGraphWaters ? 1 : std::max(threads, 1);
}
constexpr std::size_t kPairsPerTask = 1 << 14;

// offsets[0] = 0 and offsets[k + 1] = offsets[k] + count(k) for k < n, in
// blocks on all threads: the blocks' sums first, then each block from its
// start. `count(k)` is read once per pass, so it may be reset by `after(k,
// offset)`, which the second pass calls with every offset it writes.
template <typename Count, typename Offsets, typename After>
void prefix_sums(std::size_t n, const Count& count, Offsets& offsets, const After& after, int threads,
                 const CancelFlag& cancel) {
    const std::size_t grain = node_grain(n, threads);
    const std::size_t blocks = (n + grain - 1) / grain;
    std::vector<std::int64_t> block_start(blocks + 1, 0);
    parallel_ranges(n, grain, threads, cancel, [&](std::size_t begin, std::size_t end, int) {
        std::int64_t sum = 0;
        for (std::size_t k = begin; k < end; ++k) sum += count(k);
        block_start[begin / grain + 1] = sum;
    });
    for (std::size_t b = 0; b < blocks; ++b) block_start[b + 1] += block_start[b];
    offsets[0] = 0;
    parallel_ranges(n, grain, threads, cancel, [&](std::size_t begin, std::size_t end, int) {
        int at = static_cast<int>(block_start[begin / grain]);
        for (std::size_t k = begin; k < end; ++k) {
            const int c = count(k);
            after(k, at);
            at += c;
            offsets[k + 1] = at;
        }
    });
}

// Consecutive runs of chunks, at most `threads` and with about equal pairs:
// chunk c belongs to run r when first[r] <= c < first[r + 1].
std::vector<std::size_t> chunk_runs(const BondChunks& chunks, std::size_t pairs, int threads) {
    const std::size_t runs = std::max<std::size_t>(1, std::min<std::size_t>(static_cast<std::size_t>(threads),
                                                                            chunks.size()));
    std::vector<std::size_t> first{0};
    std::size_t seen = 0;
    for (std::size_t c = 0; c < chunks.size(); ++c) {
        seen += chunks[c].size();
        // Run r ends once it holds its share (r + 1) * pairs / runs.
        if (first.size() < runs && seen * runs >= first.size() * pairs && c + 1 < chunks.size()) first.push_back(c + 1);
    }
    while (first.size() < runs + 1) first.push_back(chunks.size());
    first.back() = chunks.size();
    return first;
}

// Symmetric CSR over `nodes` from local pairs (a < b, any order): a counting
// sort scatters both directions, each (short) row is sorted and repeats are
// dropped. With several threads the chunks are cut into runs, one per thread,
// and each run counts its pairs per node in a row of counts of its own (no
// shared counters); a node's row in the CSR holds the runs' parts one after
// the other. Rows are sorted, so the order in which a row is filled never
// shows. `edges`, when given, is value-initialised to one entry per pair
// beside the first pass (for edges_of).
Adjacency adjacency_from_pairs(std::vector<int> nodes, const BondChunks& chunks, int threads,
                               const CancelFlag& cancel, std::vector<std::pair<int, int>>* edges = nullptr) {
    std::size_t pairs = 0;
    for (const auto& chunk : chunks) pairs += chunk.size();
    // Row offsets are 32-bit: refuse rather than wrap around.
    if (pairs > static_cast<std::size_t>(std::numeric_limits<int>::max() / 2))
        throw std::length_error("bond graph has too many bonds for its adjacency");
    Adjacency adj;
    adj.nodes = std::move(nodes);
    const std::size_t n = adj.nodes.size();
    const std::size_t grain = node_grain(n, threads);
    const std::vector<std::size_t> runs = chunk_runs(chunks, pairs, pairs < kSmallPass ? 1 : threads);
    const std::size_t run_count = runs.size() - 1;
    // Per run and node: the run's pairs at the node, then the next free place
    // of its part of the node's row. Run 0's count ends as the row's length
    // without repeats.
    WorkArray<int> next(run_count * n);
    parallel_ranges(n, grain, threads, cancel, [&](std::size_t begin, std::size_t end, int) {
        for (std::size_t r = 0; r < run_count; ++r) std::fill(next.data() + r * n + begin, next.data() + r * n + end, 0);
    });
    std::vector<std::function<void()>> sides{[&] { adj.neighbors.resize(2 * pairs); },
                                              [&] { adj.offsets.resize(n + 1); }};
    if (edges != nullptr) sides.emplace_back([&] { edges->resize(pairs); });
    parallel_ranges_beside(sides, run_count, 1, threads, cancel, [&](std::size_t r, std::size_t, int) {
        int* const count = next.data() + r * n;
        for (std::size_t c = runs[r]; c < runs[r + 1]; ++c) {
            cancel.check();
            for (const LocalPair& p : chunks[c]) {
                ++count[static_cast<std::size_t>(p.first)];
                ++count[static_cast<std::size_t>(p.second)];
            }
        }
    });
    auto degree = [&](std::size_t k) {
        int sum = 0;
        for (std::size_t r = 0; r < run_count; ++r) sum += next[r * n + k];
        return sum;
    };
    auto row_start = [&](std::size_t k, int at) {
        for (std::size_t r = 0; r < run_count; ++r) {
            const int c = next[r * n + k];
            next[r * n + k] = at;
            at += c;
        }
    };
    if (run_count == 1) {
        prefix_sums(
            n, [&](std::size_t k) { return next[k]; }, adj.offsets, [&](std::size_t k, int at) { next[k] = at; },
            threads, cancel);
    } else {
        prefix_sums(n, degree, adj.offsets, row_start, threads, cancel);
    }
    parallel_ranges(run_count, 1, threads, cancel, [&](std::size_t r, std::size_t, int) {
        int* const out = adj.neighbors.data();
        int* const place = next.data() + r * n;
        for (std::size_t c = runs[r]; c < runs[r + 1]; ++c) {
            cancel.check();
            for (const LocalPair& p : chunks[c]) {
                out[place[static_cast<std::size_t>(p.first)]++] = p.second;
                out[place[static_cast<std::size_t>(p.second)]++] = p.first;
            }
        }
    });
    std::atomic<bool> repeats{false};
    parallel_ranges(n, grain, threads, cancel, [&](std::size_t begin, std::size_t end, int) {
        bool any = false;
        for (std::size_t a = begin; a < end; ++a) {
            int* const row = adj.neighbors.data() + adj.offsets[a];
            const int length = adj.offsets[a + 1] - adj.offsets[a];
            sort_small(row, row + length);
            int kept = 0;
            for (int k = 0; k < length; ++k)
                if (k == 0 || row[k] != row[k - 1]) row[kept++] = row[k];
            next[a] = kept;
            any = any || kept != length;
        }
        if (any) repeats.store(true, std::memory_order_relaxed);
    });
    if (repeats.load()) {
        // Rows shrank: move them together (given pairs with repeats only).
        int out = 0;
        for (std::size_t a = 0; a < n; ++a) {
            const int begin = adj.offsets[a];
            const int kept = next[a];
            adj.offsets[a] = out;
            for (int k = 0; k < kept; ++k) adj.neighbors[out + k] = adj.neighbors[begin + k];
            out += kept;
        }
        adj.offsets[n] = out;
        adj.neighbors.resize(static_cast<std::size_t>(out));
    }
    return adj;
}

// The bonds (first < second, oxygen indices) in ascending order: the larger
// neighbours of every row, rows ascending. With several threads, ranges of
// rows are counted, then written at their place into `edges`, which holds at
// least one entry per bond already and is cut to their number.
void edges_of(const Adjacency& adj, std::vector<std::pair<int, int>>& edges, int threads, const CancelFlag& cancel) {
    const std::size_t n = static_cast<std::size_t>(adj.node_count());
    if (threads <= 1 || n < kSmallPass) {
        edges.clear();
        edges.reserve(adj.neighbors.size() / 2);
        for (int a = 0; a < adj.node_count(); ++a)
            for (const int* b = std::upper_bound(adj.begin(a), adj.end(a), a); b != adj.end(a); ++b)
                edges.emplace_back(adj.nodes[a], adj.nodes[*b]);
        return;
    }
    const std::size_t grain = node_grain(n, threads);
    const std::size_t ranges = (n + grain - 1) / grain;
    std::vector<std::size_t> first(ranges + 1, 0);
    parallel_ranges(n, grain, threads, cancel, [&](std::size_t begin, std::size_t end, int) {
        std::size_t count = 0;
        for (std::size_t a = begin; a < end; ++a) {
            const int row = static_cast<int>(a);
            count += static_cast<std::size_t>(adj.end(row) - std::upper_bound(adj.begin(row), adj.end(row), row));
        }
        first[begin / grain + 1] = count;
    });
    for (std::size_t r = 0; r < ranges; ++r) first[r + 1] += first[r];
    if (first[ranges] > edges.size()) throw std::logic_error("bond graph has more bonds than pairs");
    edges.resize(first[ranges]);
    parallel_ranges(n, grain, threads, cancel, [&](std::size_t begin, std::size_t end, int) {
        std::size_t at = first[begin / grain];
        for (std::size_t a = begin; a < end; ++a) {
            const int row = static_cast<int>(a);
            for (const int* b = std::upper_bound(adj.begin(row), adj.end(row), row); b != adj.end(row); ++b)
                edges[at++] = {adj.nodes[a], adj.nodes[*b]};
        }
    });
}

std::string resolve_mode(const Frame& frame, const std::string& requested) {
    std::string mode = checked_bond_mode(requested);
    if (mode == "auto") {
        bool all_have_h = true;
        for (const Water& w : frame.waters) all_have_h = all_have_h && !w.hydrogens.empty();
        mode = (frame.waters.empty() || !all_have_h) ? "oo" : "hbond";
    }
    return mode;
}

// Sorted oxygens (the graph's nodes) and, per water position, its local index.
struct NodeOrder {
    std::vector<int> nodes;
    WorkArray<int> local;
};

NodeOrder order_nodes(const Frame& frame, int threads, const CancelFlag& cancel) {
    NodeOrder order;
    const std::size_t n = frame.waters.size();
    const int atoms = static_cast<int>(frame.positions.size());
    order.local = WorkArray<int>(n);
    const std::size_t grain = node_grain(n, threads);
    // Usually the oxygens ascend with the waters: checked in ranges on all
    // threads (local indices are then the positions), while the nodes are
    // value-initialised beside.
    std::atomic<bool> ascending{true};
    parallel_ranges_beside({[&] { order.nodes.resize(n); }}, n, grain, threads, cancel,
                           [&](std::size_t begin, std::size_t end, int) {
        bool up = true;
        for (std::size_t i = begin; i < end; ++i) {
            const int oxygen = frame.waters[i].oxygen;
            if (oxygen < 0 || oxygen >= atoms) throw std::logic_error("bond graph received an unchecked oxygen index");
            up = up && (i == 0 || frame.waters[i - 1].oxygen < oxygen);
            order.local[i] = static_cast<int>(i);
        }
        if (!up) ascending.store(false, std::memory_order_relaxed);
    });
    if (ascending.load()) {
        parallel_ranges(n, grain, threads, cancel, [&](std::size_t begin, std::size_t end, int) {
            for (std::size_t i = begin; i < end; ++i) order.nodes[i] = frame.waters[i].oxygen;
        });
        return order;
    }
    // Rank by a table over atom indices: linear in atoms, no comparison sort.
    std::vector<int> water_of_atom(frame.positions.size(), -1);
    for (std::size_t i = 0; i < n; ++i) {
        int& slot = water_of_atom[frame.waters[i].oxygen];
        if (slot >= 0) throw std::logic_error("bond graph received repeated oxygen indices");
        slot = static_cast<int>(i);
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

// floor for binning arithmetic, without the library call in the usual range.
inline double fast_floor(double t) {
    if (!(std::fabs(t) < 4.0e15)) return std::floor(t);
    const double f = static_cast<double>(static_cast<std::int64_t>(t));
    return f > t ? f - 1.0 : f;
}

// The O-H vectors of a water's first two hydrogens that donates_hbond can use
// (length above 1e-12), with their lengths: computed once per water by the
// same expressions, instead of once per candidate pair.
// An arm that a water lacks has length NaN, so that no comparison with it
// holds; one cache line per water.
struct alignas(64) HydrogenArms {
    Vec3 v[2];
    double length[2];

    bool donates(const Vec3& displacement, double distance, double cos_max) const {
        return dot(v[0], displacement) >= length[0] * distance * cos_max ||
               dot(v[1], displacement) >= length[1] * distance * cos_max;
    }
};

WorkArray<HydrogenArms> hydrogen_arms(const Frame& frame, int threads, const CancelFlag& cancel) {
    const std::size_t n = frame.waters.size();
    WorkArray<HydrogenArms> arms(n);
    const std::size_t grain = node_grain(n, threads);
    parallel_ranges(n, grain, threads, cancel, [&](std::size_t begin, std::size_t end, int) {
        for (std::size_t i = begin; i < end; ++i) {
            const Water& water = frame.waters[i];
            const std::size_t count = std::min<std::size_t>(water.hydrogens.size(), 2);
            const Vec3& oxygen = frame.positions[water.oxygen];
            // Written in place: a copy of a struct built beside would be read
            // back in wider loads than its fields were stored with.
            HydrogenArms& a = *new (&arms[i]) HydrogenArms();
            a.length[0] = a.length[1] = std::numeric_limits<double>::quiet_NaN();
            int kept = 0;
            for (std::size_t k = 0; k < count; ++k) {
                const Vec3 v = minimum_image(frame.positions[water.hydrogens[k]] - oxygen, frame.box);
                const double length = norm(v);
                if (!(length > 1e-12)) continue;
                a.v[kept] = v;
                a.length[kept] = length;
                ++kept;
            }
        }
    });
    return arms;
}

// The bond decision for water positions i < j; every scan goes through it.
// A pair bonds only when its distance is at most the cutoff, so NaN and
// infinite distances never bond. Mode "hbond" reads the waters' arms
// (hydrogen_arms), which decide exactly as donates_hbond.
struct PairTest {
    const Frame& frame;
    bool hbond;
    double cutoff;
    double cos_max;
    const HydrogenArms* arms = nullptr;

    bool bonded(int i, int j, const Vec3& oxygen_i, const Vec3& oxygen_j) const {
        const Vec3 d = minimum_image(oxygen_j - oxygen_i, frame.box);
        const double r = norm(d);
        if (!(r <= cutoff)) return false;
        if (!hbond) return true;
        return arms[i].donates(d, r, cos_max) || arms[j].donates(-d, r, cos_max);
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
    GridScan(const Frame& frame, const PairTest& test, const WorkArray<int>& local, int threads,
             const CancelFlag& cancel)
        : frame_(frame), test_(test), local_(local), threads_(threads), cancel_(cancel),
          bound_(static_cast<std::int64_t>(frame.waters.size())) {}

    BondChunks run() {
        classify();
        BondChunks chunks;
        if (grid_.size() >= 2) {
            build_axes();
            bin();
            chunks = scan_cells();
        }
        FoundBonds far;
        scan_outliers(far);
        bound_.publish(far);
        chunks.push_back(std::move(far.pairs));
        return chunks;
    }

private:
    const Frame& frame_;
    const PairTest& test_;
    const WorkArray<int>& local_;
    const int threads_;
    const CancelFlag& cancel_;
    mutable BondBound bound_;    // shared by the ranges of the scan
    WorkArray<int> grid_;        // water positions binned into the grid
    std::vector<int> outliers_;  // finite waters too far out for the grid's error bounds
    std::array<GridAxis, 3> axes_;
    double prefilter_ = 0.0;     // squared reach of the prefilter
    std::array<double, 3> mask_{1.0, 1.0, 1.0};
    WorkArray<int> cell_start_;
    // Grid waters in cell order: binning coordinates (wrapped where the axis
    // wraps), exact oxygen positions and water positions.
    WorkArray<double> gx_, gy_, gz_;
    WorkArray<Vec3> exact_;
    WorkArray<int> water_;

    static double coordinate(const Vec3& p, int k) { return k == 0 ? p.x : (k == 1 ? p.y : p.z); }
    const Vec3& oxygen(int i) const { return frame_.positions[frame_.waters[i].oxygen]; }
    bool periodic(int k) const { return frame_.box.enabled && frame_.box.periodic[k]; }

    void record(int i, int j, const Vec3& oi, const Vec3& oj, FoundBonds& out) const {
        if (!test_.bonded(i, j, oi, oj)) return;
        const int a = local_[i];
        const int b = local_[j];
        out.pairs.emplace_back(std::min(a, b), std::max(a, b));
    }

    // A water with a non-finite oxygen coordinate has a NaN or infinite
    // distance to every water and never bonds. Waters far beyond the box (or,
    // without a box, absurdly far out) would loosen the grid's rounding bounds;
    // they are compared with every water directly instead.
    void classify() {
        const std::size_t n = frame_.waters.size();
        std::array<double, 3> limit{};
        for (int k = 0; k < 3; ++k) {
            const double scale = periodic(k) ? std::max(frame_.box.lengths[k], test_.cutoff) : test_.cutoff;
            limit[k] = std::ldexp(scale, periodic(k) ? 20 : 40);
        }
        auto on_grid = [&](const Vec3& p) {
            return std::isfinite(p.x) && std::isfinite(p.y) && std::isfinite(p.z) && !(std::fabs(p.x) > limit[0]) &&
                   !(std::fabs(p.y) > limit[1]) && !(std::fabs(p.z) > limit[2]);
        };
        // Usually every water is on the grid: checked in ranges on all threads,
        // which write the grid on the way.
        grid_ = WorkArray<int>(n);
        const std::size_t grain = node_grain(n, threads_);
        std::atomic<bool> all{true};
        parallel_ranges(n, grain, threads_, cancel_, [&](std::size_t begin, std::size_t end, int) {
            bool every = true;
            for (std::size_t i = begin; i < end; ++i) {
                every = every && on_grid(oxygen(static_cast<int>(i)));
                grid_[i] = static_cast<int>(i);
            }
            if (!every) all.store(false, std::memory_order_relaxed);
        });
        if (all.load()) return;
        std::vector<int> grid;
        grid.reserve(n);
        for (std::size_t w = 0; w < n; ++w) {
            const int i = static_cast<int>(w);
            const Vec3& p = oxygen(i);
            if (!(std::isfinite(p.x) && std::isfinite(p.y) && std::isfinite(p.z))) continue;
            if (on_grid(p)) grid.push_back(i);
            else outliers_.push_back(i);
        }
        grid_ = WorkArray<int>(grid.size());
        std::copy(grid.begin(), grid.end(), grid_.begin());
    }

    // Lowest and highest coordinate and largest magnitude of the grid waters
    // per axis. Ranges of waters on all threads, combined in water order: the
    // same folds as one pass (min and max keep the first of equal values).
    struct Extent {
        double lo = std::numeric_limits<double>::infinity();
        double hi = -std::numeric_limits<double>::infinity();
        double largest = 0.0;
    };

    std::array<Extent, 3> extents() const {
        const std::size_t count = grid_.size();
        const std::size_t grain = node_grain(count, threads_);
        const std::size_t ranges = (count + grain - 1) / grain;
        std::vector<std::array<Extent, 3>> parts(ranges);
        parallel_ranges(count, grain, threads_, cancel_, [&](std::size_t begin, std::size_t end, int) {
            std::array<Extent, 3>& part = parts[begin / grain];
            for (std::size_t g = begin; g < end; ++g) {
                const Vec3& p = oxygen(grid_[g]);
                for (int k = 0; k < 3; ++k) {
                    const double x = coordinate(p, k);
                    Extent& e = part[k];
                    e.lo = std::min(e.lo, x);
                    e.hi = std::max(e.hi, x);
                    e.largest = std::max(e.largest, std::fabs(x));
                }
            }
        });
        std::array<Extent, 3> all;
        for (const auto& part : parts)
            for (int k = 0; k < 3; ++k) {
                all[k].lo = std::min(all[k].lo, part[k].lo);
                all[k].hi = std::max(all[k].hi, part[k].hi);
                all[k].largest = std::max(all[k].largest, part[k].largest);
            }
        return all;
    }

    std::vector<double> coordinates(int k) const {
        std::vector<double> xs;
        xs.reserve(grid_.size());
        for (int i : grid_) xs.push_back(coordinate(oxygen(i), k));
        return xs;
    }

    void build_axes() {
        const double cutoff = test_.cutoff;
        const std::array<Extent, 3> extent = extents();
        double reach = 0.0;  // sum of the per-axis error margins
        std::array<double, 3> width{};
        for (int k = 0; k < 3; ++k) {
            const double lo = extent[k].lo;
            const double largest = extent[k].largest;
            const double range = extent[k].hi - lo;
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
                if (!axes_[k].wrap && axes_[k].fine_cells > 1) counts[k] = compress_axis(axes_[k], coordinates(k));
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

    std::size_t cell_of(const Vec3& p) const {
        const GridAxis& ax = axes_[0];
        const GridAxis& ay = axes_[1];
        const GridAxis& az = axes_[2];
        return (static_cast<std::size_t>(ax.cell(ax.place(p.x))) * ay.cells + ay.cell(ay.place(p.y))) * az.cells +
               az.cell(az.place(p.z));
    }

    // Counting sort of the grid waters by cell, stable (water order within a
    // cell) on any number of threads, so the slots are those of one pass.
    void bin() {
        const GridAxis& ax = axes_[0];
        const GridAxis& ay = axes_[1];
        const GridAxis& az = axes_[2];
        const std::size_t cells = static_cast<std::size_t>(ax.cells) * ay.cells * az.cells;
        const std::size_t count = grid_.size();
        cell_start_ = WorkArray<int>(cells + 1);
        gx_ = WorkArray<double>(count);
        gy_ = WorkArray<double>(count);
        gz_ = WorkArray<double>(count);
        exact_ = WorkArray<Vec3>(count);
        water_ = WorkArray<int>(count);
        if (threads_ > 1 && count >= kSmallPass) bin_shared(cells);
        else bin_alone(cells);
    }

    void fill_slot(std::size_t slot, int i) {
        const Vec3& p = oxygen(i);
        gx_[slot] = axes_[0].place(p.x);
        gy_[slot] = axes_[1].place(p.y);
        gz_[slot] = axes_[2].place(p.z);
        new (&exact_[slot]) Vec3(p);
        water_[slot] = i;
    }

    // The passes run as tasks of their own (one thread, ranges of
    // kNodesPerTask, which poll cancellation): compiled apart from the scan,
    // they keep their values in registers.
    void bin_alone(std::size_t cells) {
        const std::size_t count = grid_.size();
        WorkArray<int> cell(count);
        std::vector<int> next(cells, 0);  // waters per cell, then the next free slot
        parallel_ranges(count, kNodesPerTask, 1, cancel_, [&](std::size_t begin, std::size_t end, int) {
            for (std::size_t g = begin; g < end; ++g) {
                const int c = static_cast<int>(cell_of(oxygen(grid_[g])));
                cell[g] = c;
                ++next[static_cast<std::size_t>(c)];
            }
        });
        int at = 0;
        for (std::size_t c = 0; c < cells; ++c) {
            cell_start_[c] = at;
            at += next[c];
            next[c] = cell_start_[c];
        }
        cell_start_[cells] = at;
        parallel_ranges(count, kNodesPerTask, 1, cancel_, [&](std::size_t begin, std::size_t end, int) {
            for (std::size_t g = begin; g < end; ++g)
                fill_slot(static_cast<std::size_t>(next[static_cast<std::size_t>(cell[g])]++), grid_[g]);
        });
    }

    // On several threads the sort runs in two stable rounds without shared
    // counters: ranges of waters sort them into slabs (runs of consecutive
    // cells), each range counting its own waters per slab; then each slab
    // sorts its waters into its cells and fills its own stretch of slots.
    void bin_shared(std::size_t cells) {
        const std::size_t count = grid_.size();
        const std::size_t grain = node_grain(count, threads_);
        const std::size_t ranges = (count + grain - 1) / grain;
        const std::size_t width = std::max<std::size_t>(1, (cells + 16 * threads_ - 1) / (16 * threads_));
        const std::size_t slabs = (cells + width - 1) / width;
        WorkArray<int> cell(count);
        WorkArray<int> by_slab(count);
        std::vector<int> place(ranges * slabs, 0);  // waters of range r in slab s, then their first place
        parallel_ranges(count, grain, threads_, cancel_, [&](std::size_t begin, std::size_t end, int) {
            int* const row = place.data() + begin / grain * slabs;
            for (std::size_t g = begin; g < end; ++g) {
                const std::size_t c = cell_of(oxygen(grid_[g]));
                cell[g] = static_cast<int>(c);
                ++row[c / width];
            }
        });
        std::vector<int> slab_start(slabs + 1, 0);
        int at = 0;
        for (std::size_t b = 0; b < slabs; ++b) {
            slab_start[b] = at;
            for (std::size_t r = 0; r < ranges; ++r) {
                const int n = place[r * slabs + b];
                place[r * slabs + b] = at;
                at += n;
            }
        }
        slab_start[slabs] = at;
        parallel_ranges(count, grain, threads_, cancel_, [&](std::size_t begin, std::size_t end, int) {
            int* const row = place.data() + begin / grain * slabs;
            for (std::size_t g = begin; g < end; ++g)
                by_slab[static_cast<std::size_t>(row[static_cast<std::size_t>(cell[g]) / width]++)] = static_cast<int>(g);
        });
        WorkArray<int> next(cells);
        parallel_ranges(slabs, 1, threads_, cancel_, [&](std::size_t b, std::size_t, int) {
            const std::size_t first = b * width;
            const std::size_t last = std::min(cells, first + width);
            std::fill(next.data() + first, next.data() + last, 0);
            for (int k = slab_start[b]; k < slab_start[b + 1]; ++k)
                ++next[static_cast<std::size_t>(cell[static_cast<std::size_t>(by_slab[static_cast<std::size_t>(k)])])];
            int slot = slab_start[b];
            for (std::size_t c = first; c < last; ++c) {
                cell_start_[c] = slot;
                slot += next[c];
                next[c] = cell_start_[c];
            }
            for (int k = slab_start[b]; k < slab_start[b + 1]; ++k) {
                const std::size_t g = static_cast<std::size_t>(by_slab[static_cast<std::size_t>(k)]);
                fill_slot(static_cast<std::size_t>(next[static_cast<std::size_t>(cell[g])]++), grid_[g]);
            }
        });
        cell_start_[cells] = static_cast<int>(count);
    }

    // Between two slots of a scan: cancellation and the bond bound.
    void poll(FoundBonds& out) const {
        cancel_.check();
        bound_.poll(out);
    }

    void test_slots(int p, int q, FoundBonds& out) const {
        if (water_[p] < water_[q]) record(water_[p], water_[q], exact_[p], exact_[q], out);
        else record(water_[q], water_[p], exact_[q], exact_[p], out);
    }

    // Pairs of slot p with the slots [q_begin, q_end), whose cell is shifted by
    // (sx, sy, sz) to its image next to p's cell. A cheap lower bound comes
    // first: the binning coordinates give the distance to within the error
    // margins, or else the pair is more than a cutoff apart on a wrapped axis
    // anyway. An axis with a single wrapped cell gives no bound (its binning
    // difference can be a box length off the nearest image) and is masked out.
    // The bound is taken without a branch per slot: the slots that pass are
    // gathered (in order) in blocks, then tested.
    void scan_range(int p, int q_begin, int q_end, double sx, double sy, double sz,
                    FoundBonds& out) const {
        const double* const gx = gx_.data();
        const double* const gy = gy_.data();
        const double* const gz = gz_.data();
        const double x = gx[p] - sx;
        const double y = gy[p] - sy;
        const double z = gz[p] - sz;
        const double mx = mask_[0];
        const double my = mask_[1];
        const double mz = mask_[2];
        const double reach = prefilter_;
        constexpr int kBlock = 64;
        int near[kBlock];
        for (int q0 = q_begin; q0 < q_end; q0 += kBlock) {
            const int q1 = std::min(q_end, q0 + kBlock);
            int found = 0;
            for (int q = q0; q < q1; ++q) {
                const double dx = (gx[q] - x) * mx;
                const double dy = (gy[q] - y) * my;
                const double dz = (gz[q] - z) * mz;
                near[found] = q;
                found += (dx * dx + dy * dy) + dz * dz <= reach;
            }
            for (int k = 0; k < found; ++k) test_slots(p, near[k], out);
        }
    }

    void scan_block(int a_begin, int a_end, int b_begin, int b_end, double sx, double sy, double sz,
                    FoundBonds& out) const {
        if (b_begin == b_end) return;
        for (int p = a_begin; p < a_end; ++p) {
            poll(out);
            scan_range(p, b_begin, b_end, sx, sy, sz, out);
        }
    }

    // Every unordered pair of neighbouring cells once: the cell itself, the next
    // cell along z, and the three z-neighbours in the columns (0, +1), (+1, -1),
    // (+1, 0) and (+1, +1), which lie next to each other in cell order.
    // Ranges of (x, y) columns run on all threads, each into a chunk of its
    // own; the chunks in column order are the bonds of one pass in order.
    BondChunks scan_cells() {
        const GridAxis& ax = axes_[0];
        const GridAxis& ay = axes_[1];
        for (int k = 0; k < 3; ++k) mask_[k] = (axes_[k].wrap && axes_[k].cells == 1) ? 0.0 : 1.0;
        std::vector<Column> columns;
        for (int dx = 0; dx <= 1; ++dx)
            for (int dy = -1; dy <= 1; ++dy) {
                if (dx == 0 && dy <= 0) continue;
                if ((dx != 0 && ax.cells == 1) || (dy != 0 && ay.cells == 1)) continue;
                columns.push_back({dx, dy});
            }
        const std::size_t column_count = static_cast<std::size_t>(ax.cells) * ay.cells;
        const std::size_t grain =
            threads_ > 1 ? std::max<std::size_t>(1, column_count / (16 * static_cast<std::size_t>(threads_)))
                         : column_count;
        BondChunks chunks((column_count + grain - 1) / grain);
        parallel_ranges(column_count, grain, threads_, cancel_, [&](std::size_t first, std::size_t last, int) {
            // Moved in at the end: neighbouring chunks share cache lines,
            // which every push would pass between threads.
            chunks[first / grain] = scan_columns(first, last, columns);
        });
        return chunks;
    }

    struct Column { int dx, dy; };

    // Neighbour along one axis: cell index and image shift, or -1 off an open grid.
    static int step(const GridAxis& axis, int index, int offset, double& shift) {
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
    }

    // The bonds of the (x, y) columns [first, last) (index x * y cells + y).
    std::vector<LocalPair> scan_columns(std::size_t first, std::size_t last, const std::vector<Column>& columns) const {
        const GridAxis& ax = axes_[0];
        const GridAxis& ay = axes_[1];
        const GridAxis& az = axes_[2];
        const int nz = az.cells;
        const double lz = az.wrap ? az.length : 0.0;
        auto start = [&](std::size_t column, int iz) { return cell_start_[column + static_cast<std::size_t>(iz)]; };
        FoundBonds out;
        // About two bonds per water in a water network: one allocation, usually.
        out.pairs.reserve(2 * static_cast<std::size_t>(cell_start_[last * nz] - cell_start_[first * nz]) + 16);
        for (std::size_t xy = first; xy < last; ++xy) {
            const int ix = static_cast<int>(xy / static_cast<std::size_t>(ay.cells));
            const int iy = static_cast<int>(xy % static_cast<std::size_t>(ay.cells));
            const std::size_t column = xy * nz;
            for (int iz = 0; iz < nz; ++iz) {
                const int a_begin = start(column, iz);
                const int a_end = start(column, iz + 1);
                if (a_begin == a_end) continue;
                for (int p = a_begin; p < a_end; ++p) {
                    poll(out);
                    scan_range(p, p + 1, a_end, 0.0, 0.0, 0.0, out);
                }
                if (nz > 1) {
                    if (iz + 1 < nz)
                        scan_block(a_begin, a_end, start(column, iz + 1), start(column, iz + 2), 0.0, 0.0, 0.0, out);
                    else if (az.wrap)
                        scan_block(a_begin, a_end, start(column, 0), start(column, 1), 0.0, 0.0, lz, out);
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
                            if (az.wrap) scan_block(a_begin, a_end, start(other, nz - 1), start(other, nz), sx, sy, -lz, out);
                            lo = 0;
                        }
                        if (hi >= nz) {
                            if (az.wrap) scan_block(a_begin, a_end, start(other, 0), start(other, 1), sx, sy, lz, out);
                            hi = nz - 1;
                        }
                    }
                    scan_block(a_begin, a_end, start(other, lo), start(other, hi + 1), sx, sy, 0.0, out);
                }
            }
        }
        bound_.publish(out);
        return std::move(out.pairs);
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

    void scan_outliers(FoundBonds& out) const {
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
            std::vector<int> members(grid_.begin(), grid_.end());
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
                poll(out);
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
                                if (o < j) record(o, j, p, oxygen(j), out);
                                else record(j, o, oxygen(j), p, out);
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

// Modes "hbond" and "oo" in a tilted cell: waters are binned by their
// fractional coordinates along the reduced cell vectors, each wrapped into
// [0, 1). A pair within the cutoff (minimum image) differs by at most
// cutoff / w_k along vector k (w_k the cell's perpendicular width), so cells at
// least that wide in fractional units, searched one cell around with wrap,
// hold every partner; a vector with fewer than three such cells across has a
// single cell. Every candidate goes through the same PairTest as an all-pairs
// scan. Waters more than kTiltedGridPeriods cell periods out (where wrapping
// would lose the margin) and far outliers are compared with every water.
class TiltedScan {
public:
    TiltedScan(const Frame& frame, const PairTest& test, const WorkArray<int>& local, int threads,
               const CancelFlag& cancel)
        : frame_(frame), cell_(frame.box.cell), test_(test), local_(local), threads_(threads), cancel_(cancel),
          bound_(static_cast<std::int64_t>(frame.waters.size())) {}

    BondChunks run() {
        classify();
        BondChunks chunks;
        if (slot_water_.size() >= 2) {
            build_cells();
            bin();
            chunks = scan();
        }
        FoundBonds far;
        scan_outliers(far);
        bound_.publish(far);
        chunks.push_back(std::move(far.pairs));
        return chunks;
    }

private:
    static constexpr double kTiltedGridPeriods = 1024.0;
    // Fractional rounding of the binning (coordinates within kTiltedGridPeriods
    // periods) stays far below this.
    static constexpr double kFractionalMargin = 1e-9;

    const Frame& frame_;
    const TiltedCell& cell_;
    const PairTest& test_;
    const WorkArray<int>& local_;
    const int threads_;
    const CancelFlag& cancel_;
    mutable BondBound bound_;      // shared by the ranges of the scan
    std::vector<int> grid_;        // water positions on the grid
    std::vector<std::array<double, 3>> wrapped_;  // their wrapped fractional coordinates
    std::vector<int> outliers_;    // finite waters off the grid
    std::array<int, 3> cells_{1, 1, 1};
    std::vector<int> cell_start_;
    std::vector<int> slot_water_;  // water positions in cell order (grid_ until binned)
    std::vector<Vec3> slot_oxygen_;

    const Vec3& oxygen(int i) const { return frame_.positions[frame_.waters[i].oxygen]; }

    void record(int i, int j, FoundBonds& out) const {
        if (i > j) std::swap(i, j);
        if (!test_.bonded(i, j, oxygen(i), oxygen(j))) return;
        const int a = local_[i];
        const int b = local_[j];
        out.pairs.emplace_back(std::min(a, b), std::max(a, b));
    }

    // Between two slots of a scan: cancellation and the bond bound.
    void poll(FoundBonds& out) const {
        cancel_.check();
        bound_.poll(out);
    }

    void classify() {
        const std::size_t n = frame_.waters.size();
        grid_.reserve(n);
        wrapped_.reserve(n);
        for (std::size_t w = 0; w < n; ++w) {
            const Vec3& p = oxygen(static_cast<int>(w));
            if (!(std::isfinite(p.x) && std::isfinite(p.y) && std::isfinite(p.z))) continue;
            std::array<double, 3> u{};
            bool near = true;
            for (int k = 0; k < 3; ++k) {
                const double s = dot(cell_.dual[k], p);
                near = near && std::fabs(s) <= kTiltedGridPeriods;
                double f = s - std::floor(s);
                if (!(f < 1.0) || !(f >= 0.0)) f = 0.0;
                u[k] = f;
            }
            if (near) {
                grid_.push_back(static_cast<int>(w));
                wrapped_.push_back(u);
            } else {
                outliers_.push_back(static_cast<int>(w));
            }
        }
        slot_water_ = grid_;
    }

    // Cells per vector: as many as keep a cell's fractional width above
    // cutoff / w_k plus the margin, and at most about two cells per water.
    void build_cells() {
        for (int k = 0; k < 3; ++k) {
            const double need = test_.cutoff / cell_.widths[k] + kFractionalMargin;
            const double count = std::floor(1.0 / need);
            cells_[k] = count >= 3.0 ? static_cast<int>(std::min(count, 1048576.0)) : 1;
        }
        const double max_cells = 2.0 * static_cast<double>(grid_.size()) + 16.0;
        auto product = [&] {
            return static_cast<double>(cells_[0]) * static_cast<double>(cells_[1]) * static_cast<double>(cells_[2]);
        };
        while (product() > max_cells) {
            int widest = 0;
            for (int k = 1; k < 3; ++k)
                if (cells_[k] > cells_[widest]) widest = k;
            const double shrink = std::cbrt(product() / max_cells);
            int next = static_cast<int>(std::floor(cells_[widest] / std::max(shrink, 1.0 + 1e-12)));
            if (next >= cells_[widest]) next = cells_[widest] - 1;
            cells_[widest] = next >= 3 ? next : 1;
        }
    }

    int axis_cell(double u, int k) const {
        const int n = cells_[k];
        if (n == 1) return 0;
        const int c = static_cast<int>(u * n);
        return c < 0 ? 0 : (c >= n ? n - 1 : c);
    }

    void bin() {
        const std::size_t total = static_cast<std::size_t>(cells_[0]) * cells_[1] * cells_[2];
        std::vector<int> cell(grid_.size());
        cell_start_.assign(total + 1, 0);
        for (std::size_t g = 0; g < grid_.size(); ++g) {
            const auto& u = wrapped_[g];
            cell[g] = (axis_cell(u[0], 0) * cells_[1] + axis_cell(u[1], 1)) * cells_[2] + axis_cell(u[2], 2);
            ++cell_start_[static_cast<std::size_t>(cell[g]) + 1];
        }
        for (std::size_t c = 0; c < total; ++c) cell_start_[c + 1] += cell_start_[c];
        std::vector<int> fill(cell_start_.begin(), cell_start_.end() - 1);
        slot_oxygen_.resize(grid_.size());
        for (std::size_t g = 0; g < grid_.size(); ++g) {
            const int slot = fill[static_cast<std::size_t>(cell[g])]++;
            slot_water_[static_cast<std::size_t>(slot)] = grid_[g];
            slot_oxygen_[static_cast<std::size_t>(slot)] = oxygen(grid_[g]);
        }
    }

    void test_slots(int p, int q, FoundBonds& out) const {
        int i = slot_water_[static_cast<std::size_t>(p)];
        int j = slot_water_[static_cast<std::size_t>(q)];
        const Vec3* oi = &slot_oxygen_[static_cast<std::size_t>(p)];
        const Vec3* oj = &slot_oxygen_[static_cast<std::size_t>(q)];
        if (i > j) {
            std::swap(i, j);
            std::swap(oi, oj);
        }
        if (!test_.bonded(i, j, *oi, *oj)) return;
        const int a = local_[i];
        const int b = local_[j];
        out.pairs.emplace_back(std::min(a, b), std::max(a, b));
    }

    // Every unordered pair of neighbouring cells once: the cell itself and
    // the half of the 26 neighbour offsets that follow (0, 0, 0) in
    // lexicographic order; a vector with one cell takes offset 0 only. With
    // three or more cells per vector, distinct offsets reach distinct cells.
    BondChunks scan() {
        std::vector<std::array<int, 3>> offsets;
        for (int a = -1; a <= 1; ++a)
            for (int b = -1; b <= 1; ++b)
                for (int c = -1; c <= 1; ++c) {
                    if ((a != 0 && cells_[0] == 1) || (b != 0 && cells_[1] == 1) || (c != 0 && cells_[2] == 1)) continue;
                    if (a < 0 || (a == 0 && (b < 0 || (b == 0 && c <= 0)))) continue;
                    offsets.push_back({a, b, c});
                }
        const std::size_t rows = static_cast<std::size_t>(cells_[0]);
        const std::size_t grain = threads_ > 1 ? 1 : rows;
        BondChunks chunks((rows + grain - 1) / grain);
        parallel_ranges(rows, grain, threads_, cancel_, [&](std::size_t first, std::size_t last, int) {
            FoundBonds out;
            for (std::size_t ix = first; ix < last; ++ix) scan_row(static_cast<int>(ix), offsets, out);
            bound_.publish(out);
            chunks[first / grain] = std::move(out.pairs);
        });
        return chunks;
    }

    void scan_row(int ix, const std::vector<std::array<int, 3>>& offsets, FoundBonds& out) const {
        const int n1 = cells_[1];
        const int n2 = cells_[2];
        auto wrap = [](int i, int n) { return i < 0 ? i + n : (i >= n ? i - n : i); };
        for (int iy = 0; iy < n1; ++iy)
            for (int iz = 0; iz < n2; ++iz) {
                const std::size_t here = (static_cast<std::size_t>(ix) * n1 + iy) * n2 + iz;
                const int a_begin = cell_start_[here];
                const int a_end = cell_start_[here + 1];
                if (a_begin == a_end) continue;
                for (int p = a_begin; p < a_end; ++p) {
                    poll(out);
                    for (int q = p + 1; q < a_end; ++q) test_slots(p, q, out);
                }
                for (const auto& o : offsets) {
                    const std::size_t other =
                        (static_cast<std::size_t>(wrap(ix + o[0], cells_[0])) * n1 + wrap(iy + o[1], n1)) * n2 +
                        wrap(iz + o[2], n2);
                    const int b_begin = cell_start_[other];
                    const int b_end = cell_start_[other + 1];
                    for (int p = a_begin; p < a_end; ++p) {
                        poll(out);
                        for (int q = b_begin; q < b_end; ++q) test_slots(p, q, out);
                    }
                }
            }
    }

    // Every outlier against every other finite water (two outliers once).
    void scan_outliers(FoundBonds& out) const {
        if (outliers_.empty()) return;
        for (int o : outliers_) {
            poll(out);
            for (int j : grid_) record(o, j, out);
            for (int j : outliers_)
                if (j > o) record(o, j, out);
        }
    }
};

// The given pairs as local pairs (mode "pairs"); positions, box and cutoffs
// play no part. An item is read as oxygen indices when both its numbers are
// oxygen indices, and otherwise as water positions. Ranges of pairs run on all
// threads, each into a chunk; `readings` counts the items read each way.
struct PairReadings {
    std::atomic<std::int64_t> oxygens{0};
    std::atomic<std::int64_t> positions{0};
};

BondChunks given_pairs(const Frame& frame, const NodeOrder& order, int threads, const CancelFlag& cancel,
                       PairReadings& readings) {
    const int n = static_cast<int>(frame.waters.size());
    const std::vector<std::pair<int, int>>& given = frame.pair_edges;
    // One chunk on one thread (cancellation polled within it).
    const std::size_t grain = threads > 1 ? kPairsPerTask : std::max<std::size_t>(given.size(), 1);
    BondChunks chunks((given.size() + grain - 1) / grain);
    parallel_ranges(given.size(), grain, threads, cancel, [&](std::size_t begin, std::size_t end, int) {
        std::vector<LocalPair> bonds;  // moved in at the end (chunks share cache lines)
        bonds.reserve(end - begin);
        std::int64_t as_oxygens = 0;
        for (std::size_t e = begin; e < end; ++e) {
            if ((e & 0xffff) == 0) cancel.check();
            const auto& item = given[e];
            int a = order.nodes.empty() ? -1 : static_cast<int>(std::lower_bound(order.nodes.begin(), order.nodes.end(),
                                                                              item.first) - order.nodes.begin());
            int b = order.nodes.empty() ? -1 : static_cast<int>(std::lower_bound(order.nodes.begin(), order.nodes.end(),
                                                                              item.second) - order.nodes.begin());
            const bool both_oxygens = a >= 0 && a < n && order.nodes[a] == item.first && b >= 0 && b < n &&
                                      order.nodes[b] == item.second;
            if (both_oxygens) {
                ++as_oxygens;
            } else {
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
        readings.oxygens.fetch_add(as_oxygens, std::memory_order_relaxed);
        readings.positions.fetch_add(static_cast<std::int64_t>(end - begin) - as_oxygens, std::memory_order_relaxed);
        chunks[begin / grain] = std::move(bonds);
    });
    return chunks;
}

// A list read both ways is most likely one numbering misread in part: water
// positions of which some items happen to be two oxygen indices (in TIP4P,
// water 4 is also oxygen atom 4).
std::string mixed_readings_warning(std::int64_t oxygens, std::int64_t positions) {
    return "pair_edges mixes two numberings: " + std::to_string(oxygens) +
           " items name two oxygen atoms and were read as oxygen indices, " + std::to_string(positions) +
           " were read as water positions. If the list holds water positions, the first ones were misread; "
           "give every item as oxygen indices.";
}

// The pairs that `test` bonds, by the cell scan of the box's shape.
BondChunks scan_pairs(const Frame& frame, const PairTest& test, const NodeOrder& order, int threads,
                      const CancelFlag& cancel) {
    return frame.box.enabled && frame.box.tilted ? TiltedScan(frame, test, order.local, threads, cancel).run()
                                                 : GridScan(frame, test, order.local, threads, cancel).run();
}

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
    BondChunks local(1);
    local[0].reserve(edges.size());
    for (const auto& e : edges) {
        const int a = lookup.local_index(e.first);
        const int b = lookup.local_index(e.second);
        if (a < 0 || b < 0 || a == b) throw std::logic_error("adjacency edge names no pair of distinct nodes");
        local[0].emplace_back(std::min(a, b), std::max(a, b));
    }
    return adjacency_from_pairs(std::move(lookup.nodes), local, 1, CancelFlag::never());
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
    const int threads = graph_threads(resolve_thread_count(options.n_threads), frame.waters.size());
    const int n = static_cast<int>(frame.waters.size());
    NodeOrder order = order_nodes(frame, threads, cancel);

    BondChunks bonds;
    if (graph.mode == "pairs") {
        PairReadings readings;
        bonds = given_pairs(frame, order, threads, cancel, readings);
        if (readings.oxygens.load() > 0 && readings.positions.load() > 0)
            graph.warnings.push_back(mixed_readings_warning(readings.oxygens.load(), readings.positions.load()));
    } else {
        const double cutoff = graph.mode == "hbond" ? options.hbond_distance_nm : options.oo_cutoff_nm;
        check_bond_cutoff(cutoff);
        if (n >= 2) {
            const double cos_max = std::cos(options.hbond_angle_deg * 3.141592653589793 / 180.0);
            const bool hbond = graph.mode == "hbond";
            const WorkArray<HydrogenArms> arms =
                hbond ? hydrogen_arms(frame, threads, cancel) : WorkArray<HydrogenArms>();
            const PairTest test{frame, hbond, cutoff, cos_max, arms.data()};
            bonds = scan_pairs(frame, test, order, threads, cancel);
        }
    }
    graph.adjacency = adjacency_from_pairs(std::move(order.nodes), bonds, threads, cancel,
                                           threads > 1 && frame.waters.size() >= kSmallPass ? &graph.edges : nullptr);
    BondChunks().swap(bonds);
    edges_of(graph.adjacency, graph.edges, threads, cancel);
    return graph;
}

Adjacency build_distance_adjacency(const Frame& frame, double cutoff, int threads, const CancelFlag& cancel) {
    if (!std::isfinite(cutoff) || !(cutoff > 0.0)) throw std::invalid_argument("neighbour cutoff must be positive and finite");
    threads = graph_threads(threads, frame.waters.size());
    NodeOrder order = order_nodes(frame, threads, cancel);
    BondChunks pairs;
    if (frame.waters.size() >= 2) {
        const PairTest test{frame, false, cutoff, 1.0};
        pairs = scan_pairs(frame, test, order, threads, cancel);
    }
    return adjacency_from_pairs(std::move(order.nodes), pairs, threads, cancel);
}

}  // namespace tkz_cpp
