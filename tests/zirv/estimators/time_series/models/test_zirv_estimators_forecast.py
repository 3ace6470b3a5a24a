"""Fitting, forecast prediction, multi-step strategies and sliding-window prediction."""
import re
import time

import numpy as np
import pandas as pd
import pytest
from joblib import parallel_config
from sklearn.base import BaseEstimator
from sklearn.linear_model import LinearRegression


class BareStep(BaseEstimator):
    """A window step without fit_transform whose transform returns a bare array."""

    def fit(self, X, y=None):
        self.fitted_ = True
        return self

    def transform(self, X):
        return np.asarray(X)[:, :2] * 2.0


class ConstantModel(BaseEstimator):
    def __init__(self, value=np.inf):
        self.value = value

    def fit(self, X, y):
        return self

    def predict(self, X):
        return np.full(len(X), self.value)


# ---------------------------------------------------------------------------------------------
# Fitting


def test_fit_returns_self_and_sets_steps_and_default_split(make_flatten, series, flatten_windows):
    est = make_flatten(features=[0, 1, 2], targets=[0, 1], lookback=4)
    assert est.fit(series) is est
    assert est.transformer_steps == [est.steps[0][1]] and est.estimator is est.steps[1][1]
    Xw, yw = flatten_windows(series, [0, 1, 2], [0, 1], 4, 1)
    np.testing.assert_allclose(est.estimator.coef_, LinearRegression().fit(Xw, yw).coef_, rtol=1e-9)
    assert est.cv.n_test_size == int(len(Xw) * 0.3)


def test_fit_keeps_split_until_it_is_reset(make_flatten, series):
    est = make_flatten(lookback=3).fit(series)
    first = est.cv
    est.fit(series[:30])
    assert est.cv is first
    est.set_cross_validation(None).fit(series[:30])
    assert est.cv.n_test_size == int((30 - 3) * 0.3)


def test_data_fit_transform_uses_fit_then_transform_and_passes_y_through(ze, series):
    step = BareStep()
    est = ze.ZIRVTimeSeriesEstimator([("B", step), ("M", LinearRegression())], [0, 1], [0])
    est._init_transformer_and_estimator()
    y = series[:, 0]
    Xt, yt = est._data_fit_transform(series, y)
    assert step.fitted_ and yt is y
    np.testing.assert_array_equal(Xt, series[:, :2] * 2.0)
    Xt2, yt2 = est._data_transform(series, y="kept")
    assert yt2 == "kept"


def test_data_transform_before_fit_raises_type_error(make_flatten, series):
    with pytest.raises(TypeError):
        make_flatten()._data_transform(series)


def test_display_transformations_returns_windowed_training_data(make_flatten, series, flatten_windows):
    est = make_flatten(features=[0, 1], targets=[1], lookback=2, data_transformation_scheme="log")
    est._init_transformer_and_estimator()
    Xt, yt = est._display_transformations(series)
    Xw, yw = flatten_windows(np.log1p(series), [0, 1], [1], 2, 1)
    np.testing.assert_allclose(Xt, Xw, rtol=1e-12)
    np.testing.assert_allclose(yt, yw.ravel(), rtol=1e-12)
    assert not hasattr(est.estimator, "coef_")


def _three_values_then_a_failure():
    yield np.zeros((3, 1))
    yield np.zeros(3)
    yield "third"
    raise AssertionError("the unpacking read past the third value")


# `Xt, yt = self._data_fit_transform(X, y)` reads one value past the two it needs, never more.
@pytest.mark.parametrize("result, text", [
    (lambda: (np.zeros((3, 1)),), "not enough values to unpack (expected 2, got 1)"),
    (_three_values_then_a_failure, "too many values to unpack (expected 2)"),
], ids=["one-value", "three-values"])
@pytest.mark.parametrize("call", ["fit", "_display_transformations"])
def test_data_fit_transform_result_is_unpacked_as_the_interpreter_does(make_flatten, series, call, result, text):
    est = make_flatten()
    est._init_transformer_and_estimator()
    est._data_fit_transform = lambda X, y=None: result()
    with pytest.raises(ValueError, match=re.escape(text)):
        getattr(est, call)(series)


def test_multivariate_encoder_marks_target_slots(ze, tst):
    step = tst.DifferenceFlatten(feature_col_index=[0, 1], target_col_index=[0, 1], lookback_win=3)
    est = ze.ZIRVTimeSeriesEstimator([("D", step), ("M", LinearRegression())], [0, 1], [0, 1])
    est._init_transformer_and_estimator()
    Xt = np.arange(21.0).reshape(7, 3)
    out = est._multi_variate_col_encoder(Xt)
    expected = np.zeros((7, 2))
    expected[[0, 2, 4], 0] = 1
    expected[[1, 3, 5], 1] = 1
    np.testing.assert_array_equal(out, np.hstack([Xt, expected]))
    est.target_columns = [0]
    assert est._multi_variate_col_encoder(Xt) is Xt


def test_multivariate_encoder_ignores_flatten(make_flatten):
    est = make_flatten(features=[0, 1], targets=[0, 1], multivariate_column_encoding=True)
    est._init_transformer_and_estimator()
    Xt = np.ones((4, 2))
    assert est._multi_variate_col_encoder(Xt) is Xt


def test_fit_and_forecast_with_multivariate_encoding(ze, tst, series):
    step = tst.LocalizedFlatten(feature_col_index=[0, 1], target_col_index=[0, 1], lookback_win=4)
    est = ze.ZIRVTimeSeriesEstimator([("L", step), ("M", LinearRegression())], [0, 1], [0, 1], lookback_win=4,
                                     multivariate_column_encoding=True)
    est.fit(series)
    assert est.estimator.coef_.shape[-1] == 4 + 2
    assert est.predict(series).shape == (1, 2)


