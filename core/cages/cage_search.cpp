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
#include <limits>
#include <string>
#include <utility>

#include "core/cages/cage_acceptance.hpp"
#include "core/cages/cage_geometry.hpp"
#include "core/cages/cage_types.hpp"
#include "core/cages/occupancy.hpp"
#include "core/geometry.hpp"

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
    std::vector<int> face_edge_ids;  // sorted edge ids of each face
    std::vector<int> edge_face_at;   // CSR offsets into edge_face_ids
    std::vector<int> edge_face_ids;  // ascending face ids of each edge
    std::vector<Vec3> centroids;
    std::vector<char> face_simple;   // face id -> its ring is a simple cycle

    int face_count() const { return static_cast<int>(face_rings.size()); }
    int edge_count() const { return static_cast<int>(edge_face_at.size()) - 1; }
};

// Centroid of a ring's waters unwrapped along its edges (unwrap_cage, then
// average_points in ring order). A ring that is a simple cycle listed in ring
// order is walked directly, as unwrap_cage's depth-first walk from the
// smallest water visits it: both neighbours of the smallest water are placed
// from it, then the walk goes on from the larger one around the ring.
Vec3 ring_centroid(const Frame& frame, const Ring& ring) {
    const std::vector<int>& nodes = ring.nodes;
    const std::size_t n = nodes.size();
    bool cycle = n >= 3 && n <= 16 && ring.edges.size() == n;
    if (cycle) {
        Edge consecutive[16];
        for (std::size_t i = 0; i < n; ++i) {
            const int a = nodes[i], b = nodes[(i + 1) % n];
            consecutive[i] = a < b ? Edge{a, b} : Edge{b, a};
        }
        std::sort(consecutive, consecutive + n);
        // Distinct consecutive pairs mean distinct nodes in a cycle of length n >= 3.
        cycle = std::adjacent_find(consecutive, consecutive + n) == consecutive + n &&
                std::equal(consecutive, consecutive + n, ring.edges.begin()) &&
                std::all_of(consecutive, consecutive + n, [](const Edge& e) { return e.first != e.second; });
        if (cycle) {
            int sorted[16];
            std::copy(nodes.begin(), nodes.end(), sorted);
            std::sort(sorted, sorted + n);
            cycle = std::adjacent_find(sorted, sorted + n) == sorted + n;
        }
    }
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

SearchGraph build_graph(const Frame& frame, const std::vector<Ring>& rings, const bool used[3]) {
    SearchGraph g;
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

    // Edge ids in ascending (first, second) order: the faces' edges bucketed
    // by their first water, each bucket sorted and made unique.
    int lowest = std::numeric_limits<int>::max(), highest = std::numeric_limits<int>::min();
    for (int r : g.face_rings)
        for (const Edge& e : rings[r].edges) {
            lowest = std::min(lowest, e.first);
            highest = std::max(highest, e.first);
        }
    std::vector<int> bucket_at;  // per first water (offset by lowest): start of its seconds
    std::vector<int> seconds;
    if (lowest <= highest) {
        const std::size_t span = static_cast<std::size_t>(static_cast<std::int64_t>(highest) - lowest) + 1;
        bucket_at.assign(span + 1, 0);
        for (int r : g.face_rings)
            for (const Edge& e : rings[r].edges) ++bucket_at[static_cast<std::size_t>(e.first - lowest) + 1];
        for (std::size_t b = 0; b < span; ++b) bucket_at[b + 1] += bucket_at[b];
        seconds.resize(static_cast<std::size_t>(bucket_at[span]));
        std::vector<int> fill(bucket_at.begin(), bucket_at.end() - 1);
        for (int r : g.face_rings)
            for (const Edge& e : rings[r].edges) seconds[static_cast<std::size_t>(fill[static_cast<std::size_t>(e.first - lowest)]++)] = e.second;
        // Compact every bucket to its distinct seconds, ascending.
        std::size_t write = 0;
        for (std::size_t b = 0; b < span; ++b) {
            const auto first = seconds.begin() + bucket_at[b], last = seconds.begin() + bucket_at[b + 1];
            std::sort(first, last);
            const auto unique_end = std::unique(first, last);
            bucket_at[b] = static_cast<int>(write);
            for (auto it = first; it != unique_end; ++it) seconds[write++] = *it;
        }
        bucket_at[span] = static_cast<int>(write);
        seconds.resize(write);
    }
    auto edge_id = [&](const Edge& e) {
        const std::size_t b = static_cast<std::size_t>(e.first - lowest);
        const auto first = seconds.begin() + bucket_at[b], last = seconds.begin() + bucket_at[b + 1];
        return static_cast<int>(std::lower_bound(first, last, e.second) - seconds.begin());
    };
    const std::size_t edge_count = seconds.size();

    g.face_edge_at.assign(faces + 1, 0);
    std::vector<int> edge_use(edge_count, 0);
    for (std::size_t f = 0; f < faces; ++f) {
        const Ring& ring = rings[g.face_rings[f]];
        const std::size_t first = g.face_edge_ids.size();
        for (const Edge& e : ring.edges) g.face_edge_ids.push_back(edge_id(e));
        std::sort(g.face_edge_ids.begin() + first, g.face_edge_ids.end());
        g.face_edge_ids.erase(std::unique(g.face_edge_ids.begin() + first, g.face_edge_ids.end()),
                              g.face_edge_ids.end());
        for (std::size_t k = first; k < g.face_edge_ids.size(); ++k) ++edge_use[g.face_edge_ids[k]];
        g.face_edge_at[f + 1] = static_cast<int>(g.face_edge_ids.size());
    }
    g.edge_face_at.assign(edge_count + 1, 0);
    for (std::size_t e = 0; e < edge_count; ++e) g.edge_face_at[e + 1] = g.edge_face_at[e] + edge_use[e];
    g.edge_face_ids.resize(g.face_edge_ids.size());
    std::vector<int> fill(g.edge_face_at.begin(), g.edge_face_at.end() - 1);
    for (std::size_t f = 0; f < faces; ++f)
        for (int k = g.face_edge_at[f]; k < g.face_edge_at[f + 1]; ++k)
            g.edge_face_ids[fill[g.face_edge_ids[k]]++] = static_cast<int>(f);

    g.centroids.resize(faces);
    g.face_simple.resize(faces);
    for (std::size_t f = 0; f < faces; ++f) {
        const Ring& ring = rings[g.face_rings[f]];
        g.centroids[f] = ring_centroid(frame, ring);
        g.face_simple[f] = ring_is_simple_cycle(ring) ? 1 : 0;
    }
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

// The search of one seed at a time, with its working records; one per
// thread. Seeds are searched in ascending order (any order is allowed, a
// lower seed than the last costs a recount of every edge).
class SeedSearch {
public:
    SeedSearch(const SearchGraph& graph, const Catalogue& catalogue, const PeriodicBox& box,
               int max_boundary_candidates, const CancelFlag& cancel)
        : cancel_(cancel),
          g_(graph),
          catalogue_(catalogue),
          box_(box),
          max_candidates_(static_cast<std::size_t>(max_boundary_candidates)),
          edges_(static_cast<std::size_t>(graph.edge_count())),
          block_(static_cast<std::size_t>(graph.face_count()), 0) {
        recount(0);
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
        counts[g_.face_class[seed]] = 1;
        if (!feasible(catalogue_, counts, g_.face_size[seed] + face_edge_count(seed))) return out;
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
            cancel_.check();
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
        int open_at;   // place in open_, -1 when not open
        int avail[3];  // faces that could be added across the edge, by face size
    };
    // block_[f]: closed edges of face f, plus kInState while f is in the
    // state; a face at or above the seed can be added exactly when it is 0.
    static constexpr int kInState = 1 << 24;

    const int* face_edges(int f) const { return g_.face_edge_ids.data() + g_.face_edge_at[f]; }
    int face_edge_count(int f) const { return g_.face_edge_at[f + 1] - g_.face_edge_at[f]; }

    // Face f enters (+1) or leaves (-1) the counts of its edges.
    void count_face(int f, int delta) {
        const int c = g_.face_class[f];
        const int* e = face_edges(f);
        for (int k = 0, n = face_edge_count(f); k < n; ++k) edges_[static_cast<std::size_t>(e[k])].avail[c] += delta;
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
            int& b = block_[static_cast<std::size_t>(h)];
            const int before = b;
            b += delta;
            if (h < seed_) continue;
            if (before == 0) count_face(h, -1);
            else if (b == 0) count_face(h, +1);
        }
    }

    // Adds face f to the current state (its id is already the last of faces_).
    void apply(int f) {
        block_[static_cast<std::size_t>(f)] += kInState;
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
        counts_[g_.face_class[f]] += 1;
        face_edge_sum_ += g_.face_size[f];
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
        block_[static_cast<std::size_t>(f)] -= kInState;
        count_face(f, +1);
        counts_[g_.face_class[f]] -= 1;
        face_edge_sum_ -= g_.face_size[f];
        faces_.pop_back();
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
            counts[g_.face_class[f]] += 1;
            if (const std::string* name = exact_type(catalogue_, counts)) {
                closed_.assign(faces_.begin(), faces_.end());
                closed_.push_back(f);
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
            counts[g_.face_class[g]] += 1;
            if (feasible(catalogue_, counts, face_edge_sum_ + g_.face_size[g] + child_open))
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
            const int count = (r.avail[0] & m0) + (r.avail[1] & m1) + (r.avail[2] & m2);
            if (count == 0) return false;
            if (count < best_count || (count == best_count && e < best_edge)) {
                best_count = count;
                best_edge = e;
            }
        }
        candidates_.clear();
        for (int k = g_.edge_face_at[best_edge]; k < g_.edge_face_at[best_edge + 1]; ++k) {
            const int f = g_.edge_face_ids[k];
            if (f >= seed_ && feas.grow[g_.face_class[f]] && block_[static_cast<std::size_t>(f)] == 0)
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

    const CancelFlag& cancel_;
    const SearchGraph& g_;
    const Catalogue& catalogue_;
    const PeriodicBox& box_;
    const std::size_t max_candidates_;

    std::vector<EdgeRecord> edges_;
    std::vector<int> block_;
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
SearchTotals run_serial(const SearchGraph& graph, const Catalogue& catalogue, const AnalysisOptions& options,
                        const PeriodicBox& box, CageAcceptContext& context, const CancelFlag& cancel) {
    SearchTotals t;
    SeedSearch search(graph, catalogue, box, options.max_boundary_candidates, cancel);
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

}  // namespace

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
    const SearchGraph graph = build_graph(frame, rings, used);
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

    const SearchTotals search = run_serial(graph, catalogue, options, frame.box, context, cancel);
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

    // Sorted by type, then object id, through an index so that the records move once.
    std::vector<Cage>& found = context.cages;
    std::vector<std::size_t> order(found.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        const Cage& x = found[a];
        const Cage& y = found[b];
        return x.cage_type != y.cage_type ? x.cage_type < y.cage_type : x.object_id < y.object_id;
    });
    const std::set<std::string> report = parse_cage_types(options.cage_report_types);
    std::vector<Cage> cages;
    cages.reserve(found.size());
    for (std::size_t i : order)
        if (report.empty() || report.count(found[i].cage_type) != 0) cages.push_back(std::move(found[i]));
    return cages;
}

}  // namespace tkz_cpp
