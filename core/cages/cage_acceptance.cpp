#include "core/cages/cage_acceptance.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>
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

bool links_are_cycles(const std::vector<Ring>& rings, const std::vector<int>& faces,
                      const std::vector<std::pair<Edge, int>>& uses);

// A ring that is a simple cycle: distinct nodes, as many distinct (min, max)
// edges as nodes, every edge between two of its nodes and every node on
// exactly two edges.
bool simple_cycle(const Ring& ring) {
    const std::size_t n = ring.nodes.size();
    if (n < 3 || n > 16 || ring.edges.size() != n) return false;
    const int* nodes = ring.nodes.data();
    for (std::size_t i = 1; i < n; ++i)
        for (std::size_t j = 0; j < i; ++j)
            if (nodes[i] == nodes[j]) return false;
    int degree[16] = {0};
    for (std::size_t k = 0; k < n; ++k) {
        const Edge& e = ring.edges[k];
        if (e.first >= e.second || (k > 0 && !(ring.edges[k - 1] < e))) return false;
        std::size_t a = n, b = n;
        for (std::size_t i = 0; i < n; ++i) {
            if (nodes[i] == e.first) a = i;
            if (nodes[i] == e.second) b = i;
        }
        if (a == n || b == n) return false;
        ++degree[a];
        ++degree[b];
    }
    for (std::size_t k = 0; k < n; ++k)
        if (degree[k] != 2) return false;
    return true;
}

int popcount64(std::uint64_t x) {
    x = x - ((x >> 1) & 0x5555555555555555ull);
    x = (x & 0x3333333333333333ull) + ((x >> 2) & 0x3333333333333333ull);
    x = (x + (x >> 4)) & 0x0f0f0f0f0f0f0f0full;
    return static_cast<int>((x * 0x0101010101010101ull) >> 56);
}

// Index of the lowest set bit of a non-zero word.
int lowest_bit(std::uint64_t x) {
#if defined(__GNUC__)
    return __builtin_ctzll(x);
#else
    return popcount64((x & (~x + 1)) - 1);
#endif
}

// A hint to load the cache line of `p` ahead of its use.
void prefetch(const void* p) {
#if defined(__GNUC__)
    __builtin_prefetch(p);
#else
    (void)p;
#endif
}

// A cage of at most 64 waters whose faces are all simple cycles: its waters
// ascending, and for each water the bit set of its neighbours (bit k = waters[k]).
struct SmallCage {
    static constexpr std::size_t kMaxWaters = 64;
    std::vector<int> waters;
    std::uint64_t adjacency[kMaxWaters];
};

enum class SmallTest { closed, open, not_small };

