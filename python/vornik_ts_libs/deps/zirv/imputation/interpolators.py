"""Imputers that fill the gaps (NaN values) of each column of a series by interpolation.

Rows are time steps. The positions of the values are the row numbers, or, for a data frame or
series whose index is increasing dates or numbers, the index values, so irregular sampling is
respected. Gaps between two known values are interpolated; gaps before the first or after the last
known value take that value (interpolating methods extrapolate badly); a column without any
known value is filled with ``default_value``.
"""

from vornik_ts_libs._lazy import import_serially

import_serially("numpy", "pandas", "scipy.interpolate", "sklearn.base")

import numpy as np
import pandas as pd
from scipy.interpolate import Akima1DInterpolator, BarycentricInterpolator, CubicSpline, make_interp_spline
from sklearn.base import BaseEstimator, TransformerMixin

__all__ = ["AkimaImputer", "BaryCentricImputer", "CubicImputer", "QuadraticImputer", "LinearImputer",
           "PolynomialImputer", "SplineImputer"]


def _positions(X, n_rows):
    """Positions of the rows as floats: the index when it is increasing dates or numbers, else 0..n-1."""
    index = getattr(X, "index", None)
    if index is not None and index.is_monotonic_increasing and index.is_unique and len(index) == n_rows:
        if isinstance(index, pd.DatetimeIndex) or pd.api.types.is_numeric_dtype(index.dtype):
            values = index.asi8 if isinstance(index, pd.DatetimeIndex) else np.asarray(index, dtype=np.float64)
            values = np.asarray(values)
            if values.size and np.all(np.isfinite(values.astype(np.float64))):
                # offsets from the first row keep nanosecond stamps exact enough as floats
                return (values - values[0]).astype(np.float64)
    return np.arange(n_rows, dtype=np.float64)


def _gap_runs(gaps):
    """(first, last) row of each run of consecutive gaps."""
    edges = np.diff(np.concatenate(([0], gaps.astype(np.int8), [0])))
    return zip(np.flatnonzero(edges == 1), np.flatnonzero(edges == -1) - 1)


class _InterpolatingImputer(BaseEstimator, TransformerMixin):
    """Shared gap filling; subclasses give ``_interpolate`` and the points it needs."""

    # fewest known values the method needs; with fewer, gaps are filled linearly
    _min_points = 2

    def __init__(self, default_value=0.0):
        self.default_value = default_value

    def fit(self, X, y=None):
        """Record the number of columns; an interpolating imputer learns nothing else."""
        values = np.asarray(X)
        self.n_features_in_ = 1 if values.ndim == 1 else values.shape[1]
        return self

    def transform(self, X):
        """Return a float copy of ``X`` (array, data frame or series) with every gap filled."""
        values = np.array(X, dtype=np.float64, copy=True)
        if values.ndim not in (1, 2):
            raise ValueError(f"Expected a series or a 2-D array of series. Got an array of shape {values.shape} instead.")
        columns = values.reshape(values.shape[0], -1)
        x = _positions(X, columns.shape[0])
        for j in range(columns.shape[1]):
            self._refuse_infinity(columns[:, j], j)
        for j in range(columns.shape[1]):
            self._fill_column(x, columns[:, j])
        if isinstance(X, pd.DataFrame):
            return pd.DataFrame(values, index=X.index, columns=X.columns)
        if isinstance(X, pd.Series):
            return pd.Series(values, index=X.index, name=X.name)
        return values

    def _refuse_infinity(self, column, j):
        # a curve through an infinite value is no fill: the methods raised their own errors, filled
        # infinity or left NaN in the gap. A complete column is read by nothing and passes as it is.
        if np.isnan(column).any() and np.isinf(column).any():
            row = int(np.flatnonzero(np.isinf(column))[0])
            raise ValueError(
                f"{type(self).__name__} cannot interpolate through an infinite value: column {j} holds one at row "
                f"{row}. Replace it (with NaN to fill it as a gap) first."
            )

    def _fill_column(self, x, column):
        gaps = np.isnan(column)
        if not gaps.any():
            return
        known = np.flatnonzero(~gaps)
        if known.size == 0:
            column[:] = self.default_value
            return
        first, last = known[0], known[-1]
        column[:first] = column[first]
        column[last + 1:] = column[last]
        interior = gaps.copy()
        interior[:first] = interior[last + 1:] = False
        if not interior.any():
            return
        if known.size < self._min_points:
            column[interior] = np.interp(x[interior], x[known], column[known])
            return
        column[interior] = self._fill_interior(x, column, known, interior)

    def _fill_interior(self, x, column, known, interior):
        return self._interpolate(x[known], column[known], x[interior])


