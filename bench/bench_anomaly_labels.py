"""Do the anomaly job's labels match its scores? Ranking and labelling of every family on labelled series.

    OMP_NUM_THREADS=1 OPENBLAS_NUM_THREADS=1 MKL_NUM_THREADS=1 python bench/bench_anomaly_labels.py [--detail]

Needs the series generator ``timeeval-gutentag`` (imported as ``gutenTAG``), which is not a dependency
of the library: install it for the benchmark only, keeping the installed numpy, scipy, pandas and
scikit-learn, and uninstall it before running the test suite again (its dependency neurokit2 installs
a top-level ``tests`` package that hides the repository's ``tests`` from worker processes), e.g.

    python -m pip freeze | grep -iE '^(numpy|scipy|pandas|scikit-learn)==' > /tmp/keep.txt
    python -m pip install -c /tmp/keep.txt timeeval-gutentag
    python bench/bench_anomaly_labels.py
    python -m pip uninstall -y timeeval-GutenTAG neurokit2

The labelled set: seven two-channel sine series (period 40 rows) from the generator, each with one anomaly kind planted
in channel 0 (spikes, level shift, variance burst, frequency change, pattern change, flat stretch,
amplitude change); one pair of channels whose linear relationship breaks; and the bundled sensor
sample (examples/data/sensors.csv) with spikes and a level shift planted. In Stream mode the first
40 % of each series is clean and trains the detector, the last 60 % is scored; in Batch mode (the job's
execution mode of that name, with prediction type "BATCH") the whole series, anomalies and all,
trains the detector and its training rows are scored (the window family's runner makes the rows
stationary first there, as it does in the job). Per mode and per family (the job's runners
with their defaults: "Chi-Square" scoring, scoring_threshold 10, observation_window 10; "IID" for
the relationship family, which accepts nothing else) and per series it reports the ROC-AUC of the
scores, the best F1 over all thresholds of the same scores, the F1 of the family's own labels, and
the share of rows flagged against the true anomalous share, next to scikit-learn's IsolationForest
(contamination="auto") on the same windows. The families read windows of 8 rows, or with --lookback
the given number or, "auto", the look-back the anomaly job chooses for each series' training rows.
CPU seconds are the process's own (one BLAS thread when the variables above are set), wall seconds
beside them.
"""
import argparse
import contextlib
import io
import pathlib
import time

import numpy as np
import pandas as pd
from sklearn.ensemble import IsolationForest
from sklearn.metrics import f1_score, precision_recall_curve, roc_auc_score

from vornik_ts_libs.deps.zirv.time_series import anomaly_job_runner as ajr
from vornik_ts_libs.deps.zirv.time_series.utils import types as t
from vornik_ts_libs.deps.zirv.time_series.utils.detection_pipeline import WindowFlattener

ROOT = pathlib.Path(__file__).resolve().parent.parent
LENGTH = 1500
TRAIN_SHARE = 0.4
LOOKBACK = 8
SEED = 11

# name -> (anomaly kinds of the generator, length of each stretch, start rows within the test tail)
GENERATED = {
    "spikes": ([{"kind": "extremum", "min": False, "local": False}], 1, [700, 820, 960, 1100, 1230, 1380]),
    "level shift": ([{"kind": "mean", "offset": 0.6}], 60, [800, 1200]),
    "variance": ([{"kind": "variance", "variance": 0.3}], 50, [800, 1200]),
    "frequency": ([{"kind": "frequency", "frequency_factor": 2.0}], 80, [800, 1200]),
    "pattern": ([{"kind": "pattern", "sinusoid_k": 10.0}], 80, [800, 1200]),
    "flat": ([{"kind": "platform", "value": 0.0}], 60, [800, 1200]),
    "amplitude": ([{"kind": "amplitude", "amplitude_factor": 2.0}], 80, [800, 1200]),
}


def generated_series():
    from gutenTAG import GutenTAG

    configs = []
    for name, (kinds, length, starts) in GENERATED.items():
        configs.append({
            "name": name, "length": LENGTH, "channels": 2, "semi-supervised": False, "supervised": False,
            "base-oscillation": {"kind": "sine", "frequency": 2.5, "amplitude": 1.0, "variance": 0.05},
            "anomalies": [{"exact-position": s, "length": length, "channel": 0, "kinds": kinds} for s in starts]})
    generator = GutenTAG(seed=SEED)
    generator.load_config_dict({"timeseries": configs})
    with contextlib.redirect_stderr(io.StringIO()):  # its progress bars
        made = generator.generate(return_timeseries=True)
    for series in made:
        frame = series.timeseries
        yield series.name, frame[["value-0", "value-1"]].to_numpy(), frame["is_anomaly"].to_numpy().astype(bool)


