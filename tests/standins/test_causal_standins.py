"""The stand-ins the causal learners call: partial-correlation test, parent selector, network, time series."""
import numpy as np
import pandas as pd
import pytest
import torch
from scipy import stats

from vornik_ts_libs._kernels.partial_correlation import partial_correlation
from vornik_ts_libs.deps.plimb.data_structures.time_series.TimeSeries import TimeSeries
from vornik_ts_libs.deps.plimb.ml.causal_modeling.algorithms.csel_utils import SelectorWork, cselBase
from vornik_ts_libs.deps.plimb.ml.causal_modeling.algorithms.ParCorrTest import ParCorrTest
from vornik_ts_libs.deps.plimb.ml.causal_modeling.models.strandnet import STRANDNet, train_STRANDNet


def numpy_partial_correlation(data, x, y, z):
    design = np.column_stack([np.ones(len(data))] + [data[:, c] for c in z])
    rank = np.linalg.matrix_rank(design) - 1
    rx = data[:, x] - design @ np.linalg.lstsq(design, data[:, x], rcond=None)[0]
    ry = data[:, y] - design @ np.linalg.lstsq(design, data[:, y], rcond=None)[0]
    r = np.corrcoef(rx, ry)[0, 1]
    dof = len(data) - 2 - rank
    return r, 2 * stats.t.sf(abs(r * np.sqrt(dof / (1 - r * r))), dof)


@pytest.fixture
def data():
    rng = np.random.default_rng(0)
    values = rng.normal(size=(60, 5)) + 100.0  # far from zero: centring matters
    values[:, 1] += 0.3 * values[:, 0]
    values[:, 4] = 2 * values[:, 2] - values[:, 3]  # linearly dependent on columns 2 and 3
    return values


@pytest.mark.parametrize("z", [[], [2], [2, 3], [2, 3, 4], [2, 2]], ids=["none", "one", "two", "dependent", "repeated"])
def test_partial_correlation_matches_regression_residuals(data, z):
    expected = numpy_partial_correlation(data, 0, 1, z)
    np.testing.assert_allclose(partial_correlation(data, 0, 1, z), expected, rtol=1e-8)
    np.testing.assert_allclose(ParCorrTest().run_test(np.asfortranarray(data), 0, 1, z), expected, rtol=1e-8)


@pytest.mark.parametrize("t, dof", [(0.0, 5), (1.5, 3), (-2.2, 40), (8.0, 1000), (40.0, 2)])
def test_pvalue_matches_student_t(t, dof):
    # r chosen so the test statistic is t with dof degrees of freedom (no conditioning columns)
    rows = dof + 2
    r = t / np.sqrt(t * t + dof)
    rng = np.random.default_rng(1)
    u, v = rng.normal(size=rows), rng.normal(size=rows)
    u = (u - u.mean()) / np.linalg.norm(u - u.mean())
    v = v - v.mean() - (v - v.mean()) @ u * u
    v /= np.linalg.norm(v)
    y = r * u + np.sqrt(1 - r * r) * v
    stat, pvalue = partial_correlation(np.column_stack([u, y]), 0, 1)
    assert stat == pytest.approx(r, abs=1e-12)
    assert pvalue == pytest.approx(2 * stats.t.sf(abs(t), dof), rel=1e-9, abs=1e-300)


def test_partial_correlation_edge_cases(data):
    constant = data.copy()
    constant[:, 0] = 3.0
    assert partial_correlation(constant, 0, 1, [2]) == (0.0, 1.0)
    with pytest.raises(IndexError, match="outside the data's 5 columns"):
        partial_correlation(data, 0, 5)
    with pytest.raises(ValueError, match="needs more rows"):
        partial_correlation(data[:4], 0, 1, [2, 3])
    # data numpy cannot read as numbers: numpy's own error, not an internal one
    with pytest.raises(ValueError, match="could not convert string to float"):
        partial_correlation([["a", "b"], ["c", "d"]], 0, 1)
    # a repeated conditioning column counts once, however often it is named
    np.testing.assert_allclose(partial_correlation(data, 0, 1, [2] * 100_000), partial_correlation(data, 0, 1, [2]))
    with pytest.raises(ValueError, match="2-dimensional"):
        partial_correlation(data[:, 0], 0, 0)
    # a missing value in a tested column is no lack of variance, which would read as independence;
    # one in a column the test does not read is none of its business
    for bad in (np.nan, np.inf):
        holed = data.copy()
        holed[3, 2] = bad
        with pytest.raises(ValueError, match="Column 2 holds a NaN or an infinity"):
            partial_correlation(holed, 0, 1, [2])
        assert partial_correlation(holed, 0, 1, [3]) == partial_correlation(data, 0, 1, [3])


