"""Train/test splits that respect time order."""

from vornik_ts_libs._lazy import import_serially

import_serially("numpy", "sklearn.model_selection", "sklearn.utils")

import numbers

import numpy as np
from sklearn.model_selection import BaseCrossValidator, LeaveOneOut
from sklearn.utils import indexable

__all__ = ["TimeSeriesTrainTestSplit"]


class TimeSeriesTrainTestSplit(BaseCrossValidator):
    """One hold-out split: the last ``n_test_size`` rows are the test set, all earlier rows train.

    Parameters
    ----------
    n_test_size : int
        Number of rows at the end of the series held out for testing.

    Examples
    --------
    >>> import numpy as np
    >>> list(TimeSeriesTrainTestSplit(n_test_size=2).split(np.zeros((5, 1))))
    [(array([0, 1, 2]), array([3, 4]))]
    """

    def __init__(self, n_test_size=1):
        self.n_test_size = n_test_size

    def get_n_splits(self, X=None, y=None, groups=None):
        """Return the number of splits, always 1."""
        return 1

    def split(self, X, y=None, groups=None):
        """Yield the single ``(train_index, test_index)`` pair of integer arrays.

        Raises
        ------
        ValueError
            ``n_test_size`` is not an integer between 1 and the row count minus 1.
        """
        if X is None:  # as scikit-learn's row count refuses it, a TypeError
            raise TypeError("The 'X' argument must be an array-like of rows. Got None instead.")
        X, y, groups = indexable(X, y, groups)
        # leave-one-out makes one split per row: its count is the row count as the splitters read it
        # (shape[0] of arrays, frames and sparse matrices, len() of sequences)
        n = LeaveOneOut().get_n_splits(X)
        k = self.n_test_size
        if isinstance(k, bool) or not isinstance(k, numbers.Integral) or not 1 <= k < n:
            raise ValueError(
                f"n_test_size must be an integer from 1 to {n - 1} for {n} rows, so that both the "
                f"train and the test part hold rows. Got {k!r} instead."
            )
        yield np.arange(n - k), np.arange(n - k, n)

    def _iter_test_indices(self, X=None, y=None, groups=None):
        for _, test in self.split(X, y, groups):
            yield test
