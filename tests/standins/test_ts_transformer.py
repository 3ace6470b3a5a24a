import pickle
import re
import threading

import numpy as np
import pytest
from sklearn.base import clone
from sklearn.linear_model import LinearRegression

from vornik_ts_libs.deps.zirv.preprocessing import ts_transformer as deps_ts
from vornik_ts_libs.zirv.transformers.feature_engineering.base import TargetTransformer
from vornik_ts_libs.zirv.transformers.preprocessing.ts_transformer import (
    DifferenceFlatten,
    DifferenceFlattenX,
    DifferenceNormalizedFlatten,
    Flatten,
    LocalizedFlatten,
    LocalizedFlattenX,
    NormalizedFlatten,
)

STACKED = [DifferenceFlatten, DifferenceFlattenX, LocalizedFlatten, LocalizedFlattenX, NormalizedFlatten,
           DifferenceNormalizedFlatten]
ALL = [Flatten] + STACKED


@pytest.fixture
def ramp():
    """Column 0 is 0..5; column 1 is 0, 10, 40, 90, ... (10 * i**2)."""
    i = np.arange(6.0)
    return np.c_[i, 10 * i ** 2]


def make(cls, **kw):
    settings = dict(feature_col_index=[0], target_col_index=[0], lookback_win=2, pred_win=2)
    settings.update(kw)
    return cls(**settings)


@pytest.mark.parametrize("cls, X_rows, y_rows", [
    (Flatten, [[0, 1], [1, 2], [2, 3]], [[2, 3], [3, 4], [4, 5]]),
    (DifferenceFlatten, [[1], [1], [1]], [[1, 1], [1, 1], [1, 1]]),
    (LocalizedFlatten, [[-0.5, 0.5]] * 3, [[1.5, 2.5]] * 3),
    (NormalizedFlatten, [[-1, 1]] * 3, [[3, 5]] * 3),
], ids=lambda v: getattr(v, "__name__", ""))
def test_transform_layout_single_series(ramp, cls, X_rows, y_rows):
    Xw, yw = make(cls).fit_transform(ramp)
    np.testing.assert_allclose(Xw, X_rows)
    np.testing.assert_allclose(yw, y_rows)


def test_flatten_layout_two_targets_step_major(ramp):
    Xw, yw = Flatten(feature_col_index=[0, 1], target_col_index=[0, 1], lookback_win=2,
                     pred_win=2).fit_transform(ramp)
    # n - M - p + 1 = 3 windows; X: lags of column 0, then lags of column 1.
    np.testing.assert_allclose(Xw[0], [0, 1, 0, 10])
    # y: step 0 of both targets, then step 1 of both targets.
    np.testing.assert_allclose(yw[0], [2, 40, 3, 90])
    assert Xw.shape == (3, 4) and yw.shape == (3, 4)


def test_flatten_per_column_lookback_and_look_ahead(ramp):
    A = np.c_[ramp, 100 + np.arange(6.0)]
    Xw, yw = Flatten(feature_col_index=[0, 1], target_col_index=[0], lookback_win=[3, 1], pred_win=1,
                     look_ahead_fcol_index=[2]).fit_transform(A)
    # window 0: rows 0..2 of column 0, row 2 of column 1, column 2 on the future row 3.
    np.testing.assert_allclose(Xw[0], [0, 1, 2, 40, 103])
    np.testing.assert_allclose(yw, [3, 4, 5])


def test_stacked_rows_hold_targets_of_a_window_consecutively(ramp):
    Xw, yw = LocalizedFlatten(target_col_index=[0, 1], lookback_win=2, pred_win=1).fit_transform(ramp)
    assert Xw.shape == (8, 2) and yw.shape == (8,)
    # rows 2, 3 are targets 0, 1 of window 1 (history rows 1, 2; future row 3).
    np.testing.assert_allclose(Xw[2:4], [[-0.5, 0.5], [-15, 15]])
    np.testing.assert_allclose(yw[2:4], [3 - 1.5, 90 - 25])


