"""The scale the anomaly job searches forecasting pipelines in: the searched columns times one factor that
brings the median of their nonzero magnitudes to SEARCH_MAGNITUDE, cut to SEARCH_BITS significant bits."""
import logging
import pathlib
import subprocess
import sys
import threading
import time

import numpy as np
import pandas as pd
import pytest
from sklearn.base import BaseEstimator, RegressorMixin
from sklearn.exceptions import NotFittedError
from sklearn.linear_model import Ridge
from sklearn.utils.validation import check_is_fitted

from vornik_ts_libs.deps.zirv.time_series.utils import tsp_pipeline_collection as tsp

SAMPLE = pathlib.Path(__file__).resolve().parents[5] / "examples" / "data" / "sensors.csv"


@pytest.mark.parametrize("typical", [1e-300, 3e-9, 0.999, 45.0, 64.0, 8192.0, 6.72e31, 3e38], ids=lambda v: f"{v:g}")
def test_search_scale_brings_the_median_searched_magnitude_to_the_search_magnitude(typical):
    # the time column (1e18) and the column outside the search (1e-20) are not read, nor are zeros,
    # NaNs and infinities; the median is taken over both searched columns together
    X = np.array([[1.7e18, -typical, 1e-20, typical / 3],
                  [1.7e18, 2 * typical, 0.0, np.inf],
                  [1.7e18, np.nan, 0.0, 0.0],
                  [1.7e18, 0.0, 0.0, -5 * typical]])
    factor = tsp.search_scale(X, [1, 3])
    assert factor == pytest.approx(tsp.SEARCH_MAGNITUDE / (1.5 * typical), rel=1e-15)


def test_search_scale_is_not_moved_by_spikes():
    # the training rows hold the anomalies the job looks for: readings above the median that become
    # spikes of any size leave the factor as it was
    X = np.random.default_rng(0).normal(50.0, 5.0, (200, 2))
    factor = tsp.search_scale(X, [0, 1])
    for spike in (1e3, 1e12, -1e30):
        spiked = X.copy()
        spiked[np.argsort(X[:, 0])[-3:], 0] = spike
        spiked[np.argmax(X[:, 1]), 1] = spike
        assert tsp.search_scale(spiked, [0, 1]) == factor


@pytest.mark.parametrize("values", [np.zeros((3, 2)), np.full((2, 2), np.nan), np.array([[np.inf, -np.inf]])])
def test_search_scale_leaves_columns_without_a_nonzero_finite_value(values):
    assert tsp.search_scale(values, [0, 1]) == 1.0


def test_search_scale_stays_finite_for_readings_at_the_bottom_of_the_float64_range():
    X = np.array([[5e-324, 1e-320], [2e-310, 0.0]])
    factor = tsp.search_scale(X, [0, 1])
    assert factor == 2.0**1023
    train, _, _ = tsp.in_search_unit(X, X, [0, 1])
    assert np.isfinite(train).all() and (train[X != 0] != 0).all()


def test_search_scale_keeps_a_spike_far_above_near_zero_readings_finite():
    # readings of 1e-300 with one spike of 1e30: the median alone would scale the spike beyond float64
    X = np.full((50, 2), 1e-300)
    X[7, 1] = 1e30
    train, test, factor = tsp.in_search_unit(X, X[:5], [0, 1])
    assert factor < tsp.SEARCH_MAGNITUDE / 1e-300
    assert np.isfinite(train).all() and np.isfinite(np.sum(train ** 2)) and (train > 0).all()


def test_in_search_unit_scales_the_searched_columns_of_both_blocks_by_the_training_factor():
    train = np.array([[5.0, 2e-3, -1e-3], [6.0, 1e-3, 3e-3]])
    test = np.array([[7.0, 9e-3, 1.0], [8.0, np.nan, 0.0]])
    scaled_train, scaled_test, factor = tsp.in_search_unit(train, test, [1, 2])
    assert factor == pytest.approx(tsp.SEARCH_MAGNITUDE / 1.5e-3, rel=1e-15)  # median of 1, 1, 2, 3 e-3
    # the unsearched time column is left as it was, the searched ones keep SEARCH_BITS significant bits
    np.testing.assert_array_equal(scaled_train[:, 0], train[:, 0])
    np.testing.assert_array_equal(scaled_test[:, 0], test[:, 0])
    np.testing.assert_allclose(scaled_train[:, 1:], train[:, 1:] * factor, rtol=2.0**-tsp.SEARCH_BITS, atol=0)
    np.testing.assert_allclose(scaled_test[:, 1:], test[:, 1:] * factor, rtol=2.0**-tsp.SEARCH_BITS, atol=0)
    mantissas = np.frexp(np.concatenate([scaled_train[:, 1:], scaled_test[:1, 1:]]).ravel())[0]
    np.testing.assert_array_equal(np.ldexp(mantissas, tsp.SEARCH_BITS) % 1, 0.0)
    assert np.isnan(scaled_test[1, 1]) and scaled_test[1, 2] == 0.0
    assert train[0, 1] == 2e-3 and test[0, 1] == 9e-3  # the given blocks are left as they were


