// Timing program of bench/bench_seed_search.py, built by bench/harness.py (build_core_program).
// Times the search graph and the seed searches alone (every seed in order on
// one thread, closures counted but not accepted) on a frame read from a binary
// file, and prints a digest of everything the searches report: per seed
// whether it was searched, its states and whether the limit cut it, and every
// closure, dropped set and truncated state with its state number.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "core/bond_graph.hpp"
#include "core/cages/cage_types.hpp"
#include "core/cages/search_catalogue.hpp"
#include "core/cages/search_graph.hpp"
#include "core/cages/seed_search.hpp"
#include "core/rings.hpp"

using namespace tkz_cpp;
#include "frame_reader.hpp"
#include "stopwatch.hpp"

namespace {

struct Digest {
    std::uint64_t h = 1469598103934665603ull;
    void feed(std::int64_t v) {
        for (int k = 0; k < 8; ++k) {
            h ^= static_cast<std::uint64_t>(v >> (8 * k)) & 0xffu;
            h *= 1099511628211ull;
        }
    }
};

struct CountingSink {
    Digest& digest;
    std::int64_t closures = 0;
    std::int64_t dropped_sets = 0;
    bool truncated_any = false;

    void closure(std::int64_t state, const std::vector<int>& faces, const std::string& name) {
        ++closures;
        digest.feed(1);
        digest.feed(state);
        for (int f : faces) digest.feed(f);
        for (char c : name) digest.feed(c);
    }
    void dropped(std::int64_t state) {
        ++dropped_sets;
        digest.feed(2);
        digest.feed(state);
    }
    void truncated(std::int64_t state) {
        truncated_any = true;
        digest.feed(3);
        digest.feed(state);
    }
};

struct Run {
    std::int64_t states = 0, searched = 0, closures = 0, dropped = 0;
    bool seed_limit = false, total_limit = false, truncated = false;
    std::uint64_t digest = 0;
};

// Every seed in order, with the limits applied as the serial search applies them.
template <typename Count, bool Prune>
Run search_all(const SearchGraph& graph, const Catalogue& catalogue, const AnalysisOptions& options,
               const PeriodicBox& box) {
    Run run;
    Digest digest;
    CountingSink sink{digest};
    StopFlags stop;
    SeedSearch<Count, Prune> search(graph, catalogue, box, options.max_boundary_candidates, stop);
    const std::int64_t max_seed = options.max_states_per_seed, max_total = options.max_total_states;
    for (int s = 0; s < graph.face_count(); ++s) {
        if (run.states >= max_total) {
            run.total_limit = true;
            break;
        }
        const SeedOutcome o = search.run(s, std::min(max_seed, max_total - run.states), sink);
        digest.feed(s);
        digest.feed(o.searched ? 1 : 0);
        digest.feed(o.states);
        digest.feed(o.pending ? 1 : 0);
        run.states += o.states;
        run.searched += o.searched ? 1 : 0;
        if (o.pending) {
            if (o.states >= max_seed) run.seed_limit = true;
            if (run.states >= max_total) {
                run.total_limit = true;
                break;
            }
        }
    }
    run.closures = sink.closures;
    run.dropped = sink.dropped_sets;
    run.truncated = sink.truncated_any;
    run.digest = digest.h;
    return run;
}

template <bool Prune>
Run search_counts(const SearchGraph& graph, const Catalogue& catalogue, const AnalysisOptions& options,
                  const PeriodicBox& box) {
    const bool small = graph.most_faces_per_edge < 256 && graph.most_edges_per_face < 64;
    return small ? search_all<std::uint8_t, Prune>(graph, catalogue, options, box)
                 : search_all<std::int32_t, Prune>(graph, catalogue, options, box);
}

// The search graph as each revision builds it: with max_boundary_candidates
// (which decides whether centroids are made), or, in older revisions, with the
// waters of every edge when asked, or always.
template <int N> struct Rank : Rank<N - 1> {};
template <> struct Rank<0> {};
template <typename... Args>
auto graph_of(Rank<2>, int candidates, int threads, const Args&... args)
    -> decltype(build_graph(args..., candidates, threads, CancelFlag::never())) {
    return build_graph(args..., candidates, threads, CancelFlag::never());
}
template <typename... Args>
auto graph_of(Rank<1>, int, int threads, const Args&... args)
    -> decltype(build_graph(args..., threads, CancelFlag::never(), true)) {
    return build_graph(args..., threads, CancelFlag::never(), true);
}
template <typename... Args>
SearchGraph graph_of(Rank<0>, int, int threads, const Args&... args) {
    return build_graph(args..., threads, CancelFlag::never());
}

// A digest of the search graph: every face's edges, centroid bits (where the
// search can rank by them) and simplicity, every edge's faces.
std::uint64_t graph_digest(const SearchGraph& g, int max_boundary_candidates) {
    const bool ranked = g.most_faces_per_edge > max_boundary_candidates;
    Digest d;
    for (int f = 0; f < g.face_count(); ++f) {
        for (int k = g.face_edge_at[f]; k < g.face_edge_at[f + 1]; ++k) d.feed(g.face_edge_ids[static_cast<std::size_t>(k)]);
        if (ranked) {
            const Vec3& c = g.centroids[static_cast<std::size_t>(f)];
            for (double v : {c.x, c.y, c.z}) {
                std::int64_t bits;
                std::memcpy(&bits, &v, sizeof bits);
                d.feed(bits);
            }
        }
        d.feed(g.face_simple[static_cast<std::size_t>(f)]);
    }
    for (int e = 0; e < g.edge_count(); ++e)
        for (int k = g.edge_face_at[e]; k < g.edge_face_at[e + 1]; ++k) d.feed(g.edge_face_ids[static_cast<std::size_t>(k)]);
    return d.h;
}

}  // namespace

