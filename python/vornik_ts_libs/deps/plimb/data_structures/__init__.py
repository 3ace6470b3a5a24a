"""Data structures of the time-series library."""

from vornik_ts_libs._lazy import lazy_attributes

__all__ = ["MultiTimeSeries", "Observation", "TimeSeries"]
__getattr__, __dir__ = lazy_attributes(__name__, dict.fromkeys(__all__, "series"))
