import importlib.machinery
import json
import pathlib
import pickle
import re
import subprocess
import sys
import textwrap

import numpy as np
import pandas as pd
import pytest
from scipy import stats
from sklearn.base import clone
from sklearn.exceptions import NotFittedError
from sklearn.linear_model import LinearRegression

import vornik_ts_libs.deps.zirv.time_series.models.TrendStackForecaster as tsf
from vornik_ts_libs.deps.zirv.time_series.models.base import StateSpaceEstimator

TRENDS = ["Linear", "Poly", "Mean"]
RESIDUALS = ["Linear", "Difference", "GeneralizedMean"]


# ---------------------------------------------------------------------------------------------
# An independent reading of the model: least squares through numpy, frames through pandas.


def lstsq_with_intercept(F, y):
    A = np.column_stack([F, np.ones(len(F))])
    sol = np.linalg.lstsq(A, y, rcond=None)[0]
    return sol[:-1], sol[-1]


class Reference:
    """The trend and residual fits, the recursion, intervals and updates, written out plainly."""

    def __init__(self, y, lookback, trend="Linear", residual="Linear", exo=None):
        y = np.asarray(y, dtype=float)
        n = len(y)
        t = np.arange(n, dtype=float)
        if trend == "Linear":
            slope, intercept = np.polyfit(t, y, 1)
            self.trend = lambda s: slope * np.asarray(s, dtype=float) + intercept
        elif trend == "Poly":
            poly = np.poly1d(np.polyfit(t, y, 2))
            self.trend = lambda s: poly(np.asarray(s, dtype=float))
        else:
            level = y.mean()
            self.trend = lambda s: np.zeros(np.shape(s)) + level
        self.y = y
        self.lags = max(lookback, 1)
        r = y - self.trend(t)
        self.trend_sd = np.sqrt(np.sum(r**2) / (n - 2))
        frame = pd.DataFrame({f"lag{k}": pd.Series(r).shift(k) for k in range(self.lags)})
        self.exo = None if exo is None else np.asarray(exo, dtype=float).reshape(n, -1)
        if self.exo is not None:
            for j in range(self.exo.shape[1]):
                frame[f"x{j}"] = pd.Series(self.exo[:, j]).shift(-1)
        frame["target"] = pd.Series(r).shift(-1)
        table = frame.dropna().to_numpy()
        F, target = table[:, :-1], table[:, -1]
        self.kind = residual
        if residual == "Linear":
            self.coef, self.intercept = lstsq_with_intercept(F, target)
        elif residual == "Difference":
            self.coef, self.intercept = lstsq_with_intercept(F[:, :-1] - F[:, 1:], target - F[:, 0])
        else:
            self.coef, self.intercept = lstsq_with_intercept(np.column_stack([F, F.mean(axis=1)]), target)
        errors = target - self.residual_model(F)
        self.res_sd = np.sqrt(np.sum(errors**2) / (len(target) - 2))
        self.lookup = [r[n - 1 - k] if n - 1 - k >= 0 else np.nan for k in range(self.lags)]

    def residual_model(self, F):
        F = np.atleast_2d(F)
        if self.kind == "Linear":
            return F @ self.coef + self.intercept
        if self.kind == "Difference":
            return (F[:, :-1] - F[:, 1:]) @ self.coef + self.intercept + F[:, 0]
        return np.column_stack([F, F.mean(axis=1)]) @ self.coef + self.intercept

    def extended(self, new=None):
        return self.y if new is None else np.concatenate([self.y, np.asarray(new, dtype=float).ravel()])

    def origin(self, new=None, series=None):
        y = self.extended(new) if series is None else np.asarray(series, dtype=float)
        r = y - self.trend(np.arange(len(y)))
        return len(y) - 1, list(r[::-1][: self.lags])

    def path(self, steps, new=None, future_exo=None, series=None):
        origin, lags = self.origin(new, series)
        out = []
        for i in range(steps):
            row = lags + ([] if future_exo is None else list(future_exo[i]))
            res = self.residual_model(np.array(row))[0]
            out.append((res, self.trend([origin + i + 1])[0]))
            lags = [res] + lags[:-1]
        return np.array(out).reshape(-1, 2)

    def forecast(self, steps, new=None, future_exo=None, series=None):
        p = self.path(steps, new, future_exo, series)
        return p[:, 0] + p[:, 1]

    def one_step_before_each(self, new, new_exo=None):
        """Forecast of new[i] made from the stored series plus new[:i], by direct recursion."""
        return np.array([self.forecast(1, new[:i], None if new_exo is None else new_exo[i : i + 1])[0] for i in range(len(new))])


@pytest.fixture(scope="module")
def series():
    rng = np.random.default_rng(7)
    n = 240
    t = np.arange(n)
    y = 3.0 + 0.04 * t + 2.0 * np.sin(2 * np.pi * t / 12) + 0.3 * rng.standard_normal(n)
    exo = rng.standard_normal((n, 2))
    y = y + 0.5 * np.roll(exo[:, 0], 1)
    return y, exo


def close(actual, expected, rtol=1e-7, atol=1e-9):
    np.testing.assert_allclose(np.asarray(actual, dtype=float), np.asarray(expected, dtype=float), rtol=rtol, atol=atol)


# ---------------------------------------------------------------------------------------------
# Module and classes


def test_module_is_compiled_and_binds_its_names():
    suffixes = tuple(importlib.machinery.EXTENSION_SUFFIXES)
    assert tsf.__file__.endswith(suffixes)
    assert tsf.LinearRegression is LinearRegression and tsf.StateSpaceEstimator is StateSpaceEstimator
    assert tsf.st is stats and tsf.pd is pd and tsf.np is np
    assert tsf.TrendStackForecaster.__bases__ == (tsf.BaseEstimator, StateSpaceEstimator)
    for name in ["MeanEstimator", "PolyEstimator", "TrendEstimator", "FourierTermEstimator",
                 "GeneralizedDifferenceRegressor", "GeneralizedMeanRegressor", "TrendStackForecaster"]:
        cls = getattr(tsf, name)
        assert cls.__module__ == tsf.__name__ and issubclass(cls, tsf.BaseEstimator)


def test_loading_without_a_builtin_it_uses_is_a_name_error():
    # Everything the module imports is loaded first, so only the module's own set-up can miss it.
    code = ("import builtins, pandas, scipy.stats, sklearn.base, sklearn.linear_model, "
            f"{StateSpaceEstimator.__module__}; del builtins.sorted; import {tsf.__name__}")
    run = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True)
    assert run.returncode != 0
    assert run.stderr.strip().splitlines()[-1] == "NameError: name 'sorted' is not defined"
    assert f"init {tsf.__name__}" in run.stderr


def test_default_lists_are_shared_per_parameter_and_regressors_are_not():
    lists = []
    for cls in [tsf.MeanEstimator, tsf.PolyEstimator, tsf.TrendEstimator, tsf.GeneralizedDifferenceRegressor,
                tsf.GeneralizedMeanRegressor]:
        a, b = cls(), cls()
        for name in ["time_column", "feature_columns", "target_columns"]:
            assert getattr(a, name) is getattr(b, name) and getattr(a, name) == [0]
            lists.append(getattr(a, name))
    f1, f2 = tsf.FourierTermEstimator(12), tsf.FourierTermEstimator(4)
    for name in ["time_column", "feature_columns", "target_columns"]:
        assert getattr(f1, name) is getattr(f2, name)
        lists.append(getattr(f1, name))
    m1, m2 = tsf.TrendStackForecaster(), tsf.TrendStackForecaster()
    assert m1.feature_columns is m2.feature_columns and m1.target_columns is m2.target_columns
    lists += [m1.feature_columns, m1.target_columns]
    assert m1.time_column == -1
    assert len({id(x) for x in lists}) == 20

    assert tsf.TrendEstimator().base_model is not tsf.TrendEstimator().base_model
    assert tsf.GeneralizedDifferenceRegressor().model is not tsf.GeneralizedDifferenceRegressor().model
    assert tsf.GeneralizedMeanRegressor().model is not tsf.GeneralizedMeanRegressor().model
    given = LinearRegression()
    assert tsf.TrendEstimator(base_model=given).base_model is given


def test_two_default_trend_estimators_keep_their_own_coefficients():
    x = np.arange(5).reshape(-1, 1)
    a = tsf.TrendEstimator().fit(x, 2.0 * np.arange(5))
    b = tsf.TrendEstimator().fit(x, -1.0 * np.arange(5))
    close(a.predict([[10]]), [20.0])
    close(b.predict([[10]]), [-10.0])


# ---------------------------------------------------------------------------------------------
# Fitting and forecasting


