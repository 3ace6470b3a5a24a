"""ForecastingPipeline: component arguments, the inner pipeline, logging and parameter distributions."""
import importlib.machinery
import logging
import subprocess
import sys

import numpy as np
import pytest
from sklearn.base import BaseEstimator, clone
from sklearn.pipeline import Pipeline

import vornik_ts_libs.kevrast.kevrast_pipeline as kp
from vornik_ts_libs.kevrast.kevrast_forecasters import KevRastForecaster
from vornik_ts_libs.kevrast.kevrast_interpolator import KevRastInterpolator
from vornik_ts_libs.kevrast.kevrast_pipeline import ForecastingPipeline

DEFAULT_ARGS = {"interpolator_type": "linear", "ts_icol_loc": -1, "ts_ocol_loc": -1, "debug": False}


class Component(BaseEstimator):
    """Records the keywords each instance was built with; a transformer and a forecaster at once."""

    built = []

    def __init__(self, **kwargs):
        self.kwargs = kwargs
        type(self).built.append(kwargs)

    def get_params(self, deep=True):
        return {}

    def fit(self, X, y=None):
        self.fit_X_ = X
        return self

    def transform(self, X):
        return np.nan_to_num(np.asarray(X, dtype=float), nan=-1.0)

    def predict(self, X):
        self.predict_X_ = X
        return "forecast"

    def score(self, X, y, sample_weight):
        return (X, y, sample_weight)

    @staticmethod
    def get_param_dist():
        return {"shared": "forecaster", "f": [1]}


class Forecaster(Component):
    built = []


class Interpolator(Component):
    built = []

    @staticmethod
    def get_param_dist():
        return {"shared": "interpolator", "i": [2]}


@pytest.fixture
def recorded(monkeypatch):
    Forecaster.built, Interpolator.built = [], []
    monkeypatch.setattr(kp, "KevRastForecaster", Forecaster)
    monkeypatch.setattr(kp, "KevRastInterpolator", Interpolator)
    return Forecaster.built, Interpolator.built


@pytest.fixture
def series():
    t = np.arange(80)
    return np.column_stack([np.sin(t / 5), np.cos(t / 7)])


def test_module_is_compiled_and_sets_the_root_logger_to_warning():
    assert isinstance(kp.__loader__, importlib.machinery.ExtensionFileLoader)
    assert ForecastingPipeline.__bases__ == (Pipeline,) and kp.logger is logging.getLogger()
    code = ("import logging; logging.getLogger().setLevel('DEBUG'); "
            "import vornik_ts_libs.kevrast.kevrast_pipeline; print(logging.getLogger().level)")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert out.stdout.strip() == str(logging.WARNING)


def test_default_pipeline_builds_one_forecaster_with_four_keywords(recorded):
    forecasters, interpolators = recorded
    pipe = ForecastingPipeline()
    assert pipe.get_model_params() == DEFAULT_ARGS and pipe.get_model_params() is pipe.kr_pipeline_args
    assert pipe.kr_pipeline is None and pipe._estimator is None and not hasattr(pipe, "steps")
    assert pipe.fit(np.ones((3, 1))) is pipe
    assert forecasters == [DEFAULT_ARGS] and interpolators == []
    assert [name for name, _ in pipe.steps] == ["forecaster"]
    assert pipe.kr_pipeline.steps[0][1] is pipe._estimator
    assert not hasattr(pipe, "_interpolator")


def test_interpolation_and_extra_keywords_reach_both_components(recorded):
    forecasters, interpolators = recorded
    pipe = ForecastingPipeline(3, True, "previous", a=1).fit(np.ones((3, 1)))
    expected = {"a": 1, "interpolator_type": "previous", "ts_icol_loc": 3, "ts_ocol_loc": 3, "debug": False}
    assert forecasters == [expected] and interpolators == [expected]
    assert list(forecasters[0]) == ["a", "interpolator_type", "ts_icol_loc", "ts_ocol_loc", "debug"]
    assert [name for name, _ in pipe.steps] == ["interpolator", "forecaster"]


def test_set_params_replaces_the_component_keywords(recorded):
    forecasters, interpolators = recorded
    pipe = ForecastingPipeline(fill_missing_vals=True, a=1)
    assert pipe.set_params(a=2) is pipe
    assert pipe.get_model_params() == {"a": 2} and pipe.ts_icol_loc == -1
    pipe.fit(np.ones((3, 1)))
    assert forecasters == [{"a": 2, "ts_icol_loc": -1, "debug": False}]
    assert interpolators == [{"a": 2, "ts_icol_loc": -1, "debug": False, "ts_ocol_loc": -1}]
    assert pipe.get_model_params() == {"a": 2}
    assert pipe.set_params() is pipe and pipe.get_model_params() == {}


def test_pipeline_settings_win_over_stale_component_keywords(recorded):
    forecasters, _ = recorded
    pipe = ForecastingPipeline(ts_icol_loc=2, debug=True)
    pipe.set_params(ts_icol_loc=9, debug=False)
    pipe.fit(np.ones((3, 3)))
    assert forecasters[0]["ts_icol_loc"] == 2 and forecasters[0]["debug"] is True


