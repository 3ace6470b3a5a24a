"""The time-series library: its context (online interpolators, forecasting models) and helpers."""


def _get_context():
    """Return the time-series library's context (created on first use, then shared)."""
    from vornik_ts_libs.deps.plimb._context import get_context

    return get_context()