class DeepModel(BaseEstimator):
    def __init__(self, input_dimension=(5,)):
        self.input_dimension = input_dimension

    def fit(self, X, y):
        self.seen_ = self.input_dimension
        return self

    def predict(self, X):
        return np.zeros(len(X))


@pytest.mark.parametrize("before, after", [((5, 3), (12, 3)), ((5,), (12,))], ids=["two", "one"])
def test_fit_sets_input_dimension_of_deep_learning_estimator(make_flatten, series, before, after):
    est = make_flatten(features=[0, 1, 2], targets=[0], lookback=4, final=DeepModel(before))
    est.fit(series)
    assert est.estimator.seen_ == after


# ---------------------------------------------------------------------------------------------
# Stored look-back history


def test_history_forecast_from_stored_rows_alone(make_flatten, series, manual_forecast):
    est = make_flatten(features=[0, 1], targets=[0], lookback=5, store_lookback_history=True)
    est.fit(series)
    assert np.shares_memory(est.lookback_data_X, series)
    np.testing.assert_array_equal(est.lookback_data_X, series[-5:])
    expected, _ = manual_forecast(series, [0, 1], [0], 5)
    np.testing.assert_allclose(est.predict(), expected, rtol=1e-9)
    _, model = manual_forecast(series, [0, 1], [0], 5)
    window = np.vstack([series[-3:], series[:2]])
    expected_more = model.predict(np.concatenate([window[:, 0], window[:, 1]])[None]).reshape(1, 1)
    np.testing.assert_allclose(est.predict(series[:2]), expected_more, rtol=1e-9)


def test_history_of_short_fit_input_keeps_all_rows(make_flatten):
    est = make_flatten(lookback=5, store_lookback_history=True)
    X = np.arange(3.0).reshape(3, 1)
    est._store_lookback_history_X(X)
    np.testing.assert_array_equal(est.lookback_data_X, X)


def test_history_with_zero_lookback_is_none(make_flatten):
    est = make_flatten(lookback=0, store_lookback_history=True)
    X = np.ones((4, 1))
    est._store_lookback_history_X(X)
    assert est.lookback_data_X is None
    assert est._add_lookback_history_to_X(None) is None
    assert est._add_lookback_history_to_X(X) is X


def test_look_ahead_means_ignore_nan_and_repeat_per_future_row(make_flatten, warned):
    est = make_flatten(features=[0], targets=[0], lookback=3, pred_win=2, look_ahead=[2, 1],
                       store_lookback_history=True)
    X = np.array([[1.0, 9, 9], [1, 2, np.nan], [1, 4, 6], [1, 6, 8]])
    est._store_lookback_history_X(X)
    np.testing.assert_allclose(est.look_ahead_mean, [[7.0, 4.0], [7.0, 4.0]])
    X[1:, 2] = np.nan
    assert warned(est._store_lookback_history_X, X) == warned(np.nanmean, X[-3:][:, [2, 1]], axis=0) != []
    assert np.isnan(est.look_ahead_mean[:, 0]).all()


def test_no_look_ahead_columns_write_no_means(make_flatten, series):
    est = make_flatten(store_lookback_history=True).fit(series)
    assert not hasattr(est, "look_ahead_mean")


@pytest.mark.parametrize("method, arg", [("_store_lookback_history_X", np.ones((4, 1))),
                                         ("_add_lookback_history_to_X", None)])
def test_history_methods_refuse_without_history_storage(make_flatten, message, method, arg):
    with pytest.raises(Exception, match=re.escape(message("VORNIKTSLIBS0045E"))):
        getattr(make_flatten(), method)(arg)


def test_history_join_failure_raises_catalogue_error_with_context(make_flatten, series):
    est = make_flatten(features=[0, 1], targets=[0], store_lookback_history=True).fit(series)
    with pytest.raises(Exception) as info:
        est._add_lookback_history_to_X(np.ones((2, 5)))
    assert type(info.value) is Exception
    assert str(info.value).startswith("VORNIKTSLIBS0055E: ")
    assert isinstance(info.value.__context__, ValueError)
    assert info.value.__cause__ is None and not info.value.__suppress_context__
    assert str(info.value.__context__) in str(info.value)


def test_history_join_failure_inside_a_handler_keeps_the_join_error_as_context(make_flatten, series):
    est = make_flatten(features=[0, 1], targets=[0], store_lookback_history=True).fit(series)
    try:
        raise KeyError("caller's own")
    except KeyError:
        with pytest.raises(Exception) as info:
            est._add_lookback_history_to_X(np.ones((2, 5)))
    assert isinstance(info.value.__context__, ValueError)
    assert isinstance(info.value.__context__.__context__, KeyError)


def test_interrupt_while_joining_the_history_is_not_turned_into_the_catalogue_error(make_flatten, series, monkeypatch):
    est = make_flatten(features=[0, 1], targets=[0], store_lookback_history=True).fit(series)

    def interrupted(*args, **kwargs):
        raise KeyboardInterrupt

    monkeypatch.setattr(np, "concatenate", interrupted)
    with pytest.raises(KeyboardInterrupt):
        est._add_lookback_history_to_X(np.ones((2, 2)))


# ---------------------------------------------------------------------------------------------
# Forecast


