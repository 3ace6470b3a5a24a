"""Forecaster: shared defaults, input normalisation, pushed settings, fitting, the four prediction
modes, intervals and scores."""
import importlib.machinery
import inspect
import logging
import pickle
import re
import time
from types import SimpleNamespace

import numpy as np
import pandas as pd
import pytest
from sklearn.base import BaseEstimator, clone
from sklearn.linear_model import LinearRegression
from sklearn.pipeline import FeatureUnion, Pipeline
from sklearn.preprocessing import FunctionTransformer

import vornik_ts_libs.deps.zirv.time_series.pipeline._forecaster as fmod
from vornik_ts_libs.deps.zirv.preprocessing.transformer import XYScaler
from vornik_ts_libs.deps.zirv.preprocessing.ts_column_transformer import TSColumnTransformer
from vornik_ts_libs.deps.zirv.preprocessing.ts_transformer import Flatten, LocalizedFlatten, TargetTransformer
from vornik_ts_libs.deps.zirv.time_series.models.base import StateSpaceEstimator
from vornik_ts_libs.deps.zirv.time_series.models.TrendStackForecaster import TrendStackForecaster
from vornik_ts_libs.deps.zirv.time_series.pipeline._forecaster import Forecaster

LOGGER = "vornik_ts_libs.deps.zirv.time_series.pipeline._forecaster"
LOOKBACK_TOO_LONG = "lookback window cannot be greater than the data-set size."


# ---------------------------------------------------------------------------------------------
# Small steps and models that record what they are given


class Recorder(BaseEstimator):
    """A step declaring three of the pushed settings; records its set_params calls."""

    def __init__(self, feature_columns=None, target_columns=None, time_column=-1):
        self.feature_columns = feature_columns
        self.target_columns = target_columns
        self.time_column = time_column

    def set_params(self, **params):
        self.__dict__.setdefault("pushed_", []).append(list(params.items()))
        return super().set_params(**params)

    def fit_transform(self, X, y=None):
        return X, y

    def transform(self, X):
        return X, None


class Silent(BaseEstimator):
    """A window step declaring none of the pushed settings."""

    def set_params(self, **params):
        raise AssertionError("no settings expected")

    def fit_transform(self, X, y=None):
        return X

    def transform(self, X):
        return X


class WindowStep(BaseEstimator):
    """A window step declaring feature_columns and lookback_win; passes X through."""

    def __init__(self, feature_columns=None, lookback_win=1):
        self.feature_columns = feature_columns
        self.lookback_win = lookback_win

    def fit_transform(self, X, y=None):
        return X, y

    def transform(self, X):
        return X, None


class MeanModel(BaseEstimator):
    """Predicts the mean of y for every row."""

    def fit(self, X, y=None):
        self.fit_shapes_ = (np.shape(X), None if y is None else np.shape(y))
        self.mean_ = 0.0 if y is None else float(np.mean(y))
        return self

    def predict(self, X):
        return np.full(len(X), self.mean_)


class SpaceModel(BaseEstimator, StateSpaceEstimator):
    """A state-space model recording what reaches it."""

    def __init__(self, feature_columns=None, pred_win=2):
        self.feature_columns = feature_columns
        self.pred_win = pred_win

    def fit(self, X, y=None):
        self.fit_X_ = X
        return self

    def predict(self, X=None, prediction_type="forecast"):
        self.seen_ = (X, prediction_type)
        return np.arange(float(self.pred_win))


class WithLookAhead(BaseEstimator):
    """A window step declaring look_ahead_columns only."""

    def __init__(self, look_ahead_columns=None):
        self.look_ahead_columns = look_ahead_columns

    def fit_transform(self, X, y=None):
        return X, y

    def transform(self, X):
        return X, None


class IntervalRegressor(BaseEstimator):
    """Point predictions of its estimator, bounds at -1 and +1 around them."""

    def __init__(self, estimator=None):
        self.estimator = estimator

    def fit(self, X, y):
        self.estimator.fit(X, y)
        self.fitted_ = True
        return self

    def predict(self, X, alpha):
        self.alpha_ = alpha
        pred = np.asarray(self.estimator.predict(X), dtype=float)
        return pred, np.stack([pred - 1.0, pred + 1.0], axis=1)


@pytest.fixture
def series():
    """60 rows: a time index, a noisy sine (target) and a slow driver."""
    rng = np.random.default_rng(11)
    t = np.arange(60)
    return np.column_stack([t, np.sin(t / 4) + rng.normal(0, 0.05, 60), np.cos(t / 9)])


def windowed(lookback=4, pred_win=2, step=None, **kw):
    step = step or Flatten(feature_col_index=[1], target_col_index=[1])
    return Forecaster([("window", step), ("lr", LinearRegression())], feature_columns=[1], target_columns=[1],
                      lookback_win=lookback, pred_win=pred_win, **kw)


def manual_windows(X, lookback, pred_win, columns=(1,)):
    """Windows and targets built by the window step itself, on float input."""
    return Flatten(feature_col_index=list(columns), target_col_index=list(columns), lookback_win=lookback,
                   pred_win=pred_win).fit_transform(np.asarray(X, dtype=float))


