#include "core/cages/cage_geometry.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <stdexcept>

namespace tkz_cpp {

const Vec3& UnwrappedCage::at(int oxygen) const {
    auto it = std::lower_bound(waters.begin(), waters.end(), oxygen);
    if (it == waters.end() || *it != oxygen) throw std::out_of_range("water is not part of the unwrapped cage");
    return positions[static_cast<std::size_t>(it - waters.begin())];
}

namespace {

struct SlotTable {
    std::vector<int> table;
    std::vector<int> touched;  // oxygens whose slot is set
    bool busy = false;
};

SlotTable& slot_table() {
    thread_local SlotTable t;
    return t;
}

}  // namespace

WaterSlots::WaterSlots() {
    SlotTable& t = slot_table();
    shared_ = !t.busy;
    if (shared_) {
        t.busy = true;
        table_ = &t.table;
        touched_ = &t.touched;
    } else {
        table_ = &own_table_;
        touched_ = &own_touched_;
    }
}

WaterSlots::~WaterSlots() {
    for (int oxygen : *touched_) (*table_)[static_cast<std::size_t>(oxygen)] = -1;
    touched_->clear();
    if (shared_) slot_table().busy = false;
}

void WaterSlots::grow(std::size_t oxygen) { table_->resize(std::max(oxygen + 1, 2 * table_->size()), -1); }

void WaterSlots::set_all(const std::vector<int>& waters) {
    for (std::size_t k = 0; k < waters.size(); ++k)
        if (waters[k] >= 0 && get(waters[k]) < 0) set(waters[k], static_cast<int>(k));  // a repeat keeps its first place
}

Vec3 average_points(const std::vector<Vec3>& points) {
    if (points.empty()) throw std::invalid_argument("cannot average an empty coordinate list");
    double sx = 0.0, sy = 0.0, sz = 0.0;
    for (const Vec3& p : points) {
        sx += p.x;
        sy += p.y;
        sz += p.z;
    }
    const double n = static_cast<double>(points.size());
    return {sx / n, sy / n, sz / n};
}

UnwrappedCage unwrap_cage(const Frame& frame, std::vector<int> waters,
                          const std::vector<std::pair<int, int>>& edges) {
    UnwrappedCage out;
    if (waters.empty()) return out;
    std::sort(waters.begin(), waters.end());
    waters.erase(std::unique(waters.begin(), waters.end()), waters.end());
    const std::size_t n = waters.size();
    auto local = [&](int oxygen) -> int {
        auto it = std::lower_bound(waters.begin(), waters.end(), oxygen);
        return (it != waters.end() && *it == oxygen) ? static_cast<int>(it - waters.begin()) : -1;
    };
    // Neighbour lists in local indices; sorted and unique so that neighbours are
    // visited in ascending oxygen order.
    std::vector<std::vector<int>> adjacency(n);
    for (const auto& e : edges) {
        const int a = local(e.first);
        const int b = local(e.second);
        if (a < 0 || b < 0) continue;  // an edge leaving the set joins nothing in it
        adjacency[a].push_back(b);
        adjacency[b].push_back(a);
    }
    for (auto& row : adjacency) {
        std::sort(row.begin(), row.end());
        row.erase(std::unique(row.begin(), row.end()), row.end());
    }
    std::vector<Vec3> positions(n);
    std::vector<char> placed(n, 0);
    std::vector<int> stack{0};
    positions[0] = frame.positions[waters[0]];
    placed[0] = 1;
    std::size_t reached = 1;
    while (!stack.empty()) {
        const int cur = stack.back();
        stack.pop_back();
        const Vec3& raw_cur = frame.positions[waters[cur]];
        for (int nb : adjacency[cur]) {
            if (placed[nb]) continue;
            positions[nb] = positions[cur] + minimum_image(frame.positions[waters[nb]] - raw_cur, frame.box);
            placed[nb] = 1;
            ++reached;
            stack.push_back(nb);
        }
    }
    if (reached != n) throw std::runtime_error("cannot unwrap a disconnected topology object");
    out.waters = std::move(waters);
    out.positions = std::move(positions);
    return out;
}

}  // namespace tkz_cpp

