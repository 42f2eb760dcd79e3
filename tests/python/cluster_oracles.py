"""Independent references for cage clusters, shared by the cluster tests.

* ``contact_graph``: networkx graph of cages joined by a shared ring, built
  from a plain ring -> cages table;
* ``cover_spans``: a cluster spans axis k when its copies in the two-fold
  periodic cover along k (the box doubled along k, each cage copied at c and
  c + L e_k, each face contact joined to the nearest copy of the neighbour)
  form one connected piece instead of two; the copies join up exactly when
  some cycle of the cluster winds around the box an odd number of times
  along k;
* ``check_against_oracles``: every field of a ``CageClusters`` result
  against these.
"""

from __future__ import annotations

import networkx as nx
import numpy as np

from tkz.clusters import CageArrays


def subset(arrays: CageArrays, keep) -> CageArrays:
    """The chosen cages only, keeping their ring indices and waters."""
    keep = np.flatnonzero(np.asarray(keep)) if np.asarray(keep).dtype == bool else np.asarray(keep, dtype=int)
    rings = [arrays.ring_indices[arrays.ring_offsets[i]:arrays.ring_offsets[i + 1]] for i in keep]
    waters = [arrays.waters[arrays.water_offsets[i]:arrays.water_offsets[i + 1]] for i in keep]

    def csr(parts):
        offsets = np.zeros(len(parts) + 1, dtype=np.int64)
        offsets[1:] = np.cumsum([len(p) for p in parts])
        return offsets, (np.concatenate(parts) if parts else np.zeros(0, dtype=np.int64))

    ring_offsets, ring_indices = csr(rings)
    water_offsets, water_values = csr(waters)
    return CageArrays(arrays.type_codes[keep], arrays.type_names, ring_offsets, ring_indices, water_offsets,
                      water_values, arrays.centres[keep].reshape(-1, 3))


def cage_lists(arrays: CageArrays):
    rings = [arrays.ring_indices[arrays.ring_offsets[i]:arrays.ring_offsets[i + 1]].tolist()
             for i in range(arrays.n_cages)]
    waters = [arrays.waters[arrays.water_offsets[i]:arrays.water_offsets[i + 1]].tolist()
              for i in range(arrays.n_cages)]
    return rings, waters


def contact_graph(arrays: CageArrays) -> nx.Graph:
    rings, _ = cage_lists(arrays)
    holders: dict[int, list[int]] = {}
    for cage, faces in enumerate(rings):
        for ring in faces:
            holders.setdefault(ring, []).append(cage)
    graph = nx.Graph()
    graph.add_nodes_from(range(arrays.n_cages))
    for cages in holders.values():
        for a in cages:
            for b in cages:
                if a < b:
                    graph.add_edge(a, b)
    return graph


def cover_spans(arrays: CageArrays, members, box, axis: int) -> bool:
    """Whether the copies of a cluster in the two-fold cover along ``axis`` are connected."""
    lengths = np.asarray(box, dtype=float)[:3]
    big = lengths.copy()
    big[axis] *= 2
    shift = np.zeros(3)
    shift[axis] = lengths[axis]
    graph = contact_graph(arrays).subgraph(members)
    cover = nx.Graph()
    cover.add_nodes_from((c, a) for c in members for a in (0, 1))
    for i, j in graph.edges:
        for a in (0, 1):
            here = arrays.centres[i] + a * shift
            gaps = []
            for b in (0, 1):
                d = arrays.centres[j] + b * shift - here
                d -= big * np.round(d / big)
                gaps.append(np.linalg.norm(d))
            cover.add_edge((i, a), (j, int(np.argmin(gaps))))
    return nx.number_connected_components(cover) == 1


def check_against_oracles(arrays: CageArrays, box, result) -> None:
    """Every field of a cluster result, from networkx components and the two-fold cover."""
    graph = contact_graph(arrays)
    components = sorted((sorted(c) for c in nx.connected_components(graph)), key=lambda c: (-len(c), c[0]))
    assert result.n_clusters == len(components)
    _, waters = cage_lists(arrays)
    expected_labels = np.empty(arrays.n_cages, dtype=int)
    for k, component in enumerate(components):
        expected_labels[component] = k
    np.testing.assert_array_equal(result.cluster_of_cage, expected_labels)
    np.testing.assert_array_equal(result.cluster_cages, [len(c) for c in components])
    distinct = [len({w for cage in c for w in waters[cage]}) for c in components]
    np.testing.assert_array_equal(result.cluster_waters, distinct)
    spans = [[cover_spans(arrays, c, box, k) for k in range(3)] for c in components]
    np.testing.assert_array_equal(result.cluster_spans, np.array(spans, dtype=bool).reshape(-1, 3))
    sizes = [len(c) for c in components]
    assert result.size_counts() == {s: sizes.count(s) for s in sorted(set(sizes))}
    assert result.caged_waters == len({w for ws in waters for w in ws})
    assert result.largest_cages == (sizes[0] if sizes else 0)
    assert result.largest_waters == (distinct[0] if distinct else 0)
