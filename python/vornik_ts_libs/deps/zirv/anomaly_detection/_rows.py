"""Input check shared by the row-wise detectors."""

from vornik_ts_libs._lazy import import_serially

import_serially("numpy")

import numpy as np

__all__ = ["as_rows"]


def as_rows(X, estimator):
    """``X`` as a float table of rows (1-D input is one column), with the column count the fitted
    ``estimator`` saw (its ``n_features_in_``, when set; None while fitting checks no count)."""
    A = np.asarray(X, dtype=float)
    if A.ndim == 1:
        A = A.reshape(-1, 1)
    if A.ndim != 2:
        raise ValueError(f"X must be a 2-D array of rows by columns. Got an array of shape {A.shape} instead.")
    fitted = getattr(estimator, "n_features_in_", None)
    if fitted is not None and A.shape[1] != fitted:
        raise ValueError(f"X has {A.shape[1]} columns, but {type(estimator).__name__} was fitted on {fitted} columns.")
    return A
