"""Benchmark of the windowed time-series estimator.

1. Fit + forecast of a ZIRVTimeSeriesEstimator (Flatten + LinearRegression) on a 100,000-row, 5-column
   series with look-back 24, against the same windowing done by hand with numpy and the same
   regressor. Target: at most 1.3x.
2. The data transformation schemes (forward and inverse) on 1,000,000 values against the scalar
   functions wrapped with numpy.vectorize. Target: at least 10x.
3. The recursive multi-step sliding forecast (predict_multi_step_sliding_window) of 33 small windows,
   first call in a fresh estimator, against a loop over predict giving the same numbers; and the same
   windows on a pool of processes (n_jobs = processors - 1, the former default). Target: about the
   loop's cost without n_jobs. CPU seconds of this process beside wall time.

Run: python bench/bench_zirv_estimators.py
"""
import math
import os
import time

import numpy as np
from numpy.lib.stride_tricks import sliding_window_view
from sklearn.linear_model import LinearRegression
from threadpoolctl import threadpool_limits

from vornik_ts_libs.zirv.estimators.time_series.models.zirv_estimators import ZIRVTimeSeriesEstimator
from vornik_ts_libs.zirv.transformers.preprocessing.ts_transformer import Flatten

ROWS, COLS, LOOKBACK = 100_000, 5, 24
VALUES = 1_000_000
REPEATS = 5


def best_of(fn, repeats=REPEATS):
    times = []
    for _ in range(repeats):
        start = time.perf_counter()
        fn()
        times.append(time.perf_counter() - start)
    return min(times)


def estimator_fit_forecast(A):
    columns = list(range(COLS))
    steps = [("flatten", Flatten(feature_col_index=columns, target_col_index=[0], lookback_win=LOOKBACK)),
             ("model", LinearRegression())]
    est = ZIRVTimeSeriesEstimator(steps, columns, [0], lookback_win=LOOKBACK)
    est.fit(A)
    return est.predict(A[-LOOKBACK:])


def by_hand_fit_forecast(A):
    windows = sliding_window_view(A, LOOKBACK + 1, axis=0)  # (n, cols, lookback + 1)
    X = windows[:, :, :LOOKBACK].reshape(len(windows), COLS * LOOKBACK)
    y = A[LOOKBACK:, 0]
    model = LinearRegression().fit(X, y)
    last = A[-LOOKBACK:].T.reshape(1, -1)
    return model.predict(last).reshape(1, 1)


def signed_log(x):
    return math.log(1 + x) if x >= 0 else -math.log(1 - x)


def inverse_signed_log(y):
    return math.exp(y) - 1 if y >= 0 else 1 - math.exp(-y)


SCALAR = {
    "log": (signed_log, inverse_signed_log),
    "sqrt": (math.sqrt, lambda y: y * y),
    "reciprocal": (lambda x: 1 / (x + 1), lambda y: 1 / y - 1),
    "anscombe": (lambda x: 2 * math.sqrt(x + 0.375), lambda y: y * y / 4.0 - 0.375),
    "fisher": (lambda x: math.atanh(min(max(x, -0.99999999), 0.99999999)), math.tanh),
    "mean_division_log": None,
}


def bench_pipeline():
    rng = np.random.default_rng(0)
    A = np.cumsum(rng.normal(size=(ROWS, COLS)), axis=0)
    ours = estimator_fit_forecast(A)
    hand = by_hand_fit_forecast(A)
    assert np.allclose(ours, hand, rtol=1e-6), (ours, hand)
    # Interleaved runs, best of REPEATS: the least-squares solve dominates both sides and its
    # multi-threaded timing swings with whatever else the machine runs, so one BLAS thread is the
    # steadier comparison; the default thread count is shown too.
    print(f"fit+forecast, {ROWS} rows x {COLS} cols, look-back {LOOKBACK} (best of {REPEATS})")
    for threads in (1, None):
        t_est, t_hand = [], []
        with threadpool_limits(limits=threads):
            for _ in range(REPEATS):
                t_est.append(best_of(lambda: estimator_fit_forecast(A), repeats=1))
                t_hand.append(best_of(lambda: by_hand_fit_forecast(A), repeats=1))
        t_est, t_hand = min(t_est), min(t_hand)
        label = "one BLAS thread" if threads == 1 else "default BLAS threads"
        print(f"  [{label}] ZIRVTimeSeriesEstimator {t_est * 1e3:7.1f} ms, numpy by hand {t_hand * 1e3:7.1f} ms, "
              f"ratio {t_est / t_hand:5.2f}x  (target <= 1.3x)")


