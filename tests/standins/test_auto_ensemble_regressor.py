import logging
import pickle
import re
import time

import numpy as np
import pytest
from sklearn.base import clone

from vornik_ts_libs.zirv.estimators.regression.auto_ensemble_regressor import EnsembleRegressor
from vornik_ts_libs.zirv.joint_optimizers.cv.time_series_splits import TimeSeriesTrainTestSplit
from vornik_ts_libs.zirv.transformers.preprocessing.ts_transformer import Flatten

# The default execution platform is a Spark mode: those fits run in the test session's Spark.
pytestmark = pytest.mark.usefixtures("spark")

# 0.01 minutes = 0.6 s of search: enough for the cheap candidates, keeps the tests fast.
FAST = dict(total_execution_time=0.01, execution_time_per_pipeline=0.01, dag_granularity="tiny",
            n_leaders_for_ensemble=2, n_estimators_for_pred_interval=8, random_state=0, n_jobs=1)


@pytest.fixture(scope="module")
def windows():
    rng = np.random.default_rng(0)
    t = np.arange(160)
    series = np.c_[np.sin(t / 4) + 0.05 * rng.normal(size=160), np.cos(t / 6) + 0.05 * rng.normal(size=160)]
    return Flatten(feature_col_index=[0, 1], target_col_index=[0, 1], lookback_win=6,
                   pred_win=2).fit_transform(series)


@pytest.mark.parametrize("platform", ["single_node_random_search", "single_node_complete_search"])
@pytest.mark.parametrize("ensemble_type", ["voting", "stacked"])
def test_multi_output_fit_predict_and_interval_shapes(windows, platform, ensemble_type):
    Xw, yw = windows
    model = EnsembleRegressor(execution_platform=platform, ensemble_type=ensemble_type, **FAST).fit(Xw, yw)
    pred = model.predict(Xw)
    assert pred.shape == yw.shape
    assert np.mean(np.abs(pred - yw)) < 0.2
    bounds = model.predict_proba(Xw)
    assert bounds.shape == (4, len(Xw), 2)
    lower, upper = bounds.T  # axis-reversed transpose: lower at index 0, upper at index 1
    assert lower.shape == yw.shape
    assert np.all(lower <= pred) and np.all(pred <= upper) and np.any(lower < upper)
    assert len(model.leaders_) == 2 and model.leaderboard_[0]["mae"] <= model.leaderboard_[-1]["mae"]


def test_single_output_shapes(windows):
    Xw, yw = windows
    model = EnsembleRegressor(**FAST).fit(Xw, yw[:, 0])
    assert model.predict(Xw[:5]).shape == (5,)
    assert model.predict_proba(Xw[:5]).shape == (5, 2)
    column = EnsembleRegressor(**FAST).fit(Xw, yw[:, :1])
    assert column.predict(Xw[:5]).shape == (5, 1)
    assert column.predict_proba(Xw[:5]).shape == (1, 5, 2)


def test_search_respects_time_budget(windows, monkeypatch):
    # Every candidate takes at least 0.3 s, so within the 0.6 s budget the search starts at most two of
    # the default pool's 14, however loaded the machine is (load only makes candidates slower).
    from vornik_ts_libs.zirv.estimators.regression import auto_ensemble_regressor as module

    Xw, yw = windows
    score = module._score_candidate

    def slow_score(*args):
        time.sleep(0.3)
        return score(*args)

    monkeypatch.setattr(module, "_score_candidate", slow_score)
    settings = dict(FAST, dag_granularity="default", n_estimators_for_pred_interval=0,
                    execution_platform="single_node_random_search")
    model = EnsembleRegressor(**settings).fit(Xw, yw)
    assert 1 <= len(model.leaderboard_) <= 2
    assert model.search_seconds_ >= 0.6


def test_given_cv_is_used_for_ranking(windows):
    Xw, yw = windows
    model = EnsembleRegressor(cv=TimeSeriesTrainTestSplit(n_test_size=10), **FAST).fit(Xw, yw)
    assert model.residuals_.shape == (10, 4)


@pytest.mark.parametrize("kw, text", [
    (dict(execution_platform="cluster"), "execution_platform must be one of"),
    (dict(ensemble_type="bagging"), "ensemble_type must be one of ['voting', 'stacked']. Got 'bagging' instead."),
    (dict(n_leaders_for_ensemble=0), "n_leaders_for_ensemble must be a positive integer. Got 0 instead."),
    (dict(total_execution_time=0), "total_execution_time must be a positive number of minutes. Got 0 instead."),
    (dict(total_execution_time=float("nan")), "total_execution_time must be a positive number of minutes. Got nan"),
    (dict(execution_time_per_pipeline=float("nan")), "execution_time_per_pipeline must be a positive number"),
    (dict(max_samples_for_pred_interval=1.5), "max_samples_for_pred_interval must be a share in (0, 1]"),
])
def test_invalid_settings_are_refused(windows, kw, text):
    Xw, yw = windows
    with pytest.raises(ValueError, match=re.escape(text)):
        EnsembleRegressor(**dict(FAST, **kw)).fit(Xw, yw)


