import os
import pickle
import re
import subprocess
import sys
import textwrap

import numpy as np
import pandas as pd
import pytest
import torch
from sklearn.exceptions import NotFittedError

from vornik_ts_libs.deps.plimb.ml.causal_modeling.algorithms import strand as strand_module
from vornik_ts_libs.deps.plimb.ml.causal_modeling.algorithms.strand import STRAND, STRANDInputDatatypeAdapter

UNBOUND = "local variable 'df' referenced before assignment"


def pairs(frame):
    return list(frame.columns)


# ---------------------------------------------------------------------------------------------
# Input adapter

@pytest.mark.parametrize("kind, labels, n_cols, expected", [
    ("product", [["a", "b"], ["x", "y"]], 4, [("a", "x"), ("a", "y"), ("b", "x"), ("b", "y")]),
    ("tuples", [("a", "x"), ("b", "x"), ("a", "y")], 3, [("a", "x"), ("b", "x"), ("a", "y")]),
    ("arrays", [["a", "a", "b"], ["x", "y", "x"]], 3, [("a", "x"), ("a", "y"), ("b", "x")]),
    ("single_feature", ["a", "b"], 2, [("a", "feature_1"), ("b", "feature_1")]),
    ("sizes", [2, 2], 4, [("node_1", "feature_1"), ("node_1", "feature_2"), ("node_2", "feature_1"), ("node_2", "feature_2")]),
    ("sizes", [1, 3], 4, [("node_1", "feature_1"), ("node_2", "feature_1"), ("node_2", "feature_2"), ("node_2", "feature_3")]),
    ("sizes", [0, 2], 2, [("node_2", "feature_1"), ("node_2", "feature_2")]),
], ids=["product", "tuples", "arrays", "single_feature", "sizes-2-2", "sizes-1-3", "sizes-0-2"])
def test_adapter_array_label_kinds(kind, labels, n_cols, expected):
    data = np.arange(3 * n_cols, dtype=np.float32).reshape(3, n_cols)
    frame = STRANDInputDatatypeAdapter.from_data(data, labels, kind)
    assert pairs(frame) == expected
    assert list(frame.columns.names) == ["nodes", "features"]
    assert list(frame.index) == [0, 1, 2]
    assert frame.to_numpy().dtype == np.float32
    np.testing.assert_array_equal(frame.to_numpy(), data)


@pytest.mark.parametrize("kind, labels, n_cols", [
    ("product", [["a", "b"], ["x", "y"]], 3),
    ("tuples", [("a", "x", "extra"), ("b", "x")], 2),
    ("tuples", [("a", "x"), ("b", "x")], 3),
    ("arrays", [["a", "b"], ["x"]], 2),
    ("single_feature", ["a", "b"], 3),
    ("sizes", [2, 2], 3),
], ids=["product-cols", "tuples-pair", "tuples-cols", "arrays-lengths", "single-cols", "sizes-sum"])
def test_adapter_array_checks_fail(kind, labels, n_cols):
    with pytest.raises(AssertionError):
        STRANDInputDatatypeAdapter.from_array(np.zeros((2, n_cols)), labels, kind)


@pytest.mark.parametrize("data, labels_kind, error, text", [
    (np.zeros((2, 2)), None, UnboundLocalError, UNBOUND),
    (np.zeros((2, 2)), "nodes", UnboundLocalError, UNBOUND),
    ([[1.0, 2.0]], "tuples", UnboundLocalError, UNBOUND),
    (np.zeros(4), "single_feature", ValueError, "need more than 1 value to unpack"),
    (np.zeros((2, 2, 2)), "single_feature", ValueError, "too many values to unpack (expected 2)"),
], ids=["array-no-kind", "unknown-kind", "list", "1d", "3d"])
def test_adapter_refusals(data, labels_kind, error, text):
    with pytest.raises(error, match=re.escape(text)):
        STRANDInputDatatypeAdapter.from_data(data, ["a", "b"], labels_kind)


