// Cage search: depth-first growth of face sets from every seed face.
//
// The states of one seed form a tree (a child adds one face to its parent),
// and the search walks that tree with a single current state changed in
// place: entering a child adds its face, leaving it takes the face away. The
// children still to be tried wait on a stack of frames, one frame per state on
// the path, in the order in which the search takes them (the first candidate
// first), so the sequence of states is that of a stack of whole states.
//
// Per edge the search keeps, for each face size, the number of faces that
// could be added across it: faces at or above the seed, not in the state and
// with no closed edge. Adding or removing a face updates those numbers around
// the edges it opens or closes, so choosing the boundary edge reads one number
// per open edge instead of testing every face around it. Every seed ends with
// the records back at the empty state; moving on to the next seed only takes
// the faces below it out of the numbers.
//
// No face set is ever reached twice, so the search keeps no table of the
// sets it expanded. Two different paths from a seed part at some state S,
// into children S + a and S + b whose faces a and b both lie across the edge
// chosen at S. That edge is closed in every state below S + a, so b, which
// holds it, can never join them, while every state below S + b holds b. And
// the states of different seeds differ in their smallest face, the seed.
//
// The feasibility of the catalogue types is evaluated per family of equal
// square count: within a family the compatible types are exactly those with
// at least some number of hexagons, so a state needs no list of compatible
// positions; the family test gives the same answers as filtering the list.
#include "core/cages/cage_search.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <atomic>
#include <exception>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <utility>

#include "core/cages/cage_acceptance.hpp"
#include "core/cages/cage_geometry.hpp"
#include "core/cages/cage_types.hpp"
#include "core/cages/isomers.hpp"
#include "core/cages/occupancy.hpp"
#include "core/geometry.hpp"
#include "core/thread_pool.hpp"
#include "core/work_array.hpp"

namespace tkz_cpp {
namespace {

using Edge = std::pair<int, int>;

// The catalogue types of one square count, hexagon counts ascending.
struct Family {
    std::int64_t squares = 0;
    std::int64_t pentagons = 0;
    std::vector<int> hexagons;       // ascending
    std::vector<std::string> names;  // name of each entry
};

// The bounds of one family that the feasibility test reads, stored flat.
struct FamilyBounds {
    std::int64_t squares;
    std::int64_t pentagons;
    std::int64_t hexagons_max;
    std::int64_t places_max;  // 4q + 5p + 6 * hexagons_max: the face-edge places of its largest type
};

struct Catalogue {
    std::vector<Family> families;  // by square count
    std::vector<FamilyBounds> bounds;

    void add(const CageTypeCandidate& c) {
        if (families.empty() || families.back().squares != c.type.counts[0]) {
            families.emplace_back();
            families.back().squares = c.type.counts[0];
            families.back().pentagons = c.type.counts[1];
            bounds.push_back({c.type.counts[0], c.type.counts[1], 0, 0});
        }
        families.back().hexagons.push_back(c.type.counts[2]);
        families.back().names.push_back(c.name);
        FamilyBounds& b = bounds.back();
        b.hexagons_max = families.back().hexagons.back();
        b.places_max = 4 * b.squares + 5 * b.pentagons + 6 * b.hexagons_max;
    }
};

// What the compatible types of a state allow.
struct Feasibility {
    bool any = false;                     // some type is compatible
    bool grow[3] = {false, false, false};  // a compatible type has room for one more face of size 4/5/6
};

// Whether a type of the family is compatible with a state: every count at
// least the state's, and remaining = 4q + 5p + 6h - face_edge_sum at least
// the open edges with an even difference. The parity does not depend on h,
// and remaining grows with h, so the family's largest type decides.
inline bool family_fits(const FamilyBounds& fam, std::int64_t sq, std::int64_t sp, std::int64_t sh,
                        std::int64_t edge_places) {
    return fam.squares >= sq && fam.pentagons >= sp && fam.hexagons_max >= sh && fam.places_max >= edge_places &&
           ((fam.pentagons + edge_places) & 1) == 0;
}

// edge_places = face_edge_sum + open_count.
Feasibility feasibility(const Catalogue& catalogue, const int counts[3], std::int64_t edge_places) {
    Feasibility out;
    const std::int64_t sq = counts[0], sp = counts[1], sh = counts[2];
    for (const FamilyBounds& fam : catalogue.bounds) {
        if (!family_fits(fam, sq, sp, sh, edge_places)) continue;
        out.any = true;
        out.grow[0] = out.grow[0] || fam.squares > sq;
        out.grow[1] = out.grow[1] || fam.pentagons > sp;
        out.grow[2] = out.grow[2] || fam.hexagons_max > sh;
        if (out.grow[0] && out.grow[1] && out.grow[2]) break;  // nothing left to learn
    }
    return out;
}

// feasibility(...).any, stopping at the first compatible family.
bool feasible(const Catalogue& catalogue, const int counts[3], std::int64_t edge_places) {
    for (const FamilyBounds& fam : catalogue.bounds)
        if (family_fits(fam, counts[0], counts[1], counts[2], edge_places)) return true;
    return false;
}

// Name of the catalogue type with exactly these counts, or nullptr.
const std::string* exact_type(const Catalogue& catalogue, const int counts[3]) {
    for (const Family& fam : catalogue.families) {
        if (fam.squares != counts[0] || fam.pentagons != counts[1]) continue;
        auto it = std::lower_bound(fam.hexagons.begin(), fam.hexagons.end(), counts[2]);
        if (it != fam.hexagons.end() && *it == counts[2]) return &fam.names[it - fam.hexagons.begin()];
    }
    return nullptr;
}

struct SearchGraph {
    std::vector<int> face_rings;     // face id -> ring index
    std::vector<int> face_size;      // face id -> ring size
    std::vector<int> face_class;     // face id -> ring size - 4
    std::vector<int> face_edge_at;   // CSR offsets into face_edge_ids
    WorkArray<int> face_edge_ids;    // sorted edge ids of each face
    std::vector<int> edge_face_at;   // CSR offsets into edge_face_ids
    WorkArray<int> edge_face_ids;    // ascending face ids of each edge
    std::vector<Vec3> centroids;
    std::vector<char> face_simple;   // face id -> its ring is a simple cycle
    int most_faces_per_edge = 0;     // of one size, around one edge
    int most_edges_per_face = 0;
    const std::vector<Ring>* rings = nullptr;

    // What the search reads of a face, in one cache line: its edge ids,
    // their number, its size class and size (faces of at most 6 edges).
    struct FaceRow {
        int edges[6];
        std::uint8_t count;
        std::uint8_t face_class;
        std::uint8_t size;
        std::uint8_t unused[5];
    };
    WorkArray<FaceRow> rows;  // empty when some face has more than 6 edges

