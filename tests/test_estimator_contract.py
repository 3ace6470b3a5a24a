"""Every estimator class of the library goes through the same sklearn protocol checks."""
import importlib
import inspect
import pickle
import re

import numpy as np
import pandas as pd
import pytest
from sklearn.base import clone
from imblearn.under_sampling import RandomUnderSampler
from sklearn.decomposition import PCA
from sklearn.ensemble import IsolationForest
from sklearn.exceptions import NotFittedError
from sklearn.linear_model import LinearRegression, LogisticRegression
from sklearn.utils.validation import check_is_fitted

from vornik_ts_libs.deps.zirv.time_series.pipeline import PredAD
from vornik_ts_libs.zirv.transformers.preprocessing.ts_transformer import Flatten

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
     {"base_sampler": RandomUnderSampler(random_state=0), "base_model": LogisticRegression()}),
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


# ---------------------------------------------------------------------------------------------
# scikit-learn's fitted check (check_is_fitted) on every class above, after fitting it on a small series

SERIES = np.cumsum(np.random.default_rng(0).normal(size=(80, 2)), axis=0) + 10.0
TIME = np.arange(len(SERIES)).reshape(-1, 1)
TARGET = SERIES[:, 0]
LABELS = (np.arange(len(SERIES)) % 4 == 0).astype(int)
FRAME = pd.DataFrame(SERIES, columns=["a", "b"])


def windowed(lookback=3, regressor=None):
    """A one-step detector on column 0 that fits: a window step, then a regressor."""
    return PredAD([("flatten", Flatten(feature_col_index=[0], target_col_index=[0], lookback_win=lookback)),
                   ("lr", regressor or LinearRegression())],
                  lookback_win=lookback, feature_columns=[0], target_columns=[0])


def single_node(module, name):
    """An auto-ensemble estimator of the table that searches on this machine, without Spark."""
    return build(module, name, dict(ENSEMBLER, execution_platform="single_node_random_search"))


def fit_anomaly_flow(flow):
    flow.set_stages([[("iforest", IsolationForest(n_estimators=10, random_state=0))]])
    flow.execute(FRAME[:60], FRAME[60:], LABELS[60:], random_state=0, n_jobs=1)
    return flow.best_estimator  # the flow has no fit of its own: what its search refits is checked


def fit_strand(learner):
    import torch

    torch.manual_seed(0)
    return learner.set_params(max_iters=3).fit(FRAME)


# (module, name) -> fits an instance (the table's, given as the argument, or one built here when the
# table's settings are not enough to fit) and returns what check_is_fitted must accept
FITS = {
    (TSF, "MeanEstimator"): lambda est: est.fit(TIME, TARGET),
    (TSF, "PolyEstimator"): lambda est: est.fit(TIME, TARGET),
    (TSF, "TrendEstimator"): lambda est: est.fit(TIME, TARGET),
    (TSF, "FourierTermEstimator"): lambda est: est.fit(TIME),
    (TSF, "GeneralizedDifferenceRegressor"): lambda est: est.fit(SERIES, TARGET),
    (TSF, "GeneralizedMeanRegressor"): lambda est: est.fit(SERIES, TARGET),
    (TSF, "TrendStackForecaster"): lambda est: est.fit(SERIES[:, :1]),
    (ZIRV, "ZIRVTimeSeriesEstimator"): lambda est: clone(est).set_params(
        steps=[("flatten", Flatten(feature_col_index=[0, 1], target_col_index=[1], lookback_win=4)),
               ("lr", LinearRegression())]).fit(SERIES),
    (ZIRV, "FlattenAutoEnsembler"): lambda est: single_node(ZIRV, "FlattenAutoEnsembler").fit(SERIES),
    (ZIRV, "DifferenceFlattenAutoEnsembler"): lambda est: single_node(ZIRV, "DifferenceFlattenAutoEnsembler").fit(SERIES),
    (ZIRV, "LocalizedFlattenAutoEnsembler"): lambda est: single_node(ZIRV, "LocalizedFlattenAutoEnsembler").fit(SERIES),
    ("vornik_ts_libs.deps.zirv.feature_engineering.model_based_feature_generator", "ModelbasedFeatureGenerator"):
        lambda est: est.fit(SERIES, TARGET),
    ("vornik_ts_libs.deps.zirv.classification.sampler_based_imbalanced_classifier", "ImbalancedClassifier"):
        lambda est: est.fit(SERIES, LABELS),
    ("vornik_ts_libs.utils.series_pipeline", "SeriesPipeline"): lambda est: est.fit(SERIES, TARGET),
    ("vornik_ts_libs.deps.zirv.time_series.pipeline._forecaster", "Forecaster"): lambda est: est.fit(SERIES, TARGET),
    ("vornik_ts_libs.deps.plimb.ml.causal_modeling.algorithms.strand", "STRAND"): fit_strand,
    ("vornik_ts_libs.deps.plimb.ml.causal_modeling.algorithms.CSEL", "CSEL"): lambda est: est.fit(FRAME),
    (PIPELINE, "PredAD"): lambda est: windowed().fit(SERIES[:, :1]),
    (PIPELINE, "DeepResid"): lambda est: est.set_params(steps=[windowed(3), windowed(4)]).fit(SERIES[:, :1]),
    (ALGORITHMS + ".lof_search", "LOFSearch"): lambda est: est.set_params(contaminations=[0.05]).fit(SERIES),
    ("vornik_ts_libs.deps.zirv.pipeline.anomaly_flow", "AnomalyFlow"): fit_anomaly_flow,
    ("vornik_ts_libs.deps.ondrel_ts.blocks.forecasting.grelm_linear_regression", "LinearRegression"):
        lambda est: est.fit(FRAME, FRAME["b"]),
    ("vornik_ts_libs.deps.ondrel_ts.workflows.anomaly_detection.zirv_deep_resid", "DeepResid"):
        lambda est: est.set_params(steps=[windowed(3), windowed(4)]).fit(SERIES[:, :1]),
    ("vornik_ts_libs.deps.ondrel_ts.workflows.anomaly_detection.zirv_reconstruct_ad", "ReconstructAD"):
        lambda est: est.set_params(steps=[("pca", PCA(n_components=1))]).fit(SERIES),
    ("vornik_ts_libs.deps.zirv.time_series.pipeline._reconstruct_ad", "ReconstructAD"):
        lambda est: est.set_params(steps=[("pca", PCA(n_components=1))]).fit(SERIES),
}
# what check_is_fitted says of a new instance when that is not NotFittedError
UNFITTED = {
    # a pass-through step keeps no state: fitted from the start
    ("vornik_ts_libs.deps.zirv.utils.no_op", "NoOp"): None,
    # the inherited pipeline check reads the steps, which fit builds
    ("vornik_ts_libs.kevrast.kevrast_pipeline", "ForecastingPipeline"): AttributeError,
    # no fit of its own (it searches with execute): scikit-learn does not take it for an estimator
    ("vornik_ts_libs.deps.zirv.pipeline.anomaly_flow", "AnomalyFlow"): TypeError,
}


