"""Column-adding step of the pipeline forecaster."""

from vornik_ts_libs._lazy import import_serially

import_serially("numpy", "sklearn.base")

import numpy as np
from sklearn.base import BaseEstimator, clone

__all__ = ["TSColumnTransformer"]


class TSColumnTransformer(BaseEstimator):
    """Apply transformers to column subsets and append their outputs to the series.

    Like scikit-learn's ``FeatureUnion``, the output may have more (or, with ``remainder="drop"``,
    fewer) columns than the input. The new columns come last, so existing column indices stay valid.

    Parameters
    ----------
    transformers : list of (name, transformer, columns)
        Each transformer is cloned, fitted on ``X[:, columns]`` and its ``transform`` output (the first
        item when it returns a pair) appended as columns.
    remainder : {"passthrough", "drop"}, default "passthrough"
        Keep all input columns first ("passthrough") or return only the appended outputs ("drop").

    ``fit_transform(X, y)`` and ``transform(X)`` return the new X alone; y passes through unchanged.
    """

    def __init__(self, transformers=(), remainder="passthrough"):
        self.transformers = transformers
        self.remainder = remainder

    def _check_remainder(self):
        if self.remainder not in ("passthrough", "drop"):
            raise ValueError(f"remainder must be 'passthrough' or 'drop'. Got {self.remainder!r} instead.")

    def fit(self, X, y=None):
        """Fit a clone of every transformer on its columns."""
        self._check_remainder()
        A = np.asarray(X)
        self.transformers_ = [(name, clone(t).fit(A[:, list(cols)], y), list(cols))
                              for name, t, cols in self.transformers]
        return self

    def transform(self, X):
        """Return X with the transformer outputs appended (or the outputs alone)."""
        A = np.asarray(X)
        outputs = []
        for _, t, cols in self.transformers_:
            out = t.transform(A[:, cols])
            out = out[0] if isinstance(out, tuple) else out
            out = np.asarray(out)
            outputs.append(out.reshape(A.shape[0], -1))
        blocks = ([A] if self.remainder == "passthrough" else []) + outputs
        if not blocks:
            return np.empty((A.shape[0], 0))
        return np.hstack(blocks)

    def fit_transform(self, X, y=None):
        """``fit(X, y)`` then ``transform(X)``."""
        return self.fit(X, y).transform(X)