def bench_schemes():
    rng = np.random.default_rng(1)
    x = rng.uniform(0.01, 0.95, size=(VALUES, 1))
    print(f"transformation schemes, {VALUES} values (forward + inverse)")
    for scheme, scalar in SCALAR.items():
        est = ZIRVTimeSeriesEstimator([("f", Flatten()), ("m", LinearRegression())], [0], [0],
                                      data_transformation_scheme=scheme)

        def native():
            y = est._input_data_transformation(x)
            return est._output_data_transformation(y[:, 0])

        if scalar is None:  # mean scheme: the mean step in numpy, the log through numpy.vectorize
            fwd, inv = np.vectorize(signed_log), np.vectorize(inverse_signed_log)

            def vectorized():
                m = x.mean(axis=0)
                y = fwd(x / m)
                return inv(y[:, 0]) * m[0]
        else:
            fwd, inv = np.vectorize(scalar[0]), np.vectorize(scalar[1])

            def vectorized():
                return inv(fwd(x)[:, 0])

        assert np.allclose(native(), vectorized(), rtol=1e-9)
        t_native = best_of(native)
        t_vec = best_of(vectorized, repeats=2)
        print(f"  {scheme:<18} native {t_native * 1e3:7.2f} ms   numpy.vectorize {t_vec * 1e3:8.1f} ms   "
              f"speed-up {t_vec / t_native:6.1f}x  (target >= 10x)")


def timed(fn):
    wall, cpu = time.perf_counter(), time.process_time()
    out = fn()
    return out, time.perf_counter() - wall, time.process_time() - cpu


def bench_sliding(windows=33, lookback=8, steps=6):
    rng = np.random.default_rng(2)
    A = 100 + np.cumsum(rng.normal(size=(300, 2)), axis=0)
    X = A[-(lookback + steps - 1 + windows):]

    def fitted():
        steps_ = [("flatten", Flatten(feature_col_index=[0, 1], target_col_index=[0, 1], lookback_win=lookback)),
                  ("model", LinearRegression())]
        return ZIRVTimeSeriesEstimator(steps_, [0, 1], [0, 1], lookback_win=lookback,
                                       multistep_prediction_strategy="recursive",
                                       multistep_prediction_win=steps).fit(A[:-len(X)])

    def loop(est):
        return np.concatenate([est.predict(X[i - lookback:i]) for i in range(lookback, len(X) - steps + 1)])

    print(f"recursive sliding forecast, {windows} windows of look-back {lookback}, {steps} steps (one BLAS thread)")
    with threadpool_limits(limits=1):
        ests = [fitted() for _ in range(3)]  # fitted outside the timings
        expected, t_loop, c_loop = timed(lambda: loop(ests[0]))
        got, t_auto, c_auto = timed(lambda: ests[1].predict_multi_step_sliding_window(X))
        jobs = max((os.cpu_count() or 1) - 1, 1)
        pooled, t_pool, c_pool = timed(lambda: ests[2].predict_multi_step_sliding_window(X, n_jobs=jobs))
    assert np.array_equal(got, expected) and np.array_equal(pooled, expected)
    print(f"  loop over predict              wall {t_loop:6.3f} s   cpu {c_loop:6.3f} s")
    print(f"  n_jobs=None (first call)       wall {t_auto:6.3f} s   cpu {c_auto:6.3f} s   "
          f"ratio to loop {t_auto / t_loop:5.2f}x wall, {c_auto / c_loop:5.2f}x cpu  (target about 1x)")
    print(f"  n_jobs={jobs} pool (former default) wall {t_pool:6.3f} s   cpu {c_pool:6.3f} s   "
          f"ratio to loop {t_pool / t_loop:5.2f}x wall (this process's cpu only)")


if __name__ == "__main__":
    bench_pipeline()
    bench_schemes()
    bench_sliding()
