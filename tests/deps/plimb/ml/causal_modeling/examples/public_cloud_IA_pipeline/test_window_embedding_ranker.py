"""The alert-window embedding ranker on the bundled alerts: database, cache file, searches, modes,
and the database-builder command line. The module runs in a worker process (it loads TensorFlow in
graph mode and ignores all warnings for the whole process)."""
import os
import pickle
import subprocess
import sys
import textwrap

import pytest

pytestmark = pytest.mark.needs_tf

SETUP = """
import sys, json, pickle, importlib, os, inspect, warnings, types
import numpy as np
W = importlib.import_module(package + ".window_embedding_ranker")
import app_adapter_tessil_features as fe
from static_autoencoder_graph_oh import train_static_autoencoder
alerts = json.load(open(alerts_path))
dicts = fe.build_master_dict(alerts)
fe.save_master_dict(dicts, "dicts.pkl")
config = {"dicts_fn": "dicts.pkl", "embedding_dim": 8, "not_a_parameter": 1}
with open("config.json", "w") as fh:
    json.dump(config, fh)

def ranker(**kw):
    args = dict(embedding_mdl_config=config, alertfn=alerts_path, verbose=False)
    args.update(kw)
    return W.WindowEmbeddingRanker(**args)

def numpy_rbf_mmd(X, Y, gammas, squared=True, n_jobs=1, ret_X_diag=False):
    def k(a, b, g):
        return np.exp(-g * ((a[:, None, :] - b[None, :, :]) ** 2).sum(-1)).mean()
    return np.array([[[k(x, x, g) + k(y, y, g) - 2 * k(x, y, g) for y in Y] for x in X] for g in gammas])

def windows(results):
    return [(int(s), int(e)) for _, _, s, e in results]

base = ranker(emb_database_output_cache_file="cache.pkl")
"""


@pytest.fixture(scope="module")
def worker(module_worker, ex):
    module_worker.ok(SETUP, package=ex.PACKAGE, alerts_path=ex.ALERTS)
    return module_worker


def test_module_load(worker, ex):
    got, _ = worker.ok("""
        import static_embedding_server
        a, b = ranker(), ranker()
        result = dict(
            path_entry=sys.path.count(os.path.dirname(os.path.abspath(W.__file__))),
            relative_entry="../" in sys.path,
            ignore_all=("ignore", None, Warning, None, 0) in warnings.filters,
            same_server=static_embedding_server is sys.modules[package + ".static_embedding_server"],
            server_class=W.StaticEmbeddingServer is static_embedding_server.StaticEmbeddingServer,
            kernel=W.mmd.__name__, constants=(W.EXP_ONE_HOT_ENCODINGS, W.EXP_STATIC_EMBEDDINGS),
            doc=W.__doc__, shared_alphas=a.mmd_alphas is b.mmd_alphas and a.mmd_alphas == [0.1, 0.5],
            signature=str(inspect.signature(W.WindowEmbeddingRanker)),
            routine=a.mmd_distance_routine is W.WindowEmbeddingRanker._mmd_v2)
    """, package=ex.PACKAGE)
    assert got == dict(
        path_entry=1, relative_entry=False, ignore_all=True, same_server=True, server_class=True,
        kernel=ex.PACKAGE + "._window_kernels", constants=(1, 2),
        doc="\nThis class implements the Incident-Alert search pipeline following the Potential Outcome framework.\n",
        shared_alphas=True,
        signature="(embedding_mdl_config, alertfn, verbose=True, mmd_alphas=[0.1, 0.5], query_constraints=None, "
                  "win_len_tol=0.3, staggered_filters=None, emb_database_output_cache_file=None, "
                  "emb_database_input_cache_file=None, timefield='updateTime', pca_dim=None, encoder_version='v2', "
                  "mmd_lib_version='v2', experimental_operating_mode=None, experimental_static_emb_config=None)",
        routine=True)


def test_search_ranks_the_planted_window_first(worker, ex):
    (results, info, top3, late_ids), out = worker.ok("""
        verbose = ranker(emb_database_input_cache_file="cache.pkl", verbose=True)
        results, info = verbose.search(late + span, span, None)
        top3, _ = base.search(late + span, span, None, topk=3)
        late_ids = [a["id"] for a in alerts if late <= a["updateTime"]["epoch_time"] <= late + span]
        result = (results, info, top3, late_ids)
    """, late=ex.PLANTED_LATE, span=ex.PATTERN_SPAN)
    assert (int(results[0][2]), int(results[0][3])) == (ex.PLANTED_EARLY, ex.PLANTED_EARLY + ex.PATTERN_SPAN)
    assert results[0][1] == "{'__ALL__': None}"
    distances = [float(r[0]) for r in results]
    assert distances == sorted(distances) and distances[0] < distances[1]
    assert [float(r[0]) for r in top3] == distances[:3]
    assert info == {"all_window_alerts": late_ids, "dropped_alert": None} and len(late_ids) == 6
    for _, _, start, end in results:  # the query's own span never comes back
        assert not (ex.PLANTED_LATE <= end - ex.PATTERN_SPAN <= ex.PLANTED_LATE + ex.PATTERN_SPAN)
        assert not (ex.PLANTED_LATE <= end <= ex.PLANTED_LATE + ex.PATTERN_SPAN)
    lines = out.splitlines()
    tail = lines[lines.index("INFO: Adjusting window_len to 600.0 (0.17 hrs), to match query length found, per user option."):]
    assert tail[1:4] == ["INFO: Query created with size (6, 8)", "INFO: Searching", "DEBUG: Searching partition {'__ALL__': None} ..."]
    assert tail[-1] == "INFO: Done."
    assert sum(line.startswith("INFO: failed to find window within tolerance of 30.0% ending at") for line in lines) == 1


def test_search_with_a_dropped_alert(worker, ex):
    (results, info, late_ids), _ = worker.ok("""
        results, info = base.search(late + span, span, 0, adapt_window_len=False)
        late_ids = [a["id"] for a in alerts if late <= a["updateTime"]["epoch_time"] <= late + span]
        result = (results[:1], info, late_ids)
    """, late=ex.PLANTED_LATE, span=ex.PATTERN_SPAN)
    assert info == {"all_window_alerts": late_ids, "dropped_alert": late_ids[0]}
    assert (int(results[0][2]), int(results[0][3])) == (ex.PLANTED_EARLY, ex.PLANTED_EARLY + ex.PATTERN_SPAN)


