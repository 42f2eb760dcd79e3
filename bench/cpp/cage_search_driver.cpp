// Timing program of bench/bench_cage_search.py, built by bench/harness.py (build_core_program).
// Times the cage search alone on a frame read from a binary file.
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
#include "core/rings.hpp"

using namespace tkz_cpp;
#include "frame_reader.hpp"

int main(int argc, char** argv) {
    // argv: frame.bin bond_mode repeats [target_types]
    Frame frame;
    if (!read_frame_file(argv[1], frame)) return 2;

    AnalysisOptions options;
    options.bond_mode = argv[2];
    const int repeats = std::atoi(argv[3]);
    if (argc > 4 && std::strlen(argv[4]) > 0) options.cage_target_types = {argv[4]};
    const BondGraph graph = build_bond_graph(frame, options);
    const std::vector<Ring> rings = find_rings(graph.adjacency, options.ring_sizes, options.chordless);
    const long rss_before = status_kb("VmRSS:");

    double best = 1e300;
    CageSearchStats stats;
    std::vector<Cage> cages;
    std::vector<std::string> warnings;
    for (int r = 0; r < repeats; ++r) {
        warnings.clear();
        stats = CageSearchStats{};
        const auto t0 = std::chrono::steady_clock::now();
        cages = search_cages(frame, options, rings, warnings, &stats);
        const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        if (s < best) best = s;
    }
    std::map<std::string, int> types;
    for (const Cage& c : cages) ++types[c.cage_type];
    std::printf("{\"edges\": %zu, \"rings\": %zu, \"faces\": %lld, \"states\": %lld, \"candidates\": %lld, "
                "\"seconds\": %.6f, \"rss_before_kb\": %ld, \"hwm_kb\": %ld, \"warnings\": %zu, \"types\": {",
                graph.edges.size(), rings.size(), static_cast<long long>(stats.search_faces),
                static_cast<long long>(stats.states), static_cast<long long>(stats.candidates), best, rss_before,
                status_kb("VmHWM:"), warnings.size());
    bool first = true;
    for (const auto& kv : types) {
        std::printf("%s\"%s\": %d", first ? "" : ", ", kv.first.c_str(), kv.second);
        first = false;
    }
    std::printf("}, \"ring_nodes\": \"%s\"}\n", argc > 5 ? argv[5] : "");
    if (argc > 5) {  // write the rings for the peers
        write_rings_for_peers(argv[5], rings, graph.edges);
    }
    return 0;
}
