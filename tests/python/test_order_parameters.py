"""F3/F4 through `analyze`, checked against a vectorised NumPy reference."""

import math

import numpy as np
import pytest

import _tkz_cpp

COS2_TETRA = 0.11109772100448503
F4_WARNING = "F4 is unavailable because usable water-hydrogen coordinates are missing."


def min_image(d, box):
    if box is None:
        return d
    lengths = np.asarray(box, dtype=float)
    periodic = np.isfinite(lengths) & (lengths > 0)
    safe = np.where(periodic, lengths, 1.0)
    return np.where(periodic, d - safe * np.rint(d / safe), d)


def _norm(v):
    return np.sqrt(np.sum(v * v, axis=-1))


def reference_f3_f4(positions, waters, edges, box=None, compute_f3=True, compute_f4=True):
    """F3 and F4 per water (list order, NaN when absent) from the bond list.

    Neighbours are taken in ascending oxygen index, neighbour pairs (i < j) in
    row-major order, and the outermost hydrogen pair is the first of the four
    (0,0), (0,1), (1,0), (1,1) with the largest minimum-image distance.
    """
    pos = np.asarray(positions, dtype=float).reshape(-1, 3)
    n = len(waters)
    f3 = np.full(n, np.nan)
    f4 = np.full(n, np.nan)
    if n == 0:
        return f3, f4
    oxygen = np.array([w["oxygen"] for w in waters], dtype=np.int64)
    water_of = np.full(len(pos), -1, dtype=np.int64)
    water_of[oxygen] = np.arange(n)
    e = np.asarray(edges, dtype=np.int64).reshape(-1, 2)
    src = np.concatenate([water_of[e[:, 0]], water_of[e[:, 1]]])
    dst = np.concatenate([water_of[e[:, 1]], water_of[e[:, 0]]])
    order = np.lexsort((oxygen[dst], src))
    src, dst = src[order], dst[order]
    degree = np.bincount(src, minlength=n)
    start = np.concatenate([[0], np.cumsum(degree)[:-1]]).astype(np.int64)

    if compute_f3:
        for k in np.unique(degree[degree >= 2]):
            ws = np.nonzero(degree == k)[0]
            nb = dst[start[ws][:, None] + np.arange(k)]
            vec = min_image(pos[oxygen[nb]] - pos[oxygen[ws]][:, None, :], box)
            iu, ju = np.triu_indices(k, 1)
            a, b = vec[:, iu], vec[:, ju]
            den = _norm(b) * _norm(a)
            with np.errstate(invalid="ignore", over="ignore"):
                c = np.sum(a * b, axis=-1) / np.where(den > 1e-12, den, 1.0)
            ok = (den > 1e-12) & np.isfinite(c)
            c = np.where(ok, c, 0.0)
            term = np.where(ok, (np.abs(c) * c + COS2_TETRA) ** 2, 0.0)
            count = ok.sum(axis=1)
            with np.errstate(invalid="ignore", divide="ignore"):
                f3[ws] = np.where(count > 0, term.sum(axis=1) / count, np.nan)

    if compute_f4:
        h_count = np.array([len(w["hydrogens"]) for w in waters])
        two_h = np.array([list(w["hydrogens"][:2]) if len(w["hydrogens"]) >= 2 else [0, 0] for w in waters],
                         dtype=np.int64).reshape(n, 2)
        use = (h_count[src] >= 2) & (h_count[dst] >= 2)
        s, d = src[use], dst[use]
        hw, hu = pos[two_h[s]], pos[two_h[d]]                              # (E, 2, 3)
        pairs = [(0, 0), (0, 1), (1, 0), (1, 1)]
        d2 = np.stack([np.sum(min_image(hu[:, j] - hw[:, i], box) ** 2, axis=-1) for i, j in pairs], axis=1)
        pick = np.argmax(d2, axis=1)                                       # first maximum wins ties
        rows = np.arange(len(s))
        hw_sel = hw[rows, pick // 2]
        hu_sel = hu[rows, pick % 2]
        ow, ou = pos[oxygen[s]], pos[oxygen[d]]
        b1 = min_image(hw_sel - ow, box)
        b2 = min_image(ou - ow, box)
        b3 = min_image(hu_sel - ou, box)
        l2 = _norm(b2)
        # A torsion is formed only about a bond of finite, non-zero length with
        # both chosen hydrogens off its axis; otherwise the neighbour adds no term.
        with np.errstate(invalid="ignore", over="ignore", divide="ignore"):
            unit = b2 / np.where(l2 > 1e-12, l2, 1.0)[:, None]
            v = b1 - np.sum(unit * b1, axis=-1)[:, None] * unit
            t = b3 - np.sum(unit * b3, axis=-1)[:, None] * unit
            phi = np.arctan2(np.sum(np.cross(unit, v) * t, axis=-1), np.sum(v * t, axis=-1))
            term = np.cos(3.0 * phi)
        ok = (l2 > 1e-12) & np.isfinite(l2) & (_norm(v) > 1e-12) & (_norm(t) > 1e-12) & np.isfinite(term)
        total = np.bincount(s[ok], weights=term[ok], minlength=n)
        count = np.bincount(s[ok], minlength=n)
        with np.errstate(invalid="ignore", divide="ignore"):
            f4 = np.where((h_count >= 2) & (count > 0), total / count, np.nan)
    return f3, f4


def random_frame(rng, n_waters, box, hydrogen_counts=(0, 1, 2, 2, 2, 3)):
    """Waters at random, hydrogens 0.1 nm from their oxygen, atoms in shuffled order."""
    lengths = np.array(box if box is not None else [1.8, 1.8, 1.8], dtype=float)
    lengths = np.where(np.isfinite(lengths) & (lengths > 0), lengths, 1.8)
    n_h = rng.choice(hydrogen_counts, size=n_waters)
    atoms = []
    waters = []
    slots = rng.permutation(n_waters + int(n_h.sum()))
    cursor = 0
    for i in range(n_waters):
        o = rng.random(3) * lengths
        hs = []
        for _ in range(n_h[i]):
            direction = rng.normal(size=3)
            hs.append(o + 0.1 * direction / np.linalg.norm(direction))
        ids = [int(x) for x in slots[cursor:cursor + 1 + n_h[i]]]
        cursor += 1 + n_h[i]
        atoms.extend(zip(ids, [o] + hs))
        waters.append({"oxygen": ids[0], "hydrogens": ids[1:]})
    positions = np.zeros((len(atoms), 3))
    for index, p in atoms:
        positions[index] = p
    frame = {"positions": positions, "waters": waters}
    if box is not None:
        frame["box"] = list(box)
    return frame


def assert_matches_reference(frame, result, compute_f3=True, compute_f4=True):
    f3, f4 = reference_f3_f4(frame["positions"], frame["waters"], result["edges"], frame.get("box"),
                             compute_f3, compute_f4)
    out = result["f3f4"]
    per_water = out["per_water"]
    assert [w["water_index"] for w in per_water] == list(range(len(frame["waters"])))
    assert [w["oxygen"] for w in per_water] == [w["oxygen"] for w in frame["waters"]]
    for key, ref in (("f3", f3), ("f4", f4)):
        got = [w[key] for w in per_water]
        assert [g is None for g in got] == list(np.isnan(ref)), key
        present = ~np.isnan(ref)
        np.testing.assert_allclose([g for g in got if g is not None], ref[present], rtol=0, atol=1e-12)
        assert out[f"{key}_valid"] == int(present.sum())
        if present.any():
            assert out[f"{key}_mean"] == pytest.approx(float(np.mean(ref[present])), abs=1e-12)
        else:
            assert out[f"{key}_mean"] is None


@pytest.mark.parametrize(
    "seed, mode, box",
    [
        pytest.param(0, "oo", [2.0, 2.0, 2.0], id="oo-periodic"),
        pytest.param(1, "oo", [2.0, 2.0, 2.0], id="oo-periodic-2"),
        pytest.param(2, "hbond", [2.0, 2.0, 2.0], id="hbond-periodic"),
        pytest.param(3, "oo", None, id="oo-open"),
        pytest.param(4, "oo", [2.0, 0.0, 2.0], id="oo-two-periodic-axes"),
    ],
)
def test_random_frames_match_numpy_reference(seed, mode, box):
    rng = np.random.default_rng(seed)
    counts = (2,) if mode == "hbond" else (0, 1, 2, 2, 2, 3)
    frame = random_frame(rng, 260, box, counts)
    options = {"bond_mode": mode, "cage_enabled": False, "hbond_angle_deg": 60.0}
    result = _tkz_cpp.analyze(frame, options)
    assert len(result["edges"]) > 200
    assert_matches_reference(frame, result)
    assert result["warnings"] == []


@pytest.mark.parametrize("compute_f3, compute_f4", [(True, False), (False, True), (False, False)])
def test_switch_offs(compute_f3, compute_f4):
    rng = np.random.default_rng(7)
    frame = random_frame(rng, 200, [1.8, 1.8, 1.8])
    options = {"bond_mode": "oo", "cage_enabled": False, "compute_f3": compute_f3, "compute_f4": compute_f4}
    result = _tkz_cpp.analyze(frame, options)
    assert_matches_reference(frame, result, compute_f3, compute_f4)
    for key, on in (("f3", compute_f3), ("f4", compute_f4)):
        if not on:
            assert all(w[key] is None for w in result["f3f4"]["per_water"])
            assert result["f3f4"][f"{key}_mean"] is None
            assert result["f3f4"][f"{key}_valid"] == 0
    assert result["warnings"] == []


def line_frame(hydrogens_per_water, spacing=0.28):
    """Waters on a line along x (bonded to their neighbours at the O-O cutoff)."""
    positions, waters = [], []
    for i, n_h in enumerate(hydrogens_per_water):
        o = np.array([i * spacing, 0.0, 0.0])
        waters.append({"oxygen": len(positions), "hydrogens": list(range(len(positions) + 1,
                                                                         len(positions) + 1 + n_h))})
        positions.append(o)
        for k in range(n_h):
            angle = 2.0 * math.pi * k / 3.0
            positions.append(o + [0.0, 0.1 * math.cos(angle), 0.1 * math.sin(angle)])
    return {"positions": np.array(positions).reshape(-1, 3), "waters": waters}


@pytest.mark.parametrize(
    "frame, options, warned",
    [
        pytest.param(line_frame([1, 1, 1]), {}, True, id="one-hydrogen-each"),
        pytest.param(line_frame([0, 0]), {}, True, id="no-hydrogens"),
        pytest.param(line_frame([2, 2], spacing=1.0), {}, True, id="no-bonds"),
        pytest.param(line_frame([1, 1, 1]), {"compute_f4": False}, False, id="f4-switched-off"),
        pytest.param(line_frame([]), {}, False, id="no-waters"),
        pytest.param(line_frame([2, 2, 1]), {}, False, id="some-f4"),
    ],
)
def test_f4_warning(frame, options, warned):
    result = _tkz_cpp.analyze(frame, {"bond_mode": "oo", "cage_enabled": False, **options})
    assert result["warnings"] == ([F4_WARNING] if warned else [])
    out = result["f3f4"]
    if warned or not frame["waters"]:
        assert out["f4_mean"] is None and out["f4_valid"] == 0
    assert_matches_reference(frame, result, compute_f4=options.get("compute_f4", True))


def test_absent_values_and_counts_on_a_line():
    # Ends have one neighbour (no F3); the middle water is straight (F3 0.7901);
    # the water with one hydrogen has no F4 and is skipped by its neighbours.
    result = _tkz_cpp.analyze(line_frame([2, 2, 1, 2]), {"bond_mode": "oo", "cage_enabled": False})
    out = result["f3f4"]
    f3 = [w["f3"] for w in out["per_water"]]
    assert f3[0] is None and f3[3] is None
    assert f3[1] == pytest.approx((-1 + COS2_TETRA) ** 2, abs=1e-12)
    assert f3[2] == pytest.approx((-1 + COS2_TETRA) ** 2, abs=1e-12)
    assert out["f3_valid"] == 2
    f4 = [w["f4"] for w in out["per_water"]]
    assert f4[0] is not None and f4[1] is not None and f4[2] is None and f4[3] is None
    assert out["f4_valid"] == 2


def test_empty_frame():
    result = _tkz_cpp.analyze({"positions": np.zeros((0, 3)), "waters": []})
    assert result["f3f4"] == {"per_water": [], "f3_mean": None, "f4_mean": None, "f3_valid": 0, "f4_valid": 0}
    assert result["warnings"] == []


def test_f4_warning_comes_last_and_once():
    # A ring-rich frame with tight cage limits: whatever the cage search reports
    # comes first, the F4 sentence is the final warning and appears once.
    rng = np.random.default_rng(11)
    frame = random_frame(rng, 150, [1.6, 1.6, 1.6], hydrogen_counts=(0, 1))
    options = {"bond_mode": "oo", "max_total_states": 1, "max_states_per_seed": 1, "max_faces": 4}
    result = _tkz_cpp.analyze(frame, options)
    assert result["rings"]
    assert result["warnings"][-1] == F4_WARNING
    assert result["warnings"].count(F4_WARNING) == 1


def _pairs_frame(molecules, bonds):
    """Waters given as (oxygen, [hydrogens]) positions, bonded by the given pairs of
    water positions (bond mode "pairs", so that any position can be bonded)."""
    positions, waters = [], []
    for oxygen, hydrogens in molecules:
        waters.append({"oxygen": len(positions), "hydrogens": list(range(len(positions) + 1,
                                                                         len(positions) + 1 + len(hydrogens)))})
        positions += [oxygen, *hydrogens]
    return {"positions": np.array(positions, dtype=float), "waters": waters, "pair_edges": bonds}


NAN, INF = math.nan, math.inf
# A water at the origin, a regular neighbour along +x (staggered torsion, term -1)
# and a third water whose geometry is broken in one way per case.
CENTRE = ((0.0, 0.0, 0.0), [(-0.05, 0.09, 0.0), (-0.05, -0.045, 0.078)])
EAST = ((0.28, 0.0, 0.0), [(0.33, -0.09, 0.0), (0.33, 0.045, -0.078)])
BROKEN = {
    "nan oxygen": ((NAN, 0.0, 0.0), [(0.0, -0.33, 0.0), (0.05, -0.33, 0.05)]),
    "infinite oxygen": ((0.0, INF, 0.0), [(0.0, 0.33, 0.0), (0.05, 0.33, 0.05)]),
    "nan hydrogen": ((0.0, -0.28, 0.0), [(NAN, -0.33, 0.0), (0.05, -0.33, 0.05)]),
    "oxygen on the centre": ((0.0, 0.0, 0.0), [(0.09, 0.0, 0.05), (0.0, -0.09, 0.05)]),
    "hydrogen on the bond axis": ((0.0, -0.28, 0.0), [(0.0, -0.5, 0.0), (0.0, -0.38, 0.0)]),
}


@pytest.mark.parametrize("case", sorted(BROKEN))
def test_non_finite_or_degenerate_geometry_adds_no_term(case):
    frame = _pairs_frame([CENTRE, EAST, BROKEN[case]], [(0, 1), (0, 2)])
    result = _tkz_cpp.analyze(frame, {"bond_mode": "pairs", "cage_enabled": False})
    out = result["f3f4"]
    f4 = [w["f4"] for w in out["per_water"]]
    # The centre's F4 is its regular neighbour's term alone: the broken one adds
    # nothing (not NaN, and not 1 for perfect order); the broken water itself,
    # whose only neighbour is the centre, has no F4.
    assert f4[0] == pytest.approx(-1.0, abs=1e-9)
    assert f4[1] == pytest.approx(-1.0, abs=1e-9)
    assert f4[2] is None
    assert out["f4_valid"] == 2 and out["f4_mean"] == pytest.approx(-1.0, abs=1e-9)
    f3 = out["per_water"][0]["f3"]
    assert out["f3_mean"] is None or math.isfinite(out["f3_mean"])
    assert f3 is None or math.isfinite(f3)
    assert_matches_reference(frame, result)
