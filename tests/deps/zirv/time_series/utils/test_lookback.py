"""Look-back estimates of every approach: the orders they find, what they pass over, and the
validation approaches against one least-squares solve per order."""
import pathlib

import numpy as np
import pandas as pd
import pytest

from vornik_ts_libs.deps.zirv.time_series.utils import lookback
from vornik_ts_libs.deps.zirv.time_series.utils.lookback import intelligent_lookback_window

SAMPLE = pathlib.Path(__file__).resolve().parents[5] / "examples" / "data" / "sensors.csv"


# ---------------------------------------------------------------------------------------------
# One least-squares solve per target, fold and order


def lag_major_design(columns, lags):
    """Rows t = lags .. n-1 of [1, every column at t-1, every column at t-2, ...]: the design of order p
    is its leading 1 + p * columns columns."""
    n = columns.shape[0]
    return np.column_stack([np.ones(n - lags)] + [columns[lags - k: n - k] for k in range(1, lags + 1)])


def plain_fold_errors(columns, target, orders):
    max_p = max(orders)
    design = lag_major_design(columns, max_p)
    y = target[max_p:]
    fold = y.shape[0] // 4
    errors = dict.fromkeys(orders, 0.0)
    for f in range(1, 4):
        train, test = slice(0, f * fold), slice(f * fold, (f + 1) * fold)
        gram, cross = design[train].T @ design[train], design[train].T @ y[train]
        for p in orders:
            k = 1 + p * columns.shape[1]
            coef = np.linalg.lstsq(gram[:k, :k], cross[:k], rcond=None)[0]
            errors[p] += float(np.mean((design[test, :k] @ coef - y[test]) ** 2))
    return errors


def plain_cv_order(columns, target, orders):
    if (target.shape[0] - max(orders)) // 4 < 2:
        return np.nan
    errors = plain_fold_errors(columns, target, orders)
    return min(errors, key=errors.get)


def unit_free(data):
    """Each column brought by a power of two to a largest magnitude in [1/2, 1), then centred and divided by
    its spread; a constant column becomes zeros, as "model-cv" reads its columns."""
    read = np.zeros(data.shape)
    for c in range(data.shape[1]):
        column = np.ldexp(data[:, c], -np.frexp(np.max(np.abs(data[:, c])))[1])
        if np.ptp(column) > 0:
            centred = column - column.mean()
            read[:, c] = centred / np.sqrt(np.mean(centred ** 2))
    return read


def plain_estimate(X, features, targets, approach, max_lookback=50):
    data = np.asarray(X, dtype=float)
    if approach == "model-cv":
        data = unit_free(data)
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
# Data sets. "ties": some target is fitted exactly from a low order on, so that the validation errors of
# the orders beyond it are rounding alone, and any of them is an order of least error.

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
    # readings of 1,000 varying by 1: least squares on the raw readings would cut most lags
    return 1000 + np.column_stack([np.sin(2 * np.pi * T / 50) + rng.normal(0, 0.05, N) for _ in range(3)])


def duplicated_column():
    a = rng.normal(size=N)
    return np.column_stack([a, rng.normal(size=N), a])


def sensors(seed, rows, columns, level):
    # daily cycles plus noise around a level, as plant sensors read
    noise = np.random.default_rng(seed)
    base = np.sin(2 * np.pi * np.arange(rows) / 144)
    return level + np.column_stack([(k + 1) * base + noise.normal(0, 0.3, rows) + 0.1 * k for k in range(columns)])


def near_duplicate_columns():
    a = rng.normal(size=N)
    return 30 + np.column_stack([a, rng.normal(size=N), a + rng.normal(0, 1e-6, N)])


def noise_free_cycles(level, period, rows, amplitudes=(1.0,)):
    t = 2 * np.pi * np.arange(rows) / period
    return level + np.column_stack([a * (np.sin(t) if i % 2 == 0 else np.cos(t)) for i, a in enumerate(amplitudes)])


