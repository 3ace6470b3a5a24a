"""Window-based detection pipelines: an outlier model over flattened windows of the series."""
from vornik_ts_libs._lazy import import_serially

import_serially("sklearn.covariance", "sklearn.ensemble")

from sklearn.covariance import EllipticEnvelope, MinCovDet
from sklearn.ensemble import IsolationForest

from vornik_ts_libs.deps.zirv.anomaly_detection.algorithms.nearest_neighbor import NearestNeighborAnomalyModel
from vornik_ts_libs.deps.zirv.anomaly_detection.algorithms.outlier_ensembler import OutlierEnsembler
from vornik_ts_libs.deps.zirv.time_series.utils.detection_pipeline import (
    WindowFlattener, WindowPipeline, unknown_estimator)

__all__ = ["WINDOWAD_ESTIMATORS", "get_windowad_anomaly_estimator"]

RANDOM_STATE = 42

# detector name (the WindowADAlgorithmType values) -> a new unfitted model
WINDOWAD_ESTIMATORS = {
    "IsolationForest": lambda: IsolationForest(n_estimators=100, random_state=RANDOM_STATE),
    "NearestNeighbor": lambda: NearestNeighborAnomalyModel(n_neighbors=5),
    "EllipticEnvelope": lambda: EllipticEnvelope(support_fraction=0.9, random_state=RANDOM_STATE),
    "MinCovDet": lambda: MinCovDet(random_state=RANDOM_STATE),
    "OutlierEnsembler": lambda: OutlierEnsembler(random_state=RANDOM_STATE),
}


def get_windowad_anomaly_estimator(anomaly_estimator="IsolationForest", lookback_win=None, target_columns=None,
                                   time_column=None, scoring_method="Chi-Square", observation_window=10,
                                   scoring_threshold=10):
    """A detection pipeline rating the windows of the series with the named outlier model."""
    if anomaly_estimator not in WINDOWAD_ESTIMATORS:
        raise unknown_estimator("window", anomaly_estimator, WINDOWAD_ESTIMATORS, "WindowADAlgorithmType")
    steps = [("window", WindowFlattener(lookback_win=lookback_win)),
             ("detector", WINDOWAD_ESTIMATORS[anomaly_estimator]())]
    return WindowPipeline(steps, lookback_win=lookback_win, target_columns=target_columns, time_column=time_column,
                          observation_window=observation_window, scoring_method=scoring_method,
                          scoring_threshold=scoring_threshold)