@pytest.mark.parametrize("trend", TRENDS)
@pytest.mark.parametrize("residual", RESIDUALS)
def test_fit_and_forecast_match_reference(series, trend, residual):
    y, _ = series
    model = tsf.TrendStackForecaster(feature_columns=None, trend=trend, residual=residual, lookback_win=6, pred_win=15)
    assert model.fit(y) is model
    ref = Reference(y, 6, trend, residual)
    close(model.trend_res_stdev, ref.trend_sd)
    close(model.res_res_stdev, ref.res_sd)
    close(model.predict_lookup, ref.lookup)
    close(model.predict(), ref.forecast(15))
    assert model.X_col == ["Trend_Res"] + [f"Trend_Res_{k}" for k in range(1, 6)]
    assert list(model.X.columns) == ["Singal"] and model.data_shape == (len(y), 1)
    assert (model.maxT, model.minT, model.deltaT) == (len(y) - 1, 0, 1)


@pytest.mark.parametrize("residual", RESIDUALS)
@pytest.mark.parametrize("feature_columns,lookback", [(None, 3), ([0, 2, 1], 4)], ids=["plain", "exogenous"])
def test_residual_model_is_fitted_on_the_training_table_as_a_frame_lays_it_out(series, residual, feature_columns, lookback):
    # The fitted coefficients depend on the memory layout of the table to the last bit: column
    # means and least squares round differently over columns stored together.
    y, exo = series
    X = np.column_stack([y, exo])
    model = tsf.TrendStackForecaster(feature_columns=feature_columns, residual=residual, lookback_win=lookback).fit(X if feature_columns else y)
    if feature_columns is None:
        frame = pd.DataFrame({"Trend_Res": y - model.trend_model.predict(np.arange(len(y)).reshape(-1, 1))})
        for k in range(1, lookback):
            frame[f"Trend_Res_{k}"] = frame["Trend_Res"].shift(k)
        frame["Trend_Res_y"] = frame["Trend_Res"].shift(-1)
        names = model.X_col
    else:
        frame = model.jointX_eX
        names = model.X_col + model.mdl_eX_name_
    table = frame[names + ["Trend_Res_y"]].dropna().copy()
    expected = type(model.residual_model)().fit(table[names].values, table["Trend_Res_y"])
    inner = (lambda m: m) if residual == "Linear" else (lambda m: m.model)
    np.testing.assert_array_equal(inner(model.residual_model).coef_, inner(expected).coef_)
    assert inner(model.residual_model).intercept_ == inner(expected).intercept_


def test_default_model_on_two_columns_is_exogenous_without_exogenous_columns(series):
    y, exo = series
    X = np.column_stack([y, exo[:, 0]])
    model = tsf.TrendStackForecaster(lookback_win=4).fit(X)
    assert model.exo_cols == [] and model.eX_idx_ == [] and model.mdl_eX_name_ == []
    assert not hasattr(model, "exo_mean")
    assert model.eX_.shape == (len(y), 0)
    ignored = model.predict(supporting_features=np.ones((12, 3)))
    close(ignored, Reference(y, 4).forecast(12))
    plain = tsf.TrendStackForecaster(feature_columns=None, lookback_win=4).fit(y)
    close(ignored, plain.predict())


def test_auto_lookback_is_resolved_from_each_fits_own_data(series):
    y, _ = series
    model = tsf.TrendStackForecaster(feature_columns=None).fit(y)
    assert model.i_lookback_win == 12 and len(model.X_col) == 12 and model.lookback_win == "auto"
    noise = np.random.default_rng(3).standard_normal(200)
    fresh = tsf.TrendStackForecaster(feature_columns=None).fit(noise)
    assert fresh.i_lookback_win == 5 and fresh.X_col[-1] == "Trend_Res_4"
    # A refit (a backtest loop) detects anew, as a fresh instance or a clone does.
    model.fit(noise)
    assert model.i_lookback_win == 5 and model.X_col == fresh.X_col and model.lookback_win == "auto"
    close(model.predict(), fresh.predict())
    close(clone(model).fit(y).predict(), model.fit(y).predict())
    assert model.i_lookback_win == 12


def test_auto_lookback_of_a_pickled_model_is_resolved_again_by_its_next_fit():
    t = np.arange(1500)
    long_cycle = 10 * np.sin(2 * np.pi * t / 290) + 50 + np.random.default_rng(1).normal(0, 0.1, t.size)
    model = pickle.loads(pickle.dumps(tsf.TrendStackForecaster(feature_columns=None).fit(long_cycle)))
    # past the small integers the interpreter keeps one object of each
    assert model.i_lookback_win > 256
    noise = np.random.default_rng(3).standard_normal(200)
    model.fit(noise)
    assert model.i_lookback_win == tsf.TrendStackForecaster(feature_columns=None).fit(noise).i_lookback_win == 5


# Yearly lynx trappings, 1821-1934: a cycle of about 9.6 years whose amplitude swells and fades, so that
# on some stretches the autocorrelation peaks highest near 38 years, half the stretch.
LYNX = [269, 321, 585, 871, 1475, 2821, 3928, 5943, 4950, 2577, 523, 98, 184, 279, 409, 2285, 2685, 3409, 1824, 409,
        151, 45, 68, 213, 546, 1033, 2129, 2536, 957, 361, 377, 225, 360, 731, 1638, 2725, 2871, 2119, 684, 299,
        236, 245, 552, 1623, 3311, 6721, 4254, 687, 255, 473, 358, 784, 1594, 1676, 2251, 1426, 756, 299, 201, 229,
        469, 736, 2042, 2811, 4431, 2511, 389, 73, 39, 49, 59, 188, 377, 1292, 4031, 3495, 587, 105, 153, 387,
        758, 1307, 3465, 6991, 6313, 3794, 1836, 345, 382, 808, 1388, 2713, 3800, 3091, 2985, 3790, 674, 81, 80, 108,
        229, 399, 1132, 2432, 3574, 2935, 1537, 529, 485, 662, 1000, 1590, 2657, 3396]


@pytest.mark.parametrize("years", [84, 86, 88])
@pytest.mark.parametrize("exogenous", [False, True])
def test_auto_lookback_leaves_the_residual_model_five_rows_per_coefficient(years, exogenous):
    history = np.asarray(LYNX[:years], dtype=float)[:, None]
    if exogenous:
        history = np.column_stack([history, np.random.default_rng(years).normal(size=years)])
        model = tsf.TrendStackForecaster(feature_columns=[0, 1], target_columns=[0], time_column=None, pred_win=10)
    else:
        model = tsf.TrendStackForecaster(feature_columns=None, time_column=None, pred_win=10)
    model.fit(history)
    # one coefficient per lag and per exogenous column
    assert 1 <= model.i_lookback_win <= (years - 1) // 5 - exogenous
    # a residual model of 38 lags on 84 rows forecast -153667 ten years on
    assert np.abs(model.predict()).max() < 2 * max(LYNX[:years])


def test_auto_lookback_without_guess_period_is_the_interpreters_import_error(series, monkeypatch):
    import vornik_ts_libs.deps.zirv.time_series.utils.period_detection as detection

    monkeypatch.delattr(detection, "guess_period")
    expected = f"cannot import name 'guess_period' from '{detection.__name__}' ({detection.__file__})"
    with pytest.raises(ImportError, match=re.escape(expected)) as caught:
        tsf.TrendStackForecaster(feature_columns=None).fit(series[0])
    assert (caught.value.name, caught.value.path) == (detection.__name__, detection.__file__)


def test_explicit_working_lookback_sticks_across_fits(series):
    y, _ = series
    model = tsf.TrendStackForecaster(feature_columns=None).fit(y)
    model.i_lookback_win = 7  # replaced by hand: no longer the "auto" estimate
    model.fit(np.random.default_rng(3).standard_normal(200))
    assert model.i_lookback_win == 7
    set_later = tsf.TrendStackForecaster(feature_columns=None, lookback_win=4).set_params(lookback_win="auto")
    assert set_later.fit(y).i_lookback_win == 4