@pytest.mark.parametrize("cls", [LocalizedFlattenX, DifferenceFlattenX])
@pytest.mark.parametrize("features, targets", [([-1], [2]), ([2], [-1]), ([-1, 0], [2])])
def test_exogenous_variants_read_a_column_however_its_position_is_spelt(cls, features, targets):
    A = np.arange(30, dtype=float).reshape(10, 3) ** 1.5
    spelt = cls(feature_col_index=features, target_col_index=targets, lookback_win=3).transform(A)
    plain = cls(feature_col_index=[f % 3 for f in features], target_col_index=[t % 3 for t in targets],
                lookback_win=3).transform(A)
    for got, expected in zip(spelt, plain):
        np.testing.assert_array_equal(got, expected)


def test_exogenous_variants_append_shared_history_and_look_ahead(ramp):
    A = np.c_[ramp, 100 + 2 * np.arange(6.0)]
    Xw, yw = DifferenceFlattenX(feature_col_index=[0, 1], target_col_index=[0], lookback_win=3, pred_win=2,
                                look_ahead_fcol_index=[2]).fit_transform(A)
    # own differences (2), differences of exogenous column 1 (2), look-ahead differences (2).
    np.testing.assert_allclose(Xw[0], [1, 1, 10, 30, 2, 2])
    np.testing.assert_allclose(yw[0], [1, 1])
    Xl, _ = LocalizedFlattenX(feature_col_index=[0, 1], target_col_index=[0], lookback_win=3, pred_win=1,
                              look_ahead_fcol_index=[2]).fit_transform(A)
    np.testing.assert_allclose(Xl[0], [-1, 0, 1, -50 / 3, -20 / 3, 70 / 3, 106 - 102])


@pytest.mark.parametrize("cls", STACKED, ids=lambda c: c.__name__)
@pytest.mark.parametrize("pred_win", [1, 3])
def test_inverse_transform_restores_true_targets(cls, pred_win):
    rng = np.random.default_rng(1)
    A = np.c_[np.cumsum(rng.normal(size=20)), np.cumsum(rng.normal(size=20)) + 50, rng.normal(size=20)]
    step = cls(feature_col_index=[0, 1], target_col_index=[0, 1], lookback_win=4, pred_win=pred_win)
    Xw, yw = step.fit_transform(A)
    n_windows = 20 - 4 - pred_win + 1
    assert Xw.shape[0] == n_windows * 2
    truth = np.stack([A[4 + h: 4 + h + n_windows, :2] for h in range(pred_win)], axis=2)  # (R, t, p)
    back = step.inverse_transform(yw)
    assert back.shape == yw.shape
    np.testing.assert_allclose(back.reshape(n_windows, 2, pred_win), truth)
    if pred_win == 1:  # the (R, t) layout estimators pass for single-step predictions
        np.testing.assert_allclose(step.inverse_transform(yw.reshape(-1, 2)), truth[:, :, 0])


