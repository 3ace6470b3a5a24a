"""Window transformers: turn a multivariate series into supervised rows for a regressor.

Windowing (shared by every class here)
--------------------------------------
The input is a 2-D array, rows are time steps in time order, columns addressed by index. With the
look-back ``M = get_max_lookback(lookback_win)`` and the horizon ``p = pred_win``, window ``c`` covers
the ``M + p`` consecutive rows ``c .. c + M + p - 1``: the *history* rows ``c .. c + M - 1`` and the
*future* rows ``c + M .. c + M + p - 1``. An input of ``n`` rows gives

    R = max(n - M - p + 1, 0)

windows, in time order. Targets are taken from the future rows, inputs from the history rows, and
look-ahead columns (columns whose future values are known when forecasting) contribute their values
on the future rows.

``transform(X)`` applies the same windowing whether or not the future rows hold real values. To
forecast, the caller appends ``p`` future rows to the last ``M`` observations (placeholder rows, or
rows carrying the known look-ahead values) and transforms those ``M + p`` rows: that is exactly one
window, whose prediction is the forecast of the ``p`` appended rows. More rows give one window per
position, the last window ending at the last row. Fewer than ``M + p`` rows give no window (arrays
with 0 rows).

Row layouts
-----------
``Flatten`` makes one row per window. Its X row holds, for each feature column in
``feature_col_index`` order, that column's last ``L`` history values oldest first (``L`` is the
column's own entry when ``lookback_win`` is a list, otherwise ``M``), then, for each look-ahead column,
its ``p`` future values. Its y row holds the ``p`` future steps of all ``t`` targets, step by step:
position ``h * t + j`` is target ``j`` at step ``h``. y is one-dimensional when ``p * t == 1``.

The six stacking classes put the ``t`` targets of window ``c`` on rows ``c * t + j`` (target ``j``),
one y column per step ahead (y one-dimensional when ``p == 1``). Each such row is built from the
history of its own target column, encoded relative to that window:

* ``LocalizedFlatten``: minus the window's history mean (``M`` values); y likewise.
* ``NormalizedFlatten``: minus the history mean, divided by the history standard deviation (1 when it
  is 0); y likewise.
* ``DifferenceFlatten``: first differences inside the history (``M - 1`` values); y holds the
  differences of the future steps, the first one taken from the last history value.
* ``DifferenceNormalizedFlatten``: the differences of ``DifferenceFlatten``, minus their mean and
  divided by their standard deviation (1 when it is 0); y likewise.

``LocalizedFlattenX`` and ``DifferenceFlattenX`` append to each row the exogenous inputs shared by all
targets of the window: the history of every feature column that is not a target (its own ``L``
values, encoded like the targets) and the ``p`` future values of every look-ahead column, encoded
against that column's history (minus its history mean, respectively differenced from its last
history value). A per-column ``lookback_win`` applies to these exogenous columns; the target history
always spans ``M`` rows so that every stacked row has the same width.

Example, one column ``[0, 1, 2, 3, 4, 5]``, ``lookback_win=2``, ``pred_win=2`` (R = 3)::

    Flatten            X = [[0, 1], [1, 2], [2, 3]]        y = [[2, 3], [3, 4], [4, 5]]
    DifferenceFlatten  X = [[1], [1], [1]]                 y = [[1, 1], [1, 1], [1, 1]]
    LocalizedFlatten   X = [[-.5, .5], [-.5, .5], ...]     y = [[1.5, 2.5], [1.5, 2.5], ...]

Inverse
-------
The stacking classes are :class:`TargetTransformer` steps: each ``transform`` call keeps the per-window
references of the windows it produced (means, scales, last history values), and
``inverse_transform(y)`` maps values predicted for exactly those windows back to the scale of the
target columns (adding the reference back; for the difference classes, summing the predicted
differences step by step from the last history value). It accepts the predictions in the stacked
layout, shape ``(R * t, p)``, ``(R * t,)`` for ``p == 1``, or ``(R, t)`` for ``p == 1``, and returns an
array of the same shape. ``Flatten`` leaves the targets untouched and needs no inverse.
"""

