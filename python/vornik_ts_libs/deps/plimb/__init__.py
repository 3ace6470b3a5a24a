"""The time-series library: series data structures and the functions over them."""

from vornik_ts_libs.deps.plimb import data_structures, functions

__all__ = ["data_structures", "functions"]
