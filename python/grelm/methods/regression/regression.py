"""Regression methods of the forecasting toolkit."""

from vornik_ts_libs._lazy import import_serially

import_serially("numpy", "pandas")

import numpy as np
import pandas as pd

__all__ = ["LinearRegression"]


def _positions(frame, columns, what):
    # one label (a float or a tuple of a MultiIndex are labels too) or a list of them
    listed = isinstance(columns, (list, np.ndarray, pd.Index, range)) or (
        isinstance(columns, tuple) and columns not in frame.columns)
    labels = list(columns) if listed else [columns]
    out, named = [], {}
    for label in labels:
        if label in frame.columns:
            position = int(frame.columns.get_loc(label))
        elif isinstance(label, (int, np.integer)) and -frame.shape[1] <= label < frame.shape[1]:
            position = int(label) % frame.shape[1]
        else:
            raise ValueError(f"{what} names {label!r}, which is not a column of the data. Columns: {list(frame.columns)!r}.")
        # a label and a position can name one column (label 0 at position 1, and position 1)
        if position in named:
            raise ValueError(f"{what} names the column at position {position} twice: as {named[position]!r} and as "
                             f"{label!r}. Columns: {list(frame.columns)!r}.")
        named[position] = label
        out.append(position)
    return out


class LinearRegression:
    """Ordinary least squares of a target column on feature columns of a frame.

    Parameters
    ----------
    feature_columns : list of labels or positions, default None
        Regressor columns; None means every column but the target.
    target_column : label or position, default -1
        Column to fit when ``fit`` gets no ``y``.
    fit_intercept : bool, default True
        Fit a constant term.
    """

    def __init__(self, feature_columns=None, target_column=-1, fit_intercept=True):
        self.feature_columns = feature_columns
        self.target_column = target_column
        self.fit_intercept = fit_intercept

    def get_params(self, deep=True):
        return {"feature_columns": self.feature_columns, "target_column": self.target_column,
                "fit_intercept": self.fit_intercept}

    def set_params(self, **params):
        for key, value in params.items():
            if key not in self.get_params():
                raise ValueError(f"Invalid parameter {key!r} for LinearRegression.")
            setattr(self, key, value)
        return self

    def _design(self, frame, features):
        A = frame.iloc[:, features].to_numpy(dtype=float)
        if self.fit_intercept:
            A = np.column_stack([np.ones(A.shape[0]), A])
        return A

    def fit(self, X, y=None):
        """Fit on the frame ``X``; the target is ``y`` or, without it, the ``target_column`` of ``X``."""
        frame = X if isinstance(X, pd.DataFrame) else pd.DataFrame(np.asarray(X, dtype=float))
        target = None
        if y is None:
            target = _positions(frame, self.target_column, "target_column")[0]
            values = frame.iloc[:, target].to_numpy(dtype=float)
        else:
            values = np.asarray(y, dtype=float).reshape(-1)
            if values.shape[0] != frame.shape[0]:
                raise ValueError(f"y has {values.shape[0]} values for {frame.shape[0]} rows of X.")
        if self.feature_columns is None:
            features = [j for j in range(frame.shape[1]) if j != target]
        else:
            features = _positions(frame, self.feature_columns, "feature_columns")
        if not features:
            raise ValueError("LinearRegression needs at least one feature column. Got none.")
        A = self._design(frame, features)
        if not (np.isfinite(A).all() and np.isfinite(values).all()):
            raise ValueError("LinearRegression cannot fit missing or infinite values; fill them first.")
        solution, *_ = np.linalg.lstsq(A, values, rcond=None)
        self.intercept_ = float(solution[0]) if self.fit_intercept else 0.0
        self.coef_ = solution[1:] if self.fit_intercept else solution
        self.feature_positions_ = features
        return self

    def predict(self, X):
        """Fitted values for the rows of the frame ``X`` (same feature columns as at fit)."""
        if not hasattr(self, "coef_"):
            raise ValueError("This LinearRegression is not fitted yet; call fit first.")
        frame = X if isinstance(X, pd.DataFrame) else pd.DataFrame(np.asarray(X, dtype=float))
        return frame.iloc[:, self.feature_positions_].to_numpy(dtype=float) @ self.coef_ + self.intercept_
