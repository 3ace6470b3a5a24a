"""Random partition forest: rows that random axis-parallel cuts isolate early are anomalous."""

from vornik_ts_libs._lazy import import_serially

import_serially("numpy", "sklearn.base", "sklearn.utils.validation")

import numbers

import numpy as np
from sklearn.base import BaseEstimator
from sklearn.utils.validation import assert_all_finite, check_is_fitted

from vornik_ts_libs.deps.zirv.anomaly_detection._rows import as_rows

__all__ = ["RandomPartitionForest"]


def _average_path(n):
    """Expected depth of an unsuccessful search in a random binary tree of n points (c(n))."""
    n = np.asarray(n, dtype=float)
    out = np.zeros_like(n)
    big = n > 2
    out[n == 2] = 1.0
    out[big] = 2.0 * (np.log(n[big] - 1.0) + np.euler_gamma) - 2.0 * (n[big] - 1.0) / n[big]
    return out


def _grow(A, depth, limit, rng):
    """A tree as nested tuples: ("leaf", size) or ("node", feature, cut, left, right)."""
    n = A.shape[0]
    if depth >= limit or n <= 1:
        return ("leaf", n)
    spans = A.max(axis=0) - A.min(axis=0)
    candidates = np.flatnonzero(spans > 0)
    if candidates.size == 0:
        return ("leaf", n)
    feature = int(rng.choice(candidates))
    low, high = A[:, feature].min(), A[:, feature].max()
    cut = rng.uniform(low, high)
    left = A[:, feature] < cut
    return ("node", feature, cut, _grow(A[left], depth + 1, limit, rng), _grow(A[~left], depth + 1, limit, rng))


def _path_lengths(tree, A, rows, depth, out):
    if tree[0] == "leaf":
        out[rows] = depth + _average_path(np.array([tree[1]]))[0]
        return
    _, feature, cut, left, right = tree
    goes_left = A[rows, feature] < cut
    _path_lengths(left, A, rows[goes_left], depth + 1, out)
    _path_lengths(right, A, rows[~goes_left], depth + 1, out)


class RandomPartitionForest(BaseEstimator):
    """Forest of random partition trees grown on row subsamples.

    Parameters
    ----------
    n_estimators : int, default 100
        Number of trees.
    max_samples : int, default 256
        Rows per tree (all rows when there are fewer).
    contamination : float, default 0.1
        Share of the training rows labelled anomalous; sets ``threshold_``.
    random_state : int or None, default None
        Seed of the subsampling and the cuts.

    The anomaly score is ``2 ** (-E[h(x)] / c(max_samples))`` for the mean depth ``E[h(x)]`` at which
    the trees isolate a row: near 1 for rows isolated early, below 0.5 for ordinary rows.
    """

    def __init__(self, n_estimators=100, max_samples=256, contamination=0.1, random_state=None):
        self.n_estimators = n_estimators
        self.max_samples = max_samples
        self.contamination = contamination
        self.random_state = random_state

    def _check_X(self, X, fitted=True):
        # a missing value would be sent down one side of every cut on its column, and an infinite one
        # leaves no span to draw a cut from: both are refused, as an array model refuses them
        A = as_rows(X, self if fitted else None)
        assert_all_finite(A, input_name="X")
        return A

    def fit(self, X, y=None):
        """Grow the trees on subsamples of the rows of ``X``. ``y`` is not used."""
        for name in ("n_estimators", "max_samples"):
            value = getattr(self, name)
            if isinstance(value, bool) or not isinstance(value, numbers.Integral) or value < 1:
                raise ValueError(f"{name} must be a positive integer. Got {value!r} instead.")
        if not 0.0 < self.contamination < 0.5:
            raise ValueError(f"contamination must lie in (0, 0.5). Got {self.contamination!r} instead.")
        A = self._check_X(X, fitted=False)
        if A.shape[0] < 2:
            raise ValueError(f"RandomPartitionForest needs at least 2 training rows. Got {A.shape[0]}.")
        rng = np.random.default_rng(self.random_state)
        psi = min(int(self.max_samples), A.shape[0])
        limit = int(np.ceil(np.log2(max(psi, 2))))
        self.estimators_ = [_grow(A[rng.choice(A.shape[0], psi, replace=False)], 0, limit, rng)
                            for _ in range(int(self.n_estimators))]
        self.max_samples_ = psi
        self.n_features_in_ = A.shape[1]
        self.threshold_ = float(np.quantile(self._scores(A), 1.0 - self.contamination))
        return self

    def _scores(self, A):
        depths = np.zeros(A.shape[0])
        out = np.empty(A.shape[0])
        rows = np.arange(A.shape[0])
        for tree in self.estimators_:
            _path_lengths(tree, A, rows, 0, out)
            depths += out
        mean_depth = depths / len(self.estimators_)
        return 2.0 ** (-mean_depth / _average_path(np.array([self.max_samples_]))[0])

    def anomaly_score(self, X):
        """One score per row in (0, 1], larger for a row that is easier to isolate."""
        check_is_fitted(self, "estimators_")
        return self._scores(self._check_X(X))

    def decision_function(self, X):
        """Same values as ``anomaly_score``."""
        return self.anomaly_score(X)

    def predict(self, X):
        """-1 for a row whose score exceeds ``threshold_``, 1 otherwise."""
        return np.where(self.anomaly_score(X) > self.threshold_, -1, 1)