def test_adapter_plain_frame_gets_one_feature_per_column():
    frame = pd.DataFrame({"x": [1.0, 2.0], "y": [3.0, 4.0]}, index=[10, 11])
    out = STRANDInputDatatypeAdapter.from_data(frame, [["ignored"], ["too"]], "product")
    assert pairs(out) == [("x", "feature_1"), ("y", "feature_1")]
    assert list(out.index) == [10, 11]
    assert list(frame.columns) == ["x", "y"]
    assert STRANDInputDatatypeAdapter.from_dataframe(frame).equals(out)


def test_adapter_multiindex_frame_gets_level_names_on_a_copy():
    columns = pd.MultiIndex.from_tuples([("a", "x"), ("b", "x")], names=["n", "f"])
    frame = pd.DataFrame(np.ones((2, 2)), columns=columns)
    out = STRANDInputDatatypeAdapter.from_data(frame, None, None)
    assert out is not frame
    assert pairs(out) == [("a", "x"), ("b", "x")]
    assert list(out.columns.names) == ["nodes", "features"]
    assert list(frame.columns.names) == ["n", "f"]


def test_adapter_from_data_looks_the_class_up_at_call_time(monkeypatch):
    class Recorder:
        @staticmethod
        def from_array(*args):
            return ("array", args[1:])

    monkeypatch.setattr(strand_module, "STRANDInputDatatypeAdapter", Recorder)
    assert STRANDInputDatatypeAdapter.from_data(np.zeros((1, 1)), ["a"], "single_feature") == ("array", (["a"], "single_feature"))


# ---------------------------------------------------------------------------------------------
# Settings and fit checks

def test_settings_derived_and_shared_default_a():
    first = STRAND(2, 3, dim_stats=8, dim_rec_stats=5)
    assert (first.dim_iid_stats, first.dim_rec_stats, first.dim_final_stats, first.dim_rec_stats_feedback) == (8, 5, 8, 8)
    assert (first.n_inp_channels, first.n_out_channels) == (6, 3)
    assert first.nodename_list is None and not hasattr(first, "device")
    assert first.A is STRAND(1, 1).A == [0.0, 0.01, 0.05, 0.1, 0.99]


def test_set_params_keeps_the_derived_channel_counts_in_step(planted):
    learner = STRAND(2, 2, max_iters=5)
    assert learner.set_params(num_nodes=3, num_features=1) is learner
    assert (learner.n_inp_channels, learner.n_out_channels) == (3, 1)
    assert learner.fit(planted(60, 0, weight=0.9, noise=0.1)).compute_weighted_graph().shape == (3, 3)
    with pytest.raises(ValueError, match="Invalid parameter"):
        learner.set_params(nope=1)


def frame_of(columns, rows=30, seed=0):
    values = np.random.default_rng(seed).normal(size=(rows, len(columns)))
    return pd.DataFrame(values, columns=pd.MultiIndex.from_tuples(columns))


@pytest.mark.parametrize("columns, num_nodes, num_features, message", [
    ([("a", "x"), ("b", "x"), ("a", "y"), ("b", "y")], 2, 2, "The columns of each node must stand side by side. Got 2 nodes in 4 runs"),
    ([("a", "x"), ("a", "y"), ("b", "x")], 2, 2,
     "Every node must have the same features in the same order. Got 'a': ('x', 'y'), 'b': ('x',)."),
    ([("a", "x"), ("a", "y"), ("b", "y"), ("b", "x")], 2, 2, "Every node must have the same features in the same order."),
    ([("p", "f"), ("q", "f"), ("r", "f")], 2, 1,
     "The data hold 3 node(s) of 1 feature(s), 3 input channels, but the learner was built with num_nodes=2 and "
     "num_features=1 (n_inp_channels 2). Build STRAND(3, 1) for these data."),
], ids=["interleaved", "missing-feature", "feature-order", "node-count"])
def test_fit_refuses_inconsistent_columns(columns, num_nodes, num_features, message):
    learner = STRAND(num_nodes, num_features, max_iters=1)
    with pytest.raises(AssertionError, match=re.escape(message)):
        learner.fit(frame_of(columns))


