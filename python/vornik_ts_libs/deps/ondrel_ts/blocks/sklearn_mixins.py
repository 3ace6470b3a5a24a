"""Blocks that build and drive an estimator class named in ``_WRAPPED_CLASS``.

A block takes the wrapped class's constructor arguments (its signature is the wrapped class's),
keeps them as its parameters and fits a fresh wrapped estimator on every ``fit``. Around the calls
it adapts the caller's data to what the estimator takes, as the class attributes say:

``_INTERNAL_TIMESERIES_IMPL``
    "numpy": frames are handed over as arrays (the frame's column labels are remembered and
    predictions must come with the same columns).
``_INTERNAL_TIMESERIES_TYPE``
    ``TimeSeriesType.SINGLE``: one series at a time, a 2-D table of rows (1-D input becomes one
    column); "spark": frame-based estimators, arrays are handed over as frames.
``_VAL_COLS_PARAM``
    Name (or list of names) of the wrapped estimator's column parameters: column labels given there
    are turned into positions of the fitted frame before the wrapped estimator sees them.
"""

from vornik_ts_libs._lazy import import_serially

import_serially("numpy", "pandas", "sklearn.base", "sklearn.exceptions")

import inspect

import numpy as np
import pandas as pd
from sklearn.base import BaseEstimator
from sklearn.exceptions import NotFittedError

from vornik_ts_libs.deps.ondrel_ts.data_model.conversions import TimeSeriesType

__all__ = ["SKLearnEstimatorMixin", "SKLearnPredictorMixin", "SKLearnTransformerMixin"]


def _as_name_list(value):
    if value is None:
        return []
    return [value] if isinstance(value, str) else list(value)


def _is_label(value):
    return isinstance(value, str)


