"""Operators: an implementation class with hyperparameter and data schemas, checked on every use.

``make_operator(impl, schemas)`` returns a planned operator. Calling it with hyperparameters gives a
trainable operator (the hyperparameters, completed with the schema defaults, are validated);
``fit`` validates the data against "input_fit", builds and fits the implementation and returns a
trained operator whose ``transform`` validates its argument and result against "input_transform"
and "output_transform".
"""

from vornik_ts_libs._lazy import import_serially

import_serially("numpy", "pandas", "jsonschema")

import numbers

import numpy as np
import pandas as pd
from jsonschema import Draft4Validator, ValidationError, validators

__all__ = ["IndividualOp", "make_operator"]


def _sparl_type(validator, value, instance, schema):
    if value != "Any":
        yield ValidationError(f"Unknown sparlType {value!r}; the only one known is 'Any'.")


def _is_number(checker, instance):
    return isinstance(instance, numbers.Real) and not isinstance(instance, (bool, np.bool_))


def _is_integer(checker, instance):
    return isinstance(instance, numbers.Integral) and not isinstance(instance, (bool, np.bool_))


def _is_array(checker, instance):
    return isinstance(instance, (list, tuple))


_checker = Draft4Validator.TYPE_CHECKER.redefine_many(
    {"number": _is_number, "integer": _is_integer, "array": _is_array})
_Validator = validators.extend(Draft4Validator, {"sparlType": _sparl_type}, type_checker=_checker)


def _json_like(value):
    """Arrays and frames as nested lists, numpy scalars as Python scalars, for validation."""
    if isinstance(value, (pd.DataFrame, pd.Series)):
        return value.to_numpy().tolist()
    if isinstance(value, np.ndarray):
        return value.tolist()
    if isinstance(value, np.generic):
        return value.item()
    if isinstance(value, dict):
        return {k: _json_like(v) for k, v in value.items()}
    if isinstance(value, (list, tuple)):
        return [_json_like(v) for v in value]
    return value


def _validate(instance, schema, what, op_name):
    error = next(iter(_Validator(schema).iter_errors(_json_like(instance))), None)
    if error is not None:
        where = "/".join(str(p) for p in error.absolute_path) or "(top level)"
        raise ValueError(f"Invalid {what} for {op_name} at {where}: {error.message}") from error


class IndividualOp:
    """One operator: planned (no hyperparameters chosen), trainable (chosen) or trained (fitted)."""

    def __init__(self, impl, schemas, hyperparams=None, impl_instance=None):
        self._impl_class = impl
        self._schemas = schemas
        self._hyperparams = hyperparams
        self._impl = impl_instance

    # ------------------------------------------------------------------ description
    def name(self):
        return self._impl_class.__name__

    def class_name(self):
        return f"{self._impl_class.__module__}.{self._impl_class.__qualname__}"

    def schemas(self):
        return self._schemas

    def _schema(self, key):
        return self._schemas["properties"][key]

    def hyperparam_schema(self):
        return self._schema("hyperparams")

    def hyperparam_defaults(self):
        """Default of every hyperparameter listed in the first object of the hyperparameter schema."""
        first = self.hyperparam_schema()["allOf"][0]
        return {name: prop["default"] for name, prop in first["properties"].items() if "default" in prop}

    def hyperparams(self):
        """The hyperparameters given by the caller (None while planned)."""
        return None if self._hyperparams is None else dict(self._hyperparams)

    def is_trained(self):
        return self._impl is not None

    def __repr__(self):
        if self._hyperparams is None:
            return self.name()
        return f"{self.name()}({', '.join(f'{k}={v!r}' for k, v in self._hyperparams.items())})"

    # ------------------------------------------------------------------ use
    def __call__(self, **hyperparams):
        """A trainable operator with these hyperparameters (the others keep their defaults)."""
        _validate({**self.hyperparam_defaults(), **hyperparams}, self.hyperparam_schema(), "hyperparameters",
                  self.name())
        return IndividualOp(self._impl_class, self._schemas, dict(hyperparams))

    def fit(self, X, y=None, **fit_params):
        """Validate the arguments, fit a new implementation object and return the trained operator."""
        arguments = {"X": X, **({} if y is None else {"y": y}), **fit_params}
        _validate(arguments, self._schema("input_fit"), "fit arguments", self.name())
        hyperparams = self._hyperparams or {}
        impl = self._impl_class(**{**self.hyperparam_defaults(), **hyperparams})
        if y is None and not fit_params:
            impl.fit(X)
        else:
            impl.fit(X, y, **fit_params)
        return IndividualOp(self._impl_class, self._schemas, dict(hyperparams), impl)

    def transform(self, X):
        """Validate ``X``, transform it with the fitted implementation and validate the result."""
        if self._impl is None:
            raise ValueError(f"{self.name()} must be fitted before transform; call fit(X, y) first.")
        _validate({"X": X}, self._schema("input_transform"), "transform arguments", self.name())
        result = self._impl.transform(X)
        _validate(result, self._schema("output_transform"), "transform result", self.name())
        return result

    def impl(self):
        """The fitted implementation object (None until trained)."""
        return self._impl


def make_operator(impl, schemas):
    """A planned operator over the class ``impl`` described by ``schemas``.

    The schemas are checked to be a valid draft-04 schema before the operator is made.
    """
    if not isinstance(impl, type):
        raise TypeError(f"make_operator takes the implementation class. Got {impl!r} instead.")
    Draft4Validator.check_schema(schemas)
    for key in ("hyperparams", "input_fit", "input_transform", "output_transform"):
        if key not in schemas.get("properties", {}):
            raise ValueError(f"The operator schemas of {impl.__name__} lack the {key!r} entry.")
    return IndividualOp(impl, schemas)
