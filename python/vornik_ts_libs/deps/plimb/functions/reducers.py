"""Reducers: functions of a whole series' values to one number."""

from vornik_ts_libs._lazy import import_serially

import_serially("numpy")

import numpy as np

__all__ = ["Reducer", "average", "standard_deviation"]


class Reducer:
    """A named reduction of a value array; NaN for a series without values."""

    def __init__(self, name, func):
        self.name = name
        self._func = func

    def __call__(self, values):
        values = np.asarray(values, dtype=float)
        if values.size == 0:
            return float("nan")
        return float(self._func(values))

    def __repr__(self):
        return f"Reducer({self.name!r})"


def average():
    """Reducer to the arithmetic mean."""
    return Reducer("average", np.mean)


def standard_deviation():
    """Reducer to the population standard deviation (divisor n), as numpy's ``std`` gives it."""
    return Reducer("standard_deviation", np.std)
