"""Calls before fit, too few rows, and counts past what memory can hold."""
import re
import subprocess
import sys
import textwrap

import numpy as np
import pandas as pd
import pytest
from sklearn.exceptions import NotFittedError

UNFITTED_CALLS = {
    "predict": lambda est, X: est.predict(X),
    "predict-from-history": lambda est, X: est.predict(),
    "sliding": lambda est, X: est.predict(X, prediction_type="sliding"),
    "score": lambda est, X: est.score(X),
    "predict_proba": lambda est, X: est.predict_proba(X),
    "recursive-window": lambda est, X: est.predit_recursive_multi_step(X[:3]),
    "_predict": lambda est, X: est._predict(X),
}


@pytest.mark.parametrize("call", UNFITTED_CALLS.values(), ids=UNFITTED_CALLS.keys())
def test_calls_before_fit_raise_not_fitted_error_naming_the_class(make_flatten, series, call):
    est = make_flatten(lookback=3, store_lookback_history=True)
    with pytest.raises(NotFittedError, match="This ZIRVTimeSeriesEstimator instance is not fitted yet") as caught:
        call(est, series)
    # Callers that caught the attribute or type-less value errors of before still catch it.
    assert isinstance(caught.value, AttributeError) and isinstance(caught.value, ValueError)


@pytest.mark.parametrize("lookback,pred_win", [(100, 1), (10**6, 1), (3, 10**6)], ids=["lookback", "huge-lookback", "pred_win"])
def test_fit_on_too_few_rows_for_one_window_names_the_lookback_and_row_count(make_flatten, series, lookback, pred_win):
    est = make_flatten(lookback=lookback, pred_win=pred_win)
    text = f"Flatten needs at least lookback_win + pred_win = {lookback} + {pred_win} rows to make one training window. " \
           f"Got 80 rows instead."
    with pytest.raises(ValueError, match=re.escape(text)):
        est.fit(series)


def test_ensembler_fit_on_too_few_rows_says_so(ze, series):
    est = ze.DifferenceFlattenAutoEnsembler([0], [0], 100, 1)
    with pytest.raises(ValueError, match=re.escape("needs at least lookback_win + pred_win = 100 + 1 rows")):
        est.fit(series)


@pytest.mark.parametrize(
    "settings,argument",
    [
        (dict(pred_win=2**62), "pred_win"),
        (dict(multistep_prediction_win=2**62, multistep_prediction_strategy="multioutput"), "multistep_prediction_win"),
    ],
    ids=["pred_win", "multioutput-steps"],
)
def test_counts_past_the_largest_array_name_their_attribute(make_flatten, series, settings, argument):
    est = make_flatten(lookback=3).fit(series)
    est.set_params(**settings)
    with pytest.raises(ValueError, match=re.escape(f"'{argument}' = {2**62} asks for more rows than memory can hold")):
        est.predict(series)


def test_huge_counts_fail_fast_under_a_memory_limit():
    # A recursive forecast of 10**9 steps once ran its steps one by one for hours; a placeholder
    # block of 10**9 rows asked numpy for 15 GiB. Under an address-space limit both fail at once.
    code = textwrap.dedent("""
        import resource
        import numpy as np
        from sklearn.linear_model import LinearRegression
        import vornik_ts_libs.zirv.estimators.time_series.models.zirv_estimators as ze
        import vornik_ts_libs.zirv.transformers.preprocessing.ts_transformer as tst
        A = np.cumsum(np.random.default_rng(0).normal(size=(40, 2)), axis=0)
        used = int(open("/proc/self/status").read().split("VmSize:")[1].split()[0]) * 1024
        resource.setrlimit(resource.RLIMIT_AS, (used + 1024 * 2**20, resource.RLIM_INFINITY))
        for strategy, steps in (("recursive", 10**9), ("multioutput", 10**9), ("recursive", 2**62)):
            flat = tst.Flatten(feature_col_index=[0], target_col_index=[0], lookback_win=3, pred_win=1)
            est = ze.ZIRVTimeSeriesEstimator([("f", flat), ("m", LinearRegression())], [0], [0], lookback_win=3,
                                             pred_win=1, multistep_prediction_strategy=strategy,
                                             multistep_prediction_win=steps).fit(A)
            try:
                est.predict(A)
            except (MemoryError, ValueError) as e:
                print(type(e).__name__, f"'multistep_prediction_win' = {steps} asks for more rows" in str(e))
    """)
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert result.stdout.split() == ["MemoryError", "True"] * 2 + ["ValueError", "True"], result.stderr[-2000:]