# ---------------------------------------------------------------------------------------------
# Module, constructor, shared defaults


def test_module_is_compiled_with_a_pipeline_class():
    assert isinstance(fmod.__loader__, importlib.machinery.ExtensionFileLoader)
    assert Forecaster.__bases__ == (Pipeline,)
    assert fmod.LOGGER.name == LOGGER


def test_constructor_keywords_are_keyword_only_and_stored_unchanged():
    params = inspect.signature(Forecaster).parameters
    assert [p for p in params if params[p].kind is inspect.Parameter.KEYWORD_ONLY] == [
        "feature_columns", "target_columns", "time_column", "id_column", "lookback_win", "pred_win",
        "store_lookback_history", "scoring", "pred_interval_regressor", "look_ahead_columns"]
    with pytest.raises(TypeError):
        Forecaster([], [0])
    features = [1]
    f = Forecaster(steps=[], feature_columns=features)
    assert f.feature_columns is features and f.time_column is None and f.store_lookback_history is False
    assert not hasattr(f, "memory")


def test_shared_look_ahead_default_list():
    a, b = Forecaster([]), Forecaster([])
    own = Forecaster([], look_ahead_columns=[])
    assert a.look_ahead_columns is b.look_ahead_columns
    a.look_ahead_columns.append(3)
    try:
        assert b.look_ahead_columns == [3] and Forecaster([]).look_ahead_columns == [3]
        assert own.look_ahead_columns == []
    finally:
        a.look_ahead_columns.clear()


def test_shared_scorer_and_set_scoring():
    a, b = Forecaster([]), Forecaster([])
    assert a.scoring is b.scoring
    assert a.set_scoring("r2") is None
    assert a.scoring == "r2" and b.scoring is Forecaster([]).scoring


# ---------------------------------------------------------------------------------------------
# _check_X and _set_steps_for_fit


def test_check_X_converts_feature_and_target_columns_of_a_copy():
    X = np.array([[1, 2, 3], [4, 5, 6]])
    out = Forecaster([], feature_columns=[1], target_columns=[1, 2])._check_X(X)
    assert out.dtype == object and X.dtype.kind == "i"
    assert [type(v) for v in out[0]] == [int, float, float]
    np.testing.assert_array_equal(out[:, 1:].astype(float), [[2.0, 3.0], [5.0, 6.0]])


def test_check_X_reads_frames_and_lists_by_position_and_copies_object_arrays():
    f = Forecaster([], feature_columns=[0], target_columns=[0])
    for given in (pd.DataFrame({"a": [1]}), [[1]], pd.Series([1])):
        out = f._check_X(given)
        assert out.shape == (1, 1) and out[0, 0] == 1.0 and isinstance(out[0, 0], float)
    assert f._check_X(None) is None
    obj = np.array([["2020-01-01", "1.5"]], dtype=object)
    out = Forecaster([], feature_columns=[1], target_columns=[1])._check_X(obj)
    assert out is not obj and out[0, 0] == "2020-01-01" and out[0, 1] == 1.5 and obj[0, 1] == "1.5"


def test_check_X_errors_leave_the_input_alone():
    X = np.array([[1.0, 2.0]])
    with pytest.raises(TypeError, match=re.escape("Forecaster needs 'feature_columns' (a list of column indices) to "
                                                 "read an array, such as feature_columns=[0]. Got None instead.")):
        Forecaster([])._check_X(X)
    with pytest.raises(TypeError, match="Forecaster needs 'target_columns'"):
        Forecaster([], feature_columns=[0])._check_X(X)
    with pytest.raises(IndexError):
        Forecaster([], feature_columns=[5], target_columns=[0])._check_X(X)


@pytest.mark.parametrize("call", ["fit", "predict", "score", "predict_interval", "_get_fit_X_y"])
def test_steps_without_a_model_are_named(call):
    f = Forecaster([], feature_columns=[0], target_columns=[0], lookback_win=2, pred_win=1)
    with pytest.raises(ValueError, match=re.escape("The 'steps' argument of Forecaster must end in the model: a list of "
                                                   "(name, object) pairs, the window steps first and the model last")):
        getattr(f, call)(np.ones((10, 2)))


def test_set_steps_pushes_only_declared_settings_in_order():
    rec, silent = Recorder(), Silent()
    model = SpaceModel()
    f = Forecaster([("rec", rec), ("silent", silent), ("model", model)], feature_columns=[0, 1],
                   target_columns=[1], pred_win=4, time_column=0)
    assert f._set_steps_for_fit() is None
    assert rec.pushed_ == [[("feature_columns", [0, 1]), ("target_columns", [1]), ("time_column", 0)]]
    assert rec.feature_columns is f.feature_columns
    assert model.pred_win == 4 and model.feature_columns is f.feature_columns


