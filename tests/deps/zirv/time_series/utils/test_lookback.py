"""Look-back estimates: the validation approaches give what one regression per order gives."""
import pathlib

import numpy as np
import pandas as pd
import pytest

from vornik_ts_libs.deps.zirv.time_series.utils import lookback
from vornik_ts_libs.deps.zirv.time_series.utils.lookback import intelligent_lookback_window

SAMPLE = pathlib.Path(__file__).resolve().parents[5] / "examples" / "data" / "sensors.csv"


# ---------------------------------------------------------------------------------------------
# The plain reading: each target, fold and order solved on its own by least squares


def plain_lag_design(columns, lags):
    n = columns.shape[0]
    blocks = [np.ones((n - lags, 1))]
    for c in range(columns.shape[1]):
        blocks.append(np.column_stack([columns[lags - k: n - k, c] for k in range(1, lags + 1)]))
    return np.hstack(blocks)


def plain_cv_order(columns, target, orders):
    max_p = max(orders)
    design = plain_lag_design(columns, max_p)
    y = target[max_p:]
    fold = y.shape[0] // 4
    if fold < 2:
        return np.nan
    errors = dict.fromkeys(orders, 0.0)
    for f in range(1, 4):
        train, test = slice(0, f * fold), slice(f * fold, (f + 1) * fold)
        gram, cross = design[train].T @ design[train], design[train].T @ y[train]
        for p in orders:
            idx = [0] + [1 + c * max_p + k for c in range(columns.shape[1]) for k in range(p)]
            coef = np.linalg.lstsq(gram[np.ix_(idx, idx)], cross[idx], rcond=None)[0]
            errors[p] += float(np.mean((design[test][:, idx] @ coef - y[test]) ** 2))
    return min(errors, key=errors.get)


def plain_estimate(X, features, targets, approach, max_lookback=50):
    data = np.asarray(X, dtype=float)
    width = 5 * len(features) if approach == "model-cv" else 5
    max_p = int(min(max_lookback, (data.shape[0] - 1) // width))
    if max_p < 1:
        return np.nan
    estimates = []
    for t in targets:
        series = data[:, t]
        if np.ptp(series) == 0:
            continue
        columns = data[:, features] if approach == "model-cv" else series[:, None]
        estimates.append(plain_cv_order(columns, series, range(1, max_p + 1)))
    estimates = [e for e in estimates if not np.isnan(e)]
    return int(max(estimates)) if estimates else np.nan


# ---------------------------------------------------------------------------------------------
# Data sets. "fast": the shared factor decides; otherwise the design is degenerate and each order
# is solved on its own, as before.

rng = np.random.default_rng(5)
N = 1500
T = np.arange(N)


def var_system():
    x, e = np.zeros((N, 3)), rng.normal(size=(N, 3))
    for i in range(3, N):
        x[i] = 0.5 * x[i - 1] - 0.3 * x[i - 3] + 0.2 * x[i - 2][::-1] + e[i]
    return x


def noisy_daily_sensors():
    base = np.sin(2 * np.pi * T / 144)
    return np.column_stack([(k + 1) * base + rng.normal(0, 0.3, N) + 0.1 * k for k in range(4)])


def sample_sensors():
    return pd.read_csv(SAMPLE)[["sensor_1", "sensor_2", "sensor_3"]].to_numpy()


def far_from_zero():
    # readings of 1,000 varying by 1: the raw design is too ill-conditioned for one solution
    return 1000 + np.column_stack([np.sin(2 * np.pi * T / 50) + rng.normal(0, 0.05, N) for _ in range(3)])


def duplicated_column():
    a = rng.normal(size=N)
    return np.column_stack([a, rng.normal(size=N), a])


DATA = [
    ("var-system", var_system(), True),
    ("noisy-daily-sensors", noisy_daily_sensors(), True),
    ("random-walks", np.cumsum(rng.normal(size=(N, 3)), axis=0), True),
    ("integer-levels", rng.integers(0, 4, size=(N, 3)).astype(float), True),
    ("bundled-sample", sample_sensors(), False),
    ("noise-free-sine", np.column_stack([np.sin(2 * np.pi * T / 37), np.cos(2 * np.pi * T / 37)]), False),
    ("far-from-zero", far_from_zero(), False),
    ("duplicated-column", duplicated_column(), False),
]


@pytest.fixture
def forbid_per_order_solves(monkeypatch):
    """Makes the per-order least-squares reading fail: the shared factor must decide."""

    def plain(*args):
        raise AssertionError("the shared factor should have decided")

    return lambda: monkeypatch.setattr(lookback, "_plain_fold_errors", plain)


@pytest.mark.parametrize("approach", ["cv", "model-cv"])
@pytest.mark.parametrize("X, fast", [(X, fast) for _, X, fast in DATA], ids=[name for name, _, _ in DATA])
def test_validation_estimates_equal_the_plain_reading(forbid_per_order_solves, X, fast, approach):
    features, targets = list(range(X.shape[1])), [0, 1]
    expected = plain_estimate(X, features, targets, approach)
    if fast and approach == "model-cv":
        forbid_per_order_solves()
    assert intelligent_lookback_window(X, feature_columns=features, target_columns=targets, approach=approach) \
        == expected


def test_model_cv_reads_wide_designs_like_the_plain_reading(forbid_per_order_solves):
    # ten sensors, 50 lags: 501 design columns, as in the anomaly job
    base = np.sin(2 * np.pi * np.arange(3000) / 288)
    X = np.column_stack([(k + 1) * base + rng.normal(0, 0.3, 3000) for k in range(10)])
    features = list(range(10))
    expected = plain_estimate(X, features, [0, 3, 9], "model-cv")
    forbid_per_order_solves()
    estimate = intelligent_lookback_window(X, feature_columns=features, target_columns=[0, 3, 9], approach="model-cv")
    assert estimate == expected


@pytest.mark.parametrize(
    "X, targets, approach, expected",
    [
        (np.column_stack([np.full(N, 2.0), var_system()[:, 0]]), [0], "model-cv", np.nan),
        (np.column_stack([np.full(N, 2.0), var_system()[:, 0]]), [0, 1], "model-cv", "plain"),
        (var_system()[:6, :2], [0, 1], "cv", np.nan),
        (var_system()[:15, :2], [0, 1], "model-cv", "plain"),
    ],
    ids=["constant-target", "constant-target-beside-another", "folds-of-one-row", "folds-of-two-rows"],
)
def test_validation_estimates_pass_over_what_gives_none(X, targets, approach, expected):
    estimate = intelligent_lookback_window(X, feature_columns=[0, 1], target_columns=targets, approach=approach)
    if expected == "plain":
        assert estimate == plain_estimate(X, [0, 1], targets, approach)
    else:
        assert np.isnan(estimate)
