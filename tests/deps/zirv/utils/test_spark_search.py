"""The "spark_node_*" modes of the three model searches run their candidates as Spark tasks.

Each search in each Spark mode is compared with its single-node twin on the same data, seeds and a
budget large enough for every candidate; then failures, budgets, task slots and the fallback without
pyspark.
"""
import logging
import os
import re
import socket
import subprocess
import sys
import textwrap
import threading
import time

import numpy as np
import pandas as pd
import pytest
from joblib import Parallel, delayed
from sklearn.datasets import load_diabetes, load_wine
from sklearn.decomposition import PCA
from sklearn.ensemble import IsolationForest
from sklearn.linear_model import LinearRegression, Ridge
from sklearn.neighbors import LocalOutlierFactor
from sklearn.preprocessing import StandardScaler

import vornik_ts_libs.deps.zirv.time_series.utils.tsp_pipeline_collection as tsp
import vornik_ts_libs.zirv.estimators.regression.auto_ensemble_regressor as auto_ensemble
from vornik_ts_libs.deps.zirv.pipeline.zirv_pipeline import ZIRVPipeline
from vornik_ts_libs.deps.zirv.time_series import anomaly_job_runner as ajr
from vornik_ts_libs.deps.zirv.time_series.utils.types import AnomalyAlgorithmType, AnomalyExecutionModeType
from vornik_ts_libs.deps.zirv.utils import spark_search
from vornik_ts_libs.deps.zirv.utils.spark_search import DONE, FAILED, NOT_RUN, executor_failure, run_candidates
from vornik_ts_libs.zirv.estimators.regression.auto_ensemble_regressor import EnsembleRegressor
from vornik_ts_libs.zirv.transformers.preprocessing.ts_transformer import Flatten

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))))
SPARK_MODES = ["spark_node_random_search", "spark_node_complete_search"]


def twin(mode):
    return mode.replace("spark_node", "single_node")


@pytest.fixture(scope="module")
def diabetes():
    X, y = load_diabetes(return_X_y=True)
    return X[:240], y[:240]


@pytest.fixture(scope="module")
def wine():
    # the wine measurements, scaled; the search ranks outlier detectors on them without labels
    return StandardScaler().fit_transform(load_wine().data)


@pytest.fixture(scope="module")
def sensors():
    frame = pd.read_csv(os.path.join(ROOT, "examples", "data", "sensors.csv"))
    return frame[["sensor_1", "sensor_2", "sensor_3"]].to_numpy()[:300]


# ---- each search against its single-node twin ---------------------------------------------------
@pytest.mark.parametrize("mode", SPARK_MODES)
def test_ensemble_regressor_matches_single_node(spark, diabetes, mode, caplog):
    X, y = diabetes
    settings = dict(total_execution_time=10, execution_time_per_pipeline=10, n_leaders_for_ensemble=3,
                    n_estimators_for_pred_interval=4, ensemble_type="stacked", random_state=3, n_jobs=1)
    here = EnsembleRegressor(execution_platform=twin(mode), **settings).fit(X, y)
    with caplog.at_level(logging.INFO):
        there = EnsembleRegressor(execution_platform=mode, **settings).fit(X, y)
    assert "pyspark cannot be imported" not in caplog.text
    assert len(there.leaderboard_) == 14
    assert [(r["name"], r["mae"]) for r in there.leaderboard_] == [(r["name"], r["mae"]) for r in here.leaderboard_]
    assert [name for name, _ in there.leaders_] == [name for name, _ in here.leaders_]
    np.testing.assert_array_equal(there.predict(X), here.predict(X))
    np.testing.assert_array_equal(there.predict_proba(X[:20]), here.predict_proba(X[:20]))


def anomaly_search(stages):
    search = ZIRVPipeline()
    search.set_stages(stages)
    search.set_scoring("em_score")
    return search


def detector_stages():
    return [[("skip_scale", None), ("scale", StandardScaler())],
            [("iforest", IsolationForest(n_estimators=40, random_state=0)),
             ("lof", LocalOutlierFactor(novelty=True))]]


@pytest.mark.parametrize("mode", SPARK_MODES)
def test_anomaly_search_matches_single_node(spark, wine, mode):
    grid = {"lof__n_neighbors": [5, 15, 30], "iforest__max_samples": [32, 64]}
    kwargs = dict(param_grid=grid, num_option_per_pipeline=2, random_state=0, n_jobs=1)
    here = anomaly_search(detector_stages())
    best_here, score_here = here.execute(wine, exectype=twin(mode), **kwargs)
    there = anomaly_search(detector_stages())
    best_there, score_there = there.execute(wine, exectype=mode, **kwargs)

    def table(search):
        return [("+".join(n for n, _ in r["pipeline"].steps), r["params"], r["score"]) for r in search.search_results_]

    assert len(there.search_results_) == (10 if mode.endswith("complete_search") else 8)
    assert table(there) == table(here)
    assert score_there == score_here and best_there.get_params().keys() == best_here.get_params().keys()
    assert [n for n, _ in best_there.steps] == [n for n, _ in best_here.steps]
    np.testing.assert_array_equal(best_there.predict(wine), best_here.predict(wine))


