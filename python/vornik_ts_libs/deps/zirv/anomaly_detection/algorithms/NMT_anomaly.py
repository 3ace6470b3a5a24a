"""Encoder-decoder reconstruction model over windows of a series."""
from vornik_ts_libs._lazy import import_serially

import_serially("numpy", "sklearn.base", "sklearn.exceptions", "sklearn.neural_network",
                "sklearn.utils.validation")

import functools
import warnings

import numpy as np
from sklearn.base import BaseEstimator, OutlierMixin
from sklearn.exceptions import ConvergenceWarning
from sklearn.neural_network import MLPRegressor
from sklearn.utils import check_random_state, shuffle
from sklearn.utils.validation import assert_all_finite, check_array, check_is_fitted

from vornik_ts_libs.deps.zirv.anomaly_detection.algorithms._training_budget import training_passes

__all__ = ["NMT_anomaly"]

# Windows reconstructed at a time when scoring.
SCORED_ROWS = 4096
# Values (windows x their width) reconstructed at a time for the usual errors of the training windows.
USUAL_ERROR_ELEMENTS = 1 << 15
# Passes over the training windows of a fit by default: DEFAULT_PASSES, or more, up to MAX_PASSES, until
# the fit has read FIT_VALUES window values (passes x windows x width). Few narrow windows make few,
# small updates a pass: after a hundred passes over 600 windows of 16 values the network still
# rebuilds a level shift or a flat stretch about as closely as a usual window, and reproduces its
# usual windows closely only after two to three hundred; wide windows stop improving well within a
# hundred passes.
DEFAULT_PASSES = 100
MAX_PASSES = 500
FIT_VALUES = 1 << 21


def _is_lazy(X):
    """Windows that build their rows when read (``take``) and know their column moments."""
    return hasattr(X, "take") and hasattr(X, "column_moments") and not isinstance(X, np.ndarray)


def _rows(X, index):
    """A new array of the windows at ``index`` (positions or a slice)."""
    if _is_lazy(X):
        return X.take(index)
    return X[index] if not isinstance(index, slice) else X[index].copy()


def _fit_network(network, X, center, scale):
    """Fit ``network`` (an ``MLPRegressor`` with relu, adam, shuffling and no early stopping) to
    reproduce the standardised windows of ``X``; returns the network.

    Where the installed scikit-learn trains as ``_fit_in_place`` does (``_fit_in_place_matches``), its
    numbers are those of ``network.fit(Z, Z)`` with ``Z = (X - center) / scale`` but no standardised copy
    of all windows is made; elsewhere the network's own fit runs on such a copy.
    """
    if _fit_in_place_matches():
        return _fit_in_place(network, X, center, scale)
    Z = _rows(X, slice(0, X.shape[0]))
    Z -= center
    Z /= scale
    # a budget of iterations is the point of max_iter: an unconverged code still ranks windows
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", ConvergenceWarning)
        return network.fit(Z, Z)


def _fit_in_place(network, X, center, scale):
    """``network.fit(Z, Z)`` as scikit-learn's training loop runs it (the same random draws, batches,
    products and update order), but with each batch standardised from the windows when it is drawn, so
    that no standardised copy of all windows exists (nor the windows themselves, when ``X`` builds them
    when read); the target batch is the input batch, and the layers and gradients are worked in place.
    The weights are drawn as the network's own fit draws them (``_initial_weights``)."""
    n, width = X.shape
    rs = check_random_state(network.random_state)
    _initial_weights(network, [width, *network.hidden_layer_sizes, width], rs)
    network.n_features_in_ = width
    coefs, intercepts = network.coefs_, network.intercepts_
    layers = len(coefs)
    params = coefs + intercepts
    first_moments = [np.zeros_like(p) for p in params]
    second_moments = [np.zeros_like(p) for p in params]
    coef_grads = [np.empty_like(c) for c in coefs]
    alpha, tol = network.alpha, network.tol
    beta_1, beta_2, epsilon, rate = network.beta_1, network.beta_2, network.epsilon, network.learning_rate_init
    batch_size = min(200, n) if network.batch_size == "auto" else int(np.clip(network.batch_size, 1, n))
    squares = np.empty((batch_size, width))
    sample_idx = np.arange(n, dtype=int)
    step = stalled = 0
    for _ in range(network.max_iter):
        sample_idx = shuffle(sample_idx, random_state=rs)
        accumulated_loss = 0.0
        for start in range(0, n, batch_size):
            index = sample_idx[start:start + batch_size]
            batch = index.shape[0]
            batch_X = _rows(X, index)
            batch_X -= center
            batch_X /= scale
            activations = [batch_X]
            for i in range(layers):
                layer = activations[i] @ coefs[i]
                layer += intercepts[i]
                if i != layers - 1:
                    np.maximum(layer, 0, out=layer)
                activations.append(layer)
            # the output layer becomes its error; its squares are those of the target minus it
            delta = activations[-1]
            delta -= batch_X
            loss = np.square(delta, out=squares[:batch]).mean() / 2
            values = 0
            for s in coefs:
                s = s.ravel()
                values += np.dot(s, s)
            loss += (0.5 * alpha) * values / batch
            intercept_grads = [None] * layers
            for i in range(layers - 1, -1, -1):
                np.matmul(activations[i].T, delta, out=coef_grads[i])
                coef_grads[i] += alpha * coefs[i]
                coef_grads[i] /= batch
                intercept_grads[i] = np.mean(delta, 0)
                if i:
                    delta = delta @ coefs[i].T
                    # the relu's derivative: no error passes a unit that was cut to zero
                    delta[activations[i] == 0] = 0
            accumulated_loss += loss * batch
            step += 1
            learning_rate = rate * np.sqrt(1 - beta_2 ** step) / (1 - beta_1 ** step)
            for param, grad, m, v in zip(params, coef_grads + intercept_grads, first_moments, second_moments):
                m *= beta_1
                m += (1 - beta_1) * grad
                v *= beta_2
                v += (1 - beta_2) * grad ** 2
                param += -learning_rate * m / (np.sqrt(v) + epsilon)
        network.n_iter_ += 1
        network.loss_ = accumulated_loss / n
        network.t_ += n
        network.loss_curve_.append(network.loss_)
        stalled = stalled + 1 if network.loss_ > network.best_loss_ - tol else 0
        network.best_loss_ = min(network.best_loss_, network.loss_)
        if stalled > network.n_iter_no_change:
            break
    if not all(np.isfinite(w).all() for w in params):
        raise ValueError("Solver produced non-finite parameter weights. The input data may contain large values "
                         "and need to be preprocessed.")
    return network


