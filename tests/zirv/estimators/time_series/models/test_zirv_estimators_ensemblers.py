"""The flatten-and-ensemble estimators."""
import inspect
import pickle
import re

import numpy as np
import pandas as pd
import pytest
from sklearn.base import clone

CLASSES = ["FlattenAutoEnsembler", "DifferenceFlattenAutoEnsembler", "LocalizedFlattenAutoEnsembler"]
# A search budget small enough for tests: a few candidates of the tiny pool, a few bootstrap refits.
FAST = dict(total_execution_time=0.002, execution_time_per_pipeline=0.002, dag_granularity="tiny",
            execution_platform="single_node_random_search", n_estimators_for_pred_interval=3)


@pytest.fixture
def recorder(ze, monkeypatch):
    """Records what the constructors hand to get_optimized_n_jobs and prepare_regressor."""
    calls = {"jobs": [], "regressor": []}
    real_jobs, real_prepare = ze.get_optimized_n_jobs, ze.prepare_regressor

    def jobs(**kw):
        calls["jobs"].append(kw)
        return real_jobs(**kw)

    def prepare(**kw):
        calls["regressor"].append(kw)
        return real_prepare(**kw)

    monkeypatch.setattr(ze, "get_optimized_n_jobs", jobs)
    monkeypatch.setattr(ze, "prepare_regressor", prepare)
    return calls


@pytest.mark.parametrize("name", CLASSES)
def test_signature_and_name(ze, name):
    cls = getattr(ze, name)
    params = list(inspect.signature(cls).parameters)
    assert params[:4] == ["feature_columns", "target_columns", "lookback_win", "pred_win"]
    assert params[-3:] == ["n_jobs", "look_ahead_fcolumns", "kwarg"]
    assert ("multivariate_column_encoding" in params) is (name != "FlattenAutoEnsembler")
    if name != "FlattenAutoEnsembler":
        assert params.index("multivariate_column_encoding") == params.index("ensemble_type") + 1
    assert cls([0], [0], 3, 1).name() == name


@pytest.mark.parametrize("name, targets, pred_win, budgets", [
    ("FlattenAutoEnsembler", 20, 100, (4, 2)),
    ("FlattenAutoEnsembler", 19, 100, (2, 1)),
    ("FlattenAutoEnsembler", 20, 99, (2, 1)),
    ("DifferenceFlattenAutoEnsembler", 20, 100, (2, 1)),
    ("LocalizedFlattenAutoEnsembler", 20, 100, (2, 1)),
])
def test_budget_doubling_reaches_only_the_regressor(ze, recorder, name, targets, pred_win, budgets):
    columns = list(range(targets))
    est = getattr(ze, name)(columns, columns, 3, pred_win)
    sent = recorder["regressor"][0]
    assert (sent["total_execution_time"], sent["execution_time_per_pipeline"]) == budgets
    assert sent["r_type"] == "AutoEnsemble"
    assert list(sent) == ["dag_granularity", "total_execution_time", "execution_time_per_pipeline", "r_type",
                          "execution_platform", "n_leaders_for_ensemble", "n_estimators_for_pred_interval",
                          "max_samples_for_pred_interval", "ensemble_type", "n_jobs"]
    assert est.total_execution_time == 2 and est.execution_time_per_pipeline == 1


@pytest.mark.parametrize("name, outputs", [("FlattenAutoEnsembler", 2 * 3), ("DifferenceFlattenAutoEnsembler", 3),
                                           ("LocalizedFlattenAutoEnsembler", 3)])
def test_n_jobs_is_adjusted_for_the_regressor_and_stored_as_given(ze, recorder, name, outputs):
    est = getattr(ze, name)([0, 1], [0, 1], 3, 3, n_jobs=-1)
    assert recorder["jobs"] == [{"n_jobs": -1, "no_outputs": outputs}]
    assert recorder["regressor"][0]["n_jobs"] >= 1
    assert est.n_jobs == -1 and est.steps[1][1].n_jobs == recorder["regressor"][0]["n_jobs"]


@pytest.mark.parametrize("name", CLASSES)
def test_clone_keeps_the_callers_settings(ze, name):
    est = getattr(ze, name)([0, 1], [0, 1], 3, 2, n_jobs=-1, total_execution_time=7)
    copy = clone(clone(est))
    assert copy.n_jobs == -1 and copy.total_execution_time == 7
    assert copy.get_params(deep=False).keys() == est.get_params(deep=False).keys()
    assert f"{name}(" in repr(est) and str(est).startswith(f"{name}(")