def test_forecast_matches_hand_built_windows(make_flatten, series, manual_forecast):
    est = make_flatten(features=[0, 1, 2], targets=[0, 1], lookback=4).fit(series)
    expected, _ = manual_forecast(series, [0, 1, 2], [0, 1], 4)
    got = est.predict(series[-10:])
    assert got.shape == (1, 2)
    np.testing.assert_allclose(got, expected, rtol=1e-9)
    np.testing.assert_allclose(est.predict(series[-4:], prediction_type="Forecast"), expected, rtol=1e-9)


def test_forecast_with_too_few_rows_raises(make_flatten, series, message):
    est = make_flatten(lookback=5).fit(series)
    with pytest.raises(Exception, match=re.escape(message("VORNIKTSLIBS0047E", "5", "3"))):
        est.predict(series[:3])


@pytest.mark.parametrize("prediction_type", [None, "sliding"])
def test_predict_refuses_nan_for_both_types(make_flatten, series, message, prediction_type):
    est = make_flatten().fit(series)
    X = series.copy()
    X[4, 0] = np.nan
    with pytest.raises(Exception, match=re.escape(message("VORNIKTSLIBS0067E"))):
        est.predict(X, prediction_type=prediction_type)


def test_predict_refuses_unknown_prediction_type(make_flatten, series, message):
    est = make_flatten().fit(series)
    with pytest.raises(Exception, match=re.escape(message("VORNIKTSLIBS0046E", "Rolling"))):
        est.predict(series, prediction_type="Rolling")
    est.pred_win = 0
    with pytest.raises(Exception, match=re.escape(message("VORNIKTSLIBS0046E", "SLIDING"))):
        est.predict(series, prediction_type="SLIDING")


def test_predict_rejects_unknown_keyword(make_flatten, series):
    with pytest.raises(TypeError):
        make_flatten().fit(series).predict(series, horizon=3)


def test_forecast_with_one_dimensional_input_is_refused_naming_x(make_flatten, series):
    est = make_flatten(lookback=3).fit(series)
    with pytest.raises(ValueError, match=re.escape("X must be a 2-D array of rows by columns. Got an array of shape (80,) "
                                                   "instead.")):
        est.predict(series[:, 0])


def test_infinite_values_pass_validation(make_flatten, series):
    est = make_flatten(features=[0], targets=[0]).fit(series)
    X = series[-6:].copy()
    X[0, 1] = np.inf
    assert np.isfinite(est.predict(X)).all()


def test_forecast_with_supporting_features_fills_look_ahead_rows(make_flatten, series, manual_forecast):
    est = make_flatten(features=[0, 1], targets=[0, 1], lookback=3, pred_win=3, look_ahead=[2],
                       multistep_prediction_strategy="multioutput", multistep_prediction_win=3).fit(series)
    future = np.array([11.0, 12.0, 13.0])
    expected, _ = manual_forecast(series, [0, 1], [0, 1], 3, p=3, look_ahead=[2], future=future)
    np.testing.assert_allclose(est.predict(series, supporting_features=future), expected, rtol=1e-9)
    stacked = est._add_exogenous_to_X(series[-3:], future)
    assert np.isnan(stacked[3:, :2]).all()
    np.testing.assert_array_equal(stacked[3:, 2], future)


@pytest.mark.filterwarnings("ignore::PendingDeprecationWarning")
def test_forecast_with_matrix_supporting_features_behaves_like_the_array(make_flatten, series, manual_forecast):
    est = make_flatten(features=[0], targets=[0], lookback=3, pred_win=2, look_ahead=[1, 2],
                       multistep_prediction_strategy="multioutput", multistep_prediction_win=2).fit(series)
    future = np.array([[41.0, 9.0], [42.0, 11.0]])
    expected, _ = manual_forecast(series, [0], [0], 3, p=2, look_ahead=[1, 2], future=future)
    np.testing.assert_allclose(est.predict(series, supporting_features=np.matrix(future)), expected, rtol=1e-9)
    np.testing.assert_allclose(est.predict(series, supporting_features=future), expected, rtol=1e-9)


@pytest.mark.filterwarnings("ignore::PendingDeprecationWarning")
@pytest.mark.parametrize("look_ahead, future", [([2], [[11.0]]), ([1, 2], [[41.0, 9.0]])], ids=["one-value", "one-row"])
def test_a_one_row_matrix_of_future_values_reads_as_that_row(make_flatten, series, manual_forecast, look_ahead, future):
    est = make_flatten(features=[0], targets=[0], lookback=3, look_ahead=look_ahead).fit(series)
    expected, _ = manual_forecast(series, [0], [0], 3, look_ahead=look_ahead, future=np.array(future))
    np.testing.assert_allclose(est.predict(series, supporting_features=np.matrix(future)), expected, rtol=1e-9)
    np.testing.assert_allclose(est.predict(series, supporting_features=np.array(future)), expected, rtol=1e-9)


def test_forecast_with_look_ahead_and_single_step(make_flatten, series, manual_forecast):
    est = make_flatten(features=[0, 1], targets=[0], lookback=3, pred_win=1, look_ahead=[2]).fit(series)
    expected, _ = manual_forecast(series, [0, 1], [0], 3, p=1, look_ahead=[2], future=[7.5])
    np.testing.assert_allclose(est.predict(series, supporting_features=np.array([7.5])), expected, rtol=1e-9)


def test_forecast_with_stored_look_ahead_means_replaces_nan_by_zero(make_flatten, series, manual_forecast):
    data = series.copy()
    est = make_flatten(features=[0, 1], targets=[0], lookback=3, look_ahead=[2], store_lookback_history=True)
    est.fit(data)
    mean = np.nanmean(data[-3:, 2])
    expected, _ = manual_forecast(data, [0, 1], [0], 3, look_ahead=[2], future=[mean])
    np.testing.assert_allclose(est.predict(), expected, rtol=1e-9)
    est.look_ahead_mean = np.array([[np.nan]])
    expected_zero, _ = manual_forecast(data, [0, 1], [0], 3, look_ahead=[2], future=[0.0])
    np.testing.assert_allclose(est.predict(), expected_zero, rtol=1e-9)