from vornik_ts_libs._lazy import import_serially

import_serially("numpy.lib.stride_tricks", "sklearn.base")

import numbers
import threading
import weakref

import numpy as np
from numpy.lib.stride_tricks import as_strided
from sklearn.base import BaseEstimator

from vornik_ts_libs.zirv.estimators.utils.time_series import get_max_lookback
from vornik_ts_libs.zirv.transformers.feature_engineering.base import TargetTransformer
from vornik_ts_libs.utils._positions import check_positions

__all__ = [
    "Flatten",
    "DifferenceFlatten",
    "DifferenceFlattenX",
    "LocalizedFlatten",
    "LocalizedFlattenX",
    "NormalizedFlatten",
    "DifferenceNormalizedFlatten",
]


def _int_list(value, name):
    if isinstance(value, numbers.Integral) and not isinstance(value, bool):
        return [int(value)]
    try:
        items = list(value)
    except TypeError:
        raise TypeError(f"{name} must be a list of column indices. Got {value!r} instead.") from None
    if isinstance(value, (str, bytes)) or any(isinstance(item, (str, bytes)) for item in items):
        raise ValueError(
            f"Columns are given by position: {name} must list integer column indices (0 for the first column), "
            f"not column names. Got {value!r} instead."
        )
    for item in items:
        if isinstance(item, bool) or not isinstance(item, numbers.Integral):
            raise TypeError(f"{name} must be a list of column indices. Got {value!r} instead.")
    return [int(i) for i in items]


def _as_2d(X):
    A = np.asarray(X)
    if A.ndim != 2:
        raise ValueError(f"Expected a 2-D array of rows by columns. Got an array of shape {A.shape} instead.")
    return A


def _window_block(A, cols, span):
    """Stack the windows of ``span`` rows of the columns ``cols``: shape (R, len(cols), span)."""
    n_windows = A.shape[0] - span + 1
    if n_windows <= 0 or not cols:
        return np.empty((max(n_windows, 0), len(cols), span))
    values = np.asarray(A[:, cols], dtype=float)
    # the read-only view sliding_window_view(values, span, axis=0) makes, without its checks of the
    # arguments, which cost more than the windows of a short call (a labelling forecasts many)
    return as_strided(values, shape=(n_windows, values.shape[1], span),
                      strides=(values.strides[0], values.strides[1], values.strides[0]), writeable=False)


def _future_targets(A, targets, M, p):
    """The y rows of ``Flatten``: the ``p`` future steps of all targets, step by step."""
    future = _window_block(A, targets, M + p)[:, :, M:]
    yw = future.transpose(0, 2, 1).reshape(future.shape[0], p * len(targets))
    return np.ascontiguousarray(yw.ravel() if p * len(targets) == 1 else yw)


