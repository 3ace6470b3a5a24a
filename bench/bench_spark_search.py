"""A complete anomaly model search over 40 candidates: on this machine versus as Spark tasks.

    python bench/bench_spark_search.py [--rows N]
    python bench/bench_spark_search.py --master spark://HOST:7077


The search (``ZIRVPipeline.execute`` with "em_score") tries (no scaling, scaling) x (isolation
forests at 10 settings + local outlier factors at 10 settings) = 40 candidates. It runs in the
single-node mode with 1, 2 and 4 joblib workers, then in the Spark mode on local sessions of 2 and 4
worker threads (each session started before and stopped after its runs, its start timed apart).
Each configuration runs twice: the first Spark run also starts the Python workers.

The overhead per candidate is the worker-slot time not spent inside the candidates' own evaluations:
(k workers * wall time - sum of the candidates' own seconds) / 40, printed for the joblib runs too
(there it is mostly slots idling until the slowest candidate of each batch is done). The difference
of the wall times against as many joblib workers is printed as well.

With ``--master`` it measures instead what a Spark session costs an auto-ensemble fit (14 candidates,
442 rows) on that master: three fits on this machine, three fits that each start and stop a session of
their own (through ``SPARK_MASTER``), and three fits in one session started beforehand (its start timed
apart). Wall time (with the search's own share: the rest is the session's start and stop and the
refits here) and this process's CPU time are printed; the executors' CPU is not in the latter.
Set ``PYSPARK_PYTHON`` to an interpreter the executors can run that has this package installed.
"""
import argparse
import logging
import os
import sys
import time

import numpy as np
from sklearn.ensemble import IsolationForest
from sklearn.neighbors import LocalOutlierFactor
from sklearn.preprocessing import StandardScaler

from vornik_ts_libs.deps.zirv.pipeline.zirv_pipeline import ZIRVPipeline

GRID = {"iforest__n_estimators": [50, 100], "iforest__max_samples": [64, 128, 256, 512, 1024],
        "lof__n_neighbors": [5, 10, 15, 20, 25, 30, 40, 50, 60, 80]}


def data(rows):
    rng = np.random.default_rng(0)
    X = rng.normal(size=(rows, 8))
    X[rng.choice(rows, rows // 100, replace=False)] += 5.0
    return X


def search(X, mode, n_jobs):
    pipeline = ZIRVPipeline()
    pipeline.set_stages([[("skip_scale", None), ("scale", StandardScaler())],
                         [("iforest", IsolationForest(random_state=0)), ("lof", LocalOutlierFactor(novelty=True))]])
    pipeline.set_scoring("em_score")
    start = time.perf_counter()
    pipeline.execute(X, exectype=mode, n_jobs=n_jobs, param_grid=GRID, random_state=0, total_execution_time=60,
                     max_eval_time_minute=60)
    elapsed = time.perf_counter() - start
    results = pipeline.search_results_
    assert len(results) == 40 and all(r["error"] is None for r in results), "every candidate must be scored"
    return elapsed, sum(r["seconds"] for r in results), [round(r["score"], 12) for r in results]


def slot_overhead(run, workers):
    elapsed, own, _ = run
    return (workers * elapsed - own) / 40


def ensemble_fits(master):
    from pyspark.sql import SparkSession
    from sklearn.datasets import load_diabetes

    from vornik_ts_libs.zirv.estimators.regression.auto_ensemble_regressor import EnsembleRegressor

    X, y = load_diabetes(return_X_y=True)

    def fit(mode):
        wall, cpu = time.perf_counter(), time.process_time()
        model = EnsembleRegressor(execution_platform=mode, total_execution_time=10, random_state=0, n_jobs=1).fit(X, y)
        assert len(model.leaderboard_) == 14, "every candidate must be scored"
        return (time.perf_counter() - wall, time.process_time() - cpu, [r["mae"] for r in model.leaderboard_],
                model.search_seconds_)

    def show(label, runs, reference):
        assert all(r[2] == reference for r in runs), "every fit must rank the candidates alike"
        print(f"{label}: " + ", ".join(f"{w:.2f} s wall ({s:.2f} s searching) / {c:.2f} s CPU" for w, c, _, s in runs)
              + f" (mean wall {np.mean([r[0] for r in runs]) / here_wall:.1f}x this machine's)")

    here = [fit("single_node_complete_search") for _ in range(3)]
    here_wall = np.mean([r[0] for r in here])
    reference = here[0][2]
    show("this machine", here, reference)
    os.environ["SPARK_MASTER"] = master
    try:
        own = [fit("spark_node_complete_search") for _ in range(3)]
    finally:
        del os.environ["SPARK_MASTER"]
    show(f"a session of its own on {master} per fit", own, reference)
    started = time.perf_counter()
    session = SparkSession.builder.master(master).appName("bench").config("spark.ui.showConsoleProgress", "false") \
        .getOrCreate()
    session.sparkContext.setLogLevel("ERROR")
    start_seconds = time.perf_counter() - started
    try:
        shared = [fit("spark_node_complete_search") for _ in range(3)]
    finally:
        session.stop()
    print(f"session started beforehand on {master} in {start_seconds:.2f} s")
    show("fits in that one session", shared, reference)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rows", type=int, default=4000)
    parser.add_argument("--master", help="measure auto-ensemble fits on this Spark master instead")
    arguments = parser.parse_args()
    rows = arguments.rows
    logging.getLogger("py4j").setLevel(logging.WARNING)
    if arguments.master:
        ensemble_fits(arguments.master)
        return
    os.environ.setdefault("PYSPARK_PYTHON", sys.executable)
    X = data(rows)
    print(f"{rows} rows x 8 columns, 40 candidates, {os.cpu_count()} processors")

    single = {}
    for workers in (1, 2, 4):
        runs = [search(X, "single_node_complete_search", workers) for _ in range(2)]
        single[workers] = min(r[0] for r in runs)
        reference = runs[0][2]
        print(f"single node, {workers} joblib worker(s): {runs[0][0]:7.2f} s, {runs[1][0]:7.2f} s "
              f"(candidates' own time {runs[1][1]:.2f} s; slot time beyond it per candidate "
              f"{slot_overhead(runs[1], workers) * 1000:.0f} ms)")

    from pyspark.sql import SparkSession

    for workers in (2, 4):
        started = time.perf_counter()
        session = (SparkSession.builder.master(f"local[{workers}]").appName("bench")
                   .config("spark.ui.enabled", "false").config("spark.ui.showConsoleProgress", "false")
                   .getOrCreate())
        session.sparkContext.setLogLevel("ERROR")
        start_seconds = time.perf_counter() - started
        try:
            runs = [search(X, "spark_node_complete_search", 1) for _ in range(2)]
        finally:
            session.stop()
        assert all(r[2] == reference for r in runs), "the Spark search must score like the single-node one"
        best = min(r[0] for r in runs)
        print(f"Spark local[{workers}]: {runs[0][0]:7.2f} s, {runs[1][0]:7.2f} s (session start {start_seconds:.2f} s; "
              f"candidates' own time {runs[1][1]:.2f} s); Spark overhead per candidate "
              f"{slot_overhead(runs[1], workers) * 1000:.0f} ms; wall time {best - single[workers]:+.2f} s "
              f"against {workers} joblib workers")


if __name__ == "__main__":
    main()
