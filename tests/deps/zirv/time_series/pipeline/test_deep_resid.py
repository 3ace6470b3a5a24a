import importlib.machinery
import inspect
import pickle
import re
import warnings

import numpy as np
import pytest
from joblib import parallel_config
from sklearn.base import BaseEstimator, clone
from sklearn.exceptions import NotFittedError
from sklearn.linear_model import LinearRegression
from sklearn.tree import DecisionTreeRegressor

from vornik_ts_libs.deps.zirv.time_series import pipeline as package
from vornik_ts_libs.deps.zirv.time_series.pipeline import DeepResid, PredAD, _deep_resid
from vornik_ts_libs.deps.zirv.time_series.utils.windowad_pipeline_collection import get_windowad_anomaly_estimator
from vornik_ts_libs.zirv.transformers.preprocessing.ts_transformer import Flatten

METRIC_TEXT = "Allowed distance metrics in DeepResid are ['min']"


class FixedResiduals(BaseEstimator):
    """Member with given residuals; records the calls it receives."""

    def __init__(self, errors, fail_fit=False):
        self.errors = errors
        self.fail_fit = fail_fit

    def fit(self, X):
        if self.fail_fit:
            raise RuntimeError("member failed")
        self.fitted_on_ = X
        self.training_error_ = np.asarray(self.errors, dtype=float)
        return self

    def prediction_error(self, X, append_training_error=False):
        self.flag_ = append_training_error
        return np.asarray(self.errors, dtype=float) * 2


def member(lookback, regressor):
    flatten = Flatten(feature_col_index=[0], target_col_index=[0], lookback_win=lookback)
    return PredAD(steps=[("flatten", flatten), ("regressor", regressor)], lookback_win=lookback,
                  feature_columns=[0], target_columns=[0], pred_win=1)


@pytest.fixture(scope="module")
def series():
    rng = np.random.default_rng(3)
    t = np.arange(320)
    y = np.sin(t / 6.0) + rng.normal(0.0, 0.05, t.size)
    y[[150, 230, 300]] += [2.5, -2.5, 3.0]
    return y.reshape(-1, 1)


@pytest.fixture(scope="module")
def fitted(series):
    model = DeepResid(steps=[member(6, LinearRegression()), member(4, DecisionTreeRegressor(random_state=0))])
    return model.fit(series[:260])


def test_module_is_compiled_and_the_package_exposes_both_classes():
    assert _deep_resid.__file__.endswith(tuple(importlib.machinery.EXTENSION_SUFFIXES))
    assert package.DeepResid is _deep_resid.DeepResid and package.PredAD is PredAD
    assert DeepResid.__bases__ == (PredAD,)
    assert DeepResid.__module__ == "vornik_ts_libs.deps.zirv.time_series.pipeline._deep_resid"
    assert _deep_resid.PredAD is PredAD and _deep_resid.np is np
    assert _deep_resid.LOGGER.name == "vornik_ts_libs.deps.zirv.time_series.pipeline._deep_resid"
    assert {"__init__", "_aggregate_residuals", "fit", "prediction_error"} <= set(vars(DeepResid))
    assert not {"predict", "anomaly_score", "set_anomaly_scoring_params"} & set(vars(DeepResid))


def test_constructor_stores_the_five_settings_without_the_base_constructor():
    steps = [member(3, LinearRegression())]
    model = DeepResid(steps)
    assert str(inspect.signature(DeepResid)) == (
        "(steps, distance_metric='min', observation_window=10, scoring_method='Chi-Square', scoring_threshold=10)")
    assert vars(model) == {"steps": steps, "distance_metric": "min", "observation_window": 10,
                           "scoring_method": "Chi-Square", "scoring_threshold": 10}
    assert model.steps is steps
    positional = DeepResid(steps, "max", 5, "IID", 3)
    assert positional.get_params(deep=False) == {"steps": steps, "distance_metric": "max", "observation_window": 5,
                                                 "scoring_method": "IID", "scoring_threshold": 3}