@pytest.mark.filterwarnings("ignore::sklearn.exceptions.ConvergenceWarning")  # linear candidates on the sample
@pytest.mark.parametrize("mode", SPARK_MODES)
def test_forecasting_search_matches_single_node(spark, sensors, mode):
    # the STATS family mixes the compiled window steps, so the fitted winners that come back from the
    # tasks prove that those classes pickle across processes
    kwargs = dict(feature_columns=[0, 1, 2], target_columns=[0, 1], lookback_win=6, dag_type="STATS",
                  total_execution_time=10, num_estimators=2)
    best_here, all_here = tsp.generate_tsp_models(sensors, execution_type=twin(mode), **kwargs)
    best_there, all_there = tsp.generate_tsp_models(sensors, execution_type=mode, **kwargs)
    assert [p.steps[0][0] for p, _ in all_there] == [p.steps[0][0] for p, _ in all_here]
    assert [s for _, s in all_there] == [s for _, s in all_here] and not np.isnan([s for _, s in all_there]).any()
    assert [s for _, s in best_there] == [s for _, s in best_here]
    for (fitted_there, _), (fitted_here, _) in zip(best_there, best_here):
        np.testing.assert_array_equal(fitted_there.predict(sensors, prediction_type="sliding"),
                                      fitted_here.predict(sensors, prediction_type="sliding"))


# ---- failing candidates --------------------------------------------------------------------------
def test_ensemble_candidate_raising_in_its_task_is_skipped(spark, diabetes, monkeypatch):
    X, y = diabetes
    pool = auto_ensemble._candidate_pool

    def with_a_broken_one(granularity, n_jobs):
        return [("broken", Ridge(alpha="not a number"), True)] + pool(granularity, n_jobs)

    monkeypatch.setattr(auto_ensemble, "_candidate_pool", with_a_broken_one)
    settings = dict(total_execution_time=10, dag_granularity="tiny", n_leaders_for_ensemble=2,
                    n_estimators_for_pred_interval=0, random_state=0, n_jobs=1)
    there = EnsembleRegressor(execution_platform="spark_node_complete_search", **settings).fit(X, y)
    here = EnsembleRegressor(execution_platform="single_node_complete_search", **settings).fit(X, y)
    assert [r["name"] for r in there.leaderboard_] == [r["name"] for r in here.leaderboard_]
    assert "broken" not in [r["name"] for r in there.leaderboard_] and len(there.leaderboard_) == 4


def test_anomaly_search_candidate_raising_in_its_task_is_logged_and_ranked_out(spark, wine, caplog):
    # PCA cannot keep more components than the 13 columns: that candidate raises inside its task
    stages = [[("pca", PCA(n_components=40)), ("skip_pca", None)],
              [("iforest", IsolationForest(n_estimators=40, random_state=0))]]
    with caplog.at_level(logging.WARNING):
        best, score = anomaly_search(stages).execute(wine, exectype="spark_node_complete_search", random_state=0)
    failed = [r for r in caplog.records if "failed" in r.getMessage()]
    assert len(failed) == 1 and "pca+iforest" in failed[0].getMessage() and "n_components" in failed[0].getMessage()
    assert [n for n, _ in best.steps] == ["iforest"] and np.isfinite(score)


def test_forecasting_candidate_raising_in_its_task_keeps_a_nan_score(spark, sensors, monkeypatch, caplog):
    family = [(Flatten, lambda: Ridge(alpha="not a number"))] + tsp.CANDIDATES["BENCHMARK_ML"]
    monkeypatch.setitem(tsp.CANDIDATES, "BENCHMARK_ML", family)
    with caplog.at_level(logging.INFO, logger=tsp.LOGGER.name):
        best, everything = tsp.generate_tsp_models(sensors, [0, 1], [0], lookback_win=4, total_execution_time=10,
                                                   execution_type="spark_node_complete_search", num_estimators=5)
    scores = [s for _, s in everything]
    assert np.isnan(scores[0]) and not np.isnan(scores[1:]).any()
    assert len(best) == 3
    assert any("candidate ['Flatten', 'Ridge'] failed" in r.getMessage() and "alpha" in r.getMessage()
               for r in caplog.records)


# Helpers of the tests below run inside Spark's Python workers, which cannot import this test module:
# cloudpickle carries them by value.
def crash_or_double(candidate, shared):
    if candidate == "crash":
        os._exit(3)  # a worker lost without a Python exception
    return candidate * shared


def sleep_or_double(candidate, shared):
    if candidate == "hang":
        time.sleep(120)
    elif isinstance(candidate, float):
        time.sleep(candidate)
    return candidate * shared


@pytest.fixture
def by_value():
    # for Spark's workers and for joblib's worker processes alike
    import cloudpickle
    from pyspark import cloudpickle as spark_cloudpickle

    for pickler in (spark_cloudpickle, cloudpickle):
        pickler.register_pickle_by_value(sys.modules[__name__])
    yield
    for pickler in (spark_cloudpickle, cloudpickle):
        pickler.unregister_pickle_by_value(sys.modules[__name__])


def test_lost_worker_counts_as_failed_and_is_logged(spark, by_value, caplog):
    with caplog.at_level(logging.WARNING, logger=spark_search.LOGGER.name):
        outcomes = run_candidates(spark, crash_or_double, [1, "crash", 3], 10)
    assert [o.status for o in outcomes] == [DONE, FAILED, DONE] and [outcomes[0].value, outcomes[2].value] == [10, 30]
    assert outcomes[1].spark_error and "Python worker exited unexpectedly" in outcomes[1].error
    assert any(r.getMessage().startswith("candidate 'crash' failed: Spark task failed") for r in caplog.records)
    assert executor_failure(outcomes) is None  # the others were evaluated
    # lost on other tasks (their ids differ in Spark's text), both candidates failed the same way
    both = run_candidates(spark, crash_or_double, ["crash", "crash"], 10)
    assert executor_failure(both).startswith("the Spark executors failed all 2 candidates that ran, the same way: "
                                             "Spark task failed: ")
    assert "Python worker exited unexpectedly" in executor_failure(both)