namespace tkz_cpp {

namespace {

using Mat3 = std::array<std::array<double, 3>, 3>;

// Unit normal of the best-fit plane through the centred points `d`: the
// eigenvector of the scatter matrix with the smallest eigenvalue, by cyclic
// Jacobi rotations on the largest off-diagonal element.
Vec3 best_fit_normal(const std::vector<Vec3>& d) {
    Mat3 s{};
    for (const Vec3& v : d) {
        const double c[3] = {v.x, v.y, v.z};
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j) s[i][j] += c[i] * c[j];
    }
    Mat3 q{};
    for (int i = 0; i < 3; ++i) q[i][i] = 1.0;

    for (int rotation = 0; rotation < 32; ++rotation) {
        int p = 0, r = 1;
        double largest = std::abs(s[0][1]);
        if (std::abs(s[0][2]) > largest) {
            r = 2;
            largest = std::abs(s[0][2]);
        }
        if (std::abs(s[1][2]) > largest) {
            p = 1;
            r = 2;
            largest = std::abs(s[1][2]);
        }
        if (largest <= 1e-15) break;
        // p < r is the pivot pair (p, q of the usual notation); t is the third index.
        const int t = 3 - p - r;
        const double theta = 0.5 * std::atan2(2.0 * s[p][r], s[r][r] - s[p][p]);
        const double c = std::cos(theta);
        const double sn = std::sin(theta);
        const double spp = s[p][p], sqq = s[r][r], spq = s[p][r];
        s[p][p] = c * c * spp - 2.0 * sn * c * spq + sn * sn * sqq;
        s[r][r] = sn * sn * spp + 2.0 * sn * c * spq + c * c * sqq;
        s[p][r] = s[r][p] = 0.0;
        const double stp = s[t][p], stq = s[t][r];
        s[t][p] = s[p][t] = c * stp - sn * stq;
        s[t][r] = s[r][t] = sn * stp + c * stq;
        for (int k = 0; k < 3; ++k) {
            const double qp = q[k][p], qq = q[k][r];
            q[k][p] = c * qp - sn * qq;
            q[k][r] = sn * qp + c * qq;
        }
    }

    int j = s[0][0] > s[1][1] ? 1 : 0;
    if (s[j][j] > s[2][2]) j = 2;
    const Vec3 column{q[0][j], q[1][j], q[2][j]};
    const double length = norm(column);
    if (length <= 1e-12) return {0.0, 0.0, 1.0};
    return column / length;
}

}  // namespace

FaceMetrics face_metrics(const Ring& ring, const UnwrappedCage& unwrapped) {
    std::vector<Vec3> p;
    p.reserve(ring.nodes.size());
    for (int node : ring.nodes) p.push_back(unwrapped.at(node));
    const Vec3 origin = average_points(p);
    const std::size_t k = p.size();
    std::vector<Vec3> d(k);
    for (std::size_t i = 0; i < k; ++i) d[i] = p[i] - origin;
    const Vec3 n = best_fit_normal(d);
    const double count = static_cast<double>(k);

    FaceMetrics out;
    double off_plane = 0.0;
    for (const Vec3& v : d) {
        const double h = dot(v, n);
        off_plane += h * h;
    }
    out.planarity_rms = std::sqrt(off_plane / count);

    std::vector<double> edges(k);
    double total = 0.0;
    for (std::size_t i = 0; i < k; ++i) {
        edges[i] = norm(p[(i + 1) % k] - p[i]);
        total += edges[i];
    }
    const double mean = total / count;
    double variance = 0.0;
    for (double e : edges) variance += (e - mean) * (e - mean);
    variance /= count;
    out.edge_cv = mean > 1e-12 ? std::sqrt(variance) / mean : std::numeric_limits<double>::infinity();

    Vec3 twice_area{};
    for (std::size_t i = 0; i < k; ++i) twice_area = twice_area + cross(d[i], d[(i + 1) % k]);
    out.area = 0.5 * std::abs(dot(n, twice_area));
    return out;
}

void face_slots(const std::vector<Ring>& rings, const std::vector<int>& faces, const UnwrappedCage& unwrapped,
                std::vector<int>& out) {
    out.clear();
    WaterSlots slots;
    slots.set_all(unwrapped.waters);
    for (int face : faces) {
        const std::vector<int>& nodes = rings.at(static_cast<std::size_t>(face)).nodes;
        if (nodes.size() < 3) continue;
        for (int node : nodes) {
            const int slot = slots.get(node);
            // Anything the table does not hold goes through at(), which throws for a foreign node.
            out.push_back(slot >= 0 ? slot : static_cast<int>(&unwrapped.at(node) - unwrapped.positions.data()));
        }
    }
}

