"""Conversions between caller data (arrays, frames) and the time-series library's series objects."""

from vornik_ts_libs._lazy import import_serially

import_serially("numpy", "pandas")

import enum

import numpy as np
import pandas as pd

from vornik_ts_libs.deps.plimb.data_structures import MultiTimeSeries, TimeSeries

__all__ = ["TimeSeriesType", "to_plimb", "from_plimb", "describe_source"]


class TimeSeriesType(enum.Enum):
    """How many series a wrapped estimator takes at once."""

    SINGLE = "single"
    MULTI = "multi"


def to_plimb(data):
    """A ``TimeSeries`` (one value column) or ``MultiTimeSeries`` (one member per column) from ``data``.

    Series objects pass through; a mapping gives one member per key; a frame's index gives the
    time ticks, its column labels the member keys; an array's columns are keyed 0 .. k-1.
    """
    if isinstance(data, (TimeSeries, MultiTimeSeries)):
        return data
    if isinstance(data, dict):
        return MultiTimeSeries(data)
    if isinstance(data, pd.Series):
        return TimeSeries(data.to_numpy(dtype=float), data.index.to_numpy())
    if isinstance(data, pd.DataFrame):
        ticks = data.index.to_numpy()
        if data.shape[1] == 1:
            return TimeSeries(data.iloc[:, 0].to_numpy(dtype=float), ticks)
        return MultiTimeSeries({col: TimeSeries(data[col].to_numpy(dtype=float), ticks) for col in data.columns})
    array = np.asarray(data, dtype=float)
    if array.ndim == 1 or (array.ndim == 2 and array.shape[1] == 1):
        return TimeSeries(array.reshape(-1))
    if array.ndim == 2:
        return MultiTimeSeries({j: TimeSeries(array[:, j]) for j in range(array.shape[1])})
    raise ValueError(f"Time-series data must be 1- or 2-dimensional. Got an array of shape {array.shape} instead.")


def _series_values(series):
    return series.values


def from_plimb(result, like=None):
    """``result`` (a series object) in the layout of ``like`` (the caller's input), shape kept.

    Without ``like``, or when ``result`` is not a series object, ``result`` is returned unchanged.
    """
    if like is None or not isinstance(result, (TimeSeries, MultiTimeSeries)):
        return result
    if isinstance(like, (TimeSeries, MultiTimeSeries)):
        return result
    if isinstance(result, TimeSeries):
        values = result.values
        if isinstance(like, pd.Series):
            return pd.Series(values, index=like.index, name=like.name)
        if isinstance(like, pd.DataFrame):
            return pd.DataFrame({like.columns[0]: values}, index=like.index)
        return values.reshape(np.shape(like))
    members = result.materialize()
    if isinstance(like, pd.DataFrame):
        return pd.DataFrame({key: _series_values(s) for key, s in members.items()}, index=like.index)
    if isinstance(like, dict):
        return {key: _series_values(s) for key, s in members.items()}
    return np.column_stack([_series_values(s) for s in members.values()]) if members else np.asarray(like, dtype=float)


def describe_source(data):
    """What a block was trained on: the input's kind and, for frames, its column labels."""
    columns = list(data.columns) if isinstance(data, pd.DataFrame) else None
    return {"kind": type(data).__name__, "columns": columns}
