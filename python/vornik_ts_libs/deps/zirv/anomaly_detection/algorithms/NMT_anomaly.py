"""Encoder-decoder reconstruction model over windows of a series."""
import warnings

import numpy as np
from sklearn.base import BaseEstimator, OutlierMixin
from sklearn.exceptions import ConvergenceWarning
from sklearn.neural_network import MLPRegressor
from sklearn.utils.validation import check_array, check_is_fitted

__all__ = ["NMT_anomaly"]

# Windows reconstructed at a time when scoring.
SCORED_ROWS = 4096


class NMT_anomaly(OutlierMixin, BaseEstimator):
    """Dense encoder-decoder: a window is encoded through a narrow code and decoded back.

    Trained to reproduce the (standardised) training windows, it reconstructs usual windows well and
    unusual ones badly; a window's error is its mean absolute reconstruction error.

    Parameters
    ----------
    feature_columns : list of int, default None
        Positions of the series' feature columns (kept for the pipeline that sets them).
    code_size : int, default None
        Width of the code; None: a quarter of the window width, between 2 and 16.
    max_iter : int, default 100
    random_state : int, default 42
    """

    def __init__(self, feature_columns=None, code_size=None, max_iter=100, random_state=42):
        self.feature_columns = feature_columns
        self.code_size = code_size
        self.max_iter = max_iter
        self.random_state = random_state

    def fit(self, X, y=None):
        X = check_array(X)
        self.center_ = X.mean(axis=0)
        spread = X.std(axis=0)
        self.scale_ = np.where(spread > 0, spread, 1.0)
        width = X.shape[1]
        # a narrow code is the point; wide windows do not need wide layers to be told apart
        code = self.code_size or min(max(2, width // 4), 16)
        hidden = min(max(code + 1, width // 2), 64)
        self.network_ = MLPRegressor(hidden_layer_sizes=(hidden, code, hidden), max_iter=self.max_iter,
                                     early_stopping=False, random_state=self.random_state)
        # windows are the largest arrays of a fit: standardised in one new array, not two
        Z = X - self.center_
        Z /= self.scale_
        with warnings.catch_warnings():
            # a budget of iterations is the point of max_iter; an unconverged code still ranks windows
            warnings.simplefilter("ignore", ConvergenceWarning)
            self.network_.fit(Z, Z)
        self.n_features_in_ = width
        return self

    def anomaly_score(self, X):
        """Mean absolute reconstruction error of each window (standardised units)."""
        check_is_fitted(self, "network_")
        X = check_array(X)
        # row by row the same numbers; in blocks, the standardised windows and their reconstruction
        # never stand beside the windows whole
        errors = np.empty(X.shape[0])
        for start in range(0, X.shape[0], SCORED_ROWS):
            Z = X[start:start + SCORED_ROWS] - self.center_
            Z /= self.scale_
            rebuilt = self.network_.predict(Z).reshape(Z.shape)
            rebuilt -= Z
            errors[start:start + SCORED_ROWS] = np.abs(rebuilt, out=rebuilt).mean(axis=1)
        return errors