    int face_count() const { return static_cast<int>(face_rings.size()); }
    const int* face_nodes(int f) const { return (*rings)[static_cast<std::size_t>(face_rings[f])].nodes.data(); }
    int face_node_count(int f) const {
        return static_cast<int>((*rings)[static_cast<std::size_t>(face_rings[f])].nodes.size());
    }
    int edge_count() const { return static_cast<int>(edge_face_at.size()) - 1; }
};

// Centroid of a ring's waters unwrapped along its edges (unwrap_cage, then
// average_points in ring order). A ring that is a simple cycle listed in ring
// order is walked directly, as unwrap_cage's depth-first walk from the
// smallest water visits it: both neighbours of the smallest water are placed
// from it, then the walk goes on from the larger one around the ring.
// `in_order` is set when the ring is a simple cycle listed in ring order
// (which makes it a simple cycle in the sense of ring_is_simple_cycle too).
Vec3 ring_centroid(const Frame& frame, const Ring& ring, bool& in_order) {
    const std::vector<int>& nodes = ring.nodes;
    const std::size_t n = nodes.size();
    // A cycle in ring order: distinct nodes, and the edges are n distinct
    // pairs (strictly ascending) among which every consecutive pair occurs,
    // so they are exactly the consecutive pairs.
    bool cycle = n >= 3 && n <= 16 && ring.edges.size() == n;
    for (std::size_t i = 1; cycle && i < n; ++i) {
        cycle = ring.edges[i - 1] < ring.edges[i];
        for (std::size_t j = 0; cycle && j < i; ++j) cycle = nodes[i] != nodes[j];
    }
    for (std::size_t i = 0; cycle && i < n; ++i) {
        const int a = nodes[i], b = nodes[(i + 1) % n];
        const Edge pair = a < b ? Edge{a, b} : Edge{b, a};
        cycle = std::find(ring.edges.begin(), ring.edges.end(), pair) != ring.edges.end();
    }
    in_order = cycle;
    if (!cycle) {
        const UnwrappedCage unwrapped = unwrap_cage(frame, ring.nodes, ring.edges);
        std::vector<Vec3> points;
        for (int node : ring.nodes) points.push_back(unwrapped.at(node));
        return average_points(points);
    }
    const std::vector<Vec3>& raw = frame.positions;
    auto at = [&](std::size_t i) -> const Vec3& { return raw[static_cast<std::size_t>(nodes[i % n])]; };
    const std::size_t low = static_cast<std::size_t>(std::min_element(nodes.begin(), nodes.end()) - nodes.begin());
    // Ring places of the larger (step +1 or n - 1) and smaller neighbour of the smallest water.
    const bool forward_larger = nodes[(low + 1) % n] > nodes[(low + n - 1) % n];
    const std::size_t up = forward_larger ? 1 : n - 1, down = n - up;
    Vec3 placed[16];
    placed[low] = at(low);
    placed[(low + down) % n] = placed[low] + minimum_image(at(low + down) - at(low), frame.box);
    std::size_t prev = (low + up) % n;
    placed[prev] = placed[low] + minimum_image(at(prev) - at(low), frame.box);
    for (std::size_t step = 2; step + 1 < n; ++step) {
        const std::size_t cur = (low + step * up) % n;
        placed[cur] = placed[prev] + minimum_image(at(cur) - at(prev), frame.box);
        prev = cur;
    }
    double sx = 0.0, sy = 0.0, sz = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        sx += placed[i].x;
        sy += placed[i].y;
        sz += placed[i].z;
    }
    const double count = static_cast<double>(n);
    return {sx / count, sy / count, sz / count};
}

// Counters for the parallel steps of the graph, starting at zero (set by
// the threads, which thereby fault their pages in).
using AtomicCounts = std::unique_ptr<std::atomic<int>[]>;
AtomicCounts atomic_counts(std::size_t n, int threads, const CancelFlag& cancel);

// The edge ids of the search faces: edge id k is the k-th distinct (first,
// second) pair of their rings' edges in ascending order, stored as the
// ascending distinct seconds of every first water.
struct EdgeTable {
    int lowest = 0;               // smallest first water
    std::vector<int> bucket_at;   // first water - lowest -> start of its seconds
    WorkArray<int> seconds;