def test_exogenous_columns_feed_next_step_values(series, raised):
    y, exo = series
    X = np.column_stack([y, np.zeros_like(y), exo])  # column 1 is neither feature nor target
    model = tsf.TrendStackForecaster(feature_columns=[3, 0, 2], target_columns=[0], lookback_win=5, pred_win=8).fit(X)
    assert model.exo_cols == [2, 3] and model.eX_idx_ == [2, 3]
    assert model.eX_name_ == ["e_2", "e_3"] and model.mdl_eX_name_ == ["e_2_xy", "e_3_xy"]
    close(model.exo_mean, np.repeat(exo[-5:].mean(axis=0).reshape(1, 2), 8, axis=0))
    assert list(model.jointX_eX.columns[:5]) == ["Singal", "row_number", "time", "Trend", "Trend_Res"]
    close(model.jointX_eX["e_3_xy"].to_numpy()[:-1], exo[1:, 1])

    ref = Reference(y, 5, exo=exo)
    close(model.predict(), ref.forecast(8, future_exo=model.exo_mean))
    future = np.random.default_rng(1).standard_normal((8, 2))
    close(model.predict(supporting_features=future), ref.forecast(8, future_exo=future))
    error, text = raised(lambda: model.exo_mean[8])
    with pytest.raises(error, match=re.escape(text)):
        model.predict(pred_win=9)


UNUSABLE_FUTURE = {
    "short": (np.ones((1, 2)), ValueError, "supporting_features must have shape (3, 2) or more rows: 3 rows (one per "
                                           "forecast step, pred_win = 3) by one column per exogenous column [1, 2] (a "
                                           "one-dimensional block is one column). Got shape (1, 2) instead."),
    "width": (np.ones((3, 1)), ValueError, "Got shape (3, 1) instead."),
    "nan": (np.array([[1.0, 1.0], [1.0, np.nan], [1.0, 1.0]]), ValueError,
            "supporting_features holds missing values (NaN) in rows [1] (counted from 0): every future row needs a "
            "finite value for each exogenous column [1, 2]."),
    "inf": (np.full((3, 2), -np.inf), ValueError, "supporting_features holds missing or infinite values in rows [0, 1, 2]"),
    "text": (np.full((3, 2), "x", dtype=object), TypeError, "supporting_features must hold numbers: the future values of "
                                                            "the exogenous columns [1, 2]"),
}


@pytest.mark.parametrize("supporting, error, text", UNUSABLE_FUTURE.values(), ids=UNUSABLE_FUTURE.keys())
@pytest.mark.parametrize("method", ["predict", "predict_interval"])
def test_unusable_future_exogenous_values_are_refused_naming_supporting_features(series, method, supporting, error, text):
    # a short block failed with numpy's index error after the steps it covered, NaN gave NaN forecasts
    y, exo = series
    model = tsf.TrendStackForecaster(feature_columns=[0, 1, 2], lookback_win=3, pred_win=4).fit(np.column_stack([y, exo])[:80])
    with pytest.raises(error, match=re.escape(text)):
        getattr(model, method)(supporting_features=supporting, pred_win=3)


def test_future_exogenous_rows_past_the_steps_are_not_read(series):
    y, exo = series
    model = tsf.TrendStackForecaster(feature_columns=[0, 1, 2], lookback_win=3, pred_win=4).fit(np.column_stack([y, exo])[:80])
    future = exo[80:86].copy()
    future[4, 1] = np.nan
    np.testing.assert_array_equal(model.predict(supporting_features=future, pred_win=3),
                                  model.predict(supporting_features=future[:3].tolist(), pred_win=3))


def test_a_model_switched_to_the_exogenous_mode_after_a_plain_fit_says_what_it_lacks(series):
    y, exo = series
    # No step, nothing read: a model switched to the exogenous mode after a plain fit has no exo_cols yet.
    plain = tsf.TrendStackForecaster(feature_columns=None, lookback_win=3).fit(y[:80])
    plain.set_params(feature_columns=[0, 1])
    assert plain.predict(pred_win=0).shape == (0,)
    with pytest.raises(AttributeError, match="exo_cols"):
        plain.predict(pred_win=1)
    with pytest.raises(AttributeError, match=re.escape("attribute 'eX_'")):
        plain.predict(np.column_stack([y, exo[:, 0]])[80:90], pred_win=1, prediction_type="sliding")


def test_missing_exogenous_values_drop_training_rows_and_are_skipped_by_the_mean(series):
    y, exo = series
    exo = exo.copy()
    exo[100, 0] = np.nan
    exo[-1, 1] = np.nan
    X = np.column_stack([y, exo])
    model = tsf.TrendStackForecaster(feature_columns=[0, 1, 2], lookback_win=4).fit(X)
    close(model.exo_mean[0], [exo[-4:, 0].mean(), exo[-4:-1, 1].mean()])
    assert model.residual_model.n_features_in_ == 6
    close(model.predict(), Reference(y, 4, exo=exo).forecast(12, future_exo=model.exo_mean))
    every_row = tsf.TrendStackForecaster(feature_columns=[0, 1, 2], lookback_win=0).fit(X)
    close(every_row.exo_mean[0], np.nanmean(exo, axis=0))


def test_predict_with_new_observations_starts_after_them(series):
    y, _ = series
    model = tsf.TrendStackForecaster(feature_columns=None, lookback_win=6).fit(y[:200])
    ref = Reference(y[:200], 6)
    new = y[200:230].reshape(-1, 1)
    close(model.predict(new, pred_win=5), ref.forecast(5, new=new))
    origin, lags = model._prepare_predict_X(new)
    assert origin == 229
    close(lags, ref.origin(new)[1])
    close(model.predict(pred_win=5), ref.forecast(5))  # the stored series is unchanged


@pytest.mark.parametrize("pred_win", [0, 1])
def test_short_horizons(series, pred_win):
    y, _ = series
    model = tsf.TrendStackForecaster(feature_columns=None, lookback_win=1).fit(y)
    assert model.predict_lookup == pytest.approx([Reference(y, 1).lookup[0]])
    out = model.predict(pred_win=pred_win)
    assert out.shape == (pred_win,)
    close(out, Reference(y, 1).forecast(pred_win))
    assert model.predict_interval(pred_win=pred_win).shape[0] == pred_win


def test_lookback_zero_forecasts_from_one_lag(series):
    y, _ = series
    model = tsf.TrendStackForecaster(feature_columns=None, lookback_win=0).fit(y[:200])
    assert model.X_col == ["Trend_Res"] and len(model.predict_lookup) == 1
    ref = Reference(y[:200], 1)
    new = y[200:210].reshape(-1, 1)
    close(model.predict(new, pred_win=3), ref.forecast(3, new=new))


def test_sliding_outside_exogenous_mode_forecasts(series):
    y, _ = series
    model = tsf.TrendStackForecaster(feature_columns=None, lookback_win=6).fit(y)
    close(model.predict(y[:10, None], pred_win=4, prediction_type="sliding"), Reference(y, 6).forecast(4, new=y[:10]))


# ---------------------------------------------------------------------------------------------
# Intervals


@pytest.mark.parametrize("trend,residual", [("Linear", "Linear"), ("Poly", "Difference"), ("Mean", "GeneralizedMean")])
def test_interval_bounds_around_the_forecast(series, trend, residual):
    y, _ = series
    model = tsf.TrendStackForecaster(feature_columns=None, trend=trend, residual=residual, lookback_win=6).fit(y)
    ref = Reference(y, 6, trend, residual)
    path = ref.path(12)
    centre = path[:, 0] + path[:, 1]
    z = stats.norm.ppf(0.975)
    bounds = model.predict_interval()
    assert bounds.shape == (12, 2)
    close(bounds[:, 0], (path[:, 0] - z * ref.res_sd) + (path[:, 1] - z * ref.trend_sd))
    close(bounds[:, 1], (path[:, 0] + z * ref.res_sd) + (path[:, 1] + z * ref.trend_sd))
    np.testing.assert_array_equal(model.predict_interval(percentile=0), np.column_stack([model.predict()] * 2))
    close(model.predict_interval(percentile=0)[:, 0], centre)
    full = model.predict_interval(percentile=100)
    assert np.all(full[:, 0] == -np.inf) and np.all(full[:, 1] == np.inf)
    new = y[:7].reshape(-1, 1)
    close(model.predict_interval(new, pred_win=3, percentile=0)[:, 0], ref.forecast(3, new=new))


def test_interval_with_exogenous_columns_uses_the_stored_future_values(series):
    y, exo = series
    X = np.column_stack([y, exo])
    model = tsf.TrendStackForecaster(feature_columns=[0, 1, 2], lookback_win=5).fit(X)
    bounds = model.predict_interval(percentile=0)
    close(bounds[:, 0], model.predict())
    close(bounds[:, 0], Reference(y, 5, exo=exo).forecast(12, future_exo=model.exo_mean))


def test_interval_with_future_exogenous_values_is_centred_on_their_forecast(macro):
    history, future = macro[:-4], macro[-4:, 1:]
    model = tsf.TrendStackForecaster(feature_columns=[0, 1, 2], lookback_win=3, pred_win=4).fit(history)
    bounds = model.predict_interval(supporting_features=future)
    close(bounds.mean(axis=1), model.predict(supporting_features=future))
    stored = model.predict_interval()
    close(bounds[:, 1] - bounds[:, 0], stored[:, 1] - stored[:, 0])