@pytest.mark.parametrize("supporting, got", [(np.ones(2), "(2,)"), (np.ones((3, 2)), "(3, 2)")], ids=["columns", "rows"])
@pytest.mark.parametrize("strategy", [{}, {"multistep_prediction_strategy": "multioutput", "multistep_prediction_win": 3}],
                         ids=["single-step", "multioutput"])
def test_future_values_of_another_shape_are_refused_naming_the_shape(make_flatten, series, supporting, got, strategy):
    est = make_flatten(features=[0, 1], targets=[0], lookback=3, pred_win=2, look_ahead=[2, 1], **strategy).fit(series)
    text = ("supporting_features must have shape (2, 2): 2 rows (one per forecast row, pred_win = 2) by one column per "
            f"look-ahead column [2, 1] (a one-dimensional block is one column). Got shape {got} instead.")
    with pytest.raises(ValueError, match=re.escape(text)):
        est.predict(series, supporting_features=supporting)


def test_stored_look_ahead_means_of_another_pred_win_say_so(make_flatten, series):
    est = make_flatten(features=[0, 1], targets=[0], lookback=3, pred_win=2, look_ahead=[2], store_lookback_history=True,
                       multistep_prediction_strategy="multioutput").fit(series)
    est.set_params(pred_win=3)
    with pytest.raises(AssertionError) as info:
        est.predict(None)
    assert str(info.value) == "number of rows in exogenous cols should match with pred win."
    assert info.value.__notes__ == [
        "the look-ahead means stored at fit hold 2 row(s), but supporting_features must hold one row of future values "
        "per forecast step (pred_win=3 rows) and one column per look-ahead column (look_ahead_fcolumns=[2]); pred_win "
        "has changed since fit, so give them or fit again."]


def assign_first_column(block):
    np.full((2, 3), np.nan)[:, 2] = block[:, 0]


def test_add_exogenous_with_deeper_block_follows_numpy_broadcasting(make_flatten, raised):
    est = make_flatten(features=[0, 1], targets=[0], lookback=3, pred_win=2, look_ahead=[2, 1])
    X = np.zeros((2, 3))
    error, text = raised(assign_first_column, np.ones((2, 2, 1)))
    with pytest.raises(error, match=re.escape(text)):
        est._add_exogenous_to_X(X, np.ones((2, 2, 1)))
    est.pred_win, est.look_ahead_fcolumns = 1, [2]
    np.testing.assert_array_equal(est._add_exogenous_to_X(X, np.full((1, 1, 1), 4.0)),
                                  [[0, 0, 0], [0, 0, 0], [np.nan, np.nan, 4.0]])


@pytest.mark.parametrize("features, look_ahead, steps, supporting, text", [
    ([0, 1], [2], 1, None, "The look-ahead columns [2] need their future values: pass them as supporting_features (1 row"),
    ([0, 1, 2], [1, 2], 4, None, "The look-ahead columns [1, 2] need their future values: pass them as "
                                 "supporting_features (4 rows"),
    ([0, 1, 2], [1, 2], 4, np.ones((3, 2)), "supporting_features must have shape (4, 2): 4 rows (one per step of the "
                                            "recursive forecast, multistep_prediction_win = 4) by one column per "
                                            "look-ahead column [1, 2]"),
    ([0, 1, 2], [2], 4, np.ones((4, 1)), "the feature columns [1] are neither target nor look-ahead columns"),
    ([0, 1], [], 4, None, "the feature columns [1] are neither target nor look-ahead columns"),
], ids=["no-future-values", "recursive-no-future-values", "too-few-rows", "unknown-column", "unknown-no-look-ahead"])
def test_forecast_without_future_values_is_refused_naming_what_to_pass(make_flatten, macro, features, look_ahead, steps,
                                                                      supporting, text):
    est = make_flatten(features=features, targets=[0], lookback=3, look_ahead=look_ahead,
                       multistep_prediction_strategy="recursive", multistep_prediction_win=steps).fit(macro)
    with pytest.raises(ValueError, match=re.escape(text)) as caught:
        est.predict(macro, supporting_features=supporting)
    if "neither" in text:
        assert 'multistep_prediction_strategy="multioutput"' in str(caught.value)


def test_forecast_without_history_and_without_rows_names_x_and_store_lookback_history(make_flatten, series):
    with pytest.raises(ValueError, match=r"predict needs X, .* \(store_lookback_history=False\)\. Pass X, or fit with "
                                         r"store_lookback_history=True"):
        make_flatten().fit(series).predict()


def test_forecast_with_zero_pred_win_appends_nothing_and_starts_at_last_lookback_row(make_flatten, series):
    est = make_flatten(lookback=3).fit(series)
    est.pred_win = 0
    seen = []
    est.predict_sliding_window = lambda X: (seen.append(X), np.arange(10.0 * len(X)).reshape(-1, 1))[1]
    got = est.predict(series[-6:])
    np.testing.assert_array_equal(seen[0], series[-3:])
    np.testing.assert_array_equal(got, np.arange(30.0).reshape(-1, 1)[2:])


# ---------------------------------------------------------------------------------------------
# _predict core


