"""The final model of a windowed estimator fitted on windows made for it: layouts, and the in-place
least-squares solve of a plain LinearRegression against scikit-learn's own fit."""
import pathlib
import re

import numpy as np
import pytest
import sklearn
from sklearn.linear_model import LinearRegression, Ridge
from sklearn.ensemble import ExtraTreesRegressor, GradientBoostingRegressor, RandomForestRegressor
from sklearn.multioutput import MultiOutputRegressor
from sklearn.tree import DecisionTreeRegressor

from vornik_ts_libs.zirv.estimators.utils import window_fits as wf
from vornik_ts_libs.zirv.transformers.preprocessing.ts_transformer import Flatten, LocalizedFlatten

PINNED_SKLEARN = re.search(r"^scikit-learn==(\S+)", (pathlib.Path(__file__).parents[2] / "requirements.txt").read_text(),
                           re.M).group(1)


def assert_as_scikit_learn(got, want, name):
    """The in-place solve repeats the pinned scikit-learn's operations, so its bits are that release's;
    later releases prepare the solve in another order, which moves the last bits."""
    if sklearn.__version__ == PINNED_SKLEARN:
        assert np.asarray(got).tobytes() == np.asarray(want).tobytes(), name
    else:
        np.testing.assert_allclose(got, want, rtol=1e-9, atol=1e-12, err_msg=name)

FLAT = Flatten(feature_col_index=[0], target_col_index=[0], lookback_win=2)


@pytest.mark.parametrize("steps, model, layout", [
    ([FLAT], LinearRegression(), (np.float64, "F")),
    ([FLAT], LinearRegression(copy_X=False, n_jobs=2), (np.float64, "F")),
    ([FLAT], DecisionTreeRegressor(max_depth=3), (np.float32, "F")),
    ([FLAT], GradientBoostingRegressor(), (np.float32, "F")),
    ([FLAT], MultiOutputRegressor(GradientBoostingRegressor()), (np.float32, "F")),
    ([FLAT], MultiOutputRegressor(Ridge()), None),
    ([FLAT], LinearRegression(fit_intercept=False), None),
    ([FLAT], LinearRegression(positive=True), None),
    ([FLAT], Ridge(), None),
    ([LocalizedFlatten(target_col_index=[0], lookback_win=2)], LinearRegression(), None),
    ([FLAT, FLAT], LinearRegression(), None),
], ids=["linear", "linear-other-settings", "tree", "boosting", "boosting-per-target", "ridge-per-target",
        "no-intercept", "positive", "ridge", "stacking-step", "two-steps"])
def test_window_layout_only_for_a_plain_flatten_and_a_model_that_gains(steps, model, layout):
    assert wf.window_layout(steps, model) == layout


def test_row_major_means_of_column_major_windows_are_those_of_numpy_bit_for_bit():
    rng = np.random.default_rng(5)
    X = rng.normal(size=(3 * wf.MEAN_BLOCK_ROWS + 17, 9)) * np.exp(rng.normal(size=(1, 9)) * 4) + 1e6
    got = wf._row_major_means(np.asfortranarray(X))
    assert got.tobytes() == X.mean(axis=0).tobytes()
    # the pairwise sums of a column-major array differ in the last bits: the blockwise sums matter
    assert np.asfortranarray(X).mean(axis=0).tobytes() != X.mean(axis=0).tobytes()


def _data(rows, columns, targets, seed=0):
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(rows, columns)) * rng.lognormal(size=columns) * 3 + rng.normal(size=columns) * 10
    y = X[:, :3] @ rng.normal(size=(3, max(targets, 1))) + rng.normal(size=(rows, max(targets, 1)))
    return X, (y[:, 0] if targets == 1 else y)


def _fits(X, y):
    plain = LinearRegression().fit(X.copy(), y.copy())
    windows = np.asfortranarray(X)
    return plain, wf.fit_on_windows(LinearRegression(), windows, y.copy()), windows


@pytest.mark.parametrize("rows, columns, targets", [(600, 40, 2), (601, 120, 1), (50, 80, 2)],
                         ids=["tall", "tall-one-target", "wide"])