@pytest.mark.parametrize("call, expected_info, line", [
    ("base.search(start - 10**6, 600, None)", {}, None),
    ("base.search(late + 240, 240, 0)", {}, "WARN: Insufficient number of alerts found within the requested window (2)"),
    ("([], base.search_drop_each(late + 240, 240))", {},
     "WARN: Insufficient number of alerts found within the requested window (2)"),
    ("base.search(late + 600, 600, None, alert_hit_list=[])", "ids",
     "WARNING: none of the window alerts are hits...BAILING OUT as per option."),
], ids=["no-window", "three-alerts-with-drop", "three-alerts-each-dropped", "empty-hit-list"])
def test_search_early_exits(worker, ex, call, expected_info, line):
    (results, info), out = worker.ok("result = " + call, start=ex.START, late=ex.PLANTED_LATE)
    assert results == []
    if expected_info == "ids":
        assert list(info) == ["all_window_alerts"]
    else:
        assert info == expected_info
    assert out.splitlines() == ([line] if line else [])


@pytest.mark.parametrize("drop, error, message", [
    ("'nonexistent-id'", "TypeError",
     "which_alert_to_drop must be None or the 0-based position (an integer) of the alert to leave out of the query window. "
     "Got 'nonexistent-id' instead; the ids of the window's alerts, in position order, come back under 'all_window_alerts'."),
    ("6", "ValueError", "list.remove(x): x not in list: which_alert_to_drop=6 is no position in the query window, whose 6 "
                        "alerts have the positions 0 to 5."),
], ids=["alert-id", "past-the-window"])
def test_search_refuses_a_drop_that_is_no_position(worker, ex, drop, error, message):
    reply = worker.run("base.search(late + span, span, %s)" % drop, late=ex.PLANTED_LATE, span=ex.PATTERN_SPAN)
    assert reply["error"][:2] == (error, message)


def test_non_finite_embeddings_are_refused(worker, ex):
    got, out = worker.ok("""
        def with_nan(encode, row):
            def encoded(alerts, *more):
                emb, info, times = encode(alerts, *more)
                return np.where(np.arange(len(emb))[:, None] == row, np.nan, emb), info, times
            return encoded
        r = ranker(emb_database_input_cache_file="cache.pkl")
        r._encoding_func = with_nan(r._encoding_func, 0)
        try:
            r.search(late + span, span, None)
        except ValueError as e:
            query_refusal = str(e)
        drops = r.search_drop_each(late + span, span)
        server = W.RuntimeWindowedAEServer
        real = server.get_embeddings
        server.get_embeddings = with_nan(real, 3)
        try:
            ranker()
        except ValueError as e:
            build_refusal = str(e)
        finally:
            server.get_embeddings = real
        result = (query_refusal, drops, build_refusal)
    """, late=ex.PLANTED_LATE, span=ex.PATTERN_SPAN)
    query_refusal, drops, build_refusal = got
    assert query_refusal.startswith("The encoder gave NaN or infinite embeddings for the query window: ")
    # the first row of every drop's query is NaN too, so each drop is left out like an encoder refusal
    assert drops == {}
    assert out.count("The encoder gave NaN or infinite embeddings for the query window without its alert") == 6
    assert out.count("ERROR: Query window size insufficient (< 2 vectors). Ignoring this drop.") == 6
    assert build_refusal.startswith("The encoder gave NaN or infinite embeddings for the partition {'__ALL__': None}: ")


def test_cache_round_trip(worker):
    got, out = worker.ok("""
        with open("cache.pkl", "rb") as fh:
            keys = list(pickle.load(fh))
        loaded = ranker(emb_database_input_cache_file="cache.pkl", pca_dim=3)
        same = (all((loaded.emb_db[k] == base.emb_db[k]).all() for k in base.emb_db)
                and list(loaded.emb_db) == list(base.emb_db)
                and all((loaded.db_time_array[k] == base.db_time_array[k]).all() for k in base.emb_db)
                and all((loaded.db_alertid_array[k] == base.db_alertid_array[k]).all() for k in base.emb_db)
                and loaded.alerts_for_db == base.alerts_for_db)
        result = (keys, same, loaded.pca, loaded.pca_dim, loaded.info_db, loaded.timeids_db,
                  windows(loaded.search(late + 600, 600, None)[0]) == windows(base.search(late + 600, 600, None)[0]))
    """, late=1_700_000_000 + 14 * 3600)
    assert got == (["emb_db", "pca", "db_alertid_array", "db_time_array", "alerts_for_db", "info_db", "timeids_db",
                    "pca_dim"], True, None, None, None, None, True)
    assert out == ""


def test_a_cache_write_that_fails_leaves_the_last_cache_whole(worker):
    got, _ = worker.ok("""
        ranker(emb_database_output_cache_file="kept.pkl")
        with open("kept.pkl", "rb") as fh:
            before = fh.read()
        real = W.pickle

        class DiskFull:  # writes part of the file, then runs out of space
            def dump(self, obj, fh):
                fh.write(b"part of a cache")
                raise OSError(28, "No space left on device")

            def __getattr__(self, name):
                return getattr(real, name)

        W.pickle = DiskFull()
        try:
            ranker(emb_database_output_cache_file="kept.pkl")
            error = None
        except OSError as e:
            error = (e.errno, e.filename and os.path.basename(e.filename))
            # as the interpreter prints an error nobody caught
            import io, sys
            shown, sys.stderr = sys.stderr, io.StringIO()
            try:
                sys.__excepthook__(type(e), e, e.__traceback__)
            finally:
                shown, sys.stderr = sys.stderr.getvalue(), shown
        finally:
            W.pickle = real
        with open("kept.pkl", "rb") as fh:
            after = fh.read()
        result = (error, after == before, [f for f in os.listdir(".") if "kept" in f], shown)
    """)
    assert got[:3] == ((28, "kept.pkl"), True, ["kept.pkl"])
    # the error names the cache file, with nothing chained before it
    assert got[3].startswith("Traceback") and got[3].count("Traceback") == 1
    assert got[3].splitlines()[-1].startswith("OSError: [Errno 28] No space left on device: ")
    assert got[3].splitlines()[-1].endswith("kept.pkl'")


@pytest.mark.parametrize("alphas", ["[-0.5]", "[float('nan')]", "[0.1, float('inf')]"])
def test_searches_refuse_a_kernel_width_the_distance_refuses(worker, ex, alphas):
    for call in ("r.search(late + span, span, None)", "r.search_drop_each(late + span, span)"):
        reply = worker.run("r = ranker(emb_database_input_cache_file='cache.pkl', mmd_alphas=%s)\n%s" % (alphas, call),
                           late=ex.PLANTED_LATE, span=ex.PATTERN_SPAN)
        assert reply["error"][0] == "ValueError", reply
        assert reply["error"][1].startswith("Every kernel width (gamma) must be a finite number of at least 0.")