def relationship_series():
    rng = np.random.default_rng(SEED)
    steps = np.arange(LENGTH)
    driver = np.sin(2 * np.pi * steps / 50) + 0.3 * np.sin(2 * np.pi * steps / 17) + rng.normal(0, 0.05, LENGTH)
    follower = 0.8 * driver + rng.normal(0, 0.05, LENGTH)
    truth = np.zeros(LENGTH, bool)
    for start in (850, 1250):
        stretch = slice(start, start + 60)
        follower[stretch] = -0.8 * driver[stretch] + rng.normal(0, 0.05, 60)  # each channel usual on its own
        truth[stretch] = True
    return "relationship", np.column_stack([follower, driver]), truth


def sample_series():
    values = pd.read_csv(ROOT / "examples" / "data" / "sensors.csv").iloc[:, 1:3].to_numpy(dtype=float)
    values = values.copy()
    truth = np.zeros(len(values), bool)
    spread = values[:, 0].std()
    for row in (520, 640, 760, 900):
        values[row, 0] += 4 * spread
        truth[row] = True
    values[800:840, 0] += 1.5 * spread
    truth[800:840] = True
    return "sensor sample", values, truth


MODES = ("Stream", "Batch")


def frames(values, mode):
    """(training rows, scored rows, first scored row) of the mode: in Batch mode the whole series is both."""
    n = len(values)
    times = pd.date_range("2026-01-01", periods=n, freq="1min").strftime("%Y-%m-%d %H:%M:%S")
    frame = pd.DataFrame({"Time": times, "c0": values[:, 0], "c1": values[:, 1]})
    if mode == "Batch":
        return frame.copy(), frame.copy(), 0
    split = int(n * TRAIN_SHARE)
    return frame.iloc[:split].copy(), frame.iloc[split:].copy(), split


FEATURES = ["c0", "c1"]
COMMON = dict(lookback_win=LOOKBACK, observation_window=10, scoring_threshold=10)


def job_lookback(train):
    """The look-back the anomaly job chooses ("auto") for these training rows."""
    seen = {}

    def runner(**kwargs):
        seen["lookback"] = kwargs["lookback_win"]
        return {"error": "look-back only"}

    saved = ajr.run_timeseries_windowad
    ajr.run_timeseries_windowad = runner
    try:
        ajr.anomaly_job_runner_wrapper(train.copy(), t.AnomalyExecutionModeType.BATCH, feature_columns=FEATURES,
                                       target_columns=FEATURES, time_column="Time", lookback_win="auto",
                                       algorithm_type=t.AnomalyAlgorithmType.WINDOWAD, n_jobs=1)
    finally:
        ajr.run_timeseries_windowad = saved
    return int(seen["lookback"])


def run_family(family, train, test, mode):
    kind = t.AnomalyScoringPredictionType.BATCH if mode == "Batch" else t.AnomalyScoringPredictionType.RECENT
    if family in ("PREDAD", "DEEPRESID"):
        train = train.assign(Time=pd.to_datetime(train["Time"]))
        test = test.assign(Time=pd.to_datetime(test["Time"]))
        return ajr.run_timeseries_deepresid(
            train, test, FEATURES, FEATURES, "Time", num_estimators=1 if family == "PREDAD" else 5,
            dag_type=t.TSPDAGType.BENCHMARK_ML, n_jobs=1, execution_type="single_node_complete_search",
            scoring_method=t.AnomalyScoringAlgorithmType.CHISQUARE, anomaly_prediction_type=kind, **COMMON)
    if family == "WINDOWAD":
        return ajr.run_timeseries_windowad(train, test, "Time", FEATURES, FEATURES, prediction_type=kind,
                                           scoring_method=t.AnomalyScoringAlgorithmType.CHISQUARE, **COMMON)
    if family == "RELATIONSHIPAD":
        return ajr.run_timeseries_relationshipAD(train, test, FEATURES, ["c0"], "Time", prediction_type=kind,
                                                 scoring_method=t.AnomalyScoringAlgorithmType.IID, **COMMON)
    return ajr.run_timeseries_reconstructAD(train, test, FEATURES, FEATURES, "Time", prediction_type=kind,
                                            scoring_method=t.AnomalyScoringAlgorithmType.CHISQUARE, **COMMON)


def peer(values, split, mode):
    """scikit-learn's IsolationForest with contamination="auto" on the same flattened windows: fitted on
    the training windows, in Batch mode all of them, which it then rates."""
    windows = WindowFlattener(lookback_win=LOOKBACK).transform(values)
    first = LOOKBACK - 1  # windows[i] ends at row first + i
    if mode == "Batch":
        model = IsolationForest(contamination="auto", random_state=0).fit(windows)
        return -model.score_samples(windows), model.predict(windows) == -1
    model = IsolationForest(contamination="auto", random_state=0).fit(windows[: split - first])
    test = windows[split - first:]
    return -model.score_samples(test), model.predict(test) == -1