def test_narrow_windows_are_solved_in_place_as_scikit_learn_solves_them(rows, columns, targets):
    X, y = _data(rows, columns, targets)
    plain, got, windows = _fits(X, y)
    for name in ("coef_", "intercept_", "rank_", "singular_", "n_features_in_"):
        assert_as_scikit_learn(getattr(got, name), getattr(plain, name), name)
    # LAPACK worked on the windows themselves: they hold its factors, not the caller's values
    assert not np.array_equal(windows, X)


def test_wide_well_conditioned_windows_take_the_normal_equations_to_the_same_coefficients(monkeypatch):
    monkeypatch.setattr(wf, "_gelsd_in_place", lambda *a: pytest.fail("the SVD-based solve ran"))
    X, y = _data(1500, wf.NORMAL_EQUATIONS_MIN_COLUMNS + 4, 2)
    plain, got, _ = _fits(X, y)
    scale = np.abs(plain.coef_).max()
    np.testing.assert_allclose(got.coef_, plain.coef_, rtol=0, atol=1e-12 * scale)
    np.testing.assert_allclose(got.intercept_, plain.intercept_, rtol=1e-12, atol=1e-12 * scale)
    np.testing.assert_allclose(got.predict(X), plain.predict(X), rtol=1e-12, atol=1e-12)
    assert got.rank_ == X.shape[1] and not hasattr(got, "singular_")


@pytest.mark.parametrize("spoil", ["repeated-column", "collinear-columns", "constant-column"])
def test_wide_ill_conditioned_windows_go_to_the_svd_based_solve(spoil):
    X, y = _data(1500, wf.NORMAL_EQUATIONS_MIN_COLUMNS + 4, 2, seed=2)
    if spoil == "repeated-column":
        X[:, 7] = X[:, 3]
    elif spoil == "collinear-columns":
        X[:, 7] = 2 * X[:, 3] - X[:, 5] + 1e-9 * X[:, 11]
    else:
        X[:, 7] = 4.0
    plain, got, _ = _fits(X, y)
    for name in ("coef_", "intercept_", "rank_", "singular_"):
        assert_as_scikit_learn(getattr(got, name), getattr(plain, name), name)


def _windows_with_spectrum(smallest, rows=900, seed=0):
    # wide windows whose centred singular values fall from 1 to 1e-3 relative to the largest, the last one
    # at `smallest`, around a level, so that centring matters
    columns = wf.NORMAL_EQUATIONS_MIN_COLUMNS + 4
    rng = np.random.default_rng(seed)
    U = rng.normal(size=(rows, columns))
    U, _ = np.linalg.qr(U - U.mean(axis=0))
    V, _ = np.linalg.qr(rng.normal(size=(columns, columns)))
    spectrum = np.geomspace(1.0, 1e-3, columns)
    spectrum[-1] = smallest
    X = 50 * (U * spectrum) @ V.T + 3 * rng.normal(size=columns)
    return X, X @ rng.normal(size=columns) + 0.1 * rng.normal(size=rows)


HAS_TOL = "tol" in LinearRegression().get_params()


@pytest.mark.skipif(not HAS_TOL, reason="this scikit-learn's LinearRegression has no tol")
@pytest.mark.parametrize("tol, smallest", [(1e-4, 1e-5), (1e-4, 3e-4), (1e-6, 5e-7), (1e-4, 1e-3)],
                         ids=["far-below-tol", "near-tol", "below-default-tol", "well-above-tol"])
def test_wide_windows_keep_the_singular_values_the_models_own_fit_keeps(tol, smallest):
    # the normal equations keep every direction: they must not serve where the model's own solve cuts one,
    # whether the installed release cuts at tol or at a multiple of the machine epsilon
    X, y = _windows_with_spectrum(smallest)
    plain = LinearRegression(tol=tol).fit(X.copy(), y.copy())
    got = wf.fit_on_windows(LinearRegression(tol=tol), np.asfortranarray(X), y.copy())
    assert got.rank_ == plain.rank_
    scale = np.abs(plain.coef_).max()
    np.testing.assert_allclose(got.coef_, plain.coef_, rtol=0, atol=1e-9 * scale)
    np.testing.assert_allclose(got.predict(X), plain.predict(X), rtol=1e-9, atol=1e-9)


