"""Enumerations of the anomaly job and the argparse helpers that read them from a command line."""
import argparse
from enum import Enum

__all__ = [
    "AnomalyExecutionModeType", "AnomalyAlgorithmType", "TSPDAGType", "AnomalyScoringAlgorithmType",
    "AnomalyScoringPredictionType", "WindowADAlgorithmType", "RelationshipADAlgorithmType",
    "ReconstructADAlgorithmType", "AnomalyExecutionModeAction", "AnomalyAlgoAction", "DagAction",
    "AnomalyScoringAlgoAction", "PredTypeAction", "AnomalyEstimatorAction", "lookback_win_type",
]


class AnomalyExecutionModeType(Enum):
    STREAM = "Stream"
    BATCH = "Batch"


class AnomalyAlgorithmType(Enum):
    DEEPRESID = "DeepResid"
    PREDAD = "PredAD"
    WINDOWAD = "WindowAD"
    RELATIONSHIPAD = "RelationshipAD"
    RECONSTRUCTAD = "ReconstructAD"


class TSPDAGType(Enum):
    """Candidate families of the forecasting-pipeline search."""
    EXT_ML = "ext_ml"
    STATS = "stats"
    BENCHMARK_ML = "benchmark_ml"
    DL = "dl"
    TS_DL = "ts_dl"


class AnomalyScoringAlgorithmType(Enum):
    """How per-row errors become anomaly scores (the detectors' scoring methods)."""
    CHISQUARE = "Chi-Square"
    IID = "IID"
    QSCORE = "Q-Score"
    SLIDING_WINDOW = "Sliding-Window"
    ADAPTIVE_SLIDING_WINDOW = "Adaptive-Sliding-Window"
    CONTEXTUAL_ANOMALY = "Contextual-Anomaly"


class AnomalyScoringPredictionType(Enum):
    """Which rows a detector scores."""
    TRAINING = "training"
    RECENT = "recent"
    BATCH = "batch"
    SLIDING = "sliding"


class WindowADAlgorithmType(Enum):
    ISOLATION_FOREST = "IsolationForest"
    NEAREST_NEIGHBOR = "NearestNeighbor"
    ELLIPTIC_ENVELOPE = "EllipticEnvelope"
    MIN_COV_DET = "MinCovDet"
    OUTLIER_ENSEMBLER = "OutlierEnsembler"


class RelationshipADAlgorithmType(Enum):
    GMM_L1 = "GMM_L1"


class ReconstructADAlgorithmType(Enum):
    DNN_AE = "DNN_AE"
    CNN = "CNN"


class _EnumAction(argparse.Action):
    """Stores the member of ``enum`` named by the option's (already validated) choice."""
    enum = None

    def __call__(self, parser, namespace, values, option_string=None):
        setattr(namespace, self.dest, self.enum[values])


class AnomalyExecutionModeAction(_EnumAction):
    enum = AnomalyExecutionModeType


class AnomalyAlgoAction(_EnumAction):
    enum = AnomalyAlgorithmType


class DagAction(_EnumAction):
    enum = TSPDAGType


class AnomalyScoringAlgoAction(_EnumAction):
    enum = AnomalyScoringAlgorithmType


class PredTypeAction(_EnumAction):
    enum = AnomalyScoringPredictionType


class AnomalyEstimatorAction(_EnumAction):
    enum = WindowADAlgorithmType


def lookback_win_type(text):
    """argparse type of a look-back window: "auto" (automatic choice) or a non-negative whole number."""
    if text is None or text == "auto":
        return text
    try:
        value = int(text)
    except (TypeError, ValueError):
        raise argparse.ArgumentTypeError(f"expected 'auto' or a whole number of rows, got {text!r}") from None
    if value < 0:
        raise argparse.ArgumentTypeError(f"expected 'auto' or a whole number of rows, got {text!r}")
    return value
