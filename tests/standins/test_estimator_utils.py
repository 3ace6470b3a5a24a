import json
import os
import re
import subprocess
import sys

import numpy as np
import pytest
from sklearn.linear_model import LinearRegression
from sklearn.pipeline import Pipeline
from sklearn.preprocessing import StandardScaler

from vornik_ts_libs.deps.zirv.utils import estimator_utils, time_series_utils
from vornik_ts_libs.utils.score import Score
from vornik_ts_libs.zirv.estimators.regression.auto_ensemble_regressor import EnsembleRegressor
from vornik_ts_libs.zirv.estimators.utils.time_series import (
    check_model_type_is_dl,
    check_object_is_estimator,
    get_max_lookback,
    get_optimized_n_jobs,
    prepare_regressor,
)
from vornik_ts_libs.zirv.joint_optimizers.cv.time_series_splits import TimeSeriesTrainTestSplit
from vornik_ts_libs.zirv.transformers.preprocessing.ts_transformer import Flatten


@pytest.mark.parametrize("lookback, expected", [(5, 5), ([3, -1, 2], 3), ((4,), 4), ([], 0), ([-1], -1),
                                                 (np.array([2, 7]), 7), (3.0, 3)])
def test_get_max_lookback(lookback, expected):
    assert get_max_lookback(lookback) == expected
    assert time_series_utils.get_max_lookback(lookback) == expected


@pytest.mark.parametrize("bad", [None, "auto", 2.5])
def test_get_max_lookback_refuses_non_integers(bad):
    with pytest.raises(TypeError, match="lookback_win must be an integer or a list of integers"):
        get_max_lookback(bad)


def test_object_and_dl_checks():
    class WithDims(LinearRegression):
        def __init__(self, input_dimension=(1,)):
            self.input_dimension = input_dimension

    assert check_object_is_estimator(LinearRegression())
    assert not check_object_is_estimator(StandardScaler())
    assert not check_model_type_is_dl(LinearRegression())
    assert check_model_type_is_dl(WithDims())
    assert estimator_utils.check_model_type_is_dl is check_model_type_is_dl


@pytest.mark.parametrize("n_jobs, outputs, expected", [
    (1, 1, 1), (2, 1, 2), (-1, 1, os.cpu_count()), (-1, 1000, os.cpu_count()), (-1, 2, min(2, os.cpu_count())),
    (None, 5, 1), (10 ** 6, 1, os.cpu_count()),
])
def test_get_optimized_n_jobs(n_jobs, outputs, expected):
    assert get_optimized_n_jobs(n_jobs=n_jobs, no_outputs=outputs) == expected


def test_prepare_regressor_builds_ensemble_step_with_settings():
    name, regressor = prepare_regressor(dag_granularity="tiny", total_execution_time=4, execution_time_per_pipeline=2,
                                        r_type="AutoEnsemble", execution_platform="single_node_complete_search",
                                        n_leaders_for_ensemble=2, n_estimators_for_pred_interval=7,
                                        max_samples_for_pred_interval=0.5, ensemble_type="stacked", n_jobs=3)
    assert name == "AutoEnsemble" and isinstance(regressor, EnsembleRegressor)
    assert regressor.get_params() == {
        "dag_granularity": "tiny", "total_execution_time": 4, "execution_time_per_pipeline": 2,
        "execution_platform": "single_node_complete_search", "n_leaders_for_ensemble": 2,
        "n_estimators_for_pred_interval": 7, "max_samples_for_pred_interval": 0.5, "ensemble_type": "stacked",
        "n_jobs": 3, "cv": None, "random_state": None}
    with pytest.raises(ValueError, match=re.escape("r_type must be one of ['AutoEnsemble']. Got 'Other' instead.")):
        prepare_regressor(r_type="Other")


def test_time_series_split_holds_out_the_last_rows():
    splitter = TimeSeriesTrainTestSplit(n_test_size=3)
    (train, test), = list(splitter.split(np.zeros((10, 2))))
    np.testing.assert_array_equal(train, np.arange(7))
    np.testing.assert_array_equal(test, [7, 8, 9])
    assert splitter.get_n_splits() == 1
    for bad in (0, 10):
        with pytest.raises(ValueError, match=re.escape(f"n_test_size must be an integer from 1 to 9 for 10 rows")):
            list(TimeSeriesTrainTestSplit(n_test_size=bad).split(np.zeros((10, 1))))


# The splitter where scikit-learn's validation module offers its public names only (its own functions
# keep theirs): rows of each kind of input, counted as scikit-learn's splitters count them.
SPLITS_WITHOUT_THE_PRIVATE_COUNTER = """
import json, sys, types, numpy as np, pandas as pd, scipy.sparse as sp
import sklearn.model_selection, sklearn.utils.validation as validation
public = types.ModuleType(validation.__name__)
public.__dict__.update({k: v for k, v in vars(validation).items() if not k.startswith("_") or k.startswith("__")})
sys.modules[validation.__name__] = public
from vornik_ts_libs.zirv.joint_optimizers.cv.time_series_splits import TimeSeriesTrainTestSplit
data = {"list": [[0.0, 1.0]] * 6, "tuple": tuple(range(6)), "array": np.zeros((6, 2)),
        "frame": pd.DataFrame({"a": range(6)}), "series": pd.Series(range(6)), "sparse": sp.csr_matrix(np.ones((6, 2)))}
print(json.dumps({name: [part.tolist() for part in next(TimeSeriesTrainTestSplit(n_test_size=2).split(X))]
                  for name, X in data.items()}))
"""


def test_time_series_split_counts_rows_through_public_names_only():
    done = subprocess.run([sys.executable, "-c", SPLITS_WITHOUT_THE_PRIVATE_COUNTER], capture_output=True, text=True,
                          timeout=300)
    assert done.returncode == 0, done.stderr
    splits = json.loads(done.stdout.splitlines()[-1])
    assert splits == {name: [[0, 1, 2, 3], [4, 5]] for name in ("list", "tuple", "array", "frame", "series", "sparse")}
    with pytest.raises(TypeError, match=re.escape("The 'X' argument must be an array-like of rows. Got None instead.")):
        next(TimeSeriesTrainTestSplit().split(None))


def test_score_constants_and_pipeline_lookups():
    assert (Score.PREDICT_FORECAST, Score.PREDICT_SLIDING_WINDOW) == ("forecast", "sliding")
    pipe = Pipeline([("f", Flatten(target_col_index=[2, 0], pred_win=4)), ("m", LinearRegression())])
    assert Score.get_target_columns(pipe) == [2, 0]
    assert Score.get_prediction_win(pipe) == 4
    pipe.target_columns, pipe.prediction_horizon = [1], 6
    assert Score.get_target_columns(pipe) == [1] and Score.get_prediction_win(pipe) == 6
    bare = Pipeline([("m", LinearRegression())])
    with pytest.raises(ValueError, match="Cannot find the target columns of Pipeline"):
        Score.get_target_columns(bare)
    with pytest.raises(ValueError, match="Cannot find the prediction horizon of Pipeline"):
        Score.get_prediction_win(bare)