@pytest.mark.skipif(not HAS_TOL, reason="this scikit-learn's LinearRegression has no tol")
def test_series_fit_cuts_the_singular_values_the_models_own_fit_cuts():
    # the smallest centred singular value of these windows lies at 7.77e-4 of the largest, the next ones
    # from 7.93e-4: a tol between them cuts one where the release cuts at tol
    A = _series()
    step = Flatten(feature_col_index=list(range(30)), target_col_index=[0, 1], lookback_win=10)
    X, y = step.transform(A)
    plain = LinearRegression(tol=7.85e-4).fit(X, y)
    model = LinearRegression(tol=7.85e-4)
    assert wf.fit_on_series(model, step, A) == X.shape[0]
    assert model.rank_ == plain.rank_
    np.testing.assert_allclose(model.predict(X), plain.predict(X), rtol=1e-9, atol=1e-9)


def test_a_nearly_repeated_column_is_kept_or_cut_as_the_models_own_fit_does():
    # one column a copy of another plus noise of 1e-8: releases that cut at a multiple of the machine
    # epsilon keep it, with large coefficients of opposite sign, one that cuts at tol drops it
    X, y = _data(500, 40, 1, seed=3)
    X[:, 7] = X[:, 3] + 1e-8 * np.random.default_rng(8).normal(size=500)
    plain, got, _ = _fits(X, y)
    assert got.rank_ == plain.rank_
    for name in ("coef_", "intercept_", "singular_"):
        assert_as_scikit_learn(getattr(got, name), getattr(plain, name), name)


def test_a_release_that_cuts_by_another_rule_gets_its_own_fit(monkeypatch, uncached):
    # probes that fit no known rule: the model's own fit serves, on the caller's windows
    uncached(wf._cut_off)
    monkeypatch.setattr(wf, "_probe_rank", lambda tol, smallest: 1)
    monkeypatch.setattr(wf, "_gelsd_in_place", lambda *a: pytest.fail("the in-place solve ran"))
    X, y = _data(300, 12, 2)
    windows = np.asfortranarray(X)
    want = LinearRegression().fit(windows.copy(order="F"), y)
    got = wf.fit_on_windows(LinearRegression(), windows, y)
    for name in ("coef_", "intercept_", "rank_", "singular_"):
        np.testing.assert_array_equal(getattr(got, name), getattr(want, name), name)


def test_the_installed_release_cuts_by_a_known_rule(uncached):
    uncached(wf._cut_off)
    cut = wf._cut_off(LinearRegression().get_params().get("tol"))
    assert cut is not None and cut((10, 3)) > 0


def test_parameters_the_model_refuses_are_refused():
    X, y = _data(60, 4, 1)
    with pytest.raises(ValueError, match="n_jobs"):
        LinearRegression(n_jobs="many").fit(X, y)
    with pytest.raises(ValueError, match="n_jobs"):
        wf.fit_on_windows(LinearRegression(n_jobs="many"), np.asfortranarray(X), y)


@pytest.mark.parametrize("windows, message", [
    (np.full((30, 4), np.nan, order="F"), "NaN"),
    (np.ones((30, 4), order="F"), "inconsistent numbers of samples"),
])
def test_linear_fit_refuses_bad_windows_as_scikit_learn_does(windows, message):
    y = np.ones(30 if message == "NaN" else 29)
    with pytest.raises(ValueError, match=message):
        wf.fit_on_windows(LinearRegression(), windows, y)


def test_other_models_and_layouts_get_their_own_fit(monkeypatch):
    calls = []
    monkeypatch.setattr(Ridge, "fit", lambda self, X, y: calls.append(X.flags.f_contiguous) or self)
    X, y = _data(100, 5, 1)
    wf.fit_on_windows(Ridge(), np.asfortranarray(X), y)
    monkeypatch.setattr(LinearRegression, "fit", lambda self, X, y: calls.append("row-major") or self)
    wf.fit_on_windows(LinearRegression(), X, y)
    assert calls == [True, "row-major"]


