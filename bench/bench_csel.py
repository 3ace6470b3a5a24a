"""CSEL on planted vector autoregressions, timed against a PC-style peer or against one regression per test.

Each system has N variables and T steps: every variable follows its own value at lag 1 and two other
variables at lag 1 or 2 (drawn), plus unit noise, scaled to be stable. For each row it fits:
- "CSEL": CSEL as it runs (phase1_alpha 0.2, beta 0.05), counting the regressions its tests ran;
- "PCMCI": tigramite's PCMCI with ParCorr (pc_alpha 0.2, alpha 0.05, tau_min 1), when tigramite is
  installed (`pip install tigramite`; the library does not need it), counting its tests;
- "per test": CSEL with one regression per partial-correlation test (its test wrapped, which the
  factorised elimination does not read), when tigramite is missing or with --per-test; its graph and
  p-values are compared with CSEL's.
F1 scores each graph's variable-level links (j drives i at some lag, own lag included) against the
planted ones. Every run is on one BLAS thread; CPU seconds (process time) stand beside wall seconds,
since the machine may be shared, and the ratio is CSEL's CPU time over the peer's, both of the same run.

Run: python bench/bench_csel.py [--rows 20:500:2,40:500:2] [--per-test] [--seed 0]
"""
import argparse
import importlib.util
import pathlib
import time

import numpy as np
from threadpoolctl import threadpool_limits

from vornik_ts_libs.deps.plimb.ml.causal_modeling.algorithms.CSEL import CSEL
from vornik_ts_libs.deps.plimb.ml.causal_modeling.algorithms.ParCorrTest import ParCorrTest

_TESTS = pathlib.Path(__file__).resolve().parent.parent / "tests" / "deps" / "plimb" / "ml" / "causal_modeling" / "algorithms"


def _load(name):
    """A helper module of CSEL's test folder: the planted systems and the call counter."""
    module_spec = importlib.util.spec_from_file_location(name, _TESTS / (name + ".py"))
    module = importlib.util.module_from_spec(module_spec)
    module_spec.loader.exec_module(module)
    return module


CountingTest = _load("csel_readings").CountingTest
var_system_and_links = _load("conftest")._var_system_and_links

try:
    from tigramite import data_processing
    from tigramite.independence_tests.parcorr import ParCorr
    from tigramite.pcmci import PCMCI
except ImportError:
    PCMCI = None


def f1(found, truth):
    hits = int(np.sum((found == 1) & (truth == 1)))
    return 2 * hits / max(int(found.sum()) + int(truth.sum()), 1)


def timed(run):
    cpu, wall = time.process_time(), time.perf_counter()
    result = run()
    return result, time.process_time() - cpu, time.perf_counter() - wall


class _CountedRegressions:
    """Counts ParCorrTest's regressions for the duration of a `with` block."""

    def __enter__(self):
        self.calls, self._run = 0, ParCorrTest.run_test

        def run_test(test, *args, **kwargs):
            self.calls += 1
            return self._run(test, *args, **kwargs)

        ParCorrTest.run_test = run_test
        return self

    def __exit__(self, *exc):
        ParCorrTest.run_test = self._run


def run_pcmci(frame, tau_max):
    counter = {"tests": 0}

    class CountingParCorr(ParCorr):
        def run_test(self, *args, **kwargs):
            counter["tests"] += 1
            return super().run_test(*args, **kwargs)

    pcmci = PCMCI(dataframe=data_processing.DataFrame(frame.to_numpy()), cond_ind_test=CountingParCorr(), verbosity=0)
    results = pcmci.run_pcmci(tau_min=1, tau_max=tau_max, pc_alpha=0.2, alpha_level=0.05)
    # graph[j, i, tau] == "-->": j at lag tau drives i
    lagged = (results["graph"][:, :, 1:] == "-->").any(axis=2)
    return lagged.T.astype(int), counter["tests"]


def bench_row(n_vars, steps, tau_max, seed, per_test):
    frame, truth = var_system_and_links(n_vars, steps, seed, lags=2)
    row = {"N": n_vars, "T": steps, "tau_max": tau_max}
    with _CountedRegressions() as counted:
        fit, row["cpu"], row["wall"] = timed(lambda: CSEL().fit(frame, tau_max=tau_max))
    row["tests"], row["f1"] = counted.calls, f1(fit.A_pred, truth)
    if PCMCI is not None:
        (graph, row["pcmci tests"]), row["pcmci cpu"], row["pcmci wall"] = timed(lambda: run_pcmci(frame, tau_max))
        row["pcmci f1"] = f1(graph, truth)
    if per_test or PCMCI is None:
        test = CountingTest(ParCorrTest())
        plain, row["per-test cpu"], row["per-test wall"] = timed(lambda: CSEL().fit(frame, cond_ind_test=test, tau_max=tau_max))
        row["per-test tests"], row["per-test f1"] = test.calls, f1(plain.A_pred, truth)
        row["same graph"] = bool(np.array_equal(plain.A_pred, fit.A_pred))
        ours, theirs = fit.csel_parcorr_phase2_results["pvalues"], plain.csel_parcorr_phase2_results["pvalues"]
        row["p-value diff"] = max((abs(ours[t][j] - theirs[t].get(j, np.inf)) for t in ours for j in ours[t]), default=0.0)
    return row


def show(row):
    line = (f"N={row['N']:3d} T={row['T']:5d} tau_max={row['tau_max']} | CSEL {row['cpu']:8.2f} cpu-s {row['wall']:8.2f} "
            f"wall-s {row['tests']:8d} regressions F1 {row['f1']:.2f}")
    if "pcmci cpu" in row:
        line += (f" | PCMCI {row['pcmci cpu']:8.2f} cpu-s {row['pcmci wall']:8.2f} wall-s {row['pcmci tests']:8d} tests "
                 f"F1 {row['pcmci f1']:.2f} | ratio {row['cpu'] / row['pcmci cpu']:.2f}")
    if "per-test cpu" in row:
        line += (f" | per test {row['per-test cpu']:8.2f} cpu-s {row['per-test wall']:8.2f} wall-s "
                 f"{row['per-test tests']:8d} tests F1 {row['per-test f1']:.2f} | ratio {row['cpu'] / row['per-test cpu']:.3f}, "
                 f"same graph {row['same graph']}, largest p-value difference {row['p-value diff']:.1e}")
    print(line, flush=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rows", default="20:500:2,40:500:2,80:500:2,40:2000:2,40:500:3,80:500:1",
                        help="N:T:tau_max triples, comma-separated")
    parser.add_argument("--per-test", action="store_true", help="also time one regression per test when tigramite is installed")
    parser.add_argument("--seed", type=int, default=0, help="seed of the planted systems")
    args = parser.parse_args()
    if PCMCI is None:
        print("tigramite is not installed (pip install tigramite): CSEL is timed against one regression per test.")
    with threadpool_limits(1):
        for case in args.rows.split(","):
            n_vars, steps, tau_max = (int(v) for v in case.split(":"))
            show(bench_row(n_vars, steps, tau_max, args.seed, args.per_test))


if __name__ == "__main__":
    main()