def _initial_weights(network, layer_units, rs):
    """Set the fitted attributes of an unfitted regression ``network`` as its fit sets them before the
    first pass: Glorot-uniform weights and intercepts, layer by layer, drawn from ``rs``, and the
    counters of the training loop at their start. Its own initialisation is not public;
    ``_fit_in_place_matches`` compares the weights this gives with the installed release's fit."""
    factor = 2.0 if network.activation == "logistic" else 6.0
    network.coefs_, network.intercepts_ = [], []
    for fan_in, fan_out in zip(layer_units[:-1], layer_units[1:]):
        bound = np.sqrt(factor / (fan_in + fan_out))
        network.coefs_.append(rs.uniform(-bound, bound, (fan_in, fan_out)))
        network.intercepts_.append(rs.uniform(-bound, bound, fan_out))
    network.n_iter_ = network.t_ = 0
    network.n_outputs_, network.n_layers_, network.out_activation_ = layer_units[-1], len(layer_units), "identity"
    network.loss_curve_, network.best_loss_ = [], np.inf
    network.validation_scores_ = network.best_validation_score_ = None


@functools.lru_cache(maxsize=None)
def _fit_in_place_matches():
    """Whether ``_fit_in_place`` gives the installed scikit-learn's own fit: the same weights, bit for bit,
    and the same losses but for the last bits of their sums, on a small network fitted for a few epochs.
    The network's initialisation and training loop, which ``_fit_in_place`` follows, are not public."""
    rng = np.random.default_rng(0)
    Z = rng.normal(size=(230, 6))
    settings = dict(hidden_layer_sizes=(4, 2, 4), max_iter=4, early_stopping=False, random_state=7)
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", ConvergenceWarning)
            own = MLPRegressor(**settings).fit(Z, Z)
        ours = _fit_in_place(MLPRegressor(**settings), Z, np.zeros(6), np.ones(6))
        # its predictions read no more than the attributes ``_initial_weights`` sets
        predicted = ours.predict(Z)
    except (AttributeError, TypeError, ValueError):
        return False
    return (ours.n_iter_ == own.n_iter_ and ours.t_ == own.t_
            and all(np.array_equal(a, b) for a, b in zip(ours.coefs_ + ours.intercepts_, own.coefs_ + own.intercepts_))
            and np.allclose(ours.loss_curve_, own.loss_curve_, rtol=1e-12, atol=0)
            and np.array_equal(predicted, own.predict(Z)))


def _usual_errors(scale, rows):
    """Each column's mean over the ``rows`` rows of a window of ``scale`` (a value per row and column,
    row by row); 1 where that is not positive."""
    usual = np.asarray(scale, dtype=float).reshape(rows, -1).mean(axis=0)
    return np.where(usual > 0, usual, 1.0)


