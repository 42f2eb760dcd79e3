// Ring enumeration: depth-first walks over the CSR bond graph.
//
// Every ring is walked from its smallest node s through nodes greater than s
// only, and kept in the one direction whose second node is smaller than its
// last. The walked path is then already the ring's canonical sequence, and no
// ring can be reached twice, so rings are appended to a flat buffer as they
// close. The walk visits paths in lexicographic order (starts ascending,
// neighbours ascending, a ring is emitted before the path is extended past its
// closing node), so the buffer is lexicographically sorted; a stable bucketing
// by size gives the final order without comparing sequences.
//
// Two bounds keep a call finite on networks far denser than water's: the
// number of rings (max_rings) and the bond steps the walk examines to find
// them (kStepsPerRing per ring allowed). Either stops the walk with an error;
// a water network stays far below both.
//
// With several threads, ranges of start nodes are walked at once, each into
// a buffer of its own; the buffers in start order are the serial buffer. The
// bounds are then checked on the totals: when the totals stay within both,
// the serial walk could not have stopped either; when they go beyond, the
// walk is repeated serially, which stops exactly where and how it would have.
#include "core/rings.hpp"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

#include "core/dispose.hpp"
#include "core/thread_pool.hpp"
#include "core/work_array.hpp"

namespace tkz_cpp {
namespace {

struct RingBuffer {
    std::vector<int> nodes;   // local node indices, ring after ring
    std::vector<int> sizes;   // length of each ring, in emission order
};

constexpr std::int64_t kStepsPerRing = 64;
constexpr std::int64_t kStepsBetweenPolls = 1 << 14;
// Rings built between two polls of the cancellation flag.
constexpr std::size_t kRingsBetweenPolls = 1 << 14;
// Start nodes per task of a parallel walk: about eight tasks per thread, so
// that threads finishing early take more, within these bounds.
constexpr int kMinStartsPerRange = 256;
constexpr int kMaxStartsPerRange = 2048;

int starts_per_range(int n, int threads) {
    return static_cast<int>(balanced_grain(static_cast<std::size_t>(n), threads, 8, kMinStartsPerRange,
                                           kMaxStartsPerRange));
}

[[noreturn]] void too_many_rings(std::int64_t max_rings) {
    throw std::invalid_argument("ring enumeration stopped at max_rings=" + std::to_string(max_rings) + " rings" +
                                kDenseNetworkHint);
}

[[noreturn]] void too_many_steps(std::int64_t max_rings) {
    throw std::invalid_argument("ring enumeration stopped after " + std::to_string(kStepsPerRing) +
                                " search steps per ring of max_rings=" + std::to_string(max_rings) + kDenseNetworkHint);
}

// The totals of a parallel walk over all its ranges.
struct SharedTotals {
    std::atomic<std::int64_t> rings{0};
    std::atomic<std::int64_t> steps{0};
};

// A parallel walk went beyond a bound: the serial walk decides what happens.
struct BeyondBounds {};

// Counts the walk's work: the neighbour entries of every row the walk scans,
// for the chord test of a node and when the node joins the path. Polls
// cancellation on the way. A range of a parallel walk (`shared` given) adds
// its counts to the totals at every poll and stops with BeyondBounds instead
// of an error.
class WalkBudget {
public:
    WalkBudget(std::int64_t max_rings, const CancelFlag& cancel, SharedTotals* shared = nullptr,
               const CancelFlag& stop = CancelFlag::never())
        : max_rings_(max_rings), max_steps_(max_rings * kStepsPerRing), cancel_(cancel), stop_(stop), shared_(shared) {}

    void spend(int steps) {
        used_ += steps;
        if (used_ < next_poll_) return;
        if (shared_ == nullptr) {
            if (used_ > max_steps_) too_many_steps(max_rings_);
            cancel_.check();
        } else {
            publish();
        }
        next_poll_ = used_ + kStepsBetweenPolls;
    }
    void ring_found(std::size_t rings) {
        if (static_cast<std::int64_t>(rings) <= max_rings_) {
            rings_ = static_cast<std::int64_t>(rings);
            return;
        }
        if (shared_ == nullptr) too_many_rings(max_rings_);
        throw BeyondBounds{};
    }
    void poll() const { poll_either(cancel_, stop_); }
    // The range is done: its last counts go to the totals.
    void finish() {
        if (shared_ != nullptr) publish();
    }

private:
    void publish() {
        const std::int64_t rings = shared_->rings.fetch_add(rings_ - published_rings_) + (rings_ - published_rings_);
        const std::int64_t steps = shared_->steps.fetch_add(used_ - published_steps_) + (used_ - published_steps_);
        published_rings_ = rings_;
        published_steps_ = used_;
        if (rings > max_rings_ || steps > max_steps_) throw BeyondBounds{};
        poll_either(cancel_, stop_);
    }

