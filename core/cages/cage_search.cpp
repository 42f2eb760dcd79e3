// Cage search: the catalogue of the target types, the search graph, the
// seeds searched on one or several threads, the limit warnings and the
// report order. The steps live in search_catalogue, search_graph,
// seed_search, search_serial and search_parallel.
#include "core/cages/cage_search.hpp"

#include <algorithm>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <utility>

#include "core/cages/cage_acceptance.hpp"
#include "core/cages/cage_types.hpp"
#include "core/cages/occupancy.hpp"
#include "core/cages/search_catalogue.hpp"
#include "core/cages/search_graph.hpp"
#include "core/cages/search_parallel.hpp"
#include "core/cages/search_serial.hpp"
#include "core/thread_pool.hpp"

namespace tkz_cpp {
namespace {

std::string limit_sentence(const char* head, int value, const char* tail) {
    return std::string(head) + std::to_string(value) + tail;
}

// The catalogue of the target types within max_faces, and which face sizes
// it uses (used[size - 4]); returns its number of types. No state holds more
// hexagons than the frame has 6-rings, nor more faces than one more than the
// states a seed or the call may expand.
std::int64_t target_catalogue(const AnalysisOptions& options, const std::vector<Ring>& rings, Catalogue& catalogue,
                              bool used[3]) {
    const std::set<std::string> targets = parse_cage_types(options.cage_target_types);
    std::int64_t reach = 0;
    for (const Ring& ring : rings)
        if (ring.size == 6) ++reach;
    reach = std::min<std::int64_t>(reach, static_cast<std::int64_t>(options.max_states_per_seed) + 1);
    reach = std::min<std::int64_t>(reach, static_cast<std::int64_t>(options.max_total_states) + 1);
    const std::vector<CageTypeCandidate> types =
        enumerate_candidate_types(options.ring_sizes, options.max_faces, targets, static_cast<int>(reach));
    for (const CageTypeCandidate& c : types) {
        for (int k = 0; k < 3; ++k)
            if (c.type.counts[k] > 0) used[k] = true;
        catalogue.add(c);
    }
    return static_cast<std::int64_t>(types.size());
}

// What every acceptance call of the search reads.
CageAcceptContext accept_context(const Frame& frame, const AnalysisOptions& options, const std::vector<Ring>& rings,
                                 const SearchGraph& graph, const CancelFlag& cancel) {
    CageAcceptContext context;
    context.face_rings = &graph.face_rings;
    context.rings = &rings;
    context.frame = &frame;
    context.options = &options;
    context.face_simple = &graph.face_simple;
    context.guest_points = prepare_guest_points(frame);
    context.occupancy_mode = occupancy_mode_of(options.occupancy_mode);
    context.cancel = &cancel;
    return context;
}

// Every seed, on the calling thread or on `threads` workers, with byte-sized
// per-edge counts when the graph allows.
SearchTotals run_seeds(const SearchGraph& graph, const Catalogue& catalogue, const AnalysisOptions& options,
                       const PeriodicBox& box, CageAcceptContext& context, const CancelFlag& cancel, int threads) {
    const bool small_counts = graph.most_faces_per_edge < 256 && graph.most_edges_per_face < 64;
    if (threads <= 1 || graph.face_count() < 2)
        return small_counts ? run_serial<std::uint8_t>(graph, catalogue, options, box, context, cancel)
                            : run_serial<std::int32_t>(graph, catalogue, options, box, context, cancel);
    return small_counts ? run_parallel<std::uint8_t>(graph, catalogue, options, box, context, cancel, threads)
                        : run_parallel<std::int32_t>(graph, catalogue, options, box, context, cancel, threads);
}

void add_limit_warnings(const SearchTotals& search, const AnalysisOptions& options, std::vector<std::string>& warnings) {
    if (search.seed_limit_hit)
        warnings.push_back(limit_sentence("Cage search reached max_states_per_seed=", options.max_states_per_seed,
                                          "; increase it for exhaustive cage counts."));
    if (search.total_limit_hit)
        warnings.push_back(limit_sentence("Cage search reached max_total_states=", options.max_total_states,
                                          "; increase it for exhaustive cage counts."));
    if (search.boundary_truncated)
        warnings.push_back(limit_sentence("Cage search ranked more shared-edge candidates than max_boundary_candidates=",
                                          options.max_boundary_candidates, "."));
}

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
    Catalogue catalogue;
    bool used[3] = {false, false, false};
    const std::int64_t types = target_catalogue(options, rings, catalogue, used);
    if (types == 0) return {};
    if (stats) stats->catalogue_types = types;

    cancel.check();
    const int threads = resolve_thread_count(options.n_threads);
    const SearchGraph graph = build_graph(frame, rings, used, options.max_boundary_candidates, threads, cancel);
    cancel.check();
    if (graph.face_rings.empty()) return {};
    if (stats) stats->search_faces = static_cast<std::int64_t>(graph.face_rings.size());

    CageAcceptContext context = accept_context(frame, options, rings, graph, cancel);
    const SearchTotals search = run_seeds(graph, catalogue, options, frame.box, context, cancel, threads);
    if (stats) {
        stats->states = search.total_states;
        stats->most_seed_states = search.most_seed_states;
        stats->candidates = search.candidates;
    }
    add_limit_warnings(search, options, warnings);
    order_for_report(context.cages, options);
    return std::move(context.cages);
}

}  // namespace tkz_cpp