def test_settings_the_forecaster_was_not_given_leave_the_steps_own():
    rec = Recorder(feature_columns=[2], target_columns=[2], time_column=1)
    f = Forecaster([("rec", rec), ("model", SpaceModel(pred_win=5))], target_columns=[0])
    f._set_steps_for_fit()
    assert rec.pushed_ == [[("target_columns", [0])]]
    assert (rec.feature_columns, rec.time_column) == ([2], 1) and f.steps[-1][1].pred_win == 5
    # no look-ahead columns, as by default or in a clone's copy of the default list
    step = WithLookAhead(look_ahead_columns=[1])
    f = Forecaster([("step", step), ("model", SpaceModel())])
    for forecaster in (f, clone(f)):
        forecaster._set_steps_for_fit()
        assert forecaster.steps[0][1].look_ahead_columns == [1]
    Forecaster([("step", step), ("model", SpaceModel())], look_ahead_columns=[3])._set_steps_for_fit()
    assert step.look_ahead_columns == [3]


@pytest.mark.parametrize("driver", [False, True])
def test_a_trend_stack_step_keeps_its_own_settings(driver):
    t = np.arange(80.0)
    y = 50 + 0.3 * t + 5 * np.sin(2 * np.pi * t / 12)
    X = np.column_stack([t, y]) if driver else y[:, None]
    column = [1] if driver else [0]
    own = dict(feature_columns=column, target_columns=column, lookback_win=8, pred_win=6,
               time_column=0 if driver else -1)
    f = Forecaster([("tsf", TrendStackForecaster(**own))], feature_columns=column, target_columns=column).fit(X)
    assert {k: f.steps[0][1].get_params()[k] for k in own} == own
    expected = TrendStackForecaster(**own).fit(X).predict()
    np.testing.assert_allclose(np.asarray(f.predict(), dtype=float).ravel(), expected, rtol=1e-12)


# ---------------------------------------------------------------------------------------------
# Fitting


def test_fit_needs_a_lookback_for_an_ordinary_model(series):
    rec = Recorder()
    f = Forecaster([("rec", rec), ("m", MeanModel())], feature_columns=[1], target_columns=[1])
    with pytest.raises(Exception, match="^Set the lookback window to integer value$"):
        f.fit(series)
    with pytest.raises(Exception, match="^Set the lookback window$"):
        f._get_fit_X_y(series)
    assert not hasattr(rec, "pushed_")


def test_fit_hands_a_state_space_model_the_transformed_series(series):
    model = SpaceModel()
    f = Forecaster([("rec", Recorder()), ("m", model)], feature_columns=[1], target_columns=[1],
                   store_lookback_history=True)
    assert f.fit(series) is f
    assert model.fit_X_.dtype == object and model.fit_X_.shape == series.shape
    assert not hasattr(f, "lookback_data_X")


def test_history_keeps_last_rows_and_look_ahead_means():
    X = np.arange(50.0).reshape(10, 5)
    X[8, 4] = np.nan
    f = Forecaster([("m", MeanModel())], feature_columns=[0], target_columns=[0], lookback_win=[1, 3],
                   pred_win=2, store_lookback_history=True, look_ahead_columns=[4])
    f._store_lookback_history_X(X)
    np.testing.assert_array_equal(f.lookback_data_X, X[7:])
    assert f.lookback_data_X is not X and not np.shares_memory(f.lookback_data_X, X)
    np.testing.assert_array_equal(f.look_ahead_mean, [[44.0], [44.0]])
    np.testing.assert_array_equal(f._add_lookback_history_to_X(np.ones((5, 5)))[:3], X[7:])
    assert f._add_lookback_history_to_X(np.ones((5, 5))).shape == (8, 5)
    first, second = f._add_lookback_history_to_X(None), f._add_lookback_history_to_X(None)
    assert first is not second and first is not f.lookback_data_X


def test_history_of_an_all_missing_look_ahead_column_is_nan():
    X = np.ones((4, 2))
    X[:, 1] = np.nan
    f = Forecaster([], lookback_win=3, pred_win=1, store_lookback_history=True, look_ahead_columns=[1])
    with pytest.warns(RuntimeWarning):
        f._store_lookback_history_X(X)
    assert np.isnan(f.look_ahead_mean).all()


def test_zero_lookback_stores_no_history():
    f = Forecaster([], lookback_win=0, store_lookback_history=True)
    f._store_lookback_history_X(np.ones((3, 2)))
    assert f.lookback_data_X is None
    X = np.ones((2, 2))
    assert f._add_lookback_history_to_X(X) is X and f._add_lookback_history_to_X(None) is None


@pytest.mark.parametrize("method", ["_store_lookback_history_X", "_add_lookback_history_to_X"])
def test_history_helpers_need_the_flag(method):
    with pytest.raises(Exception, match="^Lookback information is not stored inside model$"):
        getattr(Forecaster([], lookback_win=2), method)(np.ones((3, 1)))


def square_columns():
    return TSColumnTransformer([("sq", FunctionTransformer(np.square), [0, 1])])


@pytest.mark.parametrize("lookback, widened", [(3, [3, 3, 1, 1]), ([3, 2], [3, 2, 1, 1])])
def test_column_adding_step_widens_later_window_steps(lookback, widened):
    window, model = WindowStep(), WindowStep()
    f = Forecaster([("cols", square_columns()), ("window", window), ("model", model)], feature_columns=[0, 1],
                   target_columns=[0], lookback_win=lookback, pred_win=1)
    f._get_fit_X_y(np.arange(10.0).reshape(2, 5))
    assert window.feature_columns == [0, 1, 5, 6] and window.lookback_win == widened
    assert model.feature_columns == [0, 1] and model.lookback_win == lookback  # the model is never widened
    assert f.feature_columns == [0, 1] and f.lookback_win == lookback
    f._get_fit_X_y(np.arange(10.0).reshape(2, 5))  # each fit starts again from the forecaster's values
    assert window.feature_columns == [0, 1, 5, 6]


