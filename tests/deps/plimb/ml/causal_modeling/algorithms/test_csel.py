import json
import re

import graphviz
import networkx as nx
import numpy as np
import pandas as pd
import pytest

from vornik_ts_libs.deps.plimb.data_structures.time_series.TimeSeries import TimeSeries
from vornik_ts_libs.deps.plimb.ml.causal_modeling.algorithms import CSEL as csel_module
from vornik_ts_libs.deps.plimb.ml.causal_modeling.algorithms.CSEL import CSEL, CSELInputDatatypeAdapter
from vornik_ts_libs.deps.plimb.ml.causal_modeling.algorithms.csel_utils import cselBase
from vornik_ts_libs.deps.plimb.ml.causal_modeling.algorithms.ParCorrTest import ParCorrTest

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


@pytest.mark.parametrize("data, name", [([[1.0, 2.0]], "list"), ({"x": [1.0]}, "dict"), (None, "NoneType")])
def test_adapter_refuses_other_types(data, name):
    with pytest.raises(UnboundLocalError, match=re.escape(
            "The 'data' argument must be a pandas DataFrame, a plimb TimeSeries or a numpy array. Got " + name +
            " instead.")):
        CSELInputDatatypeAdapter.from_data(data)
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


PARCORR_ROWS = ("The partial-correlation test also needs more rows than conditioning columns plus 2, of which a "
                "phase-2 test has up to 2 * tau_max * 3 variables - 1: ")


@pytest.mark.parametrize("rows, tau_max, allowed, sure", [
    (200, 500, "these 200 time steps allow tau_max up to 98.", 24),
    (9, 4, "these 9 time steps allow tau_max up to 3.", None),
    (4, 1, "4 time steps allow no tau_max (tau_max=1 needs 5).", None),
], ids=["far-beyond", "one-beyond", "too-few-rows"])
def test_fit_refuses_a_tau_max_the_rows_cannot_hold_and_keeps_the_previous_fit(rows, tau_max, allowed, sure):
    rng = np.random.default_rng(0)
    learner = CSEL().fit(pd.DataFrame({"a": rng.normal(size=60), "b": rng.normal(size=60)}))
    before = {name: getattr(learner, name) for name in ("vars", "targets", "A_pred", "csel_parcorr_phase2_results")}
    short = pd.DataFrame(rng.normal(size=(rows, 3)).cumsum(axis=0), columns=["x", "y", "z"])
    text = (f"tau_max={tau_max} needs at least {2 * tau_max + 3} time steps: phase 2 tests lags up to 2 * tau_max = "
            f"{2 * tau_max}, and each test needs 3 rows beyond them; {allowed}")
    if rows >= 5:
        text += " " + PARCORR_ROWS + (f"tau_max up to {sure} leaves it enough whatever phase 1 keeps." if sure else
                                      "no tau_max is sure to leave it enough.")
    with pytest.raises(ValueError, match=f"^{re.escape(text)}$"):
        learner.fit(short, tau_max=tau_max)
    assert all(getattr(learner, name) is value for name, value in before.items())
    if sure:
        assert CSEL().fit(short, tau_max=sure).A_pred.shape == (3, 3)
    # another test's needs are its own: the bound of the lags alone
    with pytest.raises(ValueError, match=re.escape(f"{allowed}") + "$"):
        CSEL().fit(short, tau_max=tau_max, cond_ind_test=FixedTest(0.5))


STAMPS = pd.date_range("2024-01-01", periods=50, freq="h")


@pytest.mark.parametrize("stamps, error, reason", [
    (STAMPS.astype(str), ValueError, "could not convert string to float: '2024-01-01 00:00:00'"),
    (STAMPS, TypeError, "float() argument must be a string or a real number, not 'Timestamp'"),
    (STAMPS.tz_localize("UTC"), TypeError, "float() argument must be a string or a real number, not 'Timestamp'"),
], ids=["text", "datetime", "datetime-utc"])
def test_fit_on_a_time_column_points_to_the_adapter(stamps, error, reason):
    rng = np.random.default_rng(0)
    frame = pd.DataFrame({"time": stamps, "a": rng.normal(size=50), "b": rng.normal(size=50)})
    with pytest.raises(error, match=re.escape(
            f"CSEL reads numeric columns only, and the column(s) ['time'] cannot be converted to float ({reason}). A "
            "column of time stamps is dropped by CSELInputDatatypeAdapter.from_data(data, ts_column='time') before "
            "fit.")):
        CSEL().fit(frame)
    adapted = CSELInputDatatypeAdapter.from_data(frame, ts_column="time")
    assert CSEL().fit(adapted).A_pred.shape == (2, 2)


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


