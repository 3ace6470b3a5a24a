"""Out-of-bounds detector: a row is anomalous when a value leaves the band seen in training."""

from vornik_ts_libs._lazy import import_serially

import_serially("numpy", "sklearn.base", "sklearn.utils.validation")

import numpy as np
from sklearn.base import BaseEstimator
from sklearn.utils.validation import check_is_fitted

from vornik_ts_libs.deps.zirv.anomaly_detection._rows import as_rows

__all__ = ["OOB"]


class OOB(BaseEstimator):
    """Per-column bounds learnt from training quantiles, widened by a margin of the band's width.

    Parameters
    ----------
    lower_quantile, upper_quantile : float, default 0.0 and 1.0
        Quantiles of each training column that bound its band (0 and 1: the minimum and maximum).
    margin : float, default 0.0
        Fraction of the band's width added on both sides.

    The anomaly score of a row is its largest distance outside the band over the columns, in units
    of the band's width (0 inside the band). Missing values (NaN) are passed over, in training and
    in scoring.
    """

    def __init__(self, lower_quantile=0.0, upper_quantile=1.0, margin=0.0):
        self.lower_quantile = lower_quantile
        self.upper_quantile = upper_quantile
        self.margin = margin

    def _check_X(self, X):
        return as_rows(X, self)

    def fit(self, X, y=None):
        """Learn each column's band from the rows of ``X``. ``y`` is not used."""
        if not 0.0 <= self.lower_quantile <= self.upper_quantile <= 1.0:
            raise ValueError(
                "The quantiles must satisfy 0 <= lower_quantile <= upper_quantile <= 1. "
                f"Got {self.lower_quantile!r} and {self.upper_quantile!r} instead."
            )
        if self.margin < 0:
            raise ValueError(f"margin must be non-negative. Got {self.margin!r} instead.")
        A = as_rows(X, None)
        if A.shape[0] == 0:
            raise ValueError("OOB needs at least one training row. Got 0 rows.")
        if np.isinf(A).any():
            # an infinite band would leave every distance undefined; a missing value is passed over
            raise ValueError("Input X contains infinity or a value too large for dtype('float64').")
        low = np.nanquantile(A, self.lower_quantile, axis=0)
        high = np.nanquantile(A, self.upper_quantile, axis=0)
        width = high - low
        self.lower_bound_ = low - self.margin * width
        self.upper_bound_ = high + self.margin * width
        # A constant column has no width: distances are then measured in its own units.
        self.scale_ = np.where(width > 0, width, 1.0)
        self.n_features_in_ = A.shape[1]
        return self

    def anomaly_score(self, X):
        """Largest distance of each row outside its column bands, in band widths."""
        check_is_fitted(self, "lower_bound_")
        A = self._check_X(X)
        below = np.maximum(self.lower_bound_ - A, 0.0)
        above = np.maximum(A - self.upper_bound_, 0.0)
        # a missing value is passed over, as in fit: it must not hide a value outside its band
        return np.fmax.reduce(np.maximum(below, above) / self.scale_, axis=1, initial=0.0)

    def decision_function(self, X):
        """Same values as ``anomaly_score``."""
        return self.anomaly_score(X)

    def predict(self, X):
        """-1 for a row with a value outside its band, 1 otherwise."""
        return np.where(self.anomaly_score(X) > 0, -1, 1)