def test_later_fit_without_interpolation_keeps_the_old_interpolator(recorded):
    pipe = ForecastingPipeline(fill_missing_vals=True).fit(np.ones((3, 1)))
    interpolator = pipe._interpolator
    pipe.fill_missing_vals = False
    pipe.fit(np.ones((3, 1)))
    assert pipe._interpolator is interpolator and [n for n, _ in pipe.steps] == ["forecaster"]


def test_failed_inner_fit_is_logged_once_per_call(monkeypatch, caplog):
    class Failing(Component):
        built = []

        def fit(self, X, y=None):
            raise ValueError("bad series")

    monkeypatch.setattr(kp, "KevRastForecaster", Failing)
    pipe = ForecastingPipeline()
    with caplog.at_level(logging.WARNING):
        assert pipe.fit(np.ones(3)) is pipe
        assert pipe.fit(np.ones(3)) is pipe
    assert [r.getMessage() for r in caplog.records] == ["Model not Fitted!!,skipping"] * 2


@pytest.mark.parametrize("interrupt", [KeyboardInterrupt, SystemExit])
def test_interrupt_in_inner_fit_is_not_skipped(monkeypatch, caplog, interrupt):
    class Interrupted(Component):
        built = []

        def fit(self, X, y=None):
            raise interrupt

    monkeypatch.setattr(kp, "KevRastForecaster", Interrupted)
    with caplog.at_level(logging.WARNING), pytest.raises(interrupt):
        ForecastingPipeline().fit(np.ones(3))
    assert caplog.records == []


def test_debug_logs_the_fit_input(recorded, caplog):
    with caplog.at_level(logging.DEBUG):
        ForecastingPipeline(debug=True).fit(np.array([[7.0]]))
    assert [r.getMessage() for r in caplog.records if r.levelno == logging.DEBUG] == ["x==[[7.]]"]


def test_predict_and_score_go_to_the_forecaster_without_the_interpolator(recorded):
    pipe = ForecastingPipeline(fill_missing_vals=True).fit(np.array([[np.nan], [1.0]]))
    X = np.array([[np.nan]])
    assert pipe.predict(X, ignored=1) == "forecast" and pipe._estimator.predict_X_ is X
    np.testing.assert_array_equal(pipe._estimator.fit_X_, [[-1.0], [1.0]])
    assert pipe.score(X, "y") == (X, "y", None)


def test_predict_before_fit_is_an_attribute_error():
    with pytest.raises(AttributeError):
        ForecastingPipeline().predict(np.ones((3, 1)))


@pytest.mark.parametrize("optimize, expected", [
    (False, {"shared": "forecaster", "f": [1]}),
    (True, {"shared": "interpolator", "f": [1], "i": [2]}),
])
def test_param_dist(recorded, optimize, expected):
    assert ForecastingPipeline(optimize_interpolator=optimize).get_param_dist(size=5) == expected


def test_constructor_arguments_survive_get_params_clone_and_repr():
    pipe = ForecastingPipeline(prediction_horizon=4, log_transform=False, lookback_win=6)
    params = pipe.get_params(deep=False)
    assert (params["prediction_horizon"], params["log_transform"], params["lookback_win"]) == (4, False, 6)
    copy_ = clone(pipe)
    assert copy_.get_params(deep=False) == params
    assert repr(pipe) == "ForecastingPipeline(log_transform=False, lookback_win=6, prediction_horizon=4)"


def test_end_to_end_with_the_library_components(series):
    holed = series.copy()
    holed[10, 0] = np.nan
    pipe = ForecastingPipeline(fill_missing_vals=True, lookback_win=3, prediction_horizon=2).fit(holed[:70])
    assert isinstance(pipe._estimator, KevRastForecaster) and isinstance(pipe._interpolator, KevRastInterpolator)
    forecast = pipe.predict(series[:70])
    np.testing.assert_allclose(forecast, series[70:71], atol=1e-2)
    assert -1e-2 < pipe.score(series[:70], series[70:71]) <= 0
    assert set(pipe.get_param_dist()) == {"lookback_win"}
    assert set(ForecastingPipeline(optimize_interpolator=True).get_param_dist()) == {"lookback_win",
                                                                                     "interpolator_type"}


@pytest.mark.parametrize("params", [{"lookback_win": 5}, {"lookback_win": 2, "interpolator_type": "previous"},
                                    {"prediction_horizon": 3}])
def test_search_settings_reach_a_pipeline_that_interpolates(series, params):
    # every component setting goes to both steps: the interpolator takes the forecaster's as well
    holed = series[:70].copy()
    holed[10, 0] = np.nan
    pipe = ForecastingPipeline(fill_missing_vals=True, optimize_interpolator=True).set_params(**params).fit(holed)
    for name, value in params.items():
        component = pipe._interpolator if name == "interpolator_type" else pipe._estimator
        assert getattr(component, name) == value
    plain = KevRastForecaster(**{k: v for k, v in params.items() if k != "interpolator_type"})
    filled = pipe._interpolator.transform(holed)
    np.testing.assert_array_equal(pipe.predict(series[:70]), plain.fit(filled).predict(series[:70]))
