"""Relationship-based detection pipelines: rows whose targets break the features' joint relationship."""
from vornik_ts_libs.deps.zirv.anomaly_detection.algorithms.gmm_relationship import GaussianMixtureRelationship
from vornik_ts_libs.deps.zirv.time_series.utils.detection_pipeline import RowPipeline, WindowFlattener, unknown_estimator

__all__ = ["RELATIONSHIPAD_ESTIMATORS", "get_relationshipad_anomaly_estimator"]

RELATIONSHIPAD_ESTIMATORS = {"GMM_L1": GaussianMixtureRelationship}


def get_relationshipad_anomaly_estimator(feature_columns=None, anomaly_estimator="GMM_L1", lookback_win=None,
                                         target_columns=None, time_column=None, scoring_method="IID",
                                         observation_window=10, scoring_threshold=10):
    """A detection pipeline rating each row by the relationship model (one row per window)."""
    if anomaly_estimator not in RELATIONSHIPAD_ESTIMATORS:
        raise unknown_estimator("relationship", anomaly_estimator, RELATIONSHIPAD_ESTIMATORS,
                                "RelationshipADAlgorithmType")
    # the relationship holds between the columns of one time step
    steps = [("features", WindowFlattener(feature_columns=feature_columns, lookback_win=1)),
             ("relationship", RELATIONSHIPAD_ESTIMATORS[anomaly_estimator](target_columns=target_columns))]
    return RowPipeline(steps, lookback_win=lookback_win, feature_columns=feature_columns, target_columns=target_columns,
                             time_column=time_column, observation_window=observation_window,
                             scoring_method=scoring_method, scoring_threshold=scoring_threshold)
