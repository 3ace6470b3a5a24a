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


def plain_fold_errors(columns, target, orders):
    max_p = max(orders)
    design = plain_lag_design(columns, max_p)
    # contiguous, as the library reads it: products with a strided column round otherwise, and on readings
    # whose errors of several orders lie within rounding of each other that picks another order
    y = np.ascontiguousarray(target[max_p:])
    fold = y.shape[0] // 4
    errors = dict.fromkeys(orders, 0.0)
    for f in range(1, 4):
        train, test = slice(0, f * fold), slice(f * fold, (f + 1) * fold)
        gram, cross = design[train].T @ design[train], design[train].T @ y[train]
        for p in orders:
            idx = [0] + [1 + c * max_p + k for c in range(columns.shape[1]) for k in range(p)]
            coef = np.linalg.lstsq(gram[np.ix_(idx, idx)], cross[idx], rcond=None)[0]
            errors[p] += float(np.mean((design[test][:, idx] @ coef - y[test]) ** 2))
    return errors


def plain_cv_order(columns, target, orders):
    if (target.shape[0] - max(orders)) // 4 < 2:
        return np.nan
    errors = plain_fold_errors(columns, target, orders)
    return min(errors, key=errors.get)


def unit_free(data):
    """Each column brought by a power of two to a largest magnitude in [1/2, 1), then centred and divided by
    its spread; a constant column becomes zeros. The validation approach reads its columns so."""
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
# Data sets. "fast": the shared factor decides; otherwise the design is degenerate, some orders may
# lose small singular values in the per-order solves, or errors lie within rounding of each other,
# and some orders are solved on their own, as before.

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
    # readings of 1,000 varying by 1: least squares on the readings as they are cut most lags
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


DATA = [
    ("var-system", var_system(), True),
    ("noisy-daily-sensors", noisy_daily_sensors(), True),
    ("random-walks", np.cumsum(rng.normal(size=(N, 3)), axis=0), True),
    ("integer-levels", rng.integers(0, 4, size=(N, 3)).astype(float), True),
    ("bundled-sample", sample_sensors(), True),
    ("noise-free-sine", np.column_stack([np.sin(2 * np.pi * T / 37), np.cos(2 * np.pi * T / 37)]), False),
    ("far-from-zero", far_from_zero(), True),
    ("duplicated-column", duplicated_column(), False),
    # readings far from zero: the raw Gram matrices are nearly singular along the common level
    ("sensors-around-50", sensors(1, N, 4, 50.0), True),
    ("six-sensors-around-50", sensors(2, 2000, 6, 50.0), True),
    ("two-sensors-around-5", sensors(3, 800, 2, 5.0), True),
    ("var-system-around-50", 50 + var_system(), True),
    ("random-walks-around-100", 100 + np.cumsum(rng.normal(size=(N, 3)), axis=0), True),
    ("white-noise-around-50", 50 + rng.normal(size=(N, 3)), True),
    ("sensors-around-500", sensors(4, N, 4, 500.0), True),
    ("near-duplicate-columns-around-30", near_duplicate_columns(), False),
    ("nearly-noise-free-sine-around-50",
     50 + np.column_stack([np.sin(2 * np.pi * T / 37) + rng.normal(0, 1e-6, N), np.cos(2 * np.pi * T / 37)]), False),
]


@pytest.fixture
def forbid_per_order_solves(monkeypatch):
    """Makes the per-order least-squares reading fail: the shared factor must decide."""

    def plain(*args):
        raise AssertionError("the shared factor should have decided")

    return lambda: monkeypatch.setattr(lookback, "_plain_fold_errors", plain)


@pytest.mark.parametrize("X, fast", [(X, fast) for _, X, fast in DATA], ids=[name for name, _, _ in DATA])
def test_validation_estimates_equal_the_plain_reading(forbid_per_order_solves, X, fast):
    features, targets = list(range(X.shape[1])), [0, 1]
    expected = plain_estimate(X, features, targets, "model-cv")
    if fast:
        forbid_per_order_solves()
    assert intelligent_lookback_window(X, feature_columns=features, target_columns=targets, approach="model-cv") \
        == expected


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
    # tiny readings underflowed, and least squares cut their lags against the intercept's ones
    assert [intelligent_lookback_window(X * unit, **settings) for unit in (1e-300, 1e-20, 1e-9, 1e9, 1e300)] \
        == [expected] * 5