class SKLearnEstimatorMixin:
    """Builds, fits and exposes an instance of ``_WRAPPED_CLASS``."""

    _WRAPPED_CLASS = None
    _INTERNAL_TIMESERIES_IMPL = None
    _INTERNAL_TIMESERIES_TYPE = None
    _VAL_COLS_PARAM = None

    def __init_subclass__(cls, **kwargs):
        super().__init_subclass__(**kwargs)
        wrapped = cls.__dict__.get("_WRAPPED_CLASS")
        if wrapped is not None:
            # Callers (and sklearn's clone) see the wrapped estimator's own constructor.
            cls.__signature__ = inspect.signature(wrapped)

    def __init__(self, *args, **kwargs):
        wrapped = type(self)._WRAPPED_CLASS
        if wrapped is None:
            raise TypeError(f"{type(self).__name__} names no _WRAPPED_CLASS to build.")
        signature = inspect.signature(wrapped)
        bound = signature.bind(*args, **kwargs)
        bound.apply_defaults()
        params = {}
        for name, param in signature.parameters.items():
            if param.kind is param.VAR_KEYWORD:
                params.update(bound.arguments.get(name, {}))
            elif param.kind is param.VAR_POSITIONAL:
                if bound.arguments.get(name):
                    raise TypeError(f"{type(self).__name__} takes its parameters by name only.")
            else:
                params[name] = bound.arguments[name]
        self.__dict__["_params"] = params
        # Building once here reports bad parameters when the block is made, not when it is fitted.
        self._build()

    # ------------------------------------------------------------------ parameters
    def __getattr__(self, name):
        if name.startswith("__"):
            raise AttributeError(name)
        state = self.__dict__
        params = state.get("_params")
        if params is not None and name in params:
            return params[name]
        model = state.get("model_")
        if model is not None and name.endswith("_") and not name.startswith("_"):
            return getattr(model, name)
        raise AttributeError(f"{type(self).__name__!r} object has no attribute {name!r}")

    def get_params(self, deep=True):
        """The wrapped estimator's constructor arguments, as given (nested ones too when ``deep``)."""
        out = dict(self._params)
        if deep:
            for key, value in self._params.items():
                if hasattr(value, "get_params") and not isinstance(value, type):
                    out.update({f"{key}__{k}": v for k, v in value.get_params(deep=True).items()})
        return out

    def set_params(self, **params):
        """Set parameters (``name`` or ``name__nested``) and return the block."""
        plain, nested = {}, {}
        # every name is checked before any is set: a refused call changes nothing
        for key, value in params.items():
            name, _, sub = key.partition("__")
            if name not in self._params:
                raise ValueError(
                    f"Invalid parameter {name!r} for {type(self).__name__}. "
                    f"Valid parameters are: {sorted(self._params)!r}."
                )
            if sub:
                if not hasattr(self._params[name], "set_params"):
                    raise ValueError(f"Invalid parameter {key!r} for {type(self).__name__}: {name!r} is "
                                     f"{self._params[name]!r}, which has no parameters of its own.")
                nested.setdefault(name, {})[sub] = value
            else:
                plain[name] = value
        # a new dict, not the old one changed: a shallow copy of the block keeps its own parameters;
        # and the old one back when the estimator refuses to be built from the new ones
        before = self._params
        self.__dict__["_params"] = {**before, **plain}
        # the nested objects are changed in place: their values are kept to be set back
        kept = {}
        for name, sub_params in nested.items():
            current = self._params[name].get_params(deep=True)
            kept[name] = {sub: current[sub] for sub in sub_params if sub in current}
        try:
            for name, sub_params in nested.items():
                self._params[name].set_params(**sub_params)
            self._build()
        except Exception:
            self.__dict__["_params"] = before
            for name, values in kept.items():
                before[name].set_params(**values)
            raise
        return self

    def __sklearn_tags__(self):
        """The wrapped estimator's scikit-learn tags.

        scikit-learn 1.6 and later read every estimator's tags through this method (``check_is_fitted``
        among others); a block, which is no ``BaseEstimator``, answers for the estimator it builds, or
        with scikit-learn's defaults when that estimator has no tags of its own.
        """
        wrapped = self._build()
        if hasattr(wrapped, "__sklearn_tags__"):
            return wrapped.__sklearn_tags__()
        return BaseEstimator.__sklearn_tags__(self)

    def __repr__(self):
        defaults = {name: p.default for name, p in inspect.signature(type(self)).parameters.items()}
        shown = [f"{k}={v!r}" for k, v in self._params.items()
                 if k not in defaults or defaults[k] is inspect.Parameter.empty or repr(v) != repr(defaults[k])]
        return f"{type(self).__name__}({', '.join(shown)})"

    # ------------------------------------------------------------------ building
    @classmethod
    def _unwrap_object(cls, obj):
        """The plain estimator behind a block (built from its parameters); other objects unchanged."""
        if isinstance(obj, SKLearnEstimatorMixin):
            return obj._build()
        return obj

    def _unwrapped_params(self):
        return {key: self._unwrap_object(value) for key, value in self._params.items()}

    def _build(self, **overrides):
        return type(self)._WRAPPED_CLASS(**{**self._unwrapped_params(), **overrides})

    # ------------------------------------------------------------------ data
    def _resolve_columns(self, X):
        """Column parameters with frame labels replaced by positions of ``X``."""
        resolved = {}
        if not isinstance(X, pd.DataFrame):
            return resolved
        for param in _as_name_list(type(self)._VAL_COLS_PARAM):
            value = self._params.get(param)
            if value is None or isinstance(value, (int, np.integer)):
                continue
            labels = [value] if _is_label(value) else list(value)
            if not any(_is_label(v) for v in labels):
                continue
            positions = []
            for label in labels:
                if label not in X.columns:
                    raise ValueError(
                        f"Column {label!r} named in {param} is not a column of X. Columns: {list(X.columns)!r}."
                    )
                position = X.columns.get_loc(label)
                if not isinstance(position, (int, np.integer)):
                    raise ValueError(f"Column {label!r} named in {param} is the label of several columns of X: "
                                     f"give the columns labels of their own.")
                positions.append(int(position))
            resolved[param] = positions[0] if _is_label(value) else positions
        return resolved

    def _to_internal(self, X, fitting=False):
        kind = type(self)._INTERNAL_TIMESERIES_TYPE
        if isinstance(X, pd.DataFrame) and not fitting and getattr(self, "feature_names_in_", None) is not None:
            missing = [c for c in self.feature_names_in_ if c not in X.columns]
            if missing:
                raise ValueError(f"X lacks the columns {missing!r} that {type(self).__name__} was fitted with.")
            # the fit's own columns are read as they stand; otherwise by label, which a label of
            # several columns cannot name (selecting it would take every column it labels, each time)
            if not X.columns.equals(pd.Index(self.feature_names_in_)):
                if not (X.columns.is_unique and pd.Index(self.feature_names_in_).is_unique):
                    raise ValueError(f"X holds its columns in another order than the fit, and labels repeat among them: "
                                     f"{type(self).__name__} finds columns by label. Give X the columns of the fit "
                                     f"{list(self.feature_names_in_)!r} in that order, or columns labels of their own.")
                X = X[list(self.feature_names_in_)]
        if kind == "spark":
            return X if isinstance(X, pd.DataFrame) else pd.DataFrame(np.asarray(X))
        if type(self)._INTERNAL_TIMESERIES_IMPL == "numpy" or kind is TimeSeriesType.SINGLE:
            X = X.to_numpy() if isinstance(X, (pd.DataFrame, pd.Series)) else np.asarray(X)
            if kind is TimeSeriesType.SINGLE:
                if X.ndim == 1:
                    X = X.reshape(-1, 1)
                if X.ndim != 2:
                    raise ValueError(
                        f"{type(self).__name__} takes one series as a 2-D table of rows. "
                        f"Got an array of shape {X.shape} instead."
                    )
        return X

    # ------------------------------------------------------------------ protocol
    def fit(self, X, y=None, **fit_params):
        """Fit a fresh wrapped estimator on ``X`` (and ``y`` when given); returns the block."""
        model = self._build(**self._resolve_columns(X))
        X_internal = self._to_internal(X, fitting=True)
        if y is None:
            model.fit(X_internal, **fit_params)
        else:
            model.fit(X_internal, y, **fit_params)
        # the columns and the model are kept together once the model is fitted: a refused refit
        # keeps the last fit whole (its model read the columns in its own order)
        if isinstance(X, pd.DataFrame):
            self.feature_names_in_ = np.asarray(X.columns, dtype=object)
        else:
            self.__dict__.pop("feature_names_in_", None)
        self.model_ = model
        return self

    def _fitted(self):
        model = self.__dict__.get("model_")
        if model is None:
            raise NotFittedError(
                f"This {type(self).__name__} instance is not fitted yet. Call 'fit' with appropriate "
                "arguments before using this estimator."
            )
        return model


class SKLearnPredictorMixin:
    """``predict`` of the fitted wrapped estimator."""

    def predict(self, X, **kwargs):
        """Predictions of the fitted wrapped estimator for ``X``."""
        return self._fitted().predict(self._to_internal(X), **kwargs)


class SKLearnTransformerMixin:
    """``transform`` and ``fit_transform`` of the fitted wrapped estimator."""

    def transform(self, X, **kwargs):
        """The fitted wrapped estimator's transform of ``X``."""
        return self._fitted().transform(self._to_internal(X), **kwargs)

    def fit_transform(self, X, y=None, **fit_params):
        """``fit(X, y)`` then ``transform(X)``."""
        return self.fit(X, y, **fit_params).transform(X)
