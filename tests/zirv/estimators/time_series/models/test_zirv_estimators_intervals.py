"""Prediction intervals from an ensemble final estimator, and scoring."""
import re

import numpy as np
import pytest
from sklearn.linear_model import LinearRegression
from sklearn.metrics import mean_absolute_error

from vornik_ts_libs.zirv.estimators.regression.auto_ensemble_regressor import EnsembleRegressor


class BandRegressor(EnsembleRegressor):
    """Linear predictions with a fixed band of +-width; records the rows and counter of every interval call."""

    def __init__(self, fail=False, width=1.0):
        self.fail = fail
        self.width = width

    def fit(self, X, y):
        self.model_ = LinearRegression().fit(X, y)
        self.calls_ = []
        return self

    def predict(self, X):
        return self.model_.predict(X)

    def predict_proba(self, X):
        if isinstance(self.fail, BaseException):
            raise self.fail
        if self.fail:
            raise RuntimeError("no intervals")
        self.calls_.append((len(X), getattr(self.owner_, "recursive_cnt", None)))
        center = self.model_.predict(X)
        return np.stack([center - self.width, center + self.width], axis=-1)


@pytest.fixture
def banded(make_flatten, series):
    def build(width=1.0, **kw):
        band = BandRegressor(width=width)
        est = make_flatten(final=band, **kw).fit(series)
        band.owner_ = est
        return est, band
    return build


def test_predict_proba_refuses_non_ensemble_estimator(make_flatten, series, message):
    est = make_flatten().fit(series)
    before = dict(vars(est))
    with pytest.raises(Exception, match=re.escape(message("VORNIKTSLIBS0053E"))):
        est.predict_proba(series)
    assert vars(est) == before


def test_predict_proba_bounds_one_target(banded, series, flatten_windows):
    est, band = banded(lookback=3)
    X = series[-10:]
    out = est.predict_proba(X)
    padded = np.vstack([X, np.zeros((1, 3))])
    Xw, _ = flatten_windows(padded, [0], [0], 3, 1)
    center = band.model_.predict(Xw)
    assert out.shape == (1, len(Xw), 2)
    np.testing.assert_allclose(out[0, :, 0], center - 1, rtol=1e-12)
    np.testing.assert_allclose(out[0, :, 1], center + 1, rtol=1e-12)


def test_predict_proba_bounds_are_mapped_back_from_log_scale(banded, series, flatten_windows):
    est, band = banded(lookback=3, data_transformation_scheme="log")
    X = series[-6:]
    out = est.predict_proba(X)
    Xw, _ = flatten_windows(np.log1p(np.vstack([X, np.zeros((1, 3))])), [0], [0], 3, 1)
    center = band.model_.predict(Xw)
    np.testing.assert_allclose(out[0, :, 0], np.expm1(center - 1), rtol=1e-12)
    np.testing.assert_allclose(out[0, :, 1], np.expm1(center + 1), rtol=1e-12)


@pytest.mark.parametrize("strategy", [None, "multioutput"])
def test_predict_proba_appends_one_zero_row_per_step(banded, series, strategy):
    est, band = banded(lookback=3, multistep_prediction_strategy=strategy, multistep_prediction_win=2)
    est.predict_proba(series[-10:])
    assert band.calls_ == [(10 + 2 - 3, None)]


@pytest.mark.parametrize("kw, own", [
    (dict(), lambda bounds: bounds[:, -1]),
    (dict(multistep_prediction_strategy="recursive", multistep_prediction_win=3), lambda bounds: bounds[:, -1]),
    (dict(pred_win=2, multistep_prediction_strategy="multioutput", multistep_prediction_win=2), lambda bounds: bounds[-1]),
], ids=["one-step", "recursive", "multioutput"])
def test_reciprocal_bounds_are_mapped_back_in_order(banded, series, kw, own):
    # 1 / (x + 1) decreases: the band's lower edge in its scale is the upper one in the series' scale
    est, _ = banded(lookback=3, data_transformation_scheme="reciprocal", width=1e-3, **kw)
    X = series[-3:] if "recursive" in kw.values() else series
    forecast = est.predict(X).ravel()
    bounds = own(est.predict_proba(X))
    centre = 1.0 / (forecast + 1.0)
    expected = np.stack([1.0 / (centre - 1e-3) - 1.0, 1.0 / (centre + 1e-3) - 1.0], axis=-1)[:, ::-1]
    np.testing.assert_allclose(bounds, expected, rtol=1e-9)
    assert np.all(bounds[:, 0] < forecast) and np.all(forecast < bounds[:, 1])


