"""Relationship model: how far each target lies from what the other features imply."""
from vornik_ts_libs._lazy import import_serially

import_serially("numpy", "scipy.special", "sklearn.base", "sklearn.mixture", "sklearn.utils.validation")

import numpy as np
from scipy.special import logsumexp
from sklearn.base import BaseEstimator, OutlierMixin
from sklearn.mixture import GaussianMixture
from sklearn.utils.validation import check_array, check_is_fitted

__all__ = ["GaussianMixtureRelationship"]


class GaussianMixtureRelationship(OutlierMixin, BaseEstimator):
    """Gaussian mixture of the joint rows; a row's error is the L1 distance of its targets from their
    conditional expectation given the other columns.

    With the mixture's components k (weight w_k, mean mu_k, covariance S_k) and the columns split into
    targets T and the others O, the expectation is sum_k r_k(x_O) (mu_kT + S_kTO S_kOO^-1 (x_O - mu_kO)),
    r_k the components' responsibilities for x_O. A row whose targets break the relationship the
    training rows followed gets a large error even when each value is usual on its own. With no other
    column the expectation is the mixture mean.

    Parameters
    ----------
    target_columns : list of int, default None
        Target positions among the columns the model sees (None: every column is a target).
    n_components : int, default 3
        Mixture components (reduced on short data).
    """

    def __init__(self, target_columns=None, n_components=3, random_state=42):
        self.target_columns = target_columns
        self.n_components = n_components
        self.random_state = random_state

    def _split(self, n_columns):
        targets = list(range(n_columns)) if self.target_columns is None else list(self.target_columns)
        bad = [t for t in targets if not 0 <= t < n_columns]
        if bad:
            raise ValueError(f"target_columns {bad} are outside the {n_columns} columns the model sees.")
        others = [c for c in range(n_columns) if c not in targets]
        return targets, others

    def fit(self, X, y=None):
        X = check_array(X)
        spread = X.std(axis=0)
        scale = np.where(spread > 0, spread, 1.0)
        center = X.mean(axis=0)
        components = max(1, min(int(self.n_components), X.shape[0] // 10))
        mixture = GaussianMixture(components, covariance_type="full", reg_covar=1e-4,
                                  random_state=self.random_state).fit((X - center) / scale)
        # kept only once the mixture is fitted: a refused refit leaves the last fit whole
        self.scale_, self.center_, self.mixture_ = scale, center, mixture
        self.n_features_in_ = X.shape[1]
        return self

    def anomaly_score(self, X):
        """L1 distance of each row's targets from their conditional expectation (standardised units)."""
        check_is_fitted(self, "mixture_")
        X = check_array(X)
        if X.shape[1] != self.n_features_in_:
            raise ValueError(f"X has {X.shape[1]} columns, but {type(self).__name__} was fitted on "
                             f"{self.n_features_in_} columns.")
        Z = (X - self.center_) / self.scale_
        targets, others = self._split(Z.shape[1])
        gm = self.mixture_
        if not others:
            expected = np.broadcast_to(gm.weights_ @ gm.means_[:, targets], (Z.shape[0], len(targets)))
            return np.abs(Z[:, targets] - expected).sum(axis=1)
        log_resp = np.empty((Z.shape[0], len(gm.weights_)))
        conditional = np.empty((len(gm.weights_), Z.shape[0], len(targets)))
        for k, (w, mu, cov) in enumerate(zip(gm.weights_, gm.means_, gm.covariances_)):
            S_oo = cov[np.ix_(others, others)]
            S_to = cov[np.ix_(targets, others)]
            delta = Z[:, others] - mu[others]
            solved = np.linalg.solve(S_oo, delta.T).T
            conditional[k] = mu[targets] + solved @ S_to.T
            _, logdet = np.linalg.slogdet(S_oo)
            log_resp[:, k] = np.log(w) - 0.5 * (np.einsum("ij,ij->i", delta, solved) + logdet)
        resp = np.exp(log_resp - logsumexp(log_resp, axis=1, keepdims=True))
        expected = np.einsum("ik,kit->it", resp, conditional)
        return np.abs(Z[:, targets] - expected).sum(axis=1)
