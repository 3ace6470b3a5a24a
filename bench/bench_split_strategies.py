"""Timing of the time-based fold lists against the same folds written with numpy operators.

Workload: 1,000,000 rows with 5,000 distinct integer times in random row order (and the same times
as datetime64 stamps), five folds. The reference finds each part's rows as numpy's
intersect1d of two where() masks, fold by fold; the module selects the rows of all folds in one pass.

    python bench/bench_split_strategies.py [--repeat 5]
"""

import argparse
import sys
import time
from pathlib import Path

import numpy as np

from vornik_ts_libs.deps.zirv.utils.split_strategies import get_time_based_CV

# the numpy-operator reading that the tests compare the module with
sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "deps" / "zirv" / "utils"))
from test_split_strategies import reference_time_folds as reference  # noqa: E402

N_ROWS = 1_000_000
N_TIMES = 5_000


def best_of(repeat, fn):
    times = []
    for _ in range(repeat):
        start = time.perf_counter()
        out = fn()
        times.append(time.perf_counter() - start)
    return min(times), out


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--repeat", type=int, default=5)
    args = parser.parse_args()
    rng = np.random.default_rng(0)
    ints = rng.integers(0, N_TIMES, N_ROWS)
    inputs = {"int64": ints, "datetime64[s]": np.datetime64("2024-01-01T00:00:00") + ints.astype("timedelta64[s]")}
    for name, times in inputs.items():
        ours, a = best_of(args.repeat, lambda: get_time_based_CV(None, None, times))
        ref, b = best_of(args.repeat, lambda: reference(times))
        assert all(np.array_equal(x, y) for fa, fb in zip(a, b) for x, y in zip(fa, fb))
        print(f"{name:>14}: module {ours * 1e3:8.1f} ms   numpy reference {ref * 1e3:8.1f} ms   x{ref / ours:.1f}")


if __name__ == "__main__":
    main()
