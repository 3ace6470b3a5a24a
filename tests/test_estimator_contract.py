"""Every estimator class of the library goes through the same sklearn protocol checks."""
import importlib
import inspect
import pickle

import pytest
from sklearn.base import clone
from imblearn.under_sampling import RandomUnderSampler
from sklearn.linear_model import LinearRegression, LogisticRegression

from vornik_ts_libs.deps.zirv.time_series.pipeline import PredAD

# (module, class name, constructor keywords)
TSF = "vornik_ts_libs.deps.zirv.time_series.models.TrendStackForecaster"
ZIRV = "vornik_ts_libs.zirv.estimators.time_series.models.zirv_estimators"
PIPELINE = "vornik_ts_libs.deps.zirv.time_series.pipeline"
ALGORITHMS = "vornik_ts_libs.deps.zirv.anomaly_detection.algorithms"
ENSEMBLER = {"feature_columns": [0], "target_columns": [0], "lookback_win": 4, "pred_win": 1}
ESTIMATORS = [
    ("vornik_ts_libs._testing.glue_demo", "DemoEstimator", {"alpha": 2.0}),
    (TSF, "MeanEstimator", {}),
    (TSF, "PolyEstimator", {}),
    (TSF, "TrendEstimator", {}),
    (TSF, "FourierTermEstimator", {"period": 7}),
    (TSF, "GeneralizedDifferenceRegressor", {}),
    (TSF, "GeneralizedMeanRegressor", {}),
    (TSF, "TrendStackForecaster", {"pred_win": 3}),
    (ZIRV, "ZIRVTimeSeriesEstimator", {"steps": [("lr", LinearRegression())], "feature_columns": [0, 1],
                                       "target_columns": [1], "lookback_win": 4}),
    (ZIRV, "FlattenAutoEnsembler", ENSEMBLER),
    (ZIRV, "DifferenceFlattenAutoEnsembler", ENSEMBLER),
    (ZIRV, "LocalizedFlattenAutoEnsembler", ENSEMBLER),
    # steps of vornik_ts_libs.deps.zirv.utils.classifier_search_graph / imputer_search_graph
    ("vornik_ts_libs.deps.zirv.utils.no_op", "NoOp", {}),
    ("vornik_ts_libs.deps.zirv.feature_selection.variance_based_feature_selection", "LowVarianceFeatureElimination",
     {"threshold": 0.01}),
    ("vornik_ts_libs.deps.zirv.feature_engineering.model_based_feature_generator", "ModelbasedFeatureGenerator",
     {"estimator": LinearRegression()}),
    ("vornik_ts_libs.deps.zirv.classification.sampler_based_imbalanced_classifier", "ImbalancedClassifier",
     {"base_sampler": RandomUnderSampler(), "base_model": LogisticRegression()}),
    # series pipeline, forecasting-library pipeline and its components, pipeline forecaster
    ("vornik_ts_libs.utils.series_pipeline", "SeriesPipeline",
     {"steps": [("lr", LinearRegression())], "feature_columns": [0, 1], "target_columns": [0],
      "prediction_horizon": 2}),
    ("vornik_ts_libs.kevrast.kevrast_pipeline", "ForecastingPipeline",
     {"fill_missing_vals": True, "prediction_horizon": 3, "lookback_win": 4}),
    ("vornik_ts_libs.kevrast.kevrast_forecasters", "KevRastForecaster", {"lookback_win": 2}),
    ("vornik_ts_libs.kevrast.kevrast_interpolator", "KevRastInterpolator", {"interpolator_type": "previous"}),
    ("vornik_ts_libs.deps.zirv.time_series.pipeline._forecaster", "Forecaster",
     {"steps": [("lr", LinearRegression())], "feature_columns": [0], "target_columns": [0], "lookback_win": 3,
      "pred_win": 2}),
    # vornik_ts_libs.deps.plimb.ml.causal_modeling.algorithms (strand, CSEL)
    ("vornik_ts_libs.deps.plimb.ml.causal_modeling.algorithms.strand", "STRAND", {"num_nodes": 2, "num_features": 1}),
    ("vornik_ts_libs.deps.plimb.ml.causal_modeling.algorithms.CSEL", "CSEL", {}),
    # anomaly models: deps.zirv.time_series.pipeline (_deep_resid and its member class),
    # deps.zirv.anomaly_detection.algorithms (lof_search, outlier_ensembler and the detectors they use)
    (PIPELINE, "PredAD", {"steps": [("lr", LinearRegression())], "lookback_win": 3}),
    (PIPELINE, "DeepResid", {"steps": [PredAD([("lr", LinearRegression())])], "scoring_method": "IID"}),
    (ALGORITHMS + ".lof_search", "LOFSearch", {"neighbors": [3, 4]}),
    (ALGORITHMS + ".outlier_ensembler", "OutlierEnsembler", {"predict_only": True}),
    (ALGORITHMS + ".extended_lof", "ExtendedLocalOutlierFactor", {"n_neighbors": 7}),
    (ALGORITHMS + ".nearest_neighbor", "NearestNeighborAnomalyModel", {"n_neighbors": 3}),
    # vornik_ts_libs.deps.zirv.pipeline.anomaly_flow, ...anomaly_detection.general_outlier_model
    ("vornik_ts_libs.deps.zirv.pipeline.anomaly_flow", "AnomalyFlow", {"anomaly_threshold_method": "otsu"}),
    ("vornik_ts_libs.deps.zirv.anomaly_detection.general_outlier_model", "GeneralOutlierModel",
     {"predict_function": "score_samples"}),
    # vornik_ts_libs.deps.ondrel_ts blocks and workflows, and the estimators they wrap
    ("vornik_ts_libs.deps.ondrel_ts.blocks.anomaly_detection.zirv_oob", "OOB", {"margin": 0.1}),
    ("vornik_ts_libs.deps.ondrel_ts.blocks.anomaly_detection.zirv_random_partition_forest", "RandomPartitionForest",
     {"n_estimators": 10}),
    ("vornik_ts_libs.deps.ondrel_ts.blocks.anomaly_detection.zirv_outlier_ensembler", "OutlierEnsembler",
     {"random_state": 0}),
    ("vornik_ts_libs.deps.ondrel_ts.blocks.transformers.zirv_localized_flatten", "LocalizedFlatten",
     {"feature_col_index": [0], "target_col_index": [0], "lookback_win": 3}),
    ("vornik_ts_libs.deps.ondrel_ts.blocks.forecasting.grelm_linear_regression", "LinearRegression",
     {"feature_columns": ["a"]}),
    ("vornik_ts_libs.deps.ondrel_ts.toolkit.model_selection.zirv_flat_line_outlier", "FlatLineOutlier",
     {"min_length": 4}),
    ("vornik_ts_libs.deps.ondrel_ts.workflows.anomaly_detection.zirv_deep_resid", "DeepResid",
     {"steps": [LinearRegression()]}),
    ("vornik_ts_libs.deps.ondrel_ts.workflows.anomaly_detection.zirv_reconstruct_ad", "ReconstructAD",
     {"steps": [("lr", LinearRegression())]}),
    ("vornik_ts_libs.deps.zirv.anomaly_detection.algorithms.oob", "OOB", {"margin": 0.1}),
    ("vornik_ts_libs.deps.zirv.anomaly_detection.algorithms.random_partition_forest", "RandomPartitionForest",
     {"n_estimators": 10}),
    ("vornik_ts_libs.deps.zirv.anomaly_detection.pipeline_utils", "FlatLineOutlier", {"min_length": 4}),
    ("vornik_ts_libs.deps.zirv.time_series.pipeline._reconstruct_ad", "ReconstructAD",
     {"steps": [("lr", LinearRegression())]}),
    ("vornik_ts_libs.transforms.imputers", "fill", {"imputer_fill_type": "mean"}),
] + [("vornik_ts_libs.deps.zirv.imputation.interpolators", name, {}) for name in (
    "AkimaImputer", "BaryCentricImputer", "CubicImputer", "QuadraticImputer", "LinearImputer", "PolynomialImputer",
    "SplineImputer")]


