"""Guest occupancy through `analyze`: modes, periodic images, the mode error,
and structure I frames against a NumPy solid-angle reference."""

import functools
import itertools

import numpy as np
import pytest

import _tkz_cpp
import lattices

MODE_ERROR = "occupancy_mode must be polyhedron, radius/center, or auto"
PAIRS = {"bond_mode": "pairs"}

# Building a supercell takes about a second; the lattices are never modified.
structure_i = functools.lru_cache(maxsize=None)(lattices.structure_i)


def analyze(frame, **options):
    return _tkz_cpp.analyze(frame, {**PAIRS, **options})


def wrap(points, box):
    return np.mod(np.asarray(points, dtype=float), box)


def min_image(d, box):
    if box is None:
        return d
    return d - box * np.round(d / box)


def reference_geometry(result, positions, box, guests):
    """Per cage, the distance of every guest (nearest image) from the reported
    centre and whether it lies inside the cage, recomputed with NumPy.

    Waters are placed at their nearest image to the centre and every fan
    triangle of every face is oriented away from the centre; a guest is inside
    when the summed Van Oosterom-Strackee solid angle exceeds 2*pi. No distance
    cut-off is used for the inside test.
    """
    rings = result["rings"]
    out = []
    for cage in result["cages"]:
        c = np.array(cage["center"])
        d = min_image(guests - c, box)
        tris = []
        for ri in cage["ring_indices"]:
            nodes = rings[ri]["nodes"]
            p = c + min_image(positions[nodes] - c, box)
            for u in range(2, len(nodes)):
                q0, q1, q2 = p[0], p[u - 1], p[u]
                g = (q0 + q1 + q2) / 3.0
                tris.append((q0, q1, q2) if np.dot(g - c, np.cross(q1 - q0, q2 - q0)) >= 0 else (q0, q2, q1))
        rel = np.array(tris)[None] - (c + d)[:, None, None, :]  # (guests, triangles, corner, xyz)
        a, b, cc = rel[:, :, 0], rel[:, :, 1], rel[:, :, 2]
        la, lb, lc = (np.linalg.norm(v, axis=2) for v in (a, b, cc))
        num = np.einsum("gtk,gtk->gt", a, np.cross(b, cc))
        den = la * lb * lc + np.einsum("gtk,gtk->gt", a, b) * lc + np.einsum("gtk,gtk->gt", a, cc) * lb
        den += np.einsum("gtk,gtk->gt", b, cc) * la
        omega = (2.0 * np.arctan2(num, den)).sum(axis=1)
        out.append((np.linalg.norm(d, axis=1), np.abs(omega) > 2.0 * np.pi))
    return out


def reference_occupants(geometry, mode, radius):
    out = []
    for dist, inside in geometry:
        near = dist <= radius
        out.append(list(np.flatnonzero({"center": near, "polyhedron": inside, "auto": near | inside}[mode])))
    return out


@pytest.fixture(scope="module")
def si2():
    return structure_i(2)


@pytest.fixture(scope="module")
def random_guests(si2):
    rng = np.random.default_rng(11)
    guests = rng.uniform(-0.5, 1.0, size=(400, 3)) * si2.box  # many outside the primary box
    frame = si2.frame(guests=guests)
    geometry = reference_geometry(analyze(frame), np.asarray(frame["positions"]), si2.box, guests)
    return frame, geometry


def cage_sites(lat):
    return np.vstack([lat.small_centers, lat.large_centers])


