"""Stand-ins behind the component wrappers: the registry, the wrapped detectors, the fill imputer,
the toolkit regression and the time-series library pieces."""
import threading

import numpy as np
import pandas as pd
import pytest

from grelm.methods.regression.regression import LinearRegression
from vornik_ts_libs.deps import ondrel_core
from vornik_ts_libs.deps.ondrel_ts.data_model.conversions import from_plimb, to_plimb
from vornik_ts_libs.deps.plimb.data_structures import MultiTimeSeries, TimeSeries
from vornik_ts_libs.deps.plimb.functions import reducers, transformers
from vornik_ts_libs.deps.zirv.anomaly_detection.algorithms.oob import OOB
from vornik_ts_libs.deps.zirv.anomaly_detection.algorithms.random_partition_forest import RandomPartitionForest
from vornik_ts_libs.transforms.imputers import fill


# ------------------------------------------------------------------------------------ registry
def test_registry_refuses_a_second_class_under_a_taken_identifier():
    class First:
        pass

    class Second:
        pass

    ident = "test-registry-0001"
    assert ondrel_core.block(ident, "First", "0.0.1")(First) is First
    assert ondrel_core.block(ident, "First again", "0.0.2")(First) is First
    assert ondrel_core.get_component(ident).version == "0.0.2"
    with pytest.raises(ValueError, match="already registered"):
        ondrel_core.workflow(ident, "Second", "0.0.1")(Second)
    with pytest.raises(KeyError, match="not as a workflow"):
        ondrel_core.get_workflow(ident)
    with pytest.raises(KeyError, match="No block or workflow"):
        ondrel_core.get_block("test-registry-missing")
    with pytest.raises(TypeError, match="identifier must be a non-empty string"):
        ondrel_core.block(None, "x", "0.0.1")
    with pytest.raises(TypeError, match="Only classes"):
        ondrel_core.block("test-registry-0002", "x", "0.0.1")(len)


def test_registry_is_listed_whole_while_other_threads_register(monkeypatch):
    monkeypatch.setattr(ondrel_core, "_REGISTRY", {})
    failures, done = [], threading.Event()

    def read():
        while not done.is_set():
            try:
                ondrel_core.registered()
            except RuntimeError as exc:  # a dictionary that changed size while it was read
                failures.append(exc)
                return

    def register(k):
        for i in range(3000):
            ondrel_core.block(f"test-threads-{k}-{i}", "n", "0.0.1")(type(f"C{k}_{i}", (), {}))

    readers = [threading.Thread(target=read) for _ in range(2)]
    writers = [threading.Thread(target=register, args=(k,)) for k in range(2)]
    for thread in readers + writers:
        thread.start()
    for thread in writers:
        thread.join()
    done.set()
    for thread in readers:
        thread.join()
    assert failures == [] and len(ondrel_core.registered()) == 6000


# ------------------------------------------------------------------------------------ detectors
def test_oob_bands_and_scores():
    X = np.array([[0.0, 10.0], [1.0, 20.0], [2.0, 30.0]])
    oob = OOB(margin=0.5).fit(X)
    np.testing.assert_array_equal(oob.lower_bound_, [-1.0, 0.0])
    np.testing.assert_array_equal(oob.upper_bound_, [3.0, 40.0])
    np.testing.assert_allclose(oob.anomaly_score([[3.0, 10.0], [5.0, 10.0], [0.0, -20.0]]), [0.0, 1.0, 1.0])
    np.testing.assert_array_equal(oob.predict([[3.0, 10.0], [5.0, 10.0]]), [1, -1])
    with pytest.raises(ValueError, match="quantiles"):
        OOB(lower_quantile=0.9, upper_quantile=0.1).fit(X)
    with pytest.raises(ValueError, match="fitted on 2 columns"):
        oob.predict([[1.0]])


def test_random_partition_forest_isolates_the_outlier_reproducibly():
    rng = np.random.default_rng(1)
    X = np.vstack([rng.normal(size=(300, 2)), [[6.0, 6.0]]])
    a = RandomPartitionForest(n_estimators=40, random_state=7).fit(X)
    b = RandomPartitionForest(n_estimators=40, random_state=7).fit(X)
    scores = a.anomaly_score(X)
    np.testing.assert_array_equal(scores, b.anomaly_score(X))
    assert np.argmax(scores) == 300 and 0.0 < scores.min() and scores.max() <= 1.0
    assert a.predict(X)[300] == -1 and (a.predict(X) == -1).mean() == pytest.approx(0.1, abs=0.02)
    for bad in ({"n_estimators": 0}, {"max_samples": 1.5}, {"contamination": 0.6}):
        with pytest.raises(ValueError):
            RandomPartitionForest(**bad).fit(X)


# ------------------------------------------------------------------------------------ imputer
@pytest.fixture
def stamped():
    return np.array([[100.0, 1.0, np.nan], [101.0, np.nan, 4.0], [102.0, 3.0, 8.0]])