def _series(rows=1400, columns=30, seed=4):
    rng = np.random.default_rng(seed)
    steps = np.arange(rows)[:, None]
    return (np.arange(1, columns + 1) * np.sin(2 * np.pi * steps / 90) + rng.normal(0, 0.3, (rows, columns))
            + 0.1 * np.arange(columns))


def _plain_on_windows(step, A):
    X, y = step.transform(A)
    return LinearRegression().fit(X, y), X


def test_wide_series_fit_sums_its_normal_equations_over_blocks_of_windows(monkeypatch):
    import tracemalloc
    A = _series(6000)
    step = Flatten(feature_col_index=list(range(30)), target_col_index=[0, 1], lookback_win=10)
    plain, X = _plain_on_windows(step, A)
    # several blocks, the last one short: sums carried across blocks as over one matrix
    monkeypatch.setattr(wf, "SERIES_BLOCK_VALUES", 97 * X.shape[1])
    monkeypatch.setattr(wf, "_gelsd_in_place", lambda *a: pytest.fail("the SVD-based solve ran"))
    monkeypatch.setattr(Flatten, "windows", lambda *a, **kw: pytest.fail("the whole window matrix was made"))
    model = LinearRegression()
    tracemalloc.start()
    try:
        windows = wf.fit_on_series(model, step, A)
        _, peak = tracemalloc.get_traced_memory()
    finally:
        tracemalloc.stop()
    assert windows == X.shape[0] and peak < 0.5 * X.nbytes
    scale = np.abs(plain.coef_).max()
    np.testing.assert_allclose(model.coef_, plain.coef_, rtol=0, atol=1e-11 * scale)
    np.testing.assert_allclose(model.predict(X), plain.predict(X), rtol=1e-11, atol=1e-11)
    assert model.n_features_in_ == X.shape[1] and model.rank_ == X.shape[1] and not hasattr(model, "singular_")


@pytest.mark.parametrize("case", ["repeated-column", "narrow"])
def test_series_fit_without_settled_normal_equations_is_scikit_learns_own(case):
    A = _series()
    features = list(range(30))
    if case == "repeated-column":
        A[:, 5] = A[:, 4]
    else:
        features = [0, 1, 2]
    step = Flatten(feature_col_index=features, target_col_index=[0, 1], lookback_win=10)
    plain, X = _plain_on_windows(step, A)
    model = LinearRegression()
    assert wf.fit_on_series(model, step, A) == X.shape[0]
    for name in ("coef_", "intercept_", "rank_", "singular_", "n_features_in_"):
        assert_as_scikit_learn(getattr(model, name), getattr(plain, name), name)


def test_series_fit_with_a_missing_value_refuses_it_as_scikit_learn_does():
    A = _series()
    A[100, 3] = np.nan
    step = Flatten(feature_col_index=list(range(30)), target_col_index=[0, 1], lookback_win=10)
    with pytest.raises(ValueError, match="Input X contains NaN"):
        wf.fit_on_series(LinearRegression(), step, A)


def test_series_fit_of_other_models_gets_their_windows_in_their_layout(monkeypatch):
    seen = []
    monkeypatch.setattr(DecisionTreeRegressor, "fit", lambda self, X, y: seen.append((X.dtype, X.shape)) or self)
    A = _series(200, 4)
    step = Flatten(feature_col_index=[0, 1, 2, 3], target_col_index=[0], lookback_win=5)
    assert wf.fit_on_series(DecisionTreeRegressor(), step, A) == 195
    assert seen == [(np.float32, (195, 20))]


def _joined_stretches(A, cuts):
    """Rows of ``A`` with the rows between each pair of ``cuts`` left out, joined end to end, the lengths
    of the stretches and the stretches."""
    kept = np.ones(A.shape[0], bool)
    for start, end in cuts:
        kept[start:end] = False
    edges = np.flatnonzero(np.diff(np.r_[0, kept.astype(np.int8), 0]))
    stretches = list(zip(edges[::2], edges[1::2]))
    return np.vstack([A[a:b] for a, b in stretches]), [b - a for a, b in stretches], stretches


