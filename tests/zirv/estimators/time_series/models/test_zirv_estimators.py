"""Estimator object, parameters, step validation, re-targeting and scikit-learn interplay."""
import importlib.machinery
import inspect
import pickle
import re
import subprocess
import sys

import numpy as np
import pytest
from sklearn.base import BaseEstimator, clone
from sklearn.linear_model import LinearRegression, Ridge


class RecordingStep(BaseEstimator):
    """A window step that records the set_params and _adjust_indices calls it receives."""

    def __init__(self, alpha=1.0, lookback_win=3):
        self.alpha = alpha
        self.lookback_win = lookback_win

    def set_params(self, **params):
        self.__dict__.setdefault("calls", []).append(dict(params))
        return super().set_params(**params)

    def _adjust_indices(self, target_columns=None, feature_columns=None):
        self.__dict__.setdefault("adjusted", []).append((target_columns, feature_columns))

    def fit_transform(self, X, y=None):
        return X, y


class RecordingModel(RecordingStep):
    def fit(self, X, y):
        return self

    def predict(self, X):
        return np.zeros(len(X))


def test_module_is_compiled_and_defines_the_four_classes(ze):
    assert ze.__file__.endswith(tuple(importlib.machinery.EXTENSION_SUFFIXES))
    assert ze.ZIRVTimeSeriesEstimator.__bases__ == (BaseEstimator,)
    for name in ("FlattenAutoEnsembler", "DifferenceFlattenAutoEnsembler", "LocalizedFlattenAutoEnsembler"):
        cls = getattr(ze, name)
        assert cls.__bases__ == (ze.ZIRVTimeSeriesEstimator,)
        assert cls.__module__ == ze.__name__


def test_init_signature_lists_the_thirteen_parameters_then_kwarg(ze):
    params = inspect.signature(ze.ZIRVTimeSeriesEstimator).parameters
    assert list(params) == ["steps", "feature_columns", "target_columns", "look_ahead_fcolumns", "lookback_win",
                            "pred_win", "time_column", "init_time_optimization", "data_transformation_scheme",
                            "multistep_prediction_strategy", "multistep_prediction_win",
                            "multivariate_column_encoding", "store_lookback_history", "kwarg"]
    assert params["lookback_win"].default == 5 and params["time_column"].default == -1
    assert params["kwarg"].kind is inspect.Parameter.VAR_KEYWORD


def test_adjust_indices_annotates_its_column_lists(ze):
    from typing import List, Optional

    params = inspect.signature(ze.ZIRVTimeSeriesEstimator._adjust_indices).parameters
    for name in ("target_columns", "feature_columns"):
        assert params[name].annotation == Optional[List[int]]
        assert params[name].default is None
    assert ze.List is List and ze.Optional is Optional


def test_init_stores_arguments_and_derived_attributes(ze):
    steps = [("F", RecordingStep()), ("M", LinearRegression())]
    fc, tc = [0, 1], [0]
    a = ze.ZIRVTimeSeriesEstimator(steps, fc, tc, extra=3)
    b = ze.ZIRVTimeSeriesEstimator(steps, fc, tc, data_transformation_scheme="log")
    assert a.steps is steps and a.feature_columns is fc and a.target_columns is tc
    assert a.look_ahead_fcolumns == [] and a.look_ahead_fcolumns is not b.look_ahead_fcolumns
    assert a.scoring is not b.scoring and a.cv is None
    assert a.algorithm == "_None" and b.algorithm == "_log"
    assert a.named_steps == {"F": steps[0][1], "M": steps[1][1]}
    assert a.transformer_steps is None and a.is_automate_run is True
    assert not hasattr(a, "extra") and not hasattr(a, "estimator")
    b.set_params(data_transformation_scheme="sqrt")
    assert b.algorithm == "_log"


def test_init_with_estimator_keyword_reports_it(ze):
    final = Ridge()
    est = ze.ZIRVTimeSeriesEstimator([("F", RecordingStep()), ("M", LinearRegression())], [0], [0], estimator=final)
    assert est.estimator is final
    assert est.get_params()["estimator"] is final
    assert "estimator" not in str(est)


def test_unfitted_estimator_without_estimator_keyword_supports_get_params_clone_and_repr(make_flatten, series):
    est = make_flatten()
    assert "estimator" not in est.get_params()
    assert "lookback_win=3" in repr(est)
    copy = clone(est)
    assert copy.get_params(deep=False).keys() == est.get_params(deep=False).keys()
    str(est)
    est.fit(series)
    assert est.get_params()["estimator"] is est.steps[-1][1]