def test_in_search_unit_keeps_what_a_column_that_varies_little_carries():
    # a counter of 1e10 that moves by thousandths beside an ordinary sensor: cut to SEARCH_BITS bits it
    # would become constant, so it is scaled only, while the sensor is still cut
    rows = np.arange(400)
    train = np.column_stack([1e10 + 1e-3 * rows, 50 + np.sin(rows / 7.0)])
    scaled, _, factor = tsp.in_search_unit(train[:300], train[300:], [0, 1])
    assert np.all(np.diff(scaled[:, 0]) > 0)
    np.testing.assert_array_equal(scaled[:, 0], train[:300, 0] * factor)
    np.testing.assert_array_equal(np.ldexp(np.frexp(scaled[:, 1])[0], tsp.SEARCH_BITS) % 1, 0.0)
    assert not np.array_equal(scaled[:, 1], train[:300, 1] * factor)


@pytest.mark.parametrize("unit", [1e-30, 1e-9, 1e-6, 1e-3, 0.3048, 3.7, 1e3, 1e30, 2.0**-100],
                         ids=lambda v: f"{v:g}")
def test_in_search_unit_gives_readings_in_any_unit_as_the_same_numbers(unit):
    # scaled alone, the sample's readings in another unit differ from the recorded ones in the last
    # bits, and the search's trees broke their ties otherwise
    readings = pd.read_csv(SAMPLE)[["sensor_1", "sensor_2", "sensor_3"]].to_numpy()
    train, test = readings[:700], readings[700:]
    want_train, want_test, _ = tsp.in_search_unit(train, test, [0, 1, 2])
    got_train, got_test, factor = tsp.in_search_unit(train * unit, test * unit, [0, 1, 2])
    assert factor * unit == pytest.approx(tsp.search_scale(train, [0, 1, 2]), rel=1e-15)
    np.testing.assert_array_equal(got_train, want_train)
    np.testing.assert_array_equal(got_test, want_test)


@pytest.fixture(scope="module")
def sample_rows():
    return pd.read_csv(SAMPLE)[["sensor_1", "sensor_2", "sensor_3"]].to_numpy()[:300]


def test_every_extended_candidate_forecasts_several_targets(sample_rows, caplog):
    with caplog.at_level(logging.INFO, logger=tsp.LOGGER.name):
        best, everything = tsp.generate_tsp_models(sample_rows, [0, 1, 2], [0, 1], lookback_win=4, dag_type="EXT_ML",
                                                   num_estimators=6)
    assert len(everything) == len(best) == len(tsp.CANDIDATES["EXT_ML"])
    assert not np.isnan([score for _, score in everything]).any(), caplog.text
    assert "['Flatten', 'GradientBoostingRegressor']" in {tsp._describe(pipeline) for pipeline, _ in best}


@pytest.mark.parametrize("n_jobs", [1, 2])
def test_ratings_only_gives_the_candidates_unfitted_with_the_same_ratings(sample_rows, n_jobs):
    kwargs = dict(feature_columns=[0, 1, 2], target_columns=[0, 1], lookback_win=4, dag_type="EXT_ML",
                  num_estimators=3, n_jobs=n_jobs)
    with tsp.ratings_only():
        best_unfitted, everything_unfitted = tsp.generate_tsp_models(sample_rows, **kwargs)
    # past the block, the search fits its candidates again
    best, everything = tsp.generate_tsp_models(sample_rows, **kwargs)
    assert [(tsp._describe(p), s) for p, s in everything_unfitted] == [(tsp._describe(p), s) for p, s in everything]
    assert [(tsp._describe(p), s) for p, s in best_unfitted] == [(tsp._describe(p), s) for p, s in best]
    for (fitted, _), (unfitted, _) in zip(everything, everything_unfitted):
        check_is_fitted(fitted.steps[-1][1])
        with pytest.raises(NotFittedError):
            check_is_fitted(unfitted.steps[-1][1])
        assert repr(unfitted.steps) == repr(fitted.steps)


