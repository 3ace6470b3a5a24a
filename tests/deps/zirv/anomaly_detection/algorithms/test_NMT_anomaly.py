"""The dense reconstruction model: scores of wide windows without full-size temporaries, and the
network's own fit's numbers from a fit that holds no standardised copy of the windows."""
import functools
import pathlib
import pickle
import re
import sys
import tracemalloc
import warnings

import numpy as np
import pytest
import sklearn
from sklearn.exceptions import ConvergenceWarning
from sklearn.neural_network import MLPRegressor

from vornik_ts_libs.deps.zirv.anomaly_detection.algorithms import NMT_anomaly as nmt
from vornik_ts_libs.deps.zirv.time_series.utils import detection_pipeline as dp

PINNED_SKLEARN = re.search(r"^scikit-learn==(\S+)", (pathlib.Path(__file__).parents[5] / "requirements.txt").read_text(),
                           re.M).group(1)


def test_scores_blocks_of_windows_with_the_whole_matrix_result(monkeypatch):
    rng = np.random.default_rng(1)
    windows = rng.normal(size=(1500, 120)).cumsum(axis=0)
    model = nmt.NMT_anomaly(max_iter=5).fit(windows)
    Z = (windows - model.center_) / model.scale_
    whole = np.abs(model.network_.predict(Z).reshape(Z.shape) - Z).mean(axis=1)
    monkeypatch.setattr(nmt, "SCORED_ROWS", 64)
    tracemalloc.start()
    try:
        scores = model.anomaly_score(windows)
        _, peak = tracemalloc.get_traced_memory()
    finally:
        tracemalloc.stop()
    # the same bits with the pinned libraries; the BLAS kernels of other numpy releases may round a
    # block's products apart from the whole matrix's in the last bit
    np.testing.assert_allclose(scores, whole, rtol=1e-14, atol=0)
    # the standardised block and its reconstruction, not copies of all windows
    assert peak < 0.5 * windows.nbytes


def cycling_windows(n, lags, seed=3):
    """``n`` flattened windows of ``lags`` rows of three smooth noisy sensors, and the sensors' rows."""
    rng = np.random.default_rng(seed)
    t = np.arange(n + lags - 1)
    rows = np.column_stack([np.sin(t / 7), np.cos(t / 11), 0.5 * np.sin(t / 5)]) + rng.normal(0, 0.05, (t.size, 3))
    view = np.lib.stride_tricks.sliding_window_view(rows, lags, axis=0)
    return np.ascontiguousarray(view.transpose(0, 2, 1)).reshape(n, -1), rows