def test_cache_with_required_keys_only_and_forbidden_content(worker):
    got, _ = worker.ok("""
        with open("cache.pkl", "rb") as fh:
            full = pickle.load(fh)
        with open("small.pkl", "wb") as fh:
            pickle.dump({k: full[k] for k in ("emb_db", "db_alertid_array", "db_time_array")}, fh)
        small = ranker(emb_database_input_cache_file="small.pkl", pca_dim=3)
        result = (small.pca, small.pca_dim, small.alerts_for_db == alerts)
    """)
    assert got == (None, 3, True)
    reply = worker.run("""
        class Payload:
            def __reduce__(self):
                return (os.mkdir, ("should-not-exist",))
        with open("evil.pkl", "wb") as fh:
            pickle.dump(dict(full, pca=Payload()), fh)
        ranker(emb_database_input_cache_file="evil.pkl")
    """)
    assert reply["error"][0] == "UnpicklingError"
    assert not os.path.exists(os.path.join(worker.cwd, "should-not-exist"))


@pytest.fixture
def crafting_worker(respawning_worker, ex):
    return respawning_worker(SETUP + ex.CRAFT + """
with open("cache.pkl", "rb") as fh:
    full = pickle.load(fh)
key, = full["emb_db"]
emb, times = full["emb_db"][key], full["db_time_array"][key]
""", package=ex.PACKAGE, alerts_path=ex.ALERTS)


@pytest.mark.parametrize("content, error, detail", [
    ("dict(full, emb_db={key: crafted_array(crafted_dtype('V8', FIELD_OUTSIDE), (len(emb), 1), bytes(8 * len(emb)))})",
     "UnpicklingError", "has the element type dtype('V8')"),
    ("dict(full, emb_db={key: crafted_array(crafted_dtype('f8', FIELD_OUTSIDE), (len(emb), 1), bytes(8 * len(emb)))})",
     "UnpicklingError", "which numpy writes only for structured or sub-array types"),
    ("dict(full, db_alertid_array={key: crafted_array(np.dtype('O'), (100000,), [1, 2])})",
     "UnpicklingError", "has 100000 object elements but its contents are a list of 2"),
    ("dict(full, emb_db={key: Reduce(bytearray, (10**6,))})", "UnpicklingError", "global 'builtins.bytearray' is not allowed"),
    ("dict(full, info_db=Reduce(list, (range(10**6),)))", "UnpicklingError", "global 'builtins.range' is not allowed"),
    ("dict(full, emb_db={key: Reduce(np.ndarray, ((len(emb), 8),))})", "UnpicklingError", "numpy.ndarray is called directly"),
    ("dict(full, db_time_array={key: times[:-1]})", "ValueError",
     "its entry 'db_time_array' for the partition \"{'__ALL__': None}\" holds 223 entries for 224 embedding rows"),
    ("dict(full, emb_db={key: np.where(np.arange(len(emb))[:, None] == 7, np.nan, emb)})", "ValueError",
     "its entry 'emb_db' for the partition \"{'__ALL__': None}\" holds NaN or infinite embeddings"),
    ("dict(full, pca=PCA(4).fit(emb), pca_dim=3)", "ValueError",
     "its entry 'emb_db' holds embeddings of width 8 while the projection gives pca_dim=3"),
    ("dict(full, extra=1)", "ValueError", "it holds the entry 'extra', which is no entry of a cache file"),
    ("dict(full, db_time_array={key: times[::-1].copy()})", "ValueError",
     "\"{'__ALL__': None}\" holds times out of ascending order (row 1: %d after %d): the alert ordering seems off"),
    ("dict(full, db_time_array={key: np.concatenate([times[:100], times[100:][::-1]])})", "ValueError",
     "holds times out of ascending order (row 101: "),
], ids=["dtype-field-outside-item", "plain-dtype-given-fields", "object-array-short-contents", "bytearray-by-size",
        "list-of-range", "ndarray-constructor", "times-shorter-than-rows", "nan-embeddings", "projection-width", "unknown-entry",
        "times-descending", "times-falling-back"])
def test_crafted_cache_files_are_refused_before_use(crafting_worker, ex, content, error, detail):
    reply = crafting_worker.run("""
        from sklearn.decomposition import PCA
        with open("crafted.pkl", "wb") as fh:
            pickle.dump(%s, fh)
        r = ranker(emb_database_input_cache_file="crafted.pkl")
        r.search(late + 600, 600, None)
    """ % content, late=ex.PLANTED_LATE)
    assert reply["error"] is not None, "the crafted file was used"
    assert reply["error"][0] == error
    if "%d" in detail:  # the descending times: the first two rows of the reversed partition
        times = crafting_worker.ok("result = times[-2:].tolist()")[0]
        detail = detail % (times[0], times[1])
    assert "cache file 'crafted.pkl'" in reply["error"][1] and detail in reply["error"][1], reply["error"][1]


@pytest.mark.parametrize("where, obj, detail", [
    ("top", "_P.LONG4 + _S.pack('<i', 9000) + b'\\x01' * 9000", "it holds an entry under a key of type 'int', which is no entry"),
    ("top", "nested_frozenset(200_000)", "it holds an entry under a key of type 'frozenset', which is no entry"),
    ("top", "_text('x' * 1_000_000)", "it holds the entry '" + "x" * 100 + "'..., which is no entry"),
    ("emb_db", "_P.LONG4 + _S.pack('<i', 9000) + b'\\x01' * 9000",
     "its entry 'emb_db' has a partition under a key of type 'int'; partition keys must be strings"),
    ("db_time_array", "nested_frozenset(200_000)",
     "its entry 'db_time_array' holds a partition under a key of type 'frozenset', which 'emb_db' lacks"),
    ("pca_dim", "_P.LONG4 + _S.pack('<i', 9000) + b'\\x01' * 9000",
     "its entry 'pca_dim' holds an int beyond 64 bits while 'pca' holds no projection"),
    ("pca_dim", "nested_frozenset(200_000)", "its entry 'pca_dim' holds a value of type 'frozenset' while 'pca' holds no"),
], ids=["int-of-21000-digits", "deep-frozenset", "long-string", "partition-int",
        "partition-deep-frozenset", "pca_dim-int", "pca_dim-deep-frozenset"])