@pytest.mark.parametrize("scheme, width, least, most", [
    ("sqrt", 10.0, 0.0, lambda c: (c + 10.0) ** 2),
    ("anscombe", 20.0, -0.375, lambda c: ((c + 20.0) / 2) ** 2 - 0.375),
    ("reciprocal", 1.0, -np.inf, lambda c: np.inf),
])
def test_band_across_the_turn_of_the_inverse_maps_to_every_value_inside_it(banded, series, scheme, width, least, most):
    # the band holds 0 in the scheme's scale: the squares' least value, the reciprocal's pole
    est, band = banded(lookback=3, data_transformation_scheme=scheme, width=width)
    bounds = est.predict_proba(series)[0]
    forward = {"sqrt": np.sqrt, "anscombe": lambda x: 2 * np.sqrt(x + 0.375), "reciprocal": lambda x: 1 / (x + 1)}
    centre = forward[scheme](est.predict(series).ravel()[0])
    np.testing.assert_array_equal(bounds[:, 0], least)
    np.testing.assert_allclose(bounds[-1, 1], most(centre), rtol=1e-9)
    assert bounds[-1, 0] < est.predict(series).ravel()[0] < bounds[-1, 1]


def test_predict_proba_with_zero_pred_win_appends_nothing(banded, series):
    est, band = banded(lookback=3, multistep_prediction_strategy="recursive", multistep_prediction_win=3)
    est.pred_win = 0
    est.predict_proba(series[-10:])
    assert band.calls_ == [(10 - 3, None)]
    assert not hasattr(est, "recursive_cnt")


def test_recursive_intervals_stack_one_interval_per_step(banded, series):
    est, band = banded(lookback=3, multistep_prediction_strategy="recursive", multistep_prediction_win=3)
    X = series[-3:]
    forecast = est.predict(X)
    out = est.predict_proba(X)
    # three nested calls, one window each; their count is the computation's own, never an attribute that
    # another thread's call would read
    assert band.calls_ == [(1, None)] * 3
    assert out.shape == (3, 1, 2)
    assert not hasattr(est, "recursive_cnt")
    # the second step windows rows 1..2 of X followed by the first forecast value
    second = np.vstack([X[1:3], [forecast[0, 0], 0, 0], np.zeros((1, 3))])
    center = band.model_.predict(second[:, 0].reshape(1, -1)[:, :3])
    np.testing.assert_allclose(out[1, 0], [center[0] - 1, center[0] + 1], rtol=1e-12)


def test_recursive_interval_steps_keep_the_rows_after_the_oldest_of_one_window(banded, series):
    est, _ = banded(lookback=3, multistep_prediction_strategy="recursive", multistep_prediction_win=2)
    X = series[-5:]
    forecast = est.predict(X)
    seen = []
    est.predict_proba = lambda rows: (seen.append(np.array(rows)), np.zeros((1, 1, 2)))[1]
    est.recursive_cnt = 2
    assert est._recursive_predict_proba_helper(X).shape == (2, 1, 2)
    np.testing.assert_array_equal(seen[0], X)
    # rows 1 and 2 of the five given (not rows 1 to 4), then the first forecast in the target column
    np.testing.assert_array_equal(seen[1], np.vstack([X[1:3], [forecast[0, 0], 0.0, 0.0]]))


def test_recursive_intervals_with_one_step_equal_the_nested_call(banded, series):
    est, band = banded(lookback=3, multistep_prediction_strategy="recursive", multistep_prediction_win=1)
    out = est.predict_proba(series[-3:])
    est.recursive_cnt = 5
    nested = est.predict_proba(series[-3:])
    del est.recursive_cnt
    np.testing.assert_array_equal(out, nested)


