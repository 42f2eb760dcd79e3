#pragma once

// The graph the cage search walks: the search faces (rings of the catalogue's
// sizes) with their edge ids, the faces around every edge, and per face its
// centroid (when the search ranks candidates by it) and whether it is a
// simple cycle.

#include <cstdint>
#include <vector>

#include "core/cancel.hpp"
#include "core/geometry.hpp"
#include "core/records.hpp"
#include "core/work_array.hpp"

namespace tkz_cpp {

struct SearchGraph {
    std::vector<int> face_rings;     // face id -> ring index
    std::vector<int> face_size;      // face id -> ring size
    std::vector<int> face_class;     // face id -> ring size - 4
    std::vector<int> face_edge_at;   // CSR offsets into face_edge_ids
    WorkArray<int> face_edge_ids;    // sorted edge ids of each face
    std::vector<int> edge_face_at;   // CSR offsets into edge_face_ids
    WorkArray<int> edge_face_ids;    // ascending face ids of each edge
    // Face id -> centroid of its ring; empty when no edge has more faces than
    // max_boundary_candidates (the search then never ranks candidates).
    std::vector<Vec3> centroids;
    std::vector<char> face_simple;   // face id -> its ring is a simple cycle
    int most_faces_per_edge = 0;     // around one edge
    int most_edges_per_face = 0;
    const std::vector<Ring>* rings = nullptr;
    // The two waters of every edge, one more than the largest water on an
    // edge, and whether every face is a simple cycle.
    std::vector<int> edge_ends;  // edge id -> its waters at [2 * id], [2 * id + 1]
    int water_span = 0;
    bool all_simple = false;

    // What the search reads of a face, in one cache line: its edge ids,
    // their number, its size class and size (faces of at most 6 edges).
    struct FaceRow {
        int edges[6];
        std::uint8_t count;
        std::uint8_t face_class;
        std::uint8_t size;
        std::uint8_t unused[5];
    };
    WorkArray<FaceRow> rows;  // empty when some face has more than 6 edges

    int face_count() const { return static_cast<int>(face_rings.size()); }
    const int* face_nodes(int f) const { return (*rings)[static_cast<std::size_t>(face_rings[f])].nodes.data(); }
    int face_node_count(int f) const {
        return static_cast<int>((*rings)[static_cast<std::size_t>(face_rings[f])].nodes.size());
    }
    int edge_count() const { return static_cast<int>(edge_face_at.size()) - 1; }
};

// The search graph of the rings whose size class is used (used[size - 4]),
// built on `threads` threads; identical at every thread count.
SearchGraph build_graph(const Frame& frame, const std::vector<Ring>& rings, const bool used[3],
                        int max_boundary_candidates, int threads, const CancelFlag& cancel);

}  // namespace tkz_cpp