UNIT_DATA = {
    "bundled-sample": sample_sensors()[:1000],
    "far-from-zero": next(X for name, X, _ in DATA if name == "far-from-zero"),
    # a millionth of the level: least squares on the readings as they are cut most lags
    "sensors-around-1e6": sensors(9, N, 2, 1e6),
}


@pytest.mark.parametrize("approach", ["aic", "bic", "model-cv"])
@pytest.mark.parametrize("name", list(UNIT_DATA))
def test_least_squares_estimates_are_the_same_in_every_unit(name, approach):
    # a cut-off relative to the intercept's column of ones kept other lags of the same readings in
    # another unit, between powers of two as well as beyond them
    X = UNIT_DATA[name]
    columns = list(range(X.shape[1]))
    settings = dict(feature_columns=columns, target_columns=columns, approach=approach)
    units = [2.0 ** -8, 1e-3, 1.0, 3.7, 1e3, 2.0 ** 17, 1e-300, 1e300]
    estimates = [intelligent_lookback_window(X * unit, **settings) for unit in units]
    assert estimates == [estimates[2]] * len(units), dict(zip(units, estimates))


def design_fold_errors(columns, target, orders):
    """The validation errors of each order from least squares on each fold's design rows (not their
    Gram matrix): accurate to many digits on readings a thousand times their spread from zero."""
    max_p = max(orders)
    design = plain_lag_design(columns, max_p)
    y = target[max_p:]
    fold = y.shape[0] // 4
    errors = dict.fromkeys(orders, 0.0)
    for f in range(1, 4):
        train, test = slice(0, f * fold), slice(f * fold, (f + 1) * fold)
        for p in orders:
            idx = [0] + [1 + c * max_p + k for c in range(columns.shape[1]) for k in range(p)]
            coef = np.linalg.lstsq(design[train][:, idx], y[train], rcond=None)[0]
            errors[p] += float(np.mean((design[test][:, idx] @ coef - y[test]) ** 2))
    return errors


