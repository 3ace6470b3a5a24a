"""Screens for series stretches that carry no signal before models are selected on them."""

from vornik_ts_libs._lazy import import_serially

import_serially("numpy", "sklearn.base")

import numbers

import numpy as np
from sklearn.base import BaseEstimator

from vornik_ts_libs.deps.zirv.anomaly_detection._rows import as_rows

__all__ = ["FlatLineOutlier"]


class FlatLineOutlier(BaseEstimator):
    """Flags rows inside flat lines: runs where a column stays (within ``tolerance``) on one value.

    Parameters
    ----------
    min_length : int, default 5
        Shortest run of unchanged values that counts as a flat line.
    tolerance : float, default 0.0
        Largest step between consecutive values that still counts as unchanged.

    ``predict`` gives -1 for a row that lies in a flat line of any column, 1 otherwise;
    ``transform`` keeps the other rows (model selection then runs on the informative stretches).
    """

    def __init__(self, min_length=5, tolerance=0.0):
        self.min_length = min_length
        self.tolerance = tolerance

    def _check_X(self, X):
        return as_rows(X, self)

    def fit(self, X, y=None):
        """Check the settings against ``X``; nothing is learnt. ``y`` is not used."""
        value = self.min_length
        if isinstance(value, bool) or not isinstance(value, numbers.Integral) or value < 2:
            raise ValueError(f"min_length must be an integer of at least 2. Got {value!r} instead.")
        if not self.tolerance >= 0:  # NaN too: it would count no step as unchanged
            raise ValueError(f"tolerance must be non-negative. Got {self.tolerance!r} instead.")
        self.n_features_in_ = as_rows(X, None).shape[1]
        return self

    def flat_mask(self, X):
        """Boolean array, one entry per row: True inside a flat line of any column."""
        A = self._check_X(X)
        n = A.shape[0]
        mask = np.zeros(n, dtype=bool)
        if n == 0:
            return mask
        still = np.abs(np.diff(A, axis=0)) <= self.tolerance
        for j in range(A.shape[1]):
            start = 0
            for i in range(1, n + 1):
                if i == n or not still[i - 1, j]:
                    if i - start >= self.min_length:
                        mask[start:i] = True
                    start = i
        return mask

    def predict(self, X):
        """-1 for a row inside a flat line, 1 otherwise."""
        return np.where(self.flat_mask(X), -1, 1)

    def transform(self, X):
        """The rows of ``X`` that lie in no flat line."""
        return self._check_X(X)[~self.flat_mask(X)]
