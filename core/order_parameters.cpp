// F3 (tetrahedral angle deviation) and F4 (hydrogen torsion) per water.
#include "core/order_parameters.hpp"

#include <algorithm>
#include <cmath>
#include <new>

#include "core/thread_pool.hpp"
#include "core/work_array.hpp"

namespace tkz_cpp {
namespace {

// cos^2(109.47 degrees).
constexpr double kCosTetraSquared = 0.11109772100448503;
// Most waters per task; also how often the loop over waters polls
// cancellation. On several threads a frame is cut into about four tasks per
// thread, of at least kMinWatersPerTask, so that a small frame (2,944 waters:
// three tasks of 1,024) still reaches every thread.
constexpr std::size_t kWatersPerTask = 1024;
constexpr std::size_t kMinWatersPerTask = 256;

std::size_t water_grain(std::size_t waters, int threads) {
    if (threads <= 1) return kWatersPerTask;
    return balanced_grain(waters, threads, 4, kMinWatersPerTask, kWatersPerTask);
}
constexpr std::size_t kNodesPerTask = 1 << 16;

double squared_norm(const Vec3& a) { return (a.x * a.x + a.y * a.y) + a.z * a.z; }

// What F3/F4 read of one water, packed so that a neighbour costs one or two
// cache lines instead of a walk through the frame's atoms and hydrogen lists.
struct alignas(64) Site {
    Vec3 oxygen;
    Vec3 h[2];      // first two hydrogens (when it has two)
    Vec3 to_h[2];   // minimum-image vectors oxygen -> those hydrogens
    bool two_h = false;
};

// Mean of the F3 terms over the neighbour pairs of one water, from the
// minimum-image vectors to its neighbours and their lengths; nothing when no
// pair has a usable length. A pair whose cosine is not a finite number (a
// NaN or infinite position, a product of lengths that overflows) forms no
// term either.
// A water of very high degree (only given pairs make one) is polled for
// cancellation as it goes: its pairs alone can take long.
std::optional<double> f3_of(const std::vector<Vec3>& to_nb, const std::vector<double>& length,
                            const CancelFlag& cancel) {
    const std::size_t k = to_nb.size();
    if (k < 2) return std::nullopt;
    double sum = 0.0;
    int terms = 0;
    for (std::size_t i = 0; i < k; ++i) {
        if (k > 256 && (i & 255) == 0) cancel.check();
        for (std::size_t j = i + 1; j < k; ++j) {
            const double den = length[j] * length[i];
            if (!(den > 1e-12)) continue;
            const double c = dot(to_nb[i], to_nb[j]) / den;
            if (!std::isfinite(c)) continue;
            const double t = std::fabs(c) * c + kCosTetraSquared;
            sum += t * t;
            ++terms;
        }
    }
    if (terms == 0) return std::nullopt;
    return sum / terms;
}

// cos(3 phi) for the torsion Hw-Ow-Ou-Hu of the outermost hydrogen pair of
// waters w and u (both with two hydrogens); `b2` is the minimum-image vector
// Ow -> Ou and `l2` its length. No term when the torsion is undefined: the
// oxygens coincide, a chosen hydrogen lies on the O-O axis, or a position is
// not finite (the term would be NaN, or 1 for perfect order).
std::optional<double> f4_term(const Site& w, const Site& u, const Vec3& b2, double l2, const PeriodicBox& box) {
    int hw = 0;
    int hu = 0;
    double best = 0.0;
    for (int a = 0; a < 2; ++a) {
        for (int b = 0; b < 2; ++b) {
            const double d2 = squared_norm(minimum_image(u.h[b] - w.h[a], box));
            if (a + b == 0 || d2 > best) {  // a later pair wins only when strictly farther
                best = d2;
                hw = a;
                hu = b;
            }
        }
    }
    if (!(l2 > 1e-12) || !std::isfinite(l2)) return std::nullopt;
    const Vec3& b1 = w.to_h[hw];
    const Vec3& b3 = u.to_h[hu];
    const Vec3 e = b2 / l2;
    const Vec3 v = b1 - dot(e, b1) * e;
    const Vec3 t = b3 - dot(e, b3) * e;
    if (!(norm(v) > 1e-12) || !(norm(t) > 1e-12)) return std::nullopt;
    const double term = std::cos(3.0 * std::atan2(dot(cross(e, v), t), dot(v, t)));
    if (!std::isfinite(term)) return std::nullopt;
    return term;
}

}  // namespace

F3F4Result compute_f3_f4(const Frame& frame, const AnalysisOptions& options, const BondGraph& graph,
                         std::vector<std::string>& warnings, const CancelFlag& cancel, int threads) {
    const Adjacency& adj = graph.adjacency;
    const PeriodicBox& box = frame.box;
    const int n_waters = static_cast<int>(frame.waters.size());
    const std::size_t waters = static_cast<std::size_t>(n_waters);
    const std::size_t grain = water_grain(waters, threads);

    // Graph node -> water position. Every water is a node of the graph the
    // pipeline builds; a node without a water is never a neighbour. The
    // arrays are written by the workers, node ranges first, then water ranges.
    const std::size_t nodes = static_cast<std::size_t>(adj.node_count());
    WorkArray<int> water_of_local(nodes);
    WorkArray<int> local_of_water(waters);
    WorkArray<Site> sites(waters);
    parallel_ranges(nodes, kNodesPerTask, threads, cancel, [&](std::size_t begin, std::size_t end, int) {
        std::fill(water_of_local.data() + begin, water_of_local.data() + end, -1);
    });
    F3F4Result out;
    // The result's records are value-initialised by one thread while the others
    // gather the sites; the computation below fills them.
    parallel_ranges_beside({[&] { out.per_water.resize(waters); }}, waters, grain, threads, cancel,
                           [&](std::size_t begin, std::size_t end, int) {
        for (std::size_t p = begin; p < end; ++p) {
            const Water& w = frame.waters[p];
            // Nodes are the ascending unique oxygens: usually the water's own
            // position, looked up by bisection otherwise.
            const int local = p < nodes && adj.nodes[p] == w.oxygen ? static_cast<int>(p) : adj.local_index(w.oxygen);
            local_of_water[p] = local;
            if (local >= 0) water_of_local[static_cast<std::size_t>(local)] = static_cast<int>(p);  // oxygens are unique
            Site site;
            site.oxygen = frame.positions[w.oxygen];
            site.two_h = w.hydrogens.size() >= 2;
            if (site.two_h) {
                for (int k = 0; k < 2; ++k) {
                    site.h[k] = frame.positions[w.hydrogens[k]];
                    site.to_h[k] = minimum_image(site.h[k] - site.oxygen, box);
                }
            }
            new (&sites[p]) Site(site);
        }
    });

    // Waters are independent: ranges of them run on any thread; the means are
    // summed afterwards in water order.
    parallel_ranges(waters, grain, threads, cancel, [&](std::size_t begin, std::size_t end, int) {
        std::vector<int> nb_water;  // the current water's neighbours (ascending oxygen), as water positions
        std::vector<Vec3> to_nb;    // minimum-image vectors to their oxygens
        std::vector<double> nb_length;
        // Neighbours are scattered through `sites`; fetch those of a water a
        // few places ahead while the current one is computed.
        constexpr std::size_t kPrefetchAhead = 4;
        auto prefetch_neighbours = [&](std::size_t p) {
            const int local = local_of_water[p];
            if (local < 0) return;
            for (const int* q = adj.begin(local); q != adj.end(local); ++q) {
                const int u = water_of_local[static_cast<std::size_t>(*q)];
#if defined(__GNUC__)
                if (u >= 0) {
                    __builtin_prefetch(&sites[static_cast<std::size_t>(u)]);
                    __builtin_prefetch(reinterpret_cast<const char*>(&sites[static_cast<std::size_t>(u)]) + 64);
                }
#else
                (void)u;
#endif
            }
        };
        for (std::size_t p = begin; p < end; ++p) {
            if (p + kPrefetchAhead < end) prefetch_neighbours(p + kPrefetchAhead);
            const Site& site = sites[p];
            WaterOrder& entry = out.per_water[p];
            entry.water_index = static_cast<int>(p);
            entry.oxygen = frame.waters[p].oxygen;
            const int local = local_of_water[p];
            nb_water.clear();
            to_nb.clear();
            nb_length.clear();
            if (local >= 0 && (options.compute_f3 || options.compute_f4)) {
                for (const int* q = adj.begin(local); q != adj.end(local); ++q) {
                    const int u = water_of_local[static_cast<std::size_t>(*q)];
                    if (u < 0) continue;
                    nb_water.push_back(u);
                    to_nb.push_back(minimum_image(sites[static_cast<std::size_t>(u)].oxygen - site.oxygen, box));
                    nb_length.push_back(norm(to_nb.back()));
                }
            }

            if (options.compute_f3) entry.f3 = f3_of(to_nb, nb_length, cancel);
            if (options.compute_f4 && site.two_h && !nb_water.empty()) {
                double sum = 0.0;
                int terms = 0;
                for (std::size_t k = 0; k < nb_water.size(); ++k) {
                    const Site& u = sites[static_cast<std::size_t>(nb_water[k])];
                    if (!u.two_h) continue;
                    const std::optional<double> term = f4_term(site, u, to_nb[k], nb_length[k], box);
                    if (!term) continue;
                    sum += *term;
                    ++terms;
                }
                if (terms > 0) entry.f4 = sum / terms;
            }
        }
    });

    double f3_sum = 0.0;
    double f4_sum = 0.0;
    for (const WaterOrder& entry : out.per_water) {
        if (entry.f3) {
            f3_sum += *entry.f3;
            ++out.f3_valid;
        }
        if (entry.f4) {
            f4_sum += *entry.f4;
            ++out.f4_valid;
        }
    }
    if (out.f3_valid > 0) out.f3_mean = f3_sum / out.f3_valid;
    if (out.f4_valid > 0) out.f4_mean = f4_sum / out.f4_valid;
    if (options.compute_f4 && n_waters > 0 && out.f4_valid == 0)
        warnings.emplace_back("F4 is unavailable because usable water-hydrogen coordinates are missing.");
    return out;
}

}  // namespace tkz_cpp
