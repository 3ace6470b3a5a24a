"""Pipeline base for series steps."""

from sklearn.pipeline import Pipeline

__all__ = ["VornikSeriesPipeline"]


class VornikSeriesPipeline(Pipeline):
    """A scikit-learn ``Pipeline`` for series data; behaves exactly like its base."""