def with_values(frame, cells):
    frame = frame.copy()
    for (row, col), value in cells.items():
        frame.iloc[row, col] = value
    return frame


@pytest.mark.parametrize("settings, cells, error, message", [
    ({}, {(5, 1): np.nan, (7, 2): np.inf}, ValueError,
     "The data hold NaN or infinite values in 2 row(s) of the column(s) [('b', 'feature_1'), ('c', 'feature_1')]"),
    ({"learning_rate": 1e6}, {}, ValueError, "diverged"),
    ({"dim_stats": 0}, {}, ValueError,
     "dim_iid_stats must be a positive integer (the dimension of a statistics vector; it takes dim_stats=0 when not given)"),
    ({"batch_size": 0}, {}, ZeroDivisionError,
     "division by zero: batch_size must be a positive integer (the number of time points in one batch). Got 0 instead."),
    ({"max_iters": -5}, {}, ValueError, "max_iters must be a non-negative integer"),
    ({"learning_rate_update_gap": 0}, {}, ValueError, "learning_rate_update_gap must be a positive number"),
], ids=["non-finite-data", "diverging-training", "zero-statistics", "zero-batch", "negative-iterations", "zero-decay-gap"])
def test_fit_refuses_what_would_give_a_nan_graph_or_a_hidden_cause(planted, settings, cells, error, message):
    torch.manual_seed(0)
    learner = STRAND(3, 1, **dict(dict(max_iters=20), **settings))
    with pytest.raises(error, match=re.escape(message)):
        learner.fit(with_values(planted(60, 0, weight=0.9, noise=0.1), cells))
    assert not hasattr(learner, "weight_dict")


@pytest.mark.parametrize("form", ["reversed-view", "big-endian", "Float64", "Int64"])
def test_fit_reads_every_numeric_form_of_the_data_as_the_plain_values(planted, form):
    frame = (planted(60, 0, weight=0.9, noise=0.1) * 100).round()
    values = frame.to_numpy()
    given = {"reversed-view": (np.ascontiguousarray(values[::-1])[::-1], frame.columns),
             "big-endian": (values.astype(">f8"), frame.columns),
             "Float64": (frame.astype("Float64"), None), "Int64": (frame.astype("Int64"), None)}[form]
    graphs = []
    for data, labels in [given, (values, frame.columns)]:
        torch.manual_seed(0)
        learner = STRAND(3, 1, max_iters=5, dim_stats=3)
        kind = {} if labels is None else dict(labels=list(labels), labels_kind="single_feature")
        graphs.append(learner.fit(data, **kind).compute_weighted_graph())
    np.testing.assert_array_equal(graphs[0], graphs[1])


def test_complex_data_are_refused_before_training(planted):
    learner = STRAND(3, 1, max_iters=5)
    with pytest.raises(ValueError, match="Complex data not supported"):
        learner.fit(planted(60, 0, weight=0.9, noise=0.1).astype(complex) + 1j)
    assert not hasattr(learner, "weight_dict")


def test_a_missing_entry_of_a_nullable_frame_is_refused_as_a_nan_is(planted):
    frame = planted(60, 0, weight=0.9, noise=0.1).astype("Float64")
    frame.iloc[5, 1] = pd.NA
    with pytest.raises(ValueError, match=re.escape("NaN or infinite values in 1 row(s) of the column(s) [('b', 'feature_1')]")):
        STRAND(3, 1, max_iters=5).fit(frame)


def test_fit_refuses_weights_a_training_left_non_finite(monkeypatch, planted):
    real = strand_module.strandnet.train_STRANDNet

    def diverging(model, *args):
        model, losses = real(model, *args)
        with torch.no_grad():
            model.lin_xr2phi.weight[0, 0] = float("nan")
        return model, losses

    monkeypatch.setattr(strand_module.strandnet, "train_STRANDNet", diverging)
    with pytest.raises(ValueError, match=re.escape("The training of node 'a' diverged: its input weights are NaN or infinite.")):
        STRAND(3, 1, max_iters=2).fit(planted(60, 0, weight=0.9, noise=0.1))


