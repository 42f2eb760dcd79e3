// Cage search: depth-first growth of face sets from every seed face.
//
// A state is kept as three sorted lists (its face ids, its open edge ids and
// its closed edge ids), so a state costs memory and time in proportion to its
// own size, never to the size of the frame. Face sets of different seeds never
// coincide (every state of seed s has s as its smallest face), so the table of
// expanded face sets is emptied at each seed and never holds more than one
// seed's states.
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

// What the compatible types of a state allow.
struct Feasibility {
    bool any = false;                     // some type is compatible
    bool grow[3] = {false, false, false};  // a compatible type has room for one more face of size 4/5/6
};

Feasibility feasibility(const std::vector<Family>& families, const int counts[3], std::int64_t face_edge_sum,
                        std::int64_t open_count) {
    Feasibility out;
    const std::int64_t sq = counts[0], sp = counts[1], sh = counts[2];
    for (const Family& fam : families) {
        if (fam.squares < sq || fam.pentagons < sp) continue;
        // 4q + 5p + 6h - face_edge_sum - open_count must be even and >= 0;
        // its parity does not depend on h.
        if (((fam.pentagons + face_edge_sum + open_count) & 1) != 0) continue;
        const std::int64_t need = face_edge_sum + open_count - 4 * fam.squares - 5 * fam.pentagons;
        const std::int64_t h_min = std::max<std::int64_t>(sh, need > 0 ? (need + 5) / 6 : 0);
        const std::int64_t h_max = fam.hexagons.back();
        if (h_max < h_min) continue;
        out.any = true;
        if (fam.squares >= sq + 1) out.grow[0] = true;
        if (fam.pentagons >= sp + 1) out.grow[1] = true;
        if (h_max >= sh + 1) out.grow[2] = true;
    }
    return out;
}

// Name of the catalogue type with exactly these counts, or nullptr.
const std::string* exact_type(const std::vector<Family>& families, const int counts[3]) {
    for (const Family& fam : families) {
        if (fam.squares != counts[0] || fam.pentagons != counts[1]) continue;
        auto it = std::lower_bound(fam.hexagons.begin(), fam.hexagons.end(), counts[2]);
        if (it != fam.hexagons.end() && *it == counts[2]) return &fam.names[it - fam.hexagons.begin()];
    }
    return nullptr;
}

// Hash set of sorted face lists, stored flat. Emptied per seed in time
// proportional to what it holds.
class FaceSetTable {
public:
    // True when the list was not there yet (and is now).
    bool insert(const int* faces, int n) {
        if ((entries_.size() + 1) * 2 > slots_.size()) grow();
        const std::uint64_t h = hash(faces, n);
        const std::size_t mask = slots_.size() - 1;
        for (std::size_t i = h & mask;; i = (i + 1) & mask) {
            const std::uint32_t s = slots_[i];
            if (s == 0) {
                slots_[i] = static_cast<std::uint32_t>(entries_.size() + 1);
                entries_.push_back({arena_.size(), n, h, i});
                arena_.insert(arena_.end(), faces, faces + n);
                return true;
            }
            const Entry& e = entries_[s - 1];
            if (e.hash == h && e.length == n && std::equal(faces, faces + n, arena_.begin() + e.offset)) return false;
        }
    }

    void clear() {
        for (const Entry& e : entries_) slots_[e.slot] = 0;
        entries_.clear();
        arena_.clear();
    }

private:
    struct Entry {
        std::size_t offset;
        int length;
        std::uint64_t hash;
        std::size_t slot;
    };

    static std::uint64_t hash(const int* faces, int n) {
        std::uint64_t h = 14695981039346656037ull;
        for (int k = 0; k < n; ++k)
            h ^= static_cast<std::uint64_t>(static_cast<std::uint32_t>(faces[k])) + 0x9e3779b97f4a7c15ull +
                 (h << 6) + (h >> 2);
        return h ^ (h >> 29);
    }

    void grow() {
        const std::size_t size = slots_.empty() ? 1024 : slots_.size() * 2;
        slots_.assign(size, 0);
        const std::size_t mask = size - 1;
        for (std::size_t k = 0; k < entries_.size(); ++k) {
            std::size_t i = entries_[k].hash & mask;
            while (slots_[i] != 0) i = (i + 1) & mask;
            slots_[i] = static_cast<std::uint32_t>(k + 1);
            entries_[k].slot = i;
        }
    }