    std::size_t size() const { return seconds.size(); }
    int id(const Edge& e) const {
        const std::size_t b = static_cast<std::size_t>(e.first - lowest);
        const auto first = seconds.begin() + bucket_at[b], last = seconds.begin() + bucket_at[b + 1];
        return static_cast<int>(std::lower_bound(first, last, e.second) - seconds.begin());
    }
};

// Ranges of items per task of the parallel graph steps: enough tasks for the
// threads to balance, none too small to pay for itself.
std::size_t grain_for(std::size_t items, int threads) {
    return std::min<std::size_t>(4096, std::max<std::size_t>(64, items / (8 * static_cast<std::size_t>(threads))));
}

AtomicCounts atomic_counts(std::size_t n, int threads, const CancelFlag& cancel) {
    AtomicCounts count(new std::atomic<int>[n == 0 ? 1 : n]);
    if (n == 0) count[0].store(0, std::memory_order_relaxed);
    parallel_ranges(n, grain_for(n, threads), threads, cancel, [&](std::size_t begin, std::size_t end, int) {
        for (std::size_t k = begin; k < end; ++k) count[k].store(0, std::memory_order_relaxed);
    });
    return count;
}

// Sorts every bucket [at[b], at[b + 1]) of `values` and keeps its distinct
// entries; `at` then delimits the packed buckets.
void pack_buckets(std::vector<int>& at, WorkArray<int>& values, int threads, const CancelFlag& cancel) {
    const std::size_t buckets = at.size() - 1;
    WorkArray<int> distinct(buckets);
    parallel_ranges(buckets, grain_for(buckets, threads), threads, cancel, [&](std::size_t begin, std::size_t end, int) {
        for (std::size_t b = begin; b < end; ++b) {
            const auto first = values.begin() + at[b], last = values.begin() + at[b + 1];
            std::sort(first, last);
            distinct[b] = static_cast<int>(std::unique(first, last) - first);
        }
    });
    std::vector<int> packed_at(buckets + 1, 0);
    for (std::size_t b = 0; b < buckets; ++b) packed_at[b + 1] = packed_at[b] + distinct[b];
    WorkArray<int> packed(static_cast<std::size_t>(packed_at[buckets]));
    parallel_ranges(buckets, grain_for(buckets, threads), threads, cancel, [&](std::size_t begin, std::size_t end, int) {
        for (std::size_t b = begin; b < end; ++b)
            std::copy(values.begin() + at[b], values.begin() + at[b] + distinct[b], packed.begin() + packed_at[b]);
    });
    at.swap(packed_at);
    values = std::move(packed);
}

EdgeTable edge_table(const std::vector<Ring>& rings, const std::vector<int>& face_rings, int threads,
                     const CancelFlag& cancel) {
    EdgeTable t;
    const std::size_t faces = face_rings.size();
    const std::size_t grain = grain_for(faces, threads);
    int lowest = std::numeric_limits<int>::max(), highest = std::numeric_limits<int>::min();
    std::mutex merge;
    parallel_ranges(faces, grain, threads, cancel, [&](std::size_t begin, std::size_t end, int) {
        int lo = std::numeric_limits<int>::max(), hi = std::numeric_limits<int>::min();
        for (std::size_t f = begin; f < end; ++f)
            for (const Edge& e : rings[static_cast<std::size_t>(face_rings[f])].edges) {
                lo = std::min(lo, e.first);
                hi = std::max(hi, e.first);
            }
        const std::lock_guard<std::mutex> lock(merge);
        lowest = std::min(lowest, lo);
        highest = std::max(highest, hi);
    });
    if (lowest > highest) return t;
    t.lowest = lowest;
    const std::size_t span = static_cast<std::size_t>(static_cast<std::int64_t>(highest) - lowest) + 1;
    auto bucket_of = [&](const Edge& e) { return static_cast<std::size_t>(e.first - lowest); };

    t.bucket_at.assign(span + 1, 0);
    if (threads <= 1) {
        for (int r : face_rings)
            for (const Edge& e : rings[static_cast<std::size_t>(r)].edges) ++t.bucket_at[bucket_of(e) + 1];
        for (std::size_t b = 0; b < span; ++b) t.bucket_at[b + 1] += t.bucket_at[b];
        t.seconds = WorkArray<int>(static_cast<std::size_t>(t.bucket_at[span]));
        std::vector<int> fill(t.bucket_at.begin(), t.bucket_at.end() - 1);
        for (int r : face_rings)
            for (const Edge& e : rings[static_cast<std::size_t>(r)].edges)
                t.seconds[static_cast<std::size_t>(fill[bucket_of(e)]++)] = e.second;
    } else {
        // The same buckets filled by many threads: the order within a bucket
        // differs from run to run, which its sort undoes.
        AtomicCounts count = atomic_counts(span, threads, cancel);
        parallel_ranges(faces, grain, threads, cancel, [&](std::size_t begin, std::size_t end, int) {
            for (std::size_t f = begin; f < end; ++f)
                for (const Edge& e : rings[static_cast<std::size_t>(face_rings[f])].edges)
                    count[bucket_of(e)].fetch_add(1, std::memory_order_relaxed);
        });
        for (std::size_t b = 0; b < span; ++b)
            t.bucket_at[b + 1] = t.bucket_at[b] + count[b].load(std::memory_order_relaxed);
        t.seconds = WorkArray<int>(static_cast<std::size_t>(t.bucket_at[span]));
        for (std::size_t b = 0; b < span; ++b) count[b].store(t.bucket_at[b], std::memory_order_relaxed);
        parallel_ranges(faces, grain, threads, cancel, [&](std::size_t begin, std::size_t end, int) {
            for (std::size_t f = begin; f < end; ++f)
                for (const Edge& e : rings[static_cast<std::size_t>(face_rings[f])].edges)
                    t.seconds[static_cast<std::size_t>(count[bucket_of(e)].fetch_add(1, std::memory_order_relaxed))] =
                        e.second;
        });
    }
    pack_buckets(t.bucket_at, t.seconds, threads, cancel);
    return t;
}

SearchGraph build_graph(const Frame& frame, const std::vector<Ring>& rings, const bool used[3], int threads,
                        const CancelFlag& cancel) {
    SearchGraph g;
    g.rings = &rings;
    for (std::size_t r = 0; r < rings.size(); ++r) {
        const int size = rings[r].size;
        if (size >= 4 && size <= 6 && used[face_index(size)]) {
            g.face_rings.push_back(static_cast<int>(r));
            g.face_size.push_back(size);
            g.face_class.push_back(size - 4);
        }
    }
    if (g.face_rings.empty()) return g;
    const std::size_t faces = g.face_rings.size();
    const std::size_t grain = grain_for(faces, threads);
    const EdgeTable table = edge_table(rings, g.face_rings, threads, cancel);
    const std::size_t edge_count = table.size();

    // Each face's distinct edge ids, ascending, packed the same way.
    g.face_edge_at.assign(faces + 1, 0);
    for (std::size_t f = 0; f < faces; ++f)
        g.face_edge_at[f + 1] = g.face_edge_at[f] + static_cast<int>(rings[g.face_rings[f]].edges.size());
    g.face_edge_ids = WorkArray<int>(static_cast<std::size_t>(g.face_edge_at[faces]));
    parallel_ranges(faces, grain, threads, cancel, [&](std::size_t begin, std::size_t end, int) {
        for (std::size_t f = begin; f < end; ++f) {
            const Ring& ring = rings[g.face_rings[f]];
            int* ids = g.face_edge_ids.data() + g.face_edge_at[f];
            for (std::size_t k = 0; k < ring.edges.size(); ++k) ids[k] = table.id(ring.edges[k]);
        }
    });
    pack_buckets(g.face_edge_at, g.face_edge_ids, threads, cancel);

    // The faces around each edge, ascending.
    g.edge_face_at.assign(edge_count + 1, 0);
    g.edge_face_ids = WorkArray<int>(g.face_edge_ids.size());
    if (threads <= 1) {
        for (int id : g.face_edge_ids) ++g.edge_face_at[static_cast<std::size_t>(id) + 1];
        for (std::size_t e = 0; e < edge_count; ++e) g.edge_face_at[e + 1] += g.edge_face_at[e];
        std::vector<int> fill(g.edge_face_at.begin(), g.edge_face_at.end() - 1);
        for (std::size_t f = 0; f < faces; ++f)
            for (int k = g.face_edge_at[f]; k < g.face_edge_at[f + 1]; ++k)
                g.edge_face_ids[static_cast<std::size_t>(fill[static_cast<std::size_t>(g.face_edge_ids[k])]++)] =
                    static_cast<int>(f);
    } else {
        AtomicCounts count = atomic_counts(edge_count, threads, cancel);
        parallel_ranges(faces, grain, threads, cancel, [&](std::size_t begin, std::size_t end, int) {
            for (int k = g.face_edge_at[begin]; k < g.face_edge_at[end]; ++k)
                count[static_cast<std::size_t>(g.face_edge_ids[k])].fetch_add(1, std::memory_order_relaxed);
        });
        for (std::size_t e = 0; e < edge_count; ++e)
            g.edge_face_at[e + 1] = g.edge_face_at[e] + count[e].load(std::memory_order_relaxed);
        for (std::size_t e = 0; e < edge_count; ++e) count[e].store(g.edge_face_at[e], std::memory_order_relaxed);
        parallel_ranges(faces, grain, threads, cancel, [&](std::size_t begin, std::size_t end, int) {
            for (std::size_t f = begin; f < end; ++f)
                for (int k = g.face_edge_at[f]; k < g.face_edge_at[f + 1]; ++k)
                    g.edge_face_ids[static_cast<std::size_t>(
                        count[static_cast<std::size_t>(g.face_edge_ids[k])].fetch_add(1, std::memory_order_relaxed))] =
                        static_cast<int>(f);
        });
        parallel_ranges(edge_count, grain_for(edge_count, threads), threads, cancel,
                        [&](std::size_t begin, std::size_t end, int) {
                            for (std::size_t e = begin; e < end; ++e)
                                std::sort(g.edge_face_ids.begin() + g.edge_face_at[e],
                                          g.edge_face_ids.begin() + g.edge_face_at[e + 1]);
                        });
    }
    for (std::size_t e = 0; e < edge_count; ++e)
        g.most_faces_per_edge = std::max(g.most_faces_per_edge, g.edge_face_at[e + 1] - g.edge_face_at[e]);
    for (std::size_t f = 0; f < faces; ++f)
        g.most_edges_per_face = std::max(g.most_edges_per_face, g.face_edge_at[f + 1] - g.face_edge_at[f]);

    if (g.most_edges_per_face <= 6) {
        g.rows = WorkArray<SearchGraph::FaceRow>(faces);
        parallel_ranges(faces, grain, threads, cancel, [&](std::size_t begin, std::size_t end, int) {
            for (std::size_t f = begin; f < end; ++f) {
                SearchGraph::FaceRow& row = g.rows[f];
                row = SearchGraph::FaceRow{};
                row.count = static_cast<std::uint8_t>(g.face_edge_at[f + 1] - g.face_edge_at[f]);
                std::copy(g.face_edge_ids.begin() + g.face_edge_at[f], g.face_edge_ids.begin() + g.face_edge_at[f + 1],
                          row.edges);
                row.face_class = static_cast<std::uint8_t>(g.face_class[f]);
                row.size = static_cast<std::uint8_t>(g.face_size[f]);
            }
        });
    }

    g.centroids.resize(faces);
    g.face_simple.resize(faces);
    parallel_ranges(faces, grain, threads, cancel, [&](std::size_t begin, std::size_t end, int) {
        for (std::size_t f = begin; f < end; ++f) {
            const Ring& ring = rings[g.face_rings[f]];
            bool in_order = false;
            g.centroids[f] = ring_centroid(frame, ring, in_order);
            g.face_simple[f] = in_order || ring_is_simple_cycle(ring) ? 1 : 0;
        }
    });
    return g;
}

std::string limit_sentence(const char* head, int value, const char* tail) {
    return std::string(head) + std::to_string(value) + tail;
}

// How one seed's search ended.
struct SeedOutcome {
    bool searched = false;    // the seed state was feasible, so the seed was searched
    std::int64_t states = 0;  // states expanded (counted against the limits)
    bool pending = false;     // states were still waiting when the limit stopped the seed
};

// The flags a search polls between states: the call's, and those of the
// stage itself (a worker failed; the serial search would have ended).
struct StopFlags {
    const CancelFlag* call = &CancelFlag::never();
    const CancelFlag* failed = &CancelFlag::never();
    const CancelFlag* finished = &CancelFlag::never();