@pytest.mark.parametrize("exponents", [-1000, 1000, [-1000, 3, 990, -500, 0]], ids=["tiny", "huge", "per-column"])
def test_partial_correlation_is_free_of_the_unit_of_measure(data, exponents):
    # a power of two rescales exactly: the result must not move by a bit
    scaled = data * np.ldexp(1.0, np.broadcast_to(exponents, data.shape[1]))
    decimal = data * np.array([1e-250, 1e200, 1e-30, 1e300, 1.0])
    for z in ([], [2], [2, 3, 4]):
        assert partial_correlation(scaled, 0, 1, z) == partial_correlation(data, 0, 1, z)
        np.testing.assert_allclose(partial_correlation(decimal, 0, 1, z), partial_correlation(data, 0, 1, z), rtol=1e-9)


def test_a_large_common_offset_is_no_dependence():
    # independent readings of about 1.7e12 (epoch milliseconds, say) that vary by 10
    rng = np.random.default_rng(1)
    spread = rng.uniform(0, 10, size=(100_000, 3))
    np.testing.assert_allclose(partial_correlation(1.7e12 + spread, 0, 1, [2]), partial_correlation(spread, 0, 1, [2]),
                               rtol=1e-3)
    constant = np.column_stack([np.full(20_000, 0.1), 1e12 + spread[:20_000, 0]])
    assert partial_correlation(constant, 0, 1) == (0.0, 1.0)


def test_selector_phases_on_a_lagged_chain():
    rng = np.random.default_rng(2)
    rows = 800
    x = rng.normal(size=(rows, 3))
    for t in range(2, rows):  # 0 -> 1 at lag 2, 1 -> 2 at lag 1, 0 autocorrelated
        x[t, 0] += 0.5 * x[t - 1, 0]
        x[t, 1] += 0.8 * x[t - 2, 0]
        x[t, 2] += 0.8 * x[t - 1, 1]
    selector = cselBase(x, K=1, selected_variables=[1, 2])
    first = selector.run_phase1(0.05, tau_max=2)
    assert first["parents"][1][0] == (0, -2) and first["parents"][2][0] == (1, -1)
    assert set(first["minassocs"][1]) == set(first["parents"][1])
    second = selector.run_phase2(tau_max=2)
    assert set(second) == {"parents", "pvalues"}
    strong = {v: sorted(p for p, pv in second["pvalues"][v].items() if pv < 0.01) for v in (1, 2)}
    assert strong == {1: [0], 2: [1]}
    restricted = cselBase(x, selected_variables=[2], selected_parents={2: [(0, -1), (0, -2)]})
    assert {j for j, _ in restricted.run_phase1(tau_max=2)["parents"][2]} <= {0}


@pytest.mark.parametrize("kwargs, text", [
    ({"dataset": np.zeros(5)}, "2-dimensional"),
    ({"dataset": np.full((5, 2), np.nan)}, "NaN"),
    ({"dataset": np.zeros((5, 2)), "K": 0}, "K must be"),
    ({"dataset": np.zeros((5, 2)), "selected_variables": [2]}, "outside"),
], ids=["1d", "nan", "K", "variable"])
def test_selector_refusals(kwargs, text):
    with pytest.raises(ValueError, match=text):
        cselBase(**kwargs)
    with pytest.raises(ValueError, match="tau_max"):
        cselBase(np.zeros((20, 2))).run_phase1(tau_max=0)


def test_network_shapes_and_penalties():
    torch.manual_seed(0)
    net = STRANDNet(6, 2, 5, 5, 3, 4, [0.0, 0.5], torch.device("cpu"))
    assert net.lin_xr2phi.weight.shape == (5, 6 + 3)
    assert net(torch.zeros(6)).shape == (2,) and net.u_t_prev.shape == (10,)
    series = torch.randn(6, 40, dtype=torch.float64)
    net, losses = train_STRANDNet(net, series, "cpu", 2, 20, 8, 1, 2, 5, 0.0, 1e4, 0.01, 0.9, 2, 1, 1e-5, 0)
    # a group step far beyond every column norm zeroes W[in] and leaves the feedback weights alone
    assert torch.count_nonzero(net.lin_xr2phi.weight[:, :6]) == 0
    assert torch.count_nonzero(net.lin_xr2phi.weight[:, 6:]) > 0
    assert losses.shape == (5, 2) and torch.all(losses[:, 0] > 0)