    std::vector<std::uint32_t> slots_;  // entry index + 1, 0 = empty
    std::vector<Entry> entries_;
    std::vector<int> arena_;
};

// A state on the stack: its lists live in the stack's arena at `offset`,
// faces, then open edges, then closed edges.
struct StackEntry {
    std::size_t offset;
    int faces;
    int open;
    int closed;
    int counts[3];
    int face_edge_sum;
};

struct SearchGraph {
    std::vector<int> face_rings;    // face id -> ring index
    std::vector<int> face_size;     // face id -> ring size
    std::vector<int> face_class;    // face id -> ring size - 4
    std::vector<int> face_edge_at;  // CSR offsets into face_edge_ids
    std::vector<int> face_edge_ids;  // sorted edge ids of each face
    std::vector<int> edge_face_at;  // CSR offsets into edge_face_ids
    std::vector<int> edge_face_ids;  // ascending face ids of each edge
    std::vector<Vec3> centroids;
};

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

    std::vector<Edge> edges;
    for (int r : g.face_rings) edges.insert(edges.end(), rings[r].edges.begin(), rings[r].edges.end());
    std::sort(edges.begin(), edges.end());
    edges.erase(std::unique(edges.begin(), edges.end()), edges.end());

    const std::size_t faces = g.face_rings.size();
    g.face_edge_at.assign(faces + 1, 0);
    std::vector<int> edge_use(edges.size(), 0);
    for (std::size_t f = 0; f < faces; ++f) {
        const Ring& ring = rings[g.face_rings[f]];
        const std::size_t first = g.face_edge_ids.size();
        for (const Edge& e : ring.edges)
            g.face_edge_ids.push_back(static_cast<int>(std::lower_bound(edges.begin(), edges.end(), e) - edges.begin()));
        std::sort(g.face_edge_ids.begin() + first, g.face_edge_ids.end());
        g.face_edge_ids.erase(std::unique(g.face_edge_ids.begin() + first, g.face_edge_ids.end()),
                              g.face_edge_ids.end());
        for (std::size_t k = first; k < g.face_edge_ids.size(); ++k) ++edge_use[g.face_edge_ids[k]];
        g.face_edge_at[f + 1] = static_cast<int>(g.face_edge_ids.size());
    }
    g.edge_face_at.assign(edges.size() + 1, 0);
    for (std::size_t e = 0; e < edges.size(); ++e) g.edge_face_at[e + 1] = g.edge_face_at[e] + edge_use[e];
    g.edge_face_ids.resize(g.face_edge_ids.size());
    std::vector<int> fill(g.edge_face_at.begin(), g.edge_face_at.end() - 1);
    for (std::size_t f = 0; f < faces; ++f)
        for (int k = g.face_edge_at[f]; k < g.face_edge_at[f + 1]; ++k)
            g.edge_face_ids[fill[g.face_edge_ids[k]]++] = static_cast<int>(f);

    g.centroids.reserve(faces);
    std::vector<Vec3> points;
    for (int r : g.face_rings) {
        const Ring& ring = rings[r];
        const UnwrappedCage unwrapped = unwrap_cage(frame, ring.nodes, ring.edges);
        points.clear();
        for (int node : ring.nodes) points.push_back(unwrapped.at(node));
        g.centroids.push_back(average_points(points));
    }
    return g;
}

std::string limit_sentence(const char* head, int value, const char* tail) {
    return std::string(head) + std::to_string(value) + tail;
}

// The depth-first search over all seeds; appends accepted cages to the context.
class Search {
public:
    Search(const SearchGraph& graph, const std::vector<Family>& families, const AnalysisOptions& options,
           const PeriodicBox& box, CageAcceptContext& context, const CancelFlag& cancel)
        : cancel_(cancel),
          g_(graph),
          families_(families),
          options_(options),
          box_(box),
          context_(context),
          face_mark_(graph.face_rings.size(), 0u),
          closed_mark_(graph.edge_face_at.size(), 0u) {}

    bool seed_limit_hit = false;
    bool total_limit_hit = false;
    bool boundary_truncated = false;
    std::int64_t total_states = 0;
    std::int64_t candidates = 0;

    void run() {
        const int face_count = static_cast<int>(g_.face_rings.size());
        for (int s = 0; s < face_count; ++s) {
            if (total_states >= options_.max_total_states) {
                total_limit_hit = true;
                return;
            }
            if (!run_seed(s)) return;
        }
    }

private:
    const int* face_edges(int f) const { return g_.face_edge_ids.data() + g_.face_edge_at[f]; }
    int face_edge_count(int f) const { return g_.face_edge_at[f + 1] - g_.face_edge_at[f]; }