# ---------------------------------------------------------------------------------------------
# Sliding-window predictions and online updates


@pytest.mark.parametrize("trend,residual", [("Linear", "Linear"), ("Poly", "Difference"), ("Mean", "GeneralizedMean")])
@pytest.mark.parametrize("horizon", [1, 3])
def test_sliding_predictions_outside_exogenous_mode(series, trend, residual, horizon):
    y, _ = series
    model = tsf.TrendStackForecaster(feature_columns=None, trend=trend, residual=residual, lookback_win=6).fit(y[:200])
    ref = Reference(y[:200], 6, trend, residual)
    new = y[200:210]
    out = model.update_multiple_observations(new.reshape(-1, 1), pred_horizon=horizon)
    expected = np.array([ref.forecast(horizon, new[:j]) for j in range(10 - horizon + 1)])
    if horizon == 1:
        assert out.shape == (10,)
        close(out, expected[:, 0])
        close(model.predict_sliding_window(new.reshape(-1, 1)), out)
    else:
        assert out.shape == (8, 3)
        close(out, expected)
        close(out[:, 0], model.update_multiple_observations(new.reshape(-1, 1))[:8])
        close(model.predict_multi_step_sliding_window(new.reshape(-1, 1), 3), out)


@pytest.mark.parametrize("horizon", [1, 2, 4])
def test_sliding_predictions_in_exogenous_mode(series, horizon):
    y, exo = series
    X = np.column_stack([y, exo[:, :1]])
    model = tsf.TrendStackForecaster(feature_columns=[0, 1], lookback_win=4).fit(X[:200])
    ref = Reference(y[:200], 4, exo=exo[:200, :1])
    new = X[200:210]
    out = model.predict(new, pred_win=horizon, prediction_type="sliding")
    # As outside the exogenous mode, row j is the forecast from the origin after j new rows: the
    # forecast from that origin fed the true future exogenous values, one per step.
    expected = np.array([ref.forecast(horizon, future_exo=exo[200 + j:200 + j + horizon, :1], series=y[:200 + j])
                         for j in range(10 - horizon + 1)])
    origins = [model.predict(new[:j] if j else None, pred_win=horizon, supporting_features=exo[200 + j:200 + j + horizon, :1])
               for j in range(10 - horizon + 1)]
    if horizon == 1:
        assert out.shape == (10,)
        close(out, expected[:, 0])
    else:
        assert out.shape == (10 - horizon + 1, horizon)
        close(out, expected)
    close(out.reshape(len(origins), -1), np.array(origins))


@pytest.mark.parametrize("horizon", [2, 3])
@pytest.mark.parametrize("gap", [2, 9], ids=["inside", "last-row"])
def test_missing_exogenous_value_of_new_rows_leaves_the_steps_that_read_it_without_forecast(series, gap, horizon):
    y, exo = series
    X = np.column_stack([y, exo[:, :1]])
    new = X[200:210].copy()
    new[gap, 1] = np.nan

    def forecasts(rows):
        model = tsf.TrendStackForecaster(feature_columns=[0, 1], lookback_win=4).fit(X[:200])
        return model.update_multiple_observations(rows, pred_horizon=horizon)

    clean, gapped = forecasts(X[200:210]), forecasts(new)
    assert gapped.shape == (10 - horizon + 1, horizon)
    # the first step never reads the next row's exogenous values: a gap there only ends the later steps
    missing = np.isnan(gapped)
    assert not missing[:, 0].any() and missing.any() == (gap < 9)
    assert all(row[row.argmax():].all() for row in missing if row.any())
    # the origin after the gap has no forecast, so the rows reach back one origin further
    for row in gapped[1:][~missing[1:].any(axis=1)]:
        assert np.isclose(clean, row, rtol=1e-12, atol=0).all(axis=1).any()


def test_single_updates_continue_like_a_fresh_fit(series):
    y, _ = series
    model = tsf.TrendStackForecaster(feature_columns=None, lookback_win=6).fit(y[:200])
    fresh = tsf.TrendStackForecaster(feature_columns=None, lookback_win=6).fit(y[:200])
    assert model.update_single_observation(np.array([y[200]])) is None
    model.update_single_observation(np.array([[y[201]]]))
    assert model.maxT == 201 and len(model.X) == 202
    close(model.X["Singal"].to_numpy()[-2:], y[200:202])
    ref = Reference(y[:200], 6)
    close(model.predict_lookup, ref.origin(y[200:202])[1])
    close(model.predict(pred_win=4), fresh.predict(y[200:202, None], pred_win=4))
    close(model.X["Trend_Res_y"].to_numpy()[199:201], ref.origin(y[200:202])[1][:2][::-1])
    # Later sliding predictions see the added values as stored observations.
    close(model.predict_sliding_window(y[202:206, None]), fresh.predict_sliding_window(y[200:206, None])[2:])


def test_multiple_updates_match_one_step_forecasts(series):
    y, _ = series
    model = tsf.TrendStackForecaster(feature_columns=None, residual="Difference", lookback_win=5).fit(y[:200])
    new = y[200:220]
    expected = [model.predict(new[:i, None] if i else None, pred_win=1)[0] for i in range(20)]
    close(model.update_multiple_observations(new[:, None]), expected)
    close(model.update_multiple_observations(new[:, None]), Reference(y[:200], 5, residual="Difference").one_step_before_each(new))


def test_sliding_predictions_skip_observations_without_a_complete_origin(series):
    y, _ = series
    model = tsf.TrendStackForecaster(feature_columns=None, lookback_win=3).fit(y[:200])
    ref = Reference(y[:200], 3)
    new = y[200:210].copy()
    new[4] = np.nan  # observation 204: the origins 204, 205 and 206 lack a lag
    out = model.predict_sliding_window(new[:, None])
    full = np.concatenate([y[:200], new])
    observations = list(range(197, 204)) + [208, 209]  # 205 .. 207 have no complete origin before them
    expected = [ref.forecast(1, series=full[:s])[0] for s in observations]
    close(out[-len(observations):], expected)
    assert len(out) == 10 and np.isfinite(out).all()


def test_single_update_in_exogenous_mode_keeps_exogenous_rows_aligned(series):
    y, exo = series
    X = np.column_stack([y, exo[:, :1]])
    model = tsf.TrendStackForecaster(feature_columns=[0, 1], lookback_win=4).fit(X[:200])
    fresh = tsf.TrendStackForecaster(feature_columns=[0, 1], lookback_win=4).fit(X[:200])
    model.update_single_observation(X[200:201])
    assert len(model.eX_) == len(model.X) == 201
    close(model.eX_["e_1"].to_numpy()[-1], exo[200, 0])
    close(model.eX_["e_1_xy"].to_numpy()[-2], exo[200, 0])
    close(model.predict(X[201:210], prediction_type="sliding", pred_win=1),
          fresh.predict(X[200:210], prediction_type="sliding", pred_win=1)[1:])
    # A lone target value leaves its exogenous values unknown rather than borrowing another row's; the
    # new rows that follow bring their own, so each of them is forecast from the origin before it.
    model.update_single_observation(np.array([y[201]]))
    assert len(model.eX_) == 202 and np.isnan(model.eX_["e_1"].to_numpy()[-1])
    out = model.predict(X[202:210], prediction_type="sliding", pred_win=1)
    reference = fresh.predict(X[200:210], prediction_type="sliding", pred_win=1)  # observations 200 .. 209
    close(out, reference[2:])


def test_single_update_with_a_row_short_of_exogenous_columns_changes_nothing(series, raised):
    y, exo = series
    X = np.column_stack([y, exo])[:81]
    model = tsf.TrendStackForecaster(feature_columns=[0, 1, 2], lookback_win=3).fit(X[:80])
    before = (len(model.X), model.maxT, list(model.predict_lookup), len(model.eX_))
    error, text = raised(lambda: X[80:81, :2][:, 2])
    with pytest.raises(error, match=re.escape(text)):
        model.update_single_observation(X[80:81, :2])
    assert (len(model.X), model.maxT, list(model.predict_lookup), len(model.eX_)) == before
    assert "Trend_Res_y" not in model.X.columns


# ---------------------------------------------------------------------------------------------
# Errors and edge cases


