"""The pass-through step that optional search stages start with."""

from vornik_ts_libs._lazy import import_serially

import_serially("sklearn.base")

from sklearn.base import BaseEstimator, TransformerMixin

__all__ = ["NoOp"]


class NoOp(BaseEstimator, TransformerMixin):
    """Step that leaves its input as it is, so a pipeline can skip a stage.

    Examples
    --------
    >>> NoOp().fit_transform([[1, 2], [3, 4]])
    [[1, 2], [3, 4]]
    """

    def fit(self, X, y=None):
        """Return the step; it learns nothing."""
        return self

    def transform(self, X):
        """Return ``X`` itself, not a copy."""
        return X

    def fit_transform(self, X, y=None, **fit_params):
        """Return ``X`` itself, not a copy."""
        return X

    def __sklearn_is_fitted__(self):
        """Always fitted: the step keeps no state, so scikit-learn's fitted check passes before fit too."""
        return True
