"""The "spark_node_*" modes of the three model searches run their candidates as Spark tasks.

Each search in each Spark mode is compared with its single-node twin on the same data, seeds and a
budget large enough for every candidate; then failures, budgets and the fallback without pyspark.
"""
import logging
import os
import subprocess
import sys
import textwrap
import threading
import time

import numpy as np
import pandas as pd
import pytest
from sklearn.datasets import load_diabetes, load_wine
from sklearn.decomposition import PCA
from sklearn.ensemble import IsolationForest
from sklearn.linear_model import Ridge
from sklearn.neighbors import LocalOutlierFactor
from sklearn.preprocessing import StandardScaler

import vornik_ts_libs.deps.zirv.time_series.utils.tsp_pipeline_collection as tsp
import vornik_ts_libs.zirv.estimators.regression.auto_ensemble_regressor as auto_ensemble
from vornik_ts_libs.deps.zirv.pipeline.zirv_pipeline import ZIRVPipeline
from vornik_ts_libs.deps.zirv.utils import spark_search
from vornik_ts_libs.deps.zirv.utils.spark_search import DONE, FAILED, NOT_RUN, run_candidates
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
    from pyspark import cloudpickle

    cloudpickle.register_pickle_by_value(sys.modules[__name__])
    yield
    cloudpickle.unregister_pickle_by_value(sys.modules[__name__])


def test_lost_worker_counts_as_failed_and_is_logged(spark, by_value, caplog):
    with caplog.at_level(logging.WARNING, logger=spark_search.LOGGER.name):
        outcomes = run_candidates(spark, crash_or_double, [1, "crash", 3], 10)
    assert [o.status for o in outcomes] == [DONE, FAILED, DONE] and [outcomes[0].value, outcomes[2].value] == [10, 30]
    assert outcomes[1].spark_error and "Python worker exited unexpectedly" in outcomes[1].error
    assert any(r.getMessage().startswith("candidate 'crash' failed: Spark task failed") for r in caplog.records)


def test_hung_task_is_cancelled_after_its_timeout(spark, by_value, monkeypatch, caplog):
    # The budget leaves the two quick candidates ample time to start and finish on a loaded machine; the
    # hung one gets the budget plus the grace, then is cancelled long before its sleep would end.
    budget, grace = 8.0, 1.0
    monkeypatch.setattr(spark_search, "TASK_GRACE_SECONDS", grace)
    started = time.monotonic()
    with caplog.at_level(logging.WARNING, logger=spark_search.LOGGER.name):
        outcomes = run_candidates(spark, sleep_or_double, ["hang", 2, 4], 10, deadline=time.monotonic() + budget,
                                  candidate_limit=0.5)
    waited = time.monotonic() - started
    assert [o.status for o in outcomes] == [FAILED, DONE, DONE] and outcomes[1].value == 20
    assert outcomes[0].spark_error and "no result within" in outcomes[0].error
    assert budget <= waited < 60
    assert any(r.getMessage().startswith("candidate 'hang' failed: Spark task gave no result within")
               for r in caplog.records)
    # the session is still usable: the cancelled job left no stuck slot behind
    assert [o.value for o in run_candidates(spark, sleep_or_double, [1, 2, 3], 1)] == [1, 2, 3]


# ---- budgets ---------------------------------------------------------------------------------------
def test_budget_stops_starting_candidates(spark, by_value):
    # two slots: the first two candidates start at once and outlast the budget, the rest never start
    started = time.monotonic()
    outcomes = run_candidates(spark, sleep_or_double, [4.5] * 6, 1, deadline=time.monotonic() + 4.0)
    assert [o.status for o in outcomes] == [DONE, DONE] + [NOT_RUN] * 4
    assert time.monotonic() - started < 4.5 + 10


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