def test_hostile_keys_and_values_are_refused_naming_their_kind(crafting_worker, where, obj, detail):
    # `obj` is written as pickle operations (a pickler would recurse on the frozenset): as a key of the
    # dictionary `where` ("top" for the file's own), or as the value of 'pca_dim'.
    reply = crafting_worker.run("""
        def nested_frozenset(depth):
            put, get = _P.LONG_BINPUT + _S.pack("<I", 10**6), _P.LONG_BINGET + _S.pack("<I", 10**6)
            return _P.MARK + _P.FROZENSET + put + _P.POP + (_P.MARK + get + _P.FROZENSET + put + _P.POP) * depth + get
        def with_entry(holder, key, value):  # the dictionary's operations, one entry added, without the final STOP
            return pickle.dumps(holder, protocol=2)[:-1] + key + value + _P.SETITEM
        obj, one = %s, _P.BININT1 + b"\\x01"
        if where == "top":
            data = with_entry(full, obj, one)
        elif where == "pca_dim":
            data = with_entry({k: v for k, v in full.items() if k != "pca_dim"}, _text("pca_dim"), obj)
        else:
            data = with_entry({k: v for k, v in full.items() if k != where}, _text(where), with_entry(full[where], obj, one))
        with open("crafted.pkl", "wb") as fh:
            fh.write(data + _P.STOP)
        ranker(emb_database_input_cache_file="crafted.pkl")
    """ % obj, where=where, timeout=300)
    assert reply["error"] is not None, "the crafted file was used"
    assert reply["error"][0] == "ValueError", reply["error"]
    assert reply["error"][1].startswith("The embedding-database cache file 'crafted.pkl' cannot be used: " + detail), \
        reply["error"][1]
    assert len(reply["error"][1]) < 1000


@pytest.mark.parametrize("data, error, detail", [
    ("gzip.compress(pickle.dumps(full))", "UnpicklingError",
     "it is not a pickle file (the byte 0x1f is no pickle operation); a gzip-compressed file begins so: decompress it first"),
    ("b'\\xf0 not a pickle'", "UnpicklingError", "it is not a pickle file (the byte 0xf0 is no pickle operation)"),
    ("b''", "UnpicklingError", "the file is empty"),
    ("pickle.dumps(full, protocol=4)[:-200]", "UnpicklingError", "the file is cut short"),
    ("b'\\x80\\x04\\x95' + struct.pack('<Q', 2**40) + b'.'", "UnpicklingError",
     "it declares 1099511627776 bytes of data where only 1 remain: the file is cut short or damaged"),
    ("b'\\x80\\x05\\x96' + struct.pack('<Q', 2**40) + b'.'", "UnpicklingError",
     "it declares 1099511627776 bytes of data where only 1 remain"),
    ("pickle.dumps({k: v for k, v in full.items() if k != 'emb_db'})", "AssertionError", "lacks its required entry 'emb_db'"),
    ("pickle.dumps(dict({k: v for k, v in full.items() if k != 'pca_dim'}, pca=None))", "KeyError",
     "holds the projection 'pca' without its width 'pca_dim'"),
], ids=["gzip", "garbage", "empty", "truncated", "frame-of-a-tebibyte", "bytearray-of-a-tebibyte", "no-emb_db", "pca-without-pca_dim"])
def test_unreadable_cache_files_name_the_file_and_the_fault(crafting_worker, data, error, detail):
    reply = crafting_worker.run("""
        import gzip, struct
        with open("crafted.pkl", "wb") as fh:
            fh.write(%s)
        ranker(emb_database_input_cache_file="crafted.pkl")
    """ % data, timeout=120)
    assert reply["error"][0] == error
    assert "cache file 'crafted.pkl'" in reply["error"][1] and detail in reply["error"][1], reply["error"][1]


@pytest.mark.parametrize("kind, depth, detail", [
    ("array", 10_000, "it nests arrays, deques, default dictionaries or slices more than 32 deep"),
    ("deque", 300_000, "more than 32 deep"),
    ("slice", 300_000, "more than 32 deep"),
    ("defaultdict", 300_000, "more than 32 deep"),
    ("defaultdict-top-down", 300_000, "is given another one after it was put inside a third"),
    ("default-factory", 1_000_000, "more than 32 deep"),
])
def test_deeply_nested_containers_are_refused_without_a_crash(crafting_worker, kind, depth, detail):
    # Freeing such a chain recurses once per level in C: loaded, it ends the process when released.
    reply = crafting_worker.run("""
        with open("nested.pkl", "wb") as fh:
            fh.write(chain_pickle(kind, depth))
        ranker(emb_database_input_cache_file="nested.pkl")
    """, kind=kind, depth=depth, timeout=300)
    assert reply["error"][0] == "UnpicklingError"
    assert "cache file 'nested.pkl'" in reply["error"][1] and detail in reply["error"][1], reply["error"][1]
    assert crafting_worker.ok("result = 1")[0] == 1


def test_a_fifo_given_as_the_cache_file_is_refused_without_blocking(crafting_worker):
    reply = crafting_worker.run("""
        os.mkfifo("fifo.pkl")
        ranker(emb_database_input_cache_file="fifo.pkl")
    """, timeout=120)
    assert reply["error"][:2] == ("ValueError", "Cannot load the embedding-database cache file 'fifo.pkl': it is a FIFO "
                                                "(named pipe), not a regular file, and holds no data to load. Give the "
                                                "path of a regular file.")


def test_shallow_nesting_still_loads(crafting_worker):
    got, _ = crafting_worker.ok("""
        import collections
        def nested_array(levels):
            arr = np.empty(1, dtype=object)
            arr[0] = "leaf" if levels == 1 else nested_array(levels - 1)
            return arr
        records = np.empty(len(emb), dtype=object)
        for i in range(len(emb)):
            records[i] = nested_array(3)
        extra = dict(queue=collections.deque([collections.deque([1, 2])]),
                     counts=collections.defaultdict(None, a=collections.defaultdict(None, b=1)), cut=slice(1, 5, None))
        with open("shallow.pkl", "wb") as fh:
            pickle.dump(dict(full, db_alertid_array={key: records},
                             alerts_for_db={key: [dict(a, extra=extra) for a in full["alerts_for_db"][key]]}), fh)
        r = ranker(emb_database_input_cache_file="shallow.pkl")
        got = r.alerts_for_db[key][0]["extra"]
        result = (r.db_alertid_array[key][5][0][0][0], list(got["queue"][0]), got["counts"]["a"]["b"], got["cut"])
    """)
    assert got == ("leaf", [1, 2], 1, slice(1, 5, None))


