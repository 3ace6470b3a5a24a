"""Trend-outlier block: a drift that builds up over one random stretch of the target columns."""
from vornik_ts_libs._lazy import import_serially

import_serially("numpy")

import numpy as np

from vornik_ts_libs.deps.ondrel_ts.blocks.augmentors._base import Augmentor

__all__ = ["TrendOutlier"]


class TrendOutlier(Augmentor):
    """Adds a linear ramp up to ``magnitude`` column standard deviations over a stretch of
    ``length`` (share of the rows) of each target column, then drops back to the series."""

    def __init__(self, feature_columns=None, target_columns=None, random_state=None, length=0.1, magnitude=4.0):
        self.feature_columns = feature_columns
        self.target_columns = target_columns
        self.random_state = random_state
        self.length = length
        self.magnitude = magnitude

    def _seed(self):
        return self.random_state

    def _columns(self, x):
        if self.target_columns is not None:
            return list(self.target_columns)
        return super()._columns(x)

    def _perturb(self, values, scales, rng):
        n = values.shape[0]
        # every row of the stretch drifts, the last by the full magnitude (a ramp starting at 0 left a
        # stretch of one row, on series shorter than 15 rows, unchanged), and the stretch fits the series
        span = min(n, max(1, int(round(self.length * n))))
        start = int(rng.integers(0, n - span + 1))
        ramp = np.zeros(n)
        ramp[start:start + span] = np.arange(1, span + 1) / span
        return values + ramp[:, None] * self.magnitude * scales * rng.choice([-1.0, 1.0])
