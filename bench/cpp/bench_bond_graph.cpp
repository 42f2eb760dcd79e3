// Times build_bond_graph alone on a frame read from a binary file.
//   bench_bond_graph INPUT OUTPUT REPEATS
// INPUT: int64 n, int32 has_box, 3 doubles box lengths, double cutoff, then
// n * 3 doubles (oxygen positions; water k has oxygen k and no hydrogens).
// OUTPUT: the edges as int32 pairs. Prints one line of key=value fields.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/bond_graph.hpp"

namespace {

// A field of /proc/self/status in KiB (VmRSS: resident now, VmHWM: peak).
long status_kib(const char* key) {
    std::FILE* f = std::fopen("/proc/self/status", "r");
    if (!f) return -1;
    char line[256];
    long value = -1;
    const std::size_t length = std::strlen(key);
    while (std::fgets(line, sizeof line, f))
        if (std::strncmp(line, key, length) == 0) value = std::atol(line + length);
    std::fclose(f);
    return value;
}

// Restart the peak at the current resident size (Linux clear_refs "5").
void reset_peak() {
    if (std::FILE* f = std::fopen("/proc/self/clear_refs", "w")) {
        std::fputs("5", f);
        std::fclose(f);
    }
}

template <typename T>
void read(std::FILE* f, T* data, std::size_t count) {
    if (std::fread(data, sizeof(T), count, f) != count) {
        std::fprintf(stderr, "short input\n");
        std::exit(1);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: bench_bond_graph INPUT OUTPUT REPEATS\n");
        return 2;
    }
    std::FILE* in = std::fopen(argv[1], "rb");
    if (!in) return 1;
    std::int64_t n = 0;
    std::int32_t has_box = 0;
    double lengths[3];
    double cutoff = 0;
    read(in, &n, 1);
    read(in, &has_box, 1);
    read(in, lengths, 3);
    read(in, &cutoff, 1);
    tkz_cpp::Frame frame;
    frame.positions.resize(static_cast<std::size_t>(n));
    read(in, reinterpret_cast<double*>(frame.positions.data()), static_cast<std::size_t>(n) * 3);
    std::fclose(in);
    frame.waters.resize(static_cast<std::size_t>(n));
    for (std::int64_t k = 0; k < n; ++k) frame.waters[static_cast<std::size_t>(k)].oxygen = static_cast<int>(k);
    if (has_box) frame.box = tkz_cpp::make_box(lengths[0], lengths[1], lengths[2]);
    tkz_cpp::AnalysisOptions options;
    options.bond_mode = "oo";
    options.oo_cutoff_nm = cutoff;

    const long before = status_kib("VmRSS:");
    reset_peak();
    const int repeats = std::max(1, std::atoi(argv[3]));
    double best = 1e300;
    std::size_t edges = 0;
    long after = before;
    for (int r = 0; r < repeats; ++r) {
        const auto start = std::chrono::steady_clock::now();
        tkz_cpp::BondGraph graph = tkz_cpp::build_bond_graph(frame, options);
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        best = std::min(best, seconds);
        edges = graph.edges.size();
        if (r == 0) {
            after = status_kib("VmHWM:");
            std::FILE* out = std::fopen(argv[2], "wb");
            if (!out) return 1;
            for (const auto& e : graph.edges) {
                const std::int32_t pair[2] = {e.first, e.second};
                std::fwrite(pair, sizeof(pair), 1, out);
            }
            std::fclose(out);
        }
    }
    std::printf("seconds=%.6f edges=%zu peak_kib=%ld extra_kib=%ld\n", best, edges, after, after - before);
    return 0;
}