def build(module, name, kwargs):
    return getattr(importlib.import_module(module), name)(**kwargs)


def same_params(a, b):
    pa, pb = a.get_params(deep=False), b.get_params(deep=False)
    assert pa.keys() == pb.keys()
    for key in pa:
        # estimators compare by identity, so nested ones are compared by their repr
        assert repr(pa[key]) == repr(pb[key]), key


@pytest.mark.parametrize("module, name, kwargs", ESTIMATORS, ids=[e[1] for e in ESTIMATORS])
def test_estimator_protocol(module, name, kwargs):
    est = build(module, name, kwargs)
    init_params = [p for p in inspect.signature(type(est)).parameters.values()
                   if p.kind not in (p.VAR_KEYWORD, p.VAR_POSITIONAL)]
    assert sorted(est.get_params(deep=False)) == sorted(p.name for p in init_params)
    for key, value in kwargs.items():
        assert est.get_params(deep=False)[key] is value

    copy_ = clone(est)
    assert type(copy_) is type(est)
    same_params(copy_, est)
    assert clone(copy_).get_params(deep=False).keys() == est.get_params(deep=False).keys()

    # a class may print itself as its class object followed by its attributes
    assert repr(est).startswith((name + "(", f"{type(est)}("))
    same_params(pickle.loads(pickle.dumps(est)), est)

    if not init_params:  # a learner without settings still answers set_params()
        assert est.set_params() is est
        return
    first = init_params[0]
    assert est.set_params(**{first.name: getattr(est, first.name)}) is est