def test_clone_and_pickle_round_trip(windows):
    Xw, yw = windows
    model = EnsembleRegressor(**FAST).fit(Xw, yw)
    assert clone(model).get_params() == model.get_params()
    restored = pickle.loads(pickle.dumps(model))
    np.testing.assert_allclose(restored.predict(Xw[:3]), model.predict(Xw[:3]))
    assert repr(model).startswith("EnsembleRegressor(")


def test_data_no_candidate_can_fit_is_reported(windows):
    Xw, yw = windows
    X_bad = Xw.copy()
    X_bad[::2, 0] = np.inf
    with pytest.raises(ValueError, match=re.escape("No candidate regressor could be fitted on this data")):
        EnsembleRegressor(**FAST).fit(X_bad, yw)


def test_interval_models_are_fitted_by_the_first_interval_call_only(windows, monkeypatch):
    # they cost as much as the search and serve only the intervals: a model used for its forecasts
    # never fits them
    from vornik_ts_libs.zirv.estimators.regression import auto_ensemble_regressor as module

    Xw, yw = windows
    fits = []
    real = module._fit_quietly
    monkeypatch.setattr(module, "_fit_quietly", lambda model, X, y: fits.append(len(X)) or real(model, X, y))
    settings = dict(FAST, execution_platform="single_node_complete_search")
    model = EnsembleRegressor(**settings).fit(Xw, yw)
    at_fit = len(fits)
    assert at_fit == len(model.leaderboard_) + len(model.leaders_)
    stored = pickle.dumps(model)
    bounds = model.predict_proba(Xw[:5])
    assert len(fits) == at_fit + 8
    np.testing.assert_array_equal(model.predict_proba(Xw[:5]), bounds)
    assert len(fits) == at_fit + 8
    # the refits draw the rows they would have drawn at fit: a copy taken before gives the same bounds
    np.testing.assert_array_equal(pickle.loads(stored).predict_proba(Xw[:5]), bounds)
    lower, upper = bounds.T
    assert np.any(lower < upper)


def test_linear_candidate_refuses_a_missing_value_like_the_plain_fit():
    from sklearn.linear_model import LinearRegression

    from vornik_ts_libs.zirv.estimators.regression.auto_ensemble_regressor import _candidate_pool

    linear = dict((name, model) for name, model, _ in _candidate_pool("tiny", 1))["linear"]
    X = np.random.default_rng(0).normal(size=(40, 5))
    X[7, 2] = np.nan
    y = np.nan_to_num(X) @ [1.0, 2.0, 3.0, 4.0, 5.0]
    with pytest.raises(ValueError) as plain:
        LinearRegression().fit(X, y)
    with pytest.raises(ValueError) as candidate:
        clone(linear).fit(X, y)
    assert str(candidate.value) == str(plain.value).replace("LinearRegression", type(linear).__name__)


@pytest.mark.parametrize("first, second", [(slice(None), 0), (0, slice(None))], ids=["two-targets-first", "one-first"])
def test_refused_refit_keeps_the_previous_fit_whole(windows, first, second):
    # a refit of another target width that no candidate can fit changes nothing the forecasts read
    Xw, yw = windows
    model = EnsembleRegressor(**FAST).fit(Xw, yw[:, first])
    before = (model.predict(Xw[:4]), model.predict_proba(Xw[:4]), model.n_outputs_)
    X_bad = Xw.copy()
    X_bad[::2, 0] = np.inf
    with pytest.raises(ValueError, match="No candidate regressor could be fitted"):
        model.fit(X_bad, yw[:, second])
    after = (model.predict(Xw[:4]), model.predict_proba(Xw[:4]), model.n_outputs_)
    for old, new in zip(before, after):
        np.testing.assert_array_equal(new, old)


def test_linear_candidate_on_constant_columns_is_the_intercept_alone():
    # a bootstrap draw of one repeated window has nothing but constant columns
    from sklearn.linear_model import LinearRegression

    from vornik_ts_libs.zirv.estimators.regression.auto_ensemble_regressor import _candidate_pool

    linear = dict((name, model) for name, model, _ in _candidate_pool("tiny", 1))["linear"]
    X = np.tile([2.0, -1.0, 4.0], (6, 1))
    for y in (np.arange(6.0), np.c_[np.arange(6.0), np.ones(6)]):
        fitted = clone(linear).fit(X, y)
        plain = LinearRegression().fit(X, y)
        np.testing.assert_allclose(fitted.predict(X[:2]), plain.predict(X[:2]), atol=1e-12)
        np.testing.assert_array_equal(fitted.coef_, np.zeros_like(plain.coef_))
        np.testing.assert_allclose(fitted.intercept_, np.mean(y, axis=0), atol=1e-12)