def test_predict_core_pads_front_rows(make_flatten, series):
    est = make_flatten(lookback=5).fit(series)
    full = est._predict(series[:8])
    assert full.shape == (8, 1) and np.isnan(full[:5]).all() and np.isfinite(full[5:]).all()
    two = est._predict(series[:8], num_predictions=2)
    assert np.isnan(two[:6]).all()
    np.testing.assert_array_equal(two[6:], full[6:])
    np.testing.assert_array_equal(est._predict(series[:8], num_predictions=0), full)


def test_predict_core_multi_step_has_no_padding(make_flatten, series):
    est = make_flatten(lookback=3, pred_win=2, targets=[0], features=[0]).fit(series)
    out = est._predict(series[:8], num_predictions=2)
    assert out.shape == (8 - 3 - 2 + 1, 2)


def test_predict_core_turns_infinite_predictions_into_nan(make_flatten, series):
    est = make_flatten(lookback=2, final=ConstantModel(-np.inf)).fit(series)
    assert np.isnan(est._predict(series[:6])).all()


def test_block_regrouping_orders_targets_within_steps(make_flatten):
    est = make_flatten(targets=[0, 1], features=[0, 1])
    y = np.array([[1.0, 2, 3], [10, 20, 30], [7, 7, 7]])
    np.testing.assert_array_equal(est._transformer_helper(y), [[1, 10, 2, 20, 3, 30]])
    np.testing.assert_array_equal(est._transformer_helper(np.arange(5.0)), [[0, 1], [2, 3]])
    # fewer rows than targets make no step at all
    assert est._transformer_helper(np.ones((1, 3))).shape == (0,)
    with pytest.raises(IndexError, match=re.escape("tuple index out of range")):
        est._transformer_helper(np.float64(1.0))
    est.target_columns = []
    with pytest.raises(ZeroDivisionError):
        est._transformer_helper(y)


def _localized_windows(A, targets, M, p):
    """Stacked localized rows by hand: per window and target, history and future minus history mean."""
    X, y, means = [], [], []
    for c in range(A.shape[0] - M - p + 1):
        for j in targets:
            hist, fut = A[c:c + M, j], A[c + M:c + M + p, j]
            X.append(hist - hist.mean())
            y.append(fut - hist.mean())
            means.append(hist.mean())
    return np.array(X), np.array(y), np.array(means)


def test_target_transformer_predictions_are_mapped_back_and_regrouped(ze, tst, series):
    step = tst.LocalizedFlatten(feature_col_index=[0, 1], target_col_index=[0, 1], lookback_win=4, pred_win=2)
    est = ze.ZIRVTimeSeriesEstimator([("L", step), ("M", LinearRegression())], [0, 1], [0, 1], lookback_win=4,
                                     pred_win=2, multistep_prediction_strategy="multioutput",
                                     multistep_prediction_win=2)
    est.fit(series)
    Xw, yw, _ = _localized_windows(series, [0, 1], 4, 2)
    model = LinearRegression().fit(Xw, yw)
    last = series[-4:, :2]
    pred = model.predict(last.T - last.mean(axis=0)[:, None]) + last.mean(axis=0)[:, None]
    # rows: steps; columns: targets
    np.testing.assert_allclose(est.predict(series), pred.T, rtol=1e-9)


# ---------------------------------------------------------------------------------------------
# Sliding windows and multi-step strategies


def test_sliding_prediction_gives_one_row_per_input_row(make_flatten, series, flatten_windows):
    est = make_flatten(features=[0, 1], targets=[0, 1], lookback=3).fit(series)
    got = est.predict(series[:12], prediction_type="sliding")
    Xw, yw = flatten_windows(series, [0, 1], [0, 1], 3, 1)
    model = LinearRegression().fit(Xw, yw)
    Xs, _ = flatten_windows(series[:12], [0, 1], [0, 1], 3, 1)
    assert got.shape == (12, 2) and np.isnan(got[:3]).all()
    np.testing.assert_allclose(got[3:], model.predict(Xs), rtol=1e-9)


def _manual_recursive(model, window, steps):
    out, window = [], window.copy()
    for _ in range(steps):
        value = model.predict(window.T.reshape(1, -1))[0]
        out.append(value)
        window = np.vstack([window[1:], np.atleast_1d(value)])
    return np.array(out)


@pytest.mark.parametrize("columns", [[0], [1, 0]], ids=["one-target", "two-targets-reordered"])
def test_recursive_forecast_feeds_predictions_back(make_flatten, series, flatten_windows, columns):
    est = make_flatten(features=columns, targets=columns, lookback=4, multistep_prediction_strategy="recursive",
                       multistep_prediction_win=3)
    est.fit(series)
    Xw, yw = flatten_windows(series, columns, columns, 4, 1)
    model = LinearRegression().fit(Xw, yw.ravel() if len(columns) == 1 else yw)
    expected = _manual_recursive(model, series[-4:, columns], 3).reshape(3, len(columns))
    np.testing.assert_allclose(est.predict(series), expected, rtol=1e-9)
    # outside a sliding run every predict call is itself a full recursive forecast
    stacked = est.predit_recursive_multi_step(series[-4:])
    assert stacked.shape == (9, len(columns))
    np.testing.assert_allclose(stacked[:3], expected, rtol=1e-9)