def test_hung_task_is_cancelled_after_its_timeout(spark, by_value, monkeypatch, caplog):
    # The budget leaves the two quick candidates ample time to start and finish on a loaded machine; the
    # hung one gets the budget plus the grace, then is cancelled long before its sleep would end.
    budget, grace = 8.0, 1.0
    monkeypatch.setattr(spark_search, "TASK_GRACE_SECONDS", grace)
    # A hung task that was not cancelled would end its sleep and count as done.
    with caplog.at_level(logging.WARNING, logger=spark_search.LOGGER.name):
        outcomes = run_candidates(spark, sleep_or_double, ["hang", 2, 4], 10, deadline=time.monotonic() + budget,
                                  candidate_limit=0.5)
    assert [o.status for o in outcomes] == [FAILED, DONE, DONE] and outcomes[1].value == 20
    assert outcomes[0].spark_error and "no result within" in outcomes[0].error
    assert any(r.getMessage().startswith("candidate 'hang' failed: Spark task gave no result within")
               for r in caplog.records)
    # the session is still usable: the cancelled job left no stuck slot behind
    assert [o.value for o in run_candidates(spark, sleep_or_double, [1, 2, 3], 1)] == [1, 2, 3]


@pytest.fixture
def executors_without_the_package(spark, tmp_path, monkeypatch):
    """Spark's Python workers run an interpreter that cannot import this package, as on executors where
    it is not installed (a start-up hook hides it from the import system)."""
    hook = tmp_path / "hook"
    hook.mkdir()
    (hook / "sitecustomize.py").write_text(textwrap.dedent("""
        import sys

        class HidePackage:
            def find_spec(self, name, path=None, target=None):
                if name.split(".")[0] == "vornik_ts_libs":
                    raise ModuleNotFoundError(f"No module named {name!r}", name=name)

        sys.meta_path.insert(0, HidePackage())
    """))
    python = tmp_path / "python"
    python.write_text(f'#!/bin/sh\nPYTHONPATH="{hook}${{PYTHONPATH:+:$PYTHONPATH}}" exec "{sys.executable}" "$@"\n')
    python.chmod(0o755)
    monkeypatch.setattr(spark.sparkContext, "pythonExec", str(python))


def ensemble_search(data):
    X, y = data["diabetes"]
    EnsembleRegressor(execution_platform="spark_node_complete_search", dag_granularity="tiny",
                      n_estimators_for_pred_interval=0, n_jobs=1).fit(X, y)


def detector_search(data):
    anomaly_search(detector_stages()).execute(data["wine"], exectype="spark_node_complete_search", random_state=0)


def forecasting_search(data):
    tsp.generate_tsp_models(data["sensors"], [0, 1], [0], lookback_win=4, execution_type="spark_node_complete_search")


@pytest.mark.parametrize("search, candidates, refusal", [
    (ensemble_search, 4, "No candidate regressor could be fitted: "),
    (detector_search, 4, "No candidate pipeline could be scored: "),
    (forecasting_search, 3, "No forecasting pipeline could be rated: "),
], ids=["ensemble", "anomaly", "forecasting"])
def test_executors_that_cannot_import_the_package_are_named_as_the_cause(
        executors_without_the_package, diabetes, wine, sensors, search, candidates, refusal, caplog):
    with caplog.at_level(logging.WARNING), pytest.raises(RuntimeError) as refused:
        search({"diabetes": diabetes, "wine": wine, "sensors": sensors})
    cause = "ModuleNotFoundError: No module named 'vornik_ts_libs'"
    assert str(refused.value).startswith(
        f"{refusal}the Spark executors failed all {candidates} candidates that ran, the same way: Spark task "
        f"failed: PythonException: An exception was thrown from the Python worker: {cause}. Install the missing "
        "package for the Python interpreter the executors run")
    # every failed candidate is logged once, with the cause
    failures = [r.getMessage() for r in caplog.records if " failed: " in r.getMessage()]
    assert len(failures) == candidates and all(cause in m for m in failures), failures


# ---- budgets ---------------------------------------------------------------------------------------
def test_budget_stops_starting_candidates(spark, by_value):
    # two slots: the first two candidates start at once and outlast the budget, the rest never start
    outcomes = run_candidates(spark, sleep_or_double, [4.5] * 6, 1, deadline=time.monotonic() + 4.0)
    assert [o.status for o in outcomes] == [DONE, DONE] + [NOT_RUN] * 4


def test_task_started_after_the_budget_does_not_run(spark, by_value):
    # a task that waited in the queue past the budget (here: the budget is gone when it starts) refuses
    outcomes = run_candidates(spark, sleep_or_double, [1, 2], 1, deadline=time.monotonic() + 0.001)
    assert [o.status for o in outcomes] == [NOT_RUN, NOT_RUN]


def test_budget_stops_each_search_early(spark, diabetes, wine, sensors, caplog):
    X, y = diabetes
    ensemble = EnsembleRegressor(execution_platform="spark_node_complete_search", total_execution_time=0.0001,
                                 n_estimators_for_pred_interval=0, n_jobs=1).fit(X, y)
    assert 1 <= len(ensemble.leaderboard_) <= 3

    search = anomaly_search(detector_stages())
    with caplog.at_level(logging.INFO):
        search.execute(wine, exectype="spark_node_complete_search", total_execution_time=0.0001, random_state=0,
                       param_grid={"lof__n_neighbors": [5, 15, 30]})
    assert 1 <= len(search.search_results_) <= 3
    assert "search time budget of 0.0001 minutes used up after" in caplog.text

    _, everything = tsp.generate_tsp_models(sensors, [0, 1], [0], lookback_win=4, dag_type="EXT_ML",
                                            total_execution_time=0.0001,
                                            execution_type="spark_node_complete_search")
    scores = np.array([s for _, s in everything])
    assert np.isnan(scores).sum() >= 4 and len(scores) == 6