@pytest.mark.parametrize("module, name, kwargs", ESTIMATORS, ids=[e[1] for e in ESTIMATORS])
def test_fitted_check_holds_after_fit(module, name, kwargs):
    fresh = build(module, name, kwargs)
    expected = UNFITTED.get((module, name), NotFittedError)
    if expected is None:
        check_is_fitted(fresh)
    else:
        with pytest.raises(expected):
            check_is_fitted(fresh)
    fitted = FITS.get((module, name), lambda est: est.fit(SERIES))(build(module, name, kwargs))
    check_is_fitted(fitted)


# ---------------------------------------------------------------------------------------------
# Use before fit: scikit-learn's NotFittedError naming the class and fit, not a private attribute

CAUSAL = "vornik_ts_libs.deps.plimb.ml.causal_modeling.algorithms"
UNFITTED_CALLS = [
    (PIPELINE, "PredAD", lambda est: est.predict(SERIES[:, :1])),
    (PIPELINE, "PredAD", lambda est: est.anomaly_score(None)),
    (PIPELINE, "PredAD", lambda est: est.prediction_error(SERIES[:, :1])),
    (PIPELINE, "DeepResid", lambda est: est.predict(SERIES[:, :1])),
    (ALGORITHMS + ".outlier_ensembler", "OutlierEnsembler", lambda est: est.predict(SERIES)),
    (ALGORITHMS + ".outlier_ensembler", "OutlierEnsembler", lambda est: est.decision_function(SERIES)),
    (TSF, "MeanEstimator", lambda est: est.predict(TIME)),
    (TSF, "PolyEstimator", lambda est: est.predict(TIME)),
    (CAUSAL + ".CSEL", "CSEL", lambda est: est.causalgraph_as_adjmatrix()),
    (CAUSAL + ".CSEL", "CSEL", lambda est: est.causalgraph_as_networkx()),
    (CAUSAL + ".CSEL", "CSEL", lambda est: est.causalgraph_as_graphviz()),
    (CAUSAL + ".strand", "STRAND", lambda est: est.compute_weighted_graph()),
    (CAUSAL + ".strand", "STRAND", lambda est: est.load_models("no-such-directory")),
    ("vornik_ts_libs.kevrast.kevrast_forecasters", "KevRastForecaster", lambda est: est.predict()),
]


@pytest.mark.parametrize("module, name, call", UNFITTED_CALLS,
                         ids=[f"{name}-{i}" for i, (_, name, _) in enumerate(UNFITTED_CALLS)])
def test_use_before_fit_names_the_class_and_fit(module, name, call):
    kwargs = next(k for m, n, k in ESTIMATORS if (m, n) == (module, name))
    with pytest.raises(NotFittedError, match="^" + re.escape(
            f"This {name} instance is not fitted yet. Call 'fit' with appropriate arguments before using this "
            "estimator.") + "$"):
        call(build(module, name, kwargs))