# ---------------------------------------------------------------------------------------------
# Graphviz export of awkward labels

@pytest.mark.parametrize("names", [
    ("host:cpu", "host:mem", "c"),
    ("<b>", "b", "edge"),
    ('say "hi"', "x:y:n", "a b"),
    ("C:\\data\\", 'x\\"y', 'x"y'),
    ("a\\nb", "a\\", "a"),
], ids=["colons", "markup-and-keyword", "quotes-and-port-syntax", "backslash-last-and-before-quote",
        "backslash-sequence"])
def test_graphviz_export_gives_each_label_one_node(planted_frame, names):
    learner = CSEL().fit(planted_frame().set_axis(list(names), axis=1))
    np.testing.assert_array_equal(learner.A_pred, [[0, 0, 0], [1, 0, 0], [0, 0, 0]])
    # read back by the graphviz program itself, as any consumer of the drawing reads it: one node per
    # column, each drawn with its column's label
    drawn = json.loads(graphviz.Source(learner.causalgraph_as_graphviz().source).pipe(format="json"))
    shown = [[op["text"] for op in node["_ldraw_"] if op["op"] == "T"] for node in drawn["objects"]]
    assert shown == [[name] for name in names]
    assert [(names[edge["tail"]], names[edge["head"]]) for edge in drawn["edges"]] == [names[:2]]


@pytest.mark.parametrize("names, refused", [
    (("cpu", "cpu", "mem"), {"networkx": "share one label", "graphviz": "are written alike"}),
    ((1, "1", "mem"), {"graphviz": "are written alike"}),
    ((1, 1.0, "mem"), {"networkx": "share one label"}),
], ids=["repeated", "number-and-its-text", "equal-numbers"])
def test_exports_refuse_columns_they_would_draw_as_one_node(planted_frame, names, refused):
    learner = CSEL().fit(planted_frame().set_axis(list(names), axis=1))
    # the matrix keeps the columns apart: the edge from column 0 to column 1 is no loop
    np.testing.assert_array_equal(learner.A_pred, [[0, 0, 0], [1, 0, 0], [0, 0, 0]])
    for export in ("networkx", "graphviz"):
        call = getattr(learner, "causalgraph_as_" + export)
        if export in refused:
            with pytest.raises(ValueError, match=f"The columns at positions 0 and 1 .* {refused[export]}: the graph "
                                                 "would draw them as one node"):
                call()
        elif export == "networkx":
            assert list(call().edges) == [(names[0], names[1])]
        else:  # drawn as 1 and 1.0
            assert call().body[-1].strip() == "1 -> 1.0"


# ---------------------------------------------------------------------------------------------
# Phase-1 work shared by the selectors of one fit

@pytest.mark.parametrize("n_vars, rows, system_seed, fit_args", [
    (8, 300, 0, {}),
    (12, 400, 1, {"K": 1}),
    (10, 300, 2, {"tau_max": 2, "phase1_alpha": 0.1}),
    (9, 250, 3, {"seed": 7, "K": 3, "beta": 0.01}),
], ids=["defaults", "K1", "two-lags", "seed-and-K3"])
def test_shared_phase1_gives_the_per_target_results_with_fewer_tests(
        monkeypatch, var_system, reference_selector, counting_test, n_vars, rows, system_seed, fit_args):
    frame = var_system(n_vars, rows, system_seed, lags=fit_args.get("tau_max", 1))
    shared = counting_test(ParCorrTest())
    learner = CSEL().fit(frame, cond_ind_test=shared, **fit_args)
    monkeypatch.setattr(csel_module, "cselBase", reference_selector)
    per_target = counting_test(ParCorrTest())
    reference = CSEL().fit(frame, cond_ind_test=per_target, **fit_args)

    assert learner.A_pred.any()
    np.testing.assert_array_equal(learner.A_pred, reference.A_pred)
    assert learner.csel_parcorr_phase1_results == reference.csel_parcorr_phase1_results
    assert learner.csel_parcorr_phase2_results == reference.csel_parcorr_phase2_results

    # one selector over every variable does each phase 1 once: the least work for this graph
    single = counting_test(ParCorrTest())
    selector = cselBase(frame.to_numpy(dtype=float), cond_ind_test=single, K=fit_args.get("K", 2),
                        seed=fit_args.get("seed", 0))
    tau_max = fit_args.get("tau_max", 1)
    selector.run_phase1(fit_args.get("phase1_alpha", 0.2), tau_max=tau_max)
    selector.run_phase2(tau_max=tau_max)
    assert shared.calls <= 1.2 * single.calls
    assert per_target.calls > 3 * shared.calls