def test_str_lists_sorted_parameters_without_quotes(ze):
    est = ze.ZIRVTimeSeriesEstimator([("F", RecordingStep()), ("M", RecordingModel())], [0, 1], [0],
                                     data_transformation_scheme="log", estimator=RecordingModel())
    sep = ",\n\t\t\t\t"
    expected = ("ZIRVTimeSeriesEstimator(" + sep.join([
        "data_transformation_scheme=log", "feature_columns=[0, 1]", "init_time_optimization=False",
        "look_ahead_fcolumns=[]", "lookback_win=5", "multistep_prediction_strategy=None",
        "multistep_prediction_win=1", "multivariate_column_encoding=False", "pred_win=1",
        f"steps={est.steps}", "store_lookback_history=False", "target_columns=[0]", "time_column=-1"]) + ")")
    assert str(est) == expected


def test_set_params_routes_lookback_win_to_first_step_and_sets_own_copy(ze):
    first, last = RecordingStep(), RecordingModel()
    est = ze.ZIRVTimeSeriesEstimator([("F", first), ("M", last)], [0], [0])
    window = [10]
    assert est.set_params(lookback_win=window) is est
    assert first.calls == [{}, {"lookback_win": [10]}]
    assert first.lookback_win is window
    assert last.calls == [{}]
    assert est.lookback_win == [10] and est.lookback_win is not window


@pytest.mark.parametrize("key, routed", [("M__alpha", {"alpha": 0.5}), ("M__a__b", {"a__b": 0.5})],
                         ids=["param", "nested"])
def test_set_params_routes_step_keys(ze, key, routed):
    first, last = RecordingStep(), RecordingModel()
    last.set_params = lambda **kw: last.__dict__.setdefault("calls", []).append(kw)
    est = ze.ZIRVTimeSeriesEstimator([("F", first), ("M", last)], [0], [0])
    before = dict(vars(est))
    est.set_params(**{key: 0.5})
    assert first.calls == [{}]
    assert last.calls == [routed]
    assert vars(est) == before


def test_set_params_step_name_key_and_steps_replacement(ze):
    first, last = RecordingStep(), RecordingModel()
    est = ze.ZIRVTimeSeriesEstimator([("F", first), ("M", last)], [0], [0])
    est.set_params(M=5)
    assert est.M == 5 and est.steps[1][1] is last
    new_steps = [("F", RecordingStep()), ("M", RecordingModel())]
    est.set_params(steps=new_steps)
    assert [(n, type(o)) for n, o in est.steps] == [(n, type(o)) for n, o in new_steps]
    assert est.steps is not new_steps and est.steps[0][1] is not new_steps[0][1]
    assert est.named_steps["F"] is first


def test_set_params_key_matching_two_step_prefixes_raises_key_error(ze):
    steps = [("F", RecordingStep()), ("F__x", RecordingStep()), ("M", RecordingModel())]
    for _, step in steps:
        step.set_params = lambda **kw: None
    est = ze.ZIRVTimeSeriesEstimator(steps, [0], [0])
    with pytest.raises(KeyError):
        est.set_params(F__x__alpha=2)


def test_get_named_steps_keeps_the_later_duplicate(ze):
    a, b = RecordingStep(), RecordingStep()
    est = ze.ZIRVTimeSeriesEstimator([("F", a), ("M", RecordingModel())], [0], [0])
    assert est._get_named_steps([("X", a), ("X", b)]) == {"X": b}


def test_set_scoring_and_set_cross_validation_store_unchanged(ze):
    est = ze.ZIRVTimeSeriesEstimator([("F", RecordingStep()), ("M", RecordingModel())], [0], [0])
    assert est.set_scoring("r2") is est and est.scoring == "r2"
    cv = object()
    assert est.set_cross_validation(cv) is est and est.cv is cv


@pytest.mark.parametrize("steps, error, text", [
    ([], IndexError, None),
    ([("M", LinearRegression())], Exception, "VORNIKTSLIBS0043E"),
    ([("F", RecordingStep()), ("M", object())], Exception, "VORNIKTSLIBS0044E"),
], ids=["empty", "no-transformer", "not-estimator"])
def test_fit_refuses_unusable_step_lists_and_changes_nothing(ze, message, steps, error, text):
    est = ze.ZIRVTimeSeriesEstimator(steps, [0], [0])
    before = dict(vars(est))
    match = re.escape(message(text)) if text else None
    with pytest.raises(error, match=match) as info:
        est.fit(np.ones((10, 1)))
    if text:
        assert type(info.value) is Exception
    assert vars(est) == before