// The closed-polyhedron test on bit sets, for faces that are all simple
// cycles on at most 64 waters (otherwise not_small). For such faces the
// counts decide everything: with every edge used twice and three neighbours
// per water, the faces around a water form one triangle of shared edges, so
// the faces are joined through shared edges exactly when the waters are
// joined through bonds, and every vertex link is a cycle.
// `simple_known`: every face is already known to be a simple cycle.
SmallTest small_closed_polyhedron(const std::vector<Ring>& rings, const std::vector<int>& faces, SmallCage& out,
                                  bool simple_known = false) {
    std::vector<int>& waters = out.waters;
    waters.clear();
    for (int r : faces) {
        const Ring& ring = rings[static_cast<std::size_t>(r)];
        if (!simple_known && !simple_cycle(ring)) return SmallTest::not_small;
        // The faces' lists lie apart in memory: ask for all of them at once.
        prefetch(ring.nodes.data());
        prefetch(ring.edges.data());
    }
    // The distinct waters, through marks in the slot table, then their ranks there.
    WaterSlots slots;
    for (int r : faces)
        for (int node : rings[static_cast<std::size_t>(r)].nodes)
            if (slots.get(node) < 0) {
                slots.set(node, 0);
                waters.push_back(node);
            }
    std::sort(waters.begin(), waters.end());
    const std::size_t v = waters.size();
    if (v > SmallCage::kMaxWaters) return SmallTest::not_small;
    if (faces.empty()) return SmallTest::open;
    for (std::size_t k = 0; k < v; ++k) slots.set(waters[k], static_cast<int>(k));

    std::uint64_t once[SmallCage::kMaxWaters] = {};
    std::uint64_t twice[SmallCage::kMaxWaters] = {};
    for (int r : faces) {
        // A simple cycle's edges join its own nodes, all among the waters.
        for (const Edge& e : rings[static_cast<std::size_t>(r)].edges) {
            const std::size_t a = static_cast<std::size_t>(slots.get(e.first));
            const std::uint64_t bit = std::uint64_t{1} << slots.get(e.second);
            if (twice[a] & bit) return SmallTest::open;  // a third use
            (once[a] & bit ? twice[a] : once[a]) |= bit;
        }
    }
    long long edges = 0;
    std::uint64_t* adjacency = out.adjacency;
    std::fill(adjacency, adjacency + v, std::uint64_t{0});
    for (std::size_t a = 0; a < v; ++a) {
        if (once[a] != twice[a]) return SmallTest::open;  // an edge used once
        edges += popcount64(twice[a]);
        adjacency[a] |= twice[a];
        for (std::uint64_t m = twice[a]; m != 0; m &= m - 1) adjacency[lowest_bit(m)] |= std::uint64_t{1} << a;
    }
    if (edges == 0) return SmallTest::open;
    if (static_cast<long long>(v) - edges + static_cast<long long>(faces.size()) != 2) return SmallTest::open;
    for (std::size_t a = 0; a < v; ++a)
        if (popcount64(adjacency[a]) != 3) return SmallTest::open;
    const std::uint64_t all = v == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << v) - 1;
    std::uint64_t reached = 1, frontier = 1;
    while (frontier != 0) {
        std::uint64_t next = 0;
        for (std::uint64_t m = frontier; m != 0; m &= m - 1) next |= adjacency[lowest_bit(m)];
        frontier = next & ~reached;
        reached |= next;
    }
    return reached == all ? SmallTest::closed : SmallTest::open;
}

// unwrap_cage on the bit sets of a small cage: the same depth-first walk from
// the smallest water, neighbours in ascending order.
UnwrappedCage unwrap_small(const Frame& frame, SmallCage& cage) {
    UnwrappedCage out;
    const std::size_t v = cage.waters.size();
    out.positions.resize(v);
    std::uint64_t placed = 1;
    int stack[SmallCage::kMaxWaters];
    int top = 0;
    stack[top++] = 0;
    out.positions[0] = frame.positions[static_cast<std::size_t>(cage.waters[0])];
    while (top > 0) {
        const int cur = stack[--top];
        const Vec3& raw_cur = frame.positions[static_cast<std::size_t>(cage.waters[static_cast<std::size_t>(cur)])];
        for (std::uint64_t m = cage.adjacency[cur] & ~placed; m != 0; m &= m - 1) {
            const int nb = lowest_bit(m);
            const Vec3& raw_nb = frame.positions[static_cast<std::size_t>(cage.waters[static_cast<std::size_t>(nb)])];
            out.positions[static_cast<std::size_t>(nb)] =
                out.positions[static_cast<std::size_t>(cur)] + minimum_image(raw_nb - raw_cur, frame.box);
            placed |= std::uint64_t{1} << nb;
            stack[top++] = nb;
        }
    }
    out.waters = std::move(cage.waters);
    return out;
}

void append_decimal(std::string& out, int value) {
    char digits[16];
    const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    out.append(digits, end);
}

}  // namespace

bool ring_is_simple_cycle(const Ring& ring) { return simple_cycle(ring); }

