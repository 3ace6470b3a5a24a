"""Time-series detection pipelines: ``PredAD`` and its ``DeepResid`` ensemble.

Both are imported when first read, not when the package loads (see ``vornik_ts_libs._lazy``):
``_deep_resid`` itself reads ``PredAD`` from this package.
"""

from vornik_ts_libs._lazy import lazy_attributes

__all__ = ["PredAD", "DeepResid"]
__getattr__, __dir__ = lazy_attributes(__name__, {"PredAD": "pred_ad", "DeepResid": "_deep_resid"})