def assert_same_fit(learner, reference):
    """The same graph, candidates and parents; p-values and minimum associations within rounding."""
    np.testing.assert_array_equal(learner.A_pred, reference.A_pred)
    ours, theirs = learner.csel_parcorr_phase1_results, reference.csel_parcorr_phase1_results
    assert ours["CPC"] == theirs["CPC"]
    for target, minassoc in theirs["minassocs"].items():
        assert list(ours["minassocs"][target]) == list(minassoc)
        np.testing.assert_allclose(list(ours["minassocs"][target].values()), list(minassoc.values()), rtol=1e-9, atol=1e-12)
    ours, theirs = learner.csel_parcorr_phase2_results, reference.csel_parcorr_phase2_results
    assert ours["trimmed_CPC"] == theirs["trimmed_CPC"]
    for target, pvalues in theirs["pvalues"].items():
        assert list(ours["pvalues"][target]) == list(pvalues)
        np.testing.assert_allclose(list(ours["pvalues"][target].values()), list(pvalues.values()), rtol=1e-9, atol=1e-300)


def test_generator_seed_draws_as_the_per_target_selectors_did(monkeypatch, var_system, reference_selector):
    frame = var_system(8, 300, 4)
    learner = CSEL().fit(frame, seed=np.random.default_rng(5))
    monkeypatch.setattr(csel_module, "cselBase", reference_selector)
    reference = CSEL().fit(frame, seed=np.random.default_rng(5))
    assert_same_fit(learner, reference)


@pytest.mark.parametrize("n_vars, rows, system_seed, fit_args", [
    (8, 300, 0, {}),
    (12, 400, 1, {"K": 1, "tau_max": 2}),
    (20, 500, 2, {"tau_max": 2}),
    (15, 500, 3, {"tau_max": 3, "phase1_alpha": 0.1}),
    (20, 300, 4, {"seed": 7, "K": 3, "beta": 0.01}),
], ids=["defaults", "K1-two-lags", "N20-two-lags", "three-lags", "seed-and-K3"])
def test_factorised_tests_give_the_one_regression_per_test_results(
        monkeypatch, var_system, counting_test, n_vars, rows, system_seed, fit_args):
    frame = var_system(n_vars, rows, system_seed, lags=2)
    # a wrapped test is one the selector cannot read from a factorisation: it runs each regression
    per_test = counting_test(ParCorrTest())
    reference = CSEL().fit(frame, cond_ind_test=per_test, **fit_args)
    regressions = []
    run_test = ParCorrTest.run_test

    def counted(test, *args):
        regressions.append(args)
        return run_test(test, *args)

    monkeypatch.setattr(ParCorrTest, "run_test", counted)
    learner = CSEL().fit(frame, **fit_args)
    assert learner.A_pred.any()
    assert_same_fit(learner, reference)
    # both phases read their statistics from the correlation matrix: no regression ran
    assert not regressions and per_test.calls > 100


# ---------------------------------------------------------------------------------------------
# Units of measure

@pytest.mark.parametrize("scales", [1e-300, 1e-170, 1e-155, 1e-100, 1e100, 1e300, (1e-150, 1e150, 1.0)],
                         ids=["1e-300", "1e-170", "1e-155", "1e-100", "1e100", "1e300", "mixed-units"])
def test_graph_does_not_depend_on_the_unit_of_measure(planted_frame, scales):
    frame = planted_frame()
    unit = CSEL().fit(frame)
    scaled = CSEL().fit(frame * np.asarray(scales))
    np.testing.assert_array_equal(scaled.A_pred, unit.A_pred)
    np.testing.assert_array_equal(unit.A_pred, [[0, 0, 0], [1, 0, 0], [0, 0, 0]])
    for target in range(3):
        got, expected = scaled.csel_parcorr_phase2_results["pvalues"][target], unit.csel_parcorr_phase2_results["pvalues"][target]
        assert list(got) == list(expected)
        np.testing.assert_allclose(list(got.values()), list(expected.values()), rtol=1e-6)


@pytest.mark.parametrize("system_seed, scale", [(0, 1.0), (1, 1e-3), (2, 250.0), (3, 1.0)])
def test_ordinary_scales_give_the_plain_reading_graph(var_system, numpy_parcorr_test, system_seed, scale):
    frame = var_system(8, 300, system_seed) * scale
    native = CSEL().fit(frame)
    plain = CSEL().fit(frame, cond_ind_test=numpy_parcorr_test())
    np.testing.assert_array_equal(native.A_pred, plain.A_pred)
    assert native.csel_parcorr_phase1_results["CPC"] == plain.csel_parcorr_phase1_results["CPC"]
    for target, pvalues in native.csel_parcorr_phase2_results["pvalues"].items():
        expected = plain.csel_parcorr_phase2_results["pvalues"][target]
        np.testing.assert_allclose(list(pvalues.values()), list(expected.values()), rtol=1e-6, atol=1e-300)


