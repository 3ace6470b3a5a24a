"""Forecaster blocks."""

__all__ = ["ForecasterBase"]


class ForecasterBase:
    """Marks a block as a forecaster: a regressor over the rows of a series."""

    _estimator_type = "regressor"