def test_column_reducing_steps_log_and_keep_later_feature_lists(caplog):
    union = FeatureUnion([("a", FunctionTransformer(lambda X: X[:, :2])),
                          ("b", FunctionTransformer(lambda X: X[:, 2:4]))])
    window = WindowStep()
    f = Forecaster([("union", union), ("window", window), ("m", MeanModel())], feature_columns=[0, 1],
                   target_columns=[0], lookback_win=3, pred_win=1)
    with caplog.at_level(logging.INFO, logger=LOGGER):
        f._get_fit_X_y(np.arange(10.0).reshape(2, 5))
    assert [r.getMessage() for r in caplog.records] == [
        "Applying union has reduced the number of columns. It may results in violation"]
    assert window.feature_columns == [0, 1] and window.feature_columns is not f.feature_columns
    assert window.lookback_win == [3, 3]


def test_xy_scaler_is_fitted_then_transformed_with_y(series):
    scaler = XYScaler()
    f = Forecaster([("scale", scaler), ("m", MeanModel())], feature_columns=[1], target_columns=[1], lookback_win=1)
    y = np.arange(60.0)
    Xt, yt = f._get_fit_X_y(series.astype(float), y)
    np.testing.assert_allclose(yt, (y - y.mean()) / y.std())
    assert scaler.feature_columns == [1]


class DLModel(BaseEstimator):
    def __init__(self, input_dimension=(30,), output_dimension=1, output_type="flatten"):
        self.input_dimension = input_dimension
        self.output_dimension = output_dimension
        self.output_type = output_type

    def fit(self, X, y):
        self.y_shape_ = np.shape(y)
        return self


class DLModelNoType(BaseEstimator):
    def __init__(self, input_dimension=(30,), output_dimension=1):
        self.input_dimension = input_dimension
        self.output_dimension = output_dimension

    def fit(self, X, y):
        self.y_shape_ = np.shape(y)
        return self


class Shaper(BaseEstimator):
    """Window step producing deep-model shaped rows: X (N, 10, 3) or (N, 30), y (N, 2, 2)."""

    def __init__(self, three_d=False):
        self.three_d = three_d

    def fit_transform(self, X, y=None):
        n = len(X)
        return np.zeros((n, 10, 3) if self.three_d else (n, 30)), np.zeros((n, 2, 2))


@pytest.mark.parametrize("model, three_d, input_dim, output_dim, y_shape", [
    (DLModel(input_dimension=(1, 1)), True, (10, 3), 4, (5, 4)),
    (DLModel(), False, (30,), 4, (5, 4)),
    (DLModel(output_type="structured"), False, (30,), (2, 2), (5, 2, 2)),
    (DLModelNoType(), False, (30,), 4, (5, 2, 2)),
], ids=["3d-flatten", "2d-flatten", "structured", "no-output-type"])
def test_deep_model_dimensions(model, three_d, input_dim, output_dim, y_shape):
    f = Forecaster([("shape", Shaper(three_d)), ("m", model)], feature_columns=[0, 1], target_columns=[0, 1],
                   lookback_win=2, pred_win=2)
    f.fit(np.ones((5, 2)))
    assert model.input_dimension == input_dim and model.output_dimension == output_dim
    assert model.y_shape_ == y_shape


def test_deep_model_with_unknown_output_type_is_refused():
    model = DLModel(output_type="sequence")
    f = Forecaster([("shape", Shaper()), ("m", model)], feature_columns=[0], target_columns=[0], lookback_win=2,
                   pred_win=2)
    with pytest.raises(Exception, match="^Output Dimension is not set properly$"):
        f.fit(np.ones((5, 1)))
    assert model.input_dimension == (30,) and not hasattr(model, "y_shape_")


def test_interval_regressor_is_fitted_around_a_clone(series):
    model = LinearRegression()
    regressor = IntervalRegressor()
    f = windowed(pred_interval_regressor=regressor)
    f.steps[-1] = ("lr", model)
    f.fit(series)
    assert regressor.fitted_ and regressor.estimator is not model
    assert regressor.estimator.get_params() == model.get_params() and not hasattr(model, "coef_")


# ---------------------------------------------------------------------------------------------
# Prediction on a windowed model


def test_four_modes_on_a_windowed_model(series):
    f = windowed().fit(series)
    Xw, yw = manual_windows(series, 4, 2)
    lr = LinearRegression().fit(Xw, yw)
    np.testing.assert_allclose(f.predict(series), lr.predict(series[-4:, 1][None, :]).reshape(2, 1))
    np.testing.assert_allclose(f.predict(series, prediction_type="sliding"), lr.predict(Xw))
    np.testing.assert_allclose(f.predict(series, prediction_type="training"), lr.predict(Xw))
    rolled = manual_windows(np.vstack([series, np.zeros((2, 3))]), 4, 2)[0]
    np.testing.assert_allclose(f.predict(series, prediction_type="rolling"), lr.predict(rolled).reshape(-1, 1))
    np.testing.assert_allclose(f.predict(series, prediction_type="other"), lr.predict(Xw))
    np.testing.assert_allclose(f._get_predict_X(series), series[-4:, 1][None, :].astype(float))


