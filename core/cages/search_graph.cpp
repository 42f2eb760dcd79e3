#include "core/cages/search_graph.hpp"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <utility>

#include "core/cages/cage_acceptance.hpp"
#include "core/cages/cage_geometry.hpp"
#include "core/cages/cage_types.hpp"
#include "core/thread_pool.hpp"

namespace tkz_cpp {
namespace {

using Edge = std::pair<int, int>;

// Whether a ring is a simple cycle listed in ring order: distinct nodes, and
// the edges are n distinct pairs (strictly ascending) among which every
// consecutive pair occurs, so they are exactly the consecutive pairs.
bool ring_in_order(const Ring& ring) {
    const std::vector<int>& nodes = ring.nodes;
    const std::size_t n = nodes.size();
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
    return cycle;
}

// Centroid of a ring's waters unwrapped along its edges (unwrap_cage, then
// average_points in ring order). A ring that is a simple cycle listed in ring
// order is walked directly, as unwrap_cage's depth-first walk from the
// smallest water visits it: both neighbours of the smallest water are placed
// from it, then the walk goes on from the larger one around the ring.
// `in_order` is ring_in_order(ring) (which makes the ring a simple cycle in
// the sense of ring_is_simple_cycle too).
Vec3 ring_centroid(const Frame& frame, const Ring& ring, bool in_order) {
    const std::vector<int>& nodes = ring.nodes;
    const std::size_t n = nodes.size();
    if (!in_order) {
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

// Consecutive chunks of [0, count): chunk c is [count * c / chunks, count * (c + 1) / chunks).
struct Chunks {
    std::size_t count = 0;
    std::size_t chunks = 1;
    std::size_t begin(std::size_t c) const { return count * c / chunks; }
    std::size_t end(std::size_t c) const { return count * (c + 1) / chunks; }
};

// Items per chunk of the parallel graph steps: below this, a step runs on
// fewer threads (a chunk on another thread costs more than it saves).
constexpr std::size_t kItemsPerChunk = 2048;

// Chunks for `threads` threads: a few per thread, each at least kItemsPerChunk
// items; one chunk means the step runs serially.
Chunks chunks_for(std::size_t count, int threads) {
    Chunks c;
    c.count = count;
    if (threads > 1) c.chunks = std::max<std::size_t>(1, std::min<std::size_t>(4 * static_cast<std::size_t>(threads),
                                                                              count / kItemsPerChunk));
    return c;
}

// Runs body(c, begin, end) for every chunk, on as many threads as chunks.
template <typename Body>
void for_chunks(const Chunks& c, int threads, const CancelFlag& cancel, const Body& body) {
    if (c.chunks == 1) {
        cancel.check();
        body(std::size_t{0}, std::size_t{0}, c.count);
        return;
    }
    parallel_ranges(c.chunks, 1, threads, cancel,
                    [&](std::size_t k, std::size_t, int) { body(k, c.begin(k), c.end(k)); });
}

// The longest row [at[r], at[r + 1]) of a packed table, 0 for none.
int longest_row(const std::vector<int>& at, int threads, const CancelFlag& cancel) {
    const Chunks rows = chunks_for(at.size() - 1, threads);
    std::vector<int> longest(rows.chunks, 0);
    for_chunks(rows, threads, cancel, [&](std::size_t c, std::size_t begin, std::size_t end) {
        int m = 0;
        for (std::size_t r = begin; r < end; ++r) m = std::max(m, at[r + 1] - at[r]);
        longest[c] = m;
    });
    return *std::max_element(longest.begin(), longest.end());
}

// Groups the entries of the faces by key: entry k (of face f, at
// [item_at[f], item_at[f + 1])) has key key_of(k) < keys and value
// value_of(f, k). Afterwards values[at[key] .. at[key + 1]) are the values of
// the key's entries in entry order, at every thread count. In parallel the
// entries are first scattered, chunk by chunk, to blocks of keys, then every
// block is grouped by its keys on its own: about twice the work of the
// serial grouping, which pays from three threads on.
template <typename KeyOf, typename ValueOf>
void group_entries(const std::vector<int>& item_at, const Chunks& items, std::size_t keys, const KeyOf& key_of,
                   const ValueOf& value_of, int threads, const CancelFlag& cancel, std::vector<int>& at,
                   WorkArray<int>& values) {
    const std::size_t entries = static_cast<std::size_t>(item_at[items.count]);
    at.assign(keys + 1, 0);
    values = WorkArray<int>(entries);
    if (items.chunks == 1 || threads < 3 || keys == 0) {
        for (std::size_t k = 0; k < entries; ++k) ++at[static_cast<std::size_t>(key_of(k)) + 1];
        for (std::size_t b = 0; b < keys; ++b) at[b + 1] += at[b];
        std::vector<int> fill(at.begin(), at.end() - 1);
        for (std::size_t f = 0; f < items.count; ++f)
            for (int k = item_at[f]; k < item_at[f + 1]; ++k)
                values[static_cast<std::size_t>(fill[static_cast<std::size_t>(key_of(static_cast<std::size_t>(k)))]++)] =
                    value_of(f, k);
        return;
    }
    const std::size_t chunks = items.chunks, blocks = items.chunks;
    const std::size_t width = (keys + blocks - 1) / blocks;  // keys per block
    // place[c * blocks + b]: entries of chunk c in block b, then where they go in the staging arrays.
    std::vector<std::size_t> place(chunks * blocks, 0);
    for_chunks(items, threads, cancel, [&](std::size_t c, std::size_t begin, std::size_t end) {
        std::size_t* count = place.data() + c * blocks;
        for (int k = item_at[begin]; k < item_at[end]; ++k) ++count[static_cast<std::size_t>(key_of(k)) / width];
    });
    std::vector<std::size_t> block_at(blocks + 1, 0);
    std::size_t running = 0;
    for (std::size_t b = 0; b < blocks; ++b) {
        block_at[b] = running;
        for (std::size_t c = 0; c < chunks; ++c) {
            const std::size_t n = place[c * blocks + b];
            place[c * blocks + b] = running;
            running += n;
        }
    }
    block_at[blocks] = running;
    // A block's entries land in its own range of `values`, which it then
    // groups in place by key.
    WorkArray<int> stage_keys(entries);
    for_chunks(items, threads, cancel, [&](std::size_t c, std::size_t begin, std::size_t end) {
        std::size_t* next = place.data() + c * blocks;
        for (std::size_t f = begin; f < end; ++f)
            for (int k = item_at[f]; k < item_at[f + 1]; ++k) {
                const int key = key_of(k);
                const std::size_t to = next[static_cast<std::size_t>(key) / width]++;
                stage_keys[to] = key;
                values[to] = value_of(f, k);
            }
    });
    parallel_ranges(blocks, 1, threads, cancel, [&](std::size_t b, std::size_t, int) {
        const std::size_t first = std::min(keys, b * width), last = std::min(keys, (b + 1) * width);
        if (first == last) return;
        const std::size_t lo = block_at[b], hi = block_at[b + 1];
        std::vector<int> fill(last - first + 1, 0);
        for (std::size_t k = lo; k < hi; ++k) ++fill[static_cast<std::size_t>(stage_keys[k]) - first + 1];
        fill[0] = 0;
        for (std::size_t key = first; key < last; ++key) {
            fill[key - first + 1] += fill[key - first];
            at[key] = static_cast<int>(lo) + fill[key - first];
        }
        const std::vector<int> staged(values.begin() + lo, values.begin() + hi);
        for (std::size_t k = lo; k < hi; ++k)
            values[lo + static_cast<std::size_t>(fill[static_cast<std::size_t>(stage_keys[k]) - first]++)] =
                staged[k - lo];
    });
    at[keys] = static_cast<int>(entries);
}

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

// Sorts every bucket [at[b], at[b + 1]) of `values` and keeps its distinct
// entries; `at` then delimits the packed buckets.
void pack_buckets(std::vector<int>& at, WorkArray<int>& values, int threads, const CancelFlag& cancel) {
    const std::size_t buckets = at.size() - 1;
    const Chunks chunks = chunks_for(buckets, threads);
    WorkArray<int> distinct(buckets);
    for_chunks(chunks, threads, cancel, [&](std::size_t, std::size_t begin, std::size_t end) {
        for (std::size_t b = begin; b < end; ++b) {
            const auto first = values.begin() + at[b], last = values.begin() + at[b + 1];
            std::sort(first, last);
            distinct[b] = static_cast<int>(std::unique(first, last) - first);
        }
    });
    std::vector<int> packed_at(buckets + 1, 0);
    for (std::size_t b = 0; b < buckets; ++b) packed_at[b + 1] = packed_at[b] + distinct[b];
    WorkArray<int> packed(static_cast<std::size_t>(packed_at[buckets]));
    for_chunks(chunks, threads, cancel, [&](std::size_t, std::size_t begin, std::size_t end) {
        for (std::size_t b = begin; b < end; ++b)
            std::copy(values.begin() + at[b], values.begin() + at[b] + distinct[b], packed.begin() + packed_at[b]);
    });
    at.swap(packed_at);
    values = std::move(packed);
}

// The rings' edges of every face, face after face (at g.face_edge_at).
struct FacePairs {
    WorkArray<Edge> pairs;
    int lowest = std::numeric_limits<int>::max();   // smallest first water
    int highest = std::numeric_limits<int>::min();  // largest first water
};

FacePairs face_pairs(const std::vector<Ring>& rings, const SearchGraph& g, const Chunks& faces, int threads,
                     const CancelFlag& cancel) {
    FacePairs out;
    out.pairs = WorkArray<Edge>(static_cast<std::size_t>(g.face_edge_at[faces.count]));
    std::vector<int> lo(faces.chunks, std::numeric_limits<int>::max()), hi(faces.chunks, std::numeric_limits<int>::min());
    for_chunks(faces, threads, cancel, [&](std::size_t c, std::size_t begin, std::size_t end) {
        int low = lo[c], high = hi[c];
        for (std::size_t f = begin; f < end; ++f) {
            const std::vector<Edge>& edges = rings[static_cast<std::size_t>(g.face_rings[f])].edges;
            Edge* to = out.pairs.data() + g.face_edge_at[f];
            for (const Edge& e : edges) {
                *to++ = e;
                low = std::min(low, e.first);
                high = std::max(high, e.first);
            }
        }
        lo[c] = low;
        hi[c] = high;
    });
    for (std::size_t c = 0; c < faces.chunks; ++c) {
        out.lowest = std::min(out.lowest, lo[c]);
        out.highest = std::max(out.highest, hi[c]);
    }
    return out;
}

EdgeTable edge_table(const FacePairs& fp, const std::vector<int>& face_edge_at, const Chunks& faces, int threads,
                     const CancelFlag& cancel) {
    EdgeTable t;
    if (fp.lowest > fp.highest) {
        t.bucket_at.assign(1, 0);
        return t;
    }
    t.lowest = fp.lowest;
    const std::size_t span = static_cast<std::size_t>(static_cast<std::int64_t>(fp.highest) - fp.lowest) + 1;
    const Edge* pairs = fp.pairs.data();
    const int lowest = fp.lowest;
    group_entries(
        face_edge_at, faces, span, [&](std::size_t k) { return pairs[k].first - lowest; },
        [&](std::size_t, std::size_t k) { return pairs[k].second; }, threads, cancel, t.bucket_at, t.seconds);
    pack_buckets(t.bucket_at, t.seconds, threads, cancel);
    return t;
}

// Edge id k is the k-th second of the table; its first is that of its bucket.
void add_edge_ends(SearchGraph& g, const EdgeTable& table, int threads, const CancelFlag& cancel) {
    g.edge_ends.resize(2 * table.size());
    const Chunks buckets = chunks_for(table.bucket_at.size() - 1, threads);
    std::vector<int> most(buckets.chunks, -1);
    for_chunks(buckets, threads, cancel, [&](std::size_t c, std::size_t begin, std::size_t end) {
        int m = -1;
        for (std::size_t b = begin; b < end; ++b) {
            const int first = table.lowest + static_cast<int>(b);
            for (int k = table.bucket_at[b]; k < table.bucket_at[b + 1]; ++k) {
                const int second = table.seconds[static_cast<std::size_t>(k)];
                g.edge_ends[2 * static_cast<std::size_t>(k)] = first;
                g.edge_ends[2 * static_cast<std::size_t>(k) + 1] = second;
                m = std::max(m, std::max(first, second));
            }
        }
        most[c] = m;
    });
    g.water_span = *std::max_element(most.begin(), most.end()) + 1;
}

}  // namespace

SearchGraph build_graph(const Frame& frame, const std::vector<Ring>& rings, const bool used[3],
                        int max_boundary_candidates, int threads, const CancelFlag& cancel) {
    SearchGraph g;
    g.rings = &rings;
    for (std::size_t r = 0; r < rings.size(); ++r) {
        const int size = rings[r].size;
        if (size >= 4 && size <= 6 && used[face_index(size)]) g.face_rings.push_back(static_cast<int>(r));
    }
    if (g.face_rings.empty()) return g;
    const std::size_t faces = g.face_rings.size();
    const Chunks face_chunks = chunks_for(faces, threads);
    g.face_size.resize(faces);
    g.face_class.resize(faces);
    g.face_edge_at.assign(faces + 1, 0);
    for (std::size_t f = 0; f < faces; ++f) {
        const Ring& ring = rings[static_cast<std::size_t>(g.face_rings[f])];
        g.face_size[f] = ring.size;
        g.face_class[f] = ring.size - 4;
        g.face_edge_at[f + 1] = g.face_edge_at[f] + static_cast<int>(ring.edges.size());
    }
    const FacePairs fp = face_pairs(rings, g, face_chunks, threads, cancel);
    const EdgeTable table = edge_table(fp, g.face_edge_at, face_chunks, threads, cancel);
    const std::size_t edge_count = table.size();

    // Each face's distinct edge ids, ascending: the ids of a ring's edges,
    // which are ascending and distinct unless the ring lists an edge twice.
    g.face_edge_ids = WorkArray<int>(fp.pairs.size());
    std::vector<char> ascending(face_chunks.chunks, 1);
    for_chunks(face_chunks, threads, cancel, [&](std::size_t c, std::size_t begin, std::size_t end) {
        bool up = true;
        for (std::size_t f = begin; f < end; ++f) {
            int last = -1;
            for (int k = g.face_edge_at[f]; k < g.face_edge_at[f + 1]; ++k) {
                const int id = table.id(fp.pairs[static_cast<std::size_t>(k)]);
                g.face_edge_ids[static_cast<std::size_t>(k)] = id;
                up = up && id > last;
                last = id;
            }
        }
        ascending[c] = up ? 1 : 0;
    });
    if (std::find(ascending.begin(), ascending.end(), 0) != ascending.end())
        pack_buckets(g.face_edge_at, g.face_edge_ids, threads, cancel);

    auto find_most_edges = [&] { g.most_edges_per_face = longest_row(g.face_edge_at, threads, cancel); };

    // The faces around each edge (ascending) and the waters of every edge,
    // each on one thread, beside the rows and simplicity of the faces on the
    // others: the groupings gain little from more threads.
    const int* ids = g.face_edge_ids.data();
    auto faces_around_edges = [&] {
        group_entries(
            g.face_edge_at, Chunks{faces, 1}, edge_count, [&](std::size_t k) { return ids[k]; },
            [](std::size_t f, std::size_t) { return static_cast<int>(f); }, 1, cancel, g.edge_face_at,
            g.edge_face_ids);
    };
    bool rows = false;  // faces of at most 6 edges: the search reads their rows
    auto allocate_rows = [&] {
        find_most_edges();
        rows = g.most_edges_per_face <= 6;
        g.face_simple.resize(faces);
        if (rows) g.rows = WorkArray<SearchGraph::FaceRow>(faces);
    };
    std::vector<char> simple(face_chunks.chunks, 1);
    // Centroids are made here when it is known that they are needed; else
    // `in_order` keeps ring_in_order of every face for them.
    bool centroids_here = false;
    std::vector<char> in_order;
    auto face_rows = [&](std::size_t c, std::size_t, int) {
        // Local copies of what the loop reads: the row writes are bytes, which
        // could alias anything the lambda refers to.
        const bool with_rows = rows, with_centroids = centroids_here;
        const int* const edge_at = g.face_edge_at.data();
        const int* const edge_ids = g.face_edge_ids.data();
        const int* const face_rings = g.face_rings.data();
        const int* const face_class = g.face_class.data();
        const int* const face_size = g.face_size.data();
        SearchGraph::FaceRow* const row_of = g.rows.data();
        char* const simple_of = g.face_simple.data();
        Vec3* const centroid_of = g.centroids.data();
        char* const in_order_of = in_order.empty() ? nullptr : in_order.data();
        const Ring* const ring_of = rings.data();
        bool all = true;
        for (std::size_t f = face_chunks.begin(c), end = face_chunks.end(c); f < end; ++f) {
            if (with_rows) {
                SearchGraph::FaceRow& row = row_of[f];
                row = SearchGraph::FaceRow{};
                row.count = static_cast<std::uint8_t>(edge_at[f + 1] - edge_at[f]);
                std::copy(edge_ids + edge_at[f], edge_ids + edge_at[f + 1], row.edges);
                row.face_class = static_cast<std::uint8_t>(face_class[f]);
                row.size = static_cast<std::uint8_t>(face_size[f]);
            }
            const Ring& ring = ring_of[face_rings[f]];
            const bool ordered = ring_in_order(ring);
            if (with_centroids) centroid_of[f] = ring_centroid(frame, ring, ordered);
            if (in_order_of != nullptr) in_order_of[f] = ordered ? 1 : 0;
            const bool is_simple = ordered || ring_is_simple_cycle(ring);
            simple_of[f] = is_simple ? 1 : 0;
            all = all && is_simple;
        }
        simple[c] = all ? 1 : 0;
    };
    auto find_most_faces = [&] { g.most_faces_per_edge = longest_row(g.edge_face_at, threads, cancel); };
    // The search ranks candidates by centroid only when an edge has more faces than it keeps.
    auto centroids_needed = [&] { return g.most_faces_per_edge > max_boundary_candidates; };
    if (face_chunks.chunks == 1) {
        // One thread: every step in turn, the centroids with the rows.
        faces_around_edges();
        find_most_faces();
        centroids_here = centroids_needed();
        if (centroids_here) g.centroids.resize(faces);
        allocate_rows();
        face_rows(0, 0, 0);
        add_edge_ends(g, table, 1, cancel);
        g.all_simple = simple[0] != 0;
        return g;
    }
    allocate_rows();
    in_order.resize(faces);
    parallel_ranges_beside({faces_around_edges, [&] { add_edge_ends(g, table, 1, cancel); }}, face_chunks.chunks, 1,
                           threads, cancel, face_rows);
    g.all_simple = std::find(simple.begin(), simple.end(), 0) == simple.end();
    find_most_faces();
    if (centroids_needed()) {
        g.centroids.resize(faces);
        for_chunks(face_chunks, threads, cancel, [&](std::size_t, std::size_t begin, std::size_t end) {
            for (std::size_t f = begin; f < end; ++f) {
                const Ring& ring = rings[static_cast<std::size_t>(g.face_rings[f])];
                g.centroids[f] = ring_centroid(frame, ring, in_order[f] != 0);
            }
        });
    }
    return g;
}

}  // namespace tkz_cpp