def batch_search_reference(candidates, shared, n_jobs, deadline):
    """The forecasting search on this machine as it was: the deadline checked before each batch of n_jobs."""
    workers = max(1, len(candidates) if n_jobs is None or n_jobs < 0 else int(n_jobs))
    results = []
    with Parallel(n_jobs=min(workers, len(candidates))) as parallel:
        for start in range(0, len(candidates), workers):
            batch = candidates[start:start + workers]
            if time.monotonic() >= deadline:
                results.extend((pipeline, np.nan, None) for pipeline in batch)
                continue
            results.extend(parallel(delayed(tsp._evaluate)(p, shared) for p in batch))
    return results


def random_walks():
    return np.cumsum(np.random.default_rng(7).normal(size=(220, 3)), axis=0)


@pytest.mark.parametrize("family, n_jobs, data, targets", [
    ("STATS", 1, "sensors", [0, 1]),
    ("EXT_ML", 2, "sensors", [2]),
    ("BENCHMARK_ML", 3, "walks", [0]),
    ("TS_DL", 2, "walks", [1, 2]),
], ids=["stats-1-job", "ext-ml-2-jobs", "benchmark-3-jobs", "ts-dl-2-jobs"])
@pytest.mark.filterwarnings("ignore::sklearn.exceptions.ConvergenceWarning")  # linear candidates on the sample
def test_forecasting_search_here_rates_as_the_batch_reading(sensors, monkeypatch, family, n_jobs, data, targets):
    X = sensors if data == "sensors" else random_walks()
    kwargs = dict(feature_columns=[0, 1, 2], target_columns=targets, lookback_win=5, dag_type=family, n_jobs=n_jobs,
                  total_execution_time=10, num_estimators=3, execution_type="single_node_random_search")
    best, everything = tsp.generate_tsp_models(X, **kwargs)
    monkeypatch.setattr(tsp, "_search_here", batch_search_reference)
    best_then, everything_then = tsp.generate_tsp_models(X, **kwargs)
    assert [p.steps[-1][0] for p, _ in everything] == [p.steps[-1][0] for p, _ in everything_then]
    assert [s for _, s in everything] == [s for _, s in everything_then] and np.isfinite([s for _, s in everything]).all()
    assert [(p.steps[-1][0], s) for p, s in best] == [(p.steps[-1][0], s) for p, s in best_then]


PARENT = os.getpid()


class SlowToArrive(LinearRegression):
    """A regressor whose copy takes 2 s to reach another process, as on a worker that starts late."""

    def __setstate__(self, state):
        if os.getpid() != PARENT:
            time.sleep(2.0)
        super().__setstate__(state)


def test_forecasting_search_here_starts_no_candidate_after_its_budget(sensors, by_value, monkeypatch):
    # three workers take the three candidates at once; the last two reach theirs after the budget
    family = [(Flatten, LinearRegression), (Flatten, SlowToArrive), (Flatten, SlowToArrive)]
    monkeypatch.setitem(tsp.CANDIDATES, "BENCHMARK_ML", family)
    _, everything = tsp.generate_tsp_models(sensors, [0, 1], [0], lookback_win=4, total_execution_time=0.5 / 60,
                                            execution_type="single_node_complete_search", n_jobs=3)
    scores = [s for _, s in everything]
    assert np.isfinite(scores[0]) and np.isnan(scores[1:]).all(), scores


@pytest.mark.parametrize("mode", ["single_node_complete_search", "spark_node_complete_search"])
def test_forecasting_search_rates_its_first_candidate_when_the_budget_is_gone(spark, sensors, mode):
    _, everything = tsp.generate_tsp_models(sensors, [0, 1], [0], lookback_win=4, total_execution_time=1e-9,
                                            execution_type=mode, n_jobs=2)
    scores = [s for _, s in everything]
    assert np.isfinite(scores[0]) and np.isnan(scores[1:]).all(), scores


def test_prediction_job_on_spark_with_its_budget_gone_builds_on_the_first_pipeline(spark, sensors):
    frame = pd.DataFrame(sensors, columns=["a", "b", "c"])
    frame.insert(0, "Time", pd.date_range("2026-01-01", periods=len(frame), freq="1min").strftime("%Y-%m-%d %H:%M:%S"))
    record = ajr.anomaly_job_runner_wrapper(frame, AnomalyExecutionModeType.STREAM, 0.3, ["a", "b"], ["a"], "Time",
                                            algorithm_type=AnomalyAlgorithmType.DEEPRESID, lookback_win=4, n_jobs=1,
                                            total_execution_time=1e-9, execution_type="spark_node_complete_search")
    assert "error" not in record, record
    assert (record["num_pipelines_explored"], record["num_pipelines_finished"]) == (3, 1)


# ---- task slots ----------------------------------------------------------------------------------

