// Shared by the timing programs that read a frame file of
// bench_cage_search.write_frame (the water count, their positions, three box
// lengths, the pair count and the pairs) into a core Frame, and that write
// rings and bonds for the peers, and read their memory use. bench/harness.py pastes it into each
// program's source, so that a program also builds against an older revision
// of the core.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "core/geometry.hpp"
#include "core/records.hpp"

[[maybe_unused]] static bool read_frame_file(const char* path, tkz_cpp::Frame& frame) {
    std::FILE* f = std::fopen(path, "rb");
    if (f == nullptr) return false;
    long long n = 0, pairs = 0;
    double box[3];
    bool ok = std::fread(&n, 8, 1, f) == 1 && n >= 0;
    std::vector<double> xyz(ok ? static_cast<std::size_t>(3 * n) : 0);
    ok = ok && std::fread(xyz.data(), 8, xyz.size(), f) == xyz.size() && std::fread(box, 8, 3, f) == 3 &&
         std::fread(&pairs, 8, 1, f) == 1 && pairs >= 0;
    std::vector<long long> pp(ok ? static_cast<std::size_t>(2 * pairs) : 0);
    ok = ok && (pp.empty() || std::fread(pp.data(), 8, pp.size(), f) == pp.size());
    std::fclose(f);
    if (!ok) return false;
    frame.positions.reserve(static_cast<std::size_t>(n));
    frame.waters.reserve(static_cast<std::size_t>(n));
    for (long long i = 0; i < n; ++i) {
        frame.positions.push_back({xyz[3 * i], xyz[3 * i + 1], xyz[3 * i + 2]});
        frame.waters.push_back({static_cast<int>(i), {}});
    }
    frame.box = tkz_cpp::make_box(box[0], box[1], box[2]);
    frame.pair_edges.reserve(static_cast<std::size_t>(pairs));
    for (long long k = 0; k < pairs; ++k)
        frame.pair_edges.push_back({static_cast<int>(pp[2 * k]), static_cast<int>(pp[2 * k + 1])});
    return true;
}

// A field of /proc/self/status in kB ("VmRSS:", "VmHWM:"), or -1 when absent.
[[maybe_unused]] static long status_kb(const char* key) {
    std::ifstream in("/proc/self/status");
    std::string line;
    const std::size_t n = std::strlen(key);
    while (std::getline(in, line))
        if (line.compare(0, n, key) == 0) return std::atol(line.c_str() + n + 1);
    return -1;
}

// Writes the rings (one line of waters each) to `path` and the bonds to `path`.edges, for the peers.
[[maybe_unused]] static void write_rings_for_peers(const char* path, const std::vector<tkz_cpp::Ring>& rings,
                                                   const std::vector<std::pair<int, int>>& edges) {
    std::FILE* out = std::fopen(path, "w");
    for (const tkz_cpp::Ring& ring : rings) {
        for (std::size_t k = 0; k < ring.nodes.size(); ++k) std::fprintf(out, k ? " %d" : "%d", ring.nodes[k]);
        std::fprintf(out, "\n");
    }
    std::fclose(out);
    std::FILE* bonds = std::fopen((std::string(path) + ".edges").c_str(), "w");
    for (const auto& e : edges) std::fprintf(bonds, "%d %d\n", e.first, e.second);
    std::fclose(bonds);
}