@pytest.mark.parametrize("lengths, windows, inside", [
    ([10], 8, [True] * 8),
    ([4, 6], 8, [True, True, False, False, True, True, True, True]),  # windows of three rows
    ([4, 6], 9, [True, True, True, False, True, True, True, True, True]),  # of two rows
    ([2, 2, 6], 7, [False, False, False, False, True, True, True]),  # stretches shorter than a window
])
def test_the_windows_inside_one_stretch(lengths, windows, inside):
    np.testing.assert_array_equal(wf.inside_stretches(lengths, windows), inside)


@pytest.mark.parametrize("block_windows", [97, 10_000], ids=["blocks", "one-block"])
def test_wide_series_fit_within_stretches_is_the_fit_on_their_windows_alone(monkeypatch, block_windows):
    A = _series(6000)
    step = Flatten(feature_col_index=list(range(30)), target_col_index=[0, 1], lookback_win=10)
    # the second cut leaves a stretch whose windows fill no block: a block of none
    rows, lengths, stretches = _joined_stretches(A, [(1000, 1200), (3000, 3011), (3500, 4000)])
    parts = [step.transform(A[a:b]) for a, b in stretches]
    X, y = np.vstack([part for part, _ in parts]), np.vstack([targets for _, targets in parts])
    plain = LinearRegression().fit(X, y)
    monkeypatch.setattr(wf, "SERIES_BLOCK_VALUES", block_windows * X.shape[1])
    monkeypatch.setattr(wf, "_gelsd_in_place", lambda *a: pytest.fail("the SVD-based solve ran"))
    monkeypatch.setattr(Flatten, "windows", lambda *a, **kw: pytest.fail("the whole window matrix was made"))
    model = LinearRegression()
    with wf.windows_inside(lengths):
        assert wf.fit_on_series(model, step, rows) == X.shape[0]
    np.testing.assert_allclose(model.coef_, plain.coef_, rtol=0, atol=1e-11 * np.abs(plain.coef_).max())
    np.testing.assert_allclose(model.intercept_, plain.intercept_, rtol=1e-11, atol=1e-11)


@pytest.mark.parametrize("block_values", [wf.SERIES_BLOCK_VALUES, 7 * 4 * 6], ids=["one-block", "blocks"])
def test_series_fit_within_stretches_gives_other_models_their_windows_in_their_layout(monkeypatch, block_values):
    seen = []
    monkeypatch.setattr(DecisionTreeRegressor, "fit", lambda self, X, y: seen.append((X, y)) or self)
    # blocks of seven windows: the runs of kept windows are made a few windows at a time
    monkeypatch.setattr(wf, "SERIES_BLOCK_VALUES", block_values)
    A = _series(200, 4)
    step = Flatten(feature_col_index=[0, 1, 2, 3], target_col_index=[0], lookback_win=5)
    rows, lengths, stretches = _joined_stretches(A, [(60, 90)])
    with wf.windows_inside(lengths):
        assert wf.fit_on_series(DecisionTreeRegressor(), step, rows) == 160
    (X, y), = seen
    parts = [step.transform(A[a:b]) for a, b in stretches]
    assert X.dtype == np.float32 and X.flags.f_contiguous
    np.testing.assert_array_equal(X, np.vstack([part for part, _ in parts]).astype(np.float32))
    np.testing.assert_array_equal(np.ravel(y), np.concatenate([np.ravel(targets) for _, targets in parts]))
    # outside the block every window is kept again
    assert wf.fit_on_series(DecisionTreeRegressor(), step, rows) == rows.shape[0] - 5


def test_stretches_too_short_for_a_window_leave_the_model_its_own_refusal():
    step = Flatten(feature_col_index=[0, 1], target_col_index=[0], lookback_win=5)
    with wf.windows_inside([4, 4, 4]), pytest.raises(ValueError, match="0 sample"):
        wf.fit_on_series(DecisionTreeRegressor(), step, _series(12, 2))


