"""Distance-to-neighbours anomaly model."""

from vornik_ts_libs._lazy import import_serially

import_serially("numpy", "sklearn.base", "sklearn.neighbors", "sklearn.utils.validation")

import numpy as np
from sklearn.base import BaseEstimator, OutlierMixin
from sklearn.neighbors import NearestNeighbors
from sklearn.utils.validation import check_array, check_is_fitted

__all__ = ["NearestNeighborAnomalyModel"]


class NearestNeighborAnomalyModel(OutlierMixin, BaseEstimator):
    """Rows far from their nearest training rows are anomalous.

    The abnormality of a row is its mean distance to its ``n_neighbors`` nearest training rows (a
    training row is not counted as its own neighbour while fitting). Scores follow scikit-learn's
    outlier detectors: ``score_samples`` is the negated mean distance (higher is more normal),
    ``decision_function`` subtracts ``offset_``, the ``contamination`` quantile of the training
    scores, so that it is negative for outliers, and ``predict`` gives -1 for outliers and 1 for
    inliers. ``anomaly_score`` is the mean distance itself (higher is more anomalous).

    Parameters
    ----------
    n_neighbors : int, default 5
        Neighbours per row (reduced to the training rows minus one on short data).
    contamination : float, default 0.1
        Expected share of outliers in the training rows, in (0, 0.5].
    metric : str, default "euclidean"
        Distance of ``sklearn.neighbors.NearestNeighbors``.
    """

    def __init__(self, n_neighbors=5, contamination=0.1, metric="euclidean"):
        self.n_neighbors = n_neighbors
        self.contamination = contamination
        self.metric = metric

    def fit(self, X, y=None):
        """Index the rows of ``X`` and set ``offset_`` from their own scores. ``y`` is not used."""
        X = check_array(X)
        if not 0.0 < self.contamination <= 0.5:
            raise ValueError(f"contamination must be in (0, 0.5]. Got {self.contamination!r} instead.")
        if X.shape[0] < 2:
            raise ValueError(f"NearestNeighborAnomalyModel needs at least 2 rows to fit. Got {X.shape[0]} instead.")
        self.n_neighbors_ = max(1, min(int(self.n_neighbors), X.shape[0] - 1))
        self.index_ = NearestNeighbors(n_neighbors=self.n_neighbors_ + 1, metric=self.metric).fit(X)
        self.n_features_in_ = X.shape[1]
        distances, _ = self.index_.kneighbors(X)
        # the first neighbour of a training row is the row itself
        self.offset_ = np.percentile(-distances[:, 1:].mean(axis=1), 100.0 * self.contamination)
        return self

    def anomaly_score(self, X):
        """Mean distance of each row to its nearest training rows."""
        check_is_fitted(self, "index_")
        distances, _ = self.index_.kneighbors(check_array(X), n_neighbors=self.n_neighbors_)
        return distances.mean(axis=1)

    def score_samples(self, X):
        """Negated mean neighbour distance: higher for more normal rows."""
        return -self.anomaly_score(X)

    def decision_function(self, X):
        """``score_samples`` minus ``offset_``: negative for outliers."""
        return self.score_samples(X) - self.offset_

    def predict(self, X):
        """-1 for outliers, 1 for inliers."""
        return np.where(self.decision_function(X) < 0, -1, 1)