DATA = [
    ("var-system", var_system(), False),
    ("noisy-daily-sensors", noisy_daily_sensors(), False),
    ("random-walks", np.cumsum(rng.normal(size=(N, 3)), axis=0), False),
    ("integer-levels", rng.integers(0, 4, size=(N, 3)).astype(float), False),
    ("bundled-sample", sample_sensors(), False),
    ("noise-free-sine", np.column_stack([np.sin(2 * np.pi * T / 37), np.cos(2 * np.pi * T / 37)]), True),
    ("far-from-zero", far_from_zero(), False),
    ("duplicated-column", duplicated_column(), False),
    ("sensors-around-50", sensors(1, N, 4, 50.0), False),
    ("six-sensors-around-50", sensors(2, 2000, 6, 50.0), False),
    ("two-sensors-around-5", sensors(3, 800, 2, 5.0), False),
    ("var-system-around-50", 50 + var_system(), False),
    ("random-walks-around-100", 100 + np.cumsum(rng.normal(size=(N, 3)), axis=0), False),
    ("white-noise-around-50", 50 + rng.normal(size=(N, 3)), False),
    ("sensors-around-100", sensors(7, N, 4, 100.0), False),
    ("sensors-around-500", sensors(4, N, 4, 500.0), False),
    ("near-duplicate-columns-around-30", near_duplicate_columns(), False),
    ("nearly-noise-free-sine-around-50",
     50 + np.column_stack([np.sin(2 * np.pi * T / 37) + rng.normal(0, 1e-6, N), np.cos(2 * np.pi * T / 37)]), True),
    ("noise-free-cycle-around-30", noise_free_cycles(30.0, 40.0, 60), True),
    ("noise-free-cycle-around-100", noise_free_cycles(100.0, 50.0, 100), True),
    ("two-noise-free-cycles-around-300", noise_free_cycles(300.0, 5.2, 80, (1.0, 50.0)), True),
]


def design_fold_errors(columns, target, orders):
    """The summed validation errors of the folds of each order by least squares on each fold's design rows
    (one QR factor of the widest design, whose leading block is each order's), not their Gram matrix:
    accurate to about the rounding of the target where the Gram matrix squares the condition."""
    max_p = max(orders)
    design, y = lag_major_design(columns, max_p), target[max_p:]
    fold = y.shape[0] // 4
    errors = dict.fromkeys(orders, 0.0)
    for f in range(1, 4):
        train, test = slice(0, f * fold), slice(f * fold, (f + 1) * fold)
        q, r = np.linalg.qr(design[train])
        z = q.T @ y[train]
        for p in orders:
            k = 1 + p * columns.shape[1]
            coef = np.linalg.lstsq(r[:k, :k], z[:k], rcond=None)[0]
            errors[p] += float(np.mean((design[test, :k] @ coef - y[test]) ** 2))
    return errors


