"""Features made from the output of a model fitted on the same data (stacking)."""

from vornik_ts_libs._lazy import import_serially

import_serially("numpy", "sklearn.base", "sklearn.model_selection", "sklearn.utils.validation")

import numpy as np
from sklearn.base import BaseEstimator, TransformerMixin, clone, is_classifier
from sklearn.model_selection import StratifiedKFold, cross_val_predict
from sklearn.utils.validation import check_is_fitted

from vornik_ts_libs.deps.zirv.utils._feature_checks import check_features

try:  # scikit-learn 1.6 and later describe estimators by tags
    from sklearn.utils import get_tags
except ImportError:  # pragma: no cover - older releases
    get_tags = None

__all__ = ["ModelbasedFeatureGenerator"]

_SUPERVISED_METHODS = ("predict_proba", "decision_function", "predict")


def _estimator_type(estimator):
    if get_tags is not None:
        return get_tags(estimator).estimator_type
    return getattr(estimator, "_estimator_type", None)


def _as_columns(values):
    values = np.asarray(values, dtype=np.float64)
    return values.reshape(values.shape[0], -1)


class ModelbasedFeatureGenerator(BaseEstimator, TransformerMixin):
    """Append the output of a model to the features.

    A classifier adds its class probabilities (or its decision values when it gives no
    probabilities, or its encoded predictions when it gives neither); a clusterer adds its
    distances to the cluster centres (or its one-hot cluster labels). During ``fit_transform``
    a supervised model's features for the training rows come from models fitted on the other
    folds, so that the next step does not learn from predictions on rows the model has seen.

    Parameters
    ----------
    estimator : estimator object
        The model whose output becomes features; it is cloned, never fitted in place.
    cv : int or None, default 3
        Number of folds for the out-of-fold training features of a supervised model (reduced to
        the size of the smallest class); ``None`` uses predictions of the model fitted on all rows.

    Attributes
    ----------
    estimator_ : estimator object
        The clone of ``estimator`` fitted on all training rows; ``transform`` uses it.
    method_ : str
        The method of ``estimator_`` that gives the features.
    n_features_in_ : int
        Number of features seen during fit.

    Examples
    --------
    >>> import numpy as np
    >>> from sklearn.linear_model import LogisticRegression
    >>> X = np.array([[0.0], [1.0], [2.0], [3.0], [4.0], [5.0]])
    >>> y = np.array([0, 0, 0, 1, 1, 1])
    >>> ModelbasedFeatureGenerator(LogisticRegression()).fit(X, y).transform(X).shape
    (6, 3)
    """

    def __init__(self, estimator, cv=3):
        self.estimator = estimator
        self.cv = cv

    def _supervised(self):
        return _estimator_type(self.estimator) != "clusterer"

    def fit(self, X, y=None):
        """Fit a clone of ``estimator`` on ``X`` (and ``y`` for a supervised model)."""
        width = getattr(self, "n_features_in_", None)
        X = check_features(self, X, reset=True)
        try:
            if self._supervised() and y is None:
                raise ValueError(f"{type(self.estimator).__name__} needs the target y to make features from. "
                                 "Got y=None instead.")
            estimator = clone(self.estimator)
            estimator.fit(*((X, y) if self._supervised() else (X,)))
        except BaseException:
            # a refused refit keeps the previous fit whole
            if width is None:
                del self.n_features_in_
            else:
                self.n_features_in_ = width
            raise
        if self._supervised():
            method = next(m for m in _SUPERVISED_METHODS if hasattr(estimator, m))
        else:
            method = "transform" if hasattr(estimator, "transform") else "predict"
        self.estimator_, self.method_ = estimator, method
        return self

    def transform(self, X):
        """Return ``X`` as floats with the model's output appended as further columns."""
        check_is_fitted(self, "estimator_")
        X = check_features(self, X, reset=False)
        return np.hstack([X, self._features(X, getattr(self.estimator_, self.method_)(X))])

    def fit_transform(self, X, y=None, **fit_params):
        """Fit, then return the training rows with out-of-fold model features appended."""
        self.fit(X, y)
        X = check_features(self, X, reset=False)
        folds = self._folds(y)
        if folds is None:
            return self.transform(X)
        out_of_fold = cross_val_predict(clone(self.estimator), X, y, cv=folds, method=self.method_)
        return np.hstack([X, self._features(X, out_of_fold)])

    def _folds(self, y):
        if not self._supervised() or self.cv is None:
            return None
        if not is_classifier(self.estimator):
            return int(self.cv) if len(y) >= 2 * int(self.cv) else None
        smallest = np.unique(np.asarray(y), return_counts=True)[1].min()
        n_splits = min(int(self.cv), int(smallest))
        return StratifiedKFold(n_splits=n_splits) if n_splits >= 2 else None

    def _features(self, X, output):
        if self.method_ == "predict" and hasattr(self.estimator_, "classes_"):
            output = np.searchsorted(self.estimator_.classes_, output)
        if self.method_ == "predict" and not self._supervised():
            # cluster labels are names, not magnitudes: one column per cluster
            labels = np.asarray(output)
            return (labels[:, None] == np.unique(self.estimator_.labels_)[None, :]).astype(np.float64)
        return _as_columns(output)