class _WindowBase(BaseEstimator):
    """Parameter checks and the shared windowing of all window transformers."""

    _min_lookback = 1

    def _resolve(self, n_columns=None):
        """Check the settings and return (features, targets, per-feature look-backs, M, p, look-ahead)."""
        targets = _int_list([0] if self.target_col_index is None else self.target_col_index, "target_col_index")
        if not targets:
            raise ValueError("target_col_index must name at least one target column. Got an empty list instead.")
        features = targets if self.feature_col_index is None else _int_list(self.feature_col_index, "feature_col_index")
        look_ahead = getattr(self, "look_ahead_fcol_index", None)
        look_ahead = [] if look_ahead is None else _int_list(look_ahead, "look_ahead_fcol_index")
        pred_win = self.pred_win
        if isinstance(pred_win, bool) or not isinstance(pred_win, numbers.Integral) or pred_win < 1:
            raise ValueError(f"pred_win must be a positive integer. Got {pred_win!r} instead.")
        max_lookback = get_max_lookback(self.lookback_win)
        if isinstance(self.lookback_win, (list, tuple, np.ndarray)):
            lookbacks = [get_max_lookback(v) for v in self.lookback_win]
            if len(lookbacks) != len(features):
                raise ValueError(
                    f"A per-column lookback_win needs one entry per feature column ({len(features)}). "
                    f"Got {len(lookbacks)} entries instead."
                )
        else:
            lookbacks = [max_lookback] * len(features)
        if max_lookback < self._min_lookback:
            raise ValueError(
                f"{type(self).__name__} needs a lookback_win of at least {self._min_lookback}. "
                f"Got {self.lookback_win!r} instead."
            )
        # A window row holds at most (columns x span) values; a span past what an array can index is
        # refused here, by name, before numpy is asked for the (empty) window block.
        span_limit = np.iinfo(np.intp).max // (8 * (len(features) + len(targets) + len(look_ahead) + 1))
        if max_lookback + int(pred_win) > span_limit:
            raise ValueError(
                f"lookback_win ({self.lookback_win!r}) plus pred_win ({pred_win!r}) is more rows than a window "
                f"can span (at most {span_limit}). Use a smaller lookback_win or pred_win."
            )
        if n_columns is not None:
            check_positions(features + targets + look_ahead, n_columns)
        return features, targets, lookbacks, max_lookback, int(pred_win), look_ahead

    def fit(self, X, y=None):
        """Check the settings against ``X`` and return the step. ``y`` is not used.

        Targets are always read from the ``target_col_index`` columns of ``X``.
        """
        A = _as_2d(X)
        _, _, _, max_lookback, pred_win, _ = self._resolve(A.shape[1])
        # Too few rows make no training window; said here rather than as an empty array further on.
        if A.shape[0] < max_lookback + pred_win:
            raise ValueError(
                f"{type(self).__name__} needs at least lookback_win + pred_win = {max_lookback} + {pred_win} rows to "
                f"make one training window. Got {A.shape[0]} rows instead."
            )
        self.n_features_in_ = A.shape[1]
        return self

    def fit_transform(self, X, y=None):
        """``fit(X, y)`` then ``transform(X)``; returns ``(X_windows, y_windows)``."""
        return self.fit(X, y).transform(X)

    def _adjust_indices(self, target_columns=None, feature_columns=None):
        """Move the step to new column indices (given lists replace the current ones)."""
        if target_columns is not None:
            self.target_col_index = list(target_columns)
        if feature_columns is not None:
            self.feature_col_index = list(feature_columns)


