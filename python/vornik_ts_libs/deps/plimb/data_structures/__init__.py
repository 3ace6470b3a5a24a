"""Data structures of the time-series library."""

from vornik_ts_libs.deps.plimb.data_structures.series import MultiTimeSeries, Observation, TimeSeries

__all__ = ["MultiTimeSeries", "Observation", "TimeSeries"]