def test_recursive_intervals_take_exactly_the_last_lookback_rows(banded, series):
    est, band = banded(lookback=3, multistep_prediction_strategy="recursive", multistep_prediction_win=3)
    text = "Under the recursive strategy predict_proba forecasts from the last look-back rows: X must have exactly 3 " \
           "rows (the look-back, lookback_win), the last rows of the series. Got 80 rows instead; pass X[-3:]."
    with pytest.raises(ValueError, match=re.escape(text)):
        est.predict_proba(series)
    assert band.calls_ == [] and not hasattr(est, "recursive_cnt")
    assert est.predict_proba(series[-3:]).shape == (3, 1, 2)


def test_recursive_intervals_without_steps_fail_and_clear_counter(banded, series):
    est, _ = banded(lookback=3, multistep_prediction_strategy="recursive", multistep_prediction_win=0)
    with pytest.raises(ValueError):
        est.predict_proba(series[-3:])
    assert not hasattr(est, "recursive_cnt")


def test_interval_failure_surfaces_as_catalogue_error(banded, series, message):
    est, band = banded(lookback=3)
    band.fail = True
    with pytest.raises(Exception, match=re.escape(message("VORNIKTSLIBS0052E"))) as info:
        est.predict_proba(series[-6:])
    assert type(info.value) is Exception
    # The underlying error is chained, with its own type and text.
    assert type(info.value.__cause__) is RuntimeError and str(info.value.__cause__) == "no intervals"
    assert info.value.__context__ is info.value.__cause__ and info.value.__suppress_context__
    est.data_transformation_scheme = "bogus"
    with pytest.raises(Exception, match=re.escape(message("VORNIKTSLIBS0042E"))):
        est.predict_proba(series[-6:])


@pytest.mark.parametrize("interrupt", [KeyboardInterrupt(), SystemExit(3)], ids=["keyboard-interrupt", "system-exit"])
def test_interrupt_while_bounding_is_not_turned_into_the_catalogue_error(banded, series, interrupt):
    est, band = banded(lookback=3)
    band.fail = interrupt
    with pytest.raises(type(interrupt)) as info:
        est.predict_proba(series[-6:])
    assert info.value is interrupt


def test_score_passes_sample_weight_only_when_given(make_flatten, series):
    est = make_flatten(lookback=3).fit(series)
    calls = []
    est.set_scoring(lambda *args, **kw: calls.append((args, kw)) or 1.5)
    assert est.score(series) == 1.5
    weights = np.ones(len(series) - 3)
    est.score(series, sample_weight=weights)
    assert len(calls[0][0]) == 3 and calls[0][1] == {}
    assert calls[0][0][0] is est.estimator
    assert calls[1][1]["sample_weight"] is weights


def test_score_is_negative_mean_absolute_error_on_windows(make_flatten, series, flatten_windows):
    est = make_flatten(features=[0, 1], targets=[0], lookback=3).fit(series[:60])
    Xw, yw = flatten_windows(series[:60], [0, 1], [0], 3, 1)
    model = LinearRegression().fit(Xw, yw.ravel())
    Xs, ys = flatten_windows(series[60:], [0, 1], [0], 3, 1)
    expected = -mean_absolute_error(ys.ravel(), model.predict(Xs))
    assert est.score(series[60:]) == pytest.approx(expected, rel=1e-9)


def test_score_under_a_scheme_compares_in_one_scale(make_flatten, series, flatten_windows):
    est = make_flatten(features=[0], targets=[0], lookback=3, data_transformation_scheme="log").fit(series[:60])
    Xw, yw = flatten_windows(np.log1p(series[:60]), [0], [0], 3, 1)
    model = LinearRegression().fit(Xw, yw.ravel())
    Xs, ys = flatten_windows(np.log1p(series[60:]), [0], [0], 3, 1)
    expected = -mean_absolute_error(ys.ravel(), model.predict(Xs))
    assert est.score(series[60:]) == pytest.approx(expected, rel=1e-9)
    # comparing log-scale predictions with raw targets would be off by the whole level of the series
    assert abs(est.score(series[60:])) < 1.0


