"""How many rows does the anomaly job label on a clean periodic series? Every family, both modes.

    OMP_NUM_THREADS=1 OPENBLAS_NUM_THREADS=1 MKL_NUM_THREADS=1 python bench/bench_clean_periodic.py

The series holds no anomaly: 7,500 rows of cycles 175 to 190 rows long, each a steep rise over 40
rows and a slow exponential decay, with a little noise (seeded). Every row a family labels is a false
alarm, so the share of labelled rows should stay near zero. The job runs with its defaults (the
look-back it chooses itself, "Chi-Square" scoring, scoring_threshold 10, observation_window 10,
n_jobs 4; "IID" scoring for the relationship family, which accepts nothing else; the relationship
and reconstruction families' own default models, as the job's default model is the window family's)
in Batch mode
(prediction type "BATCH": every row trains the detector and is scored) and in Stream mode
(train_test_split_ratio 0.6: the first 40 % of the rows train, the last 60 % are scored).
"""
import argparse
import contextlib
import io
import time

import numpy as np
import pandas as pd

from vornik_ts_libs.deps.zirv.time_series import anomaly_job_runner as ajr
from vornik_ts_libs.deps.zirv.time_series.utils import types as t

ROWS = 7500
FAMILIES = ("DEEPRESID", "PREDAD", "WINDOWAD", "RELATIONSHIPAD", "RECONSTRUCTAD")
MODES = ("Stream", "Batch")


def periodic_series(rows=ROWS):
    """A steep rise each cycle and a slow decay, as a frame with a one-minute time column."""
    rng = np.random.default_rng(0)
    values = []
    while len(values) < rows:
        length = int(rng.integers(175, 191))
        steps = np.arange(length)
        rise_and_decay = np.where(steps < 40, np.sin(np.pi / 2 * steps / 40) ** 2, np.exp(-(steps - 40) / 45.0))
        values.extend(56 + 36 * rise_and_decay + 0.3 * rng.standard_normal(length))
    times = pd.date_range("2026-01-01", periods=rows, freq="1min").strftime("%Y-%m-%d %H:%M:%S")
    return pd.DataFrame({"Time": times, "value": values[:rows]})


def run_job(frame, family, mode):
    """The job's record for the family in the mode, every other setting the job's default."""
    settings = {}
    if mode == "Batch":
        settings.update(execution_mode=t.AnomalyExecutionModeType.BATCH,
                        prediction_type=t.AnomalyScoringPredictionType.BATCH)
    else:
        settings.update(execution_mode=t.AnomalyExecutionModeType.STREAM, train_test_split_ratio=0.6)
    # the job's default estimator is the window family's: the other two take their runners' defaults
    if family == "RELATIONSHIPAD":
        settings.update(scoring_method=t.AnomalyScoringAlgorithmType.IID,
                        anomaly_estimator=t.RelationshipADAlgorithmType.GMM_L1)
    elif family == "RECONSTRUCTAD":
        settings["anomaly_estimator"] = t.ReconstructADAlgorithmType.DNN_AE
    return ajr.anomaly_job_runner_wrapper(frame.copy(), feature_columns=["value"], target_columns=["value"],
                                          time_column="Time", algorithm_type=getattr(t.AnomalyAlgorithmType, family),
                                          **settings)


def flagged_share(record):
    """(share of the scored rows labelled an anomaly, rows scored); None for a record without labels."""
    rows = record["result"]
    labels = [row["value"].get("anomaly_label") for row in rows]
    if not rows or any(label is None for label in labels):
        return None, len(rows)
    return float(np.mean([-1 in np.asarray(label) for label in labels])), len(rows)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--families", nargs="*", choices=FAMILIES, default=list(FAMILIES))
    parser.add_argument("--modes", nargs="*", choices=MODES, default=list(MODES))
    args = parser.parse_args()
    frame = periodic_series()
    print(f"clean periodic series: {len(frame)} rows, no anomaly; share of scored rows labelled")
    print(f"{'family':15} {'mode':7} {'flagged':>8} {'rows':>6} {'look-back':>9} {'CPU s':>7} {'wall s':>7}")
    for mode in args.modes:
        for family in args.families:
            cpu, wall = time.process_time(), time.perf_counter()
            with contextlib.redirect_stdout(io.StringIO()):
                record = run_job(frame, family, mode)
            cpu, wall = time.process_time() - cpu, time.perf_counter() - wall
            if "error" in record and record["error"] != "na" or record.get("result") == "na":
                print(f"{family:15} {mode:7} error: {record['error']}")
                continue
            share, rows = flagged_share(record)
            shown = "no labels" if share is None else f"{share:8.3%}"
            print(f"{family:15} {mode:7} {shown:>8} {rows:6d} {record['lookback_window']:>9} {cpu:7.1f} {wall:7.1f}",
                  flush=True)


if __name__ == "__main__":
    main()
