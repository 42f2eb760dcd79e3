#pragma once

// The search of one seed face: depth-first growth of face sets from it.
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

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "core/cages/search_catalogue.hpp"
#include "core/cages/search_graph.hpp"
#include "core/cancel.hpp"
#include "core/geometry.hpp"

namespace tkz_cpp {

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
// `Prune` is the option prune_search, fixed per instance so that the search
// without it pays nothing for it.
template <typename Count, bool Prune>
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
          block_(static_cast<std::size_t>(graph.face_count()), 0),
          water_rule_(Prune && graph.all_simple && !graph.edge_ends.empty()) {
        if (water_rule_) water_edges_.assign(static_cast<std::size_t>(graph.water_span), 0);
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
        if constexpr (Prune) {
            move_to(seed);
            if (!child_reachable(seed, counts, face_size(seed) + face_edge_count(seed))) return out;
        }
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

    // Face f enters (+1) or leaves (-1) the counts of its edges: it becomes
    // available to the state, or no longer is.
    void count_face(int f, int delta) {
        const int c = face_class(f);
        if constexpr (Prune) available_[c] += delta;
        const int* e = face_edges(f);
        for (int k = 0, n = face_edge_count(f); k < n; ++k) {
            Count& a = edges_[static_cast<std::size_t>(e[k])].avail[c];
            a = static_cast<Count>(a + delta);
        }
    }

    // The counts of the empty state of seed `seed`: every face from it on.
    void recount(int seed) {
        for (EdgeRecord& r : edges_) r = {-1, {0, 0, 0}};
        available_[0] = available_[1] = available_[2] = 0;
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
                if (Prune && water_rule_) count_edge_waters(e[k], +1);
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
                if (Prune && water_rule_) count_edge_waters(e[k], -1);
            }
        }
        block_[static_cast<std::size_t>(f)] = static_cast<Count>(block_[static_cast<std::size_t>(f)] - kInState);
        count_face(f, +1);
        counts_[face_class(f)] -= 1;
        face_edge_sum_ -= face_size(f);
        faces_.pop_back();
    }

    // The waters of edge e gain (+1) or lose (-1) an edge of the state.
    void count_edge_waters(int e, int delta) {
        for (int end = 0; end < 2; ++end) {
            std::uint8_t& n = water_edges_[static_cast<std::size_t>(g_.edge_ends[2 * static_cast<std::size_t>(e) + end])];
            n = static_cast<std::uint8_t>(n + delta);
        }
    }

    // The pruning test of the child that adds face g to the current state
    // (`counts` and `places` are the child's). False when no closure below
    // the child can be accepted:
    // * no catalogue type is reachable with the faces still available (g
    //   itself no longer is; the faces its closed edges block are still
    //   counted, which only keeps more children);
    // * when every face is a simple cycle, some water would have four
    //   edges in the child. A closed face set that acceptance keeps has every
    //   water in exactly three faces (could_be_polyhedron), each using two of
    //   its edges and each edge in two faces: three edges per water. Edges
    //   only ever join a state, so a water with four stays so below it.
    bool child_reachable(int g, const int counts[3], std::int64_t places) {
        std::int64_t avail[3] = {available_[0], available_[1], available_[2]};
        avail[face_class(g)] -= 1;
        return reachable_any(catalogue_, counts, places, avail) && (!water_rule_ || waters_fit(g));
    }

    // Whether every water keeps at most three edges when face g joins: its
    // edges not yet in the state (an open edge is; a closed one would block
    // g) are counted in at their waters, and counted out again.
    bool waters_fit(int g) {
        const int* e = face_edges(g);
        const int n = face_edge_count(g);
        bool fits = true;
        for (int k = 0; k < n; ++k) {
            const std::size_t id = static_cast<std::size_t>(e[k]);
            if (edges_[id].open_at >= 0) continue;
            fits = ++water_edges_[static_cast<std::size_t>(g_.edge_ends[2 * id])] <= 3 && fits;
            fits = ++water_edges_[static_cast<std::size_t>(g_.edge_ends[2 * id + 1])] <= 3 && fits;
        }
        for (int k = 0; k < n; ++k) {
            const std::size_t id = static_cast<std::size_t>(e[k]);
            if (edges_[id].open_at >= 0) continue;
            --water_edges_[static_cast<std::size_t>(g_.edge_ends[2 * id])];
            --water_edges_[static_cast<std::size_t>(g_.edge_ends[2 * id + 1])];
        }
        return fits;
    }

    // False when acceptance is sure to drop this closed face set. When all
    // faces are simple cycles, every water of a closed polyhedron has three
    // bonds, each in two of its faces, and each face through the water holds
    // two of them: the water lies in exactly three faces. With V waters, E
    // bonds and F faces, V - E + F = 2 as well. Counting the faces around
    // each water tells most other closed sets (a water with two or four
    // bonds, a set wrapped around the box) apart before acceptance looks.
    // A simple face's waters are the ends of its edges, each the end of two,
    // so the waters are counted from the edge ends (two per face through the
    // water), which the search reads anyway, not from the rings.
    bool could_be_polyhedron(const std::vector<int>& faces) {
        std::int64_t edge_ends = 0;
        for (int f : faces) {
            if (!g_.face_simple[static_cast<std::size_t>(f)]) return true;
            edge_ends += face_edge_count(f);
        }
        // A simple face has as many waters as edges.
        const std::size_t nodes = static_cast<std::size_t>(edge_ends);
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
            const int* e = face_edges(f);
            for (int k = 0, n = face_edge_count(f); k < n; ++k) {
                for (int end = 0; end < 2; ++end) {
                    const int water = g_.edge_ends[2 * static_cast<std::size_t>(e[k]) + static_cast<std::size_t>(end)];
                    std::size_t i = (static_cast<std::size_t>(static_cast<std::uint32_t>(water)) * 0x9e3779b1u) & mask;
                    while (seen_water_[i].mark == seen_mark_ && seen_water_[i].water != water) i = (i + 1) & mask;
                    Seen& slot = seen_water_[i];
                    if (slot.mark != seen_mark_) {
                        slot = {seen_mark_, water, 0};
                        ++waters;
                    }
                    if (++slot.ends > 6) return false;  // in a fourth face
                }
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
        const std::int64_t places = face_edge_sum_ + static_cast<std::int64_t>(open_.size());
        const Feasibility feas = feasibility(catalogue_, counts_, places);
        bool reach_grow[3] = {true, true, true};
        if (Prune && !reachable(catalogue_, counts_, places, available_, reach_grow)) {
            retract(f);
            return;
        }
        if (!choose_boundary_faces(feas, reach_grow)) {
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
            const std::int64_t child_places = face_edge_sum_ + face_size(g) + child_open;
            if (feasible(catalogue_, counts, child_places) &&
                (!Prune || child_reachable(g, counts, child_places)))
                pool_.push_back({g, child_open});
        }
        if (pool_.size() == begin) {
            retract(f);
            return;
        }
        frames_.push_back({f, begin, begin, pool_.size()});
    }

    // Candidates across the open edge with the fewest (the lowest edge id
    // among equals) into candidates_; false at a dead end. The choice reads
    // `feas` alone, so pruning never changes it; pruning adds dead ends: an
    // open edge with no available face of a size that a reachable type can
    // still grow by (reach_grow).
    bool choose_boundary_faces(const Feasibility& feas, const bool reach_grow[3]) {
        const int m0 = feas.grow[0] ? -1 : 0, m1 = feas.grow[1] ? -1 : 0, m2 = feas.grow[2] ? -1 : 0;
        const int r0 = reach_grow[0] ? m0 : 0, r1 = reach_grow[1] ? m1 : 0, r2 = reach_grow[2] ? m2 : 0;
        int best_edge = -1;
        int best_count = std::numeric_limits<int>::max();
        for (int e : open_) {
            const EdgeRecord& r = edges_[static_cast<std::size_t>(e)];
            const int count = (static_cast<int>(r.avail[0]) & m0) + (static_cast<int>(r.avail[1]) & m1) +
                              (static_cast<int>(r.avail[2]) & m2);
            if (count == 0) return false;
            if (Prune && (static_cast<int>(r.avail[0]) & r0) + (static_cast<int>(r.avail[1]) & r1) +
                                  (static_cast<int>(r.avail[2]) & r2) ==
                              0)
                return false;
            if (count < best_count || (count == best_count && e < best_edge)) {
                best_count = count;
                best_edge = e;
            }
        }
        candidates_.clear();
        for (int k = g_.edge_face_at[best_edge]; k < g_.edge_face_at[best_edge + 1]; ++k) {
            const int f = g_.edge_face_ids[k];
            if (f >= seed_ && block_[static_cast<std::size_t>(f)] == 0 && feas.grow[face_class(f)])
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
    std::int64_t available_[3] = {0, 0, 0};  // faces that could be added to the state, by size

    const bool water_rule_;  // prune by the edges per water (every face a simple cycle)
    std::vector<std::uint8_t> water_edges_;  // distinct edges of the state at each water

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
        int ends = 0;  // edge ends at the water, two per face through it
    };
    std::vector<Seen> seen_water_;
    std::uint32_t seen_mark_ = 0;
};

// What a whole search counted: the limits it reached and its work.
struct SearchTotals {
    bool seed_limit_hit = false;
    bool total_limit_hit = false;
    bool boundary_truncated = false;
    std::int64_t total_states = 0;
    std::int64_t most_seed_states = 0;  // of one seed
    std::int64_t candidates = 0;
};

}  // namespace tkz_cpp