@pytest.mark.parametrize("pred_win", [1, 2])
def test_target_slot_encoding_reaches_intervals_and_score(ze, tst, series, pred_win):
    def build(encoding):
        step = tst.DifferenceFlatten(feature_col_index=[0, 1], target_col_index=[0, 1], lookback_win=4, pred_win=pred_win)
        band = BandRegressor()
        est = ze.ZIRVTimeSeriesEstimator([("d", step), ("m", band)], [0, 1], [0, 1], lookback_win=4, pred_win=pred_win,
                                         multivariate_column_encoding=encoding).fit(series)
        band.owner_ = est
        return est, band

    plain, _ = build(False)
    encoded, band = build(True)
    bounds = encoded.predict_proba(series[-12:])
    assert bounds.shape == plain.predict_proba(series[-12:]).shape
    assert np.all(bounds[..., 0] < bounds[..., 1])
    # The final estimator saw the two target-slot columns it was fitted with.
    assert band.model_.n_features_in_ == 3 + 2
    assert np.isfinite(encoded.score(series))


@pytest.mark.parametrize("pred_win, strategy, steps", [(1, None, 1), (2, "multioutput", 1), (1, "recursive", 4)])
@pytest.mark.parametrize("stored", [False, True])
def test_intervals_surround_the_forecast_of_the_given_future_values(banded, series, pred_win, strategy, steps, stored):
    est, band = banded(features=[0, 2], targets=[0], lookback=3, pred_win=pred_win, look_ahead=[2],
                       multistep_prediction_strategy=strategy, multistep_prediction_win=steps,
                       store_lookback_history=stored)
    history, future = series[-3:], 10 + 3 * np.sin(np.arange(80, 80 + max(pred_win, steps)))[:, None]
    forecast = est.predict(history, supporting_features=future)
    bounds = est.predict_proba(history, supporting_features=future)
    # the last window (of each step) is the forecast's own: the band's middle is the forecast
    middle = bounds.reshape(-1, 2).mean(axis=1)[-forecast.size:]
    np.testing.assert_allclose(middle, forecast.ravel(), rtol=1e-12)
    assert not hasattr(est, "recursive_cnt")


def test_mean_substraction_intervals_shift_with_the_series(make_flatten, series):
    def bounds(shift):
        band = BandRegressor()
        est = make_flatten(final=band, lookback=3, data_transformation_scheme="mean_substraction").fit(series + shift)
        band.owner_ = est
        return est.predict_proba(series[-3:] + shift)

    np.testing.assert_allclose(bounds(1000.0) - bounds(0.0), 1000.0, rtol=1e-9)


@pytest.mark.parametrize("scheme", ["mean_substraction", "mean_division", "mean_substraction_log", "mean_division_log"])
@pytest.mark.parametrize("kw", [dict(lookback=3), dict(lookback=3, pred_win=2, multistep_prediction_strategy="multioutput",
                                                       multistep_prediction_win=2)], ids=["one-step", "two-steps"])
def test_mean_schemes_read_the_rows_predict_reads(banded, series, scheme, kw):
    # predict takes the means over the last look-back rows; the interval took them over every row given
    est, _ = banded(data_transformation_scheme=scheme, **kw)
    # the last window's bounds: one step (targets, windows, 2), several (windows, steps, 2)
    def last(bounds):
        return bounds[:, -1] if "pred_win" not in kw else bounds[-1]

    np.testing.assert_allclose(last(est.predict_proba(series)), last(est.predict_proba(series[-3:])), rtol=1e-12)
    if not scheme.endswith("_log"):  # a band mapped back linearly stays centred on the forecast
        centre = last(est.predict_proba(series)).mean(axis=-1)
        np.testing.assert_allclose(centre.reshape(-1), est.predict(series).reshape(-1), rtol=1e-12)