@pytest.mark.parametrize("name, features, targets, look_ahead, step_class", [
    ("DifferenceFlattenAutoEnsembler", [0, 1], [1, 0], None, "DifferenceFlatten"),
    ("DifferenceFlattenAutoEnsembler", [0, 1, 2], [0, 1], None, "DifferenceFlattenX"),
    ("LocalizedFlattenAutoEnsembler", [0, 1], [1, 0], None, "LocalizedFlatten"),
    ("LocalizedFlattenAutoEnsembler", [0, 0, 1], [0, 1], None, "LocalizedFlattenX"),
    ("LocalizedFlattenAutoEnsembler", [0, 1], [0, 1], [2], "LocalizedFlattenX"),
    ("FlattenAutoEnsembler", [0, 1], [0, 1], None, "Flatten"),
])
def test_window_step_variant(ze, tst, name, features, targets, look_ahead, step_class):
    est = getattr(ze, name)(features, targets, 3, 1, look_ahead_fcolumns=look_ahead)
    step_name, step = est.steps[0]
    assert type(step) is getattr(tst, step_class)
    assert step_name == step_class.rstrip("X")
    assert step.feature_col_index == features and step.target_col_index == targets


def test_omitted_look_ahead_columns_become_an_empty_list(ze):
    est = ze.FlattenAutoEnsembler([0], [0], 3, 1)
    assert est.look_ahead_fcolumns == [] and est.steps[0][1].look_ahead_fcol_index is est.look_ahead_fcolumns


def test_set_params_changes_attribute_not_built_regressor(ze):
    est = ze.FlattenAutoEnsembler([0], [0], 3, 1)
    regressor = est.steps[1][1]
    assert est.set_params(total_execution_time=10) is est
    assert est.total_execution_time == 10 and regressor.total_execution_time == 2
    est.set_params(AutoEnsemble__ensemble_type="stacked")
    assert regressor.ensemble_type == "stacked"


@pytest.mark.parametrize("name", CLASSES)
def test_repeated_keyword_is_the_interpreters_type_error_after_the_settings_are_stored(ze, name):
    cls = getattr(ze, name)
    est = cls.__new__(cls)
    text = (f"{ze.__name__}.ZIRVTimeSeriesEstimator.__init__() got multiple values for keyword argument 'steps'")
    with pytest.raises(TypeError, match=re.escape(text)):
        est.__init__([0], [0], 3, 1, n_jobs=3, steps=[])
    assert est.n_jobs == 3 and est.total_execution_time == 2
    assert not hasattr(est, "steps") and not hasattr(est, "feature_columns")


def test_too_many_positional_arguments_is_a_type_error(ze):
    with pytest.raises(TypeError):
        ze.FlattenAutoEnsembler(*([[0], [0], 3, 1] + [None] * 17))


@pytest.mark.parametrize("name", CLASSES)
def test_fit_forecast_and_pickle_end_to_end(ze, series, name):
    est = getattr(ze, name)([0, 1], [0, 1], 4, 1, store_lookback_history=True, **FAST)
    est.fit(series)
    forecast = est.predict()
    assert forecast.shape == (1, 2) and np.isfinite(forecast).all()
    restored = pickle.loads(pickle.dumps(est))
    np.testing.assert_array_equal(restored.predict(), forecast)
    copy = clone(est)
    assert copy.estimator is not est.estimator
    assert not any(line.strip().startswith("estimator=") for line in str(copy).splitlines())
    assert copy.fit(series).predict().shape == (1, 2)


@pytest.mark.parametrize("name", CLASSES)
def test_forecast_of_a_multi_row_horizon_has_one_row_per_step(ze, series, name):
    est = getattr(ze, name)([0, 1], [0, 1], 4, 3, store_lookback_history=True, **FAST).fit(series)
    forecast = est.predict()
    assert forecast.shape == (3, 2) and np.isfinite(forecast).all()
    # the forecast continues the series: it stays near the last observations
    assert np.abs(forecast - series[-1, :2]).max() < 10 * np.abs(np.diff(series[:, :2], axis=0)).max()


def test_flatten_ensembler_intervals_enclose_predictions(ze, series):
    est = ze.FlattenAutoEnsembler([0], [0], 4, 1, **FAST).fit(series)
    bounds = est.predict_proba(series[-8:])
    sliding = est.predict(np.vstack([series[-8:], np.zeros((1, 3))]), prediction_type="sliding")
    assert bounds.shape == (1, 8 + 1 - 4, 2)
    center = sliding[4:, 0]
    assert (bounds[0, :, 0] <= center + 1e-9).all() and (center <= bounds[0, :, 1] + 1e-9).all()