def test_a_refused_file_leaves_classes_and_functions_alone(crafting_worker):
    reply = crafting_worker.run("""
        import collections, copyreg, io, statistics
        table = dict(pickle._Unpickler.dispatch)
        ranker(emb_database_input_cache_file="cache.pkl")
        # the interpreter's own unpickler still reads arrays as it did, with its own table
        plain = pickle._Unpickler(io.BytesIO(pickle.dumps([np.arange(3.0)] * 2))).load()
        same_table = pickle._Unpickler.dispatch == table
        errors = []
        for name, data in (("class.pkl", CLASS_STATE), ("function.pkl", FUNCTION_STATE)):
            with open(name, "wb") as fh:
                fh.write(data)
            try:
                ranker(emb_database_input_cache_file=name)
            except Exception as e:
                errors.append((type(e).__name__, str(e)))
        result = (errors, statistics.mode([1, 1, 2]), collections.Counter("aab").most_common(1),
                  hasattr(copyreg._reconstructor, "planted"), same_table, [a.tolist() for a in plain])
    """)
    assert reply["error"] is None, reply["error"]
    errors, mode, most_common, planted, same_table, plain = reply["result"]
    assert same_table and plain == [[0.0, 1.0, 2.0]] * 2
    assert [e[0] for e in errors] == ["UnpicklingError"] * 2
    assert "the global <class 'collections.Counter'> is given the state" in errors[0][1]
    assert "the global <function _reconstructor" in errors[1][1]
    assert (mode, most_common, planted) == (1, [("a", 2)], False)


def test_cache_file_under_a_name_that_is_not_utf8(crafting_worker, ex):
    got, out = crafting_worker.ok("""
        import shutil
        name = os.fsdecode(b"caf\\xe9.pkl")
        shutil.copy("cache.pkl", name)
        quiet = ranker(emb_database_input_cache_file=name)
        loud = ranker(emb_database_input_cache_file=name, verbose=True)
        with open(name, "wb") as fh:
            fh.write(b"")
        try:
            ranker(emb_database_input_cache_file=name)
        except pickle.UnpicklingError as e:
            refusal = str(e)
        result = (windows(quiet.search(late + 600, 600, None)[0]) == windows(base.search(late + 600, 600, None)[0]),
                  loud.emb_db[key].shape == emb.shape, refusal)
    """, late=ex.PLANTED_LATE)
    assert got == (True, True, "Cannot load the embedding-database cache file 'caf\\udce9.pkl': the file is empty")
    assert "INFO: Loaded database cache from caf\udce9.pkl\n" in out


def test_cache_files_of_other_byte_order_and_protocol_still_load(crafting_worker, ex):
    got, _ = crafting_worker.ok("""
        swapped = dict(full, emb_db={key: emb.astype(emb.dtype.newbyteorder(">"))})
        with open("swapped.pkl", "wb") as fh:
            pickle.dump(swapped, fh)
        with open("protocol5.pkl", "wb") as fh:
            pickle.dump(full, fh, protocol=5)
        expected = windows(base.search(late + 600, 600, None)[0])
        result = []
        for name in ("swapped.pkl", "protocol5.pkl"):
            r = ranker(emb_database_input_cache_file=name)
            with open(name, "rb") as fh:
                plain = pickle.load(fh)
            result.append((r.emb_db[key].dtype == plain["emb_db"][key].dtype, bool((r.emb_db[key] == emb).all()),
                           r.db_alertid_array[key].tolist() == full["db_alertid_array"][key].tolist(),
                           windows(r.search(late + 600, 600, None)[0]) == expected))
    """, late=ex.PLANTED_LATE)
    assert got == [(True, True, True, True)] * 2


@pytest.mark.parametrize("protocol", range(pickle.HIGHEST_PROTOCOL + 1))
def test_plain_data_caches_of_every_protocol_load(crafting_worker, ex, protocol):
    got, _ = crafting_worker.ok("""
        with open("protocol.pkl", "wb") as fh:
            pickle.dump(dict(full, info_db=None), fh, protocol=protocol)
        r = ranker(emb_database_input_cache_file="protocol.pkl")
        result = (bool((r.emb_db[key] == emb).all()), bool((r.db_time_array[key] == times).all()),
                  r.db_alertid_array[key].tolist() == full["db_alertid_array"][key].tolist(),
                  r.alerts_for_db == full["alerts_for_db"],
                  windows(r.search(late + 600, 600, None)[0]) == windows(base.search(late + 600, 600, None)[0]))
    """, protocol=protocol, late=ex.PLANTED_LATE)
    assert got == (True, True, True, True, True)


def test_drop_search_ranks_the_planted_window_for_every_drop(worker, ex):
    got, _ = worker.ok("""
        found = base.search_drop_each(late + span, span)
        result = {k: (v if k == "all_window_alerts" else
                      (v["id"], list(v), v["query_embedding"].shape, windows(v["scores"])[:1],
                       [float(s[0]) for s in v["scores"]] == sorted(float(s[0]) for s in v["scores"])))
                  for k, v in found.items()}
    """, late=ex.PLANTED_LATE, span=ex.PATTERN_SPAN)
    ids = got.pop("all_window_alerts")
    assert list(got) == ["dropped_alert_%d" % i for i in range(6)]
    for i, (key, (alert_id, fields, shape, first, ordered)) in enumerate(got.items()):
        assert alert_id == ids[i]
        assert fields == ["id", "query_embedding", "query_info", "query_timeids", "scores"]
        assert shape == (5, 8) and ordered
        # five of the six pattern alerts match a part of the earlier occurrence best
        (start, end), = first
        assert ex.PLANTED_EARLY <= start < end <= ex.PLANTED_EARLY + ex.PATTERN_SPAN


def test_drop_search_keeps_going_past_an_unusable_drop(worker, ex):
    got, out = worker.ok("""
        ids = base.search(late + span, span, None)[1]["all_window_alerts"]
        r = ranker(emb_database_input_cache_file="cache.pkl")
        real = r._encoding_func
        def flaky(batch):
            if batch[0]["id"] == ids[0]:
                raise ValueError("no encoding for this one")
            return real(batch)
        r._encoding_func = flaky
        found = r.search_drop_each(late + span, span)
        result = {k: v if k == "all_window_alerts" else (v["query_embedding"] is None, len(v["scores"]) > 0)
                  for k, v in found.items()}
    """, late=ex.PLANTED_LATE, span=ex.PATTERN_SPAN)
    # every query but the one that drops the first alert starts with the first alert
    assert got["dropped_alert_0"] == (False, True)
    assert all(got["dropped_alert_%d" % i] == (True, False) for i in range(1, 6))
    assert out.splitlines().count("no encoding for this one") == 5
    assert out.splitlines().count("ERROR: Query window size insufficient (< 2 vectors). Ignoring this drop.") == 5


