"""Shared column handling of the augmentor blocks."""
from vornik_ts_libs._lazy import import_serially

import_serially("numpy", "pandas", "sklearn.base", "sklearn.utils.validation")

import numpy as np
import pandas as pd
from sklearn.base import BaseEstimator
from sklearn.utils.validation import check_is_fitted

from vornik_ts_libs.utils._positions import check_positions


class Augmentor(BaseEstimator):
    """Base of the augmentor blocks: ``fit`` learns each column's scale, ``transform`` returns a
    perturbed copy of the same kind as its input (a data frame addressed by column labels, an array
    by positions). ``_perturb(values, scales, rng)`` of a subclass works on the selected columns."""

    def _columns(self, x):
        columns = self.feature_columns if self.feature_columns is not None else (
            list(x.columns) if isinstance(x, pd.DataFrame) else list(range(np.asarray(x).shape[1])))
        return list(columns)

    @staticmethod
    def _values(x, columns):
        if isinstance(x, pd.DataFrame):
            return x[columns].to_numpy(dtype=float)
        values = np.asarray(x, dtype=float)
        if values.ndim != 2:
            raise ValueError(f"x must be a data frame or a 2-D array. Got an array of shape {values.shape} instead.")
        check_positions(columns, values.shape[1])
        return values[:, columns]

    def fit(self, x, y=None):
        values = self._values(x, self._columns(x))
        scales = np.nanstd(values, axis=0)
        self.scales_ = np.where(np.isfinite(scales) & (scales > 0), scales, 1.0)
        return self

    def _rng(self):
        return np.random.default_rng(self._seed())

    def transform(self, x):
        check_is_fitted(self, "scales_")
        columns = self._columns(x)
        perturbed = self._perturb(self._values(x, columns), self.scales_, self._rng())
        if isinstance(x, pd.DataFrame):
            out = x.copy()
            out[columns] = perturbed
            return out
        out = np.array(x, dtype=float, copy=True)
        out[:, columns] = perturbed
        return out