def test_training_stops_early_on_a_predictable_series():
    torch.manual_seed(0)
    net = STRANDNet(1, 1, 3, 3, 3, 3, [0.5], "cpu")
    _, losses = train_STRANDNet(net, torch.zeros(1, 30, dtype=torch.float64), "cpu", 1, 30, 10, 0, 1, 500,
                                0.0, 0.0, 0.05, 1.0, 1, 0, 1.0, 0)
    # every loss is below the threshold, so training stops after 10 iterations; later rows stay zero
    assert torch.all(losses[:10, 0] > 0) and torch.count_nonzero(losses[10:]) == 0
    with pytest.raises(ValueError, match="at least 2 time points"):
        train_STRANDNet(net, torch.zeros(1, 1), "cpu", 0, 50, 20, 0, 1, 1, 0.0, 0.0, 0.1, 1.0, 1, 0, 0.0, 0)


def test_time_series_to_df():
    series = TimeSeries(pd.DataFrame({"x": [1.0, 2.0]}, index=pd.to_datetime(["2024-01-01", "2024-01-02"])))
    frame = series.to_df()
    assert list(frame.columns) == ["timestamp", "x"]
    assert frame["timestamp"].iloc[1] == pd.Timestamp("2024-01-02")
    with pytest.raises(ValueError, match="one time stamp per row"):
        TimeSeries(np.zeros((3, 1)), timestamps=[1, 2])


def _chain(rows=400, seed=3):
    """0 -> 1 -> 2 at lag 1, and weak links from 3 .. 7 to 2 that the settings decide on; all autocorrelated."""
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(rows, 8))
    for t in range(1, rows):
        x[t] += 0.4 * x[t - 1]
        x[t, 1] += 0.5 * x[t - 1, 0]
        x[t, 2] += 0.5 * x[t - 1, 1] + 0.1 * x[t - 1, 3:].sum()
    return x


class MarginalTest:
    """Correlation that ignores the conditioning columns: another test, other results."""

    def run_test(self, array, x, y, z=()):
        return partial_correlation(array, x, y)


def _both_phases(selector, alpha, tau_max):
    return selector.run_phase1(alpha, tau_max=tau_max), selector.run_phase2(tau_max=tau_max)


@pytest.mark.parametrize("change", ["alpha", "tau_max", "parents"])
def test_selectors_sharing_work_get_their_own_results_for_other_settings(change):
    x = _chain()
    work = SelectorWork()
    first = _both_phases(cselBase(x, selected_variables=[2], shared=work), 0.2, 1)
    kwargs, alpha, tau_max = {"selected_variables": [2]}, 0.2, 1
    if change == "alpha":
        alpha = 0.01
    elif change == "tau_max":
        tau_max = 2
    else:
        kwargs["selected_parents"] = {2: [(1, -1), (2, -1), (3, -1)]}
    on_shared_work = _both_phases(cselBase(x, shared=work, **kwargs), alpha, tau_max)
    on_own_work = _both_phases(cselBase(x, **kwargs), alpha, tau_max)
    assert on_shared_work == on_own_work
    assert on_shared_work != first


@pytest.mark.parametrize("change", ["array", "test", "K", "seed"])
def test_work_of_other_selectors_is_refused(change):
    x = _chain()
    work = SelectorWork()
    cselBase(x, shared=work)
    kwargs = {"dataset": x, "shared": work}
    if change == "array":
        kwargs["dataset"] = x.copy()
    elif change == "test":
        kwargs["cond_ind_test"] = MarginalTest()
    elif change == "K":
        kwargs["K"] = 3
    else:
        kwargs["seed"] = 11
    with pytest.raises(ValueError, match="another dataset array, test, K or seed"):
        cselBase(**kwargs)
    with pytest.raises(TypeError, match="SelectorWork or None. Got dict"):
        cselBase(x, shared={})


@pytest.mark.parametrize("given", [lambda x: x.tolist(), lambda x: x.astype(np.float32), pd.DataFrame],
                         ids=["list", "float32-array", "frame"])
