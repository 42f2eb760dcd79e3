// Timing program of bench/bench_cage_stage.py, built by bench/harness.py (build_core_program).
// Times the whole cage stage (search_cages: search graph, seed searches,
// acceptance with occupancy, report order) on a frame read from a binary
// file, with one guest point per guest, and prints a digest of every cage
// (id, rings, waters, guests, isomer label).
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/bond_graph.hpp"
#include "core/cages/cage_search.hpp"
#include "core/rings.hpp"

using namespace tkz_cpp;
#include "frame_reader.hpp"

namespace {

// The guest points file: their count, then x, y, z of each; each becomes a one-atom guest.
bool read_guests(const char* path, Frame& frame) {
    std::FILE* f = std::fopen(path, "rb");
    if (f == nullptr) return false;
    long long n = 0;
    bool ok = std::fread(&n, 8, 1, f) == 1 && n >= 0;
    std::vector<double> xyz(ok ? static_cast<std::size_t>(3 * n) : 0);
    ok = ok && std::fread(xyz.data(), 8, xyz.size(), f) == xyz.size();
    std::fclose(f);
    if (!ok) return false;
    for (long long i = 0; i < n; ++i) {
        const int atom = static_cast<int>(frame.positions.size());
        frame.positions.push_back({xyz[3 * i], xyz[3 * i + 1], xyz[3 * i + 2]});
        Guest g;
        g.resid = static_cast<int>(i);
        g.atoms = {atom};
        g.center_atom = atom;
        frame.guests.push_back(g);
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    // argv: frame.bin guests.bin n_threads prune(0/1) repeats
    if (argc < 6) return 2;
    Frame frame;
    if (!read_frame_file(argv[1], frame) || !read_guests(argv[2], frame)) return 2;
    AnalysisOptions options;
    options.bond_mode = "pairs";
    options.n_threads = std::atoi(argv[3]);
    options.prune_search = std::atoi(argv[4]) != 0;
    const int repeats = std::max(1, std::atoi(argv[5]));
    const BondGraph bonds = build_bond_graph(frame, options);
    const std::vector<Ring> rings = find_rings(bonds.adjacency, options.ring_sizes, options.chordless);

    double best = 1e300;
    std::vector<Cage> cages;
    std::vector<std::string> warnings;
    for (int r = 0; r < repeats; ++r) {
        warnings.clear();
        const auto t0 = std::chrono::steady_clock::now();
        cages = search_cages(frame, options, rings, warnings);
        best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    }
    std::uint64_t h = 1469598103934665603ull;
    auto feed = [&h](long long v) {
        h ^= static_cast<std::uint64_t>(v);
        h *= 1099511628211ull;
    };
    std::size_t guests = 0;
    for (const Cage& c : cages) {
        for (char ch : c.object_id) feed(ch);
        for (int x : c.ring_indices) feed(x);
        for (int x : c.waters) feed(x);
        feed(-1);
        for (int x : c.guest_indices) feed(x);
        for (char ch : c.isomer) feed(ch);
        guests += c.guest_indices.size();
    }
    for (const std::string& w : warnings)
        for (char ch : w) feed(ch);
    std::printf("{\"seconds\": %.6f, \"cages\": %zu, \"guests\": %zu, \"warnings\": %zu, \"digest\": \"%016llx\"}\n",
                best, cages.size(), guests, warnings.size(), static_cast<unsigned long long>(h));
    return 0;
}