def test_fit_array_sizes_of_unequal_nodes_fail_the_feature_check():
    with pytest.raises(AssertionError):
        STRAND(2, 2, max_iters=1).fit(np.zeros((10, 5)), [2, 3], "sizes")


def test_fit_array_without_labels_raises_unbound_local():
    with pytest.raises(UnboundLocalError, match=re.escape(UNBOUND)):
        STRAND(2, 1).fit(np.zeros((10, 2)))


def test_fit_multi_feature_nodes_and_short_series():
    # 2 features per node, fewer points than one batch: the whole series is one batch
    learner = STRAND(2, 2, dim_stats=3, max_iters=3, batch_size=50, block_size=10)
    learner.fit(frame_of([("a", "x"), ("a", "y"), ("b", "x"), ("b", "y")], rows=20))
    assert learner.nodename_list == ["a", "b"]
    assert list(learner.weight_dict) == ["a", "b"]
    assert learner.weight_dict["a"].shape == (3, 4)
    assert learner.loss_pairs_dict["b"].shape == (3, 2)
    assert learner.compute_weighted_graph().shape == (2, 2)


# ---------------------------------------------------------------------------------------------
# A planted system: a drives b with lag 1, c is independent

PLANTED = dict(dim_stats=4, mu1=0.02, mu2=1.0, max_iters=150, learning_rate=0.02, batch_size=50, block_size=12)


@pytest.fixture(scope="module")
def planted_series(planted):
    return lambda rows=200, seed=1: planted(rows, seed, weight=0.9, noise=0.1)


@pytest.fixture(scope="module")
def fitted(planted_series):
    torch.manual_seed(1)
    return STRAND(3, 1, **PLANTED).fit(planted_series())


def test_fit_finds_the_planted_dependency(fitted):
    assert fitted.nodename_list == ["a", "b", "c"]
    assert fitted.device == torch.device("cpu")
    assert fitted.weight_dict["b"].shape == (4, 3)
    assert fitted.loss_pairs_dict["b"].shape == (150, 2)
    # node b is predictable from a, so its loss ends far below the unit noise of a and c
    assert fitted.loss_pairs_dict["b"][-10:, 0].mean() < 0.1 < fitted.loss_pairs_dict["a"][-10:, 0].mean()
    graph = fitted.compute_weighted_graph()
    assert graph.max() == 1.0
    assert np.unravel_index(np.argmax(graph), graph.shape) == (1, 0)
    norms = [np.linalg.norm(fitted.weight_dict[node][:, j]) for node in "abc" for j in range(3)]
    np.testing.assert_allclose(graph.ravel(), np.array(norms) / max(norms), rtol=1e-6, atol=1e-7)  # float32 weights


def test_save_load_round_trip(fitted, planted_series, tmp_path):
    directory = tmp_path / "deep" / "models"
    fitted.save_models(str(directory))
    assert sorted(os.listdir(directory)) == ["model_a.pickle", "model_b.pickle", "model_c.pickle"]
    learner = STRAND(3, 1, **PLANTED)
    learner.nodename_list, learner.device = fitted.nodename_list, fitted.device
    learner.load_models(str(directory))
    for node in "abc":
        network = learner.model_dict[node]
        assert not network.training
        np.testing.assert_array_equal(network.lin_xr2phi.weight.detach().numpy()[:, :3], fitted.weight_dict[node])
        assert torch.equal(learner.hidden_state_dict[node], fitted.hidden_state_dict[node])

    test = torch.tensor(planted_series(rows=40, seed=5).to_numpy())
    first = learner.compute_prediction_deviations(test, hidden_state="model")
    assert len(first) == 39 and all(isinstance(v, np.floating) for v in first)
    assert learner.compute_prediction_deviations(test, hidden_state="model") == first
    assert learner.compute_prediction_deviations(test.numpy(), hidden_state="model") == first
    assert learner.compute_prediction_deviations(test, hidden_state="zero") == learner.compute_prediction_deviations(test, hidden_state="zero")
    only_b = learner.compute_prediction_deviations(test, concurrent_lists=[["b"]] * 39, hidden_state="model")
    # b follows a, so its one-step predictions beat the average over all three nodes
    assert np.mean(only_b) < 0.5 * np.mean(first)
    assert learner.compute_prediction_deviations(test[:1]) == []
    with pytest.raises(IndexError):
        learner.compute_prediction_deviations(test, concurrent_lists=[["b"]] * 5)


