// Provisional all-pairs bond graph; the grid scan replaces the candidate loop.
#include "core/bond_graph.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace tkz_cpp {

int Adjacency::local_index(int oxygen) const {
    auto it = std::lower_bound(nodes.begin(), nodes.end(), oxygen);
    if (it == nodes.end() || *it != oxygen) return -1;
    return static_cast<int>(it - nodes.begin());
}

bool Adjacency::adjacent(int a, int b) const { return std::binary_search(begin(a), end(a), b); }

Adjacency make_adjacency(std::vector<int> oxygens, const std::vector<std::pair<int, int>>& edges) {
    Adjacency adj;
    std::sort(oxygens.begin(), oxygens.end());
    adj.nodes = std::move(oxygens);
    const std::size_t n = adj.nodes.size();
    std::vector<int> degree(n, 0);
    std::vector<std::pair<int, int>> local;
    local.reserve(edges.size());
    for (const auto& e : edges) {
        const int a = adj.local_index(e.first);
        const int b = adj.local_index(e.second);
        local.emplace_back(a, b);
        ++degree[a];
        ++degree[b];
    }
    adj.offsets.assign(n + 1, 0);
    for (std::size_t k = 0; k < n; ++k) adj.offsets[k + 1] = adj.offsets[k] + degree[k];
    adj.neighbors.assign(static_cast<std::size_t>(adj.offsets[n]), 0);
    std::vector<int> fill(adj.offsets.begin(), adj.offsets.end() - 1);
    // Edges are sorted by (first, second), so each row fills in ascending order
    // for the larger endpoints; sort rows to merge both directions.
    for (const auto& e : local) {
        adj.neighbors[fill[e.first]++] = e.second;
        adj.neighbors[fill[e.second]++] = e.first;
    }
    for (std::size_t k = 0; k < n; ++k)
        std::sort(adj.neighbors.begin() + adj.offsets[k], adj.neighbors.begin() + adj.offsets[k + 1]);
    return adj;
}

bool donates_hbond(const Frame& frame, const Water& water, const Vec3& displacement, double distance,
                   double cos_max) {
    const std::size_t count = std::min<std::size_t>(water.hydrogens.size(), 2);
    const Vec3& oxygen = frame.positions[water.oxygen];
    for (std::size_t k = 0; k < count; ++k) {
        const Vec3 v = minimum_image(frame.positions[water.hydrogens[k]] - oxygen, frame.box);
        const double length = norm(v);
        if (length > 1e-12 && dot(v, displacement) >= length * distance * cos_max) return true;
    }
    return false;
}

BondGraph build_bond_graph(const Frame& frame, const AnalysisOptions& options) {
    BondGraph graph;
    std::string mode = options.bond_mode;
    for (char& c : mode)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (mode == "auto") {
        bool all_have_h = true;
        for (const Water& w : frame.waters) all_have_h = all_have_h && !w.hydrogens.empty();
        mode = (frame.waters.empty() || !all_have_h) ? "oo" : "hbond";
    }
    if (mode != "hbond" && mode != "oo" && mode != "pairs")
        throw std::invalid_argument("bond_mode must be auto, hbond, oo, or pairs");
    graph.mode = mode;

    std::vector<int> oxygens;
    oxygens.reserve(frame.waters.size());
    for (const Water& w : frame.waters) oxygens.push_back(w.oxygen);

    std::vector<std::pair<int, int>> edges;
    const int n = static_cast<int>(frame.waters.size());
    if (mode == "pairs") {
        std::vector<int> sorted = oxygens;
        std::sort(sorted.begin(), sorted.end());
        auto is_oxygen = [&](int v) { return std::binary_search(sorted.begin(), sorted.end(), v); };
        for (const auto& item : frame.pair_edges) {
            int a = item.first;
            int b = item.second;
            if (!(is_oxygen(a) && is_oxygen(b))) {
                if (a >= 0 && b >= 0 && a < n && b < n) {
                    a = oxygens[a];
                    b = oxygens[b];
                } else {
                    throw std::invalid_argument("pair_edges contains an unknown water identifier");
                }
            }
            if (a != b) edges.emplace_back(std::min(a, b), std::max(a, b));
        }
    } else {
        const double cutoff = mode == "hbond" ? options.hbond_distance_nm : options.oo_cutoff_nm;
        if (!std::isfinite(cutoff) || !(cutoff > 0.0))
            throw std::invalid_argument("graph cutoff must be positive and finite");
        const double cos_max = std::cos(options.hbond_angle_deg * 3.141592653589793 / 180.0);
        for (int i = 0; i < n; ++i) {
            for (int j = i + 1; j < n; ++j) {
                const Water& wi = frame.waters[i];
                const Water& wj = frame.waters[j];
                const Vec3 d = minimum_image(frame.positions[wj.oxygen] - frame.positions[wi.oxygen], frame.box);
                const double r = norm(d);
                if (!(r <= cutoff)) continue;  // NaN and infinite distances never bond
                const bool bonded = mode == "oo" || donates_hbond(frame, wi, d, r, cos_max) ||
                                    donates_hbond(frame, wj, -d, r, cos_max);
                if (bonded) edges.emplace_back(std::min(wi.oxygen, wj.oxygen), std::max(wi.oxygen, wj.oxygen));
            }
        }
    }
    std::sort(edges.begin(), edges.end());
    edges.erase(std::unique(edges.begin(), edges.end()), edges.end());
    graph.adjacency = make_adjacency(std::move(oxygens), edges);
    graph.edges = std::move(edges);
    return graph;
}

}  // namespace tkz_cpp