int main(int argc, char** argv) {
    // argv: frame.bin prune(0/1) max_states_per_seed max_total_states repeats [graph threads]
    if (argc < 6) return 2;
    Frame frame;
    if (!read_frame_file(argv[1], frame)) return 2;
    AnalysisOptions options;
    options.bond_mode = "pairs";
    options.prune_search = std::atoi(argv[2]) != 0;
    options.max_states_per_seed = std::atoi(argv[3]);
    options.max_total_states = std::atoi(argv[4]);
    const int repeats = std::max(1, std::atoi(argv[5]));
    const int graph_threads = argc > 6 ? std::max(1, std::atoi(argv[6])) : 1;

    const BondGraph bonds = build_bond_graph(frame, options);
    const std::vector<Ring> rings = find_rings(bonds.adjacency, options.ring_sizes, options.chordless);
    // The catalogue as the cage search makes it.
    std::int64_t reach = 0;
    for (const Ring& ring : rings)
        if (ring.size == 6) ++reach;
    reach = std::min<std::int64_t>(reach, static_cast<std::int64_t>(options.max_states_per_seed) + 1);
    reach = std::min<std::int64_t>(reach, static_cast<std::int64_t>(options.max_total_states) + 1);
    Catalogue catalogue;
    bool used[3] = {false, false, false};
    for (const CageTypeCandidate& c :
         enumerate_candidate_types(options.ring_sizes, options.max_faces, parse_cage_types(options.cage_target_types),
                                   static_cast<int>(reach))) {
        for (int k = 0; k < 3; ++k)
            if (c.type.counts[k] > 0) used[k] = true;
        catalogue.add(c);
    }

    double best_graph = std::numeric_limits<double>::infinity(), best_search = best_graph;
    Run run;
    std::uint64_t graph_hash = 0;
    for (int r = 0; r < repeats; ++r) {
        auto t0 = std::chrono::steady_clock::now();
        const SearchGraph graph = graph_of(Rank<2>{}, options.max_boundary_candidates, graph_threads, frame, rings,
                                           used);
        best_graph = std::min(best_graph, seconds_since(t0));
        graph_hash = graph_digest(graph, options.max_boundary_candidates);
        t0 = std::chrono::steady_clock::now();
        run = options.prune_search ? search_counts<true>(graph, catalogue, options, frame.box)
                                   : search_counts<false>(graph, catalogue, options, frame.box);
        best_search = std::min(best_search, seconds_since(t0));
    }
    std::printf("{\"waters\": %zu, \"rings\": %zu, \"graph_s\": %.6f, \"search_s\": %.6f, \"states\": %lld, "
                "\"searched\": %lld, \"closures\": %lld, \"dropped\": %lld, \"seed_limit\": %s, \"total_limit\": %s, "
                "\"truncated\": %s, \"digest\": \"%016llx\", \"graph_digest\": \"%016llx\"}\n",
                frame.waters.size(), rings.size(), best_graph, best_search, static_cast<long long>(run.states),
                static_cast<long long>(run.searched), static_cast<long long>(run.closures),
                static_cast<long long>(run.dropped), run.seed_limit ? "true" : "false",
                run.total_limit ? "true" : "false", run.truncated ? "true" : "false",
                static_cast<unsigned long long>(run.digest), static_cast<unsigned long long>(graph_hash));
    return 0;
}