class TestSingleCage:
    @pytest.mark.parametrize("mode", ["polyhedron", "center", "radius", "auto", "AUTO", "Radius", "POLYHEDRON"])
    def test_guest_at_centre_in_every_mode(self, mode):
        lat = lattices.dodecahedron()
        result = analyze(lat.frame(guests=[[0.0, 0.0, 0.0]]), occupancy_mode=mode)
        (cage,) = result["cages"]
        assert cage["guest_indices"] == [0]
        assert cage["guest_ids"] == ["GST1"]
        assert result["occupancy_evaluated"] is True

    @pytest.mark.parametrize(
        "mode, radius, expected",
        [
            ("center", 0.5, [0, 1, 3]),
            ("center", 0.5001, [0, 1, 2, 3]),
            ("polyhedron", 0.5, [0]),
            ("auto", 0.5, [0, 1, 3]),
        ],
    )
    def test_radius_is_inclusive_and_polyhedron_is_the_surface(self, mode, radius, expected):
        lat = lattices.dodecahedron()
        bare = analyze(lat.frame())
        face = bare["rings"][bare["cages"][0]["ring_indices"][0]]["nodes"]
        face_centre = lat.positions[face].mean(axis=0)
        inradius = np.linalg.norm(face_centre)
        assert inradius == pytest.approx(0.3118, abs=1e-4)
        guests = [
            [0.0, 0.0, 0.0],  # centre
            [0.5, 0.0, 0.0],  # exactly at the default radius, outside the cage
            [0.5001, 0.0, 0.0],
            face_centre / inradius * 0.33,  # just beyond a face, nearer than the waters (0.392 nm)
        ]
        result = analyze(lat.frame(guests=guests), occupancy_mode=mode, occupancy_radius_nm=radius)
        assert result["cages"][0]["guest_indices"] == expected

    def test_inside_but_far_from_the_centre(self):
        lat = lattices.dodecahedron(edge=0.5)  # circumradius 0.70 nm
        guest = np.array([[1.0, 1.0, 1.0]]) / np.sqrt(3.0) * 0.6
        for mode, expected in [("polyhedron", [0]), ("auto", [0]), ("center", [])]:
            result = analyze(lat.frame(guests=guest), occupancy_mode=mode)
            assert result["cages"][0]["guest_indices"] == expected, mode

    def test_guest_ids_and_multi_atom_guests(self):
        lat = lattices.dodecahedron()
        frame = lat.frame()
        n = lat.n_waters
        frame["positions"] = np.vstack([frame["positions"], [[0.05, 0, 0], [-0.05, 0, 0], [2.0, 2.0, 2.0]]])
        frame["guests"] = [
            {"resid": 7, "resname": "CH4", "atoms": [n, n + 1]},
            {"resid": 9, "resname": "THF", "atoms": [n + 2]},
            {"resid": 3, "resname": "CO2", "atoms": [n + 2], "center_atom": n},
        ]
        (cage,) = analyze(frame)["cages"]
        assert cage["guest_indices"] == [0, 2]
        assert cage["guest_ids"] == ["CH47", "CO23"]

    def test_without_guests(self):
        result = analyze(lattices.dodecahedron().frame())
        assert result["occupancy_evaluated"] is False
        assert result["cages"][0]["guest_indices"] == []
        assert result["cages"][0]["guest_ids"] == []


class TestModeError:
    """The mode is examined exactly when a cage is accepted."""

    @pytest.mark.parametrize("mode", ["", "sphere", "centre", " auto"])
    def test_raised_when_a_cage_is_accepted(self, mode):
        with pytest.raises(ValueError, match="^" + MODE_ERROR + "$"):
            analyze(lattices.dodecahedron().frame(), occupancy_mode=mode)

    def test_raised_for_an_accepted_cage_that_is_not_reported(self):
        with pytest.raises(ValueError, match=MODE_ERROR):
            analyze(lattices.dodecahedron().frame(), occupancy_mode="bad", cage_report_types=["51262"])

    @pytest.mark.parametrize(
        "options",
        [
            {"cage_enabled": False},
            {"cage_target_types": ["51262"]},
            {"scientific_validation": True, "min_cage_volume_nm3": 1.0},
        ],
        ids=["search off", "no such type", "rejected by validation"],
    )
    def test_not_raised_when_no_cage_is_accepted(self, options):
        lat = lattices.dodecahedron()
        result = analyze(lat.frame(guests=[[0.0, 0.0, 0.0]]), occupancy_mode="bad", **options)
        assert result["cages"] == []
        assert result["occupancy_evaluated"] is True

    def test_not_raised_for_an_open_face_set(self):
        lat = lattices.dodecahedron()
        frame = lat.frame()
        frame["pair_edges"] = frame["pair_edges"][1:]  # one bond less: no closed cage
        assert analyze(frame, occupancy_mode="bad")["cages"] == []


