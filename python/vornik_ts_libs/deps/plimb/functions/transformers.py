"""Value transforms of series."""

from vornik_ts_libs._lazy import import_serially

import_serially("numpy")

import numpy as np

from vornik_ts_libs.deps.plimb.data_structures import MultiTimeSeries, TimeSeries

__all__ = ["z_score"]


def z_score(timeseries, mean, sd):
    """``(value - mean) / sd`` for every observation of a series or of every member of a group.

    A standard deviation of 0 (a constant training series) scales by 1, so values are centred
    rather than turned into infinities.
    """
    mean = float(mean)
    sd = float(sd)
    scale = 1.0 if sd == 0.0 else sd

    def transform(values):
        return (np.asarray(values, dtype=float) - mean) / scale

    if isinstance(timeseries, TimeSeries):
        return timeseries.map_values(transform)
    if isinstance(timeseries, MultiTimeSeries):
        return timeseries.map_series(lambda series: series.map_values(transform))
    raise TypeError(f"z_score takes a TimeSeries or a MultiTimeSeries. Got {type(timeseries).__name__} instead.")