class Flatten(_WindowBase):
    """One supervised row per window: lagged feature values (plus look-ahead values) -> future targets.

    Parameters
    ----------
    feature_col_index : list of int, default None
        Columns whose history forms the inputs; None means the target columns.
    target_col_index : list of int, default None
        Columns to forecast; None means ``[0]``.
    lookback_win : int or list of int, default 1
        History rows per window, or one entry per feature column (non-positive entries contribute no
        values; the window spans the largest entry).
    pred_win : int, default 1
        Future rows per window.
    look_ahead_fcol_index : list of int, default None
        Columns whose values on the future rows are inputs.

    ``transform(X)`` returns ``(X_windows, y_windows)`` with ``R = max(n - M - p + 1, 0)`` rows; see the
    module documentation for the layout.
    """

    def __init__(self, feature_col_index=None, target_col_index=None, lookback_win=1, pred_win=1,
                 look_ahead_fcol_index=None):
        self.feature_col_index = feature_col_index
        self.target_col_index = target_col_index
        self.lookback_win = lookback_win
        self.pred_win = pred_win
        self.look_ahead_fcol_index = look_ahead_fcol_index

    def transform(self, X):
        """Return ``(X_windows, y_windows)``: shapes (R, width) and (R, p * t), or (R,) when p * t == 1."""
        return self.windows(X)

    def windows(self, X, dtype=np.float64, order="C"):
        """``transform(X)`` with the X windows in ``dtype`` and memory ``order`` ("C" or "F"), always a new
        array of their own; y stays float64.

        A model that reads its input in float32 (the trees) gets float32 windows at once, not a float64
        matrix it converts (they hold the same values); a least-squares solver that works on columns gets
        them column-major, so that it needs no column-major copy of the largest array of the fit.
        """
        dtype = np.dtype(dtype)
        if dtype not in (np.dtype(np.float64), np.dtype(np.float32)):
            raise ValueError(f"dtype must be float64 or float32. Got {dtype} instead.")
        if order not in ("C", "F"):
            raise ValueError(f"order must be 'C' or 'F'. Got {order!r} instead.")
        A = _as_2d(X)
        features, targets, lookbacks, M, p, look_ahead = self._resolve(A.shape[1])
        if (dtype, order) == (np.dtype(np.float64), "C"):
            return self._windows(A, features, targets, lookbacks, M, p, look_ahead)
        if look_ahead or any(L != M for L in lookbacks):
            Xw, yw = self._windows(A, features, targets, lookbacks, M, p, look_ahead)
            return np.array(Xw, dtype=dtype, order=order), yw
        # column block f of the windows is the history of feature f, oldest first: filled straight from
        # the series, without a row-major matrix in between
        hist = _window_block(A, features, M + p)[:, :, :M]
        Xw = np.empty((hist.shape[0], len(features) * M), dtype=dtype, order=order)
        for f in range(len(features)):
            Xw[:, f * M:(f + 1) * M] = hist[:, f, :]
        return Xw, _future_targets(A, targets, M, p)

    def _windows(self, A, features, targets, lookbacks, M, p, look_ahead):
        span = M + p
        hist = _window_block(A, features, span)[:, :, :M]
        n_windows = hist.shape[0]
        if all(L == M for L in lookbacks):
            parts = [hist.reshape(n_windows, hist.shape[1] * M)]
        else:
            parts = [hist[:, f, M - L:] for f, L in enumerate(lookbacks) if L > 0]
        if look_ahead or len(parts) != 1:
            ahead = _window_block(A, look_ahead, span)[:, :, M:]
            parts.append(ahead.reshape(n_windows, ahead.shape[1] * p))
            Xw = np.concatenate(parts, axis=1) if parts else np.empty((n_windows, 0))
        else:
            # the reshape of the strided window view is already a copy of its own: joining it to an
            # empty block would copy the largest array of the fit once more
            Xw = parts[0]
        return np.ascontiguousarray(Xw), _future_targets(A, targets, M, p)


# The windows of each stacked step's last transform, per thread: threads predicting with one fitted
# step at once each decode their forecasts with the windows they encoded, not another thread's.
_LAST_WINDOWS = threading.local()


def _last_windows():
    states = getattr(_LAST_WINDOWS, "states", None)
    if states is None:
        states = _LAST_WINDOWS.states = weakref.WeakKeyDictionary()
    return states