def test_flatten_ensembler_with_look_ahead_column(ze, series):
    est = ze.FlattenAutoEnsembler([0, 1], [0], 3, 1, look_ahead_fcolumns=[2], **FAST).fit(series)
    assert est.is_future_exogenous_pipeline_ is True
    assert est.predict(series, supporting_features=np.array([10.0])).shape == (1, 1)


@pytest.mark.parametrize("name", CLASSES)
def test_recursive_forecast_with_look_ahead_values_equals_single_steps_fed_back(ze, macro, name):
    history, future = macro[:-4], macro[-4:, 1:]
    est = getattr(ze, name)([0, 1, 2], [0], 3, 1, look_ahead_fcolumns=[1, 2], multistep_prediction_strategy="recursive",
                            multistep_prediction_win=4, **FAST).fit(history)
    got = est.predict(history, supporting_features=future)
    # the same fitted estimator one step at a time, each predicted row completed with its known values
    est.multistep_prediction_win = 1
    window, expected = history, []
    for values in future:
        value = est.predict(window, supporting_features=values[None, :])[0, 0]
        expected.append(value)
        window = np.vstack([window, [value, *values]])
    np.testing.assert_allclose(got[:, 0], expected, rtol=1e-12)


def test_target_slot_encoding_with_two_targets_gives_intervals(ze, series):
    def bounds(encoding):
        est = ze.DifferenceFlattenAutoEnsembler([0, 1], [0, 1], 12, 1, multivariate_column_encoding=encoding, **FAST)
        return est.fit(series).predict_proba(series[-20:])

    encoded = bounds(True)
    assert encoded.shape == bounds(False).shape
    assert np.all(encoded[..., 0] <= encoded[..., 1])


@pytest.mark.parametrize("name", CLASSES)
def test_frame_fit_with_a_scheme_forecasts_as_the_array_fit(ze, name):
    rng = np.random.default_rng(0)
    walk = 110 + np.cumsum(rng.normal(0, 0.3, (100, 2)), axis=0)
    frame = pd.DataFrame(walk, columns=["a", "b"])

    # both fits must try every candidate of the tiny search to pick the same one: a budget of a few
    # seconds, which they do not use up unless the machine is loaded (then a cut search could differ)
    roomy = dict(FAST, total_execution_time=0.1, execution_time_per_pipeline=0.1)

    def fitted(data):
        return getattr(ze, name)([0, 1], [0, 1], 4, 1, data_transformation_scheme="log", **roomy).fit(data)

    on_frame, on_array = fitted(frame), fitted(walk)
    forecast = on_array.predict(walk[-4:])
    np.testing.assert_allclose(on_frame.predict(frame.iloc[-4:]), forecast, rtol=1e-9)
    bounds = on_frame.predict_proba(frame.iloc[-4:])
    np.testing.assert_array_equal(bounds, on_frame.predict_proba(walk[-4:]))
    # the interval stays on the level of the series, around the forecast
    assert bounds.shape == (2, 1, 2) and np.abs(bounds[:, 0, :] - forecast.T).max() < 5.0


@pytest.mark.parametrize("name", CLASSES)
def test_interval_of_a_multi_row_horizon_surrounds_the_forecast(ze, name):
    # a rising, seasonal series: an interval centred on the forecast made pred_win - 1 rows earlier
    # lies above the forecast
    t = np.arange(120.0)
    y = (200 + 0.4 * t + 10 * np.sin(2 * np.pi * t / 12) + np.random.default_rng(0).normal(0, 1, t.size))[:, None]
    est = getattr(ze, name)([0], [0], 12, 6, **FAST).fit(y)
    forecast = est.predict(y)[:, 0]
    bounds = est.predict_proba(y)
    assert bounds.shape == (6, 120 - 12 + 1, 2)
    last = bounds[:, -1, :]
    assert (last[:, 0] <= forecast + 1e-9).all() and (forecast <= last[:, 1] + 1e-9).all()