bool check_closed_polyhedron(const std::vector<Ring>& rings, const std::vector<int>& faces) {
    {
        SmallCage small;
        const SmallTest test = small_closed_polyhedron(rings, faces, small);
        if (test != SmallTest::not_small) return test == SmallTest::closed;
    }
    const int f = static_cast<int>(faces.size());
    if (f == 0) return false;

    std::vector<int> vertices;
    for (int r : faces) vertices.insert(vertices.end(), rings[r].nodes.begin(), rings[r].nodes.end());
    std::sort(vertices.begin(), vertices.end());
    vertices.erase(std::unique(vertices.begin(), vertices.end()), vertices.end());

    // Edge use: every distinct edge exactly twice.
    const std::vector<std::pair<Edge, int>> uses = edge_uses(rings, faces);
    if (uses.empty()) return false;
    std::size_t edge_count = 0;
    for (std::size_t i = 0; i < uses.size();) {
        std::size_t j = i;
        while (j < uses.size() && uses[j].first == uses[i].first) ++j;
        if (j - i != 2) return false;
        ++edge_count;
        i = j;
    }

    // Euler's relation.
    if (static_cast<long long>(vertices.size()) - static_cast<long long>(edge_count) + f != 2) return false;

    // Three distinct neighbours for every vertex (node of a face): the
    // distinct (vertex, neighbour) pairs of the edges, counted per vertex.
    std::vector<std::pair<int, int>> directed;
    directed.reserve(2 * edge_count);
    for (std::size_t i = 0; i < uses.size(); i += 2) {
        directed.push_back({uses[i].first.first, uses[i].first.second});
        directed.push_back({uses[i].first.second, uses[i].first.first});
    }
    std::sort(directed.begin(), directed.end());
    directed.erase(std::unique(directed.begin(), directed.end()), directed.end());
    std::size_t d = 0;
    for (int x : vertices) {
        while (d < directed.size() && directed[d].first < x) ++d;
        std::size_t count = 0;
        while (d < directed.size() && directed[d].first == x) {
            ++count;
            ++d;
        }
        if (count != 3) return false;
    }

    // The faces are connected through their shared edges.
    std::vector<int> parent(static_cast<std::size_t>(f));
    for (int i = 0; i < f; ++i) parent[i] = i;
    auto root = [&](int x) {
        while (parent[x] != x) x = parent[x] = parent[parent[x]];
        return x;
    };
    int components = f;
    for (std::size_t i = 0; i < uses.size(); i += 2) {
        const int a = root(uses[i].second), b = root(uses[i + 1].second);
        if (a != b) {
            parent[a] = b;
            --components;
        }
    }
    if (components != 1) return false;

    // When every face is a simple cycle, the counts above already make every
    // vertex link a triangle: three edges at the vertex, each in two faces, and
    // each face holding two of them. Only other faces need the link walk.
    bool simple = true;
    for (int r : faces) simple = simple && simple_cycle(rings[r]);
    if (simple) return true;
    return links_are_cycles(rings, faces, uses);
}

bool vertex_links_are_cycles(const std::vector<Ring>& rings, const std::vector<int>& faces) {
    return links_are_cycles(rings, faces, edge_uses(rings, faces));
}

}  // namespace tkz_cpp

