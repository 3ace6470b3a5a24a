import re

import networkx as nx
import numpy as np
import pandas as pd
import pytest

from vornik_ts_libs.deps.plimb.data_structures.time_series.TimeSeries import TimeSeries
from vornik_ts_libs.deps.plimb.ml.causal_modeling.algorithms import CSEL as csel_module
from vornik_ts_libs.deps.plimb.ml.causal_modeling.algorithms.CSEL import CSEL, CSELInputDatatypeAdapter

UNBOUND = "local variable 'df' referenced before assignment"


# ---------------------------------------------------------------------------------------------
# Input adapter

def test_adapter_frame_without_time_column_is_the_same_object():
    frame = pd.DataFrame({"t": [1, 2], "x": [0.5, 0.6]})
    assert CSELInputDatatypeAdapter.from_dataframe(frame) is frame
    assert CSELInputDatatypeAdapter.from_data(frame) is frame


def test_adapter_frame_time_column_removed_from_a_copy():
    frame = pd.DataFrame({"t": [1, 2], "x": [0.5, 0.6], "y": [1.0, 2.0]})
    out = CSELInputDatatypeAdapter.from_data(frame, "t")
    assert list(out.columns) == ["x", "y"]
    assert list(frame.columns) == ["t", "x", "y"]
    with pytest.raises(KeyError):
        CSELInputDatatypeAdapter.from_data(frame, "missing")


@pytest.mark.parametrize("ts_column, kept", [(None, ["x", "y"]), ("x", ["timestamp", "y"])], ids=["default", "other-label"])
def test_adapter_time_series(ts_column, kept):
    series = TimeSeries(np.arange(6.0).reshape(3, 2), timestamps=[10, 20, 30], columns=["x", "y"])
    out = CSELInputDatatypeAdapter.from_data(series, ts_column)
    assert list(out.columns) == kept
    assert CSELInputDatatypeAdapter.from_timeseries(series, None).columns.tolist() == ["timestamp", "x", "y"]


@pytest.mark.parametrize("ts_column, expected", [
    (None, [[0, 1, 2], [3, 4, 5]]),
    (0, [[1, 2], [4, 5]]),
    ("1", [[0, 2], [3, 5]]),
    (2.9, [[0, 1], [3, 4]]),
], ids=["none", "first", "text", "float"])
def test_adapter_array(ts_column, expected):
    data = np.arange(6, dtype=np.int32).reshape(2, 3)
    out = CSELInputDatatypeAdapter.from_data(data, ts_column)
    assert list(out.columns) == list(range(len(expected[0])))
    assert out.to_numpy().dtype == np.int32
    np.testing.assert_array_equal(out.to_numpy(), expected)
    np.testing.assert_array_equal(data, np.arange(6).reshape(2, 3))


def test_adapter_frame_subclass_takes_the_frame_branch():
    class Sub(pd.DataFrame):
        pass

    frame = Sub({"x": [1.0]})
    assert CSELInputDatatypeAdapter.from_data(frame) is frame


def test_adapter_refuses_other_types():
    with pytest.raises(UnboundLocalError, match=re.escape(UNBOUND)):
        CSELInputDatatypeAdapter.from_data([[1.0, 2.0]])
    with pytest.raises(TypeError):
        CSELInputDatatypeAdapter.from_timeseries(TimeSeries(np.zeros((2, 1))))


# ---------------------------------------------------------------------------------------------
# Learner on a planted system: a drives b with lag 1, c is independent

@pytest.fixture(scope="module")
def planted_frame(planted):
    return lambda rows=500, seed=0: planted(rows, seed, weight=0.8, noise=0.3)


@pytest.fixture(scope="module")
def fitted(planted_frame):
    return CSEL().fit(planted_frame())