@pytest.mark.parametrize("params, expected", [
    ({}, [[100.0, 1.0, 0.0], [101.0, 0.0, 4.0], [102.0, 3.0, 8.0]]),
    ({"ts_icol_loc": [0]}, [[1.0, 0.0], [0.0, 4.0], [3.0, 8.0]]),
    ({"ts_icol_loc": [0], "ts_ocol_loc": 0, "imputer_fill_type": "median"},
     [[100.0, 1.0, 6.0], [101.0, 2.0, 4.0], [102.0, 3.0, 8.0]]),
    ({"ts_icol_loc": [0], "ts_ocol_loc": 9, "imputer_fill_value": None, "default_value": 7},
     [[100.0, 1.0, 7.0], [101.0, 7.0, 4.0], [102.0, 3.0, 8.0]]),
    ({"ts_icol_loc": [0], "ts_ocol_loc": 0, "append_tranform": True, "imputer_fill_value": -1.0},
     [[100.0, -1.0, 1.0, np.nan], [101.0, 4.0, np.nan, 4.0], [102.0, 8.0, 3.0, 8.0]]),
], ids=["all-columns", "time-column-dropped", "median-time-first", "fill-none-uses-default", "append"])
def test_fill_layouts(stamped, params, expected):
    np.testing.assert_array_equal(fill(**params).fit(stamped).transform(stamped), expected)


def test_fill_missing_marker_and_refusals(stamped):
    X = np.array([[1.0, -999.0], [-999.0, 2.0], [3.0, np.nan]])
    out = fill(missing_val_identifier=-999.0, imputer_fill_type="mean").fit(X).transform(X)
    np.testing.assert_array_equal(out[:2], [[1.0, 2.0], [2.0, 2.0]])
    assert np.isnan(out[2, 1])
    with pytest.raises(ValueError, match="imputer_fill_type"):
        fill(imputer_fill_type="mode").fit(stamped)
    with pytest.raises(ValueError, match="ts_icol_loc"):
        fill(ts_icol_loc=0).fit(stamped)
    with pytest.raises(ValueError, match="not fitted"):
        fill().transform(stamped)


# ------------------------------------------------------------------------------------ regression
def test_toolkit_linear_regression_with_explicit_target():
    X = pd.DataFrame({"a": [0.0, 1.0, 2.0, 3.0], "b": [1.0, 0.0, 1.0, 0.0]})
    y = 2 * X["a"] + X["b"] - 1
    model = LinearRegression(feature_columns=["a", "b"]).fit(X, y)
    np.testing.assert_allclose([*model.coef_, model.intercept_], [2.0, 1.0, -1.0], atol=1e-12)
    with pytest.raises(ValueError, match="missing or infinite"):
        LinearRegression().fit(X.assign(a=[np.nan, 1.0, 2.0, 3.0]))


@pytest.mark.parametrize("columns, features, target", [
    ([0.5, 1.5, 2.5], [0.5, 1.5], 2.5),
    (pd.MultiIndex.from_tuples([("s", "a"), ("s", "b"), ("t", "y")]), [("s", "a"), ("s", "b")], ("t", "y")),
    (["a", "b", "y"], ["a", "b"], -1),
], ids=["float-labels", "tuple-labels", "names-and-a-position"])
def test_toolkit_linear_regression_reads_labels_of_any_kind(columns, features, target):
    rng = np.random.default_rng(0)
    M = rng.normal(size=(30, 2))
    frame = pd.DataFrame(np.column_stack([M, 2 * M[:, 0] - 3 * M[:, 1] + 1.5]), columns=columns)
    model = LinearRegression(feature_columns=features, target_column=target).fit(frame)
    np.testing.assert_allclose([*model.coef_, model.intercept_], [2.0, -3.0, 1.5], atol=1e-12)


def test_toolkit_linear_regression_refuses_one_column_named_twice():
    # label 0 is the second column, and 1 (no label) its position
    frame = pd.DataFrame(np.random.default_rng(0).normal(size=(20, 4)), columns=[5, 0, 7, 8])
    with pytest.raises(ValueError, match=r"names the column at position 1 twice: as 0 and as 1\."):
        LinearRegression(feature_columns=[0, 1], target_column=8).fit(frame)


# ------------------------------------------------------------------------------------ time series
def test_reducers_z_score_and_conversions():
    series = TimeSeries([1.0, 2.0, 3.0, 6.0])
    assert series.reduce(reducers.average()) == 3.0
    assert series.reduce(reducers.standard_deviation()) == pytest.approx(np.std([1, 2, 3, 6]))
    assert np.isnan(TimeSeries([]).reduce(reducers.average()))
    np.testing.assert_allclose(transformers.z_score(series, 3.0, 2.0).values, [-1.0, -0.5, 0.0, 1.5])
    # a constant training series has sd 0: values are centred, not divided by zero
    np.testing.assert_array_equal(transformers.z_score(series, 1.0, 0.0).values, [0.0, 1.0, 2.0, 5.0])
    group = to_plimb(np.array([[1.0, 2.0], [3.0, 4.0]]))
    assert isinstance(group, MultiTimeSeries) and group.keys() == [0, 1]
    assert [o.value for o in group.materialize()[1]] == [2.0, 4.0]
    np.testing.assert_array_equal(from_plimb(transformers.z_score(group, 1.0, 1.0), np.zeros((2, 2))),
                                  [[0.0, 1.0], [2.0, 3.0]])
    with pytest.raises(ValueError, match="1- or 2-dimensional"):
        to_plimb(np.zeros((2, 2, 2)))


@pytest.mark.parametrize("estimator", [OOB(), RandomPartitionForest(n_estimators=5, random_state=0)],
                         ids=["OOB", "RandomPartitionForest"])
def test_detectors_refit_on_another_width(estimator):
    estimator.fit(np.arange(20.0).reshape(10, 2))
    estimator.fit(np.arange(30.0).reshape(10, 3))
    assert estimator.n_features_in_ == 3 and estimator.predict(np.zeros((2, 3))).shape == (2,)
