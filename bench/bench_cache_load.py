"""CPU and wall time of loading an alert-embedding cache file through the checked reader.

    OMP_NUM_THREADS=1 OPENBLAS_NUM_THREADS=1 MKL_NUM_THREADS=1 python bench/bench_cache_load.py [n_alerts ...]

For each size, writes an alert file of that many alerts, builds the embedding database with the
windowed encoder and writes its cache file, then measures, in one process:
  * plain `pickle.load` of the file (the interpreter's C unpickler, no checks: the reading the
    checked reader replaces),
  * the ranker's checked cache load (`_load_emb_db_fom_cache_file`),
  * a whole ranker construction from the cache file (which also reads and copies the alert file).
Each figure is the best of three runs.
"""
import importlib
import json
import os
import pickle
import sys
import tempfile
import time

PACKAGE = "vornik_ts_libs.deps.plimb.ml.causal_modeling.examples.public_cloud_IA_pipeline"
START = 1_700_000_000


def make_alerts(n):
    return [{"id": "A%07d" % i, "updateTime": {"epoch_time": START + 7 * i, "text": "t%d" % i},
             "datacenter": "vtm%02d" % (i % 9), "severity": str(i % 4), "service": "svc%d" % (i % 13),
             "summary": "disk usage high on host h%d after job %d" % (i % 97, i % 11)} for i in range(n)]


def best_of(fn, runs=3):
    best_cpu = best_wall = float("inf")
    for _ in range(runs):
        cpu, wall = time.process_time(), time.perf_counter()
        fn()
        best_cpu = min(best_cpu, time.process_time() - cpu)
        best_wall = min(best_wall, time.perf_counter() - wall)
    return best_cpu, best_wall


def main(sizes):
    W = importlib.import_module(PACKAGE + ".window_embedding_ranker")
    import app_adapter_tessil_features as fe

    print("%8s %10s | %22s | %22s | %7s | %22s" % ("alerts", "file MB", "pickle.load cpu/wall s", "checked load cpu/wall s",
                                                  "ratio", "construction cpu/wall s"))
    with tempfile.TemporaryDirectory() as tmp:
        os.chdir(tmp)
        for n in sizes:
            alerts = make_alerts(n)
            with open("alerts.json", "w") as fh:
                json.dump(alerts, fh)
            fe.save_master_dict(fe.build_master_dict(alerts), "dicts.pkl")
            config = {"dicts_fn": "dicts.pkl", "embedding_dim": 16}
            W.WindowEmbeddingRanker(config, "alerts.json", verbose=False, emb_database_output_cache_file="cache.pkl")
            ranker = W.WindowEmbeddingRanker(config, "alerts.json", verbose=False, emb_database_input_cache_file="cache.pkl")

            def plain():
                with open("cache.pkl", "rb") as fh:
                    pickle.load(fh)

            plain_t = best_of(plain)
            checked_t = best_of(lambda: ranker._load_emb_db_fom_cache_file("cache.pkl"))
            build_t = best_of(lambda: W.WindowEmbeddingRanker(config, "alerts.json", verbose=False,
                                                             emb_database_input_cache_file="cache.pkl"))
            print("%8d %10.1f | %10.3f %10.3f  | %10.3f %10.3f  | %6.1fx | %10.3f %10.3f" % (
                n, os.path.getsize("cache.pkl") / 1e6, *plain_t, *checked_t, checked_t[0] / plain_t[0], *build_t))


if __name__ == "__main__":
    main([int(a) for a in sys.argv[1:]] or [2_000, 20_000])
