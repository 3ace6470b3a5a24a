"""The time-series library: series data structures, the functions over them, and its context
(online interpolators, forecasting models)."""

from vornik_ts_libs._lazy import lazy_attributes

__getattr__, __dir__ = lazy_attributes(__name__, {"data_structures": "data_structures", "functions": "functions"})


def _get_context():
    """Return the time-series library's context (created on first use, then shared)."""
    from vornik_ts_libs.deps.plimb._context import get_context

    return get_context()
