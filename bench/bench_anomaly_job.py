"""Wall time and peak memory of whole anomaly jobs.

    python bench/bench_anomaly_job.py

Runs the job on the bundled sample (examples/data/sensors.csv) and on a generated 50,000-row,
20-sensor data set, once per algorithm family, each in a fresh process so that its peak resident
memory is its own.
"""
import json
import pathlib
import subprocess
import sys
import tempfile

import numpy as np
import pandas as pd

ROOT = pathlib.Path(__file__).resolve().parent.parent
RUN = r"""
import json, resource, sys, time
import pandas as pd
from vornik_ts_libs.deps.zirv.time_series import anomaly_job_runner as ajr
from vornik_ts_libs.deps.zirv.time_series.utils import types as t
path, algorithm, features = sys.argv[1], sys.argv[2], json.loads(sys.argv[3])
frame = pd.read_csv(path)
extra = {"RELATIONSHIPAD": {"scoring_method": t.AnomalyScoringAlgorithmType.IID,
                            "anomaly_estimator": t.RelationshipADAlgorithmType.GMM_L1},
         "RECONSTRUCTAD": {"anomaly_estimator": t.ReconstructADAlgorithmType.DNN_AE}}.get(algorithm, {})
start = time.perf_counter()
record = ajr.anomaly_job_runner_wrapper(
    frame, execution_mode=t.AnomalyExecutionModeType.STREAM, train_test_split_ratio=0.3, feature_columns=features,
    target_columns=features[:2], time_column="Time", algorithm_type=t.AnomalyAlgorithmType[algorithm],
    dag_type=t.TSPDAGType.BENCHMARK_ML, n_jobs=2, **extra)
elapsed = time.perf_counter() - start
peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
print(json.dumps({"seconds": elapsed, "peak_mb": peak, "error": record.get("error"),
                  "rows": len(record.get("result", [])), "lookback": record.get("lookback_window")}))
"""


def make_large(path, rows=50_000, sensors=20, seed=0):
    rng = np.random.default_rng(seed)
    steps = np.arange(rows)
    data = {"Time": pd.date_range("2026-01-01", periods=rows, freq="1min").strftime("%Y-%m-%d %H:%M:%S")}
    base = np.sin(2 * np.pi * steps / 1440)
    for k in range(sensors):
        data[f"sensor_{k + 1}"] = (k + 1) * base + rng.normal(0, 0.3, rows) + 0.1 * k
    frame = pd.DataFrame(data)
    for row in rng.choice(np.arange(40_000, rows), 20, replace=False):
        frame.iloc[row, 1 + rng.integers(sensors)] += 8
    frame.to_csv(path, index=False)
    return [f"sensor_{k + 1}" for k in range(sensors)]


def run(path, algorithm, features):
    out = subprocess.run([sys.executable, "-c", RUN, str(path), algorithm, json.dumps(features)],
                         capture_output=True, text=True, check=True)
    return json.loads(out.stdout.strip().splitlines()[-1])


def main():
    with tempfile.TemporaryDirectory() as folder:
        large = pathlib.Path(folder) / "large.csv"
        large_features = make_large(large)
        sets = [("bundled sample (1,000 x 3)", ROOT / "examples" / "data" / "sensors.csv",
                 ["sensor_1", "sensor_2", "sensor_3"]),
                ("generated (50,000 x 20)", large, large_features)]
        print(f"{'data':28} {'algorithm':15} {'seconds':>8} {'peak MB':>8} {'rows':>6}  look-back")
        for label, path, features in sets:
            for algorithm in ("WINDOWAD", "RELATIONSHIPAD", "RECONSTRUCTAD", "PREDAD", "DEEPRESID"):
                r = run(path, algorithm, features)
                status = r["error"] or r["lookback"]
                print(f"{label:28} {algorithm:15} {r['seconds']:8.1f} {r['peak_mb']:8.0f} {r['rows']:6d}  {status}")


if __name__ == "__main__":
    main()
