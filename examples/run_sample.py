"""Runs the library on the bundled sample data and prints what it finds.

    python examples/run_sample.py

`data/load.csv` is four weeks of hourly load with the temperature that drives it; the last day is
held out and forecast two ways. `data/alarms.csv` is an alarm sequence and the failures it should
have warned about.
"""
import pathlib

import numpy as np
import pandas as pd
from sklearn.linear_model import LinearRegression

from vornik_ts_libs.deps.zirv.time_series.models.TrendStackForecaster import TrendStackForecaster
from vornik_ts_libs.deps.zirv.utils import window_metrics as wm
from vornik_ts_libs.zirv.estimators.time_series.models.zirv_estimators import ZIRVTimeSeriesEstimator
from vornik_ts_libs.zirv.transformers.preprocessing.ts_transformer import Flatten

DATA = pathlib.Path(__file__).parent / "data"
HORIZON = 24
TEMPERATURE, LOAD = 0, 1


def forecast_load():
    frame = pd.read_csv(DATA / "load.csv")
    values = frame[["temperature", "load"]].to_numpy()
    history, actual = values[:-HORIZON], values[-HORIZON:, LOAD]
    print(f"Load forecast: {len(history)} hourly rows of history, next {HORIZON} hours held out")

    trend_stack = TrendStackForecaster(feature_columns=[LOAD], target_columns=[LOAD], lookback_win="auto",
                                       pred_win=HORIZON).fit(history)
    stacked = trend_stack.predict()
    print(f"  trend-stack forecaster (look-back {trend_stack.i_lookback_win} found from the data): "
          f"mean absolute error {np.mean(np.abs(stacked - actual)):.3f}")

    # The temperature forecast for the next day is known in advance: a look-ahead column.
    flatten = Flatten(feature_col_index=[LOAD], target_col_index=[LOAD], lookback_win=HORIZON, pred_win=HORIZON,
                      look_ahead_fcol_index=[TEMPERATURE])
    windowed = ZIRVTimeSeriesEstimator([("flatten", flatten), ("regression", LinearRegression())],
                                       feature_columns=[TEMPERATURE, LOAD], target_columns=[LOAD],
                                       look_ahead_fcolumns=[TEMPERATURE], lookback_win=HORIZON, pred_win=HORIZON,
                                       multistep_prediction_strategy="multioutput",
                                       multistep_prediction_win=HORIZON).fit(history)
    direct = windowed.predict(history, supporting_features=values[-HORIZON:, TEMPERATURE]).ravel()
    print(f"  windowed estimator with next-day temperature: mean absolute error {np.mean(np.abs(direct - actual)):.3f}")
    print("  hour   actual  trend-stack  windowed")
    for hour in range(0, HORIZON, 6):
        print(f"  {hour:4d} {actual[hour]:8.2f} {stacked[hour]:12.2f} {direct[hour]:9.2f}")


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
    forecast_load()
    print()
    evaluate_alarms()
