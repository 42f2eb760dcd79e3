// F3 (tetrahedral angle deviation) and F4 (hydrogen torsion) per water.
#include "core/order_parameters.hpp"

#include <cmath>

namespace tkz_cpp {
namespace {

// cos^2(109.47 degrees).
constexpr double kCosTetraSquared = 0.11109772100448503;

double squared_norm(const Vec3& a) { return (a.x * a.x + a.y * a.y) + a.z * a.z; }

// Mean of the F3 terms over the neighbour pairs of one water (oxygen at
// `center`), or nothing when no pair has a usable length.
std::optional<double> f3_of(const Frame& frame, const Vec3& center, const int* nb_begin, const int* nb_end,
                            const std::vector<int>& oxygen_of_local) {
    if (nb_end - nb_begin < 2) return std::nullopt;
    double sum = 0.0;
    int terms = 0;
    for (const int* i = nb_begin; i != nb_end; ++i) {
        const Vec3 a = minimum_image(frame.positions[oxygen_of_local[*i]] - center, frame.box);
        const double la = norm(a);
        for (const int* j = i + 1; j != nb_end; ++j) {
            const Vec3 b = minimum_image(frame.positions[oxygen_of_local[*j]] - center, frame.box);
            const double den = norm(b) * la;
            if (!(den > 1e-12)) continue;
            const double c = dot(a, b) / den;
            const double t = std::fabs(c) * c + kCosTetraSquared;
            sum += t * t;
            ++terms;
        }
    }
    if (terms == 0) return std::nullopt;
    return sum / terms;
}

// cos(3 phi) for the torsion Hw-Ow-Ou-Hu of the outermost hydrogen pair of
// waters w and u (both with at least two hydrogens).
double f4_term(const Frame& frame, const Water& w, const Water& u) {
    const std::vector<Vec3>& x = frame.positions;
    int hw = w.hydrogens[0];
    int hu = u.hydrogens[0];
    double best = -1.0;
    for (int a = 0; a < 2; ++a) {
        for (int b = 0; b < 2; ++b) {
            const double d2 = squared_norm(minimum_image(x[u.hydrogens[b]] - x[w.hydrogens[a]], frame.box));
            if (a + b == 0 || d2 > best) {
                best = d2;
                hw = w.hydrogens[a];
                hu = u.hydrogens[b];
            }
        }
    }
    const Vec3& ow = x[w.oxygen];
    const Vec3& ou = x[u.oxygen];
    const Vec3 b1 = minimum_image(x[hw] - ow, frame.box);
    const Vec3 b2 = minimum_image(ou - ow, frame.box);
    const Vec3 b3 = minimum_image(x[hu] - ou, frame.box);
    const double l2 = norm(b2);
    if (!(l2 > 1e-12)) return 1.0;
    const Vec3 e = b2 / l2;
    const Vec3 v = b1 - dot(e, b1) * e;
    const Vec3 t = b3 - dot(e, b3) * e;
    const double phi = std::atan2(dot(cross(e, v), t), dot(v, t));
    return std::cos(3.0 * phi);
}

}  // namespace

F3F4Result compute_f3_f4(const Frame& frame, const AnalysisOptions& options, const BondGraph& graph,
                         std::vector<std::string>& warnings) {
    const Adjacency& adj = graph.adjacency;
    const int n_local = adj.node_count();
    const int n_waters = static_cast<int>(frame.waters.size());

    // Graph node -> water position and oxygen. Every water is a node of the
    // graph the pipeline builds; a node without a water is never a neighbour.
    std::vector<int> water_of_local(static_cast<std::size_t>(n_local), -1);
    std::vector<int> local_of_water(static_cast<std::size_t>(n_waters), -1);
    for (int p = 0; p < n_waters; ++p) {
        const int local = adj.local_index(frame.waters[p].oxygen);
        local_of_water[p] = local;
        if (local >= 0) water_of_local[local] = p;
    }
    const std::vector<int>& oxygen_of_local = adj.nodes;
    std::vector<int> neighbours;  // local indices of the current water's neighbours that are waters

    F3F4Result out;
    out.per_water.resize(static_cast<std::size_t>(n_waters));
    double f3_sum = 0.0;
    double f4_sum = 0.0;
    for (int p = 0; p < n_waters; ++p) {
        const Water& w = frame.waters[p];
        WaterOrder& entry = out.per_water[p];
        entry.water_index = p;
        entry.oxygen = w.oxygen;
        const int local = local_of_water[p];
        neighbours.clear();
        if (local >= 0)
            for (const int* q = adj.begin(local); q != adj.end(local); ++q)
                if (water_of_local[*q] >= 0) neighbours.push_back(*q);
        const int* nb_begin = neighbours.data();
        const int* nb_end = nb_begin + neighbours.size();
        const Vec3& center = frame.positions[w.oxygen];

        if (options.compute_f3) {
            entry.f3 = f3_of(frame, center, nb_begin, nb_end, oxygen_of_local);
            if (entry.f3) {
                f3_sum += *entry.f3;
                ++out.f3_valid;
            }
        }
        if (options.compute_f4 && w.hydrogens.size() >= 2 && !neighbours.empty()) {
            double sum = 0.0;
            int terms = 0;
            for (const int* q = nb_begin; q != nb_end; ++q) {
                const Water& u = frame.waters[water_of_local[*q]];
                if (u.hydrogens.size() < 2) continue;
                sum += f4_term(frame, w, u);
                ++terms;
            }
            if (terms > 0) {
                entry.f4 = sum / terms;
                f4_sum += *entry.f4;
                ++out.f4_valid;
            }
        }
    }
    if (out.f3_valid > 0) out.f3_mean = f3_sum / out.f3_valid;
    if (out.f4_valid > 0) out.f4_mean = f4_sum / out.f4_valid;
    if (options.compute_f4 && n_waters > 0 && out.f4_valid == 0)
        warnings.emplace_back("F4 is unavailable because usable water-hydrogen coordinates are missing.");
    return out;
}

}  // namespace tkz_cpp