class FakeContext:
    """The part of a Spark context the search uses, with candidates run on threads here in the process:
    a subclass says which executors Spark's status store lists (``executors``) and runs each task
    (``run``)."""

    def executors(self):
        """(id, cores) of every executor the status store lists, the driver included."""
        raise NotImplementedError

    @property
    def _jsc(self):
        context = self

        class Executor:
            def __init__(self, name, cores):
                self.id = lambda: name
                self.totalCores = lambda: cores

        class Executors(list):
            def size(self):
                return len(self)

            def apply(self, i):
                return self[i]

        class Store:
            def executorList(self, active_only):
                return Executors([Executor(name, cores) for name, cores in context.executors()])

        class JavaContext:
            def statusStore(self):
                return Store()

        return type("Gateway", (), {"sc": lambda self: JavaContext()})()

    def getConf(self):
        return {"spark.task.cpus": "1"}

    def broadcast(self, value):
        return type("Broadcast", (), {"value": value, "unpersist": lambda self, blocking=False: None})()

    def setJobGroup(self, *args, **kwargs):
        pass

    def cancelJobGroup(self, group):
        pass

    def parallelize(self, items, slices):
        context = self

        class Tasks:
            def map(self, task):
                return type("Mapped", (), {"collect": lambda self: [context.run(task, items[0])]})()

        return Tasks()


class GrowingCluster(FakeContext):
    """A Spark context whose two executors of two cores each register once the first candidate runs.

    "parallelism": ``defaultParallelism`` follows the registered cores, as when it is not configured
    (2 before any executor registers). "status": it stays at a configured 2, and only Spark's list of
    executors shows the four cores.
    """

    master = "spark://head:7077"

    def __init__(self, reads):
        self.reads = reads
        self.registered = threading.Event()
        self.lock = threading.Lock()
        self.running = self.most = 0

    @property
    def defaultParallelism(self):
        return 4 if self.reads == "parallelism" and self.registered.is_set() else 2

    def executors(self):
        if self.reads != "status":
            raise RuntimeError("no status store in this Spark")
        joined = [("0", 2), ("1", 2)] if self.registered.is_set() else []
        return [("driver", 0)] + joined  # the driver runs no task in a cluster

    def run(self, task, item):
        self.registered.set()
        with self.lock:
            self.running += 1
            self.most = max(self.most, self.running)
        try:
            return task(item)
        finally:
            with self.lock:
                self.running -= 1


@pytest.mark.parametrize("reads", ["parallelism", "status"])
def test_candidates_fill_the_slots_of_executors_that_register_after_the_start(reads, caplog):
    cluster = GrowingCluster(reads)
    four_at_once = threading.Event()

    def evaluate(candidate, shared):
        if cluster.running >= 4:
            four_at_once.set()
        four_at_once.wait(10)
        return candidate * shared

    session = type("Session", (), {"sparkContext": cluster})()
    with caplog.at_level(logging.WARNING, logger=spark_search.LOGGER.name):
        outcomes = run_candidates(session, evaluate, list(range(8)), 10)
    assert [o.value for o in outcomes] == [10 * i for i in range(8)]
    assert cluster.most == 4 and four_at_once.is_set()
    # a store that cannot be read is said once, though it was read at every submission and watch
    unreadable = [r.getMessage() for r in caplog.records if "cannot be read" in r.getMessage()]
    assert unreadable == ([] if reads == "status" else [
        "The executors of the Spark application on master spark://head:7077 cannot be read (RuntimeError: no status "
        "store in this Spark): the search runs as many candidates at once as defaultParallelism says, and a cluster "
        "that loses every executor is noticed only by the tasks' time-outs."])


def test_slots_of_a_local_session_come_from_its_executors(spark):
    # with its parallelism configured below its cores, the cores of the running session's executor count
    low = type("LowParallelism", (), {"defaultParallelism": 1, "_jsc": spark.sparkContext._jsc,
                                      "getConf": lambda self: spark.sparkContext.getConf()})()
    assert spark_search._task_slots(low, spark_search._executor_list(low)) == 2


def test_executor_list_reads_a_running_session(spark):
    # Spark's status store is its internal API: this fails on a release that moves or changes it, which
    # would leave the task slots to defaultParallelism and the lost-cluster watch blind.
    assert spark_search._executor_list(spark.sparkContext) == [("driver", 2)]  # local[2]


# ---- without pyspark ------------------------------------------------------------------------------
def test_without_pyspark_each_search_runs_here_and_says_so_once(diabetes, wine, sensors, monkeypatch, caplog):
    for name in ("pyspark", "pyspark.sql"):
        monkeypatch.setitem(sys.modules, name, None)
    X, y = diabetes
    settings = dict(total_execution_time=10, dag_granularity="tiny", n_leaders_for_ensemble=2,
                    n_estimators_for_pred_interval=0, random_state=0, n_jobs=1)
    with caplog.at_level(logging.INFO):
        there = EnsembleRegressor(execution_platform="spark_node_random_search", **settings).fit(X, y)
        search = anomaly_search(detector_stages())
        search.execute(wine, exectype="spark_node_complete_search", random_state=0)
        tsp.generate_tsp_models(sensors, [0, 1], [0], lookback_win=4, total_execution_time=10,
                                execution_type="spark_node_complete_search")
    here = EnsembleRegressor(execution_platform="single_node_random_search", **settings).fit(X, y)
    assert [r["name"] for r in there.leaderboard_] == [r["name"] for r in here.leaderboard_]
    lines = [r.getMessage() for r in caplog.records if "pyspark cannot be imported" in r.getMessage()]
    assert lines == [
        "spark_node_random_search: pyspark cannot be imported; the candidates are evaluated on this machine's "
        "processes.",
        "spark_node_complete_search: pyspark cannot be imported; the candidates are evaluated on this machine's "
        "processes.",
        "spark_node_complete_search: pyspark cannot be imported; the candidates are evaluated on this machine's "
        "processes.",
    ]


