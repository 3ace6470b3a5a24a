"""Time series of the plimb library: time stamps and one value column per variable."""
from vornik_ts_libs._lazy import import_serially

import_serially("numpy", "pandas")

import numpy as np
import pandas as pd


class TimeSeries:
    """A multivariate series of values indexed by time stamps.

    Parameters
    ----------
    values : pandas.DataFrame or array-like of shape (n_times, n_variables)
        One column per variable.
    timestamps : array-like of length n_times, optional
        Time stamps of the rows; the frame's index (or 0 .. n_times-1 for arrays) when omitted.
    columns : list, optional
        Variable names for array-like values.
    """

    def __init__(self, values, timestamps=None, columns=None):
        if isinstance(values, pd.DataFrame):
            frame = values.copy()
            if columns is not None:
                frame.columns = list(columns)
            if timestamps is None:
                timestamps = frame.index
        else:
            array = np.asarray(values)
            if array.ndim == 1:
                array = array.reshape(-1, 1)
            if array.ndim != 2:
                raise ValueError(f"The values must be 1- or 2-dimensional. Got {array.ndim} dimensions instead.")
            frame = pd.DataFrame(array, columns=columns)
            if timestamps is None:
                timestamps = np.arange(len(frame))
        timestamps = pd.Index(timestamps)
        if len(timestamps) != len(frame):
            raise ValueError(f"There must be one time stamp per row: {len(frame)} rows, {len(timestamps)} time stamps.")
        if "timestamp" in frame.columns:
            raise ValueError("A variable cannot be named 'timestamp': that label holds the time stamps in to_df().")
        frame.index = pd.RangeIndex(len(frame))
        self._values = frame
        self._timestamps = timestamps

    @property
    def columns(self):
        return list(self._values.columns)

    @property
    def timestamps(self):
        return self._timestamps

    def __len__(self):
        return len(self._values)

    def to_df(self, ts_column="timestamp"):
        """The series as a frame: the time stamps in column `ts_column`, then one column per variable."""
        frame = self._values.copy()
        frame.insert(0, ts_column, np.asarray(self._timestamps))
        return frame
