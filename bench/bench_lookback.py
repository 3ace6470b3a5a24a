"""The automatic look-back's "model-cv" estimate against one least-squares solve per order and one fit.

    python bench/bench_lookback.py [--cases 10000x10+0,10000x10+50,...] [--no-plain] [--repeats 2]
                                   [--baseline OTHER/lookback.py]

Each case is generated data of rows x sensors around a level (daily cycles plus noise, as
bench_anomaly_job.py makes them, with every reading shifted by the level), a sample-shaped case
(sensors at the bundled sample's levels and spreads with slow drifts, "sample" in --cases) or the
bundled sample itself ("bundled"). As the anomaly job does, the estimate reads the first 70% of the
rows, targets the first two sensors and regresses them on the lags of every sensor, up to 50.

Per case, all on one BLAS thread: CPU and wall seconds of the estimate; of one least-squares solve per
target, fold and order of the columns as the estimate reads them (the order it picks must be the same
but where two orders' errors lie within rounding of each other); of one least-squares fit of the widest
lag design on the same rows, the yardstick the whole automatic look-back (all six approaches, "all six")
should stay within twice of. --baseline times the estimate of another copy of the module (an earlier
version, say `git show REV:python/.../lookback.py > old.py`) on the same rows, and checks it agrees.
"""
import argparse
import importlib.util
import pathlib
import time

import numpy as np
import pandas as pd
from threadpoolctl import threadpool_limits

from vornik_ts_libs.deps.zirv.time_series.utils import lookback
from vornik_ts_libs.deps.zirv.time_series.utils.lookback import APPROACHES, intelligent_lookback_window

SAMPLE = pathlib.Path(__file__).resolve().parents[1] / "examples" / "data" / "sensors.csv"
DEFAULT_CASES = "10000x10+0,10000x10+50,50000x20+0,50000x20+50,sample,bundled"


def generated(rows, sensors, level, seed=0):
    rng = np.random.default_rng(seed)
    base = np.sin(2 * np.pi * np.arange(rows) / 1440)
    return level + np.column_stack([(k + 1) * base + rng.normal(0, 0.3, rows) + 0.1 * k for k in range(sensors)])


def sample_shaped(rows=10000, sensors=10, seed=0):
    # levels and spreads of the bundled sample's sensors (about 50 +- 6, 45 +- 5, 20 +- 1), daily
    # cycles at ten-minute readings, slow drifts and noise
    rng = np.random.default_rng(seed)
    steps = np.arange(rows)
    columns = []
    for k in range(sensors):
        level, spread = [(50.0, 5.8), (45.0, 4.7), (20.0, 0.9)][k % 3]
        drift = np.cumsum(rng.normal(0, 0.02, rows))
        cycle = np.sin(2 * np.pi * (steps / 144 + rng.uniform()))
        columns.append(level + spread * (0.8 * cycle + 0.2 * drift / max(np.ptp(drift), 1e-9))
                       + rng.normal(0, 0.1 * spread, rows))
    return np.column_stack(columns)


def case_data(name):
    if name == "bundled":
        return pd.read_csv(SAMPLE)[["sensor_1", "sensor_2", "sensor_3"]].to_numpy(float)
    if name == "sample":
        return sample_shaped()
    size, level = name.split("+")
    rows, sensors = (int(v) for v in size.split("x"))
    return generated(rows, sensors, float(level))


def timed(work, repeats):
    best = None
    for _ in range(repeats):
        wall, cpu = time.perf_counter(), time.process_time()
        result = work()
        spent = (time.process_time() - cpu, time.perf_counter() - wall)
        best = spent if best is None or spent[0] < best[0] else best
    return best, result


