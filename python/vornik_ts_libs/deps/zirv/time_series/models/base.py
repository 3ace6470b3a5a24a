"""Base classes of the time-series models."""


class StateSpaceEstimator:
    """Marker of models that take the whole series and do their own windowing.

    A pipeline that ends in such a model hands it the transformed series as it stands instead of
    windowed rows.
    """
