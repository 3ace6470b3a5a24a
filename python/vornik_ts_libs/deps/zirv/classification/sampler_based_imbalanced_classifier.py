"""A classifier fitted on the rows that an under-sampler keeps."""

from vornik_ts_libs._lazy import import_serially

import_serially("numpy", "sklearn.base", "sklearn.preprocessing", "sklearn.utils.metaestimators",
                "sklearn.utils.validation")

import numpy as np
from sklearn.base import BaseEstimator, ClassifierMixin, clone
from sklearn.preprocessing import LabelEncoder
from sklearn.utils.metaestimators import available_if
from sklearn.utils.validation import check_is_fitted

from vornik_ts_libs.deps.zirv.utils._feature_checks import check_features

__all__ = ["ImbalancedClassifier"]


class ImbalancedClassifier(ClassifierMixin, BaseEstimator):
    """Resample the training rows, then fit a classifier on them.

    Only fitting sees the sampler: predictions are made for every row given. The sampler and the
    model are cloned when fitting, so one sampler or model object may be shared by several
    classifiers (as the search graphs do) without one fit affecting another. The model is fitted on
    class codes 0..k-1, so models that need such labels accept any labels here.

    Parameters
    ----------
    base_sampler : sampler object
        An object with ``fit_resample(X, y)`` returning the rows to keep, such as the
        under-samplers of imbalanced-learn.
    base_model : classifier object
        The classifier fitted on the resampled rows.

    Attributes
    ----------
    sampler_ : sampler object
        The fitted clone of ``base_sampler``.
    model_ : classifier object
        The clone of ``base_model`` fitted on the resampled rows.
    classes_ : ndarray of shape (n_classes,)
        The class labels seen in the training target, sorted.
    n_features_in_ : int
        Number of features seen during fit.

    Examples
    --------
    >>> import numpy as np
    >>> from imblearn.under_sampling import RandomUnderSampler
    >>> from sklearn.tree import DecisionTreeClassifier
    >>> X = np.arange(20.0).reshape(-1, 1)
    >>> y = np.array([0] * 16 + [1] * 4)
    >>> clf = ImbalancedClassifier(base_sampler=RandomUnderSampler(random_state=0),
    ...                            base_model=DecisionTreeClassifier(random_state=0)).fit(X, y)
    >>> clf.predict([[1.0], [18.0]])
    array([0, 1])
    """

    def __init__(self, base_sampler, base_model):
        self.base_sampler = base_sampler
        self.base_model = base_model

    def fit(self, X, y):
        """Resample ``X`` and ``y`` with a clone of the sampler and fit a clone of the model on the result."""
        X = check_features(self, X, reset=True)
        y = np.asarray(y)
        if y.ndim != 1 or y.shape[0] != X.shape[0]:
            raise ValueError(f"y must be one label per row of X ({X.shape[0]} rows). Got an array of shape {y.shape} instead.")
        encoder = LabelEncoder().fit(y)
        self.classes_ = encoder.classes_
        self.sampler_ = clone(self.base_sampler)
        X_kept, codes_kept = self.sampler_.fit_resample(X, encoder.transform(y))
        self.model_ = clone(self.base_model).fit(X_kept, codes_kept)
        return self

    def predict(self, X):
        """Predict the class of every row of ``X``."""
        check_is_fitted(self, "model_")
        codes = np.asarray(self.model_.predict(check_features(self, X, reset=False)), dtype=np.intp)
        return self.classes_[codes]

    @available_if(lambda self: hasattr(self.base_model, "predict_proba"))
    def predict_proba(self, X):
        """Class probabilities of every row, one column per class of ``classes_``."""
        check_is_fitted(self, "model_")
        proba = self.model_.predict_proba(check_features(self, X, reset=False))
        # a class the sampler dropped entirely gets probability 0
        out = np.zeros((proba.shape[0], len(self.classes_)))
        out[:, np.asarray(self.model_.classes_, dtype=np.intp)] = proba
        return out