def test_stretches_that_are_not_the_rows_of_the_series_are_refused():
    step = Flatten(feature_col_index=[0, 1], target_col_index=[0], lookback_win=5)
    with wf.windows_inside([50, 40]), pytest.raises(ValueError, match="hold 90 rows, but the series has 100"):
        wf.fit_on_series(LinearRegression(), step, _series(100, 2))


def _boosting_per_target():
    return MultiOutputRegressor(GradientBoostingRegressor(n_estimators=5, max_depth=3, subsample=0.5, random_state=0))


@pytest.mark.parametrize("make", [lambda: DecisionTreeRegressor(max_depth=5, random_state=0),
                                  lambda: RandomForestRegressor(n_estimators=5, max_depth=4, random_state=0),
                                  _boosting_per_target],
                         ids=["tree", "forest", "boosting-per-target"])
def test_prediction_a_block_of_windows_at_a_time_is_that_of_the_whole_matrix(monkeypatch, make):
    A = _series(1500, 12)
    step = Flatten(feature_col_index=list(range(12)), target_col_index=[0, 1], lookback_win=8)
    X, y = step.fit(A).transform(A)
    model = make().fit(X, y)
    whole = model.predict(X)
    blocks, own = [], type(model).predict
    monkeypatch.setattr(type(model), "predict", lambda self, W: blocks.append(W.shape[0]) or own(self, W))
    monkeypatch.setattr(wf, "PREDICT_BLOCK_VALUES", 101 * X.shape[1])
    got = wf.predict_on_series(model, [step], A)
    assert got.tobytes() == whole.tobytes()
    assert blocks == [101] * (X.shape[0] // 101) + [X.shape[0] % 101]


def test_boosting_per_target_is_fitted_on_float32_windows_alone_and_forecasts_as_on_float64_ones():
    # each model per target would convert a float64 window matrix to float32 once more
    import tracemalloc
    A = _series(2000, 30)
    step = Flatten(feature_col_index=list(range(30)), target_col_index=[0, 1, 2], lookback_win=10)
    X, y = step.fit(A).transform(A)
    plain = _boosting_per_target().fit(X, y)
    model = _boosting_per_target()
    tracemalloc.start()
    try:
        wf.fit_on_series(model, step, A)
        _, peak = tracemalloc.get_traced_memory()
    finally:
        tracemalloc.stop()
    assert peak < 0.75 * X.nbytes
    assert wf.predict_on_series(model, [step], A).tobytes() == plain.predict(X).tobytes()


def test_prediction_by_blocks_only_for_a_plain_flatten_and_a_row_by_row_model():
    A = _series(200, 4)
    step = Flatten(feature_col_index=[0, 1], target_col_index=[0], lookback_win=3)
    X, y = step.fit(A).transform(A)
    from sklearn.neighbors import KNeighborsRegressor
    assert wf.predict_on_series(KNeighborsRegressor().fit(X, y), [step], A) is None
    # a product with a block of windows may round otherwise than with all of them
    assert wf.predict_on_series(LinearRegression().fit(X, y), [step], A) is None
    assert wf.predict_on_series(DecisionTreeRegressor().fit(X, y), [step, step], A) is None


@pytest.mark.parametrize("forest", [RandomForestRegressor, ExtraTreesRegressor])
def test_a_forest_drawing_more_rows_per_tree_than_there_are_windows_draws_them_all(forest):
    # the search's forests are sized for all rows, then fitted on fewer (the rows before its holdout,
    # a detector's held-out blocks): a count above the windows there is all of them, not a failure
    rng = np.random.default_rng(3)
    X, y = rng.normal(size=(40, 6)), rng.normal(size=40)
    settings = dict(n_estimators=5, bootstrap=True, random_state=0)
    model = forest(max_samples=50, **settings)
    wf.fit_on_windows(model, X.copy(), y)
    whole = forest(max_samples=None, **settings).fit(X, y)
    assert model.predict(X).tobytes() == whole.predict(X).tobytes()
    assert model.get_params()["max_samples"] == 50  # a later fit on more windows draws 50 again
    fewer = forest(max_samples=30, **settings).fit(X, y)
    assert wf.fit_on_windows(forest(max_samples=30, **settings), X.copy(), y).predict(X).tobytes() \
        == fewer.predict(X).tobytes()
