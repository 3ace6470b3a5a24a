"""Do the anomaly job's labels match its scores? Ranking and labelling of every family on labelled series.

    OMP_NUM_THREADS=1 OPENBLAS_NUM_THREADS=1 MKL_NUM_THREADS=1 python bench/bench_anomaly_labels.py [--detail]

The series generator ``timeeval-gutentag`` (imported as ``gutenTAG``) adds seven series when it is
installed; it is not a dependency of the library: install it for the benchmark only, keeping the
installed numpy, scipy, pandas and scikit-learn, and uninstall it before running the test suite again
(its dependency neurokit2 installs a top-level ``tests`` package that hides the repository's ``tests``
from worker processes), e.g.

    python -m pip freeze | grep -iE '^(numpy|scipy|pandas|scikit-learn)==' > /tmp/keep.txt
    python -m pip install -c /tmp/keep.txt timeeval-gutentag
    python bench/bench_anomaly_labels.py
    python -m pip uninstall -y timeeval-GutenTAG neurokit2

The labelled set (1500 rows a series): five multi-sensor series this script makes, of the kinds sensor
and server data hold (a pump rig whose valve faults change three of four sensors over long stretches,
37 % of the rows; a fault planted in the first 40 % and twice later; one-row spikes, 0.4 % of the
rows; slow drifts; a daily cycle of requests and latency with usual bursts, an outage and a surge);
one pair of channels whose linear relationship breaks; the bundled sensor sample
(examples/data/sensors.csv), its own four events marked, with spikes and a level shift planted; and,
with the generator, seven two-channel sine series (period 40 rows), each with one anomaly kind planted in channel 0 (spikes,
level shift, variance burst, frequency change, pattern change, flat stretch, amplitude change). In
Stream mode the first 40 % of each series trains the detector, the last 60 % is scored; in Batch mode
(the job's execution mode of that name, with prediction type "BATCH") the whole series, anomalies
and all, trains the detector and its training rows are scored (the window family's runner makes the
rows stationary first there, as it does in the job). Per mode and per family (the job's runners with
their defaults: "Chi-Square" scoring, scoring_threshold 10, observation_window 10; "IID" for the
relationship family, which accepts nothing else) and per series it reports the ROC-AUC of the scores,
the best F1 over all thresholds of the same scores, the F1 of the family's own labels, the share of
rows flagged against the true anomalous share (the median ratio, and on how many series it lies
within 0.5 to 2), and the most rows labelled about a one-row anomaly, next to scikit-learn's
IsolationForest on the same windows, labelling as it does itself (contamination="auto") and by
flagging the 10 % of the scored windows it rates highest (whose mean F1 every row shows, "IF10%-F1").
The families read windows of 8 rows, or with --lookback the given number or, "auto", the look-back
the anomaly job chooses for each series' training rows; the reconstruction family uses the job's
default model, or with --reconstruction CNN the convolutional one. CPU seconds are the process's own
(one BLAS thread when the variables above are set), wall seconds beside them.

With --data DIR the labelled series of a folder join the generated ones (with --data-only they
replace them), read and scored by the same machinery, and their means are reported apart from the
generated series' means. The folder holds, per series, NAME.csv (a "Time" column and one column per
sensor, every one taken as feature and target by every family, the relationship family too, whose
target on the generated series is their first channel) and NAME.labels.csv (one "label" column, 1 for an
anomalous row, one line per data row); its rows are read in file order and given regular one-minute
time stamps. Each series needs anomalous and usual rows among the rows Stream mode scores. The
protocol those series are read by (every family, both modes, the job's own look-back):

    OMP_NUM_THREADS=1 OPENBLAS_NUM_THREADS=1 MKL_NUM_THREADS=1 \
        python bench/bench_anomaly_labels.py --data ../shared/data/anomaly-dev --lookback auto --detail

Long series (tens of thousands of rows) take most of the time: --families, --modes and --series
split the work into processes run side by side.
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
    """The generator's series, when it is installed (see the module notes)."""
    try:
        from gutenTAG import GutenTAG
    except ImportError:
        print("(gutenTAG is not installed: its seven series are left out)")
        return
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


