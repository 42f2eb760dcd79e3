"""Scientific validation and hexagon labels through `analyze`."""

import functools

import numpy as np
import pytest

import _tkz_cpp
import lattices

PAIRS = {"bond_mode": "pairs"}
VALIDATE = {**PAIRS, "scientific_validation": True}
DODECAHEDRON_VOLUME = (15.0 + 7.0 * 5.0**0.5) / 4.0 * 0.28**3  # 0.1682 nm^3

structure_i = functools.lru_cache(maxsize=None)(lattices.structure_i)


def cages(frame, **options):
    return _tkz_cpp.analyze(frame, {**PAIRS, **options})["cages"]


def min_image(d, box):
    return d - box * np.round(d / box)


class TestSinglePolyhedra:
    @pytest.mark.parametrize(
        "builder, cage_type, isomer",
        [
            (lattices.dodecahedron, "512", None),
            (lattices.cube, "4^6", None),
            (lattices.hexagonal_prism, "4^6-6^2", "2x6sep"),
        ],
    )
    def test_regular_polyhedra_pass_with_their_solid_centre(self, builder, cage_type, isomer):
        lat = builder()
        (off,) = cages(lat.frame())
        (on,) = cages(lat.frame(), scientific_validation=True)
        for cage in (off, on):
            assert cage["cage_type"] == cage_type
            assert cage["isomer"] == isomer
            np.testing.assert_allclose(cage["center"], lat.small_centers[0], atol=1e-12)

    @pytest.mark.parametrize(
        "options, kept",
        [
            ({"min_cage_volume_nm3": DODECAHEDRON_VOLUME * (1 - 1e-9)}, True),
            ({"min_cage_volume_nm3": DODECAHEDRON_VOLUME * (1 + 1e-9)}, False),
            ({"min_cage_volume_nm3": 0.0}, True),
            ({"max_face_planarity_rms_nm": 1e-12, "max_face_edge_cv": 1e-12}, True),
        ],
    )
    def test_volume_threshold_on_the_dodecahedron(self, options, kept):
        assert len(cages(lattices.dodecahedron().frame(), scientific_validation=True, **options)) == int(kept)

    def test_thresholds_ignored_without_validation(self):
        lat = lattices.dodecahedron()
        rng = np.random.default_rng(5)
        bent = lattices.Lattice(lat.positions + rng.normal(0, 0.02, lat.positions.shape), lat.edges)
        strict = {"max_face_planarity_rms_nm": 1e-4, "max_face_edge_cv": 1e-4, "min_cage_volume_nm3": 10.0}
        assert cages(bent.frame(), scientific_validation=True, **strict) == []
        (cage,) = cages(bent.frame(), scientific_validation=False, **strict)
        np.testing.assert_allclose(cage["center"], bent.positions.mean(axis=0), atol=1e-12)
        # With validation the centre is the solid's centre, which differs from the mean of the waters.
        (validated,) = cages(bent.frame(), scientific_validation=True)
        assert np.linalg.norm(np.subtract(validated["center"], cage["center"])) > 1e-4

    def test_collapsed_cage_is_rejected_only_with_validation(self):
        lat = lattices.dodecahedron()
        flat = lattices.Lattice(lat.positions * [1.0, 1.0, 0.0], lat.edges)
        assert len(cages(flat.frame())) == 1
        assert cages(flat.frame(), scientific_validation=True, max_face_planarity_rms_nm=1.0,
                     max_face_edge_cv=10.0, min_cage_volume_nm3=0.0) == []

    @pytest.mark.parametrize("value", [np.inf, -np.inf, np.nan])
    @pytest.mark.parametrize("axis", [0, 1, 2])
    def test_a_cage_with_a_non_finite_water_fails_validation(self, value, axis):
        # Whichever water is broken (the numbering decides which vertex starts
        # the fans and the unwrapping), the metrics or the centre are not finite.
        lat = lattices.cube()
        for broken in range(lat.n_waters):
            positions = lat.positions.copy()
            positions[broken, axis] = value
            frame = lattices.Lattice(positions, lat.edges).frame()
            assert len(cages(frame)) == 1  # without validation the cage is reported as it is
            assert cages(frame, scientific_validation=True, max_face_planarity_rms_nm=np.inf,
                         max_face_edge_cv=np.inf, min_cage_volume_nm3=0.0) == [], broken

    @pytest.mark.parametrize("key", ["max_face_planarity_rms_nm", "max_face_edge_cv", "min_cage_volume_nm3"])
    @pytest.mark.parametrize("validate", [True, False])
    def test_nan_thresholds_are_refused(self, key, validate):
        with pytest.raises(ValueError, match="^scientific validation thresholds must not be NaN$"):
            cages(lattices.dodecahedron().frame(), scientific_validation=validate, **{key: np.nan})
        # An infinite maximum (a test switched off on purpose) is a number and passes.
        if key != "min_cage_volume_nm3":
            assert len(cages(lattices.dodecahedron().frame(), scientific_validation=validate, **{key: np.inf})) == 1

    def test_cage_straddling_the_box_keeps_its_unwrapped_centre(self):
        lat = lattices.dodecahedron()
        box = np.array([2.0, 2.0, 2.0])
        centre = np.array([0.01, 1.97, 0.02])
        frame = lattices.Lattice(np.mod(lat.positions + centre, box), lat.edges, box).frame()
        (cage,) = cages(frame, scientific_validation=True)
        c = np.array(cage["center"])
        np.testing.assert_allclose(min_image(c - centre, box), 0.0, atol=1e-12)
        # Water 0 (the smallest) keeps its raw position; the cage is built around it.
        water0 = frame["positions"][0]
        np.testing.assert_allclose(c, water0 - lat.positions[0], atol=1e-12)
        assert np.any((c < 0.0) | (c >= box))