def test_stored_history_joins_forecast_and_sliding_but_not_training(series):
    f = windowed(store_lookback_history=True).fit(series[:50])
    plain = windowed().fit(series[:50])
    np.testing.assert_allclose(f.predict(None), plain.predict(series[:50]))
    new = series[50:]
    np.testing.assert_allclose(f.predict(new, prediction_type="sliding"),
                               plain.predict(series[46:], prediction_type="sliding"))
    np.testing.assert_allclose(f.predict(new, prediction_type="training"),
                               plain.predict(new, prediction_type="training"))


def test_forecast_needs_a_whole_lookback(series):
    f = windowed().fit(series)
    assert f.predict(series[-4:]).shape == (2, 1)
    for call in (lambda: f.predict(series[-3:]), lambda: f._get_predict_X(series[-3:])):
        with pytest.raises(Exception, match="^" + re.escape(LOOKBACK_TOO_LONG) + "$"):
            call()


def test_forecast_with_zero_pred_win_hands_only_the_lookback_rows():
    rec = Recorder()
    f = Forecaster([("rec", rec), ("m", MeanModel())], feature_columns=[0], target_columns=[0], lookback_win=2,
                   pred_win=0)
    f.fit(np.ones((5, 1)))
    assert f._get_predict_X(np.arange(5.0).reshape(5, 1)).tolist() == [[3.0], [4.0]]


def look_ahead_forecaster(series, **kw):
    flat = Flatten(feature_col_index=[1], target_col_index=[1], look_ahead_fcol_index=[2])
    return Forecaster([("window", flat), ("lr", LinearRegression())], feature_columns=[1, 2], target_columns=[1],
                      lookback_win=4, pred_win=2, look_ahead_columns=[2], **kw).fit(series)


@pytest.mark.filterwarnings("ignore::PendingDeprecationWarning")  # numpy's note on its matrix type
def test_look_ahead_values_reach_the_future_rows(series):
    f = look_ahead_forecaster(series)
    Xw, yw = Flatten(feature_col_index=[1], target_col_index=[1], look_ahead_fcol_index=[2], lookback_win=4,
                     pred_win=2).fit_transform(series)
    lr = LinearRegression().fit(Xw, yw)
    future = np.array([[0.5], [0.25]])
    expected = lr.predict(np.concatenate([series[-4:, 1], [0.5, 0.25]])[None, :]).reshape(2, 1)
    np.testing.assert_allclose(f.predict(series, supporting_features=future), expected)
    np.testing.assert_allclose(f.predict(series, supporting_features=np.array([0.5, 0.25])), expected)
    np.testing.assert_allclose(f.predict(series, supporting_features=np.matrix([[0.5, 0.25]])), expected)


FUTURE = np.array([[0.5], [0.3]])
AS_KIND = {"array": lambda v: v, "frame": pd.DataFrame, "series": lambda v: pd.Series(v[:, 0]),
           "list": lambda v: v.tolist()}


@pytest.mark.parametrize("x_kind, future_kind", [("array", "frame"), ("array", "series"), ("frame", "array"),
                                                 ("frame", "frame"), ("frame", "series"), ("array", "list")])
@pytest.mark.parametrize("history", [False, True])
def test_frames_and_series_are_read_by_position(series, x_kind, future_kind, history):
    expected = look_ahead_forecaster(series).predict(series, supporting_features=FUTURE)
    X = pd.DataFrame(series, columns=["t", "y", "driver"]) if x_kind == "frame" else series
    f = look_ahead_forecaster(X, store_lookback_history=history)
    np.testing.assert_allclose(f.predict(X, supporting_features=AS_KIND[future_kind](FUTURE)), expected, rtol=1e-12)
    if history:
        np.testing.assert_allclose(f.predict(None, supporting_features=AS_KIND[future_kind](FUTURE)), expected,
                                   rtol=1e-12)
        np.testing.assert_allclose(f.predict(X), look_ahead_forecaster(series, store_lookback_history=True)
                                   .predict(series), rtol=1e-12)


@pytest.fixture
def driven():
    """150 rows of a trending series driven by a known input (column 1), plus 12 rows to come."""
    rng = np.random.default_rng(5)
    u = np.sin(np.arange(162) / 3) * 5 + rng.normal(0, 1, 162)
    y = 50 + 0.1 * np.arange(162) + 3 * u + rng.normal(0, 0.3, 162)
    return np.column_stack([y, u])


