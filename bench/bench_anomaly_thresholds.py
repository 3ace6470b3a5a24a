"""Anomaly threshold rules of the anomaly flow against a plain numpy/scipy reading of the same rules.

Run: python bench/bench_anomaly_thresholds.py [n_scores] [n_grubbs]
The single-series rules run on n_scores (default 1,000,000) gamma-distributed scores with a few NaN;
the Grubbs removal loop runs on n_grubbs (default 100,000) normal scores with 20 planted outliers.
Every native result is checked to equal the plain reading before its time is reported.
"""
import math
import pathlib
import sys
import time

import numpy as np

from vornik_ts_libs.deps.zirv.pipeline.anomaly_flow import AnomalyFlow


# the plain readings live with the tests, which compare the native rules with them (appended, so that
# the test folders shadow no installed package)
sys.path.append(str(pathlib.Path(__file__).resolve().parent.parent / "tests"))
from anomaly_threshold_readings import (contamination_reference, grubbs_reference, mad_reference,  # noqa: E402
                                        max_reference, otsu_reference, qfunction_reference,
                                        score_statistics_reference, std_reference)


# ---- timing -----------------------------------------------------------------------------------
def best_time(fn, repeat):
    best = math.inf
    result = None
    for _ in range(repeat):
        start = time.perf_counter()
        result = fn()
        best = min(best, time.perf_counter() - start)
    return best, result


class _Stub:
    def __init__(self, scores):
        self.scores = scores

    def fit(self, X):
        return self

    def predict(self, X):
        return self.scores


def main(n_scores=1_000_000, n_grubbs=100_000):
    flow = AnomalyFlow()
    rng = np.random.RandomState(0)
    x = rng.gamma(2.0, size=n_scores)
    x[rng.choice(n_scores, 50, replace=False)] = np.nan
    clean = x[~np.isnan(x)]
    g = rng.normal(size=n_grubbs)
    g[rng.choice(n_grubbs, 20, replace=False)] += rng.choice([-1, 1], 20) * rng.uniform(8, 12, 20)
    stats_flow = AnomalyFlow()
    stats_flow.best_estimator = _Stub(clean.reshape(-1, 1))

    cases = [
        ("otsu (256 bins)", lambda: flow._otsu_threshold(clean), lambda: otsu_reference(clean), 5),
        ("std", lambda: flow._std_threshold(x), lambda: std_reference(x), 5),
        ("qfunction", lambda: flow._qfunction_threshold(x), lambda: qfunction_reference(x), 5),
        ("medianabsolutedev", lambda: flow._medianabsolutedev_threshold(x), lambda: mad_reference(x), 3),
        ("contamination", lambda: flow._contamination_threshold(x), lambda: contamination_reference(x), 3),
        ("max", lambda: flow._max_threshold(x), lambda: max_reference(x), 5),
        ("score statistics", lambda: stats_flow.generate_base_anomaly_score_statistics(None),
         lambda: score_statistics_reference(clean.reshape(-1, 1)), 5),
        (f"grubbs loop ({n_grubbs:,} scores)", lambda: flow._get_anomaly_threshold_based_on_grubbs(g, 0.05, 50),
         lambda: grubbs_reference(g, 0.05, 50), 3),
        ("grubbs loop, numpy max reading", lambda: flow._get_anomaly_threshold_based_on_grubbs(g, 0.05, 50),
         lambda: grubbs_reference(g, 0.05, 50, np.max), 3),
    ]
    print(f"{'rule':34s} {'native ms':>10s} {'numpy ms':>10s} {'ratio':>8s}")
    for name, native, reference, repeat in cases:
        t_native, got = best_time(native, repeat)
        t_ref, expected = best_time(reference, repeat)
        if got != expected:
            raise SystemExit(f"{name}: native {got!r} differs from the plain reading {expected!r}")
        print(f"{name:34s} {t_native * 1e3:10.2f} {t_ref * 1e3:10.2f} {t_ref / t_native:7.1f}x")


if __name__ == "__main__":
    args = [int(a) for a in sys.argv[1:3]]
    main(*args)
