"""Wall time, CPU time and peak memory of whole anomaly jobs, next to a plain peer on the same windows.

    python bench/bench_anomaly_job.py [--sizes 10000x10,50000x20] [--families WINDOWAD,...]
                                      [--threads one,default] [--cpus 0,1] [--records DIR]
                                      [--modes stream:0.3,batch] [--lookback auto|N] [--timeout S] [--no-peers]
                                      [--defaults] [--cycles]
    python bench/bench_anomaly_job.py --compare DIR_A DIR_B

Each family runs the job (two targets, two workers; by default Stream split 0.3 and the automatic
look-back) on generated data of each size, in a fresh process, so that its CPU time and peak
resident memory are its own: "one" starts that process with one BLAS/OpenMP thread
(OMP_NUM_THREADS=1 and the like), "default" with the libraries' defaults. CPU time counts the job's
worker processes too; peak memory is given for the main process and for the largest worker, and as
"tree", the largest sum of the resident memory of the job's process and all its descendants seen
by sampling /proc every 0.2 s (shared pages counted in each process that maps them, so an upper
bound), and as "PSS", the largest sum of their proportional set sizes (/proc/PID/smaps_rollup: a
page shared by several processes counted once, split between them). --modes lists execution modes: "batch", or "stream:RATIO" with the test share. --lookback
gives the job an explicit look-back in place of "auto". --timeout stops a job after S seconds and
reports it as not finished, with the CPU seconds its process tree had used by then. --no-peers leaves out the peers and the look-back table. The peers run on the same training rows and windows of
the job's look-back: scikit-learn's IsolationForest for WINDOWAD, a LinearRegression on the lagged
windows with a median + 10 MAD residual threshold for PREDAD and DEEPRESID, a GaussianMixture for
RELATIONSHIPAD (RECONSTRUCTAD has none). A third table times the automatic look-back as the job
makes it (five estimates, then model-cv where it can change the largest) on one thread, CPU and wall
seconds, against one least-squares fit of its widest lag design on the training rows; --families ""
gives this table alone.

--defaults runs the job as its command line does by default (Batch mode, prediction type "recent",
the EXT_ML search, the job's four workers, the automatic look-back), every sensor a feature and a
target; the families are DEEPRESID unless --families names others. --cycles generates sensors with a
daily and an hourly cycle each and twelve spikes in place of a daily cycle and twenty spikes.

--cpus runs every process under `taskset -c CPUS` (for instance 0,1 for a two-core machine).
--records DIR keeps each job's record (without its run time) as DIR/<size>-<family>-<threads>.json
(with -<mode>-lb<look-back> before .json when either is not the default);
--compare says whether two such folders hold the same records (labels and time stamps equal, scores
and thresholds within 1e-9).
"""
import argparse
import json
import os
import pathlib
import subprocess
import sys
import tempfile
import threading
import time

import numpy as np
import pandas as pd