def own_fit(windows, max_iter):
    """The network fitted by scikit-learn itself on a standardised copy of the windows."""
    center, spread = windows.mean(axis=0), windows.std(axis=0)
    Z = (windows - center) / np.where(spread > 0, spread, 1.0)
    width = windows.shape[1]
    code = min(max(2, width // 4), 16)
    network = MLPRegressor(hidden_layer_sizes=(min(max(code + 1, width // 2), 64), code,
                                               min(max(code + 1, width // 2), 64)),
                           max_iter=max_iter, early_stopping=False, random_state=42)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", ConvergenceWarning)
        return network.fit(Z, Z), Z


# windows: a last batch shorter than the others; the loss stalls and stops the fit before max_iter;
# a single batch; and windows built from the rows when read
@pytest.mark.parametrize("n, lags, max_iter, lazy", [(1037, 8, 12, False), (1201, 12, 300, False), (150, 4, 20, False),
                                                     (1037, 8, 12, True), (1201, 12, 300, True)],
                         ids=["short-last-batch", "loss-stalls", "one-batch", "lazy", "lazy-loss-stalls"])
def test_fit_is_the_networks_own_fit_bit_for_bit(n, lags, max_iter, lazy):
    windows, rows = cycling_windows(n, lags)
    want, Z = own_fit(windows, max_iter)
    X = dp.SeriesWindows(rows, lags) if lazy else windows
    model = nmt.NMT_anomaly(max_iter=max_iter).fit(X)
    got = model.network_
    assert got.n_iter_ == want.n_iter_ and got.t_ == want.t_
    if max_iter == 300:
        assert got.n_iter_ < max_iter
    # the fit follows the network fit of the scikit-learn release the library pins, operation for
    # operation; later releases sum the loss in another order, which moves its last bits
    same = np.testing.assert_array_equal if sklearn.__version__ == PINNED_SKLEARN else \
        functools.partial(np.testing.assert_allclose, rtol=1e-9, atol=1e-12)
    same(got.loss_curve_, want.loss_curve_)
    for have, expected in zip(got.coefs_ + got.intercepts_, want.coefs_ + want.intercepts_):
        same(have, expected)
    same(model.anomaly_score(X), np.abs(want.predict(Z) - Z).mean(axis=1))


def test_fit_refuses_a_network_that_diverged(monkeypatch):
    windows, _ = cycling_windows(300, 4)
    monkeypatch.setattr(nmt, "MLPRegressor", lambda **kwargs: MLPRegressor(learning_rate_init=1e300, **kwargs))
    with pytest.raises(ValueError, match="non-finite parameter weights"), np.errstate(all="ignore"):
        nmt.NMT_anomaly(max_iter=3).fit(windows)


def test_a_release_that_trains_otherwise_gets_its_own_fit(monkeypatch, uncached):
    # a release whose optimiser steps otherwise than the in-place loop: the probe sees it, and the
    # network's own fit on the standardised windows (built whole from lazy ones) serves
    uncached(nmt._fit_in_place_matches)
    from sklearn.neural_network import _stochastic_optimizers as optimizers
    own_updates = optimizers.AdamOptimizer._get_updates
    monkeypatch.setattr(optimizers.AdamOptimizer, "_get_updates",
                        lambda self, grads: [0.5 * u for u in own_updates(self, grads)])
    assert not nmt._fit_in_place_matches()
    windows, rows = cycling_windows(400, 5)
    want, _ = own_fit(windows, 6)
    for X in (windows, dp.SeriesWindows(rows, 5)):
        got = nmt.NMT_anomaly(max_iter=6).fit(X).network_
        assert got.n_iter_ == want.n_iter_
        for have, expected in zip(got.coefs_ + got.intercepts_, want.coefs_ + want.intercepts_):
            np.testing.assert_array_equal(have, expected)


def test_the_installed_release_trains_as_the_in_place_fit(uncached):
    uncached(nmt._fit_in_place_matches)
    assert nmt._fit_in_place_matches()


class WatchedNetwork(MLPRegressor):
    """The network, noting each member whose name starts with one underscore that the model's own module
    reads or sets."""
    reached = []

    @staticmethod
    def _note(name):
        # the frame that reads or sets it: the caller of __getattribute__ or __setattr__
        if name.startswith("_") and not name.startswith("__") and \
                sys._getframe(2).f_globals.get("__name__") == nmt.__name__:
            WatchedNetwork.reached.append(name)

    def __getattribute__(self, name):
        WatchedNetwork._note(name)
        return super().__getattribute__(name)

    def __setattr__(self, name, value):
        WatchedNetwork._note(name)
        super().__setattr__(name, value)


def test_the_in_place_fit_reaches_no_private_member_of_the_network(monkeypatch):
    windows, rows = cycling_windows(400, 5)
    monkeypatch.setattr(nmt, "MLPRegressor", WatchedNetwork)
    monkeypatch.setattr(WatchedNetwork, "reached", [])
    for X in (windows, dp.SeriesWindows(rows, 5)):
        model = nmt.NMT_anomaly(max_iter=4).fit(X)
        assert type(model.network_) is WatchedNetwork
        restored = pickle.loads(pickle.dumps(model))
        np.testing.assert_array_equal(restored.anomaly_score(X), model.anomaly_score(X))
    assert WatchedNetwork.reached == []


def test_a_short_series_of_narrow_windows_trains_until_a_level_shift_stands_out(level_shift_margin):
    # 600 rows of two cycling sensors in windows of 8 rows: few small updates a pass, so a fit of a
    # hundred passes rebuilds a shifted window about as closely as a usual one
    assert level_shift_margin(nmt.NMT_anomaly(), 8) > 1