    void check() const {
        if (call->cancelled() || failed->cancelled() || finished->cancelled()) throw_cancelled();
    }
};

// The search of one seed at a time, with its working records; one per
// thread. Seeds are searched in ascending order (any order is allowed, a
// lower seed than the last costs a recount of every edge). `Count` holds the
// per-edge face counts and the per-face blocks: a byte when the graph allows
// (fewer than 256 faces of one size around every edge, fewer than 128 edges
// per face), which keeps a thread's records at 9 bytes per edge and face.
template <typename Count>
class SeedSearch {
public:
    SeedSearch(const SearchGraph& graph, const Catalogue& catalogue, const PeriodicBox& box,
               int max_boundary_candidates, const StopFlags& stop, int first_seed = 0)
        : stop_(stop),
          g_(graph),
          rows_(graph.rows.size() == 0 ? nullptr : graph.rows.data()),
          catalogue_(catalogue),
          box_(box),
          max_candidates_(static_cast<std::size_t>(max_boundary_candidates)),
          edges_(static_cast<std::size_t>(graph.edge_count())),
          block_(static_cast<std::size_t>(graph.face_count()), 0) {
        recount(first_seed);
    }

    // Searches seed `seed` until no state is left or `limit` states were
    // expanded. The sink receives every closed face set of a catalogue type
    // (`closure(state, faces, name)`, faces ascending) and every state whose
    // candidates were cut to the nearest (`truncated(state)`), where `state`
    // is the 1-based number of the state within the seed. Afterwards the
    // records are back to the empty state.
    template <typename Sink>
    SeedOutcome run(int seed, std::int64_t limit, Sink& sink) {
        SeedOutcome out;
        int counts[3] = {0, 0, 0};
        counts[face_class(seed)] = 1;
        if (!feasible(catalogue_, counts, face_size(seed) + face_edge_count(seed))) return out;
        out.searched = true;
        move_to(seed);

        // The seed state is the first waiting state; the limit is checked
        // before every state is taken, as long as one is waiting.
        Pending next{seed, face_edge_count(seed)};
        for (bool root = true;; root = false) {
            if (!root) {
                while (!frames_.empty() && frames_.back().next == frames_.back().end) leave();
                if (frames_.empty()) return out;
            }
            if (out.states >= limit) {
                out.pending = true;
                while (!frames_.empty()) leave();
                return out;
            }
            stop_.check();
            if (!root) next = pool_[frames_.back().next++];
            enter(next, out, sink);
        }
    }

private:
    // A child waiting to be entered: its face and the child's open-edge count.
    struct Pending {
        int face;
        int open;
    };
    // A state on the current path: the face that made it, its waiting children pool_[next .. end).
    struct Frame {
        int face;
        std::size_t begin;
        std::size_t next;
        std::size_t end;
    };
    struct EdgeRecord {
        int open_at;     // place in open_, -1 when not open
        Count avail[3];  // faces that could be added across the edge, by face size
    };
    // block_[f]: closed edges of face f, plus kInState while f is in the
    // state; a face at or above the seed can be added exactly when it is 0.
    static constexpr Count kInState = static_cast<Count>(Count(1) << (8 * sizeof(Count) - 2));

    const int* face_edges(int f) const {
        return rows_ != nullptr ? rows_[f].edges : g_.face_edge_ids.data() + g_.face_edge_at[f];
    }
    int face_edge_count(int f) const {
        return rows_ != nullptr ? rows_[f].count : g_.face_edge_at[f + 1] - g_.face_edge_at[f];
    }
    int face_class(int f) const { return rows_ != nullptr ? rows_[f].face_class : g_.face_class[f]; }
    int face_size(int f) const { return rows_ != nullptr ? rows_[f].size : g_.face_size[f]; }

    // Face f enters (+1) or leaves (-1) the counts of its edges.
    void count_face(int f, int delta) {
        const int c = face_class(f);
        const int* e = face_edges(f);
        for (int k = 0, n = face_edge_count(f); k < n; ++k) {
            Count& a = edges_[static_cast<std::size_t>(e[k])].avail[c];
            a = static_cast<Count>(a + delta);
        }
    }

    // The counts of the empty state of seed `seed`: every face from it on.
    void recount(int seed) {
        for (EdgeRecord& r : edges_) r = {-1, {0, 0, 0}};
        for (int f = seed; f < g_.face_count(); ++f) count_face(f, +1);
        seed_ = seed;
    }

    // From the empty state of seed_ to that of `seed`: the faces below it leave the counts.
    void move_to(int seed) {
        if (seed < seed_) {
            recount(seed);
            return;
        }
        for (int f = seed_; f < seed; ++f) count_face(f, -1);
        seed_ = seed;
    }

    void add_open(int e, EdgeRecord& r) {
        r.open_at = static_cast<int>(open_.size());
        open_.push_back(e);
    }
    void remove_open(EdgeRecord& r) {
        const int last = open_.back();
        open_[static_cast<std::size_t>(r.open_at)] = last;
        edges_[static_cast<std::size_t>(last)].open_at = r.open_at;
        open_.pop_back();
        r.open_at = -1;
    }

    // Edge e becomes closed (delta +1) or open again (-1): the faces around
    // it that gain their first block can no longer be added, and those that
    // lose their last can be again.
    void close_edge(int e, int delta) {
        for (int k = g_.edge_face_at[e], end = g_.edge_face_at[e + 1]; k < end; ++k) {
            const int h = g_.edge_face_ids[k];
            if (h < seed_) continue;  // never added in this seed, so never looked at
            Count& b = block_[static_cast<std::size_t>(h)];
            const Count before = b;
            b = static_cast<Count>(b + delta);
            if (before == 0) count_face(h, -1);
            else if (b == 0) count_face(h, +1);
        }
    }

    // Adds face f to the current state (its id is already the last of faces_).
    void apply(int f) {
        block_[static_cast<std::size_t>(f)] = static_cast<Count>(block_[static_cast<std::size_t>(f)] + kInState);
        count_face(f, -1);
        const int* e = face_edges(f);
        for (int k = 0, n = face_edge_count(f); k < n; ++k) {
            EdgeRecord& r = edges_[static_cast<std::size_t>(e[k])];
            if (r.open_at >= 0) {
                remove_open(r);
                close_edge(e[k], +1);
            } else {
                add_open(e[k], r);
            }
        }
        counts_[face_class(f)] += 1;
        face_edge_sum_ += face_size(f);
    }