@pytest.mark.parametrize(
    "trend,residual,message",
    [
        ("Cubic", "Linear", "Unsupported trend model : only Linear, Poly and Mean supported."),
        ("Cubic", "Ridge", "Unsupported trend model : only Linear, Poly and Mean supported."),
        ("Linear", "Ridge", "Unsupported residual model : only Linear, Difference and GeneralizedMean supported."),
    ],
    ids=["trend", "both", "residual"],
)
def test_unsupported_choices_fail_at_fit(series, trend, residual, message):
    model = tsf.TrendStackForecaster(trend=trend, residual=residual)
    with pytest.raises(Exception, match=re.escape(message)):
        model.fit(series[0][:, None])


def test_single_update_refuses_more_than_one_value(series):
    y, _ = series
    model = tsf.TrendStackForecaster(feature_columns=None, lookback_win=3).fit(y[:50])
    before = (list(model.predict_lookup), model.maxT, len(model.X))
    with pytest.raises(Exception, match=re.escape("This method supports only a single value.")):
        model.update_single_observation(np.array([1.0, 2.0]))
    assert (list(model.predict_lookup), model.maxT, len(model.X)) == before


@pytest.mark.parametrize("call", [
    lambda m, v: m.update_single_observation(v[:1]),
    lambda m, v: m.update_multiple_observations(v),
    lambda m, v: m.predict(v, pred_win=2),
    lambda m, v: m.predict_interval(v, pred_win=2),
], ids=["single", "multiple", "predict", "interval"])
def test_complex_new_rows_are_refused_as_fit_refuses_them(series, call):
    y, _ = series
    with pytest.raises(ValueError, match="Complex data not supported"):
        tsf.TrendStackForecaster(feature_columns=None, lookback_win=3).fit(y[:50] + 1j)
    model = tsf.TrendStackForecaster(feature_columns=None, lookback_win=3).fit(y[:50])
    before = (list(model.predict_lookup), model.maxT, len(model.X))
    with pytest.raises(ValueError, match="Complex data not supported"):
        call(model, y[50:53, None] + 7j)
    assert (list(model.predict_lookup), model.maxT, len(model.X)) == before


@pytest.mark.filterwarnings("ignore:invalid value encountered:RuntimeWarning")
@pytest.mark.parametrize("residual", RESIDUALS)
def test_non_finite_lags_reach_the_residual_model_and_its_error(series, raised, residual):
    y, _ = series
    model = tsf.TrendStackForecaster(feature_columns=None, residual=residual, lookback_win=3).fit(y[:60])

    def refusal(value):
        # The first line of scikit-learn's refusal names the value; the rest names the estimator.
        error, text = raised(LinearRegression().fit(np.ones((2, 1)), [0.0, 1.0]).predict, np.array([[value]]))
        return error, re.escape(text.splitlines()[0])

    with_gap = np.array([[1.0], [np.nan], [2.0]])
    error, nan_text = refusal(np.nan)
    with pytest.raises(error, match=nan_text):
        model.predict(with_gap, pred_win=2)
    with pytest.raises(error, match=nan_text):
        model.predict_interval(with_gap, pred_win=2)
    inf_error, inf_text = refusal(np.inf)
    with pytest.raises(inf_error, match=inf_text):
        model.update_multiple_observations(np.array([[1.0], [np.inf], [2.0], [1.0]]), 2)
    model.update_single_observation(np.array([[np.nan]]))
    with pytest.raises(error, match=nan_text):
        model.predict()


@pytest.mark.parametrize("n,lookback", [(2, 1), (5, 3)], ids=["trend-spread", "residual-spread"])
def test_two_degrees_of_freedom_short_fits_divide_by_zero(n, lookback):
    with pytest.raises(ZeroDivisionError, match=re.escape("float division")):
        tsf.TrendStackForecaster(feature_columns=None, lookback_win=lookback).fit(np.arange(n, dtype=float) ** 2)


@pytest.mark.parametrize("lookback", [8, 10, 2**62], ids=["equal", "longer", "2**62"])
def test_lookback_not_below_the_row_count_fails_at_once_deriving_nothing(lookback):
    model = tsf.TrendStackForecaster(lookback_win=lookback)
    message = f"lookback_win={lookback} leaves no row to train the residual model on: the series has 8 rows"
    with pytest.raises(ValueError, match=re.escape(message)):
        model.fit(np.arange(8.0))
    assert not hasattr(model, "X") and not hasattr(model, "X_col") and not hasattr(model, "trend_res_stdev")


def test_huge_lookback_fails_fast_within_bounded_memory():
    # 10**7 lag columns once exhausted the machine's memory; the refusal needs neither time nor memory.
    code = textwrap.dedent("""
        import resource
        import numpy as np
        import vornik_ts_libs.deps.zirv.time_series.models.TrendStackForecaster as tsf
        used = int(open("/proc/self/status").read().split("VmSize:")[1].split()[0]) * 1024
        resource.setrlimit(resource.RLIMIT_AS, (used + 512 * 2**20, resource.RLIM_INFINITY))
        y = np.sin(np.arange(120) / 3.0)
        for lookback in (10**6, 10**7):
            try:
                tsf.TrendStackForecaster(lookback_win=lookback).fit(y)
            except ValueError as e:
                print(type(e).__name__, "lookback_win" in str(e) and "120 rows" in str(e))
    """)
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert result.stdout.split() == ["ValueError", "True"] * 2, result.stderr[-2000:]


def test_constant_series_trains_on_the_near_zero_floor():
    model = tsf.TrendStackForecaster(feature_columns=None, lookback_win=3).fit(np.full(10, 4.0))
    # Every residual is zero, so the residual model learns a table of 1e-10 in every cell ...
    close(model.residual_model.predict(np.full((1, 3), 1e-10)), [1e-10], rtol=1e-9, atol=0)
    assert model.res_res_stdev == pytest.approx(0.0, abs=1e-20)
    # ... while the forecast starts from the residuals as computed.
    assert model.predict_lookup == [0.0, 0.0, 0.0]
    close(model.predict(pred_win=3), [4.0] * 3, rtol=1e-12)


SAMPLE = pathlib.Path(__file__).resolve().parents[5] / "examples" / "data" / "sensors.csv"
READINGS = pathlib.Path(__file__).with_name("trend_stack_sensor_readings.json")


@pytest.fixture(scope="module")
def sensor():
    return pd.read_csv(SAMPLE)["sensor_1"].to_numpy()[:300]


def unit_fit(y, trend, residual):
    model = tsf.TrendStackForecaster(lookback_win=5, trend=trend, residual=residual).fit(y)
    return model.predict(pred_win=4), np.ravel(model.predict_interval(pred_win=4, percentile=95))


@pytest.mark.parametrize("trend,residual", [(t, r) for t in TRENDS for r in RESIDUALS])
def test_sample_readings_at_its_own_unit_are_unchanged(sensor, trend, residual):
    # Readings taken before the fit learned to work in the series' own unit, with the pinned libraries
    # (equal there to the bit); other releases of numpy and scipy round their sums a little differently.
    expected = json.loads(READINGS.read_text())["readings"][f"{trend}-{residual}"]
    forecast, interval = unit_fit(sensor, trend, residual)
    np.testing.assert_allclose(forecast, expected["forecast"], rtol=1e-12, atol=0)
    np.testing.assert_allclose(interval, expected["interval"], rtol=1e-12, atol=0)


@pytest.mark.parametrize("unit", [1e-6, 1e-12, 1e-30, 1e-200, 1e30, 1e300])
@pytest.mark.parametrize("trend,residual", [("Linear", "Linear"), ("Poly", "Difference"), ("Mean", "GeneralizedMean")])
def test_forecasts_and_intervals_scale_with_the_unit_of_the_data(sensor, unit, trend, residual):
    forecast, interval = unit_fit(sensor, trend, residual)
    scaled_forecast, scaled_interval = unit_fit(sensor * unit, trend, residual)
    assert np.isfinite(scaled_interval).all()
    close(scaled_forecast / unit, forecast, rtol=1e-9, atol=0)
    close(scaled_interval / unit, interval, rtol=1e-9, atol=0)


def overflow_limit(rows):
    return np.finfo(float).max / (8 * rows)


@pytest.mark.parametrize("trend,residual", [(t, r) for t in TRENDS for r in RESIDUALS])
def test_values_up_to_the_overflow_limit_forecast_finitely(sensor, trend, residual):
    y = sensor / np.abs(sensor).max() * overflow_limit(len(sensor)) * 0.99
    model = tsf.TrendStackForecaster(lookback_win=5, trend=trend, residual=residual).fit(y)
    assert np.isfinite(model.predict(pred_win=4)).all()
    assert np.isfinite(model.predict_interval(pred_win=4, percentile=95)).all()
    assert np.isfinite(model.update_multiple_observations(y[:20], pred_horizon=2)).all()