def test_search_from_another_thread_joins_the_running_session_and_leaves_it_running(spark, diabetes, caplog):
    X, y = diabetes
    done = {}

    def fit():
        done["model"] = EnsembleRegressor(execution_platform="spark_node_complete_search", dag_granularity="tiny",
                                          n_estimators_for_pred_interval=0, n_jobs=1).fit(X, y)

    with caplog.at_level(logging.INFO):
        thread = threading.Thread(target=fit)
        thread.start()
        thread.join(120)
    assert len(done["model"].leaderboard_) == 4
    assert "started Spark session" not in caplog.text
    assert spark.sparkContext.parallelize([1, 2]).count() == 2  # not stopped by the search


# ---- a session of the search's own -----------------------------------------------------------------
def test_search_starts_and_stops_its_own_session_on_the_configured_master():
    # A fresh interpreter: no active session there, so the search starts one on SPARK_MASTER and stops it.
    script = textwrap.dedent("""
        import logging
        import numpy as np
        from pyspark.sql import SparkSession
        from vornik_ts_libs.zirv.estimators.regression.auto_ensemble_regressor import EnsembleRegressor
        logging.basicConfig(level=logging.INFO, format="%(message)s")
        logging.getLogger("py4j").setLevel(logging.WARNING)
        rng = np.random.default_rng(0)
        X = rng.normal(size=(80, 3))
        y = X @ [1.0, -2.0, 0.5]
        model = EnsembleRegressor(dag_granularity="tiny", n_estimators_for_pred_interval=0, random_state=0,
                                  n_jobs=1).fit(X, y)
        print("leaders", len(model.leaders_), "error", float(np.abs(model.predict(X) - y).mean()) < 0.5)
        print("active after", SparkSession.getActiveSession())
    """)
    env = dict(os.environ, SPARK_MASTER="local[1]", SPARK_LOCAL_IP="127.0.0.1")
    env.pop("PYSPARK_PYTHON", None)
    run = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=300, env=env)
    assert run.returncode == 0, run.stderr[-3000:]
    assert "leaders 4 error True" in run.stdout and "active after None" in run.stdout
    assert "spark_node_random_search: started Spark session on master local[1] for this search." in run.stderr


LOOPBACK_DRIVER = {"spark.driver.host": "127.0.0.1", "spark.driver.bindAddress": "127.0.0.1"}
OWN_SESSION_SETTINGS = {
    "local-nothing-configured": ({}, "local[*]", {}, {"spark.ui.enabled": "false", **LOOPBACK_DRIVER}),
    "cluster-master": ({}, "spark://head:7077", {}, {"spark.ui.enabled": "false"}),
    "ui-asked-for": ({"spark.ui.enabled": "true"}, "local[2]", {}, LOOPBACK_DRIVER),
    "driver-host-configured": ({"spark.driver.host": "10.0.0.5"}, "local[2]", {}, {"spark.ui.enabled": "false"}),
    "bind-address-configured": ({"spark.driver.bindAddress": "0.0.0.0"}, "local", {}, {"spark.ui.enabled": "false"}),
    "local-ip-in-environment": ({}, "local[2]", {"SPARK_LOCAL_IP": "10.0.0.5"}, {"spark.ui.enabled": "false"}),
}


@pytest.mark.parametrize("configured, master, environ, expected", OWN_SESSION_SETTINGS.values(),
                         ids=OWN_SESSION_SETTINGS.keys())
def test_own_session_settings_add_only_what_the_configuration_leaves_open(configured, master, environ, expected):
    assert spark_search._own_session_settings(configured, master, environ) == expected


@pytest.mark.parametrize("submit_args, ui", [(None, "false"), ("--conf spark.ui.enabled=true pyspark-shell", "true")],
                         ids=["default", "ui-asked-for"])
def test_own_local_session_listens_on_loopback_only(submit_args, ui):
    # Every socket the session's JVM listens on, read from /proc: before, the driver and block manager
    # listened on the external address and the web UI on all interfaces.
    script = textwrap.dedent("""
        import os
        from vornik_ts_libs.deps.zirv.utils import spark_search

        def parent_of(pid):
            try:
                with open(f"/proc/{pid}/stat") as stat:
                    return stat.read().rsplit(") ", 1)[1].split()[1]
            except OSError:  # the process ended since /proc was listed
                return None

        def open_files(pid):
            try:
                return os.listdir(f"/proc/{pid}/fd")
            except OSError:
                return []

        def listening_addresses():
            children = [pid for pid in os.listdir("/proc") if pid.isdigit() and parent_of(pid) == str(os.getpid())]
            sockets = set()
            for pid in children:
                for fd in open_files(pid):
                    try:
                        target = os.readlink(f"/proc/{pid}/fd/{fd}")
                    except OSError:
                        continue
                    if target.startswith("socket:["):
                        sockets.add(target[8:-1])
            found = []
            for table in ("tcp", "tcp6"):
                for line in open(f"/proc/net/{table}").read().splitlines()[1:]:
                    fields = line.split()
                    if fields[3] == "0A" and fields[9] in sockets:
                        found.append(fields[1].split(":")[0])
            return found

        with spark_search.search_session("spark_node_random_search") as session:
            session.sparkContext.setLogLevel("ERROR")
            addresses = listening_addresses()
            print("ui", session.sparkContext.getConf().get("spark.ui.enabled"))
            print("listening", len(addresses))
            # 127.0.0.1 as IPv4, or IPv4-mapped in an IPv6 table
            print("elsewhere", len([a for a in addresses if a not in ("0100007F", "0000000000000000FFFF00000100007F")]))
    """)
    env = dict(os.environ, SPARK_MASTER="local[1]")
    env.pop("SPARK_LOCAL_IP", None)
    env.pop("PYSPARK_SUBMIT_ARGS", None)
    if submit_args:
        env["PYSPARK_SUBMIT_ARGS"] = submit_args
    run = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=300, env=env)
    assert run.returncode == 0, run.stderr[-3000:]
    lines = run.stdout.splitlines()
    assert f"ui {ui}" in lines
    listening = next(line for line in lines if line.startswith("listening"))
    assert int(listening.split()[1]) >= 2  # driver and block manager at least
    # a UI the caller asks for listens where Spark puts it; the driver and block manager stay on loopback
    assert f"elsewhere {0 if ui == 'false' else 1}" in lines


