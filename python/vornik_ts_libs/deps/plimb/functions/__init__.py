"""Functions of the time-series library: reducers and transforms."""

from vornik_ts_libs._lazy import lazy_attributes

__all__ = ["reducers", "transformers"]
__getattr__, __dir__ = lazy_attributes(__name__, {name: name for name in __all__})