namespace tkz_cpp {
namespace {

bool links_are_cycles(const std::vector<Ring>& rings, const std::vector<int>& faces,
                      const std::vector<std::pair<Edge, int>>& uses) {
    // (vertex, face position) for every node of every face, sorted and unique.
    std::vector<std::pair<int, int>> around;
    for (std::size_t i = 0; i < faces.size(); ++i)
        for (int node : rings[faces[i]].nodes) around.push_back({node, static_cast<int>(i)});
    std::sort(around.begin(), around.end());
    around.erase(std::unique(around.begin(), around.end()), around.end());

    // Face lists of the edges, and the edges at each endpoint.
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
    std::vector<int> link_nodes;  // face positions around v, ascending
    std::vector<std::pair<int, int>> joins;
    std::vector<std::array<int, 2>> link;
    std::vector<char> seen;
    std::vector<int> stack;
    while (a < around.size()) {
        const int v = around[a].first;
        link_nodes.clear();
        while (a < around.size() && around[a].first == v) link_nodes.push_back(around[a++].second);
        while (b < incident.size() && incident[b].first < v) ++b;
        joins.clear();
        for (; b < incident.size() && incident[b].first == v; ++b) {
            const EdgeFaces& ef = edge_faces[incident[b].second];
            if (ef.last - ef.first != 2) return false;
            const int p = uses[ef.first].second;
            const int q = uses[ef.first + 1].second;
            const bool p_in = std::binary_search(link_nodes.begin(), link_nodes.end(), p);
            const bool q_in = std::binary_search(link_nodes.begin(), link_nodes.end(), q);
            if (p_in && q_in) joins.push_back({rank_of(link_nodes, p), rank_of(link_nodes, q)});
        }
        // Every node of the link needs exactly two distinct neighbours...
        const int m = static_cast<int>(link_nodes.size());
        link.assign(static_cast<std::size_t>(m), {-1, -1});
        for (int i = 0; i < m; ++i) {
            int found = 0;
            for (const auto& j : joins) {
                int other = -1;
                if (j.first == i) other = j.second;
                else if (j.second == i) other = j.first;
                if (other < 0 || (found > 0 && link[i][0] == other) || (found > 1 && link[i][1] == other)) continue;
                if (found == 2) return false;
                link[i][found++] = other;
            }
            if (found != 2) return false;
        }
        // ... and one walk reaches them all.
        seen.assign(static_cast<std::size_t>(m), 0);
        stack.assign(1, 0);
        int reached = 0;
        while (!stack.empty()) {
            const int cur = stack.back();
            stack.pop_back();
            if (seen[cur]) continue;
            seen[cur] = 1;
            ++reached;
            for (int next : link[cur])
                if (!seen[next]) stack.push_back(next);
        }
        if (reached != m) return false;
    }
    return true;
}

}  // namespace

MeasuredCandidate measure_candidate(const CageAcceptContext& context, const std::vector<int>& face_ids) {
    const std::vector<Ring>& rings = *context.rings;
    const Frame& frame = *context.frame;
    const AnalysisOptions& options = *context.options;

    MeasuredCandidate out;
    std::vector<int>& faces = out.faces;
    faces.reserve(face_ids.size());
    bool simple_known = context.face_simple != nullptr;
    for (int id : face_ids) {
        faces.push_back((*context.face_rings)[id]);
        simple_known = simple_known && (*context.face_simple)[static_cast<std::size_t>(id)] != 0;
    }
    std::sort(faces.begin(), faces.end());

    SmallCage small;
    const SmallTest test = small_closed_polyhedron(rings, faces, small, simple_known);
    if (test == SmallTest::open) return out;
    if (test == SmallTest::closed) {
        out.unwrapped = unwrap_small(frame, small);
    } else {
        if (!check_closed_polyhedron(rings, faces)) return out;
        std::vector<int> nodes;
        std::vector<Edge> edges;
        for (int r : faces) {
            nodes.insert(nodes.end(), rings[r].nodes.begin(), rings[r].nodes.end());
            edges.insert(edges.end(), rings[r].edges.begin(), rings[r].edges.end());
        }
        std::sort(edges.begin(), edges.end());
        edges.erase(std::unique(edges.begin(), edges.end()), edges.end());
        out.unwrapped = unwrap_cage(frame, std::move(nodes), edges);
    }
    const Vec3 centroid = average_points(out.unwrapped.positions);
    out.center = centroid;
    if (options.scientific_validation) {
        const std::optional<Vec3> validated = validate_cage_geometry(rings, faces, out.unwrapped, centroid, options);
        if (!validated) return out;
        out.center = *validated;
    }
    out.kept = true;
    return out;
}

std::string cage_key(const std::string& type_name, const std::vector<int>& waters) {
    std::string key;
    key.reserve(type_name.size() + 1 + 7 * waters.size());
    key += type_name;
    key.push_back(':');
    for (int w : waters) {
        append_decimal(key, w);
        key.push_back(',');
    }
    return key;
}

std::string cage_object_id(const std::string& type_name, int serial) {
    char digits[16];
    std::size_t n = 0;
    if (serial >= 0) {
        n = static_cast<std::size_t>(std::to_chars(digits, digits + sizeof digits, serial).ptr - digits);
        if (n < 5) {
            std::memmove(digits + (5 - n), digits, n);
            std::memset(digits, '0', 5 - n);
            n = 5;
        }
    } else {
        n = static_cast<std::size_t>(std::snprintf(digits, sizeof digits, "%05d", serial));
    }
    std::string id;
    id.reserve(type_name.size() + 1 + n);
    id += type_name;
    id.push_back('_');
    id.append(digits, n);
    return id;
}

std::vector<int> cage_guests(const CageAcceptContext& context, const std::vector<int>& ring_indices,
                             const UnwrappedCage& unwrapped, const Vec3& center) {
    if (context.occupancy_mode)
        return assign_guests(*context.frame, *context.options, *context.occupancy_mode, *context.rings, ring_indices,
                             unwrapped, center, context.guest_points, *context.cancel);
    return assign_guests(*context.frame, *context.options, *context.rings, ring_indices, unwrapped, center,
                         context.guest_points, *context.cancel);
}

std::uint64_t repeat_hash(const std::string* type, const std::vector<int>& waters) {
    std::uint64_t h = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(type)) * 0x9e3779b97f4a7c15ull;
    for (int w : waters) {
        h ^= static_cast<std::uint32_t>(w);
        h *= 0xff51afd7ed558ccdull;
        h ^= h >> 32;
    }
    return h;
}

