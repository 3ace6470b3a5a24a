"""CSEL on planted vector autoregressions: partial-correlation tests counted and timed.

For each size (N variables x T steps) it fits the same learner four ways and prints one row:
- "fit": CSEL as it runs, its selectors sharing phase-1 work, with the native test;
- "one selector": a single selector over all variables (phase 1, then phase 2), the least work the
  graph needs; the fit's test count over this one is the sharing's overhead (target: at most 1.2);
- "per target": the former reading, where each target's selector recomputed the phase 1 of every
  candidate parent (each selector is given its own copy of the data, so none share);
- "numpy": the fit with a plain numpy/scipy partial-correlation test.
The per-target and numpy graphs are compared with the fit's. Every run is on one BLAS thread; CPU
seconds (process time) stand beside wall seconds, since the machine may be shared.

Run: python bench/bench_csel.py [--sizes 10,20,40] [--steps 500,2000] [--skip-per-target] [--skip-numpy]
"""
import argparse
import importlib.util
import pathlib
import time

import numpy as np
import pandas as pd
from threadpoolctl import threadpool_limits

from vornik_ts_libs.deps.plimb.ml.causal_modeling.algorithms import CSEL as csel_module
from vornik_ts_libs.deps.plimb.ml.causal_modeling.algorithms.CSEL import CSEL
from vornik_ts_libs.deps.plimb.ml.causal_modeling.algorithms.csel_utils import cselBase
from vornik_ts_libs.deps.plimb.ml.causal_modeling.algorithms.ParCorrTest import ParCorrTest


def _load_readings():
    """The plain readings the CSEL tests use: the numpy partial-correlation test and the call counter."""
    path = pathlib.Path(__file__).resolve().parent.parent / "tests" / "deps" / "plimb" / "ml" / "causal_modeling" \
        / "algorithms" / "csel_readings.py"
    module_spec = importlib.util.spec_from_file_location("csel_readings", path)
    module = importlib.util.module_from_spec(module_spec)
    module_spec.loader.exec_module(module)
    return module


_readings = _load_readings()
NumpyParCorrTest, CountingTest = _readings.NumpyParCorrTest, _readings.CountingTest


def planted_system(n_vars, steps, seed=0, parents=2):
    """A stable vector autoregression: each variable follows its own past and `parents` others at lag 1."""
    rng = np.random.default_rng(seed)
    coef = np.diag(rng.uniform(0.2, 0.5, n_vars))
    for i in range(n_vars):
        for j in rng.choice(np.delete(np.arange(n_vars), i), size=min(parents, n_vars - 1), replace=False):
            coef[i, j] = rng.choice([-1.0, 1.0]) * rng.uniform(0.2, 0.4)
    radius = np.max(np.abs(np.linalg.eigvals(coef)))
    if radius > 0.9:
        coef *= 0.9 / radius
    burn = 100
    x = np.zeros((steps + burn, n_vars))
    noise = rng.normal(size=x.shape)
    for t in range(1, len(x)):
        x[t] = coef @ x[t - 1] + noise[t]
    return pd.DataFrame(x[burn:], columns=[f"v{i}" for i in range(n_vars)])


def timed(run):
    cpu, wall = time.process_time(), time.perf_counter()
    result = run()
    return result, time.process_time() - cpu, time.perf_counter() - wall


def unshared_selector(dataset, **kwargs):
    return cselBase(dataset.copy(), **kwargs)


def bench_size(n_vars, steps, per_target, numpy_reading):
    frame = planted_system(n_vars, steps)
    row = {"N": n_vars, "T": steps}

    test = CountingTest(ParCorrTest())
    fit, row["fit cpu"], row["fit wall"] = timed(lambda: CSEL().fit(frame, cond_ind_test=test))
    row["fit tests"], row["edges"] = test.calls, int(fit.A_pred.sum())

    single = CountingTest(ParCorrTest())
    selector = cselBase(frame.to_numpy(dtype=float), cond_ind_test=single)
    selector.run_phase1(selector.phase1_alpha, tau_max=1)
    selector.run_phase2(tau_max=1)
    row["one selector tests"] = single.calls

    if per_target:
        test = CountingTest(ParCorrTest())
        csel_module.cselBase = unshared_selector
        try:
            former, row["per-target cpu"], _ = timed(lambda: CSEL().fit(frame, cond_ind_test=test))
        finally:
            csel_module.cselBase = cselBase
        row["per-target tests"] = test.calls
        row["same as per-target"] = bool(np.array_equal(former.A_pred, fit.A_pred)
                                         and former.csel_parcorr_phase2_results == fit.csel_parcorr_phase2_results)
    if numpy_reading:
        plain, row["numpy cpu"], _ = timed(lambda: CSEL().fit(frame, cond_ind_test=NumpyParCorrTest()))
        row["same as numpy"] = bool(np.array_equal(plain.A_pred, fit.A_pred))
    return row


def show(row):
    line = (f"N={row['N']:3d} T={row['T']:5d} | fit {row['fit tests']:7d} tests {row['fit cpu']:8.2f} cpu-s "
            f"{row['fit wall']:8.2f} wall-s, {row['edges']} edges | one selector {row['one selector tests']:7d} tests "
            f"(fit/one {row['fit tests'] / row['one selector tests']:.2f})")
    if "per-target tests" in row:
        line += (f" | per target {row['per-target tests']:7d} tests {row['per-target cpu']:8.2f} cpu-s "
                 f"({row['per-target cpu'] / row['fit cpu']:.1f}x), same graph and p-values {row['same as per-target']}")
    if "numpy cpu" in row:
        line += (f" | numpy {row['numpy cpu']:8.2f} cpu-s ({row['numpy cpu'] / row['fit cpu']:.1f}x), "
                 f"same graph {row['same as numpy']}")
    print(line, flush=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sizes", default="10,20,40", help="numbers of variables, comma-separated")
    parser.add_argument("--steps", default="500,2000", help="numbers of time steps, comma-separated")
    parser.add_argument("--skip-per-target", action="store_true", help="leave out the former per-target reading")
    parser.add_argument("--skip-numpy", action="store_true", help="leave out the numpy reading")
    args = parser.parse_args()
    with threadpool_limits(1):
        for steps in (int(s) for s in args.steps.split(",")):
            for n_vars in (int(n) for n in args.sizes.split(",")):
                show(bench_size(n_vars, steps, not args.skip_per_target, not args.skip_numpy))


if __name__ == "__main__":
    main()