def test_staggered_partitions_and_query_constraints(worker, ex):
    got, out = worker.ok("""
        r = ranker(staggered_filters=" datacenter:vtm05 ,datacenter:nowhere", query_constraints="service : database",
                   verbose=True)
        top = r.search(late + 600, 600, None, topk=1)[0]
        result = (list(r.emb_db), list(r.alerts_for_db), len(r.alerts_for_query),
                  sorted(set(a["service"] for a in r.alerts_for_query)),
                  list(r.sorted_query_alert_times) == sorted(r.sorted_query_alert_times), windows(top))
    """, late=ex.PLANTED_LATE)
    keys, db_keys, pool_size, services, ordered, top = got
    assert keys == db_keys == ["{'datacenter': 'vtm05'}"]
    assert (pool_size, services, ordered) == (12, ["database"], True)
    assert top == [(ex.PLANTED_EARLY, ex.PLANTED_EARLY + ex.PATTERN_SPAN)]
    assert out.count("WARN: -- --> Partition size too small SKIPPING...") == 1
    assert "INFO: User-supplied Query constraints: service : database\n" in out
    reply = worker.run("ranker(query_constraints='service:nothing-like-this')")
    assert reply["error"][:2] == ("ValueError", "ERROR: no alerts left after filtering! Check constraints?")


def test_projection_keeps_the_leading_components(worker, ex):
    got, _ = worker.ok("""
        r = ranker(pca_dim=4)
        query = r._get_embeddings(alerts[:10])[0]
        few = ranker(embedding_mdl_config=dict(config, embedding_dim=16), staggered_filters="service:database", pca_dim=4)
        result = (sorted(set(a.shape[1] for a in r.emb_db.values())), r.pca.n_components_, query.shape,
                  windows(r.search(late + 600, 600, None, topk=1)[0]), few.emb_db["{'service': 'database'}"].shape)
    """, late=ex.PLANTED_LATE)
    assert got[:3] + got[4:] == ([4], 4, (10, 4), (12, 4))
    (start, end), = got[3]
    assert ex.PLANTED_EARLY <= start < end <= ex.PLANTED_EARLY + ex.PATTERN_SPAN
    reply = worker.run("ranker(pca_dim=8)")
    assert reply["error"][:2] == ("AssertionError", "pca_dim must be a width from 1 to 7, below the embedding width 8. Got 8 instead.")


def test_empty_database(worker, ex):
    reply = worker.run("ranker(staggered_filters='datacenter:nowhere', pca_dim=4)")
    assert reply["error"][0] == "ValueError" and "The embedding database is empty" in reply["error"][1]
    got, out = worker.ok("""
        r = ranker(staggered_filters="datacenter:nowhere", verbose=True)
        result = (r.search(late + 600, 600, None), r.search_drop_each(late + 600, 600))
    """, late=ex.PLANTED_LATE)
    (results, info), drops = got
    assert results == [] and info["dropped_alert"] is None and len(info["all_window_alerts"]) == 6
    assert [v["scores"] for k, v in drops.items() if k != "all_window_alerts"] == [[]] * 6
    assert "INFO: Processed 0 partitions, 0 total db vectors." in out


def test_encoder_modes(worker, ex):
    got, _ = worker.ok("""
        F = [fe.encode_one_tessil_alert_v4(a, dicts) for a in alerts]
        train_static_autoencoder(fe.describe(dicts), F, [12, 4], "static.tfl", n_epoch=2)
        static_config = {"modelfn": "static.tfl", "layer_sizes": [12, 4], "dropout_prob": None, "l2_weight": None,
                         "dicts_fn": "dicts.pkl", "fea_descr": fe.describe(dicts), "junk": 0}
        static = ranker(experimental_operating_mode=W.EXP_STATIC_EMBEDDINGS, experimental_static_emb_config=static_config)
        onehot = ranker(experimental_operating_mode=W.EXP_ONE_HOT_ENCODINGS)
        result = (static.emb_db["{'__ALL__': None}"].shape,
                  static.db_time_array["{'__ALL__': None}"].tolist() == [a["updateTime"]["epoch_time"] for a in alerts],
                  len(static.search(late + 600, 600, None)[0]) > 0,
                  onehot.emb_db["{'__ALL__': None}"].shape[1] == len(F[0]),
                  windows(onehot.search(late + 600, 600, None, topk=1)[0]))
    """, late=ex.PLANTED_LATE)
    assert got[:4] == ((len(got) and 224, 4), True, True, True)
    assert got[4] == [(ex.PLANTED_EARLY, ex.PLANTED_EARLY + ex.PATTERN_SPAN)]


@pytest.mark.parametrize("kwargs, error, message", [
    ("emb_database_output_cache_file='a', emb_database_input_cache_file='b'", "ValueError",
     "ERROR: only one of the cache file options can be set at a time (input or output)"),
    ("mmd_lib_version='v1'", "AttributeError", None),
    ("experimental_static_emb_config=static_config", "ValueError", "ERROR: unknown experimental mode None"),
    ("embedding_mdl_config=dict(config, verbose=True)", "TypeError",
     "runtime_windowed_ae_server.RuntimeWindowedAEServer() got multiple values for keyword argument 'verbose'"),
    ("staggered_filters='datacenter'", "ValueError", "need more than 1 value to unpack"),
    ("staggered_filters='a:b:c'", "ValueError", "too many values to unpack (expected 2)"),
    ("staggered_filters='datacenter:'", "AssertionError", ""),
    ("alertfn='one.json'", "AssertionError",
     "The alert file 'one.json' must hold at least 2 alerts to cut windows from. Got 1 instead."),
], ids=["two-cache-files", "removed-routine", "static-without-mode", "repeated-keyword", "filter-without-colon",
        "filter-with-two-colons", "filter-without-value", "one-alert"])
def test_construction_refusals(worker, kwargs, error, message):
    worker.ok("""
        static_config = {"modelfn": "static.tfl", "layer_sizes": [12, 4], "dropout_prob": None, "l2_weight": None,
                         "dicts_fn": "dicts.pkl", "fea_descr": fe.describe(dicts)}
        with open("one.json", "w") as fh:
            json.dump(alerts[:1], fh)
        if not os.path.exists("static.tfl.index"):
            train_static_autoencoder(fe.describe(dicts), [fe.encode_one_tessil_alert_v4(a, dicts) for a in alerts],
                                     [12, 4], "static.tfl", n_epoch=1)
    """)
    reply = worker.run("ranker(%s)" % kwargs)
    assert reply["error"][0] == error
    if message is not None:
        assert reply["error"][1] == message