class NMT_anomaly(OutlierMixin, BaseEstimator):
    """Dense encoder-decoder: a window is encoded through a narrow code and decoded back.

    Trained to reproduce the (standardised) training windows, it reconstructs usual windows well and
    unusual ones badly; a window's error is its mean absolute reconstruction error.

    ``fit`` and ``anomaly_score`` take a matrix of flattened windows, or windows built when read
    (an object with ``shape``, ``take(index)`` giving a new array of the windows at ``index`` and
    ``column_moments()`` giving the columns' means and standard deviations as numpy computes them
    on the matrix), so that a caller need not hold all windows at once.

    Parameters
    ----------
    feature_columns : list of int, default None
        Positions of the series' feature columns (kept for the pipeline that sets them).
    code_size : int, default None
        Width of the code; None: a quarter of the window width, between 2 and 16.
    max_iter : int, default None
        Most passes over the training windows (the fit stops earlier once its loss stalls); None: 100, or
        for few narrow windows as many more (up to 500) as reading 2**21 window values takes.
    random_state : int, default 42
    """

    # a detection pipeline hands it ``SeriesWindows`` rather than the window matrix
    reads_windows_lazily = True

    def __init__(self, feature_columns=None, code_size=None, max_iter=None, random_state=42):
        self.feature_columns = feature_columns
        self.code_size = code_size
        self.max_iter = max_iter
        self.random_state = random_state

    def fit(self, X, y=None):
        if _is_lazy(X):
            # the windows are checked as an array would be: a missing value would otherwise reach the
            # solver and be reported as its own failure
            assert_all_finite(X.rows, input_name="X")
            self.center_, spread = X.column_moments()
        else:
            X = check_array(X)
            self.center_, spread = X.mean(axis=0), X.std(axis=0)
        self.scale_ = np.where(spread > 0, spread, 1.0)
        width = X.shape[1]
        # a narrow code is the point; wide windows do not need wide layers to be told apart
        code = self.code_size or min(max(2, width // 4), 16)
        hidden = min(max(code + 1, width // 2), 64)
        passes = self.max_iter if self.max_iter is not None else \
            training_passes(DEFAULT_PASSES, MAX_PASSES, FIT_VALUES, X.shape[0] * width)
        self.network_ = MLPRegressor(hidden_layer_sizes=(hidden, code, hidden), max_iter=passes,
                                     early_stopping=False, random_state=self.random_state)
        self.network_ = _fit_network(self.network_, X, self.center_, self.scale_)
        self.n_features_in_ = width
        # each value's usual squared reconstruction error, which ``position_errors`` reads a row's against;
        # read a few windows at a time, so that the fit's peak memory stays the network's
        n, blocks = self._blocks(X, max(USUAL_ERROR_ELEMENTS // width, 1))
        total = np.zeros(width)
        for _, rebuilt in blocks:
            total += np.square(rebuilt, out=rebuilt).sum(axis=0)
        self.error_scale_ = total / n
        return self

    def _blocks(self, X, size=None):
        """(count of windows, the (first window, reconstruction errors in standardised units) of each
        block of ``size`` windows, by default ``SCORED_ROWS``)."""
        check_is_fitted(self, "network_")
        size = size or SCORED_ROWS
        if not _is_lazy(X):
            X = check_array(X)

        # row by row the same numbers; in blocks, the standardised windows and their reconstruction
        # never stand beside the windows whole
        def block(start):
            Z = _rows(X, slice(start, start + size))
            Z -= self.center_
            Z /= self.scale_
            rebuilt = self.network_.predict(Z).reshape(Z.shape)
            rebuilt -= Z
            return start, rebuilt

        return X.shape[0], map(block, range(0, X.shape[0], size))

    def _reconstruction_errors(self, X, combine, per_window):
        """``combine`` of each block of the windows' reconstruction errors (standardised units), an array
        of ``per_window`` values per window."""
        n, blocks = self._blocks(X)
        errors = np.empty((n, per_window))
        for start, rebuilt in blocks:
            errors[start:start + rebuilt.shape[0]] = combine(rebuilt).reshape(-1, per_window)
        return errors

    def anomaly_score(self, X):
        """Mean absolute reconstruction error of each window (standardised units)."""
        return self._reconstruction_errors(X, lambda rebuilt: np.abs(rebuilt, out=rebuilt).mean(axis=1), 1)[:, 0]

    def position_errors(self, X, rows):
        """(windows, rows) reconstruction error of each of the ``rows`` rows of each window: the largest
        squared error among the row's columns, each in units of that column's usual one on the training
        windows. A fault in one column is thus not diluted by the others, nor outweighed by a column the
        code reproduces loosely everywhere."""
        usual = _usual_errors(self.error_scale_, rows)

        def per_row(rebuilt):
            squared = np.square(rebuilt, out=rebuilt).reshape(rebuilt.shape[0], rows, -1)
            squared /= usual
            return squared.max(axis=2)
        return self._reconstruction_errors(X, per_row, rows)