def test_search_that_cannot_start_spark_says_why():
    script = textwrap.dedent("""
        import numpy as np
        from vornik_ts_libs.zirv.estimators.regression.auto_ensemble_regressor import EnsembleRegressor
        try:
            EnsembleRegressor(dag_granularity="tiny").fit(np.ones((10, 2)), np.arange(10.0))
        except RuntimeError as exc:
            print("refused:", exc)
    """)
    env = dict(os.environ, JAVA_HOME="/nonexistent-java-home")
    run = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=300, env=env)
    assert run.returncode == 0, run.stderr[-3000:]
    assert "refused: spark_node_random_search: could not start a Spark session for the search" in run.stdout
    assert "Java 17 or newer" in run.stdout


def test_search_on_a_master_it_cannot_use_is_refused_at_once_naming_it(listening_port):
    # One fresh interpreter (no active session there) tries each master in turn through SPARK_MASTER.
    # Before, Spark itself tried the trailing slash for 21 s and the silent listener for over a minute,
    # and raised long Java traces.
    script = textwrap.dedent("""
        import os, sys, time
        from vornik_ts_libs.deps.zirv.utils import spark_search
        for master in sys.argv[1:]:
            os.environ["SPARK_MASTER"] = master
            started = time.monotonic()
            try:
                with spark_search.search_session("spark_node_random_search"):
                    print("started on", master)
            except RuntimeError as exc:
                print("refused:", exc)
            print("seconds", time.monotonic() - started)
    """)
    silent = f"spark://127.0.0.1:{listening_port}"  # takes connections and never says a word
    refusals = {
        "spark://127.0.0.1:1": "All masters are unresponsive (127.0.0.1:1: Connection refused). Start the master, "
                               "or name one that runs in SPARK_MASTER or spark.master",
        "spark://127.0.0.1:1/": "'127.0.0.1:1/' is not HOST:PORT with a port from 1 to 65535; a standalone master is "
                                "named spark://HOST:PORT (several as spark://HOST1:PORT1,HOST2:PORT2), with nothing "
                                "after the port. Correct the master in SPARK_MASTER",
        silent: f"All masters are unresponsive (127.0.0.1:{listening_port}: it took the connection but gave no "
                "answer within 10 s). Start the master, or name one that runs in SPARK_MASTER or spark.master",
    }
    env = dict(os.environ, SPARK_LOCAL_IP="127.0.0.1")
    env.pop("SPARK_MASTER", None)
    run = subprocess.run([sys.executable, "-c", script, *refusals], capture_output=True, text=True, timeout=300,
                         env=env)
    assert run.returncode == 0, run.stderr[-3000:]
    lines = run.stdout.splitlines()
    answers = [line for line in lines if not line.startswith("seconds")]
    seconds = [float(line.split()[1]) for line in lines if line.startswith("seconds")]
    assert answers == [f"refused: spark_node_random_search: could not start a Spark session for the search on the "
                       f"master {master}: {text}; the single_node modes run without Spark." for master, text in
                       refusals.items()]
    # Spark's own attempts take from 20 s to over a minute; the first refusal includes the JVM's start
    assert len(seconds) == 3 and max(seconds) < 45 and seconds[1] < 5, seconds


MASTER_URLS = {
    "one": ("spark://head:7077", [("head", 7077)]),
    "several": ("spark://head-1.example:7077,10.0.0.2:7078", [("head-1.example", 7077), ("10.0.0.2", 7078)]),
    "ipv6": ("spark://[::1]:7077", [("::1", 7077)]),
    "not-standalone": ("local[2]", []),
    "trailing-slash": ("spark://head:7077/", "'head:7077/' is not HOST:PORT"),
    "path": ("spark://head:7077/cluster", "'head:7077/cluster' is not HOST:PORT"),
    "no-port": ("spark://head", "'head' is not HOST:PORT"),
    "port-zero": ("spark://head:0", "'head:0' is not HOST:PORT with a port from 1 to 65535"),
    "port-too-large": ("spark://head:70000", "'head:70000' is not HOST:PORT"),
    "empty-second": ("spark://head:7077,", "'' is not HOST:PORT"),
    "space-after-comma": ("spark://h1:7077, h2:7077", "' h2:7077' is not HOST:PORT"),
    "user": ("spark://me@head:7077", "'me@head:7077' is not HOST:PORT"),
}


@pytest.mark.parametrize("master, expected", MASTER_URLS.values(), ids=MASTER_URLS.keys())
def test_standalone_master_url_is_read_as_spark_reads_it(master, expected):
    if isinstance(expected, list):
        assert spark_search._standalone_masters(master) == expected
    else:
        with pytest.raises(ValueError, match=re.escape(expected)):
            spark_search._standalone_masters(master)


