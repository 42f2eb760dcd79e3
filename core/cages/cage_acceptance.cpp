#include "core/cages/cage_acceptance.hpp"

#include <algorithm>
#include <cstdio>
#include <utility>

#include "core/cages/cage_geometry.hpp"
#include "core/cages/isomers.hpp"
#include "core/cages/occupancy.hpp"

namespace tkz_cpp {
namespace {

using Edge = std::pair<int, int>;

// Position of `value` in the sorted unique `values`; it must be there.
int rank_of(const std::vector<int>& values, int value) {
    return static_cast<int>(std::lower_bound(values.begin(), values.end(), value) - values.begin());
}

// (edge, face position) for every edge of every face, sorted by edge then position.
std::vector<std::pair<Edge, int>> edge_uses(const std::vector<Ring>& rings, const std::vector<int>& faces) {
    std::vector<std::pair<Edge, int>> uses;
    for (std::size_t i = 0; i < faces.size(); ++i)
        for (const Edge& e : rings[faces[i]].edges) uses.push_back({e, static_cast<int>(i)});
    std::sort(uses.begin(), uses.end());
    return uses;
}

// Simple undirected graph over n nodes from a list of joins, as sorted unique
// neighbour lists (a join of a node with itself counts as one neighbour).
std::vector<std::vector<int>> neighbour_sets(int n, const std::vector<std::pair<int, int>>& joins) {
    std::vector<std::vector<int>> nb(static_cast<std::size_t>(n));
    for (const auto& j : joins) {
        nb[j.first].push_back(j.second);
        if (j.first != j.second) nb[j.second].push_back(j.first);
    }
    for (auto& row : nb) {
        std::sort(row.begin(), row.end());
        row.erase(std::unique(row.begin(), row.end()), row.end());
    }
    return nb;
}

// Depth-first walk from `start`; true when it reaches all nodes.
bool connected_from(const std::vector<std::vector<int>>& nb, int start) {
    std::vector<char> seen(nb.size(), 0);
    std::vector<int> stack{start};
    std::size_t reached = 0;
    while (!stack.empty()) {
        const int cur = stack.back();
        stack.pop_back();
        if (seen[cur]) continue;
        seen[cur] = 1;
        ++reached;
        for (int next : nb[cur])
            if (!seen[next]) stack.push_back(next);
    }
    return reached == nb.size();
}

std::string cage_key(const std::string& type_name, const std::vector<int>& waters) {
    std::string key = type_name;
    key.push_back(':');
    for (int w : waters) {
        key += std::to_string(w);
        key.push_back(',');
    }
    return key;
}

std::string object_id(const std::string& type_name, int serial) {
    char digits[16];
    std::snprintf(digits, sizeof digits, "%05d", serial);
    return type_name + "_" + digits;
}

}  // namespace

bool check_closed_polyhedron(const std::vector<Ring>& rings, const std::vector<int>& faces) {
    const int f = static_cast<int>(faces.size());
    if (f == 0) return false;

    std::vector<int> vertices;
    for (int r : faces) vertices.insert(vertices.end(), rings[r].nodes.begin(), rings[r].nodes.end());
    std::sort(vertices.begin(), vertices.end());
    vertices.erase(std::unique(vertices.begin(), vertices.end()), vertices.end());

    // Edge use: every distinct edge exactly twice.
    const std::vector<std::pair<Edge, int>> uses = edge_uses(rings, faces);
    if (uses.empty()) return false;
    std::vector<Edge> edges;
    std::vector<std::pair<int, int>> face_joins;
    for (std::size_t i = 0; i < uses.size();) {
        std::size_t j = i;
        while (j < uses.size() && uses[j].first == uses[i].first) ++j;
        if (j - i != 2) return false;
        edges.push_back(uses[i].first);
        face_joins.push_back({uses[i].second, uses[i + 1].second});
        i = j;
    }

    // Euler's relation.
    const long long v = static_cast<long long>(vertices.size());
    const long long e = static_cast<long long>(edges.size());
    if (v - e + f != 2) return false;

    // Three distinct neighbours for every vertex (node of a face).
    std::vector<int> ends;
    for (const Edge& ed : edges) {
        ends.push_back(ed.first);
        ends.push_back(ed.second);
    }
    std::sort(ends.begin(), ends.end());
    ends.erase(std::unique(ends.begin(), ends.end()), ends.end());
    std::vector<std::pair<int, int>> vertex_joins;
    for (const Edge& ed : edges) vertex_joins.push_back({rank_of(ends, ed.first), rank_of(ends, ed.second)});
    const auto vertex_nb = neighbour_sets(static_cast<int>(ends.size()), vertex_joins);
    for (int x : vertices) {
        auto it = std::lower_bound(ends.begin(), ends.end(), x);
        if (it == ends.end() || *it != x) return false;  // a node without any edge: no neighbours
        if (vertex_nb[static_cast<std::size_t>(it - ends.begin())].size() != 3) return false;
    }

    // The faces are connected through their shared edges.
    if (!connected_from(neighbour_sets(f, face_joins), 0)) return false;

    return vertex_links_are_cycles(rings, faces);
}

bool vertex_links_are_cycles(const std::vector<Ring>& rings, const std::vector<int>& faces) {
    // (vertex, face position) for every node of every face, sorted and unique.
    std::vector<std::pair<int, int>> around;
    for (std::size_t i = 0; i < faces.size(); ++i)
        for (int node : rings[faces[i]].nodes) around.push_back({node, static_cast<int>(i)});
    std::sort(around.begin(), around.end());
    around.erase(std::unique(around.begin(), around.end()), around.end());

    // Face lists of the edges, and the edges at each endpoint.
    const std::vector<std::pair<Edge, int>> uses = edge_uses(rings, faces);
    struct EdgeFaces {
        Edge edge;
        std::size_t first;  // range in `uses`
        std::size_t last;
    };
    std::vector<EdgeFaces> edge_faces;
    for (std::size_t i = 0; i < uses.size();) {
        std::size_t j = i;
        while (j < uses.size() && uses[j].first == uses[i].first) ++j;
        edge_faces.push_back({uses[i].first, i, j});
        i = j;
    }
    std::vector<std::pair<int, std::size_t>> incident;  // (vertex, index in edge_faces), edges ascending
    for (std::size_t k = 0; k < edge_faces.size(); ++k) {
        incident.push_back({edge_faces[k].edge.first, k});
        if (edge_faces[k].edge.second != edge_faces[k].edge.first) incident.push_back({edge_faces[k].edge.second, k});
    }
    std::sort(incident.begin(), incident.end());

    std::size_t a = 0;
    std::size_t b = 0;
    while (a < around.size()) {
        const int v = around[a].first;
        std::vector<int> link_nodes;  // face positions around v, ascending
        while (a < around.size() && around[a].first == v) link_nodes.push_back(around[a++].second);
        while (b < incident.size() && incident[b].first < v) ++b;
        std::vector<std::pair<int, int>> joins;
        for (; b < incident.size() && incident[b].first == v; ++b) {
            const EdgeFaces& ef = edge_faces[incident[b].second];
            if (ef.last - ef.first != 2) return false;
            const int p = uses[ef.first].second;
            const int q = uses[ef.first + 1].second;
            const bool p_in = std::binary_search(link_nodes.begin(), link_nodes.end(), p);
            const bool q_in = std::binary_search(link_nodes.begin(), link_nodes.end(), q);
            if (p_in && q_in) joins.push_back({rank_of(link_nodes, p), rank_of(link_nodes, q)});
        }
        const auto link = neighbour_sets(static_cast<int>(link_nodes.size()), joins);
        for (const auto& row : link)
            if (row.size() != 2) return false;
        if (!connected_from(link, 0)) return false;
    }
    return true;
}

void accept_cage(CageAcceptContext& context, const std::vector<int>& face_ids, const std::string& type_name) {
    const std::vector<Ring>& rings = *context.rings;
    const Frame& frame = *context.frame;
    const AnalysisOptions& options = *context.options;

    std::vector<int> faces;
    faces.reserve(face_ids.size());
    for (int id : face_ids) faces.push_back((*context.face_rings)[id]);
    std::sort(faces.begin(), faces.end());
    if (!check_closed_polyhedron(rings, faces)) return;

    std::vector<int> waters;
    std::vector<Edge> edges;
    for (int r : faces) {
        waters.insert(waters.end(), rings[r].nodes.begin(), rings[r].nodes.end());
        edges.insert(edges.end(), rings[r].edges.begin(), rings[r].edges.end());
    }
    std::sort(waters.begin(), waters.end());
    waters.erase(std::unique(waters.begin(), waters.end()), waters.end());
    std::sort(edges.begin(), edges.end());
    edges.erase(std::unique(edges.begin(), edges.end()), edges.end());

    const UnwrappedCage unwrapped = unwrap_cage(frame, waters, edges);
    const Vec3 centroid = average_points(unwrapped.positions);
    Vec3 center = centroid;
    if (options.scientific_validation) {
        const std::optional<Vec3> validated = validate_cage_geometry(rings, faces, unwrapped, centroid, options);
        if (!validated) return;
        center = *validated;
    }

    if (!context.seen_keys.insert(cage_key(type_name, waters)).second) return;
    const int serial = ++context.type_counters[type_name];

    Cage cage;
    cage.object_id = object_id(type_name, serial);
    cage.cage_type = type_name;
    cage.ring_indices = std::move(faces);
    cage.waters = std::move(waters);
    cage.center = center;
    cage.guest_indices =
        assign_guests(frame, options, rings, cage.ring_indices, unwrapped, cage.center, context.guest_points);
    cage.isomer = isomer_label(rings, cage.ring_indices);
    context.cages.push_back(std::move(cage));
}

}  // namespace tkz_cpp
