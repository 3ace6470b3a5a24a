"""Groups of plimb time series, one per key."""
from vornik_ts_libs.deps.plimb.time_series import time_series


def multi_time_series(frame, key_column, ts_column=None):
    """One `TimeSeries` per value of `key_column`, in order of first appearance."""
    return {key: time_series(group.drop(columns=[key_column]), ts_column=ts_column)
            for key, group in frame.groupby(key_column, sort=False)}
