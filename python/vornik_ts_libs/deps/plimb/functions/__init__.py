"""Functions of the time-series library: reducers and transforms."""

from vornik_ts_libs.deps.plimb.functions import reducers, transformers

__all__ = ["reducers", "transformers"]