def measures(scores, flagged, truth):
    scores = np.nan_to_num(np.asarray(scores, dtype=float), nan=-np.inf)
    finite = np.isfinite(scores)
    scores = np.where(finite, scores, scores[finite].min() - 1 if finite.any() else 0.0)
    precision, recall, _ = precision_recall_curve(truth, scores)
    best = np.nanmax(np.where(precision + recall > 0, 2 * precision * recall / (precision + recall + 1e-300), 0))
    return {"auc": roc_auc_score(truth, scores), "best_f1": best, "own_f1": f1_score(truth, flagged, zero_division=0),
            "flagged": flagged.mean(), "true": truth.mean()}


def record_rows(record, n_test):
    """Scores (largest over the columns) and labels of the test rows the record scored."""
    scores = np.asarray(record["anomaly_score"], dtype=float).reshape(len(record["predictions"]), -1)
    labels = np.asarray(record["predictions"], dtype=float).reshape(len(record["predictions"]), -1)
    scores, labels = scores[-n_test:], labels[-n_test:]  # the contextual case puts training rows first
    with np.errstate(all="ignore"):
        top = np.where(np.isnan(scores).all(axis=1), np.nan, np.nanmax(np.where(np.isnan(scores), -np.inf, scores), axis=1))
    return top, (labels == -1).any(axis=1)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--detail", action="store_true", help="print every series, not only the means")
    parser.add_argument("--lookback", default=str(LOOKBACK),
                        help='look-back of the families, or "auto": the one the anomaly job chooses per series')
    parser.add_argument("--families", nargs="*",
                        default=["WINDOWAD", "RELATIONSHIPAD", "RECONSTRUCTAD", "PREDAD", "DEEPRESID"])
    parser.add_argument("--modes", nargs="*", choices=MODES, default=list(MODES))
    args = parser.parse_args()
    series = list(generated_series()) + [relationship_series(), sample_series()]
    for mode in args.modes:
        report(mode, series, args.families, args.detail, args.lookback)


def report(mode, series, families, detail, lookback):
    results = {name: [] for name in families + ["IsolationForest(auto)"]}
    costs = {name: [0.0, 0.0] for name in results}
    for label, values, truth in series:
        train, test, split = frames(values, mode)
        test_truth = truth[split:]
        COMMON["lookback_win"] = job_lookback(train) if lookback == "auto" else int(lookback)
        if detail:
            print(f"{mode} {label}: look-back {COMMON['lookback_win']}")
        for family in families:
            cpu, wall = time.process_time(), time.perf_counter()
            with contextlib.redirect_stdout(io.StringIO()):
                record = run_family(family, train.copy(), test.copy(), mode)
            costs[family][0] += time.process_time() - cpu
            costs[family][1] += time.perf_counter() - wall
            scores, flagged = record_rows(record, len(test))
            n = len(scores)
            results[family].append((label, measures(scores, flagged, test_truth[len(test) - n:])))
        cpu, wall = time.process_time(), time.perf_counter()
        scores, flagged = peer(values, split, mode)
        costs["IsolationForest(auto)"][0] += time.process_time() - cpu
        costs["IsolationForest(auto)"][1] += time.perf_counter() - wall
        results["IsolationForest(auto)"].append((label, measures(scores, flagged, test_truth[len(test_truth) - len(scores):])))

    header = f"{'family':22} {'ROC-AUC':>8} {'best-F1':>8} {'own-F1':>8} {'gap':>6} {'flagged':>8} {'true':>6} " \
             f"{'x true':>7} {'CPU s':>7} {'wall s':>7}"
    if detail:
        for family, rows in results.items():
            print(f"\n{mode} mode: {family}")
            for label, m in rows:
                print(f"  {label:20} {m['auc']:8.3f} {m['best_f1']:8.3f} {m['own_f1']:8.3f} "
                      f"{m['best_f1'] - m['own_f1']:6.3f} {m['flagged']:8.3f} {m['true']:6.3f}")
    scored = f"last {1 - TRAIN_SHARE:.0%} scored" if mode == "Stream" else "every row trains and is scored"
    print(f"\n{mode} mode: means over {len(series)} series ({LENGTH} rows each, {scored}, look-back {lookback})")
    print(header)
    for family, rows in results.items():
        mean = {key: np.mean([m[key] for _, m in rows]) for key in rows[0][1]}
        print(f"{family:22} {mean['auc']:8.3f} {mean['best_f1']:8.3f} {mean['own_f1']:8.3f} "
              f"{mean['best_f1'] - mean['own_f1']:6.3f} {mean['flagged']:8.3f} {mean['true']:6.3f} "
              f"{mean['flagged'] / mean['true']:7.2f} {costs[family][0]:7.1f} {costs[family][1]:7.1f}")


if __name__ == "__main__":
    main()
