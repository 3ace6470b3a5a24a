"""Runs the library on the bundled sample data and prints what it finds.

    python examples/run_sample.py
"""
import pathlib

import pandas as pd

from vornik_ts_libs.deps.zirv.utils import window_metrics as wm

DATA = pathlib.Path(__file__).parent / "data"


def evaluate_alarms(window=5):
    frame = pd.read_csv(DATA / "alarms.csv")
    predicted, ground_truth = frame["alarm"], frame["failure"]
    print(f"Alarm evaluation on {len(frame)} hourly steps, tolerance {window} steps")
    print(f"  accuracy        {wm.get_window_accuracy(predicted, ground_truth, window):.4f}")
    print(f"  precision       {wm.get_window_precision(predicted, ground_truth, window):.4f}")
    print(f"  recall          {wm.get_window_recall(predicted, ground_truth, window):.4f}")
    print(f"  f1              {wm.get_window_f1_score(predicted, ground_truth, window):.4f}")
    missed = sorted(wm.get_missed_failures(predicted, ground_truth, window))
    print(f"  missed failures {[frame['timestamp'][i] for i in missed]}")
    print(f"  anomaly score   {wm.anomaly_score(predicted, ground_truth, window):.4f}")


if __name__ == "__main__":
    evaluate_alarms()