def test_two_predad_members_find_the_planted_anomalies(series, fitted):
    # batch: the training rows are scored, from the first row any member can forecast
    scores, thresholds = fitted.anomaly_score(X=None, prediction_type="batch", return_threshold=True)
    assert scores.shape == thresholds.shape == (256, 1)
    labels = fitted.predict(None, prediction_type="batch")
    flagged = set(np.flatnonzero(labels[:, 0] == -1) + 4)
    assert {150, 230} <= flagged and flagged <= set(range(150, 170)) | set(range(230, 250)) | set(range(300, 320))
    # new rows, with the training rows as context
    scores, thresholds = fitted.anomaly_score(X=series[260:], prediction_type="recent", return_threshold=True)
    labels = fitted.predict(series[260:], prediction_type="recent")
    assert scores.shape == labels.shape == (60, 1)
    np.testing.assert_array_equal(scores > thresholds, labels == -1)
    assert set(np.flatnonzero(labels[:, 0] == -1) + 260) <= {300, 301} and labels[40, 0] == -1


def test_residuals_are_the_elementwise_minimum_of_the_members(series, fitted):
    first, second = fitted.estimators_
    expected = np.fmin(first.training_error_, second.training_error_)
    np.testing.assert_array_equal(fitted.training_error_, expected)
    assert np.isnan(fitted.training_error_[:4]).all() and not np.isnan(fitted.training_error_[4:]).any()
    new = series[260:]
    for flag in (False, True):
        combined = np.fmin(first.prediction_error(new, append_training_error=flag),
                           second.prediction_error(new, append_training_error=flag))
        np.testing.assert_array_equal(fitted.prediction_error(new, append_training_error=flag), combined)


def test_nan_positions_of_the_members_are_passed_over():
    nan = np.nan
    a = FixedResiduals([[nan, 1.0], [4.0, nan], [nan, 2.0]])
    b = FixedResiduals([[3.0, nan], [2.0, nan], [nan, 5.0]])
    model = DeepResid([a, b])
    with pytest.warns(RuntimeWarning, match="All-NaN slice encountered"):
        assert model.fit(np.zeros((3, 1))) is model
    np.testing.assert_array_equal(model.training_error_, [[3.0, 1.0], [2.0, nan], [nan, 2.0]])
    with warnings.catch_warnings():
        warnings.simplefilter("error")  # no all-NaN element: no warning
        result = model._aggregate_residuals([np.array([1.0, nan]), np.array([nan, 0.5])])
    np.testing.assert_array_equal(result, [1.0, 0.5])


def test_look_back_rows_are_combined_without_a_warning(series):
    # the first rows of every member are NaN by design (its look-back rows): a normal run stays quiet
    model = DeepResid(steps=[member(6, LinearRegression()), member(4, LinearRegression())])
    with warnings.catch_warnings():
        warnings.simplefilter("error", RuntimeWarning)
        model.fit(series[:260])
        model.anomaly_score(X=series[260:], prediction_type="recent", return_threshold=True)
    assert np.isnan(model.training_error_[:4]).all() and not np.isnan(model.training_error_[4:]).any()


NAN = np.nan


@pytest.mark.parametrize("residuals, warns", [
    ([[[NAN, NAN], [1.0, NAN], [2.0, 3.0]], [[NAN, NAN], [NAN, 4.0], [NAN, 1.0]]], False),
    ([[NAN, NAN, 1.0], [NAN, 2.0, NAN]], False),
    ([[[1.0, NAN], [NAN, NAN]], [[2.0, NAN], [NAN, 3.0]]], True),
    ([[NAN, 2.0, NAN], [NAN, 1.0, NAN]], True),
    ([[[NAN], [NAN]], [[NAN], [NAN]]], True),
], ids=["leading rows 2-D", "leading rows 1-D", "gap after a value", "trailing gap", "no value at all"])
def test_all_nan_warning_is_kept_past_the_leading_rows(residuals, warns):
    residuals = [np.array(r) for r in residuals]
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        result = DeepResid([])._aggregate_residuals(residuals)
    assert [str(w.message) for w in caught] == (["All-NaN slice encountered"] if warns else [])
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        np.testing.assert_array_equal(result, np.nanmin(np.array(residuals), axis=0))


