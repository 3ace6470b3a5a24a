"""Gap fillers for series held as 2-D arrays (rows are time steps, one series per column)."""

import numpy as np
from sklearn.base import BaseEstimator, TransformerMixin

__all__ = ["previous", "VornikTSImputer"]


def _fill_previous(A, default_value):
    """Forward fill along rows: each NaN takes the last valid value above it, else ``default_value``."""
    values = np.array(A, dtype=float, copy=True)
    if values.size == 0:
        return values
    flat = values.reshape(values.shape[0], -1)
    valid = ~np.isnan(flat)
    rows = np.where(valid, np.arange(flat.shape[0])[:, None], -1)
    last = np.maximum.accumulate(rows, axis=0)
    filled = np.take_along_axis(flat, np.maximum(last, 0), axis=0)
    filled[last < 0] = default_value
    return filled.reshape(values.shape)


class previous(BaseEstimator, TransformerMixin):
    """Fill each missing value with the previous valid value of its column.

    Parameters
    ----------
    default_value : float, default 0
        Value for gaps with no valid value above them in their column.

    Examples
    --------
    >>> import numpy as np
    >>> previous(default_value=0).transform(np.array([[np.nan, 1.0], [2.0, np.nan]]))
    array([[0., 1.],
           [2., 1.]])
    """

    def __init__(self, default_value=0):
        self.default_value = default_value

    def fit(self, X=None, y=None):
        """Return the imputer; it learns nothing."""
        return self

    def transform(self, A):
        """Return a float copy of ``A`` (any shape, rows first) with the gaps filled forward."""
        return _fill_previous(A, self.default_value)


class VornikTSImputer(BaseEstimator, TransformerMixin):
    """Fill missing values of each column of a series.

    Parameters
    ----------
    method : {"previous", "next", "linear", "mean"}, default "previous"
        "previous" fills forward, "next" backward, "linear" interpolates between the neighbouring
        valid values (and fills the ends from the nearest valid value), "mean" uses the column mean
        learnt at fit.
    default_value : float, default 0
        Value for gaps that the method cannot fill (a column without any valid value, or a leading
        gap with "previous", a trailing gap with "next").
    """

    _METHODS = ("previous", "next", "linear", "mean")

    def __init__(self, method="previous", default_value=0):
        self.method = method
        self.default_value = default_value

    def fit(self, X, y=None):
        """Check the method and learn the column means (used by "mean")."""
        if self.method not in self._METHODS:
            raise ValueError(f"method must be one of {list(self._METHODS)}. Got {self.method!r} instead.")
        values = np.asarray(X, dtype=float)
        with np.errstate(invalid="ignore"):
            counts = np.sum(~np.isnan(values), axis=0)
            sums = np.nansum(values, axis=0)
        self.mean_ = np.where(counts > 0, sums / np.maximum(counts, 1), self.default_value)
        return self

    def transform(self, X):
        """Return a float copy of ``X`` with its gaps filled by ``method``."""
        values = np.array(X, dtype=float, copy=True)
        if self.method == "previous":
            return _fill_previous(values, self.default_value)
        if self.method == "next":
            return _fill_previous(values[::-1], self.default_value)[::-1].copy()
        if self.method == "mean":
            return np.where(np.isnan(values), self.mean_, values)
        out = values.reshape(values.shape[0], -1)
        index = np.arange(out.shape[0])
        for j in range(out.shape[1]):
            gaps = np.isnan(out[:, j])
            if gaps.all():
                out[:, j] = self.default_value
            elif gaps.any():
                out[gaps, j] = np.interp(index[gaps], index[~gaps], out[~gaps, j])
        return out.reshape(values.shape)
