"""Missing-value interpolator of the forecasting library (a pipeline transformer step)."""

from vornik_ts_libs._lazy import import_serially

import_serially("numpy", "sklearn.base")

import numpy as np
from sklearn.base import BaseEstimator, TransformerMixin

from vornik_ts_libs.kevrast._columns import as_2d_float, resolve_columns
from vornik_ts_libs.transforms.imputers import VornikTSImputer

__all__ = ["KevRastInterpolator"]

# The library's interpolation kinds and the gap-filling method of the package imputer behind each.
_METHODS = {"linear": "linear", "previous": "previous", "ffill": "previous", "next": "next", "bfill": "next",
            "mean": "mean"}


class KevRastInterpolator(BaseEstimator, TransformerMixin):
    """Fill missing values (NaN) of the input columns of a series.

    Parameters
    ----------
    interpolator_type : {"linear", "previous", "ffill", "next", "bfill", "mean"}, default "linear"
        How a gap is filled: between its neighbours, from the value before, from the value after, or
        with the column mean learnt at fit.
    ts_icol_loc : int or list of int, default -1
        Columns to fill; -1 means every column.
    ts_ocol_loc : int or list of int, default -1
        Columns that receive the filled values, one per input column; -1 means the input columns
        themselves. Other columns pass through unchanged.
    debug : bool, default False
        Accepted for the library's common settings; not used.
    lookback_win, prediction_horizon : default 3 and 1
        The forecaster's settings, accepted so that one set of component settings serves both steps of
        a pipeline; not used.
    """

    def __init__(self, interpolator_type="linear", ts_icol_loc=-1, ts_ocol_loc=-1, debug=False, lookback_win=3,
                 prediction_horizon=1):
        self.interpolator_type = interpolator_type
        self.ts_icol_loc = ts_icol_loc
        self.ts_ocol_loc = ts_ocol_loc
        self.debug = debug
        self.lookback_win = lookback_win
        self.prediction_horizon = prediction_horizon

    @staticmethod
    def get_param_dist(size=None):
        """Parameter distributions for a model search: the interpolation kinds."""
        return {"interpolator_type": ["linear", "previous", "next", "mean"]}

    def _columns(self, n_columns):
        inputs = resolve_columns(self.ts_icol_loc, n_columns, "ts_icol_loc")
        outputs = inputs if self.ts_ocol_loc == -1 else resolve_columns(self.ts_ocol_loc, n_columns, "ts_ocol_loc")
        if len(outputs) != len(inputs):
            raise ValueError(
                f"ts_ocol_loc must name one column per input column ({len(inputs)}). Got {len(outputs)} instead."
            )
        return inputs, outputs

    def fit(self, X, y=None):
        """Learn what the interpolation kind needs (the column means for "mean")."""
        if self.interpolator_type not in _METHODS:
            raise ValueError(
                f"interpolator_type must be one of {sorted(_METHODS)}. Got {self.interpolator_type!r} instead."
            )
        A = as_2d_float(X)
        inputs, _ = self._columns(A.shape[1])
        self.imputer_ = VornikTSImputer(method=_METHODS[self.interpolator_type]).fit(A[:, inputs])
        return self

    def transform(self, X):
        """Return a float copy of X with the filled input columns written to the output columns."""
        A = as_2d_float(X).copy()
        inputs, outputs = self._columns(A.shape[1])
        A[:, outputs] = self.imputer_.transform(A[:, inputs])
        return A
