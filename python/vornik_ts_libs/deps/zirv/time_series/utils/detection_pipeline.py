"""Detection pipelines that score windows of a series with an unsupervised model.

A ``DetectionPipeline`` is a list of steps: a ``WindowFlattener`` that turns the rows of the series
into one flattened window per row (the ``lookback_win`` rows ending at that row, of the selected
feature columns), optional further transformers, and a final model that rates each window. The
model's rating of the window that ends at a row is that row's error: larger is more anomalous.
Errors are turned into anomaly scores, thresholds and labels exactly as the prediction-based
detector ``PredAD`` turns its forecast residuals into them (it is the base class), so every scoring
method and prediction type of the package works here too.
"""

import numbers

import numpy as np
from sklearn.base import BaseEstimator, TransformerMixin, clone

from vornik_ts_libs.deps.zirv.time_series.pipeline import PredAD

__all__ = ["WindowFlattener", "DetectionPipeline", "RowPipeline", "window_length", "model_errors"]


def window_length(lookback_win):
    """Rows per window: the look-back (at least 1; None, 0 and NaN mean single rows)."""
    if lookback_win is None:
        return 1
    if isinstance(lookback_win, (list, tuple)):
        lookback_win = max(lookback_win) if lookback_win else 1
    if isinstance(lookback_win, bool) or not isinstance(lookback_win, numbers.Real):
        raise ValueError(f"lookback_win must be a whole number of rows. Got {lookback_win!r} instead.")
    if np.isnan(lookback_win):
        return 1
    if lookback_win != int(lookback_win) or lookback_win < 0:
        raise ValueError(f"lookback_win must be a whole number of rows. Got {lookback_win!r} instead.")
    return max(int(lookback_win), 1)


class WindowFlattener(TransformerMixin, BaseEstimator):
    """One row per window: the ``lookback_win`` rows ending at each row, feature columns flattened.

    The first ``lookback_win - 1`` rows end no complete window; ``transform`` returns the windows of
    the rows from ``lookback_win - 1`` on. ``feature_columns`` selects columns by position (None: all).
    """

    def __init__(self, feature_columns=None, lookback_win=1):
        self.feature_columns = feature_columns
        self.lookback_win = lookback_win

    def fit(self, X, y=None):
        return self

    def select(self, X):
        A = np.asarray(X, dtype=float)
        if A.ndim != 2:
            raise ValueError(f"X must be a 2-D array of rows by columns. Got an array of shape {A.shape} instead.")
        return A if self.feature_columns is None else A[:, list(self.feature_columns)]

    def transform(self, X):
        A = self.select(X)
        width = window_length(self.lookback_win)
        if A.shape[0] < width:
            return np.empty((0, width * A.shape[1]))
        windows = np.lib.stride_tricks.sliding_window_view(A, width, axis=0)  # (n - w + 1, cols, w)
        return np.ascontiguousarray(windows.transpose(0, 2, 1).reshape(windows.shape[0], -1))


def model_errors(model, windows):
    """Abnormality of each window by the model: larger is more anomalous."""
    if hasattr(model, "anomaly_score"):
        return np.asarray(model.anomaly_score(windows), dtype=float).reshape(-1)
    if hasattr(model, "mahalanobis"):
        return np.sqrt(np.asarray(model.mahalanobis(windows), dtype=float))
    if hasattr(model, "score_samples"):
        return -np.asarray(model.score_samples(windows), dtype=float)
    return -np.asarray(model.decision_function(windows), dtype=float)


class DetectionPipeline(PredAD):
    """Window steps and an unsupervised model whose window ratings are scored like residuals.

    Parameters
    ----------
    steps : list of (str, object)
        A ``WindowFlattener``, optional transformers, then the model. Cloned when fitting.
    lookback_win : int, default 1
        Rows per window; also given to the first step when fitting.
    feature_columns : list of int, default None
        Columns the windows are made of (None: all columns); also given to the first step.
    observation_window, scoring_method, scoring_threshold :
        Scoring settings, as for ``PredAD``.
    store_lookback_history : bool, default True
        Keep the last training rows so that the first new rows end complete windows.
    """

    def __init__(self, steps, lookback_win=1, feature_columns=None, target_columns=None, time_column=None,
                 observation_window=10, scoring_method="Chi-Square", scoring_threshold=10,
                 store_lookback_history=True):
        self.steps = steps
        self.lookback_win = lookback_win
        self.feature_columns = feature_columns
        self.target_columns = target_columns
        self.time_column = time_column
        self.observation_window = observation_window
        self.scoring_method = scoring_method
        self.scoring_threshold = scoring_threshold
        self.store_lookback_history = store_lookback_history

    def _width(self):
        return window_length(self.lookback_win)

    @property
    def named_steps(self):
        return dict(self.steps)

    def _window_rows(self, A, flattened=None):
        """Per-row errors of ``A``: NaN for the rows that end no complete window.

        ``flattened``: the windows of ``A`` the (stateless) window step already made, if at hand.
        """
        windows, steps = (A, self.fitted_steps_[:-1]) if flattened is None else (flattened, self.fitted_steps_[1:-1])
        for _, step in steps:
            windows = step.transform(windows)
        errors = np.full(A.shape[0], np.nan)
        if windows.shape[0]:
            errors[A.shape[0] - windows.shape[0]:] = model_errors(self.fitted_steps_[-1][1], windows)
        return errors.reshape(-1, 1)

    def fit(self, X, y=None):
        """Fit the steps on the windows of ``X`` and keep the training errors. ``y`` is not used."""
        if len(self.steps) < 2:
            raise ValueError("A detection pipeline needs a window step and a model.")
        A = self._check_X(X, reset=True)
        width = self._width()
        if A.shape[0] < width + 1:
            raise ValueError(f"A detection pipeline with lookback_win={self.lookback_win!r} needs at least "
                             f"{width + 1} rows to fit. Got {A.shape[0]} instead.")
        first_name, first = self.steps[0]
        first = clone(first).set_params(lookback_win=width, feature_columns=self.feature_columns)
        fitted = [(first_name, first)]
        flattened = first.fit_transform(A)
        windows = flattened
        for name, step in self.steps[1:-1]:
            step = clone(step)
            windows = step.fit_transform(windows)
            fitted.append((name, step))
        name, model = self.steps[-1]
        model = clone(model)
        if len(self.steps) == 2 and "n_channels" in model.get_params():
            # a model reading the windows row by row needs the window step's column count
            model.set_params(n_channels=first.select(A[:1]).shape[1])
        model = model.fit(windows)
        del windows
        fitted.append((name, model))
        self.fitted_steps_ = fitted
        self.n_features_in_ = A.shape[1]
        self.lookback_rows_ = A[A.shape[0] - (width - 1):].copy() if self.store_lookback_history and width > 1 \
            else A[:0].copy()
        # the window step keeps no state, so the windows it made for the fit are the ones to rate
        reusable = type(first) is WindowFlattener
        self.training_error_ = self._window_rows(A, flattened if reusable else None)
        return self

    def prediction_error(self, X, append_training_error=False):
        """Per-row errors of the rows of ``X`` (after the stored training rows, when kept)."""
        A = self._check_X(X)
        history = self.lookback_rows_
        errors = self._window_rows(np.vstack([history, A]))[history.shape[0]:]
        if append_training_error:
            errors = np.vstack([self.training_error_, errors])
        return errors


class RowPipeline(DetectionPipeline):
    """A detection pipeline whose model rates single rows: the look-back does not widen its windows."""

    def _width(self):
        return 1