void fan_triangles_from_slots(const std::vector<Ring>& rings, const std::vector<int>& faces,
                              const std::vector<int>& slots, const UnwrappedCage& unwrapped, const Vec3& reference,
                              std::vector<Triangle>& out, std::vector<char>& reversed) {
    const std::size_t count = slots.size();  // at least as many as the triangles
    out.clear();
    out.reserve(count);
    reversed.clear();
    reversed.reserve(count);
    const Vec3* positions = unwrapped.positions.data();
    const int* slot = slots.data();
    for (int face : faces) {
        const std::size_t k = rings[static_cast<std::size_t>(face)].nodes.size();
        if (k < 3) continue;
        const Vec3& q0 = positions[slot[0]];
        const Vec3* q1 = &positions[slot[1]];
        for (std::size_t u = 2; u < k; ++u) {
            const Vec3* q2 = &positions[slot[u]];
            const Vec3 g = (q0 + *q1 + *q2) / 3.0;
            const bool keep = dot(g - reference, cross(*q1 - q0, *q2 - q0)) >= 0.0;
            out.push_back(keep ? Triangle{q0, *q1, *q2} : Triangle{q0, *q2, *q1});
            reversed.push_back(keep ? 0 : 1);
            q1 = q2;
        }
        slot += k;
    }
}

void fan_triangles_into(const std::vector<Ring>& rings, const std::vector<int>& faces,
                        const UnwrappedCage& unwrapped, const Vec3& reference, std::vector<Triangle>& out,
                        std::vector<char>& reversed) {
    std::vector<int> slots;
    face_slots(rings, faces, unwrapped, slots);
    fan_triangles_from_slots(rings, faces, slots, unwrapped, reference, out, reversed);
}

std::vector<Triangle> fan_triangles(const std::vector<Ring>& rings, const std::vector<int>& faces,
                                    const UnwrappedCage& unwrapped, const Vec3& reference) {
    std::vector<Triangle> out;
    std::vector<char> reversed;
    fan_triangles_into(rings, faces, unwrapped, reference, out, reversed);
    return out;
}

std::optional<Vec3> validate_cage_geometry(const std::vector<Ring>& rings, const std::vector<int>& faces,
                                           const UnwrappedCage& unwrapped, const Vec3& centroid,
                                           const AnalysisOptions& options) {
    // A metric that is not a finite number (a water at an infinite or NaN
    // position, or no defined edge ratio) fails: no threshold can pass it.
    for (int face : faces) {
        const FaceMetrics m = face_metrics(rings.at(static_cast<std::size_t>(face)), unwrapped);
        if (!std::isfinite(m.area) || !std::isfinite(m.planarity_rms) || !std::isfinite(m.edge_cv)) return std::nullopt;
        if (m.area <= 1e-12 || m.planarity_rms > options.max_face_planarity_rms_nm ||
            m.edge_cv > options.max_face_edge_cv)
            return std::nullopt;
    }
    const std::vector<Triangle> triangles = fan_triangles(rings, faces, unwrapped, centroid);
    if (triangles.empty()) return std::nullopt;
    // Signed volume of the cone of every triangle over the centroid, and the
    // volume-weighted sum of the tetrahedra's centres (relative to the centroid).
    double volume = 0.0;
    Vec3 weighted{};
    for (const Triangle& t : triangles) {
        const Vec3 u = t.p0 - centroid;
        const Vec3 v = t.p1 - centroid;
        const Vec3 w = t.p2 - centroid;
        const double vol = dot(u, cross(v, w)) / 6.0;
        volume += vol;
        weighted = weighted + vol * 0.25 * (u + v + w);
    }
    if (!std::isfinite(volume) || std::abs(volume) <= 1e-12) return std::nullopt;
    const Vec3 centre = centroid + weighted / volume;
    if (!(std::isfinite(centre.x) && std::isfinite(centre.y) && std::isfinite(centre.z))) return std::nullopt;
    if (std::abs(volume) < options.min_cage_volume_nm3) return std::nullopt;
    return centre;
}

}  // namespace tkz_cpp