@pytest.mark.parametrize("times, end, length, tol, expected, printed", [
    ([10, 20, 30, 40, 50], 50, 15, 0.3, (None, None),
     "INFO: failed to find window within tolerance of 30.0% ending at 50.. continuing (will not show repeated warnings).\n"),
    ([10, 20, 30, 40, 50], 50, 15, None, (2, 4), ""),
    ([10, 20, 30, 40, 50], 50, 20, 0.3, (2, 4), ""),
    ([10, 20, 30], 12, 5, 0.3, (None, None), ""),
    ([0, -5, 3], 3, 5, None, (0, 2), ""),
], ids=["out-of-tolerance", "no-tolerance", "exact", "collapsed", "non-positive-pair-passes"])
def test_find_window_from_scratch(worker, times, end, length, tol, expected, printed):
    got, out = worker.ok("""
        r = ranker(emb_database_input_cache_file="cache.pkl", verbose=True)
        r.has_shown_warn = False
        first = r._find_window_from_scratch(np.array(times), end, length, win_len_tol=tol)
        second = r._find_window_from_scratch(np.array(times), end, length, win_len_tol=tol)
        result = (first, second, [type(i).__name__ for i in first])
    """, times=times, end=end, length=length, tol=tol)
    assert got[0] == got[1] == expected
    if expected[0] is not None:
        assert got[2] == ["int64", "int64"]
    assert out.split("INFO: Loaded database cache from cache.pkl\n")[1] == printed


def test_find_window_refusals(worker):
    reply = worker.run("base._find_window_from_scratch(np.array([20, 10, 30]), 30, 10)")
    assert reply["error"][:2] == ("RuntimeError", "ERROR: Alert ordering seems off. time1=10.000000 time0=20.000000")
    reply = worker.run("base._find_window_from_scratch(np.array([20]), 30, 10)")
    assert reply["error"][0] == "AssertionError" and reply["out"] == "you got a problem\n"


def test_distance_routine_and_the_package_path(worker, ex):
    got, _ = worker.ok("""
        rng = np.random.default_rng(0)
        x = [rng.normal(size=(4, 3)), rng.normal(size=(5, 3))]
        y = [rng.normal(size=(3, 3)), rng.normal(size=(6, 3)), rng.normal(size=(2, 3))]
        d = W.WindowEmbeddingRanker._mmd_v2(x, y, [0.1, 0.5])
        expected = numpy_rbf_mmd(x, y, [0.1, 0.5]).sum(axis=0)
        native = base.search(late + 600, 600, None)[0]
        native_drop = base.search_drop_each(late + 600, 600)["dropped_alert_2"]["scores"]
        kernel, W.mmd = W.mmd, types.SimpleNamespace(rbf_mmd=numpy_rbf_mmd)
        try:
            through_package = base.search(late + 600, 600, None)[0]
            through_package_drop = base.search_drop_each(late + 600, 600)["dropped_alert_2"]["scores"]
        finally:
            W.mmd = kernel
        def close(a, b):
            return windows(a) == windows(b) and np.allclose([float(r[0]) for r in a], [float(r[0]) for r in b], rtol=1e-10)
        result = (d.shape, float(np.abs(d - expected).max()), close(native, through_package),
                  close(native_drop, through_package_drop))
    """, late=ex.PLANTED_LATE)
    assert got[0] == (2, 3) and got[1] < 1e-12 and got[2] and got[3]
    reply = worker.run("W.WindowEmbeddingRanker._mmd_v2(np.zeros((2, 2)), [np.zeros((2, 2))], [0.1])")
    assert reply["error"][0] == "AssertionError"


BUILD = """
sys.argv = ["build"] + argv
W._command_line()
result = (W.mmd_alphas, W.S.pca_dim, list(W.S.emb_db), W.verbose, W.config)
"""


@pytest.mark.parametrize("extra, expected", [
    (["-filters", "", "-mmd_alphas", "1 , 2.5", "-pca_dim", "4", "-s"], ([1.0, 2.5], 4, ["{'__ALL__': None}"], False)),
    (["-filters", "datacenter:vtm05,datacenter:qrx01", "-mmd_alphas", "0.3"],
     ([0.3], None, ["{'datacenter': 'vtm05'}", "{'datacenter': 'qrx01'}"], True)),
], ids=["empty-filters-silent", "two-partitions"])
def test_builder_command_line(worker, ex, extra, expected):
    argv = ["-i", ex.ALERTS, "-o", "built.pkl", "-config", "config.json"] + extra
    (alphas, pca_dim, keys, verbose, config), out = worker.ok(BUILD, argv=argv)
    assert (alphas, pca_dim, keys, verbose) == expected
    assert config == {"dicts_fn": "dicts.pkl", "embedding_dim": 8, "not_a_parameter": 1}
    assert out.endswith("INFO: Completed.\n") if verbose else out == ""
    got, _ = worker.ok("r = ranker(emb_database_input_cache_file='built.pkl'); result = list(r.emb_db)")
    assert got == keys


@pytest.mark.parametrize("extra, error, message", [
    (["-filters", "x:y", "-mmd_alphas", "0.1,"], "ValueError", "could not convert string to float: ''"),
    (["-filters", "x:y", "-pca_dim", "8.0"], "ValueError", "invalid literal for int() with base 10: '8.0'"),
    ([], "SystemExit", "2"),
    (["-filters", "datacenter:qrx01, datacenter=vtm05"], "ValueError",
     "-filters: every comma-separated item must have the form key:value, such as datacenter:qrx01. "
     "Got 'datacenter=vtm05' in 'datacenter:qrx01, datacenter=vtm05' instead."),
    (["-filters", "x:y", "-tfield", "time"], "AssertionError",
     "The first alert of the alert file {alerts!r} has no time field 'time' (timefield; -tfield of the database builder). "
     "Fields holding an 'epoch_time': 'updateTime'."),
], ids=["trailing-comma", "decimal-pca-dim", "missing-filters", "filter-not-key-value", "time-field-absent"])
def test_builder_command_line_refusals(worker, ex, extra, error, message):
    reply = worker.run(BUILD, argv=["-i", ex.ALERTS, "-o", "refused.pkl", "-config", "config.json"] + extra)
    assert reply["error"][:2] == (error, message.format(alerts=ex.ALERTS))
    assert not os.path.exists(os.path.join(worker.cwd, "refused.pkl"))