class ClassFloorTest:
    """The partial-correlation test with its p-values raised to a floor its class holds."""

    floor = 0.0

    def run_test(self, array, x, y, z=()):
        stat, pvalue = ParCorrTest().run_test(array, x, y, z)
        return stat, max(pvalue, type(self).floor)


@pytest.mark.parametrize("as_class", [False, True], ids=["object", "class"])
def test_a_fit_after_the_test_is_reconfigured_runs_afresh(var_system, as_class):
    frame = var_system(6, 300, 5)
    test = type("Floor", (ClassFloorTest,), {})
    given = test if as_class else test()
    first = CSEL().fit(frame, cond_ind_test=given)
    test.floor = 1.0
    refit = CSEL().fit(frame, cond_ind_test=given)
    fresh = type("Floor", (ClassFloorTest,), {"floor": 1.0})
    expected = CSEL().fit(frame, cond_ind_test=fresh if as_class else fresh())
    assert first.A_pred.any() and not refit.A_pred.any()
    assert refit.csel_parcorr_phase1_results == expected.csel_parcorr_phase1_results
    assert refit.csel_parcorr_phase2_results == expected.csel_parcorr_phase2_results


def _lagged_near_copy(rows=400, seed=0):
    """u follows v0 one step late, to within 1e-7; v1 follows v0 and v2 follows v1 and u. Phase 2 of v2's
    parent v1 conditions on u at lag 1 and on v0 at lag 2 (v1's candidate moved back): nearly one column."""
    rng = np.random.default_rng(seed)
    v = rng.normal(size=(rows, 3))
    u = np.zeros(rows)
    for t in range(1, rows):
        v[t, 0] += 0.5 * v[t - 1, 0]
        u[t] = v[t - 1, 0] + 1e-7 * rng.normal()
        v[t, 1] += 0.6 * v[t - 1, 0]
        v[t, 2] += 0.6 * v[t - 1, 1] + 0.6 * u[t - 1]
    return pd.DataFrame({"v0": v[:, 0], "v1": v[:, 1], "v2": v[:, 2], "u": u})


@pytest.mark.parametrize("change", ["copy", "near-copy", "lagged-near-copy", "constant"])
def test_columns_the_factorisation_cannot_read_are_tested_one_regression_each(var_system, counting_test, change):
    frame, tau_max = var_system(6, 300, 1), 2
    if change == "copy":
        frame["copy"] = frame["v0"]
    elif change == "near-copy":
        frame["copy"] = frame["v0"] + 1e-6 * np.random.default_rng(0).normal(size=len(frame))
    elif change == "lagged-near-copy":
        frame, tau_max = _lagged_near_copy(), 1
    else:
        frame["flat"] = 3.0
    learner = CSEL().fit(frame, tau_max=tau_max)
    reference = CSEL().fit(frame, cond_ind_test=counting_test(ParCorrTest()), tau_max=tau_max)
    assert learner.A_pred.any()
    assert_same_fit(learner, reference)


@pytest.mark.parametrize("alpha", [1e-12, 1e-16, 1e-20, 1e-30])
def test_tiny_phase1_alpha_keeps_the_parents_the_test_keeps(var_system, counting_test, alpha):
    # at 1e-16 and below, 1 - alpha / 2 is 1.0: the factorised reading's critical value was NaN
    frame = var_system(6, 600, 0)
    learner = CSEL().fit(frame, phase1_alpha=alpha, beta=1.0)
    reference = CSEL().fit(frame, cond_ind_test=counting_test(ParCorrTest()), phase1_alpha=alpha, beta=1.0)
    assert any(reference.csel_parcorr_phase1_results["CPC"].values())
    assert_same_fit(learner, reference)


def test_a_statistic_at_the_threshold_is_decided_by_the_test(var_system, counting_test):
    x = var_system(10, 300, 2).to_numpy()
    pvalues = []

    class Recording:
        def run_test(self, array, *args):
            result = ParCorrTest().run_test(array, *args)
            pvalues.append(result[1])
            return result

    cselBase(x, cond_ind_test=Recording(), selected_variables=[0]).run_phase1(0.2)
    # thresholds equal to the p-values of the first round's tests, to the last bit: p <= alpha holds
    for alpha in [p for p in pvalues[:10] if 1e-3 < p < 0.999]:
        factorised = cselBase(x, selected_variables=[0]).run_phase1(alpha)
        per_test = cselBase(x, cond_ind_test=counting_test(ParCorrTest()), selected_variables=[0]).run_phase1(alpha)
        assert factorised["parents"] == per_test["parents"]
