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
#include "core/rings.hpp"

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <string>

namespace tkz_cpp {
namespace {

struct RingBuffer {
    std::vector<int> nodes;   // local node indices, ring after ring
    std::vector<int> sizes;   // length of each ring, in emission order
};

constexpr std::int64_t kStepsPerRing = 64;
constexpr std::int64_t kStepsBetweenPolls = 1 << 14;

const char* const kDenseHint =
    ": the bond network is far denser than water's (likely a bond cutoff in \u00c5 instead of nm, or another "
    "unit slip)";

[[noreturn]] void too_many_rings(std::int64_t max_rings) {
    throw std::invalid_argument("ring enumeration stopped at max_rings=" + std::to_string(max_rings) + " rings" +
                                kDenseHint);
}

[[noreturn]] void too_many_steps(std::int64_t max_rings) {
    throw std::invalid_argument("ring enumeration stopped after " + std::to_string(kStepsPerRing) +
                                " search steps per ring of max_rings=" + std::to_string(max_rings) + kDenseHint);
}

// Counts the walk's work: the neighbour entries of every row the walk scans,
// for the chord test of a node and when the node joins the path. Polls
// cancellation on the way.
class WalkBudget {
public:
    WalkBudget(std::int64_t max_rings, const CancelFlag& cancel)
        : max_rings_(max_rings), max_steps_(max_rings * kStepsPerRing), cancel_(cancel) {}

    void spend(int steps) {
        used_ += steps;
        if (used_ < next_poll_) return;
        if (used_ > max_steps_) too_many_steps(max_rings_);
        cancel_.check();
        next_poll_ = used_ + kStepsBetweenPolls;
    }
    void ring_found(std::size_t rings) const {
        if (static_cast<std::int64_t>(rings) > max_rings_) too_many_rings(max_rings_);
    }
    void poll() const { cancel_.check(); }

private:
    std::int64_t max_rings_;
    std::int64_t max_steps_;
    const CancelFlag& cancel_;
    std::int64_t used_ = 0;
    std::int64_t next_poll_ = 0;
};

// Walks every path from every start. `pos[v]` is 1 + v's place on the current
// path, 0 when v is off the path; `next_to_start[v]` is s + 1 when v is bonded
// to the current start s, `two_from_start[v]` is s + 1 when v is bonded to such
// a node. All are flat arrays indexed by local node, so the walk itself never
// allocates or searches. A path one node short of max_len is only extended
// from a node two steps from s: only those can still close a ring, so this
// drops dead ends without changing what is found.
template <bool Chordless>
void walk_all(const Adjacency& adj, int max_len, const std::vector<char>& wanted, RingBuffer& out,
              WalkBudget& budget) {
    const int n = adj.node_count();
    const int* const offsets = adj.offsets.data();
    const int* const neighbors = adj.neighbors.data();
    std::vector<int> pos(static_cast<std::size_t>(n), 0);
    std::vector<int> next_to_start(static_cast<std::size_t>(n), 0);
    std::vector<int> two_from_start(static_cast<std::size_t>(n), 0);
    std::vector<int> path(static_cast<std::size_t>(max_len), 0);
    std::vector<int> cursor(static_cast<std::size_t>(max_len), 0);  // next row entry to try, per depth

    for (int s = 0; s < n; ++s) {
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
                    // start and the current end: places 1 .. len - 2.
                    budget.spend(offsets[nb + 1] - offsets[nb]);
                    bool chord = false;
                    for (int e = offsets[nb], e_end = offsets[nb + 1]; e < e_end; ++e) {
                        const int p = pos[neighbors[e]];
                        if (p >= 2 && p < len) {
                            chord = true;
                            break;
                        }
                    }
                    if (chord) continue;
                }
                if (emits) {
                    out.nodes.insert(out.nodes.end(), path.begin(), path.begin() + len);
                    out.nodes.push_back(nb);
                    out.sizes.push_back(new_len);
                    budget.ring_found(out.sizes.size());
                }
                if (extends) {
                    cursor[top] = k;
                    path[len] = nb;
                    pos[nb] = new_len;
                    cursor[len] = offsets[nb];
                    ++len;
                    budget.spend(offsets[nb + 1] - offsets[nb]);
                    pushed = true;
                    break;
                }
            }
            if (!pushed) {
                pos[c] = 0;
                --len;
            }
        }
    }
}

}  // namespace

std::vector<Ring> find_rings(const Adjacency& adjacency, std::vector<int> ring_sizes, bool chordless,
                             std::int64_t max_rings, const CancelFlag& cancel) {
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
    RingBuffer found;
    WalkBudget budget(max_rings, cancel);
    if (chordless)
        walk_all<true>(adjacency, max_len, wanted, found, budget);
    else
        walk_all<false>(adjacency, max_len, wanted, found, budget);

    // Stable bucketing by size keeps the lexicographic emission order per size.
    std::vector<std::size_t> bucket_start(static_cast<std::size_t>(max_len) + 2, 0);
    for (int size : found.sizes) ++bucket_start[static_cast<std::size_t>(size) + 1];
    for (std::size_t b = 1; b < bucket_start.size(); ++b) bucket_start[b] += bucket_start[b - 1];
    std::vector<Ring> rings(found.sizes.size());
    std::size_t offset = 0;
    for (int size : found.sizes) {
        Ring& ring = rings[bucket_start[static_cast<std::size_t>(size)]++];
        ring.size = size;
        ring.nodes.resize(static_cast<std::size_t>(size));
        for (int j = 0; j < size; ++j) ring.nodes[j] = adjacency.nodes[found.nodes[offset + j]];
        ring.edges.resize(static_cast<std::size_t>(size));
        for (int j = 0; j < size; ++j) {
            const int a = ring.nodes[j];
            const int b = ring.nodes[(j + 1) % size];
            ring.edges[j] = a < b ? std::make_pair(a, b) : std::make_pair(b, a);
        }
        std::sort(ring.edges.begin(), ring.edges.end());
        offset += static_cast<std::size_t>(size);
    }
    return rings;
}

}  // namespace tkz_cpp