    // False when the search as a whole has to end.
    bool run_seed(int s) {
        StackEntry seed{0, 1, face_edge_count(s), 0, {0, 0, 0}, g_.face_size[s]};
        seed.counts[g_.face_class[s]] = 1;
        if (!feasibility(families_, seed.counts, seed.face_edge_sum, seed.open).any) return true;

        stack_.clear();
        arena_.clear();
        visited_.clear();
        arena_.push_back(s);
        arena_.insert(arena_.end(), face_edges(s), face_edges(s) + seed.open);
        stack_.push_back(seed);
        std::int64_t seed_states = 0;

        while (!stack_.empty()) {
            if (seed_states >= options_.max_states_per_seed) {
                seed_limit_hit = true;
                if (total_states >= options_.max_total_states) {
                    total_limit_hit = true;
                    return false;
                }
                return true;
            }
            if (total_states >= options_.max_total_states) {
                total_limit_hit = true;
                return false;
            }
            cancel_.check();
            take_top();
            if (!visited_.insert(faces_.data(), static_cast<int>(faces_.size()))) continue;
            ++seed_states;
            ++total_states;

            if (open_.empty()) {
                if (const std::string* name = exact_type(families_, counts_)) {
                    ++candidates;
                    accept_cage(context_, faces_, *name);
                }
                continue;
            }
            const Feasibility feas = feasibility(families_, counts_, face_edge_sum_,
                                                 static_cast<std::int64_t>(open_.size()));
            if (!choose_boundary_faces(s, feas)) continue;
            if (candidates_.size() > static_cast<std::size_t>(options_.max_boundary_candidates)) rank_candidates();
            for (std::size_t k = candidates_.size(); k-- > 0;) push_child(candidates_[k]);
        }
        return true;
    }

    // Moves the top state into the current-state buffers.
    void take_top() {
        const StackEntry top = stack_.back();
        stack_.pop_back();
        const int* data = arena_.data() + top.offset;
        faces_.assign(data, data + top.faces);
        open_.assign(data + top.faces, data + top.faces + top.open);
        closed_.assign(data + top.faces + top.open, data + top.faces + top.open + top.closed);
        for (int k = 0; k < 3; ++k) counts_[k] = top.counts[k];
        face_edge_sum_ = top.face_edge_sum;
        arena_.resize(top.offset);
        // Mark the state's faces and closed edges for constant-time lookups;
        // a new stamp retires the previous state's marks without clearing.
        if (++stamp_ == 0) {
            std::fill(face_mark_.begin(), face_mark_.end(), 0u);
            std::fill(closed_mark_.begin(), closed_mark_.end(), 0u);
            stamp_ = 1;
        }
        for (int f : faces_) face_mark_[f] = stamp_;
        for (int e : closed_) closed_mark_[e] = stamp_;
    }

    bool face_admissible(int g, int seed, const Feasibility& feas) const {
        if (g < seed) return false;
        if (!feas.grow[g_.face_class[g]]) return false;
        if (face_mark_[g] == stamp_) return false;  // already in the state
        const int* e = face_edges(g);
        const int n = face_edge_count(g);
        for (int k = 0; k < n; ++k)
            if (closed_mark_[e[k]] == stamp_) return false;
        return true;
    }

