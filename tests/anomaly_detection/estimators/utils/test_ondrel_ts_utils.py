"""Perturbed copies of a data set."""
import numpy as np
import pandas as pd
import pytest

from vornik_ts_libs.anomaly_detection.estimators.utils import ondrel_ts_utils


@pytest.fixture
def frame():
    rng = np.random.default_rng(0)
    return pd.DataFrame({"a": rng.normal(size=200), "b": np.sin(np.arange(200) / 10), "label": np.zeros(200)})


def test_blocks_seeds_and_order(monkeypatch, frame):
    made = []

    def block(name):
        class Block:
            def __init__(self, **kwargs):
                made.append((name, kwargs))

            def fit(self, x):
                assert x is frame
                return self

            def transform(self, x):
                assert x is frame
                return name

        return Block

    for name in ("Jitter", "Noise", "TrendOutlier"):
        monkeypatch.setattr(ondrel_ts_utils, name, block(name))
    result = ondrel_ts_utils.get_perturbed_data(frame, ["a"], ["b"], 2, 10)
    assert result == ["Jitter", "Noise", "TrendOutlier"] * 2
    seeds = [kw.get("random_state", kw.get("seed")) for _, kw in made]
    assert seeds == [10, 10, 10, 11, 11, 11]
    assert made[1] == ("Noise", {"feature_columns": ["a"], "target_columns": ["b"], "seed": 10})
    assert made[0][1] == {"feature_columns": ["a"], "target_columns": ["b"], "random_state": 10}


def test_real_blocks_perturb_copies(frame):
    original = frame.copy()
    jitter, noise, trend = ondrel_ts_utils.get_perturbed_data(frame, ["a", "b"], ["b"])
    pd.testing.assert_frame_equal(frame, original)
    for out in (jitter, noise, trend):
        assert out.shape == frame.shape and (out["label"] == 0).all()
    assert 0 < np.abs(jitter["a"] - frame["a"]).max() < 0.5
    assert np.abs(noise[["a", "b"]] - frame[["a", "b"]]).to_numpy().max() > 1.0
    assert (trend["a"] == frame["a"]).all() and np.abs(trend["b"] - frame["b"]).max() > 1.0
    again = ondrel_ts_utils.get_perturbed_data(frame.to_numpy(), [0, 1], [1])
    assert isinstance(again[0], np.ndarray) and np.allclose(again[0][:, 0], jitter["a"])


@pytest.mark.parametrize("rows, length, stretch", [(5, 0.1, 1), (14, 0.1, 1), (40, 0.1, 4), (10, 2.0, 10)])
def test_trend_outlier_drifts_every_row_of_its_stretch_up_to_the_magnitude(frame, rows, length, stretch):
    from vornik_ts_libs.deps.ondrel_ts.blocks.augmentors.zirv_trend_outlier import TrendOutlier

    short = frame.iloc[:rows]
    drift = (TrendOutlier(target_columns=["b"], random_state=3, length=length).fit(short).transform(short)["b"]
             - short["b"]).to_numpy()
    moved = np.flatnonzero(drift)
    assert len(moved) == stretch and np.array_equal(moved, np.arange(moved[0], moved[0] + stretch))
    np.testing.assert_allclose(np.abs(drift[moved[-1]]), 4.0 * short["b"].std(ddof=0), rtol=1e-12)


@pytest.mark.parametrize("repetitions", [0, -1])
def test_no_repetitions(monkeypatch, frame, repetitions):
    assert ondrel_ts_utils.get_perturbed_data(frame, ["a"], ["b"], repetitions) == []


def test_argument_errors(frame):
    with pytest.raises(TypeError):
        ondrel_ts_utils.get_perturbed_data(frame, ["a"], ["b"], 1.5)
    with pytest.raises(TypeError):
        ondrel_ts_utils.get_perturbed_data(frame, ["a"], ["b"], 1, None)


@pytest.mark.parametrize("columns", [[0, 5], [-4]])
def test_a_column_position_outside_the_array_is_refused_by_position(frame, columns):
    with pytest.raises(IndexError, match=f"Column index {columns[-1]} is outside the 3 input columns"):
        ondrel_ts_utils.get_perturbed_data(frame.to_numpy(), columns, columns)


def test_a_block_transforms_only_after_fit(frame):
    from sklearn.exceptions import NotFittedError

    from vornik_ts_libs.deps.ondrel_ts.blocks.augmentors.zirv_jitter import Jitter

    with pytest.raises(NotFittedError):
        Jitter(feature_columns=["a"]).transform(frame)
