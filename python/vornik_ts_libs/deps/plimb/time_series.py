"""Builds plimb time series from frames or arrays."""
from vornik_ts_libs.deps.plimb.data_structures.time_series.TimeSeries import TimeSeries


def time_series(data, ts_column=None, columns=None):
    """A `TimeSeries` from a frame (its `ts_column`, if given, holds the time stamps) or an array."""
    import pandas as pd

    if isinstance(data, TimeSeries):
        return data
    if isinstance(data, pd.DataFrame) and ts_column is not None:
        values = data.drop(columns=[ts_column])
        return TimeSeries(values, timestamps=data[ts_column].to_numpy(), columns=columns)
    return TimeSeries(data, columns=columns)