def test_selectors_share_work_on_data_they_convert(given):
    data = given(_chain(rows=150))
    work = SelectorWork()
    on_shared_work = [_both_phases(cselBase(data, selected_variables=[v], shared=work), 0.2, 1) for v in (1, 2)]
    on_own_work = [_both_phases(cselBase(data, selected_variables=[v]), 0.2, 1) for v in (1, 2)]
    assert on_shared_work == on_own_work
    # the same values in another object are another dataset, as for arrays
    with pytest.raises(ValueError, match="another dataset array, test, K or seed"):
        cselBase(given(_chain(rows=150)), shared=work)


class FloorTest:
    """The partial-correlation test with its p-values raised to a set floor; counts its calls."""

    def __init__(self, floor):
        self.floor, self.calls = floor, 0

    def run_test(self, array, x, y, z=()):
        self.calls += 1
        stat, pvalue = partial_correlation(array, x, y, z)
        return stat, max(pvalue, self.floor)


class ClosureTest:
    """A test whose setting lives in a closure, which no fingerprint of its attributes shows."""

    def __init__(self, floor):
        self.set(floor)

    def set(self, floor):
        def raised(p):
            return max(p, floor)
        self.raised = raised

    def run_test(self, array, x, y, z=()):
        stat, pvalue = partial_correlation(array, x, y, z)
        return stat, self.raised(pvalue)


class ClassFloorTest:
    """The partial-correlation test with its p-values raised to a floor its class holds."""

    floor = 0.0

    def run_test(self, array, x, y, z=()):
        stat, pvalue = partial_correlation(array, x, y, z)
        return stat, max(pvalue, type(self).floor)


@pytest.mark.parametrize("make, reconfigure", [
    (lambda: FloorTest(0.0), lambda test: setattr(test, "floor", 1.0)),
    (lambda: ClosureTest(0.0), lambda test: test.set(1.0)),
    (lambda: type("Floor", (ClassFloorTest,), {}), lambda test: setattr(test, "floor", 1.0)),
], ids=["attribute", "closure", "class-attribute"])
def test_a_test_reconfigured_between_runs_gets_fresh_results(make, reconfigure):
    x = _chain()
    test = make()
    first = _both_phases(cselBase(x, cond_ind_test=test, selected_variables=[2]), 0.2, 1)
    again = cselBase(x, cond_ind_test=test, selected_variables=[2])
    reconfigure(test)
    after = _both_phases(again, 0.2, 1)
    fresh_test = make()
    reconfigure(fresh_test)
    fresh = _both_phases(cselBase(x.copy(), cond_ind_test=fresh_test, selected_variables=[2]), 0.2, 1)
    assert first[0]["parents"][2] and not fresh[0]["parents"][2]
    assert after == fresh
    # the same selector, run again after a change, does not keep its own first results either
    reconfigure_back = make()
    selector = cselBase(x, cond_ind_test=reconfigure_back, selected_variables=[2])
    assert _both_phases(selector, 0.2, 1) == first
    reconfigure(reconfigure_back)
    assert _both_phases(selector, 0.2, 1) == fresh


def test_selectors_given_one_work_compute_each_phase1_once():
    x = _chain()
    alone = FloorTest(0.0)
    selector = cselBase(x, cond_ind_test=alone)
    selector.run_phase1(0.2, tau_max=1)
    phase1_calls = alone.calls
    selector.run_phase2(tau_max=1)
    phase2_calls = alone.calls - phase1_calls
    test, work = FloorTest(0.0), SelectorWork()
    _both_phases(cselBase(x, cond_ind_test=test, shared=work), 0.2, 1)
    assert test.calls == phase1_calls + phase2_calls
    _both_phases(cselBase(x, cond_ind_test=test, shared=work), 0.2, 1)
    # the second selector took every phase 1 from the work: only its phase 2 tested
    assert test.calls == phase1_calls + 2 * phase2_calls and phase1_calls > phase2_calls


def test_selector_results_are_the_callers_to_change():
    x = _chain()
    work = SelectorWork()
    first = cselBase(x, shared=work).run_phase1(tau_max=1)
    first["parents"][2].clear()
    first["minassocs"][2].clear()
    assert cselBase(x, shared=work).run_phase1(tau_max=1) == cselBase(x).run_phase1(tau_max=1)