@pytest.mark.parametrize("X, ties", [(X, ties) for _, X, ties in DATA], ids=[name for name, _, _ in DATA])
def test_model_cv_picks_an_order_of_least_validation_error(X, ties):
    # per target, as the columns are read (unit-free): the order's error lies within rounding of the least;
    # where no orders tie, it is the order that one least-squares solve per fold and order picks
    features = list(range(X.shape[1]))
    data = unit_free(X)
    orders = range(1, int(min(50, (X.shape[0] - 1) // (5 * len(features)))) + 1)
    for t in range(min(2, X.shape[1])):
        estimate = intelligent_lookback_window(X, feature_columns=features, target_columns=[t], approach="model-cv")
        errors = design_fold_errors(data, data[:, t], orders)
        assert errors[estimate] <= min(errors.values()) + 1e-9, (t, estimate, min(errors, key=errors.get))
        if not ties:
            assert estimate == plain_estimate(X, features, [t], "model-cv")


def autoregression(coefficients, rows, seed):
    noise = np.random.default_rng(seed).normal(size=rows + 200)
    x = np.zeros_like(noise)
    for t in range(len(coefficients), len(noise)):
        x[t] = x[t - len(coefficients): t][::-1] @ coefficients + noise[t]
    return x[200:]


ORDERS = {
    # series: the estimates every approach may give (NaN: no significant lag)
    "white-noise": (np.random.default_rng(0).normal(size=800), {np.nan, 1, 2, 3}),
    "random-walk": (np.cumsum(np.random.default_rng(1).normal(size=800)), {1, 2, 3}),
    "ar-1": (autoregression([0.7], 800, 2), {1, 2}),
    "ar-3": (autoregression([0.5, -0.3, 0.4], 800, 3), {3, 4}),
    # a daily cycle of 24 rows: some lags, up to a few periods
    "periodic": (np.sin(2 * np.pi * np.arange(800) / 24) + np.random.default_rng(4).normal(0, 0.3, 800),
                 set(range(2, 51))),
}


@pytest.mark.parametrize("approach", lookback.APPROACHES)
@pytest.mark.parametrize("name", list(ORDERS))
def test_every_approach_estimates_the_order_of_the_series(name, approach):
    series, allowed = ORDERS[name]
    estimate = intelligent_lookback_window(series[:, None], approach=approach)
    assert (np.nan if np.isnan(estimate) else estimate) in allowed


@pytest.mark.parametrize("approach", lookback.APPROACHES)
def test_estimates_do_not_depend_on_the_unit(approach):
    X = sample_sensors()[:700]
    settings = dict(feature_columns=[0, 1, 2], target_columns=[0, 1], approach=approach)
    expected = intelligent_lookback_window(X, **settings)
    # squared, tiny readings underflow; a cut-off relative to the intercept's ones would cut their lags
    assert [intelligent_lookback_window(X * unit, **settings) for unit in (1e-300, 1e-20, 1e-9, 1e9, 1e300)] \
        == [expected] * 5


UNIT_DATA = {
    "bundled-sample": sample_sensors()[:1000],
    "far-from-zero": next(X for name, X, _ in DATA if name == "far-from-zero"),
    # spread a millionth of the level: least squares on the raw readings would cut most lags
    "sensors-around-1e6": sensors(9, N, 2, 1e6),
}


@pytest.mark.parametrize("approach", ["aic", "bic", "model-cv"])
@pytest.mark.parametrize("name", list(UNIT_DATA))
def test_least_squares_estimates_are_the_same_in_every_unit(name, approach):
    # a cut-off relative to the intercept's column of ones would keep other lags of the same readings in
    # another unit, between powers of two as well as beyond them
    X = UNIT_DATA[name]
    columns = list(range(X.shape[1]))
    settings = dict(feature_columns=columns, target_columns=columns, approach=approach)
    units = [2.0 ** -8, 1e-3, 1.0, 3.7, 1e3, 2.0 ** 17, 1e-300, 1e300]
    estimates = [intelligent_lookback_window(X * unit, **settings) for unit in units]
    assert estimates == [estimates[2]] * len(units), dict(zip(units, estimates))


def test_cv_does_not_follow_the_noise_of_its_folds():
    # the least validation error of 50 orders lands on some longer order by chance on many of these
    walks = [np.cumsum(np.random.default_rng(seed).normal(size=800)) for seed in range(20)]
    noise = [np.random.default_rng(seed).normal(size=800) for seed in range(20)]
    estimates = [intelligent_lookback_window(x[:, None], approach="cv") for x in walks + noise]
    assert max(estimates) <= 3, estimates


@pytest.mark.parametrize("seed", range(3))
def test_multi_stat_finds_the_lag_through_which_a_feature_moves_the_target(seed):
    # the target follows the feature 4 rows later; besides that both are persistent, and a second,
    # unrelated random walk must add nothing
    rng = np.random.default_rng(seed)
    x = autoregression([0.6], 800, seed + 10)
    y = np.r_[np.zeros(4), 0.8 * x[:-4]] + rng.normal(size=800)
    X = np.column_stack([x, y, np.cumsum(rng.normal(size=800))])
    assert intelligent_lookback_window(X, feature_columns=[0, 1, 2], target_columns=[1], approach="multi-stat") == 4
    assert intelligent_lookback_window(X, feature_columns=[1, 2], target_columns=[1], approach="multi-stat") < 4


@pytest.mark.parametrize("level", [0.0, 50.0])
def test_model_cv_on_wide_designs_picks_what_one_solve_per_order_picks(level):
    # ten sensors, 50 lags: 501 design columns, as in the anomaly job
    base = np.sin(2 * np.pi * np.arange(3000) / 288)
    X = level + np.column_stack([(k + 1) * base + rng.normal(0, 0.3, 3000) for k in range(10)])
    features = list(range(10))
    expected = plain_estimate(X, features, [0, 3, 9], "model-cv")
    estimate = intelligent_lookback_window(X, feature_columns=features, target_columns=[0, 3, 9], approach="model-cv")
    assert estimate == expected


def test_model_cv_on_hundreds_of_design_columns_picks_what_one_solve_per_order_picks():
    # sixteen sensors, 50 lags: 801 design columns
    noise = np.random.default_rng(11)
    base = np.sin(2 * np.pi * np.arange(4100) / 288)
    X = np.column_stack([(k + 1) * base + noise.normal(0, 0.3, 4100) for k in range(16)])
    features = list(range(16))
    expected = plain_estimate(X, features, [0, 5], "model-cv")
    assert intelligent_lookback_window(X, feature_columns=features, target_columns=[0, 5], approach="model-cv") \
        == expected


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


@pytest.mark.parametrize("approach", lookback.APPROACHES)
@pytest.mark.parametrize("value", [np.inf, -np.inf])
def test_an_infinite_reading_in_a_target_is_read_as_a_missing_one(approach, value):
    X = sample_sensors()[:400]
    X[150, 1] = value
    settings = dict(feature_columns=[0, 1, 2], target_columns=[0, 1], approach=approach)
    missing = X.copy()
    missing[150, 1] = np.nan
    assert np.isnan(intelligent_lookback_window(missing, **settings))
    assert np.isnan(intelligent_lookback_window(X, **settings))
    assert np.isnan(lookback.model_cv_reach(X, feature_columns=[0, 1, 2], target_columns=[0, 1]))