@pytest.fixture
def loopback_listener(request):
    """A loopback port whose listener, on each connection, reads what comes and then closes it
    ("closes") or answers in another protocol ("http")."""
    behaviour = request.param
    server = socket.socket()
    server.bind(("127.0.0.1", 0))
    server.listen()
    server.settimeout(0.2)
    done = threading.Event()

    def serve():
        while not done.is_set():
            try:
                connection, _ = server.accept()
            except socket.timeout:
                continue
            with connection:
                connection.recv(4096)
                if behaviour == "http":
                    connection.sendall(b"HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n")

    thread = threading.Thread(target=serve, daemon=True)
    thread.start()
    yield server.getsockname()[1]
    done.set()
    thread.join(5)
    server.close()


@pytest.mark.parametrize("loopback_listener, reason", [
    ("closes", "it took the connection and closed it without an answer"),
    ("http", "it answered, but not as a Spark master"),
], ids=["closes", "other-protocol"], indirect=["loopback_listener"])
def test_master_probe_refuses_a_listener_that_is_no_spark_master(loopback_listener, reason):
    master = f"spark://127.0.0.1:{loopback_listener}"
    assert spark_search._unresponsive_masters(master, converse=True) == f"127.0.0.1:{loopback_listener}: {reason}"
    assert spark_search._unresponsive_masters(master) is None  # it does take connections


def test_master_probe_is_answered_by_sparks_rpc_server(spark, listening_port, monkeypatch):
    # The driver of the test session runs the same RPC server as a standalone master.
    monkeypatch.setattr(spark_search, "MASTER_ANSWER_SECONDS", 1.0)
    port = int(spark.sparkContext.getConf().get("spark.driver.port"))
    assert spark_search._unresponsive_masters(f"spark://127.0.0.1:{port}", converse=True) is None
    # several masters: one that answers is enough; none answering names each
    assert spark_search._unresponsive_masters(f"spark://127.0.0.1:1,127.0.0.1:{port}", converse=True) is None
    assert spark_search._unresponsive_masters(f"spark://127.0.0.1:1,127.0.0.1:{listening_port}", converse=True) == (
        f"127.0.0.1:1: Connection refused; 127.0.0.1:{listening_port}: it took the connection but gave no answer "
        "within 1 s")
    # the server is unharmed: the session still runs jobs
    assert spark.sparkContext.parallelize(range(4), 2).sum() == 6


@pytest.mark.parametrize("configured, plain", [
    ({}, True),
    ({"spark.authenticate": "true"}, False),
    ({"spark.authenticate": "false"}, True),
    ({"spark.ssl.enabled": "true"}, True),  # Spark keeps RPC out of the TLS every other service takes
    ({"spark.ssl.rpc.enabled": "TRUE"}, False),
], ids=["nothing", "authenticated", "not-authenticated", "tls-but-not-for-rpc", "tls-for-rpc"])
def test_master_is_asked_the_probe_only_where_it_answers_in_the_clear(configured, plain):
    # an authenticating or TLS master drops a plain request: taking the connection must do for it
    assert spark_search._plain_rpc(configured) is plain


# ---- a cluster lost mid-search ---------------------------------------------------------------------
class LostCluster(FakeContext):
    """A Spark context on a standalone master whose two executors are gone once the first candidate runs
    (master and workers stopped): the status store lists the driver alone, and no task ever answers."""

    defaultParallelism = 2

    def __init__(self, master):
        self.master = master
        self.stopped = threading.Event()
        self.release = threading.Event()  # lets the hung tasks end once the test is over

    def executors(self):
        return [("driver", 0)] + ([] if self.stopped.is_set() else [("0", 1), ("1", 1)])

    def run(self, task, item):
        self.stopped.set()
        self.release.wait(60)
        raise RuntimeError("SparkContext was shut down")


@pytest.fixture
def listening_port():
    with socket.socket() as listener:
        listener.bind(("127.0.0.1", 0))
        listener.listen()
        yield listener.getsockname()[1]


@pytest.mark.parametrize("master_answers", [False, True], ids=["master-gone", "master-answers"])
def test_lost_cluster_ends_the_search_naming_the_master(listening_port, monkeypatch, master_answers):
    # With the master gone the search ends at once; with a master that still answers, once it has started
    # no executor within EXECUTOR_LOSS_SECONDS. Either way long before the budget and the tasks' time.
    monkeypatch.setattr(spark_search, "EXECUTOR_LOSS_SECONDS", 3.0)
    monkeypatch.setattr(spark_search, "TASK_GRACE_SECONDS", 1.0)
    port = listening_port if master_answers else 1  # nothing listens on port 1 of loopback
    cluster = LostCluster(f"spark://127.0.0.1:{port}")
    session = type("Session", (), {"sparkContext": cluster})()
    started = time.monotonic()
    try:
        with pytest.raises(spark_search.SparkClusterLost) as lost:
            run_candidates(session, lambda candidate, shared: candidate, list(range(30)), 1,
                           deadline=time.monotonic() + 40)
    finally:
        cluster.release.set()
    seconds = time.monotonic() - started
    text = str(lost.value)
    assert text.startswith(f"The Spark cluster of the master spark://127.0.0.1:{port} is lost: the application has ")
    assert "with 2 candidates running and 28 not started" in text
    if master_answers:
        assert "had no executors for 3 s and the master started none in their place" in text
        assert 3.0 <= seconds < 20
    else:
        assert f"no master answers (All masters are unresponsive: 127.0.0.1:1: Connection refused)" in text
        assert seconds < 10
