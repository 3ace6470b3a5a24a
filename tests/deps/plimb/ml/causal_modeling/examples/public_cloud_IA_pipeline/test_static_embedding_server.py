"""The static embedding server, with a tiny static autoencoder trained at test time."""
import os

import pytest

pytestmark = pytest.mark.needs_tf

SETUP = """
import sys, json, inspect, pickle
sys.path.append(folder)
import numpy as np
import importlib
ses = importlib.import_module(package + ".static_embedding_server")
import tflearn
import app_adapter_tessil_features as fe
from static_autoencoder_graph_oh import train_static_autoencoder, static_autoencoder_oh
tf = ses.tf
alerts = json.load(open(alerts_path))
dicts = fe.build_master_dict(alerts)
fe.save_master_dict(dicts, "dicts.pkl")
descr = fe.describe(dicts)
F = [fe.encode_one_tessil_alert_v4(a, dicts) for a in alerts]
model, trained_graph = train_static_autoencoder(descr, F, [12, 4], "static.tfl", n_epoch=3)

def bottleneck_of(batch):
    feed = static_autoencoder_oh.create_input_feed_list(descr, np.asarray([fe.encode_one_tessil_alert_v4(a, dicts) for a in batch]))
    with trained_graph.as_default():
        fd = tflearn.utils.feed_dict_builder(feed, None, model.inputs, None)
        return model.session.run(tf.get_collection(tf.GraphKeys.BOTTLENECK)[0], feed_dict=fd)

def server(**kw):
    args = dict(modelfn="static.tfl", layer_sizes=[12, 4], dropout_prob=None, l2_weight=None, dicts_fn="dicts.pkl",
                fea_descr=descr, verbose=False)
    args.update(kw)
    return ses.StaticEmbeddingServer(**args)
"""


@pytest.fixture(scope="module")
def worker(module_worker, ex):
    module_worker.ok(SETUP, folder=ex.folder, package=ex.PACKAGE, alerts_path=ex.ALERTS)
    return module_worker


def test_module_load_sets_graph_mode_and_quiet_logging(worker, ex):
    got, _ = worker.ok("""
        import static_embedding_server
        result = (tf.executing_eagerly(), tf.compat.v1.logging.get_verbosity() == tf.compat.v1.logging.ERROR,
                  static_embedding_server is ses, ses.__doc__, str(inspect.signature(ses.StaticEmbeddingServer)),
                  ses.StaticEmbeddingServer.__bases__ == (object,))
    """)
    assert got == (False, True, True,
                   "\nRuntime of the static embedder of Tessil alerts. Used only as a baseline in experiments.\n",
                   "(modelfn, layer_sizes, dropout_prob, l2_weight, dicts_fn, fea_descr, verbose=True, "
                   "encoder_version='v2', timefield='updateTime', idfield='id')", True)


@pytest.mark.parametrize("verbose, lines", [
    (False, ["INFO: loading model from static.tfl"]),
    (True, ["INFO: Read dictionaries from dicts.pkl", "INFO: loading model from static.tfl"]),
])
def test_construction_prints(worker, verbose, lines):
    _, out = worker.ok("srv = server(verbose=v)", v=verbose)
    assert out.splitlines() == lines


def test_embeddings_are_the_trained_bottleneck_in_time_order(worker):
    got, _ = worker.ok("""
        srv = server()
        batch = [alerts[40], alerts[10], alerts[25]]  # not in time order
        emb, info, times = srv.get_embeddings(batch)
        ordered = sorted(batch, key=lambda a: a["updateTime"]["epoch_time"])
        again = srv.get_embeddings(batch)[0]
        result = (emb.shape, info.shape, info[:, 0].tolist(), info[:, 1].tolist(), times.tolist(),
                  [a["id"] for a in ordered], [a["updateTime"] for a in ordered],
                  [a["updateTime"]["epoch_time"] for a in ordered],
                  float(np.abs(emb - bottleneck_of(ordered)).max()), bool((again == emb).all()),
                  srv.dicts == dicts)
    """)
    shape, info_shape, ids, time_fields, times, ids_ok, time_fields_ok, times_ok, diff, repeatable, dicts_ok = got
    assert (shape, info_shape) == ((3, 4), (3, 2))
    assert (ids, time_fields, times) == (ids_ok, time_fields_ok, times_ok)
    assert diff < 1e-6 and repeatable and dicts_ok


def test_a_server_with_dropout_embeds_with_every_unit(worker):
    got, _ = worker.ok("""
        srv = server(dropout_prob=0.5)
        batch = sorted(alerts[:20], key=lambda a: a["updateTime"]["epoch_time"])
        first, second = srv.get_embeddings(batch)[0], srv.get_embeddings(batch)[0]
        result = (bool((first == second).all()), float(np.abs(first - bottleneck_of(batch)).max()))
    """)
    repeatable, diff = got
    assert repeatable and diff < 1e-6


def test_other_id_and_time_fields(worker):
    got, _ = worker.ok("""
        renamed = [{"ident": a["id"], "ts": a["updateTime"], **{k: v for k, v in a.items() if k not in ("id", "updateTime")}}
                   for a in alerts[:4]]
        emb, info, times = server(idfield="ident", timefield="ts").get_embeddings(renamed)
        result = (info[:, 0].tolist(), info[:, 1].tolist() == [a["ts"] for a in renamed], times.tolist(),
                  [a["ts"]["epoch_time"] for a in renamed])
    """)
    ids, time_fields_ok, times, expected_times = got
    assert ids == ["A0000", "A0001", "A0002", "A0003"] and time_fields_ok
    assert times == expected_times