def test_a_failing_candidate_is_named_at_warning(sample_rows, monkeypatch, caplog):
    family = [(tsp.Flatten, lambda: Ridge(alpha="not a number"))] + tsp.CANDIDATES["BENCHMARK_ML"]
    monkeypatch.setitem(tsp.CANDIDATES, "BENCHMARK_ML", family)
    with caplog.at_level(logging.WARNING, logger=tsp.LOGGER.name):
        _, everything = tsp.generate_tsp_models(sample_rows, [0, 1], [0], lookback_win=4, n_jobs=1,
                                                execution_type="single_node_complete_search")
    assert np.isnan(everything[0][1]) and not np.isnan([score for _, score in everything[1:]]).any()
    failed = [r for r in caplog.records if r.levelno == logging.WARNING and "failed" in r.getMessage()]
    assert len(failed) == 1 and "['Flatten', 'Ridge']" in failed[0].getMessage() and "alpha" in failed[0].getMessage()


@pytest.mark.parametrize("rows, lookback", [(300, 4), (250, 50)], ids=["short-look-back", "look-back-of-the-holdout"])
def test_a_stored_history_leaves_every_holdout_row_rated(sample_rows, rows, lookback):
    # a sliding forecast reads its windows from the rows it is given: rated on the holdout rows alone,
    # the first look-back of them went unrated (with a look-back as long as the holdout, all of them)
    kwargs = dict(feature_columns=[0, 1], target_columns=[0], lookback_win=lookback, n_jobs=1, num_estimators=3,
                  execution_type="single_node_complete_search")
    _, kept = tsp.generate_tsp_models(sample_rows[:rows], store_lookback_history=True, **kwargs)
    _, plain = tsp.generate_tsp_models(sample_rows[:rows], store_lookback_history=False, **kwargs)
    kept, plain = [score for _, score in kept], [score for _, score in plain]
    assert not np.isnan(kept).any()
    np.testing.assert_allclose(kept, plain, rtol=1e-9)


@pytest.mark.parametrize("minutes", [float("inf"), 1e9])
def test_a_budget_past_what_a_timer_can_wait_rates_every_candidate(sample_rows, minutes, monkeypatch):
    raised = []
    monkeypatch.setattr(threading, "excepthook", lambda args: raised.append(args.exc_value))
    _, everything = tsp.generate_tsp_models(sample_rows, [0, 1], [0], lookback_win=4, n_jobs=1,
                                            total_execution_time=minutes, execution_type="single_node_complete_search")
    assert raised == [] and not np.isnan([score for _, score in everything]).any()
    with pytest.raises(ValueError, match="total_execution_time must be a number of minutes. Got nan instead."):
        tsp.generate_tsp_models(sample_rows, [0, 1], [0], lookback_win=4, total_execution_time=float("nan"))


class SlowRegressor(BaseEstimator, RegressorMixin):
    """Fits for `seconds`, a step at a time, then forecasts the mean."""

    def __init__(self, seconds=30.0):
        self.seconds = seconds

    def fit(self, X, y):
        end = time.monotonic() + self.seconds
        while time.monotonic() < end:
            time.sleep(0.02)
        self.mean_ = np.mean(y, axis=0)
        return self

    def predict(self, X):
        return np.tile(self.mean_, (len(X), 1)).reshape(len(X), -1)


