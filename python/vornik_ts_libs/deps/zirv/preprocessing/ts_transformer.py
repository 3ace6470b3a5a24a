"""Window steps as the pipeline forecaster imports them (same classes as the estimators use)."""

from vornik_ts_libs.zirv.transformers.feature_engineering.base import TargetTransformer
from vornik_ts_libs.zirv.transformers.preprocessing.ts_transformer import (
    DifferenceFlatten,
    DifferenceFlattenX,
    DifferenceNormalizedFlatten,
    Flatten,
    LocalizedFlatten,
    LocalizedFlattenX,
    NormalizedFlatten,
)

__all__ = [
    "TargetTransformer",
    "Flatten",
    "DifferenceFlatten",
    "DifferenceFlattenX",
    "LocalizedFlatten",
    "LocalizedFlattenX",
    "NormalizedFlatten",
    "DifferenceNormalizedFlatten",
]
