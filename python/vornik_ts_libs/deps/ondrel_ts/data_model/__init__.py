"""Data model of the component framework: the time-series kinds blocks accept."""

from vornik_ts_libs._lazy import import_serially

import_serially("numpy", "pandas")

from typing import Union

import numpy as np
import pandas as pd

from vornik_ts_libs.deps.plimb.data_structures import MultiTimeSeries, TimeSeries

__all__ = ["AnyTimeSeriesType"]

AnyTimeSeriesType = Union[TimeSeries, MultiTimeSeries, pd.DataFrame, pd.Series, np.ndarray]
