"""Look-back helper of the pipeline forecaster (same function as the estimators use)."""

from vornik_ts_libs.zirv.estimators.utils.time_series import get_max_lookback

__all__ = ["get_max_lookback"]
