"""Window metrics against a plain Python reading of the same seven functions.

Run: python bench/bench_window_metrics.py [steps]
"""
import math
import sys
import time

import numpy as np

from vornik_ts_libs.deps.zirv.utils import window_metrics as wm


# ---- plain Python reading: event lists and sets of ranges ------------------------------------
def _events(seq):
    return [i for i, v in enumerate(seq) if v == 1]


def py_accuracy(predicted, ground_truth, window):
    pi, gi = _events(predicted), _events(ground_truth)
    a = set()
    for g in gi:
        a.update(range(max(g - window, 0), g + 1))
    b = set()
    for p in pi:
        b.update(range(p, min(p + window + 1, len(predicted))))
    num1, num2 = len(a & b), len(a | b)
    return np.nan if num2 == 0 else (num1 * 1.0) / num2


def py_precision(predicted, ground_truth, window):
    pi = _events(predicted)
    if not pi:
        return np.nan
    a = set()
    for g in _events(ground_truth):
        a.update(range(max(g - window, 0), g + 1))
    return len([p for p in pi if p in a]) / len(pi)


def py_recall(predicted, ground_truth, window):
    pi, gi = _events(predicted), _events(ground_truth)
    if not gi:
        return np.nan
    b = set()
    for p in pi:
        b.update(range(p, min(p + window + 1, len(predicted))))
    return len([g for g in gi if g in b]) / len(gi)


def py_f1(predicted, ground_truth, window):
    p, r = py_precision(predicted, ground_truth, window), py_recall(predicted, ground_truth, window)
    f1 = np.nan
    if p + r > 0:
        f1 = 2.0 * (p * r) / (p + r)
    elif p + r == 0 or p == 0 or r == 0:
        f1 = 0
    return f1


def py_missed(predicted, ground_truth, window):
    pi, gi = set(_events(predicted)), _events(ground_truth)
    out = []
    for g in gi:
        if not set(range(max(g - window, 0), min(g + window + 1, len(ground_truth)))) & pi:
            out.append(g)
    return list(set(out))


def py_weights(predicted, ground_truth, window):
    pi, gi = _events(predicted), _events(ground_truth)
    eliminated = set()
    # alarms are looked up in a set, not scanned per failure, so the baseline is not quadratic
    alarm_set = set(pi)
    for g in gi:
        inside = [p for p in range(max(g - window, 0), g + 1) if p in alarm_set]
        eliminated.update(inside[1:])
    fail_set = set(gi)
    out = []
    for p in pi:
        if p in eliminated:
            out.append(np.nan)
            continue
        fwd = [g for g in range(p, min(p + window + 1, len(predicted))) if g in fail_set]
        bwd = [g for g in range(max(p - window, 0), p + 1) if g in fail_set]
        x = fwd[0] - p if fwd else (bwd[0] - p if bwd else None)
        out.append(np.nan if x is None else 2.0 * (1.0 / (1.0 + math.exp(-x))) - 1.0)
    return out


def py_score(predicted, ground_truth, window, fni=0.1):
    return np.nansum(py_weights(predicted, ground_truth, window)) + -len(py_missed(predicted, ground_truth, window)) * fni


PAIRS = [
    ("get_window_accuracy", py_accuracy), ("get_window_precision", py_precision), ("get_window_recall", py_recall),
    ("get_window_f1_score", py_f1), ("get_missed_failures", py_missed), ("get_change_point_weight", py_weights),
    ("anomaly_score", py_score),
]


def timed(fn, *args, repeat=3):
    best = math.inf
    for _ in range(repeat):
        t0 = time.perf_counter()
        result = fn(*args)
        best = min(best, time.perf_counter() - t0)
    return best, result


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 1_000_000
    window = 10
    rng = np.random.default_rng(0)
    predicted = (rng.random(n) < 0.02).astype(int).tolist()
    ground_truth = (rng.random(n) < 0.01).astype(int).tolist()
    total_native = total_python = 0.0
    print(f"{n} steps, window {window}, {sum(predicted)} alarms, {sum(ground_truth)} failures (lists of ints)")
    for name, reference in PAIRS:
        t_native, r_native = timed(getattr(wm, name), predicted, ground_truth, window)
        t_python, r_python = timed(reference, predicted, ground_truth, window, repeat=1)
        np.testing.assert_allclose(np.sort(np.atleast_1d(np.asarray(r_native, dtype=float))),
                                   np.sort(np.atleast_1d(np.asarray(r_python, dtype=float))))
        total_native += t_native
        total_python += t_python
        print(f"{name:26s} native {t_native * 1e3:8.2f} ms   python {t_python * 1e3:9.1f} ms   x{t_python / t_native:7.1f}")
    print(f"{'all seven':26s} native {total_native * 1e3:8.2f} ms   python {total_python * 1e3:9.1f} ms   "
          f"x{total_python / total_native:7.1f}")
    arr_p, arr_g = np.array(predicted), np.array(ground_truth)
    t_arr = sum(timed(getattr(wm, name), arr_p, arr_g, window)[0] for name, _ in PAIRS)
    print(f"{'all seven, numpy input':26s} native {t_arr * 1e3:8.2f} ms   x{total_python / t_arr:7.1f}")


if __name__ == "__main__":
    main()