def test_sizes_from_a_huge_pred_win_are_refused_before_they_wrap():
    # pred_win * width once wrapped to a small buffer that the copy then overran (SIGSEGV).
    code = textwrap.dedent("""
        import numpy as np
        from sklearn.linear_model import LinearRegression
        import vornik_ts_libs.zirv.estimators.time_series.models.zirv_estimators as ze
        import vornik_ts_libs.zirv.transformers.preprocessing.ts_transformer as tst
        A = np.cumsum(np.random.default_rng(0).normal(size=(40, 4)), axis=0)
        flat = tst.Flatten(feature_col_index=[0, 1, 2, 3], target_col_index=[0], lookback_win=3, pred_win=1)
        est = ze.ZIRVTimeSeriesEstimator([("f", flat), ("m", LinearRegression())], [0, 1, 2, 3], [0], lookback_win=3,
                                         pred_win=1, multistep_prediction_strategy="recursive",
                                         multistep_prediction_win=2).fit(A)
        est.pred_win = 2**62
        try:
            est._recursive_predict_helper(A)
        except ValueError as e:
            print(type(e).__name__, "'pred_win' = 4611686018427387904 asks for more values than memory can hold" in str(e))
        # future rows without columns: (2**59 + 40) rows x 32 columns wrapped to the 1280 values of A
        wide = np.cumsum(np.random.default_rng(0).normal(size=(40, 32)), axis=0)
        flat = tst.Flatten(feature_col_index=[0, 1], target_col_index=[0], lookback_win=3, pred_win=1)
        est = ze.ZIRVTimeSeriesEstimator([("f", flat), ("m", LinearRegression())], [0, 1], [0], lookback_win=3,
                                         pred_win=1).fit(wide)
        est.set_params(pred_win=2**59, look_ahead_fcolumns=[])
        try:
            est._add_exogenous_to_X(wide, np.empty((2**59, 0)))
        except ValueError as e:
            print(type(e).__name__, "'pred_win' = 576460752303423488 asks for more values than memory can hold" in str(e))
    """)
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert result.returncode == 0, result.stderr[-2000:]
    assert result.stdout.split() == ["ValueError", "True"] * 2, result.stderr[-2000:]


def test_negative_placeholder_count_keeps_numpys_error(make_flatten, series):
    est = make_flatten(lookback=3).fit(series)
    est.set_params(multistep_prediction_win=-1)
    with pytest.raises(ValueError) as numpy_error:
        np.full((-1, 3), 0.0)
    with pytest.raises(ValueError, match=re.escape(str(numpy_error.value))):
        est.predict(series)


def _estimator_with(tst, **columns):
    from sklearn.linear_model import LinearRegression

    from vornik_ts_libs.zirv.estimators.time_series.models.zirv_estimators import ZIRVTimeSeriesEstimator

    settings = {"feature_columns": [0, 1], "target_columns": [0], **columns}
    return ZIRVTimeSeriesEstimator([("f", tst.Flatten()), ("m", LinearRegression())], **settings)


@pytest.mark.parametrize("build, argument", [
    (lambda tst: _estimator_with(tst, feature_columns=["y", "realcons"]), "'feature_columns'"),
    (lambda tst: _estimator_with(tst, target_columns=["y"]), "'target_columns'"),
    (lambda tst: _estimator_with(tst, look_ahead_fcolumns=["realcons", "realinv"]), "'look_ahead_fcolumns'"),
    (lambda tst: tst.Flatten(feature_col_index=[0, 1], look_ahead_fcol_index=["realcons"]), "look_ahead_fcol_index"),
    (lambda tst: tst.Flatten(feature_col_index="y"), "feature_col_index"),
], ids=["estimator-features", "estimator-targets", "estimator-look-ahead", "flatten-look-ahead", "flatten-one-name"])
def test_column_names_where_positions_are_expected_are_refused_naming_the_argument(tst, macro, build, argument):
    with pytest.raises(ValueError, match=re.escape(f"Columns are given by position: {argument} must list integer "
                                                   "column indices (0 for the first column), not column names.")):
        build(tst).fit(macro)


