"""CSEL with the native partial-correlation test against the same selection with a plain numpy test.

Both runs drive the same learner and selector over the same data; only the conditional-independence
test differs. Both run on one core (BLAS threads limited to 1), as the native test does. The numpy
test regresses both columns on the conditioning columns with
`numpy.linalg.lstsq`, correlates the residuals and takes the p-value from scipy's Student t.

Run: python bench/bench_csel.py [variables] [steps] [repeats]
"""
import sys
import time

import numpy as np
import pandas as pd
from scipy import stats
from threadpoolctl import threadpool_limits

from vornik_ts_libs.deps.plimb.ml.causal_modeling.algorithms.CSEL import CSEL
from vornik_ts_libs.deps.plimb.ml.causal_modeling.algorithms.ParCorrTest import ParCorrTest


class NumpyParCorrTest:
    """The partial-correlation test written with numpy and scipy only."""

    def run_test(self, array, x, y, z=()):
        design = np.column_stack([np.ones(array.shape[0])] + [array[:, c] for c in z])
        coef, *_ = np.linalg.lstsq(design, array[:, [x, y]], rcond=None)
        resid = array[:, [x, y]] - design @ coef
        r = np.corrcoef(resid[:, 0], resid[:, 1])[0, 1]
        dof = array.shape[0] - 2 - len(z)  # the benchmark data have no dependent columns
        t = r * np.sqrt(dof / (1.0 - r * r))
        return r, 2.0 * stats.t.sf(abs(t), dof)


class CountingTest:
    def __init__(self, inner):
        self.inner, self.calls = inner, 0

    def run_test(self, *args):
        self.calls += 1
        return self.inner.run_test(*args)


def planted_system(n_vars, steps, seed=0):
    """A chain with lagged links i -> i + 1 on every other variable, plus noise."""
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(steps, n_vars))
    for t in range(1, steps):
        x[t] += 0.3 * x[t - 1]
        x[t, 1::2] += 0.6 * x[t - 1, 0:n_vars - 1:2][:len(x[t, 1::2])]
    return pd.DataFrame(x, columns=[f"v{i}" for i in range(n_vars)])


def best_time(fit, repeats):
    times = []
    for _ in range(repeats):
        start = time.perf_counter()
        result = fit()
        times.append(time.perf_counter() - start)
    return min(times), result


def main():
    n_vars = int(sys.argv[1]) if len(sys.argv) > 1 else 10
    steps = int(sys.argv[2]) if len(sys.argv) > 2 else 2000
    repeats = int(sys.argv[3]) if len(sys.argv) > 3 else 3
    frame = planted_system(n_vars, steps)
    native_counter, numpy_counter = CountingTest(ParCorrTest()), CountingTest(NumpyParCorrTest())
    with threadpool_limits(1):
        native_time, native = best_time(lambda: CSEL().fit(frame, cond_ind_test=native_counter), repeats)
        numpy_time, plain = best_time(lambda: CSEL().fit(frame, cond_ind_test=numpy_counter), repeats)
    same = np.array_equal(native.A_pred, plain.A_pred)
    print(f"CSEL on {n_vars} variables x {steps} steps (tau_max 1), best of {repeats}, one core")
    print(f"  tests per fit          {native_counter.calls // repeats}")
    print(f"  native partial corr    {native_time:8.3f} s")
    print(f"  numpy partial corr     {numpy_time:8.3f} s")
    print(f"  ratio                  {numpy_time / native_time:8.1f}x")
    print(f"  same graph             {same} ({int(native.A_pred.sum())} edges)")


if __name__ == "__main__":
    main()