FAMILIES = ("WINDOWAD", "RELATIONSHIPAD", "RECONSTRUCTAD", "PREDAD", "DEEPRESID")
ONE_THREAD = {name: "1" for name in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS")}

USAGE = r"""
import json, resource, time

def usage(start_wall, start_cpu):
    # joblib's reusable workers stay alive; stopping them lets their CPU time be counted
    from joblib.externals.loky import reusable_executor
    if reusable_executor._executor is not None:
        reusable_executor._executor.shutdown(wait=True)
    own = resource.getrusage(resource.RUSAGE_SELF)
    workers = resource.getrusage(resource.RUSAGE_CHILDREN)
    return {"wall": time.perf_counter() - start_wall,
            "cpu": own.ru_utime + own.ru_stime + workers.ru_utime + workers.ru_stime - start_cpu,
            "peak_mb": own.ru_maxrss / 1024, "worker_peak_mb": workers.ru_maxrss / 1024}
"""

RUN_JOB = USAGE + r"""
import sys
import pandas as pd
from vornik_ts_libs.deps.zirv.time_series import anomaly_job_runner as ajr
from vornik_ts_libs.deps.zirv.time_series.utils import types as t
path, algorithm, features, keep = sys.argv[1], sys.argv[2], json.loads(sys.argv[3]), sys.argv[4]
mode, lookback, defaults, spikes = sys.argv[5], sys.argv[6], sys.argv[7] == "defaults", json.loads(sys.argv[8])
frame = pd.read_csv(path)
targets = features if defaults else features[:2]
# stamps of the spikes in target columns (the job converts the frame's time column)
spike_stamps = {frame["Time"].iloc[row] for row, column in spikes if column in targets}
if mode == "batch":
    split = {"execution_mode": t.AnomalyExecutionModeType.BATCH}
else:
    split = {"execution_mode": t.AnomalyExecutionModeType.STREAM, "train_test_split_ratio": float(mode.split(":")[1])}
extra = {"RELATIONSHIPAD": {"scoring_method": t.AnomalyScoringAlgorithmType.IID,
                            "anomaly_estimator": t.RelationshipADAlgorithmType.GMM_L1},
         "RECONSTRUCTAD": {"anomaly_estimator": t.ReconstructADAlgorithmType.DNN_AE}}.get(algorithm, {})
start_wall, start_cpu = time.perf_counter(), time.process_time()
if defaults:  # the command line's defaults but for the columns
    settings = {"target_columns": targets, "dag_type": t.TSPDAGType.EXT_ML, "n_jobs": 4}
else:
    settings = {"target_columns": targets, "dag_type": t.TSPDAGType.BENCHMARK_ML, "n_jobs": 2}
record = ajr.anomaly_job_runner_wrapper(
    frame, feature_columns=features, time_column="Time", algorithm_type=t.AnomalyAlgorithmType[algorithm],
    lookback_win=lookback if lookback == "auto" else int(lookback), **settings, **split, **extra)
result = usage(start_wall, start_cpu)
if keep:
    with open(keep, "w") as out:
        json.dump({k: v for k, v in record.items() if k != "run_time"}, out)
result.update(error=record.get("error"), rows=len(record.get("result", [])), lookback=record.get("lookback_window"))
flagged = {r["timestamp"] for r in record.get("result", []) if -1 in r["value"].get("anomaly_label", [])}
result.update(flagged=len(flagged), spikes_flagged=len(flagged & spike_stamps), spikes=len(spike_stamps))
print(json.dumps(result))
"""

RUN_PEER = USAGE + r"""
import sys
import numpy as np
import pandas as pd
from sklearn.model_selection import train_test_split
path, family, features, lookback = sys.argv[1], sys.argv[2], json.loads(sys.argv[3]), int(sys.argv[4])
mode = sys.argv[5]
rows = pd.read_csv(path)[features].to_numpy(float)
train, test = (rows, rows) if mode == "batch" else train_test_split(rows, test_size=float(mode.split(":")[1]),
                                                                    shuffle=False)
start_wall, start_cpu = time.perf_counter(), time.process_time()

def windows(rows):
    view = np.lib.stride_tricks.sliding_window_view(rows, max(lookback, 1), axis=0)
    return np.ascontiguousarray(view.transpose(0, 2, 1).reshape(view.shape[0], -1))

if family == "WINDOWAD":
    from sklearn.ensemble import IsolationForest
    model = IsolationForest(n_estimators=100, random_state=42).fit(windows(train))
    scores = -model.score_samples(windows(np.vstack([train[-(lookback - 1):] if lookback > 1 else train[:0], test])))
elif family == "RELATIONSHIPAD":
    from sklearn.mixture import GaussianMixture
    center, scale = train.mean(axis=0), train.std(axis=0)
    model = GaussianMixture(3, covariance_type="full", reg_covar=1e-4, random_state=42).fit((train - center) / scale)
    scores = -model.score_samples((test - center) / scale)
else:
    from sklearn.linear_model import LinearRegression
    lags = max(lookback, 1)
    both = np.vstack([train, test])
    X, y = windows(both[:-1]), both[lags:, :2]
    n_train = train.shape[0] - lags
    model = LinearRegression().fit(X[:n_train], y[:n_train])
    residuals = np.abs(model.predict(X) - y)
    median = np.median(residuals[:n_train], axis=0)
    mad = np.median(np.abs(residuals[:n_train] - median), axis=0)
    labels = residuals[n_train:] > median + 10 * 1.4826 * mad
print(json.dumps(usage(start_wall, start_cpu)))
"""

RUN_LOOKBACK = r"""
import json, sys, time
import numpy as np
import pandas as pd
from sklearn.model_selection import train_test_split
from threadpoolctl import threadpool_limits
from vornik_ts_libs.deps.zirv.time_series.utils.lookback import intelligent_lookback_window, model_cv_reach
path, features = sys.argv[1], json.loads(sys.argv[2])
train, _ = train_test_split(pd.read_csv(path), test_size=0.3, shuffle=False)
values = train.values
labels = list(train.columns)
positions = [labels.index(f) for f in features]
settings = dict(feature_columns=positions, target_columns=positions[:2], max_lookback=50)

def cpu(work, repeats=2):
    times = []
    for _ in range(repeats):
        start, start_wall = time.process_time(), time.perf_counter()
        result = work()
        times.append((time.process_time() - start, time.perf_counter() - start_wall))
    return min(times), result

def choice():
    # as the job makes it: five approaches, then model-cv where it can change the largest
    found = [intelligent_lookback_window(values, approach=a, **settings) for a in ("aic", "bic", "t-stat", "cv", "multi-stat")]
    reach = model_cv_reach(values, **settings)
    known = [e for e in found if not np.isnan(e)]
    skip = np.isnan(reach) or (known and max(known) >= reach)
    return found + [reach if skip else intelligent_lookback_window(values, approach="model-cv", **settings)], not skip

with threadpool_limits(1):
    (estimate, wall), (found, model_cv) = cpu(choice)
    data = train[features].to_numpy(float)
    lags = min(50, (data.shape[0] - 1) // (5 * len(features)))
    design = np.column_stack([np.ones(data.shape[0] - lags)] +
                             [data[lags - k: data.shape[0] - k] for k in range(1, lags + 1)])
    (one_fit, _), _ = cpu(lambda: np.linalg.lstsq(design, data[lags:, 0], rcond=None), repeats=1)
print(json.dumps({"lookback": estimate, "lookback_wall": wall, "one_fit": one_fit, "model_cv": model_cv,
                  "estimates": [float(e) for e in found], "design": list(design.shape)}))
"""


def make_data(path, rows, sensors, seed=0, cycles=False):
    rng = np.random.default_rng(seed)
    steps = np.arange(rows)
    data = {"Time": pd.date_range("2026-01-01", periods=rows, freq="1min").strftime("%Y-%m-%d %H:%M:%S")}
    base = np.sin(2 * np.pi * steps / 1440)
    if cycles:
        base = base + 0.5 * np.sin(2 * np.pi * steps / 60)
    for k in range(sensors):
        data[f"sensor_{k + 1}"] = (k + 1) * base + rng.normal(0, 0.3, rows) + 0.1 * k
    frame = pd.DataFrame(data)
    spikes = []
    for row in rng.choice(np.arange(int(rows * 0.8), rows), 12 if cycles else 20, replace=False):
        column = 1 + rng.integers(sensors)
        frame.iloc[row, column] += 8
        spikes.append((int(row), frame.columns[column]))
    frame.to_csv(path, index=False)
    return [f"sensor_{k + 1}" for k in range(sensors)], spikes


def tree_usage(root):
    """(resident MB, proportional set size MB, CPU seconds) of `root` and all its descendants now (zeros
    once it has ended); the CPU seconds include those of descendants that ended and were waited for."""
    memory, proportional, ticks, pending = 0, 0, 0, [(root, True)]
    while pending:
        pid, is_root = pending.pop()
        try:
            with open(f"/proc/{pid}/status") as status:
                memory += next((int(line.split()[1]) for line in status if line.startswith("VmRSS:")), 0)
            with open(f"/proc/{pid}/smaps_rollup") as rollup:
                proportional += next((int(line.split()[1]) for line in rollup if line.startswith("Pss:")), 0)
            with open(f"/proc/{pid}/stat") as stat:
                fields = stat.read().rsplit(")", 1)[1].split()
            # utime, stime, then cutime, cstime (descendants already waited for) counted once, at the top
            ticks += sum(int(v) for v in fields[11:13]) + sum(int(v) for v in fields[13:15])
            for task in os.listdir(f"/proc/{pid}/task"):
                with open(f"/proc/{pid}/task/{task}/children") as children:
                    pending.extend((int(child), False) for child in children.read().split())
        except (OSError, ValueError):
            continue
    return memory / 1024, proportional / 1024, ticks / os.sysconf("SC_CLK_TCK")


def run(script, args, threads, cpus, python, timeout=None):
    env = dict(os.environ, **ONE_THREAD) if threads == "one" else {
        k: v for k, v in os.environ.items() if k not in ONE_THREAD}
    prefix = ["taskset", "-c", cpus] if cpus else []
    process = subprocess.Popen(prefix + [python, "-c", script, *map(str, args)], stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, text=True, env=env, start_new_session=True)
    peak, pss, cpu, done = [0.0], [0.0], [0.0], threading.Event()

    def sample():
        while not done.wait(0.2):
            memory, proportional, seconds = tree_usage(process.pid)
            peak[0], pss[0], cpu[0] = max(peak[0], memory), max(pss[0], proportional), max(cpu[0], seconds)

    sampler = threading.Thread(target=sample, daemon=True)
    sampler.start()
    start = time.perf_counter()
    try:
        out, err = process.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        os.killpg(process.pid, 9)
        process.communicate()
        done.set()
        return {"timeout": time.perf_counter() - start, "tree_mb": peak[0], "pss_mb": pss[0], "cpu": cpu[0]}
    finally:
        done.set()
        sampler.join()
    if process.returncode != 0:
        raise RuntimeError(f"benchmark process failed:\n{err[-3000:]}")
    result = json.loads(out.strip().splitlines()[-1])
    result["tree_mb"], result["pss_mb"] = peak[0], pss[0]
    return result


def compare(first, second):
    first, second = pathlib.Path(first), pathlib.Path(second)
    same = True
    for path in sorted(first.glob("*.json")):
        other = second / path.name
        if not other.exists():
            print(f"{path.name}: only in {first}")
            same = False
            continue
        a, b = json.loads(path.read_text()), json.loads(other.read_text())
        problems = [key for key in sorted(set(a) | set(b)) if key != "result" and a.get(key) != b.get(key)]
        rows_a, rows_b = a.get("result", []), b.get("result", [])
        if [r["timestamp"] for r in rows_a] != [r["timestamp"] for r in rows_b]:
            problems.append("timestamps")
        else:
            for key in ("anomaly_score", "anomaly_threshold", "anomaly_label"):
                left = np.array([r["value"].get(key, []) for r in rows_a], dtype=float)
                right = np.array([r["value"].get(key, []) for r in rows_b], dtype=float)
                close = left.shape == right.shape and (
                    np.array_equal(left, right, equal_nan=True) if key == "anomaly_label"
                    else np.allclose(left, right, rtol=1e-9, atol=1e-12, equal_nan=True))
                if not close:
                    problems.append(key)
        print(f"{path.name}: {'same' if not problems else 'differs in ' + ', '.join(problems)}")
        same = same and not problems
    return same


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sizes", default="10000x10,50000x20", help="rows x sensors, comma-separated")
    parser.add_argument("--families", default=",".join(FAMILIES))
    parser.add_argument("--threads", default="one,default", help="one, default or both")
    parser.add_argument("--cpus", default="", help="run under taskset -c CPUS")
    parser.add_argument("--records", default="", help="keep the job records in this folder")
    parser.add_argument("--python", default=sys.executable, help="interpreter of the library to measure")
    parser.add_argument("--modes", default="stream:0.3", help="batch and/or stream:RATIO, comma-separated")
    parser.add_argument("--lookback", default="auto", help="auto or an explicit look-back")
    parser.add_argument("--timeout", type=float, default=None, help="stop a job after this many seconds")
    parser.add_argument("--no-peers", action="store_true", help="skip the plain peers and the look-back table")
    parser.add_argument("--defaults", action="store_true", help="the command line's defaults (see above)")
    parser.add_argument("--cycles", action="store_true", help="a daily and an hourly cycle, twelve spikes")
    parser.add_argument("--compare", nargs=2, metavar="DIR", help="compare two folders of kept records")
    options = parser.parse_args()
    if options.compare:
        sys.exit(0 if compare(*options.compare) else 1)
    if options.records:
        pathlib.Path(options.records).mkdir(parents=True, exist_ok=True)
    sizes = [tuple(int(v) for v in size.split("x")) for size in options.sizes.split(",")]
    if options.defaults:
        options.modes, options.lookback = "batch", "auto"
        if options.families == ",".join(FAMILIES):
            options.families = "DEEPRESID"
    families, settings = [f for f in options.families.split(",") if f], options.threads.split(",")
    modes = options.modes.split(",")
    where = f" on CPUs {options.cpus}" if options.cpus else ""
    with tempfile.TemporaryDirectory() as folder:
        print(f"jobs and peers{where} (CPU: the process and its workers; MB: main process / largest worker)")
        print(f"{'data':10} {'family':15} {'mode':10} {'threads':8} {'wall s':>8} {'CPU s':>8} {'MB':>11} "
              f"{'tree MB':>7} {'PSS MB':>7} {'look-back':>9}  {'peer wall':>9} {'peer CPU':>8} {'peer MB':>7}")
        lookbacks = []
        for rows, sensors in sizes:
            label = f"{rows // 1000}k x {sensors}"
            path = pathlib.Path(folder) / f"{rows}x{sensors}.csv"
            features, spikes = make_data(path, rows, sensors, cycles=options.cycles)
            if not options.no_peers:
                lookbacks.append((label, run(RUN_LOOKBACK, [path, json.dumps(features)], "one", options.cpus,
                                             options.python)))
            for family in families:
                for mode in modes:
                    for threads in settings:
                        suffix = "" if (mode, options.lookback) == ("stream:0.3", "auto") else \
                            f"-{mode.replace(':', '')}-lb{options.lookback}"
                        suffix += "-defaults" if options.defaults else ""
                        keep = pathlib.Path(options.records) / f"{rows}x{sensors}-{family}-{threads}{suffix}.json" \
                            if options.records else ""
                        r = run(RUN_JOB, [path, family, json.dumps(features), keep, mode, options.lookback,
                                          "defaults" if options.defaults else "bench", json.dumps(spikes)], threads,
                                options.cpus, options.python, options.timeout)
                        if "timeout" in r:
                            print(f"{label:10} {family:15} {mode:10} {threads:8} not finished in {r['timeout']:.0f} s "
                                  f"({r['cpu']:.0f} CPU s), tree {r['tree_mb']:.0f} MB, PSS {r['pss_mb']:.0f} MB",
                                  flush=True)
                            continue
                        line = (f"{label:10} {family:15} {mode:10} {threads:8} {r['wall']:8.1f} {r['cpu']:8.1f} "
                                f"{r['peak_mb']:5.0f}/{r['worker_peak_mb']:<5.0f} {r['tree_mb']:7.0f} "
                                f"{r['pss_mb']:7.0f} {str(r['lookback']):>9}")
                        if r["error"]:
                            print(f"{line}  error: {r['error']}")
                            continue
                        if family != "RECONSTRUCTAD" and not options.no_peers and not options.defaults:
                            p = run(RUN_PEER, [path, family, json.dumps(features), int(float(r["lookback"])), mode],
                                    threads, options.cpus, options.python)
                            line += f"  {p['wall']:9.1f} {p['cpu']:8.1f} {p['peak_mb']:7.0f}"
                        line += f"  flagged {r['flagged']} ({r['spikes_flagged']} of {r['spikes']} spikes in targets)"
                        print(line, flush=True)
        if not lookbacks:
            return
        print(f"\nautomatic look-back{where}, one thread, as the job makes it, against one least-squares fit of "
              f"the widest lag design (estimates: aic, bic, t-stat, cv, multi-stat, model-cv or its reach)")
        print(f"{'data':10} {'design':>12} {'look-back CPU s':>16} {'wall s':>7} {'one fit CPU s':>14} {'ratio':>6} "
              f"{'model-cv':>8}  estimates")
        for label, lb in lookbacks:
            design = "x".join(map(str, lb["design"]))
            print(f"{label:10} {design:>12} {lb['lookback']:16.2f} {lb['lookback_wall']:7.2f} {lb['one_fit']:14.2f} "
                  f"{lb['lookback'] / lb['one_fit']:6.2f} {'run' if lb['model_cv'] else 'reached':>8}  "
                  f"{lb['estimates']}")


if __name__ == "__main__":
    main()