def plain_estimate(train, sensors, orders):
    # the columns as the estimate reads them (centred and scaled), each order's Gram matrix solved on its own
    data, features, _, max_p, varying = lookback._prepared(train, list(range(sensors)), [0, 1], "model-cv", 50)
    fold = (data.shape[0] - max_p) // 4
    errors = np.zeros((len(orders), len(varying)))
    for f in range(1, 4):
        train_rows = lookback._lag_major_rows(data[:, features], max_p, 0, f * fold)
        test_rows = lookback._lag_major_rows(data[:, features], max_p, f * fold, (f + 1) * fold)
        y_train, y_test = data[max_p: max_p + f * fold, varying], data[max_p + f * fold: max_p + (f + 1) * fold, varying]
        gram, cross = train_rows.T @ train_rows, train_rows.T @ y_train
        for i, p in enumerate(orders):
            k = 1 + p * len(features)
            coef = np.linalg.lstsq(gram[:k, :k], cross[:k], rcond=None)[0]
            errors[i] += np.mean((test_rows[:, :k] @ coef - y_test) ** 2, axis=0)
    return max(orders[int(i)] for i in np.argmin(errors, axis=0))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--cases", default=DEFAULT_CASES,
                        help="comma-separated: ROWSxSENSORS+LEVEL, sample or bundled")
    parser.add_argument("--no-plain", action="store_true", help="skip the per-order solves (slow at 50k x 20)")
    parser.add_argument("--repeats", type=int, default=2, help="runs per figure; the least CPU time is shown")
    parser.add_argument("--baseline", default="", help="another lookback.py to time on the same rows")
    options = parser.parse_args()
    baseline = None
    if options.baseline:
        module_spec = importlib.util.spec_from_file_location("baseline_lookback", options.baseline)
        baseline = importlib.util.module_from_spec(module_spec)
        module_spec.loader.exec_module(baseline)
    print(f"{'case':16} {'design':>11} {'estimate CPU/wall s':>20} {'per-order CPU/wall s':>21} "
          f"{'one fit CPU/wall s':>19} {'all six CPU s':>13} {'/fit':>5} {'six/fit':>7} {'x faster':>8}  estimate")
    for name in options.cases.split(","):
        data = case_data(name)
        train = data[: int(0.7 * data.shape[0])]
        sensors = train.shape[1]
        lags = int(min(50, (train.shape[0] - 1) // (5 * sensors)))
        orders = list(range(1, lags + 1))
        with threadpool_limits(1):
            (cpu, wall), estimate = timed(lambda: intelligent_lookback_window(
                train, feature_columns=list(range(sensors)), target_columns=[0, 1], approach="model-cv",
                max_lookback=50), options.repeats)
            design = np.column_stack([np.ones(train.shape[0] - lags)]
                                     + [train[lags - k: train.shape[0] - k] for k in range(1, lags + 1)])
            (fit_cpu, fit_wall), _ = timed(lambda: np.linalg.lstsq(design, train[lags:, 0], rcond=None),
                                           options.repeats)
            (whole, _), _ = timed(lambda: [intelligent_lookback_window(
                train, feature_columns=list(range(sensors)), target_columns=[0, 1], approach=approach,
                max_lookback=50) for approach in APPROACHES], options.repeats)
            if options.no_plain:
                plain, plain_text, faster = None, f"{'-':>21}", f"{'-':>8}"
            else:
                (plain_cpu, plain_wall), plain = timed(lambda: plain_estimate(train, sensors, orders), 1)
                plain_text = f"{plain_cpu:12.2f}/{plain_wall:<8.2f}"
                faster = f"{plain_cpu / cpu:8.1f}"
            if baseline is not None:
                (base_cpu, base_wall), base = timed(lambda: baseline.intelligent_lookback_window(
                    train, feature_columns=list(range(sensors)), target_columns=[0, 1], approach="model-cv",
                    max_lookback=50), options.repeats)
        notes = [] if plain is None else ["same" if plain == estimate else f"DIFFERS: per-order {plain}"]
        if baseline is not None:
            notes.append(f"baseline {base_cpu:.2f}/{base_wall:.2f} s ({base_cpu / cpu:.1f}x), "
                         + ("same" if base == estimate else f"DIFFERS: {base}"))
        agree = "; ".join(notes)
        print(f"{name:16} {design.shape[0]:>5}x{design.shape[1]:<5} {cpu:11.2f}/{wall:<8.2f} {plain_text} "
              f"{fit_cpu:10.2f}/{fit_wall:<8.2f} {whole:13.2f} {cpu / fit_cpu:5.2f} {whole / fit_cpu:7.2f} {faster}  "
              f"{estimate} {agree}", flush=True)


if __name__ == "__main__":
    main()