def sum_limit(rows):
    return np.finfo(float).max / (8 * rows)


def with_magnitude(series, columns, magnitude):
    X = series.copy()
    X[:, columns] = X[:, columns] / np.abs(X[:, columns]).max(axis=0) * magnitude
    return X


SUMMING_SCHEMES = [None, "mean_division", "mean_substraction", "mean_substraction_log"]


@pytest.mark.parametrize("scheme", SUMMING_SCHEMES, ids=str)
@pytest.mark.parametrize("columns, named", [([0], "[0]"), ([0, 1], "[0, 1]"), ([1], "[1]")],
                         ids=["target", "feature-and-target", "feature"])
def test_values_whose_sums_overflow_are_refused_naming_their_columns(make_flatten, series, scheme, columns, named):
    # scikit-learn refused the infinities of the fit's own sums, or the mean schemes divided by an
    # infinite mean and forecast zeros
    X = with_magnitude(series, columns, 1e306)
    est = make_flatten(features=[0, 1], targets=[0], lookback=3, pred_win=2, data_transformation_scheme=scheme)
    text = f"The values of X's columns {named} reach a magnitude of 1e+306: over 80 rows the fit's sums would " \
           f"overflow float64. The largest magnitude accepted for 80 rows is {sum_limit(80):.6g}"
    with pytest.raises(ValueError, match=re.escape(text)):
        est.fit(X)


def test_refusal_names_the_columns_of_a_frame(make_flatten, series):
    X = pd.DataFrame(with_magnitude(series, [1], 1e306), columns=["load", "temperature", "hour"])
    with pytest.raises(ValueError, match=re.escape("The values of X's columns ['temperature'] reach a magnitude")):
        make_flatten(features=[0, 1], targets=[0], lookback=3).fit(X)


@pytest.mark.parametrize("scheme", [None, "mean_substraction"], ids=str)
def test_values_up_to_the_limit_forecast_like_the_series_as_recorded(make_flatten, series, scheme):
    X = with_magnitude(series, [0, 1], 60.0)
    unit = sum_limit(80) * 0.99 / 60.0
    est = make_flatten(features=[0, 1], targets=[0], lookback=3, pred_win=2, data_transformation_scheme=scheme)
    expected = est.fit(X).predict(X)
    est = make_flatten(features=[0, 1], targets=[0], lookback=3, pred_win=2, data_transformation_scheme=scheme)
    with np.errstate(over="ignore"):  # least squares' unused residual sums of squares overflow
        forecast = est.fit(X * unit).predict(X * unit)
    np.testing.assert_allclose(forecast / unit, expected, rtol=1e-9)


@pytest.mark.parametrize("scheme", ["log", "sqrt", "auto"])
def test_compressing_schemes_take_values_far_beyond_the_limit(make_flatten, series, scheme):
    X = with_magnitude(series, [0, 1], 60.0)

    def forecast(unit):
        est = make_flatten(features=[0, 1], targets=[0], lookback=3, pred_win=2, data_transformation_scheme=scheme)
        return est.fit(X * unit).predict(X * unit) / unit

    beyond = 1e307 / 60.0  # 1e307, past the 2.8e305 of summed values
    np.testing.assert_allclose(forecast(beyond), forecast(1e200), rtol=1e-9)


def test_column_outside_the_model_is_not_refused_for_its_magnitude(make_flatten, series):
    X = series.copy()
    X[:, 2] *= 1e306
    assert np.isfinite(make_flatten(features=[0, 1], targets=[0], lookback=3).fit(X).predict(X)).all()


# ---------------------------------------------------------------------------------------------
# Known future values that are not usable, by every road that takes them


