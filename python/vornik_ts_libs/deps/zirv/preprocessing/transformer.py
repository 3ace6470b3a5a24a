"""Steps that transform both the inputs and the targets of a forecasting pipeline."""

from vornik_ts_libs._lazy import import_serially

import_serially("numpy", "sklearn.base")

import numpy as np
from sklearn.base import BaseEstimator

from vornik_ts_libs.utils._positions import check_positions

__all__ = ["DualTransformer", "XYScaler", "DataStationarizer", "has_unit_root"]


class DualTransformer(BaseEstimator):
    """Base of steps that transform X and y together and can map predictions back.

    ``transform(X, y=None)`` returns the pair ``(X, y)``; ``inverse_transform(y)`` returns values in
    the original target scale. The base class leaves both unchanged.
    """

    def fit(self, X, y=None):
        """Return the step itself; the base class learns nothing."""
        return self

    def transform(self, X, y=None):
        """Return ``(X, y)`` unchanged."""
        return X, y

    def inverse_transform(self, y):
        """Return a float copy of ``y`` (identity here)."""
        return np.array(y, dtype=float, copy=True)


class XYScaler(DualTransformer):
    """Standardise the feature and target columns of X (and a separate y) with statistics from fit.

    Parameters
    ----------
    feature_columns : list of int, default None
    target_columns : list of int, default None
        Columns to scale: their union; both None means every column. Other columns (a time or
        identifier column) pass through unchanged.

    Notes
    -----
    ``fit(X, y)`` learns the per-column mean and standard deviation (1 where it is 0) and, when
    ``y`` is given, those of y. ``transform(X, y=None)`` returns ``(X_scaled, y_scaled)``; y_scaled is
    None when y is None. ``inverse_transform(y)`` maps predictions back: with the statistics of the y
    seen at fit when there was one, otherwise with those of the target columns, reading ``y`` as
    consecutive groups of one value per target column (one row per step, or step-major rows).
    The class has no ``fit_transform``: pipelines call ``fit(X, y)`` and then ``transform(X, y)``.
    """

    def __init__(self, feature_columns=None, target_columns=None):
        self.feature_columns = feature_columns
        self.target_columns = target_columns

    def _columns(self, n_columns):
        if self.feature_columns is None and self.target_columns is None:
            return list(range(n_columns))
        return list(dict.fromkeys(list(self.feature_columns or []) + list(self.target_columns or [])))

    @staticmethod
    def _stats(values):
        mean = np.nanmean(values, axis=0)
        scale = np.nanstd(values, axis=0)
        return mean, np.where(np.isfinite(scale) & (scale > 0), scale, 1.0)

    def fit(self, X, y=None):
        """Learn the scaling statistics of the selected columns of X and of y."""
        A = np.asarray(X)
        if A.ndim != 2:
            raise ValueError(f"X must be a 2-D array of rows by columns. Got an array of shape {A.shape} instead.")
        if A.shape[0] == 0:
            raise ValueError("XYScaler needs at least one row to learn its scaling. Got 0 rows.")
        columns = self._columns(A.shape[1])
        check_positions(columns, A.shape[1])
        mean, scale = self._stats(np.asarray(A[:, columns], dtype=float))
        y_mean = y_scale = None
        if y is not None:
            y_mean, y_scale = self._stats(np.asarray(y, dtype=float))
        # kept only once all of them are learnt: a refused refit leaves the last fit whole
        self.columns_, self.mean_, self.scale_, self.y_mean_, self.y_scale_ = columns, mean, scale, y_mean, y_scale
        return self

    def transform(self, X, y=None):
        """Return ``(X_scaled, y_scaled)``; X keeps its dtype and its unselected columns."""
        A = np.array(X, copy=True)
        if A.dtype.kind in "iub":
            A = A.astype(float)
        A[:, self.columns_] = (np.asarray(A[:, self.columns_], dtype=float) - self.mean_) / self.scale_
        if y is not None:
            if self.y_mean_ is None:
                raise ValueError("XYScaler was fitted without y; it cannot scale a y now. Pass y to fit.")
            y = (np.asarray(y, dtype=float) - self.y_mean_) / self.y_scale_
        return A, y

    def inverse_transform(self, y):
        """Map scaled predictions back to the original target scale (same shape as ``y``)."""
        values = np.asarray(y, dtype=float)
        if self.y_mean_ is not None:
            return values * self.y_scale_ + self.y_mean_
        targets = list(self.target_columns or self.columns_)
        positions = [self.columns_.index(c) for c in targets]
        mean, scale = self.mean_[positions], self.scale_[positions]
        flat = values.reshape(-1, len(targets))
        return (flat * scale + mean).reshape(values.shape)