class _LocalImputer(_InterpolatingImputer):
    """Methods that fit one curve through the known values nearest to each run of gaps."""

    def _fill_interior(self, x, column, known, interior):
        out = np.empty(int(interior.sum()))
        filled = 0
        for start, stop in _gap_runs(interior):
            before = np.searchsorted(known, start)
            near = known[max(0, before - self.n_neighbors):before + self.n_neighbors]
            target = x[start:stop + 1]
            out[filled:filled + target.size] = self._interpolate(x[near], column[near], target)
            filled += target.size
        return out


class AkimaImputer(_InterpolatingImputer):
    """Akima's piecewise cubic interpolation, which follows the data without overshooting at outliers.

    Parameters
    ----------
    default_value : float, default 0.0
        Value of a column that has no known value.
    """

    # with two points the method's end slopes bend the line between them
    _min_points = 3

    def _interpolate(self, x, y, x_new):
        return Akima1DInterpolator(x, y)(x_new)


class BaryCentricImputer(_LocalImputer):
    """Polynomial interpolation (barycentric form) through the known values nearest to each gap.

    A single polynomial through a whole series oscillates wildly; ``n_neighbors`` known values on
    each side of a run of gaps keep the degree low.

    Parameters
    ----------
    n_neighbors : int, default 3
        Known values taken on each side of a run of gaps.
    default_value : float, default 0.0
        Value of a column that has no known value.
    """

    def __init__(self, n_neighbors=3, default_value=0.0):
        self.n_neighbors = n_neighbors
        self.default_value = default_value

    def _interpolate(self, x, y, x_new):
        # the interpolator orders the points at random for its weights: a seed of its own keeps the
        # fill the same on every call and leaves the caller's global random stream alone
        return BarycentricInterpolator(x, y, rng=0)(x_new)


class CubicImputer(_InterpolatingImputer):
    """Natural cubic spline (zero curvature at the first and last known value) through all known values.

    Parameters
    ----------
    default_value : float, default 0.0
        Value of a column that has no known value.
    """

    def _interpolate(self, x, y, x_new):
        return CubicSpline(x, y, bc_type="natural")(x_new)


class QuadraticImputer(_InterpolatingImputer):
    """Quadratic spline through all known values (linear where fewer than three are known).

    Parameters
    ----------
    default_value : float, default 0.0
        Value of a column that has no known value.
    """

    _min_points = 3

    def _interpolate(self, x, y, x_new):
        return make_interp_spline(x, y, k=2)(x_new)


class LinearImputer(_InterpolatingImputer):
    """Straight lines between the known values on either side of each gap.

    Parameters
    ----------
    default_value : float, default 0.0
        Value of a column that has no known value.
    """

    def _interpolate(self, x, y, x_new):
        return np.interp(x_new, x, y)


class PolynomialImputer(_LocalImputer):
    """Least-squares polynomial of degree ``order`` fitted to the known values nearest to each gap.

    Unlike the interpolating methods it does not pass through every known value, which smooths
    noise around the gap.

    Parameters
    ----------
    order : int, default 3
        Degree of the polynomial (lowered when fewer than ``order + 1`` values are near a gap).
    n_neighbors : int, default 3
        Known values taken on each side of a run of gaps.
    default_value : float, default 0.0
        Value of a column that has no known value.
    """

    def __init__(self, order=3, n_neighbors=3, default_value=0.0):
        self.order = order
        self.n_neighbors = n_neighbors
        self.default_value = default_value

    def _interpolate(self, x, y, x_new):
        degree = min(int(self.order), x.size - 1)
        return np.polynomial.Polynomial.fit(x, y, degree)(x_new)


class SplineImputer(_InterpolatingImputer):
    """Interpolating B-spline of degree ``order`` (not-a-knot ends) through all known values.

    Parameters
    ----------
    order : int, default 3
        Degree of the spline pieces, 1 to 5 (lowered when fewer than ``order + 1`` values are known).
    default_value : float, default 0.0
        Value of a column that has no known value.
    """

    def __init__(self, order=3, default_value=0.0):
        self.order = order
        self.default_value = default_value

    def _interpolate(self, x, y, x_new):
        degree = min(int(self.order), x.size - 1)
        return make_interp_spline(x, y, k=degree)(x_new)