TWO_ROWS = dict(pred_win=2, multistep_prediction_strategy="multioutput", multistep_prediction_win=2)
TWO_STEPS = dict(multistep_prediction_strategy="recursive", multistep_prediction_win=2)
FUTURE_ROADS = {
    "predict": (TWO_ROWS, False, lambda est, X, F: est.predict(X, supporting_features=F)),
    "recursive": (TWO_STEPS, False, lambda est, X, F: est.predict(X, supporting_features=F)),
    "recursive-window": (TWO_STEPS, False, lambda est, X, F: est.predit_recursive_multi_step(X[-3:], supporting_features=F)),
    "predict_proba": (TWO_ROWS, True, lambda est, X, F: est.predict_proba(X, supporting_features=F)),
    "recursive-predict_proba": (TWO_STEPS, True, lambda est, X, F: est.predict_proba(X[-3:], supporting_features=F)),
}
UNUSABLE_FUTURE = {
    "nan": (np.array([[1.0], [np.nan]]), ValueError, "supporting_features holds missing values (NaN) in rows [1] (counted "
                                                     "from 0): every future row needs a finite value for each look-ahead "
                                                     "column [2]."),
    "inf": (np.array([np.inf, 1.0]), ValueError, "supporting_features holds missing or infinite values in rows [0]"),
    "nan-in-a-list": ([[np.nan], [np.nan]], ValueError, "supporting_features holds missing values (NaN) in rows [0, 1]"),
    "text": (np.array([["a"], ["b"]], dtype=object), TypeError, "supporting_features must hold numbers: the future values "
                                                                "of the look-ahead columns [2]"),
    "rows": (np.ones((3, 1)), ValueError, "supporting_features must have shape (2, 1): 2 rows (one per "),
    "width": (np.ones((2, 2)), ValueError, "by one column per look-ahead column [2] (a one-dimensional block is one "
                                           "column). Got shape (2, 2) instead."),
    "deeper": (np.ones((2, 1, 1)), ValueError, "Got shape (2, 1, 1) instead."),
    # time stamps were read as nanoseconds (or days) since 1970
    "datetime-frame": (pd.DataFrame({"t": pd.date_range("2026-01-01", periods=2)}), TypeError,
                       "supporting_features's column 't' (position 0) holds time stamps, which are not values a model can "
                       "read: give the future values of the look-ahead columns [2] as numbers."),
    "timedelta-series": (pd.Series(pd.timedelta_range("1h", periods=2), name="lag"), TypeError,
                         "supporting_features's column 'lag' (position 0) holds time stamps"),
    "datetime-array": (np.array(["2026-01-01", "2026-01-02"], dtype="datetime64[D]"), TypeError,
                       "supporting_features holds time stamps (dtype datetime64[D]), which are not values a model can "
                       "read: give the future values of the look-ahead columns [2] as numbers."),
}


@pytest.mark.parametrize("supporting, error, text", UNUSABLE_FUTURE.values(), ids=UNUSABLE_FUTURE.keys())
@pytest.mark.parametrize("settings, banded, call", FUTURE_ROADS.values(), ids=FUTURE_ROADS.keys())
def test_unusable_future_values_are_refused_naming_supporting_features(make_flatten, series, band, settings, banded,
                                                                       call, supporting, error, text):
    # NaN was read as 0.0, infinity named X, text raised float()'s error, a wrong shape an assertion or an
    # interval error
    est = make_flatten(features=[0, 2], targets=[0], lookback=3, look_ahead=[2], final=band if banded else None,
                       **settings).fit(series)
    with pytest.raises(error, match=re.escape(text)):
        call(est, series, supporting)


FORECAST_ROADS = {name: road for name, road in FUTURE_ROADS.items() if name != "recursive-window"}


@pytest.mark.parametrize("form", [list, pd.Series, pd.DataFrame, np.matrix], ids=lambda f: f.__name__)
@pytest.mark.parametrize("settings, banded, call", FORECAST_ROADS.values(), ids=FORECAST_ROADS.keys())
def test_future_values_in_any_form_give_the_array_forecast(make_flatten, series, band, settings, banded, call, form):
    est = make_flatten(features=[0, 2], targets=[0], lookback=3, look_ahead=[2], final=band if banded else None,
                       **settings).fit(series)
    future = np.array([10.5, 11.0])
    np.testing.assert_array_equal(call(est, series, form(future.tolist())), call(est, series, future))