    std::int64_t max_rings_;
    std::int64_t max_steps_;
    const CancelFlag& cancel_;
    const CancelFlag& stop_;
    SharedTotals* shared_;
    std::int64_t used_ = 0;
    std::int64_t next_poll_ = 0;
    std::int64_t rings_ = 0;
    std::int64_t published_rings_ = 0;
    std::int64_t published_steps_ = 0;
};

// Bit d - 1 of a node's marks is set while the node is bonded to the path
// node at place d (1 .. kMarkedPlaces; the start, place 0, is never marked).
// Marking a place costs a pass over a row on every push and pop at that
// place; it pays for place 1 only, whose few nodes are tested against by
// every chord test of their subtree (measured: more places walk slower).
using PlaceMarks = std::uint8_t;
constexpr int kMarkedPlaces = 1;

// The per-node arrays of one walk, reused across ranges.
struct WalkScratch {
    // Zeroed by the system as their pages are first used: a range of starts
    // touches the pages of the nodes near it only.
    ZeroArray<int> pos;
    ZeroArray<int> next_to_start;
    ZeroArray<int> two_from_start;
    ZeroArray<PlaceMarks> marks;
    // For the dead ends two nodes short of max_len: `seen[w]` is s + 1 once w's
    // row is noted; `near_stamp[u]` is s + 1 when u is bonded to a node w above
    // s that is bonded to s or to such a node, `witness[u]` is that w, or -1
    // when there are several.
    ZeroArray<int> seen;
    ZeroArray<int> near_stamp;
    ZeroArray<int> witness;
    std::vector<int> path;
    std::vector<int> cursor;