@pytest.mark.parametrize("value", [np.nan, np.inf])
def test_deviations_refuse_test_rows_that_would_poison_the_carried_states(fitted, planted_series, tmp_path, value):
    fitted.save_models(str(tmp_path))
    learner = STRAND(3, 1, **PLANTED)
    learner.nodename_list, learner.device = fitted.nodename_list, fitted.device
    learner.load_models(str(tmp_path))
    test = torch.tensor(planted_series(rows=12, seed=5).to_numpy())
    learner.compute_prediction_deviations(test[:4])
    states = {node: network.u_t_prev.clone() for node, network in learner.model_dict.items()}
    bad = test.clone()
    bad[3, 1] = value
    with pytest.raises(ValueError, match=re.escape("values in 1 row(s) of the column(s) [1]")):
        learner.compute_prediction_deviations(bad)
    for node, network in learner.model_dict.items():
        assert torch.equal(network.u_t_prev, states[node])
    assert np.isfinite(learner.compute_prediction_deviations(test[4:])).all()


def test_load_refuses_files_that_are_not_plain_tensors(fitted, tmp_path):
    fitted.save_models(str(tmp_path))
    torch.save({"state_dict": {"payload": Unsafe()}, "hidden_state": torch.zeros(3)}, str(tmp_path / "model_b.pickle"))
    learner = STRAND(3, 1, **PLANTED)
    learner.nodename_list, learner.device = fitted.nodename_list, fitted.device
    with pytest.raises(Exception, match="Weights only load failed"):
        learner.load_models(str(tmp_path))
    assert not hasattr(learner, "model_dict")
    assert Unsafe.loaded == 0


class Unsafe:
    loaded = 0

    def __reduce__(self):
        return (_mark_loaded, ())


def _mark_loaded():
    Unsafe.loaded += 1
    return Unsafe()


@pytest.mark.parametrize("node", ["../escape", "sub/dir", "/abs"])
def test_save_refuses_node_names_that_leave_the_directory(fitted, tmp_path, node):
    learner = STRAND(3, 1)
    learner.nodename_list = ["a", node]
    learner.model_state_dict_dict = {n: fitted.model_state_dict_dict["a"] for n in learner.nodename_list}
    learner.hidden_state_dict = {n: fitted.hidden_state_dict["a"] for n in learner.nodename_list}
    target = tmp_path / "models"
    with pytest.raises(ValueError, match="path separator"):
        learner.save_models(str(target))
    assert list(target.iterdir()) == []


def _learner_with_nodes(fitted, nodes):
    learner = STRAND(3, 1, **PLANTED)
    learner.nodename_list, learner.device = list(nodes), fitted.device
    learner.model_state_dict_dict = {n: fitted.model_state_dict_dict[o] for n, o in zip(nodes, "abc")}
    learner.hidden_state_dict = {n: fitted.hidden_state_dict[o] for n, o in zip(nodes, "abc")}
    return learner


def test_node_names_with_dots_save_and_load(fitted, tmp_path):
    nodes = ["temp..max", "..", "c"]
    _learner_with_nodes(fitted, nodes).save_models(str(tmp_path))
    assert sorted(os.listdir(tmp_path)) == ["model_...pickle", "model_c.pickle", "model_temp..max.pickle"]
    learner = _learner_with_nodes(fitted, nodes)
    learner.load_models(str(tmp_path))
    assert sorted(learner.model_dict) == sorted(nodes)


