#include "core/cages/search_graph.hpp"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <utility>

#include "core/cages/cage_acceptance.hpp"
#include "core/cages/cage_geometry.hpp"
#include "core/cages/cage_types.hpp"
#include "core/thread_pool.hpp"

namespace tkz_cpp {
namespace {

using Edge = std::pair<int, int>;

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
        const int a = nodes[i], b = nodes[i + 1 == n ? 0 : i + 1];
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
    auto at = [&](std::size_t i) -> const Vec3& { return raw[static_cast<std::size_t>(nodes[i])]; };
    auto wrap = [n](std::size_t i) { return i >= n ? i - n : i; };  // i < 2n: no division
    const std::size_t low = static_cast<std::size_t>(std::min_element(nodes.begin(), nodes.end()) - nodes.begin());
    // Ring places of the larger (step +1 or n - 1) and smaller neighbour of the smallest water.
    const bool forward_larger = nodes[wrap(low + 1)] > nodes[wrap(low + n - 1)];
    const std::size_t up = forward_larger ? 1 : n - 1, down = n - up;
    // The placed waters by ring place, coordinate by coordinate (left unset until placed).
    double px[16], py[16], pz[16];
    auto place = [&](std::size_t i, const Vec3& p) {
        px[i] = p.x;
        py[i] = p.y;
        pz[i] = p.z;
    };
    const Vec3& origin = at(low);
    place(low, origin);
    const std::size_t first_down = wrap(low + down);
    place(first_down, origin + minimum_image(at(first_down) - origin, frame.box));
    std::size_t prev = wrap(low + up);
    Vec3 last = origin + minimum_image(at(prev) - origin, frame.box);
    place(prev, last);
    for (std::size_t step = 2; step + 1 < n; ++step) {
        const std::size_t cur = wrap(prev + up);
        last = last + minimum_image(at(cur) - at(prev), frame.box);
        place(cur, last);
        prev = cur;
    }
    double sx = 0.0, sy = 0.0, sz = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        sx += px[i];
        sy += py[i];
        sz += pz[i];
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

// Edge id k is the k-th second of the table; its first is that of its bucket.
void add_edge_ends(SearchGraph& g, const EdgeTable& table) {
    g.edge_ends.resize(2 * table.size());
    int most = -1;
    for (std::size_t b = 0; b + 1 < table.bucket_at.size(); ++b) {
        const int first = table.lowest + static_cast<int>(b);
        for (int k = table.bucket_at[b]; k < table.bucket_at[b + 1]; ++k) {
            const int second = table.seconds[static_cast<std::size_t>(k)];
            g.edge_ends[2 * static_cast<std::size_t>(k)] = first;
            g.edge_ends[2 * static_cast<std::size_t>(k) + 1] = second;
            most = std::max(most, std::max(first, second));
        }
    }
    g.water_span = most + 1;
    g.all_simple = std::all_of(g.face_simple.begin(), g.face_simple.end(), [](char c) { return c != 0; });
}

}  // namespace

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
    add_edge_ends(g, table);
    return g;
}

}  // namespace tkz_cpp
