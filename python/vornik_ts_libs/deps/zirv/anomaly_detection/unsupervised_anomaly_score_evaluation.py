"""Label-free cross-validation score of anomaly detectors: the excess-mass ("em_score") criterion.

A detector scores rows (higher is more abnormal). Its normality level sets {x : -score(x) > u} should
hold much of the data in little volume. The excess-mass curve EM(t) = max_u P(-score > u) - t *
Leb(-score > u) measures that for every t; the score is the area under EM(t) up to where it falls to
0.9, larger being better. Volumes are measured by uniform draws in the bounding box of the scored
rows, in units of that box.
"""

from vornik_ts_libs._lazy import import_serially

import_serially("numpy", "pandas", "sklearn.base", "sklearn.metrics", "sklearn.model_selection")

import numbers

import numpy as np
import pandas as pd
from sklearn.base import clone, is_outlier_detector
from sklearn.metrics import auc
from sklearn.model_selection import KFold

__all__ = ["unsupervised_anomaly_cross_val_score", "excess_mass_score"]

UNSUPERVISED_SCORINGS = ("em_score",)
_EM_T_MAX = 0.9
_N_UNIFORM = 2000
_MAX_LEVELS = 400


def take_rows(X, idx):
    """Rows idx of an array or a data frame / series (by position), in the same container."""
    return X.iloc[idx] if isinstance(X, (pd.DataFrame, pd.Series)) else np.asarray(X)[idx]


def as_splits(cv, X, y=None, random_state=None):
    """(train, test) index pairs from a list of pairs, a splitter with ``split``, a number of
    folds, or None (three folds); numbers of folds are shuffled with ``random_state``."""
    if cv is None or (isinstance(cv, numbers.Integral) and not isinstance(cv, bool)):
        cv = KFold(3 if cv is None else int(cv), shuffle=True, random_state=random_state)
    if hasattr(cv, "split"):
        return list(cv.split(X, y))
    try:
        return list(cv)
    except TypeError:
        raise ValueError("cv must be None, a number of folds, a splitter with split(X, y) or a list of "
                         f"(train, test) index pairs. Got {cv!r} instead.") from None


def is_sklearn_outlier_detector(estimator):
    """scikit-learn's outlier-detector test, false for objects that carry no scikit-learn tags."""
    try:
        return is_outlier_detector(estimator)
    except (AttributeError, TypeError):
        return False


def _normality(estimator, X):
    if is_sklearn_outlier_detector(estimator) and hasattr(estimator, "score_samples"):
        # a bare scikit-learn detector predicts -1/1 labels; its score_samples grows with normality
        return np.asarray(estimator.score_samples(X), dtype=float)
    scores = np.asarray(estimator.predict(X), dtype=float)
    if scores.ndim > 1:
        scores = scores.reshape(scores.shape[0], -1).mean(axis=1)
    return -scores


def _uniform_like(X, n, rng):
    """n rows drawn uniformly in the bounding box of X, in X's own container."""
    values = np.asarray(X, dtype=float)
    if values.ndim == 1:
        values = values.reshape(-1, 1)
    lo, hi = np.nanmin(values, axis=0), np.nanmax(values, axis=0)
    draws = lo + (hi - lo) * rng.random_sample((n, values.shape[1]))
    if isinstance(X, pd.DataFrame):
        return pd.DataFrame(draws, columns=X.columns)
    return draws


def excess_mass_score(estimator, X, random_state=None):
    """Area under the excess-mass curve of a fitted detector on the rows X (larger is better)."""
    rng = np.random.RandomState(random_state)
    s_x = np.sort(_normality(estimator, X))
    s_u = np.sort(_normality(estimator, _uniform_like(X, _N_UNIFORM, rng)))
    levels = np.unique(s_x)
    if levels.size > _MAX_LEVELS:
        levels = np.unique(np.quantile(s_x, np.linspace(0, 1, _MAX_LEVELS)))
    mass = 1.0 - np.searchsorted(s_x, levels, side="right") / s_x.size
    volume = 1.0 - np.searchsorted(s_u, levels, side="right") / s_u.size
    t = np.arange(0, 100, 0.01)
    em = np.maximum((mass[None, :] - t[:, None] * volume[None, :]).max(axis=1), 0.0)
    em[0] = 1.0
    below = np.flatnonzero(em <= _EM_T_MAX)
    stop = max(int(below[0]) + 1, 2) if below.size else t.size
    return float(auc(t[:stop], em[:stop]))


def unsupervised_anomaly_cross_val_score(estimator, X, y=None, scoring="em_score", cv=None, random_state=None):
    """Per-split scores of a detector fitted on each training part and scored, without labels, on its test part.

    ``cv`` is a list of (train, test) index pairs, a splitter with ``split``, an integer number of
    folds, or None for three shuffled folds. ``scoring`` is "em_score" or a callable
    ``scoring(fitted_estimator, X_test)``; labels (``y``) are not used.
    """
    if not (callable(scoring) or scoring in UNSUPERVISED_SCORINGS):
        raise ValueError(
            f"An unsupervised search scores with one of {UNSUPERVISED_SCORINGS} or a callable "
            f"scoring(estimator, X). Got {scoring!r} instead; a labelled scorer needs validation rows."
        )
    scores = []
    for train, test in as_splits(cv, X, random_state=random_state):
        fitted = clone(estimator).fit(take_rows(X, train))
        X_test = take_rows(X, test)
        if callable(scoring):
            scores.append(float(scoring(fitted, X_test)))
        else:
            scores.append(excess_mass_score(fitted, X_test, random_state=random_state))
    return np.array(scores)
