"""Column locations shared by the forecasting library's components."""

from vornik_ts_libs._lazy import import_serially

import_serially("numpy")

import numbers

import numpy as np

__all__ = ["resolve_columns", "as_2d_float"]


def as_2d_float(X):
    """``X`` as a 2-D float array (a 1-D series becomes one column).

    A frame's missing entries read as NaN whatever their dtype: numpy cannot turn pandas' ``pd.NA``
    of the nullable number columns into a float by itself.
    """
    if hasattr(X, "to_numpy"):
        A = X.to_numpy(dtype=float, na_value=np.nan)
    else:
        A = np.asarray(X, dtype=float)
    if A.ndim == 1:
        A = A.reshape(-1, 1)
    if A.ndim != 2:
        raise ValueError(f"Expected a 2-D array of rows by columns. Got an array of shape {A.shape} instead.")
    return A


def resolve_columns(location, n_columns, name):
    """Column indices of a location setting: -1 means every column, an int one column, a list those.

    Raises
    ------
    ValueError
        An index lies outside the ``n_columns`` columns.
    """
    if isinstance(location, numbers.Integral) and not isinstance(location, bool):
        columns = list(range(n_columns)) if location == -1 else [int(location)]
    else:
        columns = [int(c) for c in location]
    bad = [c for c in columns if not -n_columns <= c < n_columns]
    if bad:
        raise ValueError(f"{name} names column {bad[0]}, but the input has {n_columns} columns.")
    return [c % n_columns for c in columns]
