"""Time-series detection pipelines.

``PredAD`` is bound before ``_deep_resid`` loads: that module takes its base class from this package.
"""

from vornik_ts_libs.deps.zirv.time_series.pipeline.pred_ad import PredAD
from vornik_ts_libs.deps.zirv.time_series.pipeline._deep_resid import DeepResid
