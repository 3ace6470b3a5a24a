"""Anomaly-detection workflows: detectors built from steps and scored by their residuals."""

from vornik_ts_libs.deps.ondrel_ts.blocks.sklearn_mixins import SKLearnPredictorMixin
from vornik_ts_libs.deps.ondrel_ts.workflows.sklearn_mixins import SKLearnWorkflowMixin

__all__ = ["SKLearnAnomalyDetectorWorkflowMixin", "ZIRVAnomalyMixin"]


class SKLearnAnomalyDetectorWorkflowMixin(SKLearnWorkflowMixin, SKLearnPredictorMixin):
    """A detector workflow whose steps are (name, estimator) pairs."""

    @classmethod
    def _unwrap_steps(cls, steps):
        return [(name, cls._unwrap_object(obj)) for name, obj in steps]


class ZIRVAnomalyMixin:
    """Scores, thresholds and scoring settings of a fitted residual-based detector."""

    def predict(self, X=None, **kwargs):
        """The wrapped detector's labels (-1 anomaly, 1 normal); ``X`` None labels the training rows."""
        return self._fitted().predict(None if X is None else self._to_internal(X), **kwargs)

    def anomaly_score(self, X=None, **kwargs):
        """The wrapped detector's anomaly scores (``X`` None scores the training rows)."""
        return self._fitted().anomaly_score(None if X is None else self._to_internal(X), **kwargs)

    def prediction_error(self, X, **kwargs):
        """The wrapped detector's residuals for ``X``."""
        return self._fitted().prediction_error(self._to_internal(X), **kwargs)

    def set_anomaly_scoring_params(self, **params):
        """Change scoring settings on the block and on the fitted detector; returns the block."""
        model, before = self.__dict__.get("model_"), self._params
        # the detector reads None as "keep": so does the block
        self.set_params(**{name: value for name, value in params.items() if value is not None})
        try:
            # the detector checks the settings (a detector built from the block's, when none is fitted)
            (self._build() if model is None else model).set_anomaly_scoring_params(**params)
        except Exception:
            self.__dict__["_params"] = before  # refused: the block keeps the settings its detector has
            raise
        return self