class _StackedBase(_WindowBase, TargetTransformer):
    """Targets stacked as rows (row c * t + j = target j of window c), encoded per window."""

    _exogenous = False

    def _encode(self, hist, future):
        """Return (inputs, targets, state) for history (..., L) and future (..., p) values."""
        raise NotImplementedError

    def _decode(self, y, state):
        """Map encoded targets (R, t, p) back with the state kept by ``_encode``."""
        raise NotImplementedError

    def transform(self, X):
        """Return ``(X_rows, y_rows)``: shapes (R * t, width) and (R * t, p), or (R * t,) when p == 1."""
        A = _as_2d(X)
        features, targets, lookbacks, M, p, look_ahead = self._resolve(A.shape[1])
        span = M + p
        block = _window_block(A, targets, span)
        n_windows, n_targets = block.shape[0], len(targets)
        x_own, y_own, state = self._encode(block[:, :, :M], block[:, :, M:])
        parts = [x_own.reshape(n_windows * n_targets, x_own.shape[-1])]
        if self._exogenous:
            shared = []
            # a position is a column however it is spelt: -1 is the last column, a target's own history
            own = {t % A.shape[1] for t in targets}
            exogenous = [(f, L) for f, L in zip(features, lookbacks) if f % A.shape[1] not in own and L > 0]
            exo_cols = list(dict.fromkeys(f for f, _ in exogenous))
            exo_block = _window_block(A, exo_cols, span)
            for f, L in exogenous:
                col = exo_block[:, exo_cols.index(f), :]
                shared.append(self._encode(col[:, M - L:M], col[:, M:M])[0])
            ahead_block = _window_block(A, look_ahead, span)
            for a in range(len(look_ahead)):
                col = ahead_block[:, a, :]
                shared.append(self._encode(col[:, :M], col[:, M:])[1])
            if shared:
                parts.append(np.repeat(np.concatenate(shared, axis=1), n_targets, axis=0))
        Xw = np.concatenate(parts, axis=1)
        yw = y_own.reshape(n_windows * n_targets, p)
        if p == 1:
            yw = yw.ravel()
        _last_windows()[self] = state
        return np.ascontiguousarray(Xw), np.ascontiguousarray(yw)

    def inverse_transform(self, y):
        """Map predictions for the windows of this thread's last ``transform`` back to target scale.

        Parameters
        ----------
        y : array-like
            ``R * t * p`` values in the stacked layout: shape (R * t, p), (R * t,) or, for p == 1,
            (R, t).

        Returns
        -------
        numpy.ndarray
            Float array of the shape of ``y``.
        """
        state = _last_windows().get(self)
        if state is None:
            raise ValueError(
                f"{type(self).__name__}.inverse_transform needs the windows of a transform call; "
                "call transform (or fit_transform) first."
            )
        values = np.asarray(y, dtype=float)
        n_windows, n_targets = state[0].shape[:2]
        p = int(self.pred_win)
        if values.size != n_windows * n_targets * p:
            raise ValueError(
                f"Expected {n_windows * n_targets * p} values ({n_windows} windows x {n_targets} targets "
                f"x {p} steps) from the last transform. Got {values.size} instead."
            )
        return self._decode(values.reshape(n_windows, n_targets, p), state).reshape(values.shape)


# Spreads up to this many units of the last place of the window's values are their rounding.
_ROUNDING_UNITS = 64


def _safe_scale(values, source):
    """Standard deviation along the last axis, 1 where it is not finite or no more than the rounding of
    `source`, the window the values come from: dividing by a spread of rounding noise (a constant
    window whose values differ in the last bit, the steps of 0.1 * i) would blow that noise up to unit
    size, and 0 would leave the division undefined."""
    scale = values.std(axis=-1, keepdims=True)
    rounding = _ROUNDING_UNITS * np.finfo(np.float64).eps * np.abs(source).max(axis=-1, keepdims=True)
    return np.where(np.isfinite(scale) & (scale > rounding), scale, 1.0)


class _LocalizedMixin:
    def _encode(self, hist, future):
        ref = hist.mean(axis=-1, keepdims=True)
        return hist - ref, future - ref, (ref,)

    def _decode(self, y, state):
        return y + state[0]


class _NormalizedMixin:
    def _encode(self, hist, future):
        ref = hist.mean(axis=-1, keepdims=True)
        scale = _safe_scale(hist, hist)
        return (hist - ref) / scale, (future - ref) / scale, (ref, scale)

    def _decode(self, y, state):
        ref, scale = state
        return y * scale + ref


class _DifferenceMixin:
    _min_lookback = 2

    def _encode(self, hist, future):
        last = hist[..., -1:]
        return np.diff(hist, axis=-1), np.diff(np.concatenate([last, future], axis=-1), axis=-1), (last,)

    def _decode(self, y, state):
        return np.cumsum(y, axis=-1) + state[0]


class _DifferenceNormalizedMixin:
    _min_lookback = 2

    def _encode(self, hist, future):
        last = hist[..., -1:]
        diffs = np.diff(hist, axis=-1)
        ref = diffs.mean(axis=-1, keepdims=True)
        scale = _safe_scale(diffs, hist)
        future_diffs = np.diff(np.concatenate([last, future], axis=-1), axis=-1)
        return (diffs - ref) / scale, (future_diffs - ref) / scale, (last, ref, scale)

    def _decode(self, y, state):
        last, ref, scale = state
        return np.cumsum(y * scale + ref, axis=-1) + last


