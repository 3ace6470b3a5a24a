"""Reconstruction-based detection pipelines: windows an autoencoder fails to reproduce."""
from vornik_ts_libs.deps.zirv.anomaly_detection.algorithms.conv_autoencoder import ConvAutoencoder
from vornik_ts_libs.deps.zirv.anomaly_detection.algorithms.NMT_anomaly import NMT_anomaly
from vornik_ts_libs.deps.zirv.time_series.utils.detection_pipeline import (
    ReconstructionPipeline, WindowFlattener, unknown_estimator)

__all__ = ["get_reconstructad_anomaly_estimator"]


def get_reconstructad_anomaly_estimator(feature_columns=None, anomaly_estimator="DNN_AE", lookback_win=None,
                                        target_columns=None, time_column=None, scoring_method="Chi-Square",
                                        observation_window=10, scoring_threshold=10, store_lookback_history=True):
    """A detection pipeline rating each row by its reconstruction error in the windows that hold it:
    "DNN_AE" (dense encoder-decoder) or "CNN" (convolutional autoencoder)."""
    if anomaly_estimator == "DNN_AE":
        model = NMT_anomaly(feature_columns=feature_columns)
    elif anomaly_estimator == "CNN":
        # the pipeline sets the channel count from the window step's columns at fit; given columns
        # already name it, so the pipeline's description shows it
        model = ConvAutoencoder() if feature_columns is None else ConvAutoencoder(n_channels=len(feature_columns))
    else:
        raise unknown_estimator("reconstruction", anomaly_estimator, ["CNN", "DNN_AE"], "ReconstructADAlgorithmType")
    steps = [("window", WindowFlattener(feature_columns=feature_columns, lookback_win=lookback_win)),
             ("autoencoder", model)]
    return ReconstructionPipeline(steps, lookback_win=lookback_win, feature_columns=feature_columns,
                             target_columns=target_columns, time_column=time_column,
                             observation_window=observation_window, scoring_method=scoring_method,
                             scoring_threshold=scoring_threshold, store_lookback_history=store_lookback_history)