    // Candidates across the open edge with the fewest; false at a dead end.
    // An edge only needs counting up to the best count so far: it cannot win
    // with that many, and one admissible face already rules out a dead end.
    bool choose_boundary_faces(int seed, const Feasibility& feas) {
        int best_edge = -1;
        int best_count = std::numeric_limits<int>::max();
        for (int e : open_) {
            int count = 0;
            for (int k = g_.edge_face_at[e]; k < g_.edge_face_at[e + 1] && count < best_count; ++k)
                if (face_admissible(g_.edge_face_ids[k], seed, feas)) ++count;
            if (count == 0) return false;
            if (count < best_count) {
                best_count = count;
                best_edge = e;
            }
        }
        candidates_.clear();
        for (int k = g_.edge_face_at[best_edge]; k < g_.edge_face_at[best_edge + 1]; ++k) {
            const int f = g_.edge_face_ids[k];
            if (face_admissible(f, seed, feas)) candidates_.push_back(f);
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
        candidates_.resize(static_cast<std::size_t>(options_.max_boundary_candidates));
        for (std::size_t k = 0; k < candidates_.size(); ++k) candidates_[k] = ranked_[k].second;
        boundary_truncated = true;
    }

    void push_child(int g) {
        StackEntry child{arena_.size(), 0, 0, 0, {counts_[0], counts_[1], counts_[2]}, face_edge_sum_ + g_.face_size[g]};
        child.counts[g_.face_class[g]] += 1;

        // Faces: g inserted in order.
        auto at = std::lower_bound(faces_.begin(), faces_.end(), g);
        arena_.insert(arena_.end(), faces_.begin(), at);
        arena_.push_back(g);
        arena_.insert(arena_.end(), at, faces_.end());
        child.faces = static_cast<int>(faces_.size()) + 1;

        // Open edges: the symmetric difference of the open edges and g's edges
        // (g shares no closed edge); the common ones become closed.
        const int* e = face_edges(g);
        const int* e_end = e + face_edge_count(g);
        shared_.clear();
        std::size_t i = 0;
        const std::size_t open_before = arena_.size();
        while (i < open_.size() || e != e_end) {
            if (e == e_end || (i < open_.size() && open_[i] < *e)) {
                arena_.push_back(open_[i++]);
            } else if (i == open_.size() || *e < open_[i]) {
                arena_.push_back(*e++);
            } else {
                shared_.push_back(*e++);
                ++i;
            }
        }
        child.open = static_cast<int>(arena_.size() - open_before);
        const std::size_t closed_before = arena_.size();
        arena_.resize(closed_before + closed_.size() + shared_.size());
        std::merge(closed_.begin(), closed_.end(), shared_.begin(), shared_.end(), arena_.begin() + closed_before);
        child.closed = static_cast<int>(closed_.size() + shared_.size());

        if (!feasibility(families_, child.counts, child.face_edge_sum, child.open).any) {
            arena_.resize(child.offset);
            return;
        }
        stack_.push_back(child);
    }

    const CancelFlag& cancel_;
    const SearchGraph& g_;
    const std::vector<Family>& families_;
    const AnalysisOptions& options_;
    const PeriodicBox& box_;
    CageAcceptContext& context_;

    std::vector<StackEntry> stack_;
    std::vector<int> arena_;
    FaceSetTable visited_;

    std::vector<int> faces_;
    std::vector<int> open_;
    std::vector<int> closed_;
    int counts_[3] = {0, 0, 0};
    int face_edge_sum_ = 0;

    std::vector<std::uint32_t> face_mark_;    // == stamp_: face of the current state
    std::vector<std::uint32_t> closed_mark_;  // == stamp_: closed edge of the current state
    std::uint32_t stamp_ = 0;

    std::vector<int> candidates_;
    std::vector<int> shared_;
    std::vector<std::pair<double, int>> ranked_;
};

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
    const std::vector<CageTypeCandidate> catalogue =
        enumerate_candidate_types(options.ring_sizes, options.max_faces, targets, static_cast<int>(reach));
    if (catalogue.empty()) return {};
    if (stats) stats->catalogue_types = static_cast<std::int64_t>(catalogue.size());

    std::vector<Family> families;
    bool used[3] = {false, false, false};
    for (const CageTypeCandidate& c : catalogue) {
        for (int k = 0; k < 3; ++k)
            if (c.type.counts[k] > 0) used[k] = true;
        if (families.empty() || families.back().squares != c.type.counts[0]) {
            families.emplace_back();
            families.back().squares = c.type.counts[0];
            families.back().pentagons = c.type.counts[1];
        }
        families.back().hexagons.push_back(c.type.counts[2]);
        families.back().names.push_back(c.name);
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
    context.guest_points = prepare_guest_points(frame);
    context.cancel = &cancel;

    Search search(graph, families, options, frame.box, context, cancel);
    search.run();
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

    std::vector<Cage> cages = std::move(context.cages);
    std::sort(cages.begin(), cages.end(), [](const Cage& a, const Cage& b) {
        return a.cage_type != b.cage_type ? a.cage_type < b.cage_type : a.object_id < b.object_id;
    });
    const std::set<std::string> report = parse_cage_types(options.cage_report_types);
    if (!report.empty())
        cages.erase(std::remove_if(cages.begin(), cages.end(),
                                   [&](const Cage& c) { return report.count(c.cage_type) == 0; }),
                    cages.end());
    return cages;
}

}  // namespace tkz_cpp
