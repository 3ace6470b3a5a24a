"""Local outlier factor detector with positive anomaly scores for the rows it was fitted on."""

from vornik_ts_libs._lazy import import_serially

import_serially("numpy", "sklearn.neighbors")

import numpy as np
from sklearn.neighbors import LocalOutlierFactor

__all__ = ["ExtendedLocalOutlierFactor"]


class ExtendedLocalOutlierFactor(LocalOutlierFactor):
    """scikit-learn's ``LocalOutlierFactor`` (outlier-detection mode by default) with anomaly scores.

    Parameters are those of ``LocalOutlierFactor``. A neighbour count at or above the number of rows
    is reduced to the rows minus one, as the base class does, so searches over neighbour counts
    work on short series too.

    ``anomaly_score()`` gives the local outlier factor of each fitted row (the negated
    ``negative_outlier_factor_``): about 1 for inliers, larger for rows more isolated than their
    neighbours.
    """

    def anomaly_score(self, X=None):
        """Outlier factors of the fitted rows (``X`` None) or, in novelty mode, of the rows of ``X``."""
        if X is None:
            return -np.asarray(self.negative_outlier_factor_, dtype=float)
        return -np.asarray(self.score_samples(X), dtype=float)
