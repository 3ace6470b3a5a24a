"""Forecaster of the forecasting library: one autoregressive model per series column."""

from vornik_ts_libs._lazy import import_serially

import_serially("numpy", "sklearn.base", "sklearn.metrics", "sklearn.utils.validation")

import numbers

import numpy as np
from sklearn.base import BaseEstimator
from sklearn.metrics import mean_absolute_error
from sklearn.utils.validation import check_is_fitted

from vornik_ts_libs.kevrast._columns import as_2d_float, resolve_columns
from vornik_ts_libs.transforms.imputers import VornikTSImputer

__all__ = ["KevRastForecaster"]


class KevRastForecaster(BaseEstimator):
    """Forecast each input column from its own last ``lookback_win`` values.

    Each column gets a least-squares autoregression with intercept,
    ``x[t] = c + a_1 x[t-1] + ... + a_p x[t-p]``, and forecasts ``prediction_horizon`` steps
    recursively.

    Parameters
    ----------
    ts_icol_loc : int or list of int, default -1
        Series columns to model; -1 means every column.
    ts_ocol_loc : int or list of int, default -1
        Columns returned by ``predict``, among the input columns; -1 means all input columns.
    interpolator_type : {"linear", "previous", "next", "mean"}, default "linear"
        How gaps (NaN) in the series are bridged before the lags are built.
    lookback_win : int, default 3
        Autoregression order p.
    prediction_horizon : int, default 1
        Steps forecast by ``predict``.
    debug : bool, default False
        Accepted for the library's common settings; not used.
    """

    def __init__(self, ts_icol_loc=-1, ts_ocol_loc=-1, interpolator_type="linear", lookback_win=3,
                 prediction_horizon=1, debug=False):
        self.ts_icol_loc = ts_icol_loc
        self.ts_ocol_loc = ts_ocol_loc
        self.interpolator_type = interpolator_type
        self.lookback_win = lookback_win
        self.prediction_horizon = prediction_horizon
        self.debug = debug

    @staticmethod
    def get_param_dist(size=None):
        """Parameter distributions for a model search: the autoregression order."""
        return {"lookback_win": [1, 2, 3, 5, 8, 12]}

    def _series(self, X):
        """(the modelled columns of X with their gaps bridged, their indices among X's columns, X's width)."""
        A = as_2d_float(X)
        columns = resolve_columns(self.ts_icol_loc, A.shape[1], "ts_icol_loc")
        method = self.interpolator_type if self.interpolator_type in ("linear", "previous", "next", "mean") else "linear"
        return VornikTSImputer(method=method).fit(A[:, columns]).transform(A[:, columns]), columns, A.shape[1]

    def fit(self, X, y=None):
        """Fit one autoregression per input column of X (rows in time order). ``y`` is not used."""
        p = int(self.lookback_win)
        if p < 1:
            raise ValueError(f"lookback_win must be a positive integer. Got {self.lookback_win!r} instead.")
        S, columns, width = self._series(X)
        if S.shape[0] <= p:
            raise ValueError(f"Fitting an order-{p} autoregression needs more than {p} rows. Got {S.shape[0]}.")
        coef = np.empty((S.shape[1], p + 1))
        for j in range(S.shape[1]):
            lags = np.lib.stride_tricks.sliding_window_view(S[:-1, j], p)
            design = np.column_stack([np.ones(len(lags)), lags])
            coef[j], *_ = np.linalg.lstsq(design, S[p:, j], rcond=None)
        # set together once every column is solved, so that a fit that fails keeps the previous fit whole
        self.input_columns_, self.n_features_in_, self.n_series_ = columns, width, S.shape[1]
        self.coef_, self.history_ = coef, S[-p:].copy()
        return self

    def predict(self, X=None):
        """Forecast ``prediction_horizon`` rows after X (after the training series when X is None).

        Returns
        -------
        numpy.ndarray of shape (prediction_horizon, n_output_columns)
        """
        check_is_fitted(self, "coef_")
        p = self.coef_.shape[1] - 1
        history = self.history_ if X is None else self._series(X)[0][-p:]
        if history.shape[0] < p:
            raise ValueError(f"Forecasting needs at least {p} rows (the look-back). Got {history.shape[0]}.")
        window = history.copy()
        out = np.empty((int(self.prediction_horizon), self.n_series_))
        for step in range(out.shape[0]):
            out[step] = self.coef_[:, 0] + np.einsum("jk,kj->j", self.coef_[:, 1:], window)
            window = np.vstack([window[1:], out[step]])
        return out[:, self._output_positions()]

    def _output_positions(self):
        """Positions among the modelled columns of the columns ``ts_ocol_loc`` names among the input's."""
        if isinstance(self.ts_ocol_loc, numbers.Integral) and self.ts_ocol_loc == -1:
            return list(range(self.n_series_))
        positions = []
        for column in resolve_columns(self.ts_ocol_loc, self.n_features_in_, "ts_ocol_loc"):
            if column not in self.input_columns_:
                raise ValueError(f"ts_ocol_loc names column {column}, which is not among the modelled columns "
                                 f"{self.input_columns_} (ts_icol_loc).")
            positions.append(self.input_columns_.index(column))
        return positions

    def score(self, X, y, sample_weight=None):
        """Negative mean absolute error of the forecast after X against the true next rows ``y``."""
        truth = as_2d_float(y)
        forecast = self.predict(X)[: truth.shape[0]]
        return -mean_absolute_error(truth, forecast, sample_weight=sample_weight)