@pytest.mark.parametrize("look_ahead, future", [(None, None), ([2], np.array([5.0, 6.0]))], ids=["plain", "look-ahead"])
def test_recursive_steps_append_predicted_targets_beside_the_known_look_ahead_values(make_flatten, series, look_ahead,
                                                                                   future):
    est = make_flatten(features=[1], targets=[1], lookback=2, look_ahead=look_ahead,
                       multistep_prediction_strategy="recursive", multistep_prediction_win=2).fit(series)
    seen = []
    original = est._predict
    est._predict = lambda X, num_predictions=-1: (seen.append(np.array(X)), original(X))[1]
    first = est.predict(series, supporting_features=future)
    assert len(seen) == 2
    future_rows = np.zeros((2, 3))
    if look_ahead:
        future_rows[:, 2] = future
    np.testing.assert_array_equal(seen[0], np.vstack([series[-2:], future_rows[:1]]))
    # the first step's row, completed with its prediction, keeps its look-ahead value; the next step's
    # row carries the next value (placeholders of 0.0 without look-ahead columns)
    completed = future_rows[0].copy()
    completed[1] = first[0, 0]
    np.testing.assert_array_equal(seen[1], np.vstack([series[-1:], completed, future_rows[1:]]))


def _look_ahead_loop(model, history, future, lookback, features, look_ahead=(1, 2)):
    """A recursive forecast of column 0 by hand: each step predicts from the last `lookback` rows (each
    feature's history, then the step's look-ahead values) and appends the completed row."""
    window, out = history[-lookback:].copy(), []
    for values in future:
        row = np.concatenate([window[:, f] for f in features] + [values])
        value = model.predict(row[None, :])[0]
        out.append(value)
        completed = np.zeros(history.shape[1])
        completed[0] = value
        completed[list(look_ahead)] = values
        window = np.vstack([window[1:], completed])
    return np.array(out).reshape(-1, 1)


@pytest.mark.parametrize("features, stored", [([0, 1, 2], False), ([0], False), ([0, 1, 2], True)],
                         ids=["look-ahead-features", "target-history", "stored-means"])
def test_recursive_forecast_with_look_ahead_columns_equals_a_step_by_step_loop(make_flatten, macro, features, stored):
    history, future = macro[:-4], macro[-4:, 1:]
    est = make_flatten(features=features, targets=[0], lookback=3, look_ahead=[1, 2], store_lookback_history=stored,
                       multistep_prediction_strategy="recursive", multistep_prediction_win=4).fit(history)
    fed = np.repeat(est.look_ahead_mean, 4, axis=0) if stored else future
    got = est.predict(history, supporting_features=None if stored else future)
    np.testing.assert_allclose(got, _look_ahead_loop(est.estimator, history, fed, 3, features), rtol=1e-12)
    if not stored:
        # the known drivers keep the forecast on the series (within 1 %), step after step
        assert np.abs(got[:, 0] - macro[-4:, 0]).max() < 0.01 * macro[-4:, 0].mean()


def test_frame_with_look_ahead_columns_keeps_its_history_by_position(make_flatten, macro):
    def fitted(data):
        return make_flatten(features=[0, 1, 2], targets=[0], lookback=3, look_ahead=[1, 2], store_lookback_history=True,
                            multistep_prediction_strategy="recursive", multistep_prediction_win=4).fit(data)

    frame = pd.DataFrame(macro, columns=["realgdp", "realcons", "realinv"])
    np.testing.assert_array_equal(fitted(frame).predict(), fitted(macro).predict())


def test_recursive_sliding_windows_take_the_look_ahead_values_of_the_rows_that_follow(make_flatten, macro):
    est = make_flatten(features=[0, 1, 2], targets=[0], lookback=3, look_ahead=[1, 2],
                       multistep_prediction_strategy="recursive", multistep_prediction_win=3).fit(macro[:-12])
    X = macro[-12:]
    expected = np.concatenate([_look_ahead_loop(est.estimator, X[:i], X[i:i + 3, 1:], 3, [0, 1, 2])
                               for i in range(3, 12 - 3 + 1)])
    np.testing.assert_allclose(est.predict_multi_step_sliding_window(X), expected, rtol=1e-12)


def test_multioutput_forecast_matches_multi_output_regression(make_flatten, series, flatten_windows):
    est = make_flatten(features=[0, 1], targets=[0, 1], lookback=3, pred_win=3,
                       multistep_prediction_strategy="multioutput", multistep_prediction_win=3).fit(series)
    Xw, yw = flatten_windows(series, [0, 1], [0, 1], 3, 3)
    model = LinearRegression().fit(Xw, yw)
    expected = model.predict(np.concatenate([series[-3:, 0], series[-3:, 1]])[None]).reshape(3, 2)
    np.testing.assert_allclose(est.predict(series), expected, rtol=1e-9)


@pytest.mark.parametrize("look_ahead, future", [(None, None), ([2], np.array([11.0, 12.0, 13.0]))],
                         ids=["placeholders", "look-ahead"])
def test_single_forecast_with_several_rows_per_window_returns_the_whole_horizon(make_flatten, series, manual_forecast,
                                                                               look_ahead, future):
    # multistep_prediction_win 1 with pred_win 3: one window whose forecast covers the next three rows
    est = make_flatten(features=[0, 1], targets=[0, 1], lookback=4, pred_win=3, look_ahead=look_ahead).fit(series)
    expected, _ = manual_forecast(series, [0, 1], [0, 1], 4, p=3, look_ahead=look_ahead or (), future=future)
    got = est.predict(series, supporting_features=future)
    assert got.shape == (3, 2)
    np.testing.assert_allclose(got, expected, rtol=1e-9)


