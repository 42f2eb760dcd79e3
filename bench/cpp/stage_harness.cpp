// Timing program of bench/bench_rings.py and bench/bench_f3f4.py, built by bench/harness.py (build_core_program).
// Times the ring and F3/F4 stages directly on graphs written by the bench scripts.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "core/bond_graph.hpp"
#include "core/order_parameters.hpp"
#include "core/rings.hpp"
#include "stopwatch.hpp"

using namespace tkz_cpp;

static std::vector<int32_t> read_ints(std::ifstream& in, std::size_t n) {
    std::vector<int32_t> v(n);
    in.read(reinterpret_cast<char*>(v.data()), static_cast<std::streamsize>(n * sizeof(int32_t)));
    return v;
}

// File: n_atoms, n_waters, n_edges, hydrogens_per_water (int32); oxygen ids
// (n_waters); hydrogen ids (n_waters * h); edges (2 * n_edges); then, when
// n_atoms > 0, positions (3 * n_atoms doubles) and box (3 doubles).
int main(int argc, char** argv) {
    if (argc < 4) return 2;
    const std::string what = argv[1];
    std::ifstream in(argv[2], std::ios::binary);
    const int reps = std::stoi(argv[3]);
    auto header = read_ints(in, 4);
    const int n_atoms = header[0], n_waters = header[1], n_edges = header[2], n_h = header[3];
    auto oxygens = read_ints(in, n_waters);
    auto hydrogens = read_ints(in, static_cast<std::size_t>(n_waters) * n_h);
    auto flat = read_ints(in, 2 * static_cast<std::size_t>(n_edges));
    std::vector<std::pair<int, int>> edges(n_edges);
    for (int i = 0; i < n_edges; ++i) edges[i] = {flat[2 * i], flat[2 * i + 1]};
    std::sort(edges.begin(), edges.end());
    BondGraph graph;
    graph.mode = "pairs";
    auto t_adj = std::chrono::steady_clock::now();
    graph.adjacency = make_adjacency(std::vector<int>(oxygens.begin(), oxygens.end()), edges);
    const double adjacency_s = seconds_since(t_adj);
    if (what == "rings") {
        for (bool chordless : {true, false}) {
            double best = 1e300;
            std::vector<int> counts(7, 0);
            for (int r = 0; r < reps; ++r) {
                auto t0 = std::chrono::steady_clock::now();
                std::vector<Ring> rings = find_rings(graph.adjacency, {4, 5, 6}, chordless);
                best = std::min(best, seconds_since(t0));
                std::fill(counts.begin(), counts.end(), 0);
                for (const Ring& ring : rings) ++counts[ring.size];
            }
            std::printf("%s %.6f %d %d %d\n", chordless ? "chordless" : "all", best, counts[4], counts[5], counts[6]);
        }
        std::printf("adjacency %.6f\n", adjacency_s);
        return 0;
    }
    Frame frame;
    std::vector<double> xyz(3 * static_cast<std::size_t>(n_atoms));
    in.read(reinterpret_cast<char*>(xyz.data()), static_cast<std::streamsize>(xyz.size() * sizeof(double)));
    double box[3];
    in.read(reinterpret_cast<char*>(box), sizeof(box));
    frame.box = make_box(box[0], box[1], box[2]);
    frame.positions.resize(n_atoms);
    for (int i = 0; i < n_atoms; ++i) frame.positions[i] = {xyz[3 * i], xyz[3 * i + 1], xyz[3 * i + 2]};
    frame.waters.resize(n_waters);
    for (int i = 0; i < n_waters; ++i) {
        frame.waters[i].oxygen = oxygens[i];
        frame.waters[i].hydrogens.assign(hydrogens.begin() + i * n_h, hydrogens.begin() + (i + 1) * n_h);
    }
    AnalysisOptions options;
    double best = 1e300;
    F3F4Result result;
    for (int r = 0; r < reps; ++r) {
        std::vector<std::string> warnings;
        auto t0 = std::chrono::steady_clock::now();
        result = compute_f3_f4(frame, options, graph, warnings);
        best = std::min(best, seconds_since(t0));
    }
    std::printf("f3f4 %.6f %d %d %.17g %.17g\n", best, result.f3_valid, result.f4_valid,
                result.f3_mean.value_or(-1.0), result.f4_mean.value_or(-1.0));
    return 0;
}
