"""Benchmark of the series pipeline's forecast beyond the trained horizon.

A 500-step forecast through SeriesPipeline, whose last step (a windowed estimator: Flatten +
LinearRegression, horizon 10, with one look-ahead column) forecasts 10 rows per call, against the
same extension written by hand: the last step's `predict` called in a loop on the grown observations
with the next block of future exogenous values. Both runs give the same forecast. Target: at most 1.2x.

Run: python bench/bench_series_pipeline.py
"""
import time

import numpy as np
from sklearn.linear_model import LinearRegression
from threadpoolctl import threadpool_limits

from vornik_ts_libs.utils.series_pipeline import SeriesPipeline
from vornik_ts_libs.zirv.estimators.time_series.models.zirv_estimators import ZIRVTimeSeriesEstimator
from vornik_ts_libs.zirv.transformers.preprocessing.ts_transformer import Flatten

ROWS, HORIZON, WINDOW, LOOKBACK = 2_000, 10, 500, 24
REPEATS = 21


def best_of_interleaved(first, second, repeats=REPEATS):
    """Best times of two functions run in turn, so that load from other processes hits both alike."""
    best = [float("inf"), float("inf")]
    for _ in range(repeats):
        for i, fn in enumerate((first, second)):
            start = time.perf_counter()
            fn()
            best[i] = min(best[i], time.perf_counter() - start)
    return best


def build(series):
    flat = Flatten(feature_col_index=[0, 1], target_col_index=[0], lookback_win=LOOKBACK, pred_win=HORIZON,
                   look_ahead_fcol_index=[1])
    est = ZIRVTimeSeriesEstimator([("flatten", flat), ("lr", LinearRegression())], [0, 1], [0],
                                  look_ahead_fcolumns=[1], lookback_win=LOOKBACK, pred_win=HORIZON)
    pipe = SeriesPipeline([("est", est)], feature_columns=[0, 1], target_columns=[0], prediction_horizon=HORIZON)
    return pipe.fit(series), est


def by_hand(est, series, future):
    observations = series
    for start in range(0, WINDOW, HORIZON):
        block = future[start:start + HORIZON]
        predicted = est.predict(observations, supporting_features=block)
        observations = np.vstack([observations, np.hstack([predicted, block])])
    return observations[len(series):len(series) + WINDOW, :1]


def main():
    t = np.arange(ROWS + WINDOW)
    rng = np.random.default_rng(0)
    driver = np.cos(t / 15.0)
    target = np.sin(t / 9.0) + 0.5 * driver + rng.normal(0, 0.05, len(t))
    series = np.column_stack([target, driver])[:ROWS]
    future = driver[ROWS:, None]
    pipe, est = build(series)

    ours = pipe.predict(series, forecast_window=WINDOW, supporting_features=future)
    hand = by_hand(est, series, future)
    assert ours.shape == (WINDOW, 1) and np.allclose(ours, hand), "the two forecasts differ"

    with threadpool_limits(limits=1):
        pipeline_s, hand_s = best_of_interleaved(
            lambda: pipe.predict(series, forecast_window=WINDOW, supporting_features=future),
            lambda: by_hand(est, series, future))
    print(f"{WINDOW}-step forecast, horizon {HORIZON}, {ROWS} observed rows ({WINDOW // HORIZON} predict calls)")
    print(f"  SeriesPipeline.predict: {pipeline_s * 1e3:8.2f} ms")
    print(f"  predict loop by hand:   {hand_s * 1e3:8.2f} ms")
    print(f"  ratio: {pipeline_s / hand_s:.3f}x (target: at most 1.2x)")


if __name__ == "__main__":
    main()
