"""Univariate series of observations (time tick, value), and keyed groups of them."""

from vornik_ts_libs._lazy import import_serially

import_serially("numpy")

from collections.abc import Mapping
from typing import Any, NamedTuple

import numpy as np

__all__ = ["Observation", "TimeSeries", "MultiTimeSeries"]


class Observation(NamedTuple):
    """One point of a series."""

    time_tick: Any
    value: float


class TimeSeries:
    """A univariate series: float values in time order, each with a time tick.

    Parameters
    ----------
    values : array-like of shape (n,) or (n, 1)
        The observed values.
    time_ticks : array-like of shape (n,), optional
        Ticks of the observations; 0 .. n-1 when omitted.
    """

    def __init__(self, values, time_ticks=None):
        array = np.asarray(values, dtype=float)
        if array.ndim == 2 and array.shape[1] == 1:
            array = array[:, 0]
        if array.ndim != 1:
            raise ValueError(f"A TimeSeries holds one value per time tick. Got values of shape {array.shape} instead.")
        ticks = np.arange(array.shape[0]) if time_ticks is None else np.asarray(time_ticks)
        if ticks.shape != array.shape:
            raise ValueError(f"There must be one time tick per value: {array.shape[0]} values, {ticks.size} time ticks.")
        self._values = array.copy()
        self._ticks = ticks.copy()

    @property
    def values(self):
        return self._values.copy()

    @property
    def time_ticks(self):
        return self._ticks.copy()

    def __len__(self):
        return self._values.shape[0]

    def __iter__(self):
        for tick, value in zip(self._ticks.tolist(), self._values.tolist()):
            yield Observation(tick, value)

    def __repr__(self):
        return f"TimeSeries({len(self)} observations)"

    def reduce(self, reducer):
        """Apply ``reducer`` (from :mod:`plimb.functions.reducers`) to all values; returns its result."""
        return reducer(self._values)

    def map_values(self, func):
        """A new series with ``func`` applied to the value array, time ticks kept."""
        return TimeSeries(func(self._values), self._ticks)


class MultiTimeSeries:
    """Several univariate series, each under a key.

    Parameters
    ----------
    series : mapping of key to TimeSeries or array-like
        The member series, in the mapping's order.
    """

    def __init__(self, series):
        if not isinstance(series, Mapping):
            raise TypeError(f"A MultiTimeSeries is built from a mapping of key to series. Got {type(series).__name__} instead.")
        self._series = {key: value if isinstance(value, TimeSeries) else TimeSeries(value)
                        for key, value in series.items()}

    def __len__(self):
        return len(self._series)

    def keys(self):
        return list(self._series)

    def __repr__(self):
        return f"MultiTimeSeries({len(self)} series)"

    def materialize(self):
        """A new dict of key to series, in order."""
        return dict(self._series)

    def map_series(self, func):
        """A new group with ``func`` applied to every member series."""
        return MultiTimeSeries({key: func(value) for key, value in self._series.items()})