    WalkScratch(int n, int max_len)
        : pos(static_cast<std::size_t>(n)),
          next_to_start(static_cast<std::size_t>(n)),
          two_from_start(static_cast<std::size_t>(n)),
          marks(static_cast<std::size_t>(n)),
          seen(static_cast<std::size_t>(n)),
          near_stamp(static_cast<std::size_t>(n)),
          witness(static_cast<std::size_t>(n)),
          path(static_cast<std::size_t>(max_len), 0),
          cursor(static_cast<std::size_t>(max_len), 0) {}
};

// Marks the neighbours of the node at place `place` (1 .. kMarkedPlaces).
inline void set_marks(int node, int place, PlaceMarks* marks, const int* offsets, const int* neighbors) {
    const PlaceMarks bit = static_cast<PlaceMarks>(1u << (place - 1));
    for (int e = offsets[node], e_end = offsets[node + 1]; e < e_end; ++e) marks[neighbors[e]] |= bit;
}

// The node at place `place` leaves the path: its neighbours lose that mark.
inline void clear_marks(int node, int place, PlaceMarks* marks, const int* offsets, const int* neighbors) {
    const PlaceMarks keep = static_cast<PlaceMarks>(~(1u << (place - 1)));
    for (int e = offsets[node], e_end = offsets[node + 1]; e < e_end; ++e) marks[neighbors[e]] &= keep;
}

// Whether nb is bonded to a node at places 1 .. len - 2 of the path: one look
// at its marks for the first kMarkedPlaces places, a scan of its row against
// the places beyond for longer paths.
inline bool has_chord(int nb, int len, const PlaceMarks* marks, const int* pos, const int* offsets,
                      const int* neighbors) {
    const int inner = len - 2;
    if (inner <= 0) return false;
    const unsigned asked = (1u << std::min(inner, kMarkedPlaces)) - 1u;
    if ((marks[nb] & asked) != 0) return true;
    if (inner <= kMarkedPlaces) return false;
    // pos is 1 + place: places kMarkedPlaces + 1 .. len - 2.
    for (int e = offsets[nb], e_end = offsets[nb + 1]; e < e_end; ++e) {
        const int p = pos[neighbors[e]];
        if (p >= kMarkedPlaces + 2 && p < len) return true;
    }
    return false;
}

// Notes, for the start s, the nodes bonded to s's neighbours above s and to
// their neighbours above s: the only nodes from which a path two nodes short
// of max_len can still do anything (see walk_all).
inline void note_near_nodes(int s, const int* first_above, const int* row_end, const int* offsets,
                            const int* neighbors, WalkScratch& scratch) {
    int* const seen = scratch.seen.data();
    int* const near_stamp = scratch.near_stamp.data();
    int* const witness = scratch.witness.data();
    auto note = [&](int w) {
        if (seen[w] == s + 1) return;
        seen[w] = s + 1;
        for (int e = offsets[w], e_end = offsets[w + 1]; e < e_end; ++e) {
            const int u = neighbors[e];
            if (near_stamp[u] != s + 1) {
                near_stamp[u] = s + 1;
                witness[u] = w;
            } else if (witness[u] != w) {
                witness[u] = -1;
            }
        }
    };
    for (const int* q = first_above; q != row_end; ++q) {
        note(*q);
        for (int e = offsets[*q], e_end = offsets[*q + 1]; e < e_end; ++e)
            if (neighbors[e] > s) note(neighbors[e]);
    }
}

// Walks every path from every start. `pos[v]` is 1 + v's place on the current
// path, 0 when v is off the path; `next_to_start[v]` is s + 1 when v is bonded
// to the current start s, `two_from_start[v]` is s + 1 when v is bonded to such
// a node. All are flat arrays indexed by local node, so the walk itself never
// allocates or searches. A path one node short of max_len is only extended
// from a node two steps from s: only those can still close a ring, so this
// drops dead ends without changing what is found.
//
// A node nb that would join as the path's node max_len - 2 (the new end c's
// successor) can only pass on to nodes above s that are bonded to s or two
// steps from it (the test above); when no such node but c is bonded to nb,
// the walk from nb would scan nb's row and find nothing. Such an nb is not
// joined: its row is counted as that scan would count it, and the walk goes
// on at c's next neighbour, as it would after returning from nb.
// Walks the starts [first, last).
template <bool Chordless>
void walk_all(const Adjacency& adj, int max_len, const std::vector<char>& wanted, RingBuffer& out,
              WalkBudget& budget, int first, int last, WalkScratch& scratch) {
    const int* const offsets = adj.offsets.data();
    const int* const neighbors = adj.neighbors.data();
    int* const pos = scratch.pos.data();
    int* const next_to_start = scratch.next_to_start.data();
    int* const two_from_start = scratch.two_from_start.data();
    PlaceMarks* const marks = scratch.marks.data();
    const int* const near_stamp = scratch.near_stamp.data();
    const int* const witness = scratch.witness.data();
    const int dead_end_len = max_len - 2;
    // A chord test at path length len asks about places 1 .. len - 2, and len
    // stays below max_len: later places are never asked about.
    const int marked_places = std::min(kMarkedPlaces, max_len - 3);
    std::vector<int>& path = scratch.path;
    std::vector<int>& cursor = scratch.cursor;  // next row entry to try, per depth

    for (int s = first; s < last; ++s) {
        const int* row_begin = neighbors + offsets[s];
        const int* row_end = neighbors + offsets[s + 1];
        const int* first_above = std::upper_bound(row_begin, row_end, s);
        if (row_end - first_above < 2) continue;  // a ring through s needs two neighbours above s
        budget.poll();
        budget.spend(static_cast<int>(row_end - first_above));
        for (const int* q = first_above; q != row_end; ++q) {
            next_to_start[*q] = s + 1;
            for (int e = offsets[*q], e_end = offsets[*q + 1]; e < e_end; ++e) two_from_start[neighbors[e]] = s + 1;
        }

        if (dead_end_len >= 2) note_near_nodes(s, first_above, row_end, offsets, neighbors, scratch);

        path[0] = s;
        pos[s] = 1;
        cursor[0] = static_cast<int>(first_above - neighbors);
        int len = 1;
        while (len > 0) {
            const int top = len - 1;
            const int c = path[top];
            const int stop = offsets[c + 1];
            int k = cursor[top];
            bool pushed = false;
            while (k < stop) {
                const int nb = neighbors[k++];
                if (nb <= s || pos[nb] != 0) continue;
                // A path of one node closes nothing: its next node is a neighbour of s anyway.
                const bool closes = len > 1 && next_to_start[nb] == s + 1;
                const int new_len = len + 1;
                const bool emits = closes && new_len >= 3 && wanted[new_len] && path[1] < nb;
                const bool extends = !(Chordless && closes) &&
                                     (new_len < max_len - 1 || (new_len == max_len - 1 && two_from_start[nb] == s + 1));
                if (!emits && !extends) continue;
                if (Chordless && len > 1) {
                    // A chord is a bond from nb to a path node other than the
                    // start and the current end: places 1 .. len - 2. The
                    // test counts nb's row as the scan of that row would.
                    budget.spend(offsets[nb + 1] - offsets[nb]);
                    if (has_chord(nb, len, marks, pos, offsets, neighbors)) continue;
                }
                if (emits) {
                    out.nodes.insert(out.nodes.end(), path.begin(), path.begin() + len);
                    out.nodes.push_back(nb);
                    out.sizes.push_back(new_len);
                    budget.ring_found(out.sizes.size());
                }
                if (extends && new_len == dead_end_len && (near_stamp[nb] != s + 1 || witness[nb] == c)) {
                    budget.spend(offsets[nb + 1] - offsets[nb]);
                    continue;
                }
                if (extends) {
                    cursor[top] = k;
                    path[len] = nb;
                    pos[nb] = new_len;
                    cursor[len] = offsets[nb];
                    if (Chordless && len <= marked_places) set_marks(nb, len, marks, offsets, neighbors);
                    ++len;
                    budget.spend(offsets[nb + 1] - offsets[nb]);
                    pushed = true;
                    break;
                }
            }
            if (!pushed) {
                pos[c] = 0;
                if (Chordless && top >= 1 && top <= marked_places) clear_marks(c, top, marks, offsets, neighbors);
                --len;
            }
        }
    }
}

// The rings of the buffers (in start order), sorted by size and, within a
// size, in emission order (lexicographic). Every buffer's rings of each size
// are counted first; from those counts each buffer knows where its rings go,
// so the buffers are turned into rings on all threads at once.
std::vector<Ring> build_rings(const Adjacency& adjacency, std::vector<RingBuffer>& parts, int max_len, int threads,
                              const CancelFlag& cancel) {
    const std::size_t sizes = static_cast<std::size_t>(max_len) + 1;
    // place[r * sizes + size]: the place of buffer r's first ring of that size.
    std::vector<std::size_t> place(parts.size() * sizes, 0);
    parallel_ranges(parts.size(), 1, threads, cancel, [&](std::size_t r, std::size_t, int) {
        std::vector<std::size_t> count(sizes, 0);
        for (int size : parts[r].sizes) ++count[static_cast<std::size_t>(size)];
        std::copy(count.begin(), count.end(), place.begin() + static_cast<std::ptrdiff_t>(r * sizes));
    });
    std::size_t at = 0;
    for (std::size_t size = 0; size < sizes; ++size)
        for (std::size_t r = 0; r < parts.size(); ++r) {
            const std::size_t count = place[r * sizes + size];
            place[r * sizes + size] = at;
            at += count;
        }
    // Allocated at once but value-initialised in steps, polled between them.
    std::vector<Ring> rings;
    rings.reserve(at);
    try {
        while (rings.size() < at) {
            cancel.check();
            rings.resize(std::min(at, rings.size() + kRingsBetweenPolls));
        }
        parallel_ranges(parts.size(), 1, threads, cancel, [&](std::size_t r, std::size_t, int) {
            RingBuffer& part = parts[r];
            std::size_t* next = place.data() + r * sizes;
            std::size_t offset = 0;
            for (std::size_t i = 0; i < part.sizes.size(); ++i) {
                if (i % kRingsBetweenPolls == 0) cancel.check();
                const int size = part.sizes[i];
                Ring& ring = rings[next[size]++];
                ring.size = size;
                ring.nodes.resize(static_cast<std::size_t>(size));
                for (int j = 0; j < size; ++j) ring.nodes[j] = adjacency.nodes[part.nodes[offset + j]];
                offset += static_cast<std::size_t>(size);
                ring.edges.resize(static_cast<std::size_t>(size));
                for (int j = 0; j < size; ++j) {
                    const int a = ring.nodes[j];
                    const int b = ring.nodes[(j + 1) % size];
                    ring.edges[j] = a < b ? std::make_pair(a, b) : std::make_pair(b, a);
                }
                std::sort(ring.edges.begin(), ring.edges.end());
            }
            RingBuffer().nodes.swap(part.nodes);
            RingBuffer().sizes.swap(part.sizes);
        });
    } catch (...) {
        // Millions of rings take long to free: the error must not wait for it.
        dispose_beside(rings);
        throw;
    }
    return rings;
}

}  // namespace

std::vector<Ring> find_rings(const Adjacency& adjacency, std::vector<int> ring_sizes, bool chordless,
                             std::int64_t max_rings, const CancelFlag& cancel, int threads) {
    std::sort(ring_sizes.begin(), ring_sizes.end());
    ring_sizes.erase(std::unique(ring_sizes.begin(), ring_sizes.end()), ring_sizes.end());
    if (ring_sizes.empty()) return {};
    if (ring_sizes.front() < 3) throw std::invalid_argument("ring sizes must be at least three");

    // A path never holds more nodes than the graph has.
    const int n = adjacency.node_count();
    const int max_len = std::min(ring_sizes.back(), n);
    if (max_len < 3) return {};
    std::vector<char> wanted(static_cast<std::size_t>(max_len) + 1, 0);
    for (int size : ring_sizes)
        if (size <= max_len) wanted[size] = 1;

    if (max_rings < 1) throw std::invalid_argument("max_rings must be a positive integer");
    auto walk = [&](RingBuffer& out, WalkBudget& budget, int first, int last, WalkScratch& scratch) {
        if (chordless)
            walk_all<true>(adjacency, max_len, wanted, out, budget, first, last, scratch);
        else
            walk_all<false>(adjacency, max_len, wanted, out, budget, first, last, scratch);
    };
    auto walk_serially = [&](RingBuffer& out) {
        WalkBudget budget(max_rings, cancel);
        WalkScratch scratch(n, max_len);
        walk(out, budget, 0, n, scratch);
    };

    // The buffers of the walk in start order: their concatenation is the
    // serial buffer. A call that stops early frees them beside (hundreds of
    // megabytes take tens of milliseconds to return).
    std::vector<RingBuffer> parts;
    auto dispose_parts = [&] {
        for (RingBuffer& part : parts) {
            dispose_beside(part.nodes);
            dispose_beside(part.sizes);
        }
        parts.clear();
    };
    try {
        const int per_range = starts_per_range(n, threads);
        const int ranges = (n + per_range - 1) / per_range;
        threads = std::min(threads, ranges);
        if (threads <= 1) {
            parts.emplace_back();
            walk_serially(parts.back());
        } else {
            parts.resize(static_cast<std::size_t>(ranges));
            std::vector<std::unique_ptr<WalkScratch>> scratch(static_cast<std::size_t>(threads));
            SharedTotals totals;
            bool beyond = false;
            try {
                parallel_ranges(static_cast<std::size_t>(ranges), 1, threads, cancel,
                                [&](std::size_t r, std::size_t, int worker) {
                                    auto& mine = scratch[static_cast<std::size_t>(worker)];
                                    if (!mine) mine = std::make_unique<WalkScratch>(n, max_len);
                                    const int first = static_cast<int>(r) * per_range;
                                    WalkBudget budget(max_rings, cancel, &totals);
                                    // Filled here and moved in at the end: neighbouring
                                    // buffers share cache lines.
                                    RingBuffer part;
                                    walk(part, budget, first, std::min(n, first + per_range), *mine);
                                    budget.finish();
                                    parts[r] = std::move(part);
                                });
            } catch (const BeyondBounds&) {
                beyond = true;
            }
            if (beyond) {
                dispose_parts();
                parts.emplace_back();
                walk_serially(parts.back());
            }
        }
        return build_rings(adjacency, parts, max_len, threads, cancel);
    } catch (...) {
        dispose_parts();
        throw;
    }
}

}  // namespace tkz_cpp
