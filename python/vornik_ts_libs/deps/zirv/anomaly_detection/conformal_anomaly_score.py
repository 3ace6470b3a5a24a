"""Conformal threshold of a series of anomaly scores."""

from vornik_ts_libs._lazy import import_serially

import_serially("numpy")

import math

import numpy as np

__all__ = ["get_ad_threshold"]


def get_ad_threshold(input_series, prob=0.99):
    """Split-conformal threshold: the ceil((n + 1) * prob)-th smallest score (NaN ignored).

    A new score drawn like the given ones exceeds it with probability at most 1 - prob. When fewer
    than 1 / (1 - prob) - 1 scores are given no finite value has that guarantee and infinity is
    returned.
    """
    if isinstance(prob, bool) or not 0 < prob < 1:
        raise ValueError(f"prob must be a probability strictly between 0 and 1. Got {prob!r} instead.")
    values = np.asarray(input_series, dtype=float).ravel()
    values = np.sort(values[~np.isnan(values)])
    if values.size == 0:
        raise ValueError("input_series holds no score that is not NaN.")
    rank = math.ceil((values.size + 1) * prob)
    if rank > values.size:
        return np.float64(np.inf)
    return values[rank - 1]
