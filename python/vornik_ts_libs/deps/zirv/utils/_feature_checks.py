"""Input check shared by the plain-Python steps of the search graphs."""

from vornik_ts_libs._lazy import import_serially

import_serially("numpy")

import numpy as np

__all__ = ["check_features"]


def check_features(estimator, X, reset):
    """``X`` as a 2-D float array; records ``n_features_in_`` when ``reset``, else checks it."""
    X = np.asarray(X, dtype=np.float64)
    if X.ndim != 2 or X.shape[0] == 0:
        raise ValueError(f"Expected a 2-D array with at least one row. Got an array of shape {X.shape} instead.")
    if reset:
        estimator.n_features_in_ = X.shape[1]
    elif X.shape[1] != estimator.n_features_in_:
        raise ValueError(f"X has {X.shape[1]} features, but {type(estimator).__name__} is expecting "
                         f"{estimator.n_features_in_} features as input.")
    return X
