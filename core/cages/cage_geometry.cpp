#include "core/cages/cage_geometry.hpp"

#include <algorithm>
#include <stdexcept>

namespace tkz_cpp {

const Vec3& UnwrappedCage::at(int oxygen) const {
    auto it = std::lower_bound(waters.begin(), waters.end(), oxygen);
    if (it == waters.end() || *it != oxygen) throw std::out_of_range("water is not part of the unwrapped cage");
    return positions[static_cast<std::size_t>(it - waters.begin())];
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

// Placeholders until cage geometry and validation land.
FaceMetrics face_metrics(const Ring&, const UnwrappedCage&) { return {}; }

std::vector<Triangle> fan_triangles(const std::vector<Ring>&, const std::vector<int>&, const UnwrappedCage&,
                                    const Vec3&) {
    return {};
}

std::optional<Vec3> validate_cage_geometry(const std::vector<Ring>&, const std::vector<int>&, const UnwrappedCage&,
                                           const Vec3& centroid, const AnalysisOptions&) {
    return centroid;
}

}  // namespace tkz_cpp