def cycles(steps, period, phases, gains):
    return np.column_stack([g * np.sin(2 * np.pi * steps / period + p) for p, g in zip(phases, gains)])


def ar_noise(rng, rows, columns, sd=0.15, phi=0.6):
    """Autocorrelated sensor noise: AR(1) with coefficient ``phi``."""
    shocks = rng.normal(0, sd, (rows, columns))
    for row in range(1, rows):
        shocks[row] += phi * shocks[row - 1]
    return shocks


def sensor_series():
    """Multi-sensor series of the kinds real sensor and server data hold, each with its own seed."""
    steps = np.arange(LENGTH)

    # a pump rig: four sensors of one cycle; valve faults change the gains and levels of three of
    # them over long stretches (37 % of the rows, 61 % of the Stream mode's scored rows)
    rng = np.random.default_rng(SEED + 1)
    base = cycles(steps, 60, (0.0, 0.6, 1.3, 2.0), (1.0, 0.8, 1.2, 0.5))
    values, truth = base + ar_noise(rng, LENGTH, 4), np.zeros(LENGTH, bool)
    for start, end in ((700, 1000), (1150, 1400)):
        rows = slice(start, end)
        values[rows, 0] += -0.4 * base[rows, 0] + 0.4
        values[rows, 1] += 0.3 * base[rows, 1]
        values[rows, 2] += ar_noise(rng, end - start, 1, sd=0.2)[:, 0]
        truth[rows] = True
    yield "valve faults", values, truth

    # a fault in the first 40 % (Stream mode's training rows) and the same fault twice later: a
    # sensor's level jumps and its neighbour stops following it
    rng = np.random.default_rng(SEED + 2)
    base = cycles(steps, 50, (0.0, 0.4, 2.2), (1.0, 1.0, 0.7))
    values, truth = base + ar_noise(rng, LENGTH, 3), np.zeros(LENGTH, bool)
    for start in (250, 900, 1250):
        rows = slice(start, start + 80)
        values[rows, 0] += 1.2
        values[rows, 1] = -base[rows, 1] + ar_noise(rng, 80, 1)[:, 0]
        truth[rows] = True
    yield "fault in training", values, truth

    # one-row spikes on one sensor at a time (0.4 % of the rows)
    rng = np.random.default_rng(SEED + 3)
    values, truth = cycles(steps, 40, (0.0, 0.9, 1.7), (1.0, 0.7, 1.3)) + ar_noise(rng, LENGTH, 3), np.zeros(LENGTH, bool)
    for k, row in enumerate((300, 520, 760, 1010, 1180, 1390)):
        values[row, k % 3] += (-1) ** k * 4.0
        truth[row] = True
    yield "one-row spikes", values, truth

    # slow drifts: a sensor's level creeps away over 150-200 rows and is then set right
    rng = np.random.default_rng(SEED + 4)
    values, truth = cycles(steps, 45, (0.0, 1.1), (1.0, 0.8)) + ar_noise(rng, LENGTH, 2), np.zeros(LENGTH, bool)
    for column, start, end, height in ((0, 800, 1000, 1.5), (1, 1200, 1350, -1.2)):
        values[start:end, column] += np.linspace(0.0, height, end - start)
        truth[start + (end - start) // 3:end] = True  # the first third is within the noise
    yield "slow drifts", values, truth

    # server traffic: a daily cycle (144 rows of ten minutes) of requests and latency with short
    # usual bursts of heavy traffic; an outage and a surge off the daily pattern are the anomalies
    rng = np.random.default_rng(SEED + 5)
    daily = 1.0 + 0.6 * np.sin(2 * np.pi * steps / 144)
    requests = 100 * daily * np.exp(rng.normal(0, 0.08, LENGTH))
    for start in rng.choice(LENGTH - 6, 25, replace=False):
        requests[start:start + rng.integers(2, 6)] *= 1.4
    truth = np.zeros(LENGTH, bool)
    requests[820:850] *= 0.15
    requests[1200:1240] *= 2.2
    truth[820:850] = truth[1200:1240] = True
    latency = 20 + 0.08 * requests + rng.normal(0, 1.0, LENGTH)
    latency[820:850] += 25  # the outage: requests time out
    yield "traffic", np.column_stack([requests, latency]), truth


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
    # the sample's own events: a spike and a drop in sensor 1, sensor 1 frozen, sensor 2 shifted
    for start, end in ((620, 621), (700, 712), (845, 846), (900, 910)):
        truth[start:end] = True
    spread = values[:, 0].std()
    for row in (520, 640, 760, 900):
        values[row, 0] += 4 * spread
        truth[row] = True
    values[800:840, 0] += 1.5 * spread
    truth[800:840] = True
    return "sensor sample", values, truth


def data_series(folder):
    """The labelled series of ``folder`` (see the module notes), in name order."""
    folder = pathlib.Path(folder)
    if not folder.is_dir():
        raise ValueError(f"--data {folder}: no such folder. Give a folder of NAME.csv and NAME.labels.csv files.")
    found = []
    for labels_path in sorted(folder.glob("*.labels.csv")):
        name = labels_path.name[: -len(".labels.csv")]
        data_path = folder / f"{name}.csv"
        if not data_path.is_file():
            raise ValueError(f"--data {folder}: {labels_path.name} has no {data_path.name} beside it.")
        data, labels = pd.read_csv(data_path), pd.read_csv(labels_path)
        if "Time" not in data.columns or data.shape[1] < 2:
            raise ValueError(f"--data {folder}: {data_path.name} needs a 'Time' column and at least one sensor "
                             f"column; its columns are {list(data.columns)}.")
        if "label" not in labels.columns:
            raise ValueError(f"--data {folder}: {labels_path.name} needs a 'label' column; its columns are "
                             f"{list(labels.columns)}.")
        if len(labels) != len(data):
            raise ValueError(f"--data {folder}: {labels_path.name} has {len(labels)} rows, {data_path.name} has "
                             f"{len(data)}: give one label per data row.")
        sensors = data.drop(columns="Time")
        try:
            values = sensors.to_numpy(dtype=float)
        except ValueError:
            raise ValueError(f"--data {folder}: {data_path.name} holds values that are not numbers in its sensor "
                             f"columns {list(sensors.columns)}.") from None
        if not np.isfinite(values).all():
            raise ValueError(f"--data {folder}: {data_path.name} holds missing or infinite values; fill or drop "
                             "those rows.")
        truth = labels["label"].to_numpy()
        if not np.isin(truth, (0, 1)).all():
            raise ValueError(f"--data {folder}: {labels_path.name} holds labels other than 0 and 1.")
        truth = truth.astype(bool)
        scored = truth[int(len(truth) * TRAIN_SHARE):]
        if scored.all() or not scored.any():
            raise ValueError(f"--data {folder}: {name} needs anomalous and usual rows among the last "
                             f"{1 - TRAIN_SHARE:.0%} of its rows (the rows Stream mode scores), or no ROC-AUC exists.")
        found.append((name, values, truth))
    if not found:
        raise ValueError(f"--data {folder}: the folder holds no NAME.labels.csv file.")
    return found


MODES = ("Stream", "Batch")


def frames(values, mode):
    """(training rows, scored rows, first scored row) of the mode: in Batch mode the whole series is both."""
    n = len(values)
    times = pd.date_range("2026-01-01", periods=n, freq="1min").strftime("%Y-%m-%d %H:%M:%S")
    frame = pd.DataFrame({"Time": times, **{f"c{k}": values[:, k] for k in range(values.shape[1])}})
    if mode == "Batch":
        return frame.copy(), frame.copy(), 0
    split = int(n * TRAIN_SHARE)
    return frame.iloc[:split].copy(), frame.iloc[split:].copy(), split


def features(frame):
    return [name for name in frame.columns if name != "Time"]


COMMON = dict(lookback_win=LOOKBACK, observation_window=10, scoring_threshold=10)
# the reconstruction family's model (its anomaly_estimator); the job's default unless --reconstruction names another
RECONSTRUCTION = "DNN_AE"


def job_lookback(train):
    """The look-back the anomaly job chooses ("auto") for these training rows."""
    seen = {}

    def runner(**kwargs):
        seen["lookback"] = kwargs["lookback_win"]
        return {"error": "look-back only"}

    saved = ajr.run_timeseries_windowad
    ajr.run_timeseries_windowad = runner
    try:
        ajr.anomaly_job_runner_wrapper(train.copy(), t.AnomalyExecutionModeType.BATCH, feature_columns=features(train),
                                       target_columns=features(train), time_column="Time", lookback_win="auto",
                                       algorithm_type=t.AnomalyAlgorithmType.WINDOWAD, n_jobs=1)
    finally:
        ajr.run_timeseries_windowad = saved
    return int(seen["lookback"])


def run_family(family, train, test, mode, every_target=False):
    """The family's runner record; the relationship family's target is the first channel, or with
    ``every_target`` every channel, as for every other family."""
    kind = t.AnomalyScoringPredictionType.BATCH if mode == "Batch" else t.AnomalyScoringPredictionType.RECENT
    columns = features(train)
    if family in ("PREDAD", "DEEPRESID"):
        train = train.assign(Time=pd.to_datetime(train["Time"]))
        test = test.assign(Time=pd.to_datetime(test["Time"]))
        return ajr.run_timeseries_deepresid(
            train, test, columns, columns, "Time", num_estimators=1 if family == "PREDAD" else 5,
            dag_type=t.TSPDAGType.BENCHMARK_ML, n_jobs=1, execution_type="single_node_complete_search",
            scoring_method=t.AnomalyScoringAlgorithmType.CHISQUARE, anomaly_prediction_type=kind, **COMMON)
    if family == "WINDOWAD":
        return ajr.run_timeseries_windowad(train, test, "Time", columns, columns, prediction_type=kind,
                                           scoring_method=t.AnomalyScoringAlgorithmType.CHISQUARE, **COMMON)
    if family == "RELATIONSHIPAD":
        targets = columns if every_target else ["c0"]
        return ajr.run_timeseries_relationshipAD(train, test, columns, targets, "Time", prediction_type=kind,
                                                 scoring_method=t.AnomalyScoringAlgorithmType.IID, **COMMON)
    return ajr.run_timeseries_reconstructAD(train, test, columns, columns, "Time", prediction_type=kind,
                                            scoring_method=t.AnomalyScoringAlgorithmType.CHISQUARE,
                                            anomaly_estimator=getattr(t.ReconstructADAlgorithmType, RECONSTRUCTION),
                                            **COMMON)


PEERS = ("IsolationForest(auto)", "IsolationForest 10%")


def peer(values, split, mode):
    """scikit-learn's IsolationForest on the same flattened windows: fitted on the training windows (in
    Batch mode all of them, which it then rates), its scores and two labellings: its own
    (contamination="auto") and the 10 % of the scored windows it rates highest."""
    lookback = COMMON["lookback_win"]  # the families' windows
    windows = WindowFlattener(lookback_win=lookback).transform(values)
    first = lookback - 1  # windows[i] ends at row first + i
    fitted = windows if mode == "Batch" else windows[: split - first]
    model = IsolationForest(contamination="auto", random_state=0).fit(fitted)
    scored = windows if mode == "Batch" else windows[split - first:]
    scores = -model.score_samples(scored)
    return scores, {PEERS[0]: model.predict(scored) == -1, PEERS[1]: scores > np.quantile(scores, 0.9)}


def measures(scores, flagged, truth):
    scores = np.nan_to_num(np.asarray(scores, dtype=float), nan=-np.inf)
    finite = np.isfinite(scores)
    scores = np.where(finite, scores, scores[finite].min() - 1 if finite.any() else 0.0)
    precision, recall, _ = precision_recall_curve(truth, scores)
    best = np.nanmax(np.where(precision + recall > 0, 2 * precision * recall / (precision + recall + 1e-300), 0))
    return {"auc": roc_auc_score(truth, scores), "best_f1": best, "own_f1": f1_score(truth, flagged, zero_division=0),
            "flagged": flagged.mean(), "true": truth.mean(), "spike_rows": spike_rows(flagged, truth)}


def spike_rows(flagged, truth):
    """Most rows labelled around a one-row anomaly (itself and the rows up to the next window after it,
    leaving out the rows of other anomalies there); NaN when the truth holds no one-row anomaly."""
    rows = np.flatnonzero(truth)
    single = [r for r in rows if (r == 0 or not truth[r - 1]) and (r + 1 == len(truth) or not truth[r + 1])]
    if not single:
        return np.nan
    around = []
    for r in single:
        span = slice(max(r - 2, 0), r + COMMON["observation_window"] + 2)
        around.append(int(flagged[r]) + int((flagged[span] & ~truth[span]).sum()))
    return max(around)


def record_rows(record, n_test):
    """Scores (largest over the columns) and labels of the test rows the record scored."""
    scores = np.asarray(record["anomaly_score"], dtype=float).reshape(len(record["predictions"]), -1)
    labels = np.asarray(record["predictions"], dtype=float).reshape(len(record["predictions"]), -1)
    scores, labels = scores[-n_test:], labels[-n_test:]  # the contextual case puts training rows first
    with np.errstate(all="ignore"):
        top = np.where(np.isnan(scores).all(axis=1), np.nan, np.nanmax(np.where(np.isnan(scores), -np.inf, scores), axis=1))
    return top, (labels == -1).any(axis=1)


def main():
    global RECONSTRUCTION
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--detail", action="store_true", help="print every series, not only the means")
    parser.add_argument("--lookback", default=str(LOOKBACK),
                        help='look-back of the families, or "auto": the one the anomaly job chooses per series')
    parser.add_argument("--families", nargs="*",
                        default=["WINDOWAD", "RELATIONSHIPAD", "RECONSTRUCTAD", "PREDAD", "DEEPRESID"])
    parser.add_argument("--modes", nargs="*", choices=MODES, default=list(MODES))
    parser.add_argument("--series", nargs="*", help="only the series of these names")
    parser.add_argument("--reconstruction", choices=("DNN_AE", "CNN"), default=RECONSTRUCTION,
                        help="the reconstruction family's model (CNN needs a look-back of at least 5 rows)")
    parser.add_argument("--data", metavar="DIR",
                        help="a folder of labelled series (NAME.csv, NAME.labels.csv) to read beside the generated ones")
    parser.add_argument("--data-only", action="store_true", help="with --data: leave the generated series out")
    args = parser.parse_args()
    if args.data_only and not args.data:
        parser.error("--data-only needs --data DIR")
    RECONSTRUCTION = args.reconstruction
    groups = []
    if not args.data_only:
        groups.append(("generated series", list(generated_series()) + [relationship_series(), sample_series()]
                       + list(sensor_series()), False))
    if args.data:
        try:
            groups.append((f"real series of {args.data}", data_series(args.data), True))
        except ValueError as error:
            parser.error(str(error))
    if args.series:
        groups = [(title, [s for s in series if s[0] in args.series], every) for title, series, every in groups]
        groups = [group for group in groups if group[1]]
        if not groups:
            parser.error(f"--series {args.series}: no series of these names")
    for mode in args.modes:
        for title, series, every_target in groups:
            report(mode, series, args.families, args.detail, args.lookback, title, every_target)


def report(mode, series, families, detail, lookback, title="series", every_target=False):
    results = {name: [] for name in families + list(PEERS)}
    costs = {name: [0.0, 0.0] for name in families + [PEERS[0]]}
    for label, values, truth in series:
        train, test, split = frames(values, mode)
        test_truth = truth[split:]
        COMMON["lookback_win"] = job_lookback(train) if lookback == "auto" else int(lookback)
        if detail:
            print(f"{mode} {label}: {len(values)} rows x {values.shape[1]}, look-back {COMMON['lookback_win']}",
                  flush=True)
        for family in families:
            cpu, wall = time.process_time(), time.perf_counter()
            with contextlib.redirect_stdout(io.StringIO()):
                record = run_family(family, train.copy(), test.copy(), mode, every_target)
            costs[family][0] += time.process_time() - cpu
            costs[family][1] += time.perf_counter() - wall
            scores, flagged = record_rows(record, len(test))
            n = len(scores)
            results[family].append((label, measures(scores, flagged, test_truth[len(test) - n:])))
        cpu, wall = time.process_time(), time.perf_counter()
        scores, labellings = peer(values, split, mode)
        costs[PEERS[0]][0] += time.process_time() - cpu
        costs[PEERS[0]][1] += time.perf_counter() - wall
        for name, flagged in labellings.items():
            results[name].append((label, measures(scores, flagged, test_truth[len(test_truth) - len(scores):])))

    header = f"{'family':22} {'ROC-AUC':>8} {'best-F1':>8} {'own-F1':>8} {'own/best':>8} {'IF10%-F1':>8} " \
             f"{'flagged':>8} {'true':>6} {'x true':>7} {'0.5-2x':>7} {'spike':>6} {'CPU s':>7} {'wall s':>7}"
    if detail:
        width = max([20] + [len(label) for label, _, _ in series])
        for family, rows in results.items():
            print(f"\n{mode} mode: {family}")
            for label, m in rows:
                print(f"  {label:{width}} {m['auc']:8.3f} {m['best_f1']:8.3f} {m['own_f1']:8.3f} "
                      f"{m['best_f1'] - m['own_f1']:6.3f} {m['flagged']:8.3f} {m['true']:6.3f} {m['spike_rows']:5.0f}")
    scored = f"last {1 - TRAIN_SHARE:.0%} scored" if mode == "Stream" else "every row trains and is scored"
    print(f"\n{mode} mode: means over {len(series)} {title} ({scored}, look-back {lookback}); x true: median of "
          "flagged / true share; 0.5-2x: series flagging 0.5 to 2 times the true share; spike: most rows labelled "
          "about a one-row anomaly")
    print(header)
    baseline = np.mean([m["own_f1"] for _, m in results[PEERS[1]]])
    for family, rows in results.items():
        mean = {key: np.mean([m[key] for _, m in rows]) for key in ("auc", "best_f1", "own_f1", "flagged", "true")}
        ratios = np.array([m["flagged"] / m["true"] for _, m in rows])
        within = int(np.sum((ratios >= 0.5) & (ratios <= 2.0)))
        spikes = [m["spike_rows"] for _, m in rows]
        spikes = np.nanmax(spikes) if not np.isnan(spikes).all() else np.nan  # no one-row anomaly
        cost = costs.get(family, (np.nan, np.nan))
        print(f"{family:22} {mean['auc']:8.3f} {mean['best_f1']:8.3f} {mean['own_f1']:8.3f} "
              f"{mean['own_f1'] / mean['best_f1']:8.2f} {baseline:8.3f} {mean['flagged']:8.3f} {mean['true']:6.3f} "
              f"{np.median(ratios):7.2f} {within:4d}/{len(rows):<2d} {spikes:6.0f} {cost[0]:7.1f} {cost[1]:7.1f}")


if __name__ == "__main__":
    main()