class DataStationarizer(BaseEstimator):
    """Differences the feature columns that wander (a unit root) and keeps the stationary ones.

    A column wanders unless an augmented Dickey-Fuller test on its training values rejects a unit
    root at the 5 % level: the change of each value is regressed on the value before it (with a
    constant) and on the changes of the preceding rows, and the column is stationary when the
    coefficient of that value lies clearly below zero, pulling the column back to its level. The
    preceding changes let a smooth cycle (a daily or machine cycle, whose neighbouring rows differ
    little) count as the stationary column it is, and a random walk or a trend as wandering.
    Differencing a stationary column would turn each lasting change of it (a level shift, a fault
    that holds for many rows) into one step at its start and lose the rest.

    When any column is differenced, every column loses its first row (the output of ``transform``
    has one row fewer than its input); otherwise the data comes back unchanged. A column with
    missing values, a constant one or one too short for the test is kept as it is.

    Parameters
    ----------
    feature_columns, target_columns : list of int, default None
        Columns considered (None: all columns); the targets are considered among them.
    """

    def __init__(self, feature_columns=None, target_columns=None):
        self.feature_columns = feature_columns
        self.target_columns = target_columns

    @staticmethod
    def _as_2d(X):
        A = np.asarray(X, dtype=float)
        if A.ndim != 2:
            raise ValueError(f"X must be a 2-D array of rows by columns. Got an array of shape {A.shape} instead.")
        return A

    def fit(self, X, y=None):
        A = self._as_2d(X)
        if A.shape[0] < 3:
            raise ValueError(f"DataStationarizer needs at least 3 rows to fit. Got {A.shape[0]} instead.")
        considered = range(A.shape[1]) if self.feature_columns is None else self.feature_columns
        self.difference_columns_ = sorted({int(c) for c in considered if has_unit_root(A[:, c])})
        self.n_features_in_ = A.shape[1]
        return self

    def transform(self, X):
        A = self._as_2d(X)
        if A.shape[1] != self.n_features_in_:
            raise ValueError(f"X has {A.shape[1]} columns, but DataStationarizer was fitted on {self.n_features_in_}.")
        if not self.difference_columns_:
            return A.copy()
        out = A[1:].copy()
        cols = self.difference_columns_
        out[:, cols] = np.diff(A[:, cols], axis=0)
        return out

    def fit_transform(self, X, y=None):
        return self.fit(X).transform(X)


# Relative size below which the regression's residuals, and the level's pull, are rounding errors.
EXACT_FIT = 1e-9


def has_unit_root(values):
    """Whether an augmented Dickey-Fuller test keeps the unit root of ``values`` at the 5 % level.

    The regression of each change on a constant, the level before it and the preceding changes takes
    Schwert's number of them, ceil(12 (n / 100) ** (1 / 4)) (fewer on short series, and fewer where
    they repeat each other, as the changes of an exact cycle do); the level's t-statistic is held
    against MacKinnon's 5 % critical value for the regression's row count. A constant column, one
    with missing values or one too short for the regression has no unit root to show (False).
    """
    x = np.asarray(values, dtype=float)
    n = x.shape[0]
    if n < 6 or not np.all(np.isfinite(x)) or np.ptp(x) == 0:
        return False
    x = x - x.mean()  # the constant takes up the level; centred, the level does not swamp the changes
    changes = np.diff(x)
    for lags in range(min(int(np.ceil(12 * (n / 100) ** 0.25)), (n - 6) // 3), -1, -1):
        count = changes.shape[0] - lags  # changes[t] = x[t + 1] - x[t] follows the level x[t]
        design = np.empty((count, lags + 2))
        design[:, 0] = 1.0
        design[:, 1] = x[lags:n - 1]
        for k in range(1, lags + 1):
            design[:, 1 + k] = changes[lags - k:n - 1 - k]
        # the normal equations of the centred design lose nothing a test decision needs (its columns
        # lie far from each other, but for the repeating ones this check finds) and cost a fifth of a
        # decomposition of the design
        gram = design.T @ design
        sizes = np.sqrt(np.diag(gram))
        if not np.all(sizes > 0):
            continue
        shape = np.linalg.eigvalsh(gram / np.outer(sizes, sizes))
        if shape[0] > EXACT_FIT * shape[-1]:
            break
    else:
        return True
    target = changes[lags:]
    inverse = np.linalg.inv(gram)
    coefficients = inverse @ (design.T @ target)
    residuals = target - design @ coefficients
    variance = float(residuals @ residuals) / (count - design.shape[1])
    pull = coefficients[1]  # a share of the level per row, whatever the column's unit
    if not variance > EXACT_FIT ** 2 * float(target @ target) / count:
        # an exact recursion (a noise-free cycle or trend) leaves rounding errors only: stationary
        # when it clearly pulls back to its level
        return not pull < -EXACT_FIT
    return bool(pull / np.sqrt(variance * inverse[1, 1]) > -2.8621 - 2.738 / count - 8.36 / count ** 2)