_PLAIN_DOC = """{summary}

    Parameters
    ----------
    feature_col_index : list of int, default None
        Accepted for the column settings; rows use only the target columns' own history (use the X
        variant for exogenous columns).
    target_col_index : list of int, default None
        Columns to forecast; None means ``[0]``.
    lookback_win : int or list of int, default {lookback}
        History rows per window (a list is reduced to its largest entry).
    pred_win : int, default 1
        Future rows per window.

    ``transform(X)`` returns ``(X_rows, y_rows)`` with ``R * t`` rows, ``R = max(n - M - p + 1, 0)``;
    ``inverse_transform`` maps predictions for those rows back. See the module documentation.
    """

_X_DOC = """{summary}

    Parameters
    ----------
    feature_col_index : list of int, default None
        Feature columns; those that are not targets are exogenous inputs shared by the window's rows.
    target_col_index : list of int, default None
        Columns to forecast; None means ``[0]``.
    lookback_win : int or list of int, default {lookback}
        History rows per window, or one entry per feature column (used for the exogenous columns).
    pred_win : int, default 1
        Future rows per window.
    look_ahead_fcol_index : list of int, default None
        Columns whose values on the future rows are inputs.

    ``transform(X)`` returns ``(X_rows, y_rows)`` with ``R * t`` rows, ``R = max(n - M - p + 1, 0)``;
    ``inverse_transform`` maps predictions for those rows back. See the module documentation.
    """


class _PlainStacked(_StackedBase):
    def __init__(self, feature_col_index=None, target_col_index=None, lookback_win=2, pred_win=1):
        self.feature_col_index = feature_col_index
        self.target_col_index = target_col_index
        self.lookback_win = lookback_win
        self.pred_win = pred_win


class _ExogenousStacked(_StackedBase):
    _exogenous = True

    def __init__(self, feature_col_index=None, target_col_index=None, lookback_win=2, pred_win=1,
                 look_ahead_fcol_index=None):
        self.feature_col_index = feature_col_index
        self.target_col_index = target_col_index
        self.lookback_win = lookback_win
        self.pred_win = pred_win
        self.look_ahead_fcol_index = look_ahead_fcol_index


class LocalizedFlatten(_LocalizedMixin, _PlainStacked):
    __doc__ = _PLAIN_DOC.format(
        summary="Targets stacked as rows; each row is its target's history minus the window's history mean.",
        lookback=2)


class NormalizedFlatten(_NormalizedMixin, _PlainStacked):
    __doc__ = _PLAIN_DOC.format(
        summary="Targets stacked as rows; each row is its target's history standardised by the window's "
                "history mean and standard deviation.",
        lookback=2)


class DifferenceFlatten(_DifferenceMixin, _PlainStacked):
    __doc__ = _PLAIN_DOC.format(
        summary="Targets stacked as rows; each row holds the first differences of its target's history "
                "(needs a lookback_win of at least 2).",
        lookback=2)


class DifferenceNormalizedFlatten(_DifferenceNormalizedMixin, _PlainStacked):
    __doc__ = _PLAIN_DOC.format(
        summary="Targets stacked as rows; each row holds the standardised first differences of its "
                "target's history (needs a lookback_win of at least 2).",
        lookback=2)


class LocalizedFlattenX(_LocalizedMixin, _ExogenousStacked):
    __doc__ = _X_DOC.format(
        summary="LocalizedFlatten plus exogenous history and look-ahead values, each centred on its "
                "column's window history mean.",
        lookback=2)


class DifferenceFlattenX(_DifferenceMixin, _ExogenousStacked):
    __doc__ = _X_DOC.format(
        summary="DifferenceFlatten plus differenced exogenous history and look-ahead values (the first "
                "look-ahead difference is taken from the column's last history value).",
        lookback=2)