def test_single_forecast_with_target_stacking_step_returns_the_whole_horizon(ze, tst, series):
    step = tst.LocalizedFlatten(feature_col_index=[0, 1], target_col_index=[0, 1], lookback_win=4, pred_win=2)
    est = ze.ZIRVTimeSeriesEstimator([("L", step), ("M", LinearRegression())], [0, 1], [0, 1], lookback_win=4,
                                     pred_win=2, store_lookback_history=True).fit(series)
    Xw, yw, _ = _localized_windows(series, [0, 1], 4, 2)
    model = LinearRegression().fit(Xw, yw)
    last = series[-4:, :2]
    pred = model.predict(last.T - last.mean(axis=0)[:, None]) + last.mean(axis=0)[:, None]
    np.testing.assert_allclose(est.predict(), pred.T, rtol=1e-9)


def test_strategy_none_with_several_steps_raises(make_flatten, series, message):
    est = make_flatten(multistep_prediction_win=2).fit(series)
    with pytest.raises(Exception, match=re.escape(message("VORNIKTSLIBS0051E"))):
        est.predict(series)


def test_predit_recursive_multi_step_checks(make_flatten, series, message):
    est = make_flatten(features=[0, 1], targets=[1, 0], lookback=3).fit(series)
    with pytest.raises(Exception, match=re.escape(message("VORNIKTSLIBS0048E", "3", "4"))):
        est.predit_recursive_multi_step(series[:4])
    np.testing.assert_array_equal(est.predit_recursive_multi_step(series[:3]), est.predict(series[:3]))
    est.multistep_prediction_win = 2
    with pytest.raises(Exception, match=re.escape(message("VORNIKTSLIBS0050E"))):
        est.predit_recursive_multi_step(series[:3])
    est.pred_win = 2
    with pytest.raises(Exception, match=re.escape(message("VORNIKTSLIBS0049E"))):
        est.predit_recursive_multi_step(series[:3])


def test_recursive_sliding_forecasts_every_window_in_parallel(make_flatten, series, flatten_windows):
    est = make_flatten(lookback=3, multistep_prediction_strategy="recursive", multistep_prediction_win=2)
    est.fit(series)
    X = series[:10]
    got = est.predict_multi_step_sliding_window(X)
    assert got.shape == (12, 1)
    Xw, yw = flatten_windows(series, [0], [0], 3, 1)
    model = LinearRegression().fit(Xw, yw.ravel())
    expected = np.concatenate([_manual_recursive(model, X[i - 3:i, :1], 2) for i in range(3, 9)])
    np.testing.assert_allclose(got.ravel(), expected, rtol=1e-9)
    assert est.is_recursive_multi_step_sliding is False


def test_recursive_sliding_without_complete_window_is_empty(make_flatten, series):
    est = make_flatten(lookback=3, multistep_prediction_strategy="recursive", multistep_prediction_win=2)
    est.fit(series)
    assert est.predict_multi_step_sliding_window(series[:4]).shape[0] == 0


@pytest.mark.parametrize("strategy, lookback", [("Recursive", 3), (None, 3), ("recursive", 0), ("multioutput", 0)])
def test_multi_step_sliding_refuses_strategy_or_lookback(make_flatten, series, message, strategy, lookback):
    est = make_flatten(lookback=3, multistep_prediction_strategy=strategy, multistep_prediction_win=2).fit(series)
    est.lookback_win = lookback
    with pytest.raises(Exception, match=re.escape(message("VORNIKTSLIBS0051E"))):
        est.predict_multi_step_sliding_window(series)


@pytest.mark.parametrize("steps", [2, 3, 5])
def test_recursive_forecast_with_pred_win_two_is_refused_whatever_the_steps(make_flatten, series, message, steps):
    # with more steps than pred_win the forecast path holds no complete recursion window
    est = make_flatten(lookback=3, pred_win=2, multistep_prediction_strategy="recursive",
                       multistep_prediction_win=steps).fit(series)
    for call in (lambda: est.predict(series), lambda: est.predict_multi_step_sliding_window(series[:4])):
        with pytest.raises(Exception, match=re.escape(message("VORNIKTSLIBS0049E"))):
            call()
    assert est.is_recursive_multi_step_sliding is False


def test_failed_recursive_sliding_run_clears_its_flag(make_flatten, series, message):
    est = make_flatten(lookback=3, multistep_prediction_strategy="recursive", multistep_prediction_win=3)
    est.fit(series)
    est.pred_win = 2
    with pytest.raises(Exception, match=re.escape(message("VORNIKTSLIBS0049E"))):
        est.predict_multi_step_sliding_window(series[:12])
    assert est.is_recursive_multi_step_sliding is False
    est.pred_win = 1
    assert est.predict(series).shape == (3, 1)


class RecordingParallel:
    """joblib's Parallel run in this process, recording the job counts it is built with."""

    jobs = []

    def __init__(self, n_jobs):
        if n_jobs == 0:
            raise ValueError("n_jobs == 0 has no meaning")
        self.jobs.append(n_jobs)

    def __call__(self, tasks):
        return [f(*args, **kw) for f, args, kw in tasks]


class SleepyLinear(LinearRegression):
    """A final estimator whose every prediction takes at least 0.1 s: windows worth a pool."""

    def predict(self, X):
        time.sleep(0.1)
        return super().predict(X)


@pytest.fixture
def recording_parallel(ze, monkeypatch):
    RecordingParallel.jobs = []
    monkeypatch.setattr(ze, "Parallel", RecordingParallel)
    return RecordingParallel.jobs


@pytest.mark.parametrize("cpus, pool", [(1, []), (3, [2])])
def test_costly_recursive_sliding_goes_to_all_processors_but_one(ze, make_flatten, series, monkeypatch,
                                                                 recording_parallel, cpus, pool):
    monkeypatch.setattr(ze, "cpu_count", lambda: cpus)
    est = make_flatten(lookback=3, final=SleepyLinear(), multistep_prediction_strategy="recursive",
                       multistep_prediction_win=2).fit(series)
    # seven windows of two steps: after the first (0.2 s), the rest would take more than a second
    assert est.predict_multi_step_sliding_window(series[:11]).shape == (14, 1)
    assert recording_parallel == pool


