"""Feature selection by the spread of each feature relative to its own range."""

from vornik_ts_libs._lazy import import_serially

import_serially("numpy", "sklearn.base", "sklearn.feature_selection", "sklearn.utils.validation")

import numpy as np
from sklearn.base import BaseEstimator
from sklearn.feature_selection import SelectorMixin
from sklearn.utils.validation import check_is_fitted

from vornik_ts_libs.deps.zirv.utils._feature_checks import check_features

__all__ = ["LowVarianceFeatureElimination"]


class LowVarianceFeatureElimination(SelectorMixin, BaseEstimator):
    """Drop the features whose values barely move.

    Unlike a plain variance threshold, the variance is measured after scaling each feature to
    [0, 1] by its own range, so one threshold suits features of any unit. A constant feature has
    variance 0. When no feature reaches the threshold, the most variable one is kept, so that a
    pipeline built around this step can still be fitted.

    Parameters
    ----------
    threshold : float, default 0.005
        Features whose scaled variance is below this value are removed. The largest scaled
        variance possible is 0.25 (half the rows at each end of the range).

    Attributes
    ----------
    scaled_variances_ : ndarray of shape (n_features,)
        The variance of each training feature after scaling it to [0, 1].
    n_features_in_ : int
        Number of features seen during fit.

    Examples
    --------
    >>> import numpy as np
    >>> X = np.array([[0.0, 5.0, 1.0], [1.0, 5.0, 1.0], [2.0, 5.0, 1.001], [3.0, 5.0, 1.0]])
    >>> LowVarianceFeatureElimination().fit_transform(X).shape
    (4, 2)
    """

    def __init__(self, threshold=0.005):
        self.threshold = threshold

    def fit(self, X, y=None):
        """Measure the scaled variance of each feature of ``X`` (NaN values are ignored)."""
        if not np.isscalar(self.threshold) or not 0 <= float(self.threshold) <= 0.25:
            raise ValueError(f"The 'threshold' parameter must be a number in [0, 0.25]. Got {self.threshold!r} instead.")
        columns = getattr(X, "columns", None)
        X = check_features(self, X, reset=True)
        if columns is not None and all(isinstance(c, str) for c in columns):
            self.feature_names_in_ = np.asarray(columns, dtype=object)
        elif hasattr(self, "feature_names_in_"):
            del self.feature_names_in_
        with np.errstate(invalid="ignore", divide="ignore"):
            low = np.nanmin(X, axis=0)
            span = np.nanmax(X, axis=0) - low
            scaled = np.where(span > 0, (X - low) / np.where(span > 0, span, 1.0), 0.0)
            variances = np.nanvar(scaled, axis=0)
        self.scaled_variances_ = np.nan_to_num(variances, nan=0.0)
        return self

    def _get_support_mask(self):
        check_is_fitted(self, "scaled_variances_")
        mask = self.scaled_variances_ >= self.threshold
        if mask.any() or mask.size == 0:
            return mask
        mask[int(np.argmax(self.scaled_variances_))] = True
        return mask

    def __sklearn_tags__(self):
        tags = super().__sklearn_tags__()
        tags.input_tags.allow_nan = True
        return tags

    def _more_tags(self):
        return {"allow_nan": True}