@pytest.mark.parametrize("form, settings, columns, named", [
    ("array", {}, [0], "[0]"),
    ("frame", dict(feature_columns=[0, 2], target_columns=[0]), [2], "['sensor_3']"),
    ("frame", dict(feature_columns=[0, 1, 2], target_columns=[0]), [0, 1], "['sensor_1', 'sensor_2']"),
], ids=["series", "exogenous", "target-and-exogenous"])
def test_values_whose_sums_overflow_are_refused_naming_their_columns(sensor, form, settings, columns, named):
    frame = pd.read_csv(SAMPLE)[["sensor_1", "sensor_2", "sensor_3"]][:300]
    frame.iloc[:, columns] = frame.iloc[:, columns] / frame.iloc[:, columns].abs().max() * 2 * overflow_limit(300)
    X = frame.iloc[:, 0].to_numpy() if form == "array" else frame
    with pytest.raises(ValueError, match=re.escape(f"The values of X's columns {named} reach a magnitude of")) as raised:
        tsf.TrendStackForecaster(lookback_win=5, **settings).fit(X)
    assert f"The largest magnitude accepted for 300 rows is {overflow_limit(300):.6g}" in str(raised.value)


def test_column_outside_the_model_is_not_refused_for_its_magnitude(sensor):
    frame = pd.read_csv(SAMPLE)[["sensor_1", "sensor_2", "sensor_3"]][:300]
    frame["sensor_2"] *= 1e306
    model = tsf.TrendStackForecaster(lookback_win=5, feature_columns=[0, 2], target_columns=[0]).fit(frame)
    assert np.isfinite(model.predict(pred_win=2)).all()


@pytest.mark.parametrize(
    "data,lookback,error,derived,x_col",
    [
        (np.arange(2.0) ** 2, 1, ZeroDivisionError, ["Trend", "Trend_Res"], None),
        (np.arange(30.0) ** 2, 3.0, TypeError, ["Trend", "Trend_Res"], ["Trend_Res"]),
        (np.arange(30.0) ** 2, "3", TypeError, ["Trend", "Trend_Res"], ["Trend_Res"]),
    ],
    ids=["trend-spread", "float-lookback", "text-lookback"],
)
def test_failed_fit_leaves_the_columns_its_steps_derived(data, lookback, error, derived, x_col):
    model = tsf.TrendStackForecaster(feature_columns=None, lookback_win=lookback)
    with pytest.raises(error):
        model.fit(data)
    assert list(model.X.columns) == ["Singal", "row_number", "time"] + derived
    # The lag names are started before the look-back is read as a number, and not before the trend spread.
    assert getattr(model, "X_col", None) == x_col
    residual = data - model.trend_model.predict(np.arange(len(data)).reshape(-1, 1))
    close(model.X["Trend_Res"], residual)
    if "Trend_Res_y" in derived:
        close(model.X["Trend_Res_2"].to_numpy()[2:], residual[:-2])
        close(model.X["Trend_Res_y"].to_numpy()[:-1], residual[1:])


@pytest.mark.parametrize("failure, raised", [(ValueError("columns refused"), ZeroDivisionError),
                                              (KeyboardInterrupt(), KeyboardInterrupt)],
                         ids=["error-keeps-the-fit-error", "interrupt-passes"])
def test_failure_keeping_the_derived_columns_of_a_failed_fit(failure, raised):
    class Refusing(tsf.TrendStackForecaster):
        def __setattr__(self, name, value):
            if name == "X" and "Trend" in getattr(value, "columns", ()):
                raise failure
            super().__setattr__(name, value)

    with pytest.raises(raised):
        Refusing(feature_columns=None, lookback_win=1).fit(np.arange(2.0) ** 2)


UNFITTED_CALLS = {
    "predict": lambda m: m.predict(),
    "predict-new-rows": lambda m: m.predict(np.ones((3, 1))),
    "sliding": lambda m: m.predict(np.ones((3, 1)), prediction_type="sliding"),
    "interval": lambda m: m.predict_interval(),
    "multiple-updates": lambda m: m.update_multiple_observations(np.ones((3, 1))),
    "single-update": lambda m: m.update_single_observation(np.ones((1, 1))),
}


@pytest.mark.parametrize("call", UNFITTED_CALLS.values(), ids=UNFITTED_CALLS.keys())
def test_unfitted_model_raises_not_fitted_error_naming_the_class(call):
    model = tsf.TrendStackForecaster()
    with pytest.raises(NotFittedError, match="This TrendStackForecaster instance is not fitted yet") as caught:
        call(model)
    # Callers catching the attribute or value error of a missing fitted attribute still catch it.
    assert isinstance(caught.value, AttributeError) and isinstance(caught.value, ValueError)


@pytest.fixture
def small_model(series):
    y, _ = series
    return tsf.TrendStackForecaster(lookback_win=4).fit(y[:120].reshape(-1, 1))


@pytest.mark.parametrize(
    "call,error,message",
    [
        (lambda m: m.predict(pred_win=2**62), ValueError, "'pred_win' = 4611686018427387904"),
        (lambda m: m.predict(np.ones((3, 1)), prediction_type="sliding", pred_win=2**62), ValueError, "'pred_win' = "),
        (lambda m: m.predict_interval(pred_win=2**62), ValueError, "'pred_win' = 4611686018427387904"),
        (lambda m: m.predict(pred_win=2**40), MemoryError, "'pred_win' = 1099511627776"),
        (lambda m: m.update_multiple_observations(np.ones((3, 1)), pred_horizon=2**62), ValueError, "'pred_horizon' = "),
    ],
    ids=["predict", "sliding", "interval", "predict-beyond-memory", "horizon"],
)
def test_step_counts_beyond_memory_name_their_argument(small_model, call, error, message):
    with pytest.raises(error, match=re.escape(message)):
        call(small_model)


@pytest.mark.parametrize(
    "attribute,value,expected",
    [
        ("predict_lookup", ["a", 1.0, 2.0, 3.0], "must be a sequence of numbers"),
        ("predict_lookup", None, "must be a sequence of numbers"),
        ("maxT", "x", "must be an integer"),
        ("res_res_stdev", "s", "must be a number"),
    ],
    ids=["lookup-text", "lookup-none", "maxT", "spread"],
)
def test_tampered_fitted_attribute_is_named(small_model, attribute, value, expected):
    setattr(small_model, attribute, value)
    with pytest.raises(TypeError, match=re.escape(f"The fitted attribute '{attribute}' of this TrendStackForecaster {expected}")):
        small_model.predict_interval()


@pytest.mark.parametrize("value,expected", [(2**62, "must be below the 120 stored rows"), ("q", "must be an integer")],
                         ids=["huge", "text"])
def test_tampered_working_lookback_is_named_by_the_updates(small_model, value, expected):
    small_model.i_lookback_win = value
    for call in (lambda: small_model.update_multiple_observations(np.ones((3, 1))),
                 lambda: small_model.update_single_observation(np.ones((1, 1)))):
        with pytest.raises((ValueError, TypeError), match=re.escape(expected)) as caught:
            call()
        assert "'i_lookback_win'" in str(caught.value)


@pytest.mark.parametrize("percentile", [150, -5, 100.5, float("nan")])
def test_percentile_outside_0_to_100_is_refused(small_model, percentile):
    with pytest.raises(ValueError, match=re.escape(f"The 'percentile' argument must be between 0 and 100. Got {percentile!r}")):
        small_model.predict_interval(percentile=percentile)


def test_percentile_ends_keep_their_bounds(small_model):
    centre = small_model.predict()
    close(small_model.predict_interval(percentile=0), np.column_stack([centre, centre]))
    widest = small_model.predict_interval(percentile=100)
    assert np.all(widest[:, 0] == -np.inf) and np.all(widest[:, 1] == np.inf)


@pytest.mark.parametrize("horizon,shape", [(1, (0,)), (3, (0, 3))])
def test_multiple_updates_of_an_empty_block_return_no_rows(small_model, horizon, shape):
    result = small_model.update_multiple_observations(np.empty((0, 1)), pred_horizon=horizon)
    assert result.shape == shape


SERIES_FORMS = {
    "frame": lambda y: pd.DataFrame({"y": y}),
    "named-series": lambda y: pd.Series(y, name="y"),
    "one-dimensional": lambda y: y,
    "list": lambda y: list(y),
}