class TestStructureI:
    @pytest.mark.parametrize("noise", [0.0, 0.015])
    def test_every_cage_passes_the_default_thresholds(self, noise):
        lat = structure_i(2, noise=noise, seed=1)
        off = cages(lat.frame())
        on = cages(lat.frame(), scientific_validation=True)
        assert len(on) == len(off) == 8 * 8
        assert [(c["object_id"], c["waters"]) for c in on] == [(c["object_id"], c["waters"]) for c in off]
        sites = {"512": lat.small_centers, "51262": lat.large_centers}
        for cage in on:
            d = np.linalg.norm(min_image(sites[cage["cage_type"]] - cage["center"], lat.box), axis=1)
            assert d.min() < 0.03

    def test_labels(self):
        result = cages(structure_i(2).frame())
        labels = {(c["cage_type"], c["isomer"]) for c in result}
        assert labels == {("512", None), ("51262", "2x6sep")}

    def test_labels_and_centres_do_not_depend_on_water_numbering(self):
        lat = structure_i(2, noise=0.01, seed=4)
        perm = np.random.default_rng(2).permutation(lat.n_waters)
        new_index = np.argsort(perm)  # water i of the lattice is water new_index[i] of the shuffled one
        edges = sorted(tuple(sorted((int(new_index[i]), int(new_index[j])))) for i, j in lat.edges)
        shuffled = lattices.Lattice(lat.positions[perm], edges, lat.box)

        def summary(frame, names):
            out = []
            for c in cages(frame, scientific_validation=True):
                centre = np.round(np.mod(c["center"], lat.box), 9) % lat.box
                out.append((c["cage_type"], c["isomer"], tuple(sorted(names[c["waters"]])), tuple(centre)))
            return sorted(out)

        a = summary(lat.frame(), np.arange(lat.n_waters))
        b = summary(shuffled.frame(), perm)
        assert len(a) == 64
        assert [x[:3] for x in a] == [x[:3] for x in b]
        # A skew face's fan starts at its smallest water, so the solid's centre moves
        # slightly with the numbering; it stays well within the noise.
        shift = min_image(np.array([x[3] for x in a]) - [x[3] for x in b], lat.box)
        assert np.abs(shift).max() < 0.01


@pytest.mark.parametrize(
    "name, expected",
    [
        ("sI_ch4_tip4p", {("512", None): 16, ("51262", "2x6sep"): 48}),
        ("sII_thf_ch4_tip4p", {("512", None): 128, ("51264", "4x6sep"): 64}),
    ],
)
def test_generated_hydrates_pass_validation_with_known_labels(name, expected):
    from tkz import structures

    frame = structures.read_frame(f"tests/data/{name}.npz")
    off = _tkz_cpp.analyze(frame, {})["cages"]
    on = _tkz_cpp.analyze(frame, {"scientific_validation": True})["cages"]
    assert [c["waters"] for c in on] == [c["waters"] for c in off]
    counts = {}
    for c in on:
        counts[(c["cage_type"], c["isomer"])] = counts.get((c["cage_type"], c["isomer"]), 0) + 1
        assert len(c["guest_indices"]) == 1
    assert counts == expected