@pytest.mark.parametrize("snippet, error, message", [
    ("server().get_embeddings([])", "IndexError", None),
    ("server().get_embeddings([{k: v for k, v in alerts[0].items() if k != 'id'}, alerts[1]])", "KeyError", "'id'"),
    ("srv = server(); real = srv.static_encoder_func\n"
     "srv.static_encoder_func = lambda a, **kw: (real(a, **kw)[0], descr[:1]) if kw['generate_descr'] else real(a, **kw)\n"
     "srv.get_embeddings(alerts[:3])", "AssertionError", "ERROR: feature encoder discrepancy?"),
], ids=["empty", "missing-id", "descriptor-mismatch"])
def test_get_embeddings_refusals(worker, snippet, error, message):
    reply = worker.run(snippet)
    assert reply["error"][0] == error
    if message is not None:
        assert reply["error"][1] == message


def test_output_probs_are_normalised_exponentials(worker):
    got, _ = worker.ok("""
        srv = server()
        feed = srv._get_feed(np.asarray([fe.encode_one_tessil_alert_v4(a, dicts) for a in alerts[:5]]))
        probs = srv._get_output_probs(feed)
        raw = np.asarray(srv.DNNmodel.predict(feed))
        result = (probs.shape == raw.shape, float(np.abs(probs.sum(-1) - 1).max()),
                  float(np.abs(probs - np.exp(raw) / np.exp(raw).sum(-1, keepdims=True)).max()))
    """)
    assert got[0] and got[1] < 1e-6 and got[2] < 1e-6  # float32 predictions


@pytest.mark.parametrize("content, error, detail", [
    ("{'categorical': Reduce(os.mkdir, ('should-not-exist',))}", "UnpicklingError", "global 'posix.mkdir' is not allowed"),
    ("dict(dicts, vocab=crafted_array(crafted_dtype('f8', FIELD_OUTSIDE), (4,), bytes(32)))", "UnpicklingError",
     "which numpy writes only for structured or sub-array types"),
    ("dict(dicts, vocab=Reduce(bytearray, (10**6,)))", "UnpicklingError", "global 'builtins.bytearray' is not allowed"),
    ("[dicts]", "ValueError", "it holds a list instead of the dictionary of the alert encoder's feature dictionaries"),
], ids=["code", "dtype-given-fields", "bytearray-by-size", "not-a-dictionary"])
def test_dictionaries_file_admits_plain_data_only(worker, ex, content, error, detail):
    reply = worker.run(ex.CRAFT + """
import os
with open("evil.pkl", "wb") as fh:
    pickle.dump(%s, fh)
server(dicts_fn="evil.pkl")
""" % content)
    assert reply["error"][0] == error
    assert "feature-dictionaries file 'evil.pkl'" in reply["error"][1] and detail in reply["error"][1], reply["error"][1]
    assert not os.path.exists(os.path.join(worker.cwd, "should-not-exist"))
    assert reply["out"] == ""


@pytest.mark.parametrize("data, detail", [
    ("chain_pickle('array', 10_000)", "it nests arrays, deques, default dictionaries or slices more than 32 deep"),
    ("b'\\x80\\x02}N' + b'\\x85' * 200_000 + b'Ns.'", "it nests tuples more than 100 deep"),
    ("CLASS_STATE", "the global <class 'collections.Counter'> is given the state"),
    ("gzip.compress(pickle.dumps(dicts))", "a gzip-compressed file begins so: decompress it first"),
    ("b''", "the file is empty"),
], ids=["nested-arrays", "tuple-key", "class-state", "gzip", "empty"])
def test_unusable_dictionaries_files_are_refused_in_a_live_process(respawning_worker, ex, data, detail):
    # Only the dictionaries are read before the server refuses: no model is needed.
    untrained = SETUP.replace('model, trained_graph = train_static_autoencoder(descr, F, [12, 4], "static.tfl", n_epoch=3)\n', "")
    worker = respawning_worker(untrained + ex.CRAFT, folder=ex.folder, package=ex.PACKAGE, alerts_path=ex.ALERTS)
    reply = worker.run("""
        import collections, gzip
        with open("bad.pkl", "wb") as fh:
            fh.write(%s)
        server(dicts_fn="bad.pkl")
    """ % data, timeout=300)
    assert reply["error"][0] == "UnpicklingError"
    assert "feature-dictionaries file 'bad.pkl'" in reply["error"][1] and detail in reply["error"][1], reply["error"][1]
    assert worker.ok("result = collections.Counter('aab').most_common(1)")[0] == [("a", 2)]


def test_dictionaries_file_under_a_name_that_is_not_utf8(respawning_worker, ex):
    untrained = SETUP.replace('model, trained_graph = train_static_autoencoder(descr, F, [12, 4], "static.tfl", n_epoch=3)\n', "")
    worker = respawning_worker(untrained + ex.CRAFT, folder=ex.folder, package=ex.PACKAGE, alerts_path=ex.ALERTS)
    reply = worker.run("""
        import os, shutil
        name = os.fsdecode(b"dicts-\\xe9.pkl")
        shutil.copy("dicts.pkl", name)
        server(dicts_fn=name, modelfn="no-such-model.tfl", verbose=True)
    """, timeout=300)
    # the dictionaries are read and reported; only the missing model fails
    assert reply["out"].startswith("INFO: Read dictionaries from dicts-\udce9.pkl\n"), reply["error"]


def test_missing_dictionaries_file_fails_before_any_model(worker):
    reply = worker.run("server(dicts_fn='no-such-file.pkl', verbose=True)")
    assert reply["error"][0] == "FileNotFoundError"
    assert reply["out"] == ""
