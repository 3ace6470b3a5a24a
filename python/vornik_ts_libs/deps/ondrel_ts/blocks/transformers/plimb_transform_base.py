"""Transformer blocks applying a function of the time-series library to caller data."""

from vornik_ts_libs.deps.ondrel_ts.data_model.conversions import from_plimb, to_plimb

__all__ = ["PlimbTransformerBase", "StatefulPlimbTransformerBase"]


class PlimbTransformerBase:
    """Applies ``_get_transform`` (a library function) with the block's keywords.

    Input is converted to series objects; when the transform keeps the shape (``_shape_change()``
    false) the result comes back in the caller's layout, otherwise as series objects.
    """

    def __init__(self, **kwargs):
        self._args = dict(kwargs)

    @classmethod
    def _shape_change(cls):
        return False

    @property
    def _get_transform(self):
        raise NotImplementedError(f"{type(self).__name__} defines no transform.")

    def _transform_args(self):
        return dict(self._args)

    def get_params(self, deep=True):
        return dict(self._args)

    def fit(self, X, y=None):
        return self

    def transform(self, X):
        result = self._get_transform(to_plimb(X), **self._transform_args())
        return result if self._shape_change() else from_plimb(result, like=X)

    def fit_transform(self, X, y=None):
        return self.fit(X, y).transform(X)

    def __repr__(self):
        return f"{type(self).__name__}({', '.join(f'{k}={v!r}' for k, v in self._args.items())})"


class StatefulPlimbTransformerBase(PlimbTransformerBase):
    """A transform whose keywords are state estimated from training data by the class method ``train``.

    The constructor takes the state as keywords. ``fit`` estimates it again from the given state
    (missing entries) and keeps the result in ``state_``; ``transform`` uses ``state_`` when fitted,
    the constructor's state otherwise.
    """

    @classmethod
    def train(cls, timeseries, **kwargs):
        raise NotImplementedError(f"{cls.__name__} defines no training.")

    @property
    def state(self):
        return dict(self.__dict__.get("state_", self._args))

    def _transform_args(self):
        return self.state

    def fit(self, X, y=None):
        trained = type(self).train(X, **self._args)
        self.state_ = dict(trained._args)
        self._source_info = getattr(trained, "_source_info", None)
        return self

    def transform(self, X):
        info = getattr(self, "_source_info", None)
        columns = getattr(X, "columns", None)
        if info and info.get("columns") is not None and columns is not None and list(columns) != info["columns"]:
            raise ValueError(
                f"{type(self).__name__} was trained on the columns {info['columns']!r}. "
                f"Got {list(columns)!r} instead."
            )
        return super().transform(X)