def test_init_time_optimization_keeps_the_given_estimator(ze, series):
    given = LinearRegression()
    steps = [("F", RecordingStep()), ("M", Ridge())]
    est = ze.ZIRVTimeSeriesEstimator(steps, [0], [0], init_time_optimization=True, estimator=given)
    est.fit(series, series[:, 0])
    assert est.estimator is given and est.is_automate_run is True
    bare = ze.ZIRVTimeSeriesEstimator(steps, [0], [0], init_time_optimization=True)
    with pytest.raises(AttributeError):
        bare.fit(series, series[:, 0])
    bare.set_params(is_automate_run=False)
    bare.fit(series, series[:, 0])
    assert bare.estimator is steps[1][1] and bare.is_automate_run is True


@pytest.mark.parametrize("look_ahead, features, targets, exogenous, future", [
    (None, [0, 1], [0], False, False),
    ([5], [0, 1], [0, 1], True, True),
    ([], [0, 1], [0], True, False),
    ([], [1, 0], [0, 1], False, False),
    ([], [0, 0, 1], [1, 0], False, False),
    ([], [], [], True, False),
    ([], [], [0], True, False),
])
def test_exogenous_properties(ze, look_ahead, features, targets, exogenous, future):
    est = ze.ZIRVTimeSeriesEstimator([("F", RecordingStep()), ("M", RecordingModel())], features, targets)
    est.look_ahead_fcolumns = look_ahead
    assert est.is_exogenous_pipeline_ is exogenous
    assert est.is_future_exogenous_pipeline_ is future


def test_adjust_indices_on_exogenous_estimator_raises_and_changes_nothing(ze):
    step = RecordingStep()
    est = ze.ZIRVTimeSeriesEstimator([("F", step), ("M", RecordingModel())], [0, 1], [0])
    before = dict(vars(est))
    with pytest.raises(RuntimeError, match="^Should not call adjust_indices on an exogenous pipeline$"):
        est._adjust_indices(target_columns=[1], feature_columns=[1])
    assert vars(est) == before and "adjusted" not in vars(step)


def test_adjust_indices_before_fit_forwards_to_the_window_steps(ze):
    step, final = RecordingStep(), RecordingModel()
    est = ze.ZIRVTimeSeriesEstimator([("F", step), ("M", final)], [0], [0])
    est._adjust_indices(target_columns=[0, 1], feature_columns=[1, 0, 2])
    assert est.target_columns == [0, 1] and est.feature_columns == [1, 0, 2]
    assert step.adjusted == [([0, 1], [1, 0, 2])]
    assert "adjusted" not in vars(final)
    assert est.transformer_steps is None


def test_adjust_indices_with_unreadable_steps_changes_nothing(ze):
    est = ze.ZIRVTimeSeriesEstimator([("F", RecordingStep()), ("M", RecordingModel())], [0], [0])
    est.steps = 5
    with pytest.raises(TypeError):
        est._adjust_indices(target_columns=[1], feature_columns=[1])
    assert est.target_columns == [0] and est.feature_columns == [0]


def test_adjust_indices_moves_the_stored_history_with_the_columns(make_flatten, series):
    # a forecast without new rows reads the stored history at the new positions
    est = make_flatten(features=[2, 0], targets=[2, 0], lookback=4, store_lookback_history=True).fit(series)
    before = est.predict()
    est._adjust_indices(target_columns=[0, 1], feature_columns=[0, 1])
    moved = series[:, [2, 0]]
    reference = make_flatten(features=[0, 1], targets=[0, 1], lookback=4, store_lookback_history=True).fit(moved)
    np.testing.assert_array_equal(est.lookback_data_X, reference.lookback_data_X)
    np.testing.assert_allclose(est.predict(), before, rtol=1e-12)
    np.testing.assert_allclose(est.predict(moved), reference.predict(moved), rtol=1e-9)
    # lists that keep their positions leave the history as it is
    same = make_flatten(features=[0, 1], targets=[0, 1], lookback=4, store_lookback_history=True).fit(series)
    history = same.lookback_data_X
    same._adjust_indices(target_columns=[0, 1], feature_columns=[0, 1])
    assert same.lookback_data_X is history


def test_adjust_indices_none_gives_empty_lists(ze):
    est = ze.ZIRVTimeSeriesEstimator([("F", RecordingStep()), ("M", RecordingModel())], [0], [0])
    est._adjust_indices()
    assert est.target_columns == [] and est.feature_columns == []