    // Takes face f, the last one added, out of the current state again.
    void retract(int f) {
        const int* e = face_edges(f);
        for (int k = 0, n = face_edge_count(f); k < n; ++k) {
            EdgeRecord& r = edges_[static_cast<std::size_t>(e[k])];
            if (r.open_at < 0) {
                add_open(e[k], r);
                close_edge(e[k], -1);
            } else {
                remove_open(r);
            }
        }
        block_[static_cast<std::size_t>(f)] = static_cast<Count>(block_[static_cast<std::size_t>(f)] - kInState);
        count_face(f, +1);
        counts_[face_class(f)] -= 1;
        face_edge_sum_ -= face_size(f);
        faces_.pop_back();
    }

    // False when acceptance is sure to drop this closed face set. When all
    // faces are simple cycles, every water of a closed polyhedron has three
    // bonds, each in two of its faces, and each face through the water holds
    // two of them: the water lies in exactly three faces. With V waters, E
    // bonds and F faces, V - E + F = 2 as well. Counting the faces around
    // each water tells most other closed sets (a water with two or four
    // bonds, a set wrapped around the box) apart before acceptance looks.
    bool could_be_polyhedron(const std::vector<int>& faces) {
        std::int64_t edge_ends = 0;
        std::size_t nodes = 0;
        for (int f : faces) {
            if (!g_.face_simple[static_cast<std::size_t>(f)]) return true;
            edge_ends += face_edge_count(f);
            nodes += static_cast<std::size_t>(g_.face_node_count(f));
        }
        std::size_t size = 64;
        while (size < 2 * nodes) size *= 2;
        if (seen_water_.size() < size) {
            seen_water_.assign(size, Seen{});
            seen_mark_ = 0;
        }
        if (++seen_mark_ == 0) {
            std::fill(seen_water_.begin(), seen_water_.end(), Seen{});
            seen_mark_ = 1;
        }
        const std::size_t mask = size - 1;
        std::int64_t waters = 0;
        for (int f : faces) {
            const int* node = g_.face_nodes(f);
            for (int k = 0, n = g_.face_node_count(f); k < n; ++k) {
                std::size_t i = (static_cast<std::size_t>(static_cast<std::uint32_t>(node[k])) * 0x9e3779b1u) & mask;
                while (seen_water_[i].mark == seen_mark_ && seen_water_[i].water != node[k]) i = (i + 1) & mask;
                Seen& slot = seen_water_[i];
                if (slot.mark != seen_mark_) {
                    slot = {seen_mark_, node[k], 0};
                    ++waters;
                }
                if (++slot.faces > 3) return false;
            }
        }
        // Every water in three faces: the entries are three per water.
        if (static_cast<std::int64_t>(nodes) != 3 * waters || edge_ends % 2 != 0) return false;
        return waters - edge_ends / 2 + static_cast<std::int64_t>(faces.size()) == 2;
    }

    void leave() {
        const Frame& top = frames_.back();
        retract(top.face);
        pool_.resize(top.begin);
        frames_.pop_back();
    }

    // Expands the child `p` of the current state (the state numbered
    // out.states + 1 when it is new).
    template <typename Sink>
    void enter(const Pending& p, SeedOutcome& out, Sink& sink) {
        const int f = p.face;
        const std::int64_t state = ++out.states;
        if (p.open == 0) {
            int counts[3] = {counts_[0], counts_[1], counts_[2]};
            counts[face_class(f)] += 1;
            if (const std::string* name = exact_type(catalogue_, counts)) {
                closed_.assign(faces_.begin(), faces_.end());
                closed_.push_back(f);
                if (!could_be_polyhedron(closed_)) {
                    sink.dropped(state);
                    return;
                }
                std::sort(closed_.begin(), closed_.end());
                sink.closure(state, closed_, *name);
            }
            return;
        }
        faces_.push_back(f);
        apply(f);
        const Feasibility feas =
            feasibility(catalogue_, counts_, face_edge_sum_ + static_cast<std::int64_t>(open_.size()));
        if (!choose_boundary_faces(feas)) {
            retract(f);
            return;
        }
        if (candidates_.size() > max_candidates_) {
            rank_candidates();
            sink.truncated(state);
        }
        const std::size_t begin = pool_.size();
        const int open_now = static_cast<int>(open_.size());
        for (int g : candidates_) {
            int shared = 0;
            const int* e = face_edges(g);
            const int n = face_edge_count(g);
            for (int k = 0; k < n; ++k) shared += edges_[static_cast<std::size_t>(e[k])].open_at >= 0 ? 1 : 0;
            const int child_open = open_now + n - 2 * shared;
            int counts[3] = {counts_[0], counts_[1], counts_[2]};
            counts[face_class(g)] += 1;
            if (feasible(catalogue_, counts, face_edge_sum_ + face_size(g) + child_open))
                pool_.push_back({g, child_open});
        }
        if (pool_.size() == begin) {
            retract(f);
            return;
        }
        frames_.push_back({f, begin, begin, pool_.size()});
    }

    // Candidates across the open edge with the fewest (the lowest edge id
    // among equals) into candidates_; false at a dead end.
    bool choose_boundary_faces(const Feasibility& feas) {
        const int m0 = feas.grow[0] ? -1 : 0, m1 = feas.grow[1] ? -1 : 0, m2 = feas.grow[2] ? -1 : 0;
        int best_edge = -1;
        int best_count = std::numeric_limits<int>::max();
        for (int e : open_) {
            const EdgeRecord& r = edges_[static_cast<std::size_t>(e)];
            const int count = (static_cast<int>(r.avail[0]) & m0) + (static_cast<int>(r.avail[1]) & m1) +
                              (static_cast<int>(r.avail[2]) & m2);
            if (count == 0) return false;
            if (count < best_count || (count == best_count && e < best_edge)) {
                best_count = count;
                best_edge = e;
            }
        }
        candidates_.clear();
        for (int k = g_.edge_face_at[best_edge]; k < g_.edge_face_at[best_edge + 1]; ++k) {
            const int f = g_.edge_face_ids[k];
            if (f >= seed_ && feas.grow[face_class(f)] && block_[static_cast<std::size_t>(f)] == 0)
                candidates_.push_back(f);
        }
        return true;
    }

    // Keeps the max_boundary_candidates nearest candidates: by the smallest
    // periodic distance of their centroids to the state's face centroids, then
    // by face id. A NaN distance ranks after every number.
    void rank_candidates() {
        ranked_.clear();
        for (int f : candidates_) ranked_.push_back({min_periodic_distance(f, faces_, g_.centroids, box_), f});
        std::sort(ranked_.begin(), ranked_.end(), [](const std::pair<double, int>& a, const std::pair<double, int>& b) {
            const bool a_nan = std::isnan(a.first);
            const bool b_nan = std::isnan(b.first);
            if (a_nan != b_nan) return b_nan;
            if (!a_nan && a.first != b.first) return a.first < b.first;
            return a.second < b.second;
        });
        candidates_.resize(max_candidates_);
        for (std::size_t k = 0; k < candidates_.size(); ++k) candidates_[k] = ranked_[k].second;
    }

    const StopFlags stop_;
    const SearchGraph& g_;
    const SearchGraph::FaceRow* rows_;
    const Catalogue& catalogue_;
    const PeriodicBox& box_;
    const std::size_t max_candidates_;

    std::vector<EdgeRecord> edges_;
    std::vector<Count> block_;
    int seed_ = 0;

    std::vector<Frame> frames_;
    std::vector<Pending> pool_;

    std::vector<int> faces_;   // the current state's faces, in the order they were added
    std::vector<int> closed_;  // a closed state's faces, ascending
    std::vector<int> open_;   // its open edges, in no order
    int counts_[3] = {0, 0, 0};
    int face_edge_sum_ = 0;