@pytest.mark.parametrize("stamps", [
    pd.date_range("2024-01-01", periods=80, freq="h"),
    pd.date_range("2024-01-01", periods=80, freq="h", tz="Europe/Berlin"),
    pd.timedelta_range(0, periods=80, freq="h"),
    pd.period_range("2024-01-01", periods=80, freq="h"),
], ids=["datetime", "with-time-zone", "timedelta", "period"])
def test_a_time_stamp_column_is_refused_by_name(make_flatten, series, stamps):
    # numpy's "The DType <class 'numpy.dtype[datetime64]'> could not be promoted" before
    frame = pd.DataFrame(series, columns=["load", "temperature", "hour"])
    frame.insert(0, "when", stamps)
    est = make_flatten(features=[1], targets=[1], lookback=3)
    text = ("X's column 'when' (position 0) holds time stamps, which are not values a model can read: drop it from X, "
            "and count the positions of feature_columns and target_columns without it.")
    with pytest.raises(TypeError, match=re.escape(text)):
        est.fit(frame)
    est.fit(frame.drop(columns="when").to_numpy())
    for call in (est.predict, est.predict_proba, est.score, est.predict_sliding_window):
        with pytest.raises(TypeError, match=re.escape(text)):
            call(frame)


UNREADABLE_X = {
    "flat-list": (lambda s: s[:, 0].tolist(), "X must be a 2-D array of rows by columns. Got an array of shape (80,) "
                                              "instead."),
    "0-d-array": (lambda s: np.array(5.0), "X must be a 2-D array of rows by columns. Got an array of shape () instead."),
    "ragged-list": (lambda s: s[:, :1].tolist()[:2] + [[1.0, 2.0]] + s[3:, :1].tolist(),
                    "X must be rows of equal length (one value per column); a list or tuple of rows of different "
                    "lengths is not a table. Here row 0 has 1 value, row 2 has 2 values."),
    "rows-and-values": (lambda s: [[1.0], 2.0] + s[2:, :1].tolist(), "Here row 0 has 1 value, row 1 is a single value."),
}
X_ROADS = {
    "fit": lambda est, X: est.fit(X),
    "predict": lambda est, X: est.predict(X),
    "sliding": lambda est, X: est.predict(X, prediction_type="sliding"),
    "score": lambda est, X: est.score(X),
}


@pytest.mark.parametrize("bad, text", UNREADABLE_X.values(), ids=UNREADABLE_X.keys())
@pytest.mark.parametrize("call", X_ROADS.values(), ids=X_ROADS.keys())
def test_x_that_is_not_a_table_is_refused_alike_by_fit_and_predict(make_flatten, series, call, bad, text):
    # predict ran into "tuple index out of range" or numpy's "setting an array element with a sequence"
    est = make_flatten(lookback=4).fit(series[:, :1])
    expected = est.predict(series[:, :1])
    with pytest.raises(ValueError, match=re.escape(text)):
        call(est, bad(series))
    np.testing.assert_array_equal(est.predict(series[:, :1]), expected)


def test_a_numpy_matrix_is_read_as_its_array_by_fit_and_predict(make_flatten, series):
    # predict refused the matrix that fit took
    X = series[:, :1]
    est = make_flatten(lookback=4).fit(np.matrix(X))
    expected = make_flatten(lookback=4).fit(X).predict(X)
    np.testing.assert_array_equal(est.predict(np.matrix(X)), expected)
    np.testing.assert_array_equal(est.predict(np.matrix(X), prediction_type="sliding"), est.predict(X, prediction_type="sliding"))
    assert est.score(np.matrix(X)) == est.score(X)


def test_a_forecast_that_maps_back_past_float_range_names_the_column_and_the_limit(make_flatten):
    # a noisy series near 1e300: the signed logs of its deviations sit near +-690, and a forecast of 902 there
    # came back as [nan] with only numpy's overflow warning
    y = (8 + np.random.default_rng(5).normal(size=(30, 1)) * 2)
    est = make_flatten(lookback=8, data_transformation_scheme="mean_substraction_log")
    assert np.isfinite(est.fit(y).predict(y)).all()
    text = (r"The forecast of target column 0 is 902\.\d+ in the scale of data_transformation_scheme "
            r"'mean_substraction_log', which maps back past the largest float64 value, 1\.79769e\+308\. Rescale that "
            r"column \(for example to other units\) or take another data_transformation_scheme\.")
    with np.errstate(over="ignore"), pytest.raises(ValueError, match=text):
        est.fit(y * 1e300).predict(y * 1e300)