@pytest.mark.parametrize("future_kind", ["array", "frame"])
@pytest.mark.parametrize("new_rows", [0, 6])
def test_trend_stack_last_step_forecasts_with_the_given_future_values(driven, future_kind, new_rows):
    def trend_stack():
        return TrendStackForecaster(feature_columns=[0, 1], target_columns=[0], pred_win=6, lookback_win=4)

    fit_rows, X = driven[:144], (driven[144:144 + new_rows] if new_rows else None)
    future = driven[144 + new_rows:150 + new_rows, [1]]
    f = Forecaster([("tsf", trend_stack())], feature_columns=[0, 1], target_columns=[0], pred_win=6).fit(fit_rows)
    alone = trend_stack().fit(fit_rows)
    expected = alone.predict(X, supporting_features=future)
    got = f.predict(X, supporting_features=AS_KIND[future_kind](future))
    np.testing.assert_allclose(np.ravel(got), expected, rtol=1e-12)
    # the known input moves the forecast: the stored means alone give another one
    assert np.abs(expected - alone.predict(X)).max() > 1.0


def test_look_ahead_mean_serves_when_no_values_are_given(series):
    f = look_ahead_forecaster(series, store_lookback_history=True)
    mean = np.nanmean(series[-4:, 2])
    np.testing.assert_allclose(f.look_ahead_mean.astype(float), [[mean], [mean]])
    np.testing.assert_allclose(f.predict(None), f.predict(series[-4:], supporting_features=np.array([mean, mean])))


UNUSABLE_FUTURE = {
    "nan": (np.array([[0.5], [np.nan]]), ValueError, "supporting_features holds missing values (NaN) in rows [1] (counted "
                                                     "from 0): every future row needs a finite value for each look-ahead "
                                                     "column [2]."),
    "inf": ([np.inf, 1.0], ValueError, "supporting_features holds missing or infinite values in rows [0]"),
    "text": (np.array(["a", "b"], dtype=object), TypeError, "supporting_features must hold numbers"),
    "rows": (np.ones((3, 1)), ValueError, "supporting_features must have shape (2, 1): 2 rows (one per forecast row, "
                                          "pred_win = 2) by one column per look-ahead column [2] (a one-dimensional "
                                          "block is one column). Got shape (3, 1) instead."),
    "width": (np.ones((2, 2)), ValueError, "Got shape (2, 2) instead."),
}


@pytest.mark.parametrize("values, error, message", UNUSABLE_FUTURE.values(), ids=UNUSABLE_FUTURE.keys())
@pytest.mark.parametrize("method", ["predict", "predict_interval"])
def test_unusable_future_values_are_refused_naming_supporting_features(series, method, values, error, message):
    # a wrong shape was a bare assertion, NaN was read as 0.0, text raised float()'s error
    f = look_ahead_forecaster(series, pred_interval_regressor=IntervalRegressor())
    with pytest.raises(error, match=re.escape(message)):
        getattr(f, method)(series, supporting_features=values)


def test_look_ahead_columns_without_values_or_history_name_both_roads(series):
    with pytest.raises(ValueError, match=re.escape(
            "The look-ahead columns [2] need their future values: pass them as supporting_features (2 rows, one per "
            "forecast row, with one column per look-ahead column), or fit with store_lookback_history=True")):
        look_ahead_forecaster(series).predict(series)


@pytest.mark.parametrize("kind", ["series", "list", "frame"])
def test_one_column_in_any_form_forecasts_as_the_array(series, kind):
    def fitted(X):
        flat = Flatten(feature_col_index=[0], target_col_index=[0])
        return Forecaster([("window", flat), ("lr", LinearRegression())], feature_columns=[0], target_columns=[0],
                          lookback_win=4, pred_win=2).fit(X)

    y = series[:, 1:2]
    given = {"series": pd.Series(y[:, 0], name="y"), "list": y.tolist(), "frame": pd.DataFrame(y)}[kind]
    on_array, on_road = fitted(y), fitted(given)
    for mode in ("forecast", "sliding", "rolling"):
        np.testing.assert_allclose(on_road.predict(given, prediction_type=mode), on_array.predict(y, prediction_type=mode),
                                   rtol=1e-12)


def test_add_exogenous_to_X_fills_only_look_ahead_columns():
    f = Forecaster([], pred_win=2, look_ahead_columns=[2, 0])
    X = np.ones((1, 3))
    out = f._add_exogenous_to_X(X, np.array([[5.0, 6.0], [7.0, 8.0]]))
    np.testing.assert_array_equal(out[1:], [[6.0, np.nan, 5.0], [8.0, np.nan, 7.0]])
    assert X.shape == (1, 3)


class Doubler(TargetTransformer):
    """A target step whose inverse doubles the values (its transform leaves them unchanged)."""

    def inverse_transform(self, y):
        return 2 * np.asarray(y, dtype=float)


@pytest.mark.parametrize("pred_win, y, expected", [
    (1, np.arange(4.0), [[0, 2], [4, 6]]),
    (3, np.arange(12.0).reshape(4, 3), [[0, 6, 2, 8, 4, 10], [12, 18, 14, 20, 16, 22]]),
    (3, np.arange(14.0).reshape(-1, 1)[:5].repeat(3, axis=1), [[0, 2, 0, 2, 0, 2], [4, 6, 4, 6, 4, 6]]),
    (2, np.arange(5.0), [[0, 2], [4, 6]]),
], ids=["one-step", "step-major", "leftover-row-dropped", "one-dimensional"])
def test_inverse_target_transformation_regroups_step_major(pred_win, y, expected):
    f = Forecaster([("t", Doubler()), ("m", MeanModel())], target_columns=[0, 1], pred_win=pred_win)
    np.testing.assert_array_equal(f._inverse_data_transformation(y), expected)