    std::vector<int> candidates_;
    std::vector<std::pair<double, int>> ranked_;
    struct Seen {
        std::uint32_t mark = 0;  // == seen_mark_: the slot is in use
        int water = 0;
        int faces = 0;
    };
    std::vector<Seen> seen_water_;
    std::uint32_t seen_mark_ = 0;
};

// Hands every closed face set to the acceptance as it is found.
struct AcceptingSink {
    CageAcceptContext& context;
    bool& boundary_truncated;
    std::int64_t& candidates;

    void closure(std::int64_t, const std::vector<int>& faces, const std::string& name) {
        ++candidates;
        accept_cage(context, faces, name);
    }
    void dropped(std::int64_t) { ++candidates; }
    void truncated(std::int64_t) { boundary_truncated = true; }
};

struct SearchTotals {
    bool seed_limit_hit = false;
    bool total_limit_hit = false;
    bool boundary_truncated = false;
    std::int64_t total_states = 0;
    std::int64_t candidates = 0;
};

// Every seed in order on the calling thread, accepting cages as they close.
template <typename Count>
SearchTotals run_serial(const SearchGraph& graph, const Catalogue& catalogue, const AnalysisOptions& options,
                        const PeriodicBox& box, CageAcceptContext& context, const CancelFlag& cancel) {
    SearchTotals t;
    StopFlags stop;
    stop.call = &cancel;
    SeedSearch<Count> search(graph, catalogue, box, options.max_boundary_candidates, stop);
    AcceptingSink sink{context, t.boundary_truncated, t.candidates};
    const std::int64_t max_seed = options.max_states_per_seed;
    const std::int64_t max_total = options.max_total_states;
    for (int s = 0; s < graph.face_count(); ++s) {
        if (t.total_states >= max_total) {
            t.total_limit_hit = true;
            break;
        }
        const SeedOutcome o = search.run(s, std::min(max_seed, max_total - t.total_states), sink);
        t.total_states += o.states;
        if (o.pending) {
            if (o.states >= max_seed) t.seed_limit_hit = true;
            if (t.total_states >= max_total) {
                t.total_limit_hit = true;
                break;
            }
        }
    }
    return t;
}

// ---------------------------------------------------------------------------
// The parallel search. Seeds run independently on the workers (face sets of
// different seeds never meet), each recording its states and its closed face
// sets with their state numbers; the acceptance steps that do not depend on
// earlier cages (topology, geometry, guests, label) run there too. The
// accounting of the serial search is then replayed in seed order: the total
// budget that cuts a seed short, the flags, the repeat keys, the counters and
// ids, and any error at the very cage where the serial search meets it. The
// replay runs on whichever worker finishes the next chunk of seeds in order,
// while the others go on searching; once the replayed prefix has spent the
// total budget, no further seed is started.

// Seeds per chunk of the parallel search.
constexpr int kSeedsPerChunk = 32;

// A closed face set of a catalogue type found by a worker.
struct FoundCage {
    std::int64_t state = 0;             // its state number within the seed
    const std::string* type = nullptr;  // catalogue name
    int kept = -1;                      // its KeptCage in the chunk when it passed topology and validation
    std::exception_ptr before_key;      // thrown by the steps before the repeat test
    std::exception_ptr after_key;       // thrown by the steps after the id (guests, label)
};

struct KeptCage {
    std::uint64_t key_hash = 0;  // repeat_hash of its type and waters
    Cage cage;                   // every field but object_id
};

// Hash of a cage's repeat key: its catalogue type (by address, one per
// type) and its ascending waters.
std::uint64_t repeat_hash(const std::string* type, const std::vector<int>& waters) {
    std::uint64_t h = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(type)) * 0x9e3779b97f4a7c15ull;
    for (int w : waters) {
        h ^= static_cast<std::uint32_t>(w);
        h *= 0xff51afd7ed558ccdull;
        h ^= h >> 32;
    }
    return h;
}

// The accepted cages by repeat key: a cage repeats an accepted one when
// their types and waters are equal, which is when their cage_key strings
// are equal. Open addressing over hashes computed on the workers; a slot
// holds the accepted cage's place in the result.
class RepeatSet {
public:
    // Whether a cage of this type and these waters is new; if so it is
    // recorded as the cage at `index` of `cages` (about to be appended).
    bool insert(std::uint64_t hash, const std::string& type, const std::vector<int>& waters,
                const std::vector<Cage>& cages, std::size_t index) {
        if (2 * (size_ + 1) > slots_.size()) grow();
        const std::size_t mask = slots_.size() - 1;
        for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
            Slot& s = slots_[i];
            if (s.index == 0) {
                s = {hash, index + 1};
                ++size_;
                return true;
            }
            if (s.hash == hash) {
                const Cage& c = cages[s.index - 1];
                if (c.waters == waters && c.cage_type == type) return false;
            }
        }
    }

private:
    struct Slot {
        std::uint64_t hash = 0;
        std::size_t index = 0;  // place + 1; 0 = empty
    };
    void grow() {
        std::vector<Slot> old(std::max<std::size_t>(64, 2 * slots_.size()));
        old.swap(slots_);
        const std::size_t mask = slots_.size() - 1;
        for (const Slot& s : old) {
            if (s.index == 0) continue;
            std::size_t i = s.hash & mask;
            while (slots_[i].index != 0) i = (i + 1) & mask;
            slots_[i] = s;
        }
    }
    std::vector<Slot> slots_;
    std::size_t size_ = 0;
};

struct SeedRecord {
    SeedOutcome outcome;
    std::int64_t first_truncation = 0;  // state number of the first state whose candidates were cut; 0 = none
    std::size_t found_end = 0;          // its cages are found[previous seed's found_end .. found_end)
};

struct ChunkRecord {
    std::vector<SeedRecord> seeds;
    std::vector<FoundCage> found;
    std::vector<KeptCage> kept;
    bool done = false;
};

struct RecordingSink {
    const CageAcceptContext& context;
    ChunkRecord& chunk;
    SeedRecord& seed;

    void closure(std::int64_t state, const std::vector<int>& faces, const std::string& name) {
        FoundCage f;
        f.state = state;
        f.type = &name;
        try {
            MeasuredCandidate m = measure_candidate(context, faces);
            if (m.kept) {
                f.kept = static_cast<int>(chunk.kept.size());
                chunk.kept.emplace_back();
                KeptCage& k = chunk.kept.back();
                k.key_hash = repeat_hash(&name, m.unwrapped.waters);
                k.cage.cage_type = name;
                k.cage.ring_indices = std::move(m.faces);
                k.cage.waters = m.unwrapped.waters;
                k.cage.center = m.center;
                try {
                    k.cage.guest_indices = assign_guests(*context.frame, *context.options, *context.rings,
                                                         k.cage.ring_indices, m.unwrapped, k.cage.center,
                                                         context.guest_points, *context.cancel);
                    k.cage.isomer = isomer_label(*context.rings, k.cage.ring_indices);
                } catch (const AnalysisCancelled&) {
                    throw;
                } catch (...) {
                    f.after_key = std::current_exception();
                }
            }
        } catch (const AnalysisCancelled&) {
            throw;
        } catch (...) {
            f.before_key = std::current_exception();
        }
        chunk.found.push_back(std::move(f));
    }
    // A closed face set that acceptance would drop: it counts, nothing more.
    void dropped(std::int64_t state) {
        FoundCage f;
        f.state = state;
        chunk.found.push_back(std::move(f));
    }
    void truncated(std::int64_t state) {
        if (seed.first_truncation == 0) seed.first_truncation = state;
    }
};

// The serial accounting, seed by seed in order.
class Replay {
public:
    Replay(const AnalysisOptions& options, std::vector<Cage>& cages)
        : max_seed_(options.max_states_per_seed), max_total_(options.max_total_states), cages_(cages) {}

