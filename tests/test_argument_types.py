"""Compiled entry points refuse an argument of the wrong type or range by its name, never with pybind11's cast text."""
import importlib
import re

import numpy as np
import pytest
from sklearn.linear_model import LinearRegression

WINDOW_KERNELS = "vornik_ts_libs.deps.plimb.ml.causal_modeling.examples.public_cloud_IA_pipeline._window_kernels"
TIMES = np.arange(10.0)


def windowed_estimator():
    from vornik_ts_libs.zirv.estimators.time_series.models.zirv_estimators import ZIRVTimeSeriesEstimator
    from vornik_ts_libs.zirv.transformers.preprocessing.ts_transformer import Flatten

    est = ZIRVTimeSeriesEstimator([("f", Flatten(feature_col_index=[0], target_col_index=[0], lookback_win=3)),
                                   ("m", LinearRegression())], [0], [0], lookback_win=3,
                                  multistep_prediction_strategy="recursive", multistep_prediction_win=2)
    return est.fit(np.arange(40.0).reshape(-1, 1))


def lof_search(eps):
    from vornik_ts_libs.deps.zirv.anomaly_detection.algorithms.lof_search import LOFSearch

    return LOFSearch(neighbors=[3], contaminations=[0.2], eps=eps).fit(np.random.default_rng(0).normal(size=(30, 2)))


ROADS = {
    "n_jobs": (lambda v: windowed_estimator().predict_multi_step_sliding_window(np.arange(12.0).reshape(-1, 1), n_jobs=v),
               "integer"),
    "end_time": (lambda v: importlib.import_module(WINDOW_KERNELS).locate_window(TIMES, v, 3.0), "number"),
    "win_len": (lambda v: importlib.import_module(WINDOW_KERNELS).locate_window(TIMES, 9.0, v), "number"),
    "win_len_tol": (lambda v: importlib.import_module(WINDOW_KERNELS).locate_window(TIMES, 9.0, 3.0, v), "number"),
    "window_len": (lambda v: importlib.import_module(WINDOW_KERNELS).scan_partition(TIMES, v, 0.0, 9.0), "number"),
    "step": (lambda v: importlib.import_module(WINDOW_KERNELS).scan_partition(TIMES, 3.0, 0.0, 9.0, step=v), "integer"),
    "eps": (lambda v: lof_search(v), "number"),
}
WRONG = {"integer": {"text": "x", "past-64-bits": 10**30, "past-64-bits-negative": -10**30, "object": object()},
         "number": {"text": "x", "past-float64": 10**400, "object": object()}}
CASES = [pytest.param(name, call, value, id=f"{name}-{label}")
         for name, (call, kind) in ROADS.items() for label, value in WRONG[kind].items()]


@pytest.mark.parametrize("argument, call, value", CASES)
def test_wrong_types_and_ranges_are_refused_by_the_arguments_name(argument, call, value):
    # pybind11's "Unable to cast Python instance of type ... to C++ type '?'" before
    with pytest.raises((TypeError, ValueError), match=f"{argument}'? (argument )?must be ") as caught:
        call(value)
    assert "C++" not in str(caught.value)


def test_numpy_integers_are_integers():
    X = np.arange(12.0).reshape(-1, 1)
    np.testing.assert_array_equal(windowed_estimator().predict_multi_step_sliding_window(X, n_jobs=np.int64(1)),
                                  windowed_estimator().predict_multi_step_sliding_window(X, n_jobs=1))


@pytest.mark.parametrize("value, given", [("x", "<class 'str'>"), (10**30, "<class 'int'>")])
def test_a_value_no_entry_point_checks_names_the_function_and_its_arguments_of_that_type(value, given):
    from vornik_ts_libs._testing.glue_demo import DemoEstimator

    text = (f"DemoEstimator.describe() got a value it cannot read as the number or text it needs (a value of type "
            f"{given}): check 'n'")
    with pytest.raises(TypeError, match=re.escape(text)):
        DemoEstimator().describe(n=value)
