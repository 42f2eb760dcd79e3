// Timing program of bench/bench_cage_scaling.py, built by bench/harness.py (build_core_program).
// Times the cage search alone ("search") or the whole pipeline stage by stage ("pipeline") on a frame
// read from a binary file, with a given number of threads; prints one JSON line.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "core/bond_graph.hpp"
#include "core/cages/cage_search.hpp"
#include "core/order_parameters.hpp"
#include "core/rings.hpp"
// The pipeline mode needs the threads of the stages; the previous code only runs the search.
#if __has_include("core/thread_pool.hpp")
#define TKZ_STAGE_THREADS 1
#endif

using namespace tkz_cpp;
#include "frame_reader.hpp"
#include "stopwatch.hpp"

// Sets options.n_threads where the core has the option (the previous code has not).
template <typename O>
auto set_threads(O& o, int n, int) -> decltype(o.n_threads = n, void()) { o.n_threads = n; }
template <typename O>
void set_threads(O&, int, long) {}

int main(int argc, char** argv) {
    // argv: frame.bin mode bond_mode threads repeats max_total targets [rings_out]
    Frame frame;
    if (!read_frame_file(argv[1], frame)) return 2;
    const long long n = static_cast<long long>(frame.positions.size());

    const std::string mode = argv[2];
    AnalysisOptions options;
    options.bond_mode = argv[3];
    const int threads = std::atoi(argv[4]);
    set_threads(options, threads, 0);
    const int repeats = std::atoi(argv[5]);
    options.max_total_states = std::atoi(argv[6]);
    if (std::strlen(argv[7]) > 0) options.cage_target_types = {argv[7]};
    const long rss_before = status_kb("VmRSS:");

    double best[5] = {1e300, 1e300, 1e300, 1e300, 1e300};  // graph, rings, cages, f3f4, total
    CageSearchStats stats;
    std::vector<Cage> cages;
    std::vector<std::string> warnings;
    std::size_t ring_count = 0;
    if (mode == "search") {
        const BondGraph graph = build_bond_graph(frame, options);
        const std::vector<Ring> rings = find_rings(graph.adjacency, options.ring_sizes, options.chordless);
        ring_count = rings.size();
        for (int r = 0; r < repeats; ++r) {
            warnings.clear();
            stats = CageSearchStats{};
            const auto t0 = std::chrono::steady_clock::now();
            cages = search_cages(frame, options, rings, warnings, &stats);
            best[2] = std::min(best[2], seconds_since(t0));
        }
        best[4] = best[2];
        if (argc > 8) {  // the rings and bonds for the peers
            write_rings_for_peers(argv[8], rings, graph.edges);
        }
    } else {
#ifndef TKZ_STAGE_THREADS
        return 3;
#else
        for (int r = 0; r < repeats; ++r) {
            warnings.clear();
            stats = CageSearchStats{};
            const auto t0 = std::chrono::steady_clock::now();
            const BondGraph graph = build_bond_graph(frame, options);
            const double t_graph = seconds_since(t0);
            const auto t1 = std::chrono::steady_clock::now();
            const std::vector<Ring> rings = find_rings(graph.adjacency, options.ring_sizes, options.chordless,
                                                       kMaxRingCount, CancelFlag::never(), threads);
            const double t_rings = seconds_since(t1);
            const auto t2 = std::chrono::steady_clock::now();
            cages = search_cages(frame, options, rings, warnings, &stats);
            const double t_cages = seconds_since(t2);
            const auto t3 = std::chrono::steady_clock::now();
            const F3F4Result order = compute_f3_f4(frame, options, graph, warnings, CancelFlag::never(), threads);
            const double t_f3f4 = seconds_since(t3);
            const double total = seconds_since(t0);
            ring_count = rings.size();
            if (total < best[4]) {
                best[0] = t_graph;
                best[1] = t_rings;
                best[2] = t_cages;
                best[3] = t_f3f4;
                best[4] = total;
            }
            (void)order;
        }
#endif
    }
    std::map<std::string, int> types;
    for (const Cage& c : cages) ++types[c.cage_type];
    std::printf("{\"waters\": %lld, \"rings\": %zu, \"states\": %lld, \"graph_s\": %.6f, \"rings_s\": %.6f, "
                "\"cages_s\": %.6f, \"f3f4_s\": %.6f, \"total_s\": %.6f, \"rss_before_kb\": %ld, \"hwm_kb\": %ld, "
                "\"warnings\": %zu, \"types\": {",
                n, ring_count, static_cast<long long>(stats.states), best[0], best[1], best[2], best[3], best[4],
                rss_before, status_kb("VmHWM:"), warnings.size());
    bool first = true;
    for (const auto& kv : types) {
        std::printf("%s\"%s\": %d", first ? "" : ", ", kv.first.c_str(), kv.second);
        first = false;
    }
    std::printf("}}\n");
    return 0;
}