@pytest.mark.parametrize("output, error, message", [
    ("newdir/", "IsADirectoryError", "The '-o' argument ends in a '/', so it names a folder, not a file: 'newdir/'."),
    ("alerts.json", "ValueError", "The '-o' argument names the -i file 'alerts.json' itself: the cache would replace it."),
    ("config.json", "ValueError", "The '-o' argument names the -config file 'config.json' itself"),
], ids=["folder", "alert-file", "config-file"])
def test_builder_refuses_an_output_that_cannot_take_the_cache_before_building(worker, ex, output, error, message):
    before, _ = worker.ok("""
        import shutil
        shutil.copy(alerts, "alerts.json")
        result = {name: open(name, "rb").read() for name in ("alerts.json", "config.json")}
    """, alerts=ex.ALERTS)
    reply = worker.run(BUILD, argv=["-i", "alerts.json", "-o", output, "-config", "config.json", "-filters", ""])
    assert reply["error"][0] == error and reply["error"][1].startswith(message), reply["error"]
    assert "Completed" not in reply["out"]
    after, _ = worker.ok("result = {name: open(name, 'rb').read() for name in names}", names=list(before))
    assert after == before and not os.path.exists(os.path.join(worker.cwd, "newdir"))


def test_a_cache_path_ending_in_a_slash_is_refused_not_written_as_a_file(worker):
    reply = worker.run("ranker(emb_database_output_cache_file='newdir/')")
    assert reply["error"][:2] == ("IsADirectoryError",
                                  "Refusing to write 'newdir/': it ends in a '/', so it names a folder, not a file.")
    assert not os.path.exists(os.path.join(worker.cwd, "newdir"))


def test_builder_console_entry_end_to_end(worker, ex, tmp_path):
    worker.ok("import shutil; shutil.copy('dicts.pkl', target)", target=str(tmp_path / "dicts.pkl"))
    (tmp_path / "config.json").write_text('{"dicts_fn": "dicts.pkl", "embedding_dim": 6}')
    code = ("import sys; from %s import _launch; sys.argv = ['vornik-build-alert-cache'] + sys.argv[1:]; "
            "sys.exit(_launch.build_embedding_cache())" % ex.PACKAGE)
    done = subprocess.run([sys.executable, "-c", code, "-i", ex.ALERTS, "-o", "cache.pkl", "-config", "config.json",
                           "--filters", "datacenter:vtm12"], cwd=tmp_path, capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines()[-1] == "INFO: Completed."
    got, _ = worker.ok("""
        r = ranker(embedding_mdl_config={"dicts_fn": "dicts.pkl", "embedding_dim": 6}, emb_database_input_cache_file=path)
        result = {k: v.shape[1] for k, v in r.emb_db.items()}
    """, path=str(tmp_path / "cache.pkl"))
    assert got == {"{'datacenter': 'vtm12'}": 6}


@pytest.mark.parametrize("interrupted", ["mmd", "kernel"])
def test_interrupt_while_importing_a_distance_kernel_is_not_turned_into_the_hint(make_worker, ex, interrupted):
    reply = make_worker().run("""
        import importlib, importlib.abc, sys
        class Block(importlib.abc.MetaPathFinder):
            def find_spec(self, name, path=None, target=None):
                if name == (package + "._window_kernels" if interrupted == "kernel" else "mmd"):
                    raise KeyboardInterrupt("interrupted importing " + name)
                if name == "mmd":
                    raise ImportError("blocked for the test: " + name)
        sys.meta_path.insert(0, Block())
        importlib.import_module(package + ".window_embedding_ranker")
    """, package=ex.PACKAGE, interrupted=interrupted)
    name, message, _ = reply["error"]
    assert name == "KeyboardInterrupt" and message.startswith("interrupted importing ")


def test_load_without_any_distance_kernel_gives_the_installation_hint(make_worker, ex):
    reply = make_worker().run("""
        import importlib, importlib.abc, sys, warnings
        class Block(importlib.abc.MetaPathFinder):
            def find_spec(self, name, path=None, target=None):
                if name in ("mmd", package + "._window_kernels"):
                    raise ImportError("blocked for the test: " + name)
        sys.meta_path.insert(0, Block())
        try:
            importlib.import_module(package + ".window_embedding_ranker")
        finally:
            folder_added = any(p.endswith("public_cloud_IA_pipeline") for p in sys.path)
            ignoring = ("ignore", None, Warning, None, 0) in warnings.filters
            print(folder_added, ignoring)
    """, package=ex.PACKAGE)
    name, message, trace = reply["error"]
    assert name == "RuntimeError"
    lines = message.split("\n")
    assert lines[0] == "MMD Support code needs to be installed. Follow these steps:"
    assert lines[1].startswith("* Go to: ") and lines[1].endswith(" and clone the repo.")
    assert lines[3] == "* edit 'setup.py' to remove all '-fopenmpi' occurrences if your machine has no fopenmpi ability"
    assert lines[4:] == ["* Install MMD via 'python setup.py install'", ""]
    assert "blocked for the test: mmd" in trace  # the package's failure is the hint's context
    assert reply["out"] == "True True\n"


def test_threads_importing_the_ranker_and_the_server_leave_the_deep_learning_stack_to_one_thread(ex):
    # The stack's first import passes setuptools' distutils shim, which imports under the import
    # system's global lock; a thread importing anything beside it could hang the process (2 of 42 runs
    # of this scene did). While one thread loads the stack, no other thread of the scene imports
    # anything but the module it was asked for.
    script = f"package = {ex.PACKAGE!r}\n" + textwrap.dedent("""
        import importlib, sys, threading
        importlib.import_module(package)

        def stack_loading():
            tflearn = sys.modules.get("tflearn")
            done = tflearn is not None and not getattr(tflearn.__spec__, "_initializing", False)
            return "tensorflow" in sys.modules and not done

        class Recorder:
            loader = None
            beside = []

            def find_spec(self, name, path=None, target=None):
                me = threading.get_ident()
                if name == "tensorflow" and self.loader is None:
                    Recorder.loader = me
                elif (self.loader is not None and me != self.loader and stack_loading()
                      and not name.startswith(package)):  # a thread reaching its module's own lock
                    self.beside.append(name)
                return None

        sys.meta_path.insert(0, Recorder())
        names = [package + ".window_embedding_ranker", package + ".static_embedding_server"] * 4
        barrier = threading.Barrier(7)
        def run(name):
            barrier.wait()
            importlib.import_module(name)
        threads = [threading.Thread(target=run, args=(name,)) for name in names[:7]]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        print("loaded by one thread", Recorder.loader is not None)
        print("imported beside the stack", Recorder.beside[:10])
    """)
    env = dict(os.environ, TF_CPP_MIN_LOG_LEVEL="3", PYTHONWARNINGS="ignore")
    run = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=300, env=env)
    assert run.returncode == 0, run.stderr[-3000:]
    lines = run.stdout.splitlines()
    assert "loaded by one thread True" in lines
    assert "imported beside the stack []" in lines