bool RepeatSet::insert(std::uint64_t hash, const std::string& type, const std::vector<int>& waters,
                       const std::vector<Cage>& cages, std::size_t index) {
    if (2 * (size_ + 1) > slots_.size()) grow();
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
        Slot& s = slots_[i];
        if (s.index == 0) {
            s = {hash, index + 1};
            ++size_;
            return true;
        }
        if (s.hash == hash) {
            const Cage& c = cages[s.index - 1];
            if (c.waters == waters && c.cage_type == type) return false;
        }
    }
}

void RepeatSet::grow() {
    std::vector<Slot> old(std::max<std::size_t>(64, 2 * slots_.size()));
    old.swap(slots_);
    const std::size_t mask = slots_.size() - 1;
    for (const Slot& s : old) {
        if (s.index == 0) continue;
        std::size_t i = s.hash & mask;
        while (slots_[i].index != 0) i = (i + 1) & mask;
        slots_[i] = s;
    }
}

void record_cage(CageAcceptContext& context, MeasuredCandidate& measured, const std::string& type_name, int serial) {
    Cage cage;
    cage.object_id = cage_object_id(type_name, serial);
    cage.cage_type = type_name;
    cage.ring_indices = std::move(measured.faces);
    cage.center = measured.center;
    cage.guest_indices = cage_guests(context, cage.ring_indices, measured.unwrapped, cage.center);
    cage.waters = std::move(measured.unwrapped.waters);
    cage.isomer = isomer_label(*context.rings, cage.ring_indices);
    context.cages.push_back(std::move(cage));
}

void accept_cage(CageAcceptContext& context, const std::vector<int>& face_ids, const std::string& type_name) {
    MeasuredCandidate measured = measure_candidate(context, face_ids);
    if (!measured.kept) return;
    if (!context.seen_keys.insert(cage_key(type_name, measured.unwrapped.waters)).second) return;
    record_cage(context, measured, type_name, ++context.type_counters[type_name]);
}

}  // namespace tkz_cpp