def test_fit_recovers_the_planted_graph(fitted):
    np.testing.assert_array_equal(fitted.A_pred, [[0, 0, 0], [1, 0, 0], [0, 0, 0]])
    assert fitted.A_pred.dtype == np.zeros(1, dtype=int).dtype
    assert list(fitted.vars) == ["a", "b", "c"]
    np.testing.assert_array_equal(fitted.targets, [0, 1, 2])
    assert list(fitted.csel_parcorr_phase1_results) == ["CPC", "minassocs"]
    assert list(fitted.csel_parcorr_phase2_results) == ["trimmed_CPC", "pvalues"]
    assert (0, -1) in fitted.csel_parcorr_phase1_results["CPC"][1]
    assert fitted.csel_parcorr_phase2_results["pvalues"][1][0] < 1e-10
    assert fitted.csel.selected_variables == [2]
    assert fitted.causalgraph_as_adjmatrix() is fitted.A_pred


def test_exports(fitted):
    graph = fitted.causalgraph_as_networkx()
    assert isinstance(graph, nx.DiGraph)
    assert list(graph.nodes) == ["a", "b", "c"] and list(graph.edges) == [("a", "b")]
    dot = fitted.causalgraph_as_graphviz()
    assert [line.strip() for line in dot.body] == ["a", "b", "c", "a -> b"]


def test_exports_follow_changes_to_the_matrix(planted_frame):
    learner = CSEL().fit(planted_frame(rows=100, seed=3))
    learner.causalgraph_as_adjmatrix()[:] = 0
    learner.A_pred[2, 0] = 1
    learner.A_pred[1, 1] = 1
    assert set(learner.causalgraph_as_networkx().edges) == {("b", "b"), ("a", "c")}
    assert [line.strip() for line in learner.causalgraph_as_graphviz().body][3:] == ["b -> b", "a -> c"]


class FixedTest:
    """Any external test: every candidate gets the same statistic and p-value."""

    def __init__(self, pvalue):
        self.pvalue = pvalue

    def run_test(self, array, x, y, z=()):
        return 0.5, self.pvalue


def test_exports_of_numbered_columns():
    rng = np.random.default_rng(0)
    values = rng.normal(size=(300, 2))
    values[1:, 1] += 0.8 * values[:-1, 0]
    learner = CSEL().fit(CSELInputDatatypeAdapter.from_data(values))
    assert list(learner.causalgraph_as_networkx().edges) == [(0, 1)]
    assert [line.strip() for line in learner.causalgraph_as_graphviz().body] == ["0", "1", "0 -> 1"]


@pytest.mark.parametrize("pvalue, beta, marked", [(0.05, 0.05, 1), (0.06, 0.05, 0)], ids=["equal", "above"])
def test_beta_threshold_with_an_external_test(planted_frame, pvalue, beta, marked):
    learner = CSEL().fit(planted_frame(rows=40), cond_ind_test=FixedTest(pvalue), beta=beta)
    np.testing.assert_array_equal(learner.A_pred, np.full((3, 3), marked))


def test_fit_single_column_and_lag_two():
    assert CSEL().fit(pd.DataFrame({"x": np.random.default_rng(0).normal(size=50)})).A_pred.shape == (1, 1)
    rng = np.random.default_rng(1)
    a = rng.normal(size=600)
    b = np.zeros(600)
    b[2:] = 0.8 * a[:-2] + 0.3 * rng.normal(size=598)
    learner = CSEL().fit(pd.DataFrame({"a": a, "b": b}), tau_max=2)
    np.testing.assert_array_equal(learner.A_pred, [[0, 0], [1, 0]])
    assert (0, -2) in learner.csel_parcorr_phase1_results["CPC"][1]


def test_before_fit_and_unused_interfaces():
    learner = CSEL()
    for export in (learner.causalgraph_as_adjmatrix, learner.causalgraph_as_networkx, learner.causalgraph_as_graphviz):
        with pytest.raises(AttributeError):
            export()
    assert learner.get_weighted_causes(1, 2, key=3) is None
    with pytest.raises(AttributeError):
        learner.fit(np.zeros((5, 2)))


def test_default_test_is_the_module_class_at_creation(planted_frame, monkeypatch):
    import inspect

    default = inspect.signature(CSEL.fit).parameters["cond_ind_test"].default
    assert default is csel_module.ParCorrTest
    monkeypatch.setattr(csel_module, "ParCorrTest", None)
    assert CSEL().fit(planted_frame(rows=60)).A_pred.shape == (3, 3)
