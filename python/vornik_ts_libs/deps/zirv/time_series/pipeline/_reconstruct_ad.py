"""Reconstruction-based anomaly detector: residuals of a model that maps rows back onto themselves."""

from vornik_ts_libs._lazy import import_serially

import_serially("numpy", "sklearn.base", "sklearn.pipeline")

import numpy as np
from sklearn.base import clone
from sklearn.pipeline import Pipeline

from vornik_ts_libs.deps.zirv.time_series.pipeline.pred_ad import PredAD

__all__ = ["ReconstructAD"]


class ReconstructAD(PredAD):
    """Scores the absolute reconstruction errors of a transformer pipeline, column by column.

    Parameters
    ----------
    steps : list of (str, transformer)
        Transformers applied in order; together they must offer ``inverse_transform`` (scaling
        followed by a principal-component projection, for instance). They are cloned when fitting.
    observation_window, scoring_method, scoring_threshold
        Scoring settings, as for ``PredAD``.

    A row's residual is ``|x - inverse_transform(transform(x))|``; scores, thresholds and labels are
    those of ``PredAD`` on these residuals.
    """

    def __init__(self, steps, observation_window=10, scoring_method="Chi-Square", scoring_threshold=10):
        self.steps = steps
        self.observation_window = observation_window
        self.scoring_method = scoring_method
        self.scoring_threshold = scoring_threshold

    def fit(self, X, y=None):
        """Fit the pipeline on the rows of ``X`` and keep its training residuals. ``y`` is not used."""
        if not self.steps:
            raise ValueError("ReconstructAD needs at least one (name, transformer) step. Got none.")
        A = self._check_X(X, reset=True)
        pipeline = Pipeline([(name, clone(step)) for name, step in self.steps]).fit(A)
        if not hasattr(pipeline, "inverse_transform"):
            raise ValueError("Every step of ReconstructAD must offer inverse_transform to reconstruct the rows.")
        self.pipeline_ = pipeline
        self.n_features_in_ = A.shape[1]
        self.training_error_ = self._residuals(A)
        return self

    def _error_reach(self):
        return 1  # a row is reconstructed from itself

    def _residuals(self, A):
        return np.abs(A - np.asarray(self.pipeline_.inverse_transform(self.pipeline_.transform(A)), dtype=float))

    def prediction_error(self, X, append_training_error=False):
        """Absolute reconstruction errors of the rows of ``X``, shape (rows, columns); with
        ``append_training_error`` the training residuals come first."""
        errors = self._residuals(self._check_X(X))
        if append_training_error:
            errors = np.vstack([self.training_error_, errors])
        return errors