class TestPeriodic:
    def test_cage_and_guests_split_across_the_box(self):
        lat = lattices.dodecahedron()
        box = np.array([2.0, 2.0, 2.0])
        centre = np.array([0.02, 1.99, 0.0])
        frame = lattices.Lattice(wrap(lat.positions + centre, box), lat.edges, box).frame()
        n = lat.n_waters
        split = wrap([centre + [0.06, 0.0, 0.03], centre - [0.06, 0.0, 0.03]], box)
        far_image = centre + [0.05, 0.0, 0.0] + box * [3, -2, 1]
        frame["positions"] = np.vstack([frame["positions"], split, [far_image], [centre + [1.0, 0, 0]]])
        frame["guests"] = [
            {"resid": 1, "resname": "A", "atoms": [n, n + 1]},
            {"resid": 2, "resname": "B", "atoms": [n + 2]},
            {"resid": 3, "resname": "C", "atoms": [n + 3]},
        ]
        for mode in ("polyhedron", "center", "auto"):
            (cage,) = analyze(frame, occupancy_mode=mode)["cages"]
            assert cage["guest_indices"] == [0, 1], mode
            # The centre is the unwrapped point, the true centre up to whole boxes.
            shift = (np.array(cage["center"]) - centre) / box
            np.testing.assert_allclose(shift, np.round(shift), atol=1e-9)


class TestStructureI:
    @pytest.mark.parametrize("noise", [0.0, 0.01])
    @pytest.mark.parametrize("mode", ["polyhedron", "center", "auto"])
    def test_every_guest_in_exactly_its_own_cage(self, noise, mode):
        lat = structure_i(2, noise=noise, seed=3)
        sites = cage_sites(lat)
        result = analyze(lat.frame(guests=sites), occupancy_mode=mode)
        cages = result["cages"]
        assert len(cages) == len(sites) == 64
        owners = {}
        for cage in cages:
            for g in cage["guest_indices"]:
                owners.setdefault(g, []).append(cage)
        assert sorted(owners) == list(range(len(sites)))
        for g, listed in owners.items():
            assert len(listed) == 1, g
            d = min_image(np.array(listed[0]["center"]) - sites[g], lat.box)
            assert np.linalg.norm(d) < 0.05
            assert listed[0]["cage_type"] == ("512" if g < len(lat.small_centers) else "51262")

    def test_guests_split_across_the_box_follow_their_cage(self, si2):
        sites = cage_sites(si2)
        offset = np.array([0.07, -0.04, 0.05])
        atoms = np.vstack([wrap(sites + offset, si2.box), wrap(sites - offset, si2.box)])
        assert np.any(np.abs(atoms[: len(sites)] - atoms[len(sites) :]) > si2.box / 2)  # some are split
        frame = si2.frame()
        n, k = si2.n_waters, len(sites)
        frame["positions"] = np.vstack([frame["positions"], atoms])
        frame["guests"] = [{"resid": g + 1, "resname": "M", "atoms": [n + g, n + k + g]} for g in range(k)]
        point = analyze(si2.frame(guests=sites))
        split = analyze(frame)
        assert [c["guest_indices"] for c in split["cages"]] == [c["guest_indices"] for c in point["cages"]]

    def test_large_radius_lists_a_guest_in_neighbouring_cages(self, si2):
        sites = cage_sites(si2)
        result = analyze(si2.frame(guests=sites), occupancy_mode="center", occupancy_radius_nm=0.65)
        counts = np.zeros(len(sites), dtype=int)
        for cage in result["cages"]:
            counts[cage["guest_indices"]] += 1
        # 51262 centres are 0.6 nm apart (a/2), 512 to 51262 is a*sqrt(5)/4 = 0.67 nm.
        assert np.all(counts[len(si2.small_centers) :] == 3)
        assert np.all(counts[: len(si2.small_centers)] == 1)

    @pytest.mark.parametrize(
        "mode, radius", [("polyhedron", 0.5), ("auto", 0.5), ("center", 0.5), ("auto", 0.3), ("center", 0.9)]
    )
    def test_random_guests_match_numpy_reference(self, random_guests, mode, radius):
        frame, geometry = random_guests
        result = analyze(frame, occupancy_mode=mode, occupancy_radius_nm=radius)
        got = [c["guest_indices"] for c in result["cages"]]
        assert got == reference_occupants(geometry, mode, radius)
        assert sum(map(len, got)) > 50

    def test_structure_i_from_a_structure_generator(self):
        from tkz import structures

        frame = structures.read_frame("tests/data/sI_ch4_tip4p.npz")
        result = _tkz_cpp.analyze(frame, {})
        assert len(result["cages"]) == len(frame["guests"]) == 64
        listed = sorted(itertools.chain.from_iterable(c["guest_indices"] for c in result["cages"]))
        assert listed == list(range(64))