    SearchTotals totals;
    bool ended = false;  // the serial search stops before the next seed

    // Replays one seed; throws what the serial acceptance would throw.
    void seed(const SeedRecord& rec, ChunkRecord& chunk, std::size_t first) {
        std::vector<FoundCage>& found = chunk.found;
        if (ended) return;
        if (totals.total_states >= max_total_) {
            totals.total_limit_hit = true;
            ended = true;
            return;
        }
        if (!rec.outcome.searched) return;
        const std::int64_t expanded = std::min(rec.outcome.states, max_total_ - totals.total_states);
        for (std::size_t k = first; k < rec.found_end && found[k].state <= expanded; ++k) accept(found[k], chunk);
        if (rec.first_truncation != 0 && rec.first_truncation <= expanded) totals.boundary_truncated = true;
        totals.total_states += expanded;
        if (expanded < rec.outcome.states || rec.outcome.pending) {
            if (expanded >= max_seed_) totals.seed_limit_hit = true;
            if (totals.total_states >= max_total_) {
                totals.total_limit_hit = true;
                ended = true;
            }
        }
    }

private:
    void accept(FoundCage& f, ChunkRecord& chunk) {
        ++totals.candidates;
        if (f.before_key) std::rethrow_exception(f.before_key);
        if (f.kept < 0) return;
        KeptCage& k = chunk.kept[static_cast<std::size_t>(f.kept)];
        if (!seen_.insert(k.key_hash, *f.type, k.cage.waters, cages_, cages_.size())) return;
        const int serial = ++counters_[f.type];
        if (f.after_key) std::rethrow_exception(f.after_key);
        k.cage.object_id = cage_object_id(*f.type, serial);
        cages_.push_back(std::move(k.cage));
    }

    const std::int64_t max_seed_;
    const std::int64_t max_total_;
    std::vector<Cage>& cages_;
    RepeatSet seen_;
    std::unordered_map<const std::string*, int> counters_;
};

template <typename Count>
SearchTotals run_parallel(const SearchGraph& graph, const Catalogue& catalogue, const AnalysisOptions& options,
                          const PeriodicBox& box, CageAcceptContext& context, const CancelFlag& cancel, int threads) {
    const int seeds = graph.face_count();
    // Small chunks: where a few costly seeds spend the whole budget (liquid
    // water, ice), they spread over all the threads.
    const int chunk = kSeedsPerChunk;
    const int chunks = (seeds + chunk - 1) / chunk;
    std::vector<ChunkRecord> records(static_cast<std::size_t>(chunks));
    std::vector<std::unique_ptr<SeedSearch<Count>>> searches(static_cast<std::size_t>(threads));

    Replay replay(options, context.cages);
    std::mutex replay_mutex;
    std::size_t replay_next = 0;  // first chunk not replayed
    bool replaying = false;       // a worker is replaying
    // What the replay has done, for the budget bound of the workers: first
    // the chunk it is at, then the states of the chunks before it.
    std::atomic<std::size_t> replayed_chunks{0};
    std::atomic<std::int64_t> replayed_states{0};
    CancelFlag failed;
    CancelFlag finished;  // the replay has ended the search
    std::atomic<int> next_chunk{0};
    const std::int64_t max_seed = options.max_states_per_seed;
    const std::int64_t max_total = options.max_total_states;

    // Marks chunk c done and, unless another worker is at it, replays every
    // chunk that is now next in order.
    auto finish_chunk = [&](std::size_t c) {
        std::unique_lock<std::mutex> lock(replay_mutex);
        records[c].done = true;
        if (replaying) return;
        replaying = true;
        while (replay_next < records.size() && records[replay_next].done && !replay.ended) {
            const std::size_t k = replay_next;
            lock.unlock();
            ChunkRecord& r = records[k];
            std::size_t first = 0;
            for (const SeedRecord& rec : r.seeds) {
                replay.seed(rec, r, first);
                first = rec.found_end;
            }
            ChunkRecord().seeds.swap(r.seeds);  // the records are spent
            std::vector<FoundCage>().swap(r.found);
            std::vector<KeptCage>().swap(r.kept);
            lock.lock();
            ++replay_next;
            replayed_chunks.store(replay_next, std::memory_order_release);
            replayed_states.store(replay.totals.total_states, std::memory_order_release);
        }
        if (replay.ended) finished.cancel();
        replaying = false;
    };

    StopFlags stop;
    stop.call = &cancel;
    stop.failed = &failed;
    stop.finished = &finished;
    // States found so far by the seeds of each chunk. The seeds before seed
    // s found at least the replayed states, plus the states of the chunks
    // between the replay and the chunk of s, plus those of its own chunk
    // before it; the serial search gives s what that leaves of the total
    // budget at most. When nothing is left, s and every later seed lie
    // beyond the end of the serial search. (The replayed states are read
    // before the replay's chunk, so a stale pair only lowers the bound.)
    //
    // The bound matters only near the end of the budget: as long as all
    // seeds together found at most max_total - max_seed states (`found`, an
    // estimate each worker adds to now and then, which may lag; a lower
    // bound only ever gives a larger, still valid cap), every seed gets its
    // full per-seed budget.
    struct alignas(64) PaddedCount {
        std::atomic<std::int64_t> value{0};
    };
    std::unique_ptr<PaddedCount[]> chunk_states(new PaddedCount[chunks]);
    std::atomic<std::int64_t> found{0};
    std::atomic<int> horizon{chunks};  // no chunk from here on is needed
    auto states_before = [&](int c) {
        std::int64_t sum = replayed_states.load(std::memory_order_acquire);
        const std::size_t from = replayed_chunks.load(std::memory_order_acquire);
        for (std::size_t j = from; j < static_cast<std::size_t>(c); ++j)
            sum += chunk_states[j].value.load(std::memory_order_relaxed);
        return sum;
    };
    constexpr std::int64_t kStatesBetweenReports = 4096;

    run_on_threads(threads, failed, [&](int worker) {
        std::int64_t unreported = 0;  // states of this worker not yet in `found`
        try {
            for (;;) {
                stop.check();
                const int c = next_chunk.fetch_add(1, std::memory_order_relaxed);
                if (c >= chunks || c >= horizon.load(std::memory_order_relaxed)) return;
                const int begin = c * chunk, end = std::min(seeds, begin + chunk);
                auto& search = searches[static_cast<std::size_t>(worker)];
                if (!search)
                    search = std::make_unique<SeedSearch<Count>>(graph, catalogue, box,
                                                                 options.max_boundary_candidates, stop, begin);
                ChunkRecord& r = records[static_cast<std::size_t>(c)];
                r.seeds.resize(static_cast<std::size_t>(end - begin));
                std::int64_t in_chunk = 0;
                for (int s = begin; s < end; ++s) {
                    std::int64_t cap = std::min(max_seed, max_total);
                    if (found.load(std::memory_order_relaxed) + unreported > max_total - max_seed)
                        cap = std::min(cap, max_total - std::min(max_total, states_before(c) + in_chunk));
                    if (cap <= 0) {
                        // Beyond the end: the rest of the chunk stays unsearched.
                        for (int k = s; k < end; ++k) r.seeds[static_cast<std::size_t>(k - begin)].found_end = r.found.size();
                        int h = horizon.load(std::memory_order_relaxed);
                        while (c + 1 < h && !horizon.compare_exchange_weak(h, c + 1, std::memory_order_relaxed)) {
                        }
                        break;
                    }
                    SeedRecord& rec = r.seeds[static_cast<std::size_t>(s - begin)];
                    RecordingSink sink{context, r, rec};
                    rec.outcome = search->run(s, cap, sink);
                    rec.found_end = r.found.size();
                    in_chunk += rec.outcome.states;
                    chunk_states[c].value.fetch_add(rec.outcome.states, std::memory_order_relaxed);
                    unreported += rec.outcome.states;
                    if (unreported >= kStatesBetweenReports) {
                        found.fetch_add(unreported, std::memory_order_relaxed);
                        unreported = 0;
                    }
                }
                finish_chunk(static_cast<std::size_t>(c));
            }
        } catch (const AnalysisCancelled&) {
            // Stopping because the replay ended the search is no failure.
            if (cancel.cancelled() || failed.cancelled() || !finished.cancelled()) throw;
        }
    });
    if (!replay.ended && replay_next < records.size())
        throw std::logic_error("cage search: a chunk of seeds was left unreplayed");
    return replay.totals;
}

}  // namespace