def test_the_time_budget_stops_a_running_candidate(sample_rows, monkeypatch, caplog):
    # here, in this process (the search's workers stop theirs alike)
    family = tsp.CANDIDATES["BENCHMARK_ML"][:1] + [(tsp.Flatten, SlowRegressor)] + tsp.CANDIDATES["BENCHMARK_ML"][1:]
    monkeypatch.setitem(tsp.CANDIDATES, "BENCHMARK_ML", family)
    start = time.monotonic()
    with caplog.at_level(logging.WARNING, logger=tsp.LOGGER.name):
        best, everything = tsp.generate_tsp_models(sample_rows, [0, 1], [0], lookback_win=4, n_jobs=1,
                                                   total_execution_time=0.05, num_estimators=4,
                                                   execution_type="single_node_complete_search")
    # three seconds of budget: the slow candidate is stopped long before its thirty seconds
    assert time.monotonic() - start < 20
    assert [tsp._describe(p) for p, _ in everything][1] == "['Flatten', 'SlowRegressor']"
    assert np.isnan(everything[1][1]) and not np.isnan(everything[0][1]) and len(best) >= 1
    assert any("['Flatten', 'SlowRegressor']" in r.getMessage() and "time budget" in r.getMessage()
               for r in caplog.records if r.levelno == logging.WARNING), caplog.text


# A search with a budget, then a tracer (as a debugger or a coverage run sets one) and a call of a
# function already run often enough to be specialised. Run in a process of its own: a search that left
# the interpreter's flag of a pending asynchronous exception set hung such a call for good.
_TRACED_AFTER_A_SEARCH = """
import sys, time
import numpy as np, pandas as pd
from sklearn.base import BaseEstimator, RegressorMixin
from vornik_ts_libs.deps.zirv.time_series.utils import tsp_pipeline_collection as tsp

class Slow(BaseEstimator, RegressorMixin):
    def fit(self, X, y):
        end = time.monotonic() + 30
        while time.monotonic() < end:
            time.sleep(0.02)
        return self

    def predict(self, X):
        return np.zeros(len(X))

if sys.argv[2] == "stopped":
    tsp.CANDIDATES["BENCHMARK_ML"] = tsp.CANDIDATES["BENCHMARK_ML"][:1] + [(tsp.Flatten, Slow)]
rows = pd.read_csv(sys.argv[1])[["sensor_1", "sensor_2", "sensor_3"]].to_numpy()[:300]
# a budget no candidate reaches, or three seconds, which stops the slow one
budget = 0.05 if sys.argv[2] == "stopped" else 5.0
_, everything = tsp.generate_tsp_models(rows, [0, 1], [0], lookback_win=4, n_jobs=1, total_execution_time=budget,
                                        execution_type="single_node_complete_search")

def step(x):
    return x + 1

for _ in range(100):
    step(0)
calls = []
sys.settrace(lambda frame, event, arg: calls.append(frame.f_code.co_name))
step(0)
sys.settrace(None)
print(int(np.isnan([score for _, score in everything]).sum()), calls.count("step"))
"""


@pytest.mark.parametrize("search", ["finished", "stopped"])
def test_a_tracer_started_after_a_search_with_a_budget_runs(search, tmp_path):
    script = tmp_path / "traced.py"
    script.write_text(_TRACED_AFTER_A_SEARCH)
    done = subprocess.run([sys.executable, str(script), str(SAMPLE), search], capture_output=True, text=True,
                          timeout=120)
    assert done.returncode == 0, done.stderr
    # candidates the budget stopped, and the traced function's calls the tracer saw
    stopped, traced = map(int, done.stdout.split())
    assert (stopped >= 1 if search == "stopped" else stopped == 0) and traced == 1


@pytest.mark.parametrize("rows, sensors", [(1000, 3), (10000, 10), (50000, 20), (50000, 100)])
def test_tree_candidates_read_at_most_their_work_per_fit(rows, sensors):
    # windows of 50 lags of every sensor, every sensor a target: the sample's size keeps the candidates
    # as listed, larger data cuts the columns each split reads (to no fewer than their root) and then
    # the rows each tree reads
    columns = 50 * sensors
    for _, make in tsp.CANDIDATES["EXT_ML"]:
        listed = make()
        regressor = tsp.shaped(listed, rows, columns, sensors)
        if type(listed) not in tsp.TREE_WORK or rows == 1000:
            assert regressor is listed
            continue
        if regressor is listed:
            assert listed.n_estimators * rows * columns * sensors <= tsp.TREE_WORK[type(listed)]
            continue
        params = regressor.get_params()
        read = params["max_features"]
        used = params.get("max_samples") or rows * params.get("subsample", 1.0)
        work = regressor.n_estimators * used * read * sensors
        assert int(np.sqrt(columns)) <= read <= columns and tsp.MIN_TREE_ROWS <= used <= rows
        assert work <= tsp.TREE_WORK[type(listed)] * 1.01 or used == tsp.MIN_TREE_ROWS, (type(listed), params)
