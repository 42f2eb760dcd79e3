// Timing program of bench/bench_front.py, built by bench/harness.py (build_core_program).
// Times the stages before the cage search (bond graph, rings, F3/F4) of one frame with
// hydrogens; prints one JSON line with the fastest time of each stage and a hash of
// their results (edges, adjacency, rings, F3/F4 bits).
// argv: frame.bin bond_mode threads repeats
// frame.bin (little-endian int64 / float64): atoms, positions[3 atoms], waters,
// oxygens[waters], hydrogen offsets[waters + 1], hydrogens[offsets[waters]], box[3].
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/bond_graph.hpp"
#include "core/order_parameters.hpp"
#include "core/rings.hpp"

using namespace tkz_cpp;

static bool read_int64s(std::FILE* f, std::vector<long long>& out, std::size_t n) {
    out.resize(n);
    return n == 0 || std::fread(out.data(), 8, n, f) == n;
}

static bool read_frame(const char* path, Frame& frame) {
    std::FILE* f = std::fopen(path, "rb");
    if (f == nullptr) return false;
    long long atoms = 0, waters = 0;
    std::vector<double> xyz;
    std::vector<long long> oxygens, offsets, hydrogens;
    double box[3];
    bool ok = std::fread(&atoms, 8, 1, f) == 1 && atoms >= 0;
    if (ok) xyz.resize(static_cast<std::size_t>(3 * atoms));
    ok = ok && std::fread(xyz.data(), 8, xyz.size(), f) == xyz.size() && std::fread(&waters, 8, 1, f) == 1 &&
         waters >= 0 && read_int64s(f, oxygens, static_cast<std::size_t>(waters)) &&
         read_int64s(f, offsets, static_cast<std::size_t>(waters + 1)) &&
         read_int64s(f, hydrogens, static_cast<std::size_t>(offsets.back())) && std::fread(box, 8, 3, f) == 3;
    std::fclose(f);
    if (!ok) return false;
    for (long long i = 0; i < atoms; ++i) frame.positions.push_back({xyz[3 * i], xyz[3 * i + 1], xyz[3 * i + 2]});
    for (long long w = 0; w < waters; ++w) {
        Water water;
        water.oxygen = static_cast<int>(oxygens[w]);
        for (long long k = offsets[w]; k < offsets[w + 1]; ++k) water.hydrogens.push_back(static_cast<int>(hydrogens[k]));
        frame.waters.push_back(water);
    }
    frame.box = make_box(box[0], box[1], box[2]);
    return true;
}

static double since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

int main(int argc, char** argv) {
    if (argc < 5) return 2;
    Frame frame;
    if (!read_frame(argv[1], frame)) return 2;
    AnalysisOptions options;
    options.bond_mode = argv[2];
    const int threads = std::atoi(argv[3]);
    options.n_threads = threads;
    const int repeats = std::atoi(argv[4]);
    double best[3] = {1e300, 1e300, 1e300};
    unsigned long long hash = 1469598103934665603ull;
    auto mix = [&](unsigned long long v) { hash = (hash ^ v) * 1099511628211ull; };
    auto mix_double = [&](double d) {
        unsigned long long bits;
        std::memcpy(&bits, &d, 8);
        mix(bits);
    };
    long long bonds = 0, ring_count = 0;
    for (int r = 0; r < repeats; ++r) {
        std::vector<std::string> warnings;
        auto t0 = std::chrono::steady_clock::now();
        const BondGraph graph = build_bond_graph(frame, options);
        best[0] = std::min(best[0], since(t0));
        t0 = std::chrono::steady_clock::now();
        const std::vector<Ring> rings = find_rings(graph.adjacency, options.ring_sizes, options.chordless,
                                                   kMaxRingCount, CancelFlag::never(), threads);
        best[1] = std::min(best[1], since(t0));
        t0 = std::chrono::steady_clock::now();
        const F3F4Result order = compute_f3_f4(frame, options, graph, warnings, CancelFlag::never(), threads);
        best[2] = std::min(best[2], since(t0));
        if (r == 0) {
            bonds = static_cast<long long>(graph.edges.size());
            ring_count = static_cast<long long>(rings.size());
            for (const auto& e : graph.edges) { mix(e.first); mix(e.second); }
            for (int v : graph.adjacency.nodes) mix(v);
            for (int v : graph.adjacency.offsets) mix(v);
            for (int v : graph.adjacency.neighbors) mix(v);
            for (const Ring& ring : rings) {
                mix(ring.size);
                for (int v : ring.nodes) mix(v);
                for (const auto& e : ring.edges) { mix(e.first); mix(e.second); }
            }
            for (const WaterOrder& w : order.per_water) {
                mix(w.water_index);
                mix(w.oxygen);
                mix_double(w.f3.value_or(-9.0));
                mix_double(w.f4.value_or(-9.0));
            }
            mix_double(order.f3_mean.value_or(-9.0));
            mix_double(order.f4_mean.value_or(-9.0));
            mix(order.f3_valid);
            mix(order.f4_valid);
            for (const std::string& w : warnings)
                for (char c : w) mix(static_cast<unsigned char>(c));
        }
    }
    std::printf("{\"graph_s\": %.9f, \"rings_s\": %.9f, \"f3f4_s\": %.9f, \"bonds\": %lld, \"rings\": %lld, "
                "\"hash\": \"%016llx\"}\n",
                best[0], best[1], best[2], bonds, ring_count, hash);
    return 0;
}
