// Timing program of bench/bench_occupancy.py, built by bench/harness.py (build_core_program).
// Times the cage stage with and without guests, and the occupancy of every
// accepted cage with the guest grid and with every guest examined.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "core/cages/cage_geometry.hpp"
#include "core/cages/cage_search.hpp"
#include "core/cages/occupancy.hpp"
#include "core/rings.hpp"
#include "core/bond_graph.hpp"
#include "stopwatch.hpp"

using namespace tkz_cpp;

// File: n_waters, n_guests, n_edges (int32); edges (2 * n_edges int32);
// positions ((n_waters + n_guests) * 3 doubles, waters first); box (3 doubles);
// then the mode as the rest of the file.
int main(int argc, char** argv) {
    if (argc < 3) return 2;
    std::ifstream in(argv[1], std::ios::binary);
    const int reps = std::stoi(argv[2]);
    int32_t header[3];
    in.read(reinterpret_cast<char*>(header), sizeof(header));
    const int n_waters = header[0], n_guests = header[1], n_edges = header[2];
    std::vector<int32_t> flat(2 * static_cast<std::size_t>(n_edges));
    in.read(reinterpret_cast<char*>(flat.data()), static_cast<std::streamsize>(flat.size() * sizeof(int32_t)));
    const int n_atoms = n_waters + n_guests;
    std::vector<double> xyz(3 * static_cast<std::size_t>(n_atoms));
    in.read(reinterpret_cast<char*>(xyz.data()), static_cast<std::streamsize>(xyz.size() * sizeof(double)));
    double box[3];
    in.read(reinterpret_cast<char*>(box), sizeof(box));
    std::string mode((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());

    Frame frame;
    frame.box = make_box(box[0], box[1], box[2]);
    frame.positions.resize(n_atoms);
    for (int i = 0; i < n_atoms; ++i) frame.positions[i] = {xyz[3 * i], xyz[3 * i + 1], xyz[3 * i + 2]};
    std::vector<int> oxygens(n_waters);
    frame.waters.resize(n_waters);
    for (int i = 0; i < n_waters; ++i) frame.waters[i].oxygen = oxygens[i] = i;
    for (int i = 0; i < n_edges; ++i) frame.pair_edges.emplace_back(flat[2 * i], flat[2 * i + 1]);
    std::sort(frame.pair_edges.begin(), frame.pair_edges.end());
    Frame bare = frame;
    for (int g = 0; g < n_guests; ++g) {
        Guest guest;
        guest.atoms = {n_waters + g};
        frame.guests.push_back(guest);
    }
    AnalysisOptions options;
    options.bond_mode = "pairs";
    options.occupancy_mode = mode;
    const std::vector<Ring> rings =
        find_rings(make_adjacency(oxygens, frame.pair_edges), {4, 5, 6}, true);

    double with_guests = 1e300, without_guests = 1e300;
    std::vector<Cage> cages;
    for (int r = 0; r < reps; ++r) {
        std::vector<std::string> warnings;
        auto t0 = std::chrono::steady_clock::now();
        cages = search_cages(frame, options, rings, warnings);
        with_guests = std::min(with_guests, seconds_since(t0));
        t0 = std::chrono::steady_clock::now();
        std::vector<Cage> empty = search_cages(bare, options, rings, warnings);
        without_guests = std::min(without_guests, seconds_since(t0));
    }

    // Occupancy of every cage as acceptance computes it.
    std::vector<UnwrappedCage> unwrapped;
    for (const Cage& cage : cages) {
        std::vector<std::pair<int, int>> edges;
        for (int f : cage.ring_indices) edges.insert(edges.end(), rings[f].edges.begin(), rings[f].edges.end());
        std::sort(edges.begin(), edges.end());
        edges.erase(std::unique(edges.begin(), edges.end()), edges.end());
        unwrapped.push_back(unwrap_cage(frame, cage.waters, edges));
    }
    double grid_s = 1e300, prepare_s = 1e300, every_s = 1e300;
    std::vector<std::vector<int>> by_grid, by_every;
    long listed = 0;
    for (int r = 0; r < reps; ++r) {
        auto t0 = std::chrono::steady_clock::now();
        const GuestPoints gridded = prepare_guest_points(frame);
        prepare_s = std::min(prepare_s, seconds_since(t0));
        by_grid.clear();
        for (std::size_t c = 0; c < cages.size(); ++c)
            by_grid.push_back(assign_guests(frame, options, rings, cages[c].ring_indices, unwrapped[c],
                                            cages[c].center, gridded));
        grid_s = std::min(grid_s, seconds_since(t0));
        GuestPoints every;
        every.points = gridded.points;
        if (r == 0 || n_guests <= 5000) {
            t0 = std::chrono::steady_clock::now();
            by_every.clear();
            for (std::size_t c = 0; c < cages.size(); ++c)
                by_every.push_back(assign_guests(frame, options, rings, cages[c].ring_indices, unwrapped[c],
                                                 cages[c].center, every));
            every_s = std::min(every_s, seconds_since(t0));
        }
    }
    // The test written out directly: every guest, its solid angle whenever it
    // is within R + 0.25 nm (no grid, no shortcut).
    double direct_s = 1e300;
    std::vector<std::vector<int>> by_direct;
    for (int r = 0; r < (n_guests <= 5000 ? reps : 1); ++r) {
        const GuestPoints gridded = prepare_guest_points(frame);
        auto t0 = std::chrono::steady_clock::now();
        by_direct.clear();
        for (std::size_t c = 0; c < cages.size(); ++c) {
            const Vec3 centre = cages[c].center;
            double big_r = options.occupancy_radius_nm;
            for (const Vec3& p : unwrapped[c].positions) big_r = std::max(big_r, norm(p - centre));
            const std::vector<Triangle> t = fan_triangles(rings, cages[c].ring_indices, unwrapped[c], centre);
            std::vector<int> out;
            for (int g = 0; g < n_guests; ++g) {
                const Vec3 d = minimum_image(gridded.points[g] - centre, frame.box);
                const double dist = norm(d);
                const bool near = dist <= options.occupancy_radius_nm;
                const bool inside = dist <= big_r + 0.25 && std::abs(solid_angle_sum(t, centre + d)) > 6.283185307179586;
                if (mode == "polyhedron" ? inside : (mode == "auto" ? near || inside : near)) out.push_back(g);
            }
            by_direct.push_back(std::move(out));
        }
        direct_s = std::min(direct_s, seconds_since(t0));
    }
    int differ = 0;
    for (std::size_t c = 0; c < cages.size(); ++c) {
        differ += by_grid[c] != by_every[c];
        differ += by_grid[c] != by_direct[c];
        differ += by_grid[c] != cages[c].guest_indices;
        listed += static_cast<long>(by_grid[c].size());
    }
    std::printf("%zu %ld %d %.6f %.6f %.6f %.6f %.6f %.6f\n", cages.size(), listed, differ, with_guests,
                without_guests, prepare_s, grid_s, every_s, direct_s);
    return 0;
}