@pytest.mark.parametrize("feature_columns", [[0], None], ids=["exogenous-mode", "whole-input"])
@pytest.mark.parametrize("form", SERIES_FORMS.values(), ids=SERIES_FORMS.keys())
def test_frames_series_and_flat_arrays_forecast_as_the_same_column(series, form, feature_columns):
    y, _ = series
    y = y[:150]
    model = tsf.TrendStackForecaster(lookback_win=4, feature_columns=feature_columns).fit(form(y[:140]))
    reference = tsf.TrendStackForecaster(lookback_win=4).fit(y[:140].reshape(-1, 1))
    close(model.predict(), reference.predict(), rtol=0, atol=0)
    close(model.predict(form(y[140:])), reference.predict(y[140:].reshape(-1, 1)), rtol=0, atol=0)
    close(model.update_multiple_observations(form(y[140:])), reference.update_multiple_observations(y[140:].reshape(-1, 1)),
          rtol=0, atol=0)


def test_frame_with_exogenous_columns_is_read_by_position(series):
    y, exo = series
    X = np.column_stack([y, exo])
    frame = pd.DataFrame(X, columns=["target", "a", "b"])
    by_array = tsf.TrendStackForecaster(feature_columns=[0, 1, 2], lookback_win=4).fit(X)
    by_frame = tsf.TrendStackForecaster(feature_columns=[0, 1, 2], lookback_win=4).fit(frame)
    close(by_frame.predict(), by_array.predict(), rtol=0, atol=0)


@pytest.mark.parametrize("bad", [np.ones((5, 2, 2)), 3.0], ids=["three-dimensional", "scalar"])
def test_what_cannot_be_a_series_is_refused_with_the_expected_shape(bad):
    with pytest.raises(ValueError, match=re.escape("The 'X' argument must be a series: a two-dimensional array of rows")):
        tsf.TrendStackForecaster(lookback_win=2).fit(bad)


@pytest.mark.parametrize("argument, names", [("feature_columns", ["realgdp", "realcons"]), ("target_columns", ["realgdp"])])
def test_column_names_are_refused_naming_the_argument(macro, argument, names):
    model = tsf.TrendStackForecaster(**{"feature_columns": [0, 1, 2], argument: names}, lookback_win=3)
    with pytest.raises(ValueError, match=re.escape(f"Columns are given by position: '{argument}' must list integer "
                                                   f"column indices (0 for the first column), not column names. "
                                                   f"Got {names!r} instead.")):
        model.fit(macro)
    assert not hasattr(model, "trend_model")


class InterruptedOnce:
    """Columns whose first reading is cut short by an interrupt (Ctrl-C while the fit starts)."""

    def __init__(self):
        self.readings = 0

    def __iter__(self):
        self.readings += 1
        if self.readings == 1:
            raise KeyboardInterrupt
        return iter([0, 1, 2])


def test_column_arguments_lose_neither_an_interrupt_nor_an_iterator(macro):
    with pytest.raises(KeyboardInterrupt):
        tsf.TrendStackForecaster(feature_columns=InterruptedOnce(), lookback_win=3).fit(macro)
    columns = iter([0, 1, 2])
    model = tsf.TrendStackForecaster(feature_columns=columns, lookback_win=3)
    with pytest.raises(ValueError, match=re.escape("Columns are given by position: 'feature_columns' must list integer "
                                                   "column indices (0 for the first column) in a list, not an iterator, "
                                                   "which gives them once only. Got <list_iterator object")):
        model.fit(macro)
    assert list(columns) == [0, 1, 2]


# ---------------------------------------------------------------------------------------------
# Native fast paths agree with the models' own predict


class WrappedLinearRegression(LinearRegression):
    """Not a plain LinearRegression, so the forecaster calls its predict."""


@pytest.mark.parametrize("residual", RESIDUALS)
@pytest.mark.parametrize("trend", TRENDS)
def test_swapped_models_run_through_their_own_predict(series, trend, residual):
    y, exo = series
    X = np.column_stack([y, exo[:, :1]])
    model = tsf.TrendStackForecaster(feature_columns=[0, 1], trend=trend, residual=residual, lookback_win=5).fit(X[:200])
    native = (model.predict(), model.predict_interval(), model.predict(X[200:220], pred_win=3, prediction_type="sliding"))
    if trend == "Linear":
        model.trend_model.base_model.__class__ = WrappedLinearRegression
    else:
        model.trend_model = tsf.TrendEstimator(base_model=model.trend_model)  # any regressor of the time index
    if residual == "Linear":
        model.residual_model.__class__ = WrappedLinearRegression
    else:
        model.residual_model.model.__class__ = WrappedLinearRegression
    generic = (model.predict(), model.predict_interval(), model.predict(X[200:220], pred_win=3, prediction_type="sliding"))
    for a, b in zip(native, generic):
        np.testing.assert_allclose(a, b, rtol=1e-12, atol=1e-12)


def forecast_through_components(model, steps):
    """The recursion spelled out with the fitted components' own predictions."""
    lags, out = list(model.predict_lookup), []
    for i in range(steps):
        r = model.residual_model.predict(np.array([lags]))
        t = model.trend_model.predict(np.array([[model.maxT + i + 1]]))
        out.append((r + t)[0])
        lags = [r[0]] + lags[:-1]
    return np.array(out)


@pytest.mark.parametrize("lookback", [1, 2, 6])
def test_row_mean_residual_forecasts_follow_its_own_predict(series, lookback):
    # Its appended row mean is a combination of the other features, so the fitted coefficients may be
    # huge and cancel (they do for one lag on this series): only the regressor's own evaluation gives
    # its predictions.
    y, _ = series
    model = tsf.TrendStackForecaster(feature_columns=None, residual="GeneralizedMean", lookback_win=lookback).fit(y[:200])
    close(model.predict(), forecast_through_components(model, 12), rtol=1e-12, atol=1e-12)
    residual = y[:200] - model.trend_model.predict(np.arange(200).reshape(-1, 1))
    L = max(lookback, 1)
    features = np.column_stack([residual[L - 1 - k : 199 - k] for k in range(L)])
    errors = residual[L:] - model.residual_model.predict(features)
    close(model.res_res_stdev, np.sqrt(np.sum(errors**2) / (len(errors) - 2)), rtol=1e-12)


# ---------------------------------------------------------------------------------------------
# Parameters, cloning and pickling


def test_set_params_does_not_change_the_working_lookback(series):
    y, _ = series
    model = tsf.TrendStackForecaster(feature_columns=None, lookback_win=4)
    assert model.set_params(lookback_win=7, pred_win=3) is model
    model.fit(y)
    assert model.i_lookback_win == 4 and model.i_lookback_win_ == 7 and len(model.predict()) == 3
    with pytest.raises(ValueError):
        model.set_params(id_column=0)


def test_clone_gives_a_working_unfitted_copy(series):
    y, _ = series
    model = tsf.TrendStackForecaster(feature_columns=None, residual="Difference", lookback_win=6, pred_win=5).fit(y)
    copy = clone(model)
    assert copy.get_params() == model.get_params() and copy.i_lookback_win == 6
    assert not hasattr(copy, "trend_model")
    close(copy.fit(y).predict(), model.predict())
    assert repr(copy) == "TrendStackForecaster(feature_columns=None, lookback_win=6, pred_win=5,\n                     residual='Difference')"
    trend = clone(tsf.TrendEstimator())
    assert isinstance(trend.base_model, LinearRegression)


def test_pickle_round_trip_keeps_the_fitted_model(series):
    y, exo = series
    X = np.column_stack([y, exo])
    model = tsf.TrendStackForecaster(feature_columns=[0, 1, 2], trend="Poly", lookback_win=5).fit(X)
    restored = pickle.loads(pickle.dumps(model))
    close(restored.predict(), model.predict())
    close(restored.predict(X[:10], prediction_type="sliding", pred_win=2), model.predict(X[:10], prediction_type="sliding", pred_win=2))
    for cls in [tsf.MeanEstimator, tsf.GeneralizedMeanRegressor]:
        assert type(pickle.loads(pickle.dumps(cls()))) is cls


def test_older_pickle_without_column_settings_loads_outside_exogenous_mode(series):
    y, _ = series
    model = tsf.TrendStackForecaster(lookback_win=5).fit(y[:, None])
    expected = model.predict()
    for name in ["feature_columns", "target_columns", "time_column"]:
        delattr(model, name)
    restored = pickle.loads(pickle.dumps(model))
    assert (restored.feature_columns, restored.target_columns, restored.time_column) == (None, None, -1)
    close(restored.predict(), expected)
    close(restored.predict_sliding_window(y[:6, None]), Reference(y, 5).one_step_before_each(y[:6]))


# ---------------------------------------------------------------------------------------------
# Component estimators


def test_mean_estimator_returns_the_signal_level():
    est = tsf.MeanEstimator().fit(np.arange(4).reshape(-1, 1), pd.Series([1.0, 2.0, 3.0, 6.0]))
    close(est.predict(np.zeros((3, 1))), [3.0, 3.0, 3.0])
    close(tsf.MeanEstimator().fit(np.array([[1.0], [3.0]])).predict([[0]]), [2.0])
    with pytest.raises(AttributeError):
        tsf.MeanEstimator().predict([[0]])