def test_inverse_target_transformation_of_too_few_rows_is_empty():
    f = Forecaster([("t", Doubler()), ("m", MeanModel())], target_columns=[0, 1], pred_win=2)
    assert f._inverse_data_transformation(np.ones((1, 2))).shape == (0,)


def test_stacked_target_step_forecasts_in_target_scale(series):
    f = windowed(step=LocalizedFlatten(feature_col_index=[1], target_col_index=[1]), pred_win=3).fit(series)
    step = LocalizedFlatten(feature_col_index=[1], target_col_index=[1], lookback_win=4, pred_win=3)
    lr = LinearRegression().fit(*step.fit_transform(series.astype(float)))
    Xt, _ = step.transform(np.vstack([series[-4:], np.zeros((3, 3))]).astype(float))
    expected = step.inverse_transform(lr.predict(Xt)).reshape(3, 1)
    np.testing.assert_allclose(f.predict(series), expected)


class Typed(BaseEstimator):
    """A model that shapes its own output (declares output_type); predicts ones."""

    def __init__(self, output_type="flatten"):
        self.output_type = output_type

    def fit(self, X, y=None):
        return self

    def predict(self, X):
        return np.ones(len(X))


def test_model_with_output_type_skips_the_inverse(series):
    typed = Forecaster([("t", Doubler()), ("m", Typed())], feature_columns=[1], target_columns=[1],
                       lookback_win=1, pred_win=1).fit(series)
    np.testing.assert_array_equal(typed.predict(series, prediction_type="sliding"), np.ones((60, 1)))
    plain = Forecaster([("t", Doubler()), ("m", MeanModel())], feature_columns=[1], target_columns=[1],
                       lookback_win=1, pred_win=1).fit(series)
    plain.steps[-1][1].mean_ = 1.0
    np.testing.assert_array_equal(plain.predict(series, prediction_type="sliding"), np.full((60, 1), 2.0))


# ---------------------------------------------------------------------------------------------
# Prediction on a state-space model


@pytest.mark.parametrize("kind", ["forecast", "rolling", "sliding", "training", "custom"])
def test_state_space_model_gets_the_prediction_type_unchanged(series, kind):
    model = SpaceModel(pred_win=2)
    f = Forecaster([("m", model)], feature_columns=[1], target_columns=[1], pred_win=2).fit(series)
    out = f.predict(None, prediction_type=kind)
    assert model.seen_ == (None, kind)
    assert out.shape == ((2, 1) if kind in ("forecast", "rolling") else (2,))


@pytest.mark.parametrize("kind", ["forecast", "rolling", "sliding", "training"])
def test_four_modes_on_the_trend_stack_forecaster(series, kind):
    f = Forecaster([("m", TrendStackForecaster(feature_columns=[1], target_columns=[1], pred_win=3))],
                   feature_columns=[1], target_columns=[1], pred_win=3).fit(series)
    direct = TrendStackForecaster(feature_columns=[1], target_columns=[1], pred_win=3, time_column=None).fit(series)
    expected = np.asarray(direct.predict(series, prediction_type=kind))
    out = f.predict(series, prediction_type=kind)
    if kind in ("forecast", "rolling"):
        expected = expected.reshape(-1, 1)
    np.testing.assert_allclose(np.asarray(out, dtype=float), expected)


# ---------------------------------------------------------------------------------------------
# Intervals


def test_intervals_stack_lower_prediction_upper(series):
    f = windowed(pred_interval_regressor=IntervalRegressor()).fit(series)
    out = f.predict_interval(series)
    assert out.shape == (2, 3)
    np.testing.assert_allclose(out[:, 1:2], f.predict(series))
    np.testing.assert_allclose(out[:, 0], out[:, 1] - 1)
    np.testing.assert_allclose(out[:, 2], out[:, 1] + 1)
    assert f.pred_interval_regressor.alpha_ == 0.05


def test_rolling_intervals_keep_one_row_per_window(series):
    f = windowed(pred_interval_regressor=IntervalRegressor()).fit(series)
    assert f.predict_interval(series, prediction_type="rolling").shape == (57, 6)
    assert f.predict(series, prediction_type="rolling").shape == (114, 1)


def test_intervals_fill_look_ahead_columns_with_zeros(series):
    f = look_ahead_forecaster(series, pred_interval_regressor=IntervalRegressor(), store_lookback_history=True)
    zeros = np.zeros((2, 1))
    np.testing.assert_allclose(f.predict_interval(series)[:, 1:2], f.predict(series, supporting_features=zeros))


@pytest.mark.parametrize("future_kind", ["array", "frame", "series"])
@pytest.mark.parametrize("stored", [False, True])
def test_intervals_surround_the_forecast_of_the_given_future_values(series, future_kind, stored):
    f = look_ahead_forecaster(series, pred_interval_regressor=IntervalRegressor(), store_lookback_history=stored)
    out = f.predict_interval(series, supporting_features=AS_KIND[future_kind](FUTURE))
    np.testing.assert_allclose(out[:, 1:2], f.predict(series, supporting_features=FUTURE), rtol=1e-12)
    np.testing.assert_allclose(out[:, [0, 2]], out[:, [1, 1]] + [-1.0, 1.0], rtol=1e-12)


