"""Pipeline base for series steps."""

from vornik_ts_libs._lazy import import_serially

import_serially("sklearn.pipeline")

from sklearn.pipeline import Pipeline

__all__ = ["VornikSeriesPipeline"]


class VornikSeriesPipeline(Pipeline):
    """A scikit-learn ``Pipeline`` for series data; behaves exactly like its base."""