def test_adjust_indices_localized_ensembler_passes_targets_as_features(ze, series):
    est = ze.LocalizedFlattenAutoEnsembler([0], [0], 3, 1, total_execution_time=0.002, dag_granularity="tiny",
                                           execution_platform="single_node_random_search",
                                           n_estimators_for_pred_interval=0)
    est.fit(series)
    step = est.transformer_steps[0]
    est._adjust_indices(target_columns=[0, 1], feature_columns=[1, 0, 2])
    assert est.feature_columns == [1, 0, 2] and est.target_columns == [0, 1]
    assert step.target_col_index == [0, 1] and step.feature_col_index == [0, 1]


def test_reset_fc_cols_and_lookback(ze):
    est = ze.ZIRVTimeSeriesEstimator([("F", RecordingStep()), ("M", RecordingModel())], [0], [0])
    features = [0, 5, 1]
    assert est._reset_fc_cols_and_lookback(features, [0, 1], [3, -1, 2], 9) == ([0, 1], [3, 2], [5])
    fc, lb, la = est._reset_fc_cols_and_lookback(features, [0, 1], 4, 1)
    assert fc is features and lb == 4 and la == []
    assert est._reset_fc_cols_and_lookback(features, [0, 1], [3], 1) == ([0], [3], [])
    with pytest.raises(IndexError):
        est._reset_fc_cols_and_lookback([0], [0], [3, 2], 1)
    # each entry is compared with 0 before its feature column is looked up
    with pytest.raises(TypeError, match=re.escape("'<' not supported between instances of 'str' and 'int'")):
        est._reset_fc_cols_and_lookback([0], [0], [3, "2"], 1)
    with pytest.raises(AssertionError, match=re.escape("feature col should not be part of target col.")):
        est._reset_fc_cols_and_lookback([0, 1], [0, 1], [3, -1], 1)


def test_assertion_checks_are_skipped_under_optimize_flag(tmp_path):
    script = tmp_path / "check.py"
    script.write_text(
        "from vornik_ts_libs.zirv.estimators.time_series.models.zirv_estimators import ZIRVTimeSeriesEstimator\n"
        "from sklearn.linear_model import LinearRegression\n"
        "est = ZIRVTimeSeriesEstimator([('F', LinearRegression()), ('M', LinearRegression())], [0], [0])\n"
        "print(est._reset_fc_cols_and_lookback([0, 1], [0, 1], [3, -1], 1))\n")
    out = subprocess.run([sys.executable, "-O", str(script)], capture_output=True, text=True, check=True)
    assert out.stdout.strip() == "([0], [3], [1])"


def test_pickle_round_trip_of_fitted_estimator_predicts_identically(make_flatten, series):
    est = make_flatten(features=[0, 1, 2], targets=[0, 1], lookback=4, store_lookback_history=True)
    est.fit(series[:60])
    restored = pickle.loads(pickle.dumps(est))
    assert type(restored) is type(est)
    np.testing.assert_array_equal(restored.predict(series[60:]), est.predict(series[60:]))
    np.testing.assert_array_equal(restored.predict(), est.predict())


def test_older_pickle_without_look_ahead_columns_restores_none(make_flatten, series):
    est = make_flatten(features=[0, 1], targets=[0])
    est.fit(series)
    del est.look_ahead_fcolumns
    restored = pickle.loads(pickle.dumps(est))
    assert restored.look_ahead_fcolumns is None
    assert restored.is_exogenous_pipeline_ is False and restored.is_future_exogenous_pipeline_ is False
    # None selects the plain look-back path of the forecast, which still works
    assert restored.predict(series).shape == (1, 1)


def test_clone_of_fitted_estimator_is_an_unfitted_working_copy(make_flatten, series):
    est = make_flatten(features=[0, 1], targets=[0], lookback=4).fit(series)
    copy = clone(est)
    assert copy.steps[0][1] is not est.steps[0][1]
    copy.fit(series)
    np.testing.assert_allclose(copy.predict(series), est.predict(series))


def test_get_params_deep_and_set_params_on_clone_route_to_steps(make_flatten):
    est = make_flatten()
    params = est.get_params(deep=True)
    assert params["lookback_win"] == 3 and "steps" in params
    copy = clone(est)
    copy.set_params(model__fit_intercept=False)
    assert copy.steps[1][1].fit_intercept is False and est.steps[1][1].fit_intercept is True