def residual_sets():
    rng = np.random.default_rng(4)
    holes = [np.where(rng.random((50, 3)) < 0.3, np.nan, rng.normal(size=(50, 3))) for _ in range(4)]
    return {
        "2-D with holes": holes,
        "1-D": [rng.normal(size=7), rng.normal(size=7)],
        "3-D": [rng.normal(size=(2, 3, 4)) for _ in range(3)],
        "no rows": [np.zeros((0, 2)), np.zeros((0, 2))],
        "float32": [np.ones(3, dtype=np.float32), np.zeros(3, dtype=np.float32)],
        "integers": [np.array([1, 5]), np.array([3, 2])],
        "lists": [[1.0, np.nan], [0.5, 2.0]],
        "scalars": [np.float64(2.0), np.float64(1.0)],
    }


@pytest.mark.parametrize("name", list(residual_sets()))
def test_combination_equals_numpys_nanmin_of_the_stack(name):
    residuals = residual_sets()[name]
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        expected = np.nanmin(np.array(residuals), axis=0)
        result = DeepResid([])._aggregate_residuals(residuals)
    assert type(result) is type(expected) and np.asarray(result).dtype == np.asarray(expected).dtype
    np.testing.assert_array_equal(result, expected)


def test_one_member_gives_its_own_residuals():
    a = FixedResiduals([[0.5], [1.5]])
    model = DeepResid([a]).fit(np.zeros((2, 1)))
    np.testing.assert_array_equal(model.training_error_, model.estimators_[0].training_error_)
    np.testing.assert_array_equal(model.prediction_error(np.ones((2, 1))), [[1.0], [3.0]])


def test_fit_clones_the_members_and_leaves_the_steps_alone():
    steps = [FixedResiduals([1.0, 2.0]), FixedResiduals([3.0, 0.0])]
    X = np.zeros((2, 1))
    model = DeepResid(steps)
    assert model.fit(X) is model
    assert [type(m) for m in model.estimators_] == [FixedResiduals, FixedResiduals]
    assert all(m is not s for m, s in zip(model.estimators_, steps))
    assert all(not hasattr(s, "training_error_") for s in steps)
    assert all(m.fitted_on_ is X for m in model.estimators_)
    np.testing.assert_array_equal(model.training_error_, [1.0, 0.0])
    first = model.estimators_
    model.fit(X)
    assert model.estimators_ is not first


def test_append_training_error_reaches_every_member_as_a_keyword():
    model = DeepResid([FixedResiduals([1.0]), FixedResiduals([2.0])]).fit(np.zeros((1, 1)))
    model.prediction_error(np.zeros((1, 1)), append_training_error="flag")
    assert [m.flag_ for m in model.estimators_] == ["flag", "flag"]
    model.prediction_error(np.zeros((1, 1)))
    assert [m.flag_ for m in model.estimators_] == [False, False]


def test_fit_takes_no_y():
    model = DeepResid([FixedResiduals([1.0])])
    with pytest.raises(TypeError):
        model.fit(np.zeros((1, 1)), None)


def test_other_distance_metric_fits_the_members_then_refuses():
    model = DeepResid([FixedResiduals([1.0]), FixedResiduals([2.0])], distance_metric="max")
    with pytest.raises(Exception, match=re.escape(METRIC_TEXT)) as info:
        model.fit(np.zeros((1, 1)))
    assert type(info.value) is Exception
    assert len(model.estimators_) == 2 and all(hasattr(m, "training_error_") for m in model.estimators_)
    assert not hasattr(model, "training_error_")
    with pytest.raises(Exception, match=re.escape(METRIC_TEXT)):
        model.prediction_error(np.zeros((1, 1)))
    assert [m.flag_ for m in model.estimators_] == [False, False]
    with pytest.raises(Exception, match=re.escape(METRIC_TEXT)):
        model._aggregate_residuals([np.zeros(2)], distance_metric="mean")


def test_aggregate_default_metric_is_min_but_fit_passes_the_instance_setting():
    model = DeepResid([FixedResiduals([1.0])], distance_metric="max")
    np.testing.assert_array_equal(model._aggregate_residuals([np.array([1.0]), np.array([0.0])]), [0.0])