@pytest.mark.parametrize("name", CLASSES)
def test_linear_member_forecasts_a_shifted_series_shifted(ze, name, monkeypatch):
    # localized windows sum to zero in each row: least squares on all their columns finds
    # coefficients of 1e10 that cancel, and a series shifted by a constant is forecast differently
    from vornik_ts_libs.zirv.estimators.regression import auto_ensemble_regressor as aer

    pool = aer._candidate_pool
    monkeypatch.setattr(aer, "_candidate_pool", lambda *args: [c for c in pool(*args) if c[0] == "linear"])
    t = np.arange(120.0)
    y = (250 + 0.3 * t + 8 * np.sin(2 * np.pi * t / 12) + np.random.default_rng(1).normal(0, 1, t.size))[:, None]

    def fitted(data):
        return getattr(ze, name)([0], [0], 8, 1, **dict(FAST, n_estimators_for_pred_interval=0)).fit(data)

    on_y, on_shifted = fitted(y), fitted(y - 250)
    assert np.abs(on_y.estimator.leaders_[0][1].coef_).max() < 1e3
    np.testing.assert_allclose(on_shifted.predict(y - 250) + 250, on_y.predict(y), rtol=0, atol=1e-8)


@pytest.mark.parametrize("name", CLASSES)
def test_series_and_list_of_rows_read_as_the_array(ze, name):
    rng = np.random.default_rng(1)
    walk = (110 + np.cumsum(rng.normal(0, 0.3, 60))).reshape(-1, 1)
    est = getattr(ze, name)([0], [0], 4, 1, data_transformation_scheme="log", **FAST).fit(pd.Series(walk[:, 0]))
    for form in (pd.Series(walk[-10:, 0]), walk[-10:].tolist()):
        np.testing.assert_array_equal(est.predict(form), est.predict(walk[-10:]))
        np.testing.assert_array_equal(est.predict_proba(form), est.predict_proba(walk[-10:]))


# each road's settings and the rows it forecasts from
RECIPROCAL_ROADS = {
    "one-step": (dict(pred_win=1), slice(None)),
    "recursive": (dict(pred_win=1, multistep_prediction_strategy="recursive", multistep_prediction_win=3), slice(-4, None)),
    "multioutput": (dict(pred_win=3, multistep_prediction_strategy="multioutput", multistep_prediction_win=3), slice(None)),
}


@pytest.mark.parametrize("settings, rows", RECIPROCAL_ROADS.values(), ids=RECIPROCAL_ROADS.keys())
@pytest.mark.parametrize("name", CLASSES)
def test_reciprocal_intervals_come_back_in_order_around_the_forecast(ze, series, name, settings, rows):
    # the decreasing scheme mapped the lower bound above the upper one, which was the forecast itself
    est = getattr(ze, name)([0], [0], 4, data_transformation_scheme="reciprocal", **settings, **FAST).fit(series)
    bounds = est.predict_proba(series[rows])
    assert np.all(bounds[..., 0] <= bounds[..., 1]) and np.any(bounds[..., 0] < bounds[..., 1])
    # the last window of each step is the forecast's own; a bound that sits on the forecast may differ from it in
    # the last digits, since predict sums its window apart
    steps, own = est.predict(series[rows]).ravel(), bounds[:, -1]
    assert own.shape == (len(steps), 2)
    slack = 1e-9 * np.abs(steps)
    assert np.all(own[:, 0] <= steps + slack) and np.all(steps <= own[:, 1] + slack)


@pytest.mark.parametrize("name", ["DifferenceFlattenAutoEnsembler", "LocalizedFlattenAutoEnsembler"])
def test_exogenous_window_bounds_are_regrouped_as_its_forecasts(ze, name):
    # a feature that is no target makes the window step the exogenous variant; with two targets at levels
    # far apart, bounds regrouped otherwise than the forecasts land on the other target
    rng = np.random.default_rng(0)
    t = np.arange(120.0)
    data = np.column_stack([10 + np.sin(t / 3) + rng.normal(0, 0.2, 120),
                            1000 + 5 * np.cos(t / 4) + rng.normal(0, 1, 120), 3 + np.sin(t / 5)])
    est = getattr(ze, name)([0, 1, 2], [0, 1], 6, 3, data_transformation_scheme="mean_substraction", n_jobs=1, **FAST)
    est.set_params(AutoEnsemble__random_state=0).fit(data[:-3])
    assert type(est.steps[0][1]).__name__.endswith("FlattenX")
    forecast, bounds = est.predict(data[-10:]), est.predict_proba(data[-10:])
    assert forecast.shape == (3, 2) and bounds.shape == (6, 5, 2)
    levels = np.tile([10.0, 1000.0], 3)[:, None, None]  # step by step, the targets in order
    assert np.all(np.abs(bounds - levels) < 50)