def test_intervals_without_an_interval_regressor_say_what_it_must_provide(series):
    f = windowed().fit(series)
    with pytest.raises(ValueError, match=re.escape(
            "predict_interval needs an interval regressor, and this Forecaster has none (pred_interval_regressor="
            "None). Build the Forecaster with pred_interval_regressor=<regressor> and fit it again.")) as caught:
        f.predict_interval(series)
    for needed in ("attribute 'estimator'", "fit(Xt, yt)", "predict(Xt, alpha=0.05)", "(predictions, intervals)",
                   "lower bounds at [:, 0]", "upper bounds at [:, 1]"):
        assert needed in str(caught.value)
    doc = Forecaster.__doc__ + Forecaster.predict_interval.__doc__
    for needed in ("attribute `estimator`", "fit(Xt, yt)", "predict(Xt, alpha)", "pred_interval_regressor, required"):
        assert needed in doc


def test_intervals_of_a_state_space_model_are_refused(series):
    f = Forecaster([("m", SpaceModel())], feature_columns=[1], target_columns=[1], pred_win=2).fit(series)
    with pytest.raises(NotImplementedError, match=r"predict_interval does not support a state-space last step "
                                                  r"\(SpaceModel\)"):
        f.predict_interval(series)


# ---------------------------------------------------------------------------------------------
# Scores


def recording_scorer(sign=-1, **kwargs):
    seen = []

    def metric(truth, predictions, **kw):
        seen.append((truth, predictions, kw))
        return 2.0

    return SimpleNamespace(_sign=sign, _score_func=metric, _kwargs=kwargs), seen


@pytest.mark.parametrize("store, pred_win, rows", [(False, 1, 56), (True, 1, 60), (False, 3, 54), (True, 3, 58)])
def test_score_ground_truth_is_shifted_targets(series, store, pred_win, rows):
    scorer, seen = recording_scorer(k=1)
    f = windowed(pred_win=pred_win, store_lookback_history=store, scoring=scorer).fit(series)
    assert f.score(series, y=np.zeros(3)) == -2.0
    truth, predictions, kw = seen[0]
    assert truth.shape == (rows, pred_win) and kw == {"k": 1}
    first = 0 if store else 4
    np.testing.assert_array_equal(truth[0], series[first:first + pred_win, 1])
    np.testing.assert_allclose(predictions, f.predict(series, prediction_type="sliding")[-rows:])


@pytest.mark.parametrize("pred_win", [0, -1, 61, 10**9])
def test_score_refuses_a_pred_win_outside_the_rows(series, pred_win):
    f = windowed(pred_win=1).fit(series)
    f.set_params(pred_win=pred_win)
    # refused before anything of pred_win's size is built: a 10**9-step ground truth would take
    # minutes of CPU
    started = time.process_time()
    with pytest.raises(ValueError, match=re.escape(f"pred_win must lie between 1 and the number of rows of X (60) "
                                                   f"to score. Got {pred_win} instead.")):
        f.score(series)
    assert time.process_time() - started < 5


def test_score_passes_sample_weight(series):
    scorer, seen = recording_scorer()
    f = windowed(pred_win=1, scoring=scorer).fit(series)
    f.score(series, sample_weight=np.ones(56))
    assert list(seen[0][2]) == ["sample_weight"]


def test_score_refuses_weights_given_twice_instead_of_dropping_the_callers(series):
    from sklearn.metrics import make_scorer, mean_absolute_error

    f = windowed(pred_win=1, scoring=make_scorer(mean_absolute_error, sample_weight=np.ones(56))).fit(series)
    with pytest.raises(TypeError, match="multiple values for keyword argument 'sample_weight'"):
        f.score(series, sample_weight=np.arange(56.0))
    unweighted = windowed(pred_win=1, scoring=make_scorer(mean_absolute_error)).fit(series)
    assert f.score(series) == pytest.approx(unweighted.score(series))  # the scorer's own weights of one


def test_default_score_is_negated_mean_absolute_error():
    t = np.arange(40.0)
    X = np.column_stack([t, 3 * t + 1])
    f = windowed(pred_win=2).fit(X)
    assert f.score(X) == pytest.approx(0.0, abs=1e-9)
    noisy = windowed(pred_win=1).fit(np.column_stack([t, np.sin(t)]))
    assert noisy.score(np.column_stack([t, np.sin(t)])) < 0


def test_score_of_a_state_space_model_is_refused(series):
    f = Forecaster([("m", SpaceModel())], feature_columns=[1], target_columns=[1], pred_win=2).fit(series)
    with pytest.raises(NotImplementedError, match=r"score does not support a state-space last step"):
        f.score(series)


def test_fitted_forecaster_pickles(series):
    f = windowed(store_lookback_history=True).fit(series)
    np.testing.assert_allclose(pickle.loads(pickle.dumps(f)).predict(None), f.predict(None))
    assert clone(f).get_params(deep=False).keys() == f.get_params(deep=False).keys()