def numpy_error(residuals):
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            np.nanmin(np.array(residuals), axis=0)
    except Exception as exc:  # the installed numpy decides the type
        return type(exc)
    return None


def test_failures_reach_the_caller():
    with pytest.raises(AttributeError, match="estimators_"):
        DeepResid([FixedResiduals([1.0])]).prediction_error(np.zeros((1, 1)))
    empty = DeepResid([])
    with pytest.raises(ValueError, match=re.escape(
            "DeepResid combines the residuals of its members, and steps holds none. Give steps as a list of one or "
            "more PredAD detectors. Got steps=[].")):
        empty.fit(np.zeros((1, 1)))
    assert empty.estimators_ == [] and not hasattr(empty, "training_error_")
    failing = DeepResid([FixedResiduals([1.0]), FixedResiduals([1.0], fail_fit=True), FixedResiduals([1.0])])
    with pytest.raises(RuntimeError, match="member failed"):
        failing.fit(np.zeros((1, 1)))
    assert len(failing.estimators_) == 3
    assert [hasattr(m, "training_error_") for m in failing.estimators_] == [True, False, False]


def test_members_of_different_shapes_fail_as_numpy_does():
    ragged = [np.zeros(2), np.zeros(3)]
    expected = numpy_error(ragged)
    assert expected is not None
    model = DeepResid([FixedResiduals([1.0, 2.0]), FixedResiduals([1.0, 2.0, 3.0])])
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # older numpy warns about ragged sequences first
        with pytest.raises(expected):
            model.fit(np.zeros((3, 1)))


def test_clone_and_pickle_round_trips(series, fitted):
    copy_ = clone(fitted)
    assert set(vars(copy_)) == {"steps", "distance_metric", "observation_window", "scoring_method",
                                "scoring_threshold"}
    restored = pickle.loads(pickle.dumps(fitted))
    assert type(restored) is DeepResid
    np.testing.assert_array_equal(restored.training_error_, fitted.training_error_)
    new = series[260:]
    np.testing.assert_array_equal(restored.anomaly_score(new, prediction_type="recent"),
                                  fitted.anomaly_score(new, prediction_type="recent"))


def test_scoring_settings_are_read_by_the_inherited_scoring():
    rng = np.random.default_rng(0)
    errors = np.abs(rng.normal(size=(200, 2)))
    errors[120] = 9.0
    model = DeepResid([FixedResiduals(errors)], scoring_method="IID").fit(np.zeros((200, 2)))
    labels = model.predict(None, prediction_type="batch")
    assert labels.shape == (200, 2) and set(np.flatnonzero((labels == -1).any(axis=1))) == {120}
    model.set_anomaly_scoring_params(scoring_method="Q-Score")
    assert model.anomaly_score(None, prediction_type="batch").shape == (200, 1)


# ---------------------------------------------------------------------------------------------
# The members' fits on a worker pool


def ensemble():
    # two prediction members (four fits each) and a window member with a fit of its own (one task)
    return DeepResid(steps=[member(6, LinearRegression()), member(4, DecisionTreeRegressor(random_state=0)),
                            get_windowad_anomaly_estimator(lookback_win=3)])


def test_member_fits_run_at_once_on_a_worker_pool_with_the_results_of_one_loop(series, pool_calls):
    alone = ensemble().fit(series[:260])
    assert pool_calls == []
    with parallel_config(n_jobs=2):
        pooled = ensemble().fit(series[:260])
        assert pool_calls == [9]
        # the held-out fits made again without the rows of extreme errors need the first ones, and
        # only the training rows as scored rows read them: every member's at once, when first asked for
        scored = pooled.scored_training_error_
    assert len(pool_calls) == 2 and pool_calls[1] >= 2
    assert [type(m) for m in pooled.estimators_] == [type(m) for m in alone.estimators_]
    np.testing.assert_allclose(pooled.training_error_, alone.training_error_, rtol=1e-9, atol=1e-12)
    np.testing.assert_allclose(scored, alone.scored_training_error_, rtol=1e-9, atol=1e-12)
    new = series[260:]
    np.testing.assert_allclose(pooled.anomaly_score(new, prediction_type="recent", return_threshold=True),
                               alone.anomaly_score(new, prediction_type="recent", return_threshold=True),
                               rtol=1e-9, atol=1e-12)
    np.testing.assert_array_equal(pooled.predict(new, prediction_type="recent"),
                                  alone.predict(new, prediction_type="recent"))