@pytest.mark.parametrize("name", ["bundled-sample", "far-from-zero"])
def test_model_cv_is_the_order_of_least_validation_error(name):
    # far from zero the per-order solves on the readings as they were cut the lags beyond the seventh,
    # where the least error lies at the nineteenth
    X = UNIT_DATA[name]
    columns = list(range(X.shape[1]))
    orders = range(1, int(min(50, (X.shape[0] - 1) // (5 * len(columns)))) + 1)
    errors = [design_fold_errors(X, X[:, t], orders) for t in (0, 1)]
    expected = max(min(e, key=e.get) for e in errors)
    assert intelligent_lookback_window(X, feature_columns=columns, target_columns=[0, 1], approach="model-cv") \
        == expected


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
def test_model_cv_reads_wide_designs_like_the_plain_reading(forbid_per_order_solves, level):
    # ten sensors, 50 lags: 501 design columns, as in the anomaly job
    base = np.sin(2 * np.pi * np.arange(3000) / 288)
    X = level + np.column_stack([(k + 1) * base + rng.normal(0, 0.3, 3000) for k in range(10)])
    features = list(range(10))
    expected = plain_estimate(X, features, [0, 3, 9], "model-cv")
    if level == 0:
        forbid_per_order_solves()
    estimate = intelligent_lookback_window(X, feature_columns=features, target_columns=[0, 3, 9], approach="model-cv")
    assert estimate == expected


def test_model_cv_reads_designs_of_hundreds_of_columns_like_the_plain_reading(forbid_per_order_solves):
    # sixteen sensors, 50 lags: 801 design columns, where the fold Gram matrices come from the lag
    # structure and the largest ratio of test to training sums of squares from a confirmed estimate
    noise = np.random.default_rng(11)
    base = np.sin(2 * np.pi * np.arange(4100) / 288)
    X = np.column_stack([(k + 1) * base + noise.normal(0, 0.3, 4100) for k in range(16)])
    features = list(range(16))
    expected = plain_estimate(X, features, [0, 5], "model-cv")
    forbid_per_order_solves()
    assert intelligent_lookback_window(X, feature_columns=features, target_columns=[0, 5], approach="model-cv") \
        == expected


@pytest.mark.parametrize(
    "columns, lags, start, stop, level",
    [(1, 1, 0, 40, 0.0), (3, 7, 0, 120, 0.0), (4, 12, 30, 400, 50.0), (6, 50, 100, 700, 0.0), (2, 50, 0, 60, 1e3)],
)
def test_lag_gram_is_the_product_of_the_lag_rows(columns, lags, start, stop, level):
    # the blocks come from the first block row and the rows that enter and leave: a wrong row or lag
    # in either shows as an error of the size of the entries
    X = level + np.random.default_rng(lags).normal(size=(lags + stop + 5, columns))
    rows = lookback._lag_major_rows(X, lags, start, stop)
    gram = lookback._lag_gram(X, lags, start, stop)
    product = rows.T @ rows
    scale = np.sqrt(np.outer(np.diag(product), np.diag(product)))
    assert np.all(np.abs(gram - product) <= 64 * np.finfo(float).eps * scale)


def clustered(size, top, seed):
    # a symmetric matrix whose largest eigenvalues lie close together, the hardest case for Lanczos
    q, _ = np.linalg.qr(np.random.default_rng(seed).normal(size=(size, size)))
    values = np.linspace(0.0, 1.0, size)
    values[-len(top):] = top
    return (q * values) @ q.T


@pytest.mark.parametrize(
    "matrix",
    [
        clustered(300, [7.0], 1),
        clustered(300, [5.0, 5.0 + 1e-9, 5.0 + 2e-9], 2),
        clustered(200, [1e-12], 3),
        -clustered(120, [3.0], 4) - np.eye(120),
        clustered(40, [2.0], 5),
        np.zeros((100, 100)),
    ],
    ids=["separated", "three-nearly-equal", "tiny", "negative-definite", "small", "zero"],
)
def test_largest_eigenvalue_lies_just_above_the_decomposition(matrix):
    # from above, within the decompositions' own rounding, and raised by no more than a millionth
    exact = np.linalg.eigvalsh(matrix)[-1]
    rounding = 1e-12 * np.abs(matrix).max(initial=0.0)
    found = lookback._largest_eigenvalue(np.tril(matrix))
    assert exact - rounding <= found <= exact + 2e-6 * abs(exact) + rounding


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


@pytest.mark.parametrize(
    "X",
    [var_system(), sensors(1, N, 4, 50.0), sensors(7, N, 4, 100.0), far_from_zero(), near_duplicate_columns()],
    ids=["var-system", "sensors-around-50", "sensors-around-100", "far-from-zero", "near-duplicate-columns"],
)
def test_fold_bounds_hold_every_orders_plain_error(X):
    orders = range(1, 51)
    low, high = lookback._fold_bounds(X, X[:, :2], list(orders))
    plain = [plain_fold_errors(X, X[:, t], orders) for t in (0, 1)]
    errors = np.array([[plain[t][p] for t in (0, 1)] for p in orders])
    assert np.all(low <= errors)
    assert np.all(errors <= high)


def test_model_cv_reads_centred_columns_where_raw_ones_come_near_the_cut_off(forbid_per_order_solves):
    # readings around 100: the raw Gram matrices of the higher orders come within reach of the per-order
    # solves' cut-off, where the bounds leave the order to the per-order reading; centred and scaled, as
    # the approach reads them, the shared factor decides every order alone
    X = sensors(7, N, 4, 100.0)
    low, high = lookback._fold_bounds(X, X[:, [1]], list(range(1, 51)))
    assert np.sum(np.isneginf(low) & np.isposinf(high)) >= 10
    expected = plain_estimate(X, [0, 1, 2, 3], [1], "model-cv")
    forbid_per_order_solves()
    assert intelligent_lookback_window(X, feature_columns=[0, 1, 2, 3], target_columns=[1], approach="model-cv") \
        == expected


# ---------------------------------------------------------------------------------------------
# The fold bounds term by term: each case below is one on which the bounds miss the plain reading's
# error of some order once one of their terms is left out.


def rounding_allowance(m):
    """The rounding allowance of a fold of m training rows, in unit roundoffs."""
    empty = np.zeros((1, 1))
    fold = lookback._Fold(empty, None, None, np.zeros(1), empty, empty, None, None, None, None, m, [])
    return fold.rounding / (np.finfo(float).eps / 2)


def test_this_blas_sums_gram_entries_within_the_rounding_allowance():
    # long runs of equal readings: summed row by row, the rounding errors of such a column all lean
    # one way and grow with m; summed in runs of at most _PANEL rows, as optimised BLAS do, they stay
    # within the allowance the fold bounds take
    from fractions import Fraction

    m = 2 ** 17
    unit = Fraction(np.finfo(float).eps / 2)
    allowance = rounding_allowance(m)
    for value in (0.1, 1 / 3, 1000.1):
        a = np.column_stack([np.full(m, value), np.full(m, value * 1.0000001)])
        exact = [[Fraction(a[0, i]) * Fraction(a[0, j]) * m for j in range(2)] for i in range(2)]
        gram = a.T @ a
        measured = max(abs(Fraction(gram[i, j]) - exact[i][j]) / (exact[i][j] * unit) for i in range(2) for j in range(2))
        row_by_row = abs(Fraction(np.cumsum(a[:, 0] * a[:, 0])[-1]) - exact[0][0]) / (exact[0][0] * unit)
        # the case tells the two kinds of summation apart
        assert row_by_row > allowance
        assert measured <= allowance, (
            f"this BLAS rounds a Gram product of {m} rows by {float(measured):.0f} unit roundoffs, more than the "
            f"{allowance:.0f} the fold bounds allow: it does not sum in runs of at most {lookback._PANEL} rows, "
            "and the model-cv shortcut's bounds do not hold with it")


def sine_around(level, period, noise, rows, seed):
    # a nearly noise-free cycle far from zero: the errors of the higher orders are mostly rounding
    t = np.arange(rows)
    return level + np.sin(2 * np.pi * t / period)[:, None] + np.random.default_rng(seed).normal(0, noise, (rows, 1))


def cycles_around(level, period, rows, amplitudes=(1.0,)):
    # noise-free cycles: two lags fit them exactly, so every error from order 2 on is the reading's rounding
    t = 2 * np.pi * np.arange(rows) / period
    return level + np.column_stack([a * (np.sin(t) if i % 2 == 0 else np.cos(t)) for i, a in enumerate(amplitudes)])


def alternating(low, high, rows):
    # one lag fits it exactly, and its Gram entries are sums of long runs of the same few products,
    # whose rounding leans one way: the plain errors of order 1 are rounding beyond what the
    # decomposition's own error allows, within what the test above finds this BLAS keeps to
    return np.where(np.arange(rows) % 2 == 0, low, high)[:, None]


TERM_CASES = [
    ("sine-around-169", lambda: sine_around(169.0, 19.12, 3e-6, 200, 10), 18),
    ("sine-around-636", lambda: sine_around(635.6, 57.23, 1.4e-9, 1600, 2), 28),
    # the rounding allowance (with the decomposition's error alone the upper bound of order 1 falls
    # below the plain error) and kappa
    ("alternating-readings", lambda: alternating(1.0, 1.2, 4000), 1),
    # the upper bound's square term |B d|^2 <= kappa^2 |G^-1| |f - E(c + d)|^2, the lower bound's
    # cross term, and kappa
    ("noise-free-cycle-around-30", lambda: cycles_around(30.0, 40.0, 60), 3),
    # the upper bound's cross term 2 |v| |f - E(c + d)| beside the square term
    ("noise-free-cycle-around-100", lambda: cycles_around(100.0, 50.0, 100), 3),
    # the coefficients' share of the Gram matrix's error, gamma trace(G) |c|, in the uncut bounds
    ("two-noise-free-cycles-around-300", lambda: cycles_around(300.0, 5.2, 80, (1.0, 50.0)), 9),
]


@pytest.mark.parametrize("make, max_p", [(make, max_p) for _, make, max_p in TERM_CASES],
                         ids=[name for name, _, _ in TERM_CASES])
def test_fold_bounds_hold_on_the_cases_each_term_is_needed_for(make, max_p):
    X = make()
    targets = list(range(min(2, X.shape[1])))
    orders = range(1, max_p + 1)
    low, high = lookback._fold_bounds(X, X[:, targets], list(orders))
    plain = [plain_fold_errors(X, X[:, t], orders) for t in targets]
    errors = np.array([[plain[t][p] for t in targets] for p in orders])
    assert np.all(low <= errors)
    assert np.all(errors <= high)
