"""Gap fillers for series held as 2-D arrays (rows are time steps, one series per column)."""

from vornik_ts_libs._lazy import import_serially

import_serially("numpy", "pandas", "sklearn.base")

import numpy as np
import pandas as pd
from sklearn.base import BaseEstimator, TransformerMixin

__all__ = ["previous", "VornikTSImputer", "fill"]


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

    def _check_method(self):
        if self.method not in self._METHODS:
            raise ValueError(f"method must be one of {list(self._METHODS)}. Got {self.method!r} instead.")

    def fit(self, X, y=None):
        """Check the method and learn the column means (used by "mean")."""
        self._check_method()
        values = np.asarray(X, dtype=float)
        with np.errstate(invalid="ignore"):
            counts = np.sum(~np.isnan(values), axis=0)
            sums = np.nansum(values, axis=0)
        self.mean_ = np.where(counts > 0, sums / np.maximum(counts, 1), self.default_value)
        return self

    def transform(self, X):
        """Return a float copy of ``X`` with its gaps filled by ``method``."""
        # the methods but "mean" need no fit, so an unknown name is caught here too
        self._check_method()
        values = np.array(X, dtype=float, copy=True)
        if self.method == "previous":
            return _fill_previous(values, self.default_value)
        if self.method == "next":
            return _fill_previous(values[::-1], self.default_value)[::-1].copy()
        if self.method == "mean":
            if not hasattr(self, "mean_"):
                raise ValueError("This VornikTSImputer is not fitted yet; call fit first.")
            # the means would broadcast over another number of columns in silence
            width, fitted = (values.shape[1] if values.ndim > 1 else 1), np.size(self.mean_)
            if width != fitted:
                raise ValueError(f"X has {width} columns; the imputer was fitted on {fitted}.")
            return np.where(np.isnan(values), self.mean_, values)
        if values.size == 0:
            return values
        out = values.reshape(values.shape[0], -1)
        index = np.arange(out.shape[0])
        for j in range(out.shape[1]):
            gaps = np.isnan(out[:, j])
            if gaps.all():
                out[:, j] = self.default_value
            elif gaps.any():
                out[gaps, j] = np.interp(index[gaps], index[~gaps], out[~gaps, j])
        return out.reshape(values.shape)


class fill(BaseEstimator, TransformerMixin):
    """Fill missing values with one value, or with each column's training mean or median.

    Parameters
    ----------
    append_tranform : bool, default False
        False: the output holds the filled value columns. True: it holds the filled last value
        column followed by all original value columns (unfilled).
    ts_icol_loc : list of int or -1, default -1
        Position of the time stamp column in the input (the first entry is used); -1: none.
    ts_ocol_loc : int, default -1
        Position of the time stamp column in the output; -1 leaves it out, a position outside
        0 .. (number of output columns) puts it first.
    missing_val_identifier : object, default numpy.nan
        The value that marks a gap (NaN matches NaN).
    default_value : float, default 0
        Fill for a column without any training value ("mean", "median"), and for "value" when
        ``imputer_fill_value`` is None.
    imputer_fill_type : {"value", "median", "mean"}, default "value"
        How gaps are filled.
    imputer_fill_value : float or None, default 0.0
        The fill of "value".
    """

    _FILL_TYPES = ("value", "median", "mean")

    def __init__(self, append_tranform=False, ts_icol_loc=-1, ts_ocol_loc=-1, missing_val_identifier=np.nan,
                 default_value=0, imputer_fill_type="value", imputer_fill_value=0.0):
        self.append_tranform = append_tranform
        self.ts_icol_loc = ts_icol_loc
        self.ts_ocol_loc = ts_ocol_loc
        self.missing_val_identifier = missing_val_identifier
        self.default_value = default_value
        self.imputer_fill_type = imputer_fill_type
        self.imputer_fill_value = imputer_fill_value

    def _time_column(self, n_columns):
        loc = self.ts_icol_loc
        if isinstance(loc, (int, np.integer)) and not isinstance(loc, bool):
            if loc != -1:
                raise ValueError(f"ts_icol_loc must be a list of column positions or -1. Got {loc!r} instead.")
            return None
        positions = list(loc)
        if not positions:
            return None
        first = positions[0]
        if not -n_columns <= first < n_columns:
            raise IndexError(f"ts_icol_loc {first} is outside the {n_columns} input columns.")
        return first % n_columns

    def _split(self, X):
        A = X.to_numpy() if hasattr(X, "to_numpy") else np.asarray(X)
        if A.ndim == 1:
            A = A.reshape(-1, 1)
        if A.ndim != 2:
            raise ValueError(f"X must be a 2-D table of rows by columns. Got an array of shape {A.shape} instead.")
        ts = self._time_column(A.shape[1])
        value_cols = [j for j in range(A.shape[1]) if j != ts]
        return (None if ts is None else A[:, ts]), A[:, value_cols]

    def _missing(self, values):
        marker = self.missing_val_identifier
        if marker is None or (isinstance(marker, float) and np.isnan(marker)):
            return pd.isna(values)
        return values == marker

    def fit(self, X, y=None):
        """Learn each value column's mean and median over its present values. ``y`` is not used."""
        if self.imputer_fill_type not in self._FILL_TYPES:
            raise ValueError(
                f"imputer_fill_type must be one of {list(self._FILL_TYPES)}. Got {self.imputer_fill_type!r} instead."
            )
        _, values = self._split(X)
        present = np.where(self._missing(values), np.nan, values).astype(float)
        means, medians = [], []
        for column in present.T:
            kept = column[~np.isnan(column)]
            means.append(kept.mean() if kept.size else float(self.default_value))
            medians.append(np.median(kept) if kept.size else float(self.default_value))
        self.mean_ = np.asarray(means, dtype=float)
        self.median_ = np.asarray(medians, dtype=float)
        return self

    def transform(self, X):
        """Return the filled table laid out as ``append_tranform`` and ``ts_ocol_loc`` say."""
        if not hasattr(self, "mean_"):
            raise ValueError("This fill imputer is not fitted yet; call fit first.")
        ts, values = self._split(X)
        if values.shape[1] != self.mean_.shape[0]:
            raise ValueError(f"X has {values.shape[1]} value columns; the imputer was fitted on {self.mean_.shape[0]}.")
        missing = self._missing(values)
        original = np.where(missing, np.nan, values).astype(float)
        if self.imputer_fill_type == "value":
            fill_value = self.default_value if self.imputer_fill_value is None else self.imputer_fill_value
            filler = np.full(values.shape[1], float(fill_value))
        else:
            filler = self.mean_ if self.imputer_fill_type == "mean" else self.median_
        filled = np.where(missing, filler, original)
        out = np.column_stack([filled[:, -1:], original]) if self.append_tranform else filled
        if ts is None or self.ts_ocol_loc == -1:
            return out
        loc = self.ts_ocol_loc if 0 <= self.ts_ocol_loc <= out.shape[1] else 0
        try:
            stamps = ts.astype(float)
            # nanosecond stamps pass 2**53: as floats they would move and neighbours merge
            if ts.dtype.kind in "iuMm":
                exact = np.array_equal(stamps.astype(ts.dtype), ts)
            else:
                exact = all(f == v for f, v in zip(stamps.tolist(), ts.tolist()))
            if not exact:
                raise ValueError("stamps a float cannot hold")
        except (TypeError, ValueError):
            out = out.astype(object)
            stamps = ts
        return np.insert(out, loc, stamps, axis=1)