namespace {

// Sort key of the object ids "T_<serial>" of one type: the order of the
// decimal digit strings, which is that of the serial left-aligned to ten
// digits, then the shorter string first ("10000" < "100000" < "10001").
std::uint64_t id_order_key(int serial) {
    int digits = 5;  // ids are zero-padded to five digits
    for (std::int64_t p = 100000; p <= serial; p *= 10) ++digits;
    std::uint64_t aligned = static_cast<std::uint64_t>(serial);
    for (int k = digits; k < 10; ++k) aligned *= 10;
    return aligned * 16 + static_cast<std::uint64_t>(digits);
}

}  // namespace

// The reported cages sorted by type, then object id, in place. Cages were
// accepted with serials 1, 2, ... per type, so within a type the acceptance
// order is the object id order as long as every serial has five digits;
// only a type with more cages than that is sorted, by id_order_key.
void order_for_report(std::vector<Cage>& found, const AnalysisOptions& options) {
    const std::set<std::string> report = parse_cage_types(options.cage_report_types);
    std::map<std::string, std::vector<std::size_t>> by_type;
    std::vector<std::size_t>* members = nullptr;  // those of the type of the cage before
    const std::string* type = nullptr;
    for (std::size_t i = 0; i < found.size(); ++i) {
        const std::string& t = found[i].cage_type;
        if (type == nullptr || t != *type) {
            if (!report.empty() && report.count(t) == 0) {
                type = nullptr;
                continue;
            }
            members = &by_type[t];
            type = &t;
        }
        members->push_back(i);
    }
    // source[k]: the cage that goes to place k.
    std::vector<std::size_t> source;
    source.reserve(found.size());
    for (auto& [name, list] : by_type) {
        if (list.size() > 99999) {
            std::vector<std::pair<std::uint64_t, std::size_t>> keyed(list.size());
            for (std::size_t k = 0; k < list.size(); ++k) keyed[k] = {id_order_key(static_cast<int>(k + 1)), list[k]};
            std::sort(keyed.begin(), keyed.end());
            for (std::size_t k = 0; k < list.size(); ++k) list[k] = keyed[k].second;
        }
        source.insert(source.end(), list.begin(), list.end());
    }
    const std::size_t kept = source.size();
    if (kept < found.size()) {  // the cages not reported go last, in any order
        std::vector<char> reported(found.size(), 0);
        for (std::size_t i : source) reported[i] = 1;
        for (std::size_t i = 0; i < found.size(); ++i)
            if (!reported[i]) source.push_back(i);
    }
    // Follow the cycles of the permutation, moving each record once.
    std::vector<char> placed(found.size(), 0);
    for (std::size_t start = 0; start < found.size(); ++start) {
        if (placed[start] || source[start] == start) continue;
        Cage held = std::move(found[start]);
        std::size_t k = start;
        while (source[k] != start) {
            found[k] = std::move(found[source[k]]);
            placed[k] = 1;
            k = source[k];
        }
        found[k] = std::move(held);
        placed[k] = 1;
    }
    found.resize(kept);
}

std::vector<Cage> search_cages(const Frame& frame, const AnalysisOptions& options, const std::vector<Ring>& rings,
                               std::vector<std::string>& warnings, const CancelFlag& cancel) {
    return search_cages(frame, options, rings, warnings, nullptr, cancel);
}

std::vector<Cage> search_cages(const Frame& frame, const AnalysisOptions& options, const std::vector<Ring>& rings,
                               std::vector<std::string>& warnings, CageSearchStats* stats, const CancelFlag& cancel) {
    if (!options.cage_enabled) return {};
    const std::set<std::string> targets = parse_cage_types(options.cage_target_types);

    // No state holds more hexagons than the frame has 6-rings, nor more faces
    // than one more than the states a seed or the call may expand.
    std::int64_t reach = 0;
    for (const Ring& ring : rings)
        if (ring.size == 6) ++reach;
    reach = std::min<std::int64_t>(reach, static_cast<std::int64_t>(options.max_states_per_seed) + 1);
    reach = std::min<std::int64_t>(reach, static_cast<std::int64_t>(options.max_total_states) + 1);
    const std::vector<CageTypeCandidate> types =
        enumerate_candidate_types(options.ring_sizes, options.max_faces, targets, static_cast<int>(reach));
    if (types.empty()) return {};
    if (stats) stats->catalogue_types = static_cast<std::int64_t>(types.size());

    Catalogue catalogue;
    bool used[3] = {false, false, false};
    for (const CageTypeCandidate& c : types) {
        for (int k = 0; k < 3; ++k)
            if (c.type.counts[k] > 0) used[k] = true;
        catalogue.add(c);
    }

    cancel.check();
    const int threads = resolve_thread_count(options.n_threads);
    const SearchGraph graph = build_graph(frame, rings, used, threads, cancel);
    cancel.check();
    if (graph.face_rings.empty()) return {};
    if (stats) stats->search_faces = static_cast<std::int64_t>(graph.face_rings.size());

    CageAcceptContext context;
    context.face_rings = &graph.face_rings;
    context.rings = &rings;
    context.frame = &frame;
    context.options = &options;
    context.face_simple = &graph.face_simple;
    context.guest_points = prepare_guest_points(frame);
    context.cancel = &cancel;

    const bool small_counts = graph.most_faces_per_edge < 256 && graph.most_edges_per_face < 64;
    SearchTotals search;
    if (threads <= 1 || graph.face_count() < 2) {
        search = small_counts ? run_serial<std::uint8_t>(graph, catalogue, options, frame.box, context, cancel)
                              : run_serial<std::int32_t>(graph, catalogue, options, frame.box, context, cancel);
    } else {
        search = small_counts
                     ? run_parallel<std::uint8_t>(graph, catalogue, options, frame.box, context, cancel, threads)
                     : run_parallel<std::int32_t>(graph, catalogue, options, frame.box, context, cancel, threads);
    }
    if (stats) {
        stats->states = search.total_states;
        stats->candidates = search.candidates;
    }

    if (search.seed_limit_hit)
        warnings.push_back(limit_sentence("Cage search reached max_states_per_seed=", options.max_states_per_seed,
                                          "; increase it for exhaustive cage counts."));
    if (search.total_limit_hit)
        warnings.push_back(limit_sentence("Cage search reached max_total_states=", options.max_total_states,
                                          "; increase it for exhaustive cage counts."));
    if (search.boundary_truncated)
        warnings.push_back(limit_sentence("Cage search ranked more shared-edge candidates than max_boundary_candidates=",
                                          options.max_boundary_candidates, "."));

    order_for_report(context.cages, options);
    return std::move(context.cages);
}

}  // namespace tkz_cpp