@pytest.mark.parametrize("n_jobs", [1, 2])
def test_first_failing_member_in_order_is_reported(series, n_jobs):
    refusing = member(4, LinearRegression())
    refusing.pred_win = 2  # refused before anything is fitted
    model = DeepResid(steps=[member(4, LinearRegression()), member(4, DecisionTreeRegressor(max_depth=-1)),
                             refusing, member(4, LinearRegression(positive="no"))])
    with parallel_config(n_jobs=n_jobs), pytest.raises(ValueError, match="max_depth"):
        model.fit(series[:260])
    # the members before the failing one are fitted, as in a plain loop; those from it on are not
    assert [hasattr(m, "training_error_") for m in model.estimators_] == [True, False, False, False]
    model.steps = [member(4, LinearRegression()), refusing, member(4, LinearRegression(positive="no"))]
    with parallel_config(n_jobs=n_jobs), pytest.raises(ValueError, match="pred_win must be 1"):
        model.fit(series[:260])
    assert [hasattr(m, "training_error_") for m in model.estimators_] == [True, False, False]


def test_unpickled_member_errors_combine_natively_without_the_look_back_warning(fitted):
    # members fitted in a joblib worker come back unpickled, with dtype objects of their own
    residuals = [pickle.loads(pickle.dumps(m.training_error_)) for m in fitted.estimators_]
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        combined = fitted._aggregate_residuals(residuals)
    np.testing.assert_array_equal(combined, fitted.training_error_)


# ---------------------------------------------------------------------------------------------
# Fitted to score the training rows alone


@pytest.mark.parametrize("make", [lambda: member(6, LinearRegression()), ensemble], ids=["predad", "deepresid"])
@pytest.mark.parametrize("n_jobs", [1, 2])
def test_fit_for_training_rows_scores_them_as_fit_does_without_forecasting_new_rows(series, make, n_jobs, pool_calls):
    full = make().fit(series[:260])
    with parallel_config(n_jobs=n_jobs):
        model = make().fit_for_training_rows(series[:260])
    # the held-out fits alone: three per forecasting member, one for a member with a fit of its own;
    # then those made again without the rows of extreme errors, when there are any
    assert pool_calls[:1] == ([] if n_jobs == 1 else [7 if isinstance(model, DeepResid) else 3])
    assert len(pool_calls) <= 2
    for kind in ("batch", "training"):
        np.testing.assert_array_equal(model.anomaly_score(None, prediction_type=kind, return_threshold=True),
                                      full.anomaly_score(None, prediction_type=kind, return_threshold=True))
        np.testing.assert_array_equal(model.predict(None, prediction_type=kind), full.predict(None, prediction_type=kind))
    with pytest.raises(NotFittedError):
        model.anomaly_score(series[260:], prediction_type="recent")
    # a full fit afterwards forecasts new rows again; one for the training rows after it drops them
    refit = model.fit(series[:260])
    np.testing.assert_array_equal(refit.predict(series[260:], prediction_type="recent"),
                                  full.predict(series[260:], prediction_type="recent"))
    with pytest.raises(NotFittedError):
        refit.fit_for_training_rows(series[:260]).predict(series[260:], prediction_type="recent")


def test_fit_for_training_rows_of_a_series_too_short_for_held_out_blocks_fits_on_all_rows(series):
    # their errors are in-sample: the forecaster of all rows gives them
    model = member(6, LinearRegression()).fit_for_training_rows(series[:30])
    np.testing.assert_array_equal(model.anomaly_score(series[30:60], prediction_type="recent"),
                                  member(6, LinearRegression()).fit(series[:30]).anomaly_score(
                                      series[30:60], prediction_type="recent"))
