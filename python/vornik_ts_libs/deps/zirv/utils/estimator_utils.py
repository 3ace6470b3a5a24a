"""Estimator-type helper of the pipeline forecaster (same function as the estimators use)."""

from vornik_ts_libs.zirv.estimators.utils.time_series import check_model_type_is_dl

__all__ = ["check_model_type_is_dl"]
