#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/geometry.hpp"

namespace tkz_cpp {

struct Water {
    int oxygen = 0;               // atom index; the water's identifier downstream
    std::vector<int> hydrogens;   // atom indices in input order; only the first two are used
};

struct Guest {
    int resid = 0;
    std::string resname = "GUEST";
    std::vector<int> atoms;
    std::optional<int> center_atom;
};

struct Frame {
    std::vector<Vec3> positions;                 // nm, indexed by atom index
    std::vector<Water> waters;
    std::vector<Guest> guests;
    PeriodicBox box;
    std::vector<std::pair<int, int>> pair_edges;  // explicit pairs for bond mode "pairs"
};

struct AnalysisOptions {
    std::string bond_mode = "auto";
    double oo_cutoff_nm = 0.35;
    double hbond_distance_nm = 0.35;
    double hbond_angle_deg = 30.0;
    std::vector<int> ring_sizes{4, 5, 6};
    bool chordless = true;
    bool cage_enabled = true;
    int max_faces = 20;
    std::vector<std::string> cage_target_types;
    std::vector<std::string> cage_report_types;
    int max_states_per_seed = 20000;
    int max_total_states = 5000000;
    int max_boundary_candidates = 8;
    bool scientific_validation = false;
    double max_face_planarity_rms_nm = 0.06;
    double max_face_edge_cv = 0.35;
    double min_cage_volume_nm3 = 1e-6;
    std::string occupancy_mode = "polyhedron";
    double occupancy_radius_nm = 0.5;
    bool compute_f3 = true;
    bool compute_f4 = true;
    // Most rings a frame may have; absent: 100,000 plus 256 per water (see
    // default_max_rings), which no water network comes near.
    std::optional<int> max_rings;
    // Threads of the call: 1 runs every stage on the calling thread, n > 1
    // lets the parallel stages use up to n, 0 every core. Results do not
    // depend on it.
    int n_threads = 1;
};

// A ring of bonded waters. `nodes` in canonical order (smallest first, then its
// smaller ring neighbour); `edges` as (min, max) pairs, ascending.
struct Ring {
    int size = 0;
    std::vector<int> nodes;
    std::vector<std::pair<int, int>> edges;
};

// One reported cage.
struct Cage {
    std::string object_id;
    std::string cage_type;
    std::vector<int> ring_indices;   // ascending indices into the result's rings
    std::vector<int> waters;         // oxygen indices, ascending
    Vec3 center;
    std::vector<int> guest_indices;  // ascending indices into the frame's guests
    std::string isomer;              // empty when the cage has no hexagon
};

struct WaterOrder {
    int water_index = 0;
    int oxygen = 0;
    std::optional<double> f3;
    std::optional<double> f4;
};

struct AnalysisResult {
    std::string effective_bond_mode;
    std::vector<std::pair<int, int>> edges;
    std::vector<Ring> rings;
    std::vector<Cage> cages;
    std::vector<WaterOrder> per_water;
    std::optional<double> f3_mean;
    std::optional<double> f4_mean;
    int f3_valid = 0;
    int f4_valid = 0;
    bool occupancy_evaluated = false;
    std::vector<std::string> warnings;
};

}  // namespace tkz_cpp
