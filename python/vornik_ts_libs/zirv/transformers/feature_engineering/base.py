"""Base class of window steps whose targets are rescaled and must be mapped back after prediction."""

from vornik_ts_libs._lazy import import_serially

import_serially("numpy", "sklearn.base")

import numpy as np
from sklearn.base import BaseEstimator

__all__ = ["TargetTransformer"]


class TargetTransformer(BaseEstimator):
    """A window step that changes the scale of the targets it produces.

    Estimators recognise these steps by type: after the final estimator has predicted on the rows
    the step produced, they call :meth:`inverse_transform` on the predictions to get values in the
    scale of the original target columns.

    The base class itself leaves both X and y as they are: ``transform(X, y)`` returns ``(X, y)``
    and ``inverse_transform`` returns a float copy of its argument. Subclasses override both.
    """

    def fit(self, X, y=None):
        """Return the step itself; the base class learns nothing."""
        return self

    def transform(self, X, y=None):
        """Return ``(X, y)`` unchanged."""
        return X, y

    def fit_transform(self, X, y=None):
        """``fit(X, y)`` followed by ``transform(X, y)``."""
        return self.fit(X, y).transform(X, y)

    def inverse_transform(self, y):
        """Return ``y`` in target scale: a float copy with the same shape (identity here)."""
        return np.array(y, dtype=float, copy=True)
