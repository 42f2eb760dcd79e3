"""Growth and lifetime pictures: written as PNG images for ordinary, empty and degenerate runs."""

from __future__ import annotations

import matplotlib.image
import numpy as np
import pytest

from tkz.growth_plots import plot_growth, plot_lifetimes


def image(path):
    picture = matplotlib.image.imread(path)
    assert picture.ndim == 3 and picture.shape[0] > 100 and picture.shape[1] > 100
    return picture


@pytest.mark.parametrize(
    "times, by_type, largest, caged, in_largest, n_waters",
    [
        ([0.0, 5.0, 10.0], {"512": [16, 12, 3], "51262": [48, 40, 9]}, [64, 30, 4], [368, 300, 60], [368, 200, 20],
         [368, 368, 368]),
        ([0.0], {}, [0], [0], [0], None),  # one frame without cages
        ([], {}, [], [], [], []),  # no frames
        ([0.0, 1.0], {"512": [0, 0]}, [0, 0], [0, 0], [0, 0], [0, 0]),  # no waters: fractions are undefined
    ],
)
def test_growth_picture(tmp_path, times, by_type, largest, caged, in_largest, n_waters):
    path = tmp_path / "growth.png"
    plot_growth(path, times, by_type, largest, caged, in_largest, n_waters=n_waters)
    image(path)


@pytest.mark.parametrize(
    "table, interval",
    [
        ([{"type": "512", "lifetime_frames": 1, "tracks": 3, "censored": 1, "mean_lifetime_ps": 0.0},
          {"type": "51262", "lifetime_frames": 4, "tracks": 10, "censored": 10, "mean_lifetime_ps": 7.5}], 2.5),
        # Long runs are binned; counts spread over four decades use a log axis.
        ([{"type": "512", "lifetime_frames": k, "tracks": 10**4 // k**2 + 1, "censored": 0, "mean_lifetime_ps": k}
          for k in range(1, 500, 7)], None),
        ([], 1.0),
    ],
)
def test_lifetime_picture(tmp_path, table, interval):
    path = tmp_path / "lifetimes.png"
    plot_lifetimes(path, table, frame_interval_ps=interval)
    image(path)