def test_nodes_whose_labels_print_alike_are_refused_not_merged(fitted, tmp_path):
    clash = re.escape("The node names 1 and '1' both name the model file model_1.pickle, so one node's model would "
                      "replace the other's. Give the nodes labels whose text differs before fitting.")
    with pytest.raises(ValueError, match=clash):
        _learner_with_nodes(fitted, [1, "1", "c"]).save_models(str(tmp_path))
    assert os.listdir(tmp_path) == []
    # a directory holding the one shared file must not load as two nodes with one network
    _learner_with_nodes(fitted, [1, "b", "c"]).save_models(str(tmp_path))
    learner = _learner_with_nodes(fitted, [1, "1", "c"])
    with pytest.raises(ValueError, match=clash):
        learner.load_models(str(tmp_path))
    assert not hasattr(learner, "model_dict")
    # integer labels that print apart keep their file names
    loaded = _learner_with_nodes(fitted, [1, "b", "c"])
    loaded.load_models(str(tmp_path))
    assert sorted(os.listdir(tmp_path)) == ["model_1.pickle", "model_b.pickle", "model_c.pickle"]
    assert list(loaded.model_dict) == [1, "b", "c"]


def test_deviations_before_load_say_what_to_call(fitted):
    with pytest.raises(AttributeError, match=re.escape("call save_models(directory) and then load_models(directory)")):
        fitted.compute_prediction_deviations(torch.zeros(3, 3))


@pytest.mark.parametrize("call", [lambda s, d: s.compute_weighted_graph(), lambda s, d: s.save_models(d),
                                  lambda s, d: s.load_models(d)], ids=["graph", "save", "load"])
def test_methods_before_fit_say_to_fit_first(tmp_path, call):
    # still a TypeError, as the missing node list gave before, and nothing is created
    with pytest.raises(TypeError, match=re.escape("This STRAND instance is not fitted yet. Call 'fit'")) as info:
        call(STRAND(2, 1), str(tmp_path / "m"))
    assert isinstance(info.value, NotFittedError)
    assert not (tmp_path / "m").exists()
    assert pickle.loads(pickle.dumps(info.value)).args == info.value.args


# ---------------------------------------------------------------------------------------------
# Weighted graph on hand-made weights

def graph_learner(weights):
    learner = STRAND(3, 2)
    learner.nodename_list = ["a", "b", "c"]
    learner.weight_dict = dict(zip("abc", weights))
    return learner


def test_weighted_graph_block_norms_with_any_row_count():
    rng = np.random.default_rng(0)
    weights = [rng.normal(size=(20, 6)) for _ in range(3)]  # 20 recurrent statistics per network
    graph = graph_learner(weights).compute_weighted_graph()
    blocks = np.array([[np.linalg.norm(w[:, 2 * j:2 * j + 2]) for j in range(3)] for w in weights])
    np.testing.assert_allclose(graph, blocks / blocks.max(), rtol=1e-13)


def test_weighted_graph_column_check_message():
    weights = [np.ones((2, 6)), np.ones((2, 5)), np.ones((2, 6))]
    with pytest.raises(AssertionError, match=re.escape("Node:b, expected weight matrix shape: 2 x 6")):
        graph_learner(weights).compute_weighted_graph()


def test_weighted_graph_refuses_a_channel_count_whose_block_width_wraps():
    # 4 nodes x (2 + 2**62) channels wraps to the 8 columns the weights have: the block norms then
    # read outside each weight matrix and gave a graph without an error.
    code = textwrap.dedent("""
        import numpy as np
        from vornik_ts_libs.deps.plimb.ml.causal_modeling.algorithms.strand import STRAND
        learner = STRAND(4, 2)
        learner.nodename_list = list("abcd")
        learner.weight_dict = {name: np.ones((2, 8)) for name in "abcd"}
        learner.n_out_channels = 2 + 2**62
        try:
            learner.compute_weighted_graph()
        except ValueError as e:
            print(type(e).__name__, "'n_out_channels' = 4611686018427387906 asks for more values" in str(e))
    """)
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert result.returncode == 0, result.stderr[-2000:]
    assert result.stdout.split() == ["ValueError", "True"], result.stderr[-2000:]


def test_weighted_graph_of_zero_weights_is_nan():
    with pytest.warns(RuntimeWarning):
        graph = graph_learner([np.zeros((2, 6))] * 3).compute_weighted_graph()
    assert np.isnan(graph).all()