def test_poly_estimator_fits_the_least_squares_polynomial():
    est = tsf.PolyEstimator().fit(np.array([[0], [1], [2]]), [1, 2, 5])
    close(est.base_model_.coeffs, [1.0, 0.0, 1.0], atol=1e-12)
    close(est.predict(np.array([[3]])), [10.0])
    flat = tsf.PolyEstimator().fit(np.array([0, 1, 2]), [1, 2, 5])
    close(flat.base_model_.coeffs, est.base_model_.coeffs)
    with pytest.raises(AttributeError):
        tsf.PolyEstimator().fit([[0], [1], [2]], [1, 2, 5])


def test_trend_estimator_fits_the_given_model_in_place():
    inner = LinearRegression()
    est = tsf.TrendEstimator(base_model=inner).fit(np.arange(4).reshape(-1, 1), [1.0, 3.0, 5.0, 7.0])
    close(inner.coef_, [2.0])
    close(est.predict([[10]]), inner.predict([[10]]))
    with pytest.raises(NotFittedError):
        tsf.TrendEstimator().predict([[0]])


class Recorder:
    def fit(self, x, y):
        self.fit_x, self.fit_y = np.array(x), np.array(y)
        return self

    def predict(self, x):
        self.predict_x = np.array(x)
        return np.full(len(x), 100.0)


def test_difference_regressor_learns_changes_and_adds_the_newest_value_back(raised):
    rec = Recorder()
    reg = tsf.GeneralizedDifferenceRegressor(model=rec)
    x = np.array([[5.0, 3.0, 2.0]])
    reg.fit(x, np.array([6.0]))
    np.testing.assert_array_equal(rec.fit_x, [[2.0, 1.0]])
    np.testing.assert_array_equal(rec.fit_y, [1.0])
    np.testing.assert_array_equal(reg.predict(x), [105.0])
    np.testing.assert_array_equal(x, [[5.0, 3.0, 2.0]])  # the caller's array is untouched
    reg.fit(np.array([[4.0, 1.0]]), [0.0])
    np.testing.assert_array_equal(rec.fit_x, [[3.0]])
    with pytest.raises(ValueError):
        tsf.GeneralizedDifferenceRegressor().fit(np.ones((4, 1)), np.ones(4))
    # Input the inner model cannot take is refused by the inner model itself.
    error, text = raised(LinearRegression().fit, np.ones((4, 2, 2)), np.ones((4, 1)))
    with pytest.raises(error, match=re.escape(text)):
        tsf.GeneralizedDifferenceRegressor().fit(np.ones((4, 3, 2)), np.ones((4, 1)))


@pytest.mark.parametrize("target", [lambda y: y, lambda y: y[:, None], lambda y: pd.DataFrame({"y": y})],
                         ids=["flat", "column", "frame"])
def test_difference_regressor_keeps_a_one_column_target_one_column(target):
    rng = np.random.default_rng(2)
    x = rng.normal(size=(30, 3))
    y = x @ [1.0, -2.0, 0.5] + 0.1 * rng.normal(size=30)
    flat = tsf.GeneralizedDifferenceRegressor().fit(x, y).predict(x)
    forecast = tsf.GeneralizedDifferenceRegressor().fit(x, target(y)).predict(x)
    assert np.shape(forecast) == np.shape(target(y))
    np.testing.assert_allclose(np.ravel(forecast), flat, rtol=1e-12)


def test_mean_regressor_appends_the_row_mean():
    rec = Recorder()
    reg = tsf.GeneralizedMeanRegressor(model=rec)
    reg.fit(np.array([[1.0, 2.0, 6.0]]), [0.0])
    np.testing.assert_array_equal(rec.fit_x, [[1.0, 2.0, 6.0, 3.0]])
    reg.predict(np.array([[4.0]]))
    np.testing.assert_array_equal(rec.predict_x, [[4.0, 4.0]])


@pytest.mark.parametrize("order", ["C", "F"])
@pytest.mark.parametrize("shape", [(40, 20), (3, 9000)], ids=["short-rows", "rows-beyond-numpys-buffer"])
def test_mean_regressor_row_mean_is_numpys_to_the_last_bit(order, shape):
    rng = np.random.default_rng(3)
    x = np.asarray(rng.standard_normal(shape) * 10.0 ** rng.integers(-5, 5, shape), order=order)
    rec = Recorder()
    tsf.GeneralizedMeanRegressor(model=rec).fit(x, np.zeros(shape[0]))
    np.testing.assert_array_equal(rec.fit_x, np.hstack((x, np.mean(x, axis=1).reshape(-1, 1))))


def test_mean_regressor_on_rows_without_values_warns_like_numpy(warned):
    rec = Recorder()
    x = np.zeros((3, 0))
    assert warned(tsf.GeneralizedMeanRegressor(model=rec).fit, x, np.zeros(3)) == warned(np.mean, x, axis=1) != []
    assert rec.fit_x.shape == (3, 1) and np.isnan(rec.fit_x).all()


def fit_widened(x):
    return LinearRegression().fit(np.hstack((x, np.mean(x, axis=1).reshape(-1, 1))), np.arange(3.0))


@pytest.mark.parametrize(
    "regressor,x,library_call",
    [
        (tsf.GeneralizedDifferenceRegressor, np.array([[True, False], [False, True], [True, True]]), lambda x: x[:, 0] - x[:, 1]),
        (tsf.GeneralizedMeanRegressor, np.array([[1 + 1j, 2], [2, 3], [3, 1]]), fit_widened),
        (tsf.GeneralizedMeanRegressor, np.array([["1", "2"], ["2", "3"], ["3", "1"]]), lambda x: np.mean(x, axis=1)),
    ],
    ids=["difference-bool", "mean-complex", "mean-text"],
)
def test_wrappers_leave_other_element_types_to_numpy_and_the_inner_model(raised, regressor, x, library_call):
    error, message = raised(library_call, x)
    with pytest.raises(error, match=re.escape(message)):
        regressor().fit(x, np.arange(3.0))


@pytest.mark.parametrize(
    "period,terms,frequencies,names",
    [
        (12, 3, [1 / 12, 2 / 12, 3 / 12], ["Four_S12-0", "Four_C12-0", "Four_S12-1", "Four_C12-1", "Four_S12-2", "Four_C12-2"]),
        (2, 3, [0.5, 1.0], ["Four_S2-0", "Four_C2-0", "Four_S2-1", "Four_C2-1"]),
        (12.5, 1, [1 / 12.5], ["Four_S12.5-0", "Four_C12.5-0"]),
        (12, 0, [], []),
    ],
    ids=["12x3", "terms-lowered", "float-period", "no-terms"],
)
def test_fourier_terms(period, terms, frequencies, names):
    est = tsf.FourierTermEstimator(period, terms=terms).fit()
    close(est.p_, frequencies)
    assert est.total_dims_ == len(names) and est.feature_names_ == names
    x = np.arange(5.0)
    out = est.predict(x)
    expected = [f(np.pi * 2 * fr * x) for fr in frequencies for f in (np.sin, np.cos)]
    close(out, np.asarray(expected).T)


def test_fourier_lowered_terms_stick_and_values_are_exact():
    est = tsf.FourierTermEstimator(2).fit()
    est.set_params(period=12).fit()
    assert est.terms == 2 and est.total_dims_ == 4
    quarter = tsf.FourierTermEstimator(4, terms=1).fit()
    np.testing.assert_array_equal(quarter.predict(np.array([0.0])), [[0.0, 1.0]])
    assert quarter.predict(np.array([1.0]))[0, 1] == np.cos(np.pi / 2)
    with pytest.raises(AttributeError):
        tsf.FourierTermEstimator(4).predict(np.zeros(2))


class InPlaceResidualForecaster(tsf.TrendStackForecaster):
    """A residual model that may center its training input in place."""

    def _pre_fit_initialize(self):
        super()._pre_fit_initialize()
        self.residual_model = LinearRegression(copy_X=False)


def test_residual_model_working_in_place_does_not_change_the_in_sample_errors(series):
    y, _ = series
    plain = tsf.TrendStackForecaster(feature_columns=None, lookback_win=6).fit(y)
    in_place = InPlaceResidualForecaster(feature_columns=None, lookback_win=6).fit(y)
    assert in_place.residual_model.copy_X is False
    assert in_place.res_res_stdev == plain.res_res_stdev
    np.testing.assert_array_equal(in_place.predict(), plain.predict())
