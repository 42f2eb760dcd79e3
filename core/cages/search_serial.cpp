#include "core/cages/search_serial.hpp"

#include <algorithm>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

namespace tkz_cpp {
namespace {

// Hands every closed face set to the acceptance as it is found. Repeats are
// found by hash and the serials counted per catalogue name (one string per
// type), which gives accept_cage's cages without its key strings.
struct AcceptingSink {
    CageAcceptContext& context;
    bool& boundary_truncated;
    std::int64_t& candidates;
    RepeatSet seen{};
    std::unordered_map<const std::string*, int> counters{};

    void closure(std::int64_t, const std::vector<int>& faces, const std::string& name) {
        ++candidates;
        MeasuredCandidate m = measure_candidate(context, faces);
        if (!m.kept) return;
        const std::vector<int>& waters = m.unwrapped.waters;
        if (!seen.insert(repeat_hash(&name, waters), name, waters, context.cages, context.cages.size())) return;
        record_cage(context, m, name, ++counters[&name]);
    }
    void dropped(std::int64_t) { ++candidates; }
    void truncated(std::int64_t) { boundary_truncated = true; }
};

template <typename Count, bool Prune>
SearchTotals serial_seeds(const SearchGraph& graph, const Catalogue& catalogue, const AnalysisOptions& options,
                          const PeriodicBox& box, CageAcceptContext& context, const CancelFlag& cancel) {
    SearchTotals t;
    StopFlags stop;
    stop.call = &cancel;
    SeedSearch<Count, Prune> search(graph, catalogue, box, options.max_boundary_candidates, stop);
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
        t.most_seed_states = std::max(t.most_seed_states, o.states);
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

template <typename Count>
SearchTotals run_serial(const SearchGraph& graph, const Catalogue& catalogue, const AnalysisOptions& options,
                        const PeriodicBox& box, CageAcceptContext& context, const CancelFlag& cancel) {
    return options.prune_search ? serial_seeds<Count, true>(graph, catalogue, options, box, context, cancel)
                                : serial_seeds<Count, false>(graph, catalogue, options, box, context, cancel);
}

template SearchTotals run_serial<std::uint8_t>(const SearchGraph&, const Catalogue&, const AnalysisOptions&,
                                               const PeriodicBox&, CageAcceptContext&, const CancelFlag&);
template SearchTotals run_serial<std::int32_t>(const SearchGraph&, const Catalogue&, const AnalysisOptions&,
                                               const PeriodicBox&, CageAcceptContext&, const CancelFlag&);

}  // namespace tkz_cpp
