"""Model-selection helpers of the toolkit that wrap an estimator class."""

from vornik_ts_libs.deps.ondrel_ts.blocks.sklearn_mixins import (
    SKLearnEstimatorMixin,
    SKLearnPredictorMixin,
    SKLearnTransformerMixin,
)

__all__ = ["CrossValidator"]


class CrossValidator(SKLearnEstimatorMixin, SKLearnPredictorMixin, SKLearnTransformerMixin):
    """A model-selection helper driving the class in ``_WRAPPED_CLASS`` (rows screened before
    cross-validation: ``predict`` labels them, ``transform`` keeps the usable ones)."""