@pytest.mark.parametrize("cls", STACKED, ids=lambda c: c.__name__)
def test_threads_sharing_a_step_each_decode_with_their_own_windows(cls):
    rng = np.random.default_rng(2)
    A = np.c_[np.cumsum(rng.normal(size=20)), np.cumsum(rng.normal(size=20)) + 50, rng.normal(size=20)]
    step = cls(feature_col_index=[0, 1], target_col_index=[0, 1], lookback_win=4, pred_win=1).fit(A)
    inputs = [A, A + 100.0]  # as many windows, another level
    alone = []
    for rows in inputs:
        _, yw = step.transform(rows)
        alone.append(step.inverse_transform(yw))
    # each thread encodes, waits until the other has encoded too, then decodes
    both_encoded = threading.Barrier(2)
    got = [None, None]

    def work(k):
        _, yw = step.transform(inputs[k])
        both_encoded.wait(timeout=60)
        got[k] = step.inverse_transform(yw)

    threads = [threading.Thread(target=work, args=(k,)) for k in range(2)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    for k in range(2):
        np.testing.assert_allclose(got[k], alone[k])
    # a thread that never encoded has nothing to decode with
    outside = []
    thread = threading.Thread(target=lambda: outside.append(pytest.raises(ValueError, step.inverse_transform, [1.0])))
    thread.start()
    thread.join()
    assert "needs the windows of a transform call" in str(outside[0].value)


def test_prediction_time_window_forecasts_appended_rows():
    # The forecast input: the last M observations followed by p placeholder rows is one window.
    series = np.arange(10.0).reshape(-1, 1)
    step = DifferenceFlatten(target_col_index=[0], lookback_win=3, pred_win=2)
    Xw, yw = step.fit_transform(series)
    model = LinearRegression().fit(Xw, yw)
    Xk = np.vstack([series[-3:], np.zeros((2, 1))])
    Xt, _ = step.transform(Xk)
    assert Xt.shape == (1, 2)
    np.testing.assert_allclose(step.inverse_transform(model.predict(Xt)), [[10, 11]])
    # Flatten: same rule, one row per window.
    flat = Flatten(target_col_index=[0], lookback_win=3, pred_win=1)
    Xf, yf = flat.fit_transform(series)
    Xt, _ = flat.transform(np.vstack([series[-3:], [[0.0]]]))
    np.testing.assert_allclose(LinearRegression().fit(Xf, yf).predict(Xt), [10])


@pytest.mark.parametrize("cls", [NormalizedFlatten, DifferenceNormalizedFlatten])
@pytest.mark.parametrize("step", [0.1, 1.0])
def test_normalised_windows_of_rounding_noise_forecast_like_exact_ones(cls, step):
    # the window's values (or its steps) differ only in the last bits: no spread to divide by
    from vornik_ts_libs.zirv.estimators.time_series.models.zirv_estimators import ZIRVTimeSeriesEstimator

    series = (step * np.arange(60.0) + 3.0).reshape(-1, 1)
    model = ZIRVTimeSeriesEstimator([("w", cls(target_col_index=[0], lookback_win=3, pred_win=2)),
                                     ("lr", LinearRegression())], [0], [0], lookback_win=3, pred_win=2).fit(series)
    for end in (20, 37):
        np.testing.assert_allclose(np.ravel(model.predict(series[end - 3:end])), step * np.arange(end, end + 2) + 3.0,
                                   rtol=1e-12)


@pytest.mark.parametrize("cls", ALL, ids=lambda c: c.__name__)
def test_too_few_rows_give_no_windows(cls, ramp):
    step = make(cls, lookback_win=3, pred_win=4).fit(np.vstack([ramp, ramp]))
    Xw, yw = step.transform(ramp)
    assert Xw.shape[0] == 0 and yw.shape[0] == 0


@pytest.mark.parametrize("cls", ALL, ids=lambda c: c.__name__)
def test_fit_on_too_few_rows_for_one_window_names_the_lookback_and_row_count(cls, ramp):
    text = f"{cls.__name__} needs at least lookback_win + pred_win = 3 + 4 rows to make one training window. Got 6 rows"
    with pytest.raises(ValueError, match=re.escape(text)):
        make(cls, lookback_win=3, pred_win=4).fit_transform(ramp)


@pytest.mark.parametrize("cls", ALL, ids=lambda c: c.__name__)
def test_span_past_the_largest_array_is_refused_by_name(cls, ramp):
    with pytest.raises(ValueError, match=re.escape(f"lookback_win ({2**62}) plus pred_win (1) is more rows than a window")):
        make(cls, lookback_win=2**62, pred_win=1).transform(ramp)


@pytest.mark.parametrize("kw, error, text", [
    (dict(pred_win=0), ValueError, "pred_win must be a positive integer. Got 0 instead."),
    (dict(target_col_index=[]), ValueError, "target_col_index must name at least one target column."),
    (dict(target_col_index=[5]), IndexError, "Column index 5 is outside the 2 input columns."),
    (dict(lookback_win=[2, 3]), ValueError, "A per-column lookback_win needs one entry per feature column (1)."),
])
def test_invalid_settings_are_refused(ramp, kw, error, text):
    with pytest.raises(error, match=re.escape(text)):
        make(LocalizedFlatten, **kw).fit(ramp)


def test_difference_classes_need_two_lookback_rows(ramp):
    with pytest.raises(ValueError, match=re.escape("DifferenceFlatten needs a lookback_win of at least 2. Got 1 instead.")):
        make(DifferenceFlatten, lookback_win=1).fit(ramp)


def test_inverse_transform_checks_value_count(ramp):
    step = make(LocalizedFlatten)
    with pytest.raises(ValueError, match="call transform"):
        step.inverse_transform([1.0])
    step.fit_transform(ramp)
    with pytest.raises(ValueError, match="Expected 6 values"):
        step.inverse_transform(np.zeros(5))


def test_adjust_indices_retargets_columns(ramp):
    step = LocalizedFlattenX(feature_col_index=[0], target_col_index=[0], lookback_win=2)
    step._adjust_indices(target_columns=[1], feature_columns=[1])
    assert step.target_col_index == [1] and step.feature_col_index == [1]
    Xw, _ = step.fit_transform(ramp)
    np.testing.assert_allclose(Xw[0], [-5, 5])


@pytest.mark.parametrize("cls", ALL, ids=lambda c: c.__name__)
def test_estimator_protocol_round_trips(cls, ramp):
    step = make(cls, lookback_win=3)
    copy = clone(step)
    assert copy.get_params() == step.get_params()
    copy.set_params(lookback_win=2)
    assert copy.lookback_win == 2 and repr(copy).startswith(cls.__name__ + "(")
    step.fit_transform(ramp)
    restored = pickle.loads(pickle.dumps(step))
    np.testing.assert_allclose(restored.transform(ramp)[0], step.transform(ramp)[0])


def test_target_transformer_types_and_reexport():
    assert deps_ts.TargetTransformer is TargetTransformer
    assert all(issubclass(cls, TargetTransformer) for cls in STACKED)
    assert not issubclass(Flatten, TargetTransformer)
    base = TargetTransformer()
    X = np.ones((2, 2))
    assert base.fit_transform(X, None) == (X, None)
    np.testing.assert_allclose(base.inverse_transform([[1, 2]]), [[1, 2]])


def test_flatten_makes_its_window_matrix_once():
    # the windows of a wide look-back are the largest array of a forecaster's fit: one copy of them,
    # not a second one to join an empty look-ahead block
    import tracemalloc
    rng = np.random.default_rng(0)
    A = rng.normal(size=(3000, 20))
    step = Flatten(feature_col_index=list(range(20)), target_col_index=[0, 1], lookback_win=12)
    tracemalloc.start()
    try:
        X, _ = step.transform(A)
        _, peak = tracemalloc.get_traced_memory()
    finally:
        tracemalloc.stop()
    assert X.shape == (2988, 240) and X.flags.c_contiguous
    assert peak < 1.3 * X.nbytes
    np.testing.assert_array_equal(X[5], A[5:17].T.ravel())


@pytest.mark.parametrize("kw", [
    dict(feature_col_index=[0, 2, 3], target_col_index=[1, 2], lookback_win=4, pred_win=2),
    dict(feature_col_index=[3, 0], target_col_index=[1], lookback_win=3),
    dict(feature_col_index=[0, 2], target_col_index=[1], lookback_win=[3, 2], look_ahead_fcol_index=[4]),
], ids=["two-targets-two-steps", "one-target", "per-column-look-back-and-look-ahead"])
@pytest.mark.parametrize("dtype, order", [(np.float64, "F"), (np.float32, "C"), (np.float32, "F")])
def test_flatten_windows_in_another_layout_hold_the_transform_values(kw, dtype, order):
    A = np.random.default_rng(1).normal(size=(40, 5))
    step = Flatten(**kw)
    X, y = step.transform(A)
    Xw, yw = step.windows(A, dtype=dtype, order=order)
    assert Xw.dtype == dtype and Xw.flags[f"{order}_CONTIGUOUS"] and not np.shares_memory(Xw, A)
    np.testing.assert_array_equal(Xw, X.astype(dtype))
    assert yw.dtype == np.float64
    np.testing.assert_array_equal(yw, y)


def test_flatten_column_major_windows_are_made_once():
    # the column-major windows are filled from the series, without a row-major matrix in between
    import tracemalloc
    A = np.random.default_rng(0).normal(size=(3000, 20))
    step = Flatten(feature_col_index=list(range(20)), target_col_index=[0, 1], lookback_win=12)
    tracemalloc.start()
    try:
        X, _ = step.windows(A, order="F")
        _, peak = tracemalloc.get_traced_memory()
    finally:
        tracemalloc.stop()
    assert X.shape == (2988, 240) and X.flags.f_contiguous
    assert peak < 1.3 * X.nbytes


@pytest.mark.parametrize("kw, text", [
    (dict(dtype=np.int64), "dtype must be float64 or float32"),
    (dict(order="A"), "order must be 'C' or 'F'"),
])
def test_flatten_windows_refuse_other_layouts_by_name(ramp, kw, text):
    with pytest.raises(ValueError, match=text):
        make(Flatten).windows(ramp, **kw)
