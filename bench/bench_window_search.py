"""Window search over a 20,000-alert embedding database against the same scan written in plain
Python with the same distance (numpy reading of the RBF-kernel MMD).

Run: python bench/bench_window_search.py [alerts]
"""
import json
import os
import random
import sys
import tempfile
import time

import numpy as np

PACKAGE = "vornik_ts_libs.deps.plimb.ml.causal_modeling.examples.public_cloud_IA_pipeline"
PATTERN = ["disk latency high on primary", "replication lag growing", "connection pool exhausted",
           "query timeout spike", "failover initiated", "failover completed"]
WORDS = ["cpu", "usage", "threshold", "packet", "loss", "certificate", "expiry", "cache", "miss", "rate",
         "login", "failures", "memory", "pressure", "restart", "pod", "probe", "unhealthy"]


def make_alerts(n, seed=3):
    """n alerts about 2 minutes apart, with the six-alert incident pattern planted twice."""
    rng = random.Random(seed)
    start = 1_700_000_000
    early, late = start + n * 30, start + n * 90  # a quarter and three quarters in (2 minutes apart on average)
    alerts, t = [], start
    while len(alerts) < n - 2 * len(PATTERN):
        if not any(s - 900 <= t <= s + 2400 for s in (early, late)):
            alerts.append({"updateTime": {"epoch_time": t}, "datacenter": rng.choice(["vtm05", "vtm12", "qrx01"]),
                           "severity": str(rng.randint(2, 4)), "service": rng.choice(["dns", "storage", "network", "auth"]),
                           "summary": " ".join(rng.sample(WORDS, 3))})
        t += rng.randint(60, 180)
    for s in (early, late):
        alerts += [{"updateTime": {"epoch_time": s + 120 * i}, "datacenter": "vtm05", "severity": "1",
                    "service": "database", "summary": text} for i, text in enumerate(PATTERN)]
    alerts.sort(key=lambda a: a["updateTime"]["epoch_time"])
    for i, a in enumerate(alerts):
        a["id"] = "B%06d" % i
    return alerts, early, late


# ---- plain Python reading of the scan, with numpy for the window location and the distance ----
def numpy_mmd(x, y, gammas):
    def k(a, b, g):
        return np.exp(-g * ((a[:, None, :] - b[None, :, :]) ** 2).sum(-1)).mean()
    return sum(k(x, x, g) + k(y, y, g) - 2 * k(x, y, g) for g in gammas)


def locate(times, end_time, length, tol):
    e = int(np.argmin(np.abs(times - end_time)))
    s = int(np.argmin(np.abs(times - (end_time - length))))
    if s >= e:
        return None
    rel = (times[e] - times[s]) / length
    if tol is not None and (rel > 1 + tol or rel < 1 - tol):
        return None
    return s, e


def python_search(ranker, query, ts, te, length):
    results = []
    for key, emb in ranker.emb_db.items():
        times = ranker.db_time_array[key]
        held = (-1, -1)
        for p in range(len(times)):
            t = times[p]
            if t == 0.0 or t - length < times[0] or ts <= t - length <= te or ts <= t <= te:
                continue
            if held[0] < 0:
                found = locate(times, t, length, ranker.win_len_tol)
                held = found if found else (-1, -1)
            else:
                found = locate(times[held[0]:p + 1], t, length, ranker.win_len_tol)
                if found is None:
                    continue
                found = (found[0] + held[0], found[1] + held[0])
                if found == held:
                    continue
                held = found
            if held[1] - held[0] < 2:
                continue
            s, e = held
            results.append((numpy_mmd(query, emb[s:e + 1], ranker.mmd_alphas), key, times[s], times[e]))
    return sorted(results, key=lambda r: r[0])


def best_of(repeats, fn):
    best, value = float("inf"), None
    for _ in range(repeats):
        t0 = time.perf_counter()
        value = fn()
        best = min(best, time.perf_counter() - t0)
    return best, value


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 20_000
    import importlib

    W = importlib.import_module(PACKAGE + ".window_embedding_ranker")
    import app_adapter_tessil_features as fe

    alerts, early, late = make_alerts(n)
    with tempfile.TemporaryDirectory() as tmp:
        alert_file, dicts_file = os.path.join(tmp, "alerts.json"), os.path.join(tmp, "dicts.pkl")
        with open(alert_file, "w") as fh:
            json.dump(alerts, fh)
        fe.save_master_dict(fe.build_master_dict(alerts), dicts_file)
        t0 = time.perf_counter()
        ranker = W.WindowEmbeddingRanker({"dicts_fn": dicts_file, "embedding_dim": 16}, alert_file, verbose=False)
        build = time.perf_counter() - t0

    span = 5 * 120
    native_time, (native, _) = best_of(3, lambda: ranker.search(late + span, span, None))
    query = ranker._get_embeddings([a for a in alerts if late <= a["updateTime"]["epoch_time"] <= late + span])[0]
    python_time, reference = best_of(1, lambda: python_search(ranker, query, late, late + span, span))

    same_windows = [(r[1], int(r[2]), int(r[3])) for r in native] == [(r[1], int(r[2]), int(r[3])) for r in reference]
    max_diff = max(abs(float(a[0]) - float(b[0])) for a, b in zip(native, reference))
    print("database: %d alerts, %d rows x %d dims (built in %.1f s)" % (
        len(alerts), sum(len(v) for v in ranker.emb_db.values()), query.shape[1], build))
    print("windows ranked: %d; same windows and order as the Python scan: %s; largest distance difference %.1e"
          % (len(native), same_windows, max_diff))
    print("top window: %d..%d (planted at %d..%d)" % (native[0][2], native[0][3], early, early + span))
    print("native search: %8.2f ms" % (1000 * native_time))
    print("python scan:   %8.2f ms" % (1000 * python_time))
    print("ratio: %.1fx" % (python_time / native_time))


if __name__ == "__main__":
    main()