def test_linear_model_centres_the_flatten_windows_in_place_with_the_plain_fit(monkeypatch, make_flatten, tst, series):
    # the windows are the fit's own: no copy of them beside the model's, the same coefficients, the
    # caller's rows and the model's settings untouched
    seen = []
    own_fit = Ridge.fit
    monkeypatch.setattr(Ridge, "fit", lambda self, X, y, **kw: seen.append(self.copy_X) or own_fit(self, X, y, **kw))
    rows = series[:60].copy()
    est = make_flatten(features=[0, 1, 2], targets=[0, 1], lookback=4, final=Ridge()).fit(rows)
    np.testing.assert_array_equal(rows, series[:60])
    assert seen == [False] and est.estimator.get_params()["copy_X"] is True
    X, y = tst.Flatten(feature_col_index=[0, 1, 2], target_col_index=[0, 1], lookback_win=4).transform(rows)
    plain = Ridge().fit(X, y)
    np.testing.assert_array_equal(est.estimator.coef_, plain.coef_)
    np.testing.assert_array_equal(est.estimator.intercept_, plain.intercept_)


@pytest.mark.parametrize("targets", [[0, 1], [1]], ids=["two-targets", "one-target"])
def test_linear_regression_on_flatten_windows_gives_the_plain_fit_bit_for_bit(monkeypatch, make_flatten, tst, series,
                                                                               targets):
    # solved on column-major windows of its own, in place: the coefficients, intercept, rank and
    # singular values of scikit-learn's fit on the row-major windows, and forecasts from them
    own_fit, fitted = LinearRegression.fit, []
    monkeypatch.setattr(LinearRegression, "fit",
                        lambda self, X, y, **kw: fitted.append(np.shape(X)) or own_fit(self, X, y, **kw))
    rows = series.copy()
    est = make_flatten(features=[0, 1, 2], targets=targets, lookback=5).fit(rows)
    np.testing.assert_array_equal(rows, series)
    monkeypatch.undo()
    X, y = tst.Flatten(feature_col_index=[0, 1, 2], target_col_index=targets, lookback_win=5).transform(rows)
    # scikit-learn's own fits of small probes only, never of the windows
    assert X.shape not in fitted
    plain = LinearRegression().fit(X, y)
    for name in ("coef_", "intercept_", "rank_", "singular_", "n_features_in_"):
        np.testing.assert_array_equal(getattr(est.estimator, name), getattr(plain, name), err_msg=name)
    assert est.estimator.get_params() == LinearRegression().get_params()
    np.testing.assert_array_equal(est.predict(rows, prediction_type="sliding")[5:].reshape(-1, len(targets)),
                                  plain.predict(X).reshape(-1, len(targets)))


def test_linear_model_settings_restored_when_its_fit_fails(monkeypatch, make_flatten, series):
    def fail(self, X, y):
        raise RuntimeError("no fit")

    monkeypatch.setattr(Ridge, "fit", fail)
    est = make_flatten(features=[0, 1], targets=[0], lookback=3, final=Ridge())
    with pytest.raises(RuntimeError, match="no fit"):
        est.fit(series[:60])
    assert est.estimator.get_params()["copy_X"] is True


def test_tree_gets_float32_flatten_windows_and_forecasts_as_on_float64_ones(monkeypatch, make_flatten, tst, series):
    # a tree reads float32: its windows are made so at once, in fit and in predict, with the same
    # values (and so the same tree and forecasts) as the float64 windows it would convert
    from sklearn.tree import DecisionTreeRegressor
    seen = []
    fit, predict = DecisionTreeRegressor.fit, DecisionTreeRegressor.predict
    monkeypatch.setattr(DecisionTreeRegressor, "fit",
                        lambda self, X, y, **kw: seen.append(("fit", X.dtype)) or fit(self, X, y, **kw))
    monkeypatch.setattr(DecisionTreeRegressor, "predict",
                        lambda self, X, **kw: seen.append(("predict", X.dtype)) or predict(self, X, **kw))
    est = make_flatten(features=[0, 1, 2], targets=[0, 1], lookback=4,
                       final=DecisionTreeRegressor(max_depth=4, random_state=0)).fit(series)
    got = est.predict(series, prediction_type="sliding")
    assert seen == [("fit", np.float32), ("predict", np.float32)]
    monkeypatch.undo()
    X, y = tst.Flatten(feature_col_index=[0, 1, 2], target_col_index=[0, 1], lookback_win=4).transform(series)
    plain = DecisionTreeRegressor(max_depth=4, random_state=0).fit(X, y)
    np.testing.assert_array_equal(got[4:].reshape(-1, 2), plain.predict(X))