def test_small_recursive_sliding_runs_in_this_process_unless_asked(make_flatten, series, recording_parallel):
    est = make_flatten(features=[0, 2], targets=[0], lookback=3, look_ahead=[2], multistep_prediction_strategy="recursive",
                       multistep_prediction_win=3).fit(series)
    X = series[:30]
    got = est.predict_multi_step_sliding_window(X)
    assert recording_parallel == []
    est.is_recursive_multi_step_sliding = True
    loop = [est.predit_recursive_multi_step(X[i - 3:i], supporting_features=X[i:i + 3, [2]]) for i in range(3, 28)]
    est.is_recursive_multi_step_sliding = False
    np.testing.assert_array_equal(got, np.concatenate(loop))
    np.testing.assert_array_equal(est.predict_multi_step_sliding_window(X, n_jobs=1), got)
    assert recording_parallel == []
    np.testing.assert_array_equal(est.predict_multi_step_sliding_window(X, n_jobs=2), got)
    np.testing.assert_array_equal(est.predict_multi_step_sliding_window(X, n_jobs=-1), got)
    assert recording_parallel == [2, -1]


@pytest.mark.parametrize("n_jobs", [0, True, 1.5, "2"])
def test_sliding_job_count_must_be_a_non_zero_integer(make_flatten, series, n_jobs):
    est = make_flatten(lookback=3, multistep_prediction_strategy="recursive", multistep_prediction_win=2).fit(series)
    with pytest.raises(ValueError, match=r"n_jobs must be None .* or a non-zero integer .* Got " + re.escape(repr(n_jobs))):
        est.predict_multi_step_sliding_window(series[:10], n_jobs=n_jobs)
    assert est.is_recursive_multi_step_sliding is False


class SlowLinear(LinearRegression):
    """Yields the interpreter while predicting, so that windows forecast in threads interleave."""

    def predict(self, X):
        time.sleep(0.002)
        return super().predict(X)


def test_recursive_sliding_in_threads_keeps_each_window_to_its_own_means(make_flatten, series):
    est = make_flatten(features=[0, 1], targets=[0, 1], lookback=3, final=SlowLinear(),
                       data_transformation_scheme="mean_substraction", multistep_prediction_strategy="recursive",
                       multistep_prediction_win=2).fit(series)
    X = series[:14]
    expected = est.predict_multi_step_sliding_window(X, n_jobs=1)
    with parallel_config(backend="threading"):
        got = est.predict_multi_step_sliding_window(X, n_jobs=4)
    np.testing.assert_allclose(got, expected, rtol=1e-12)


def test_multistep_prediction_win_below_one_is_refused(make_flatten, series):
    est = make_flatten(lookback=3, multistep_prediction_strategy="recursive", multistep_prediction_win=0)
    est.fit(series)
    with pytest.raises(ValueError, match="multistep_prediction_win"):
        est._recursive_predict_helper(np.vstack([series[-3:], np.zeros((1, 3))]))
    with pytest.raises(ValueError, match="multistep_prediction_win"):
        est.predit_recursive_multi_step(series[-3:])


def test_sliding_type_with_several_steps_predicts_every_window_multi_output(make_flatten, series, flatten_windows):
    est = make_flatten(features=[0, 1], targets=[0, 1], lookback=3, pred_win=3,
                       multistep_prediction_strategy="multioutput", multistep_prediction_win=3).fit(series)
    got = est.predict(series[:12], prediction_type="sliding")
    Xw, yw = flatten_windows(series, [0, 1], [0, 1], 3, 3)
    Xs, _ = flatten_windows(series[:12], [0, 1], [0, 1], 3, 3)
    expected = LinearRegression().fit(Xw, yw).predict(Xs).reshape(-1, 2)
    assert got.shape == ((12 - 3 - 3 + 1) * 3, 2)
    np.testing.assert_allclose(got, expected, rtol=1e-9)


def test_threads_predicting_at_once_all_finish(threads_at_once):
    # predict reads check_array's keyword spelling once; here reading it takes a while with the GIL
    # released, so the other threads reach the same read meanwhile and must not block holding the GIL.
    out = threads_at_once("""
        import inspect, time
        import numpy as np
        from sklearn.linear_model import LinearRegression
        from vornik_ts_libs.zirv.estimators.time_series.models import zirv_estimators as ze
        from vornik_ts_libs.zirv.transformers.preprocessing import ts_transformer as tst

        class SlowSignature:
            def __init__(self, function):
                self.function = function

            @property
            def __signature__(self):
                time.sleep(0.2)
                return inspect.signature(self.function)

            def __call__(self, *args, **kwargs):
                return self.function(*args, **kwargs)

        A = np.cumsum(np.random.default_rng(7).normal(size=(80, 1)), axis=0) + 40.0
        flat = tst.Flatten(feature_col_index=[0], target_col_index=[0], lookback_win=3, pred_win=1,
                           look_ahead_fcol_index=[])
        est = ze.ZIRVTimeSeriesEstimator([("flatten", flat), ("model", LinearRegression())], [0], [0],
                                         lookback_win=3, pred_win=1).fit(A)
        ze.check_array = SlowSignature(ze.check_array)
    """, "est.predict(A)", """
        print(len(results), all(np.array_equal(r, results[0]) for r in results))
    """)
    assert out.split() == ["4", "True"]
