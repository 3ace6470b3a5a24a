"""The model-search base, the anomaly score evaluator and the helpers the anomaly flow builds on."""
import logging
import re

import numpy as np
import pandas as pd
import pytest
from sklearn.covariance import EllipticEnvelope
from sklearn.ensemble import IsolationForest
from sklearn.neighbors import LocalOutlierFactor
from sklearn.model_selection import KFold
from sklearn.preprocessing import FunctionTransformer, StandardScaler

from vornik_ts_libs.deps.zirv.anomaly_detection.anomaly_score_evaluation import AnomalyScoreEvaluator
from vornik_ts_libs.deps.zirv.anomaly_detection.conformal_anomaly_score import get_ad_threshold
from vornik_ts_libs.deps.zirv.anomaly_detection.unsupervised_anomaly_score_evaluation import (
    excess_mass_score,
    unsupervised_anomaly_cross_val_score,
)
from vornik_ts_libs.deps.zirv.pipeline.zirv_pipeline import AnomalyScorePipeline, ZIRVPipeline
from vornik_ts_libs.deps.zirv.utils.pipeline_utils import check_custom_stage_random_state

PLANTED = [5, 40, 77, 110]


@pytest.fixture
def data():
    rng = np.random.RandomState(0)
    X = rng.normal(size=(120, 2))
    X[PLANTED] += 6.0
    return X


class RandomScores:
    """A detector that knows nothing: uniform random scores (a plain object, no scikit-learn base)."""

    def get_params(self, deep=True):
        return {}

    def set_params(self, **params):
        return self

    def fit(self, X, y=None):
        return self

    def predict(self, X):
        return np.random.RandomState(len(X)).rand(len(X))


def stages():
    return [
        [("skip_scale", None), ("scale", StandardScaler())],
        [("iforest", IsolationForest(n_estimators=30, random_state=0)), ("lof", LocalOutlierFactor(novelty=True))],
    ]


def test_anomaly_pipeline_scores_grow_with_abnormality(data):
    for detector in (IsolationForest(random_state=0), LocalOutlierFactor(novelty=True), EllipticEnvelope(random_state=0)):
        scores = AnomalyScorePipeline([("d", detector)]).fit(data).predict(data)
        assert set(np.argsort(scores)[-4:]) == set(PLANTED)


@pytest.mark.parametrize("exectype, expected", [("single_node_complete_search", 10), ("spark_node_complete_search", 10),
                                                ("single_node_random_search", 8), ("spark_node_random_search", 8)])
def test_search_modes_try_the_grid_or_a_sample(data, exectype, expected, caplog, request):
    if exectype.startswith("spark"):
        request.getfixturevalue("spark")
    search = ZIRVPipeline()
    search.set_stages(stages())
    search.set_scoring("em_score")
    grid = {"lof__n_neighbors": [5, 10, 20], "iforest__max_samples": [32, 64]}
    with caplog.at_level(logging.INFO):
        best, score = search.execute(data, exectype=exectype, param_grid=grid, num_option_per_pipeline=2,
                                     random_state=0)
    # complete: (skip or scale) x (3 + 2 settings); random: at most 2 settings per pipeline
    assert len(search.search_results_) == expected
    assert search.best_estimator is best and search.best_score == score
    assert "runs on this machine" not in caplog.text and "pyspark cannot be imported" not in caplog.text
    assert set(np.argsort(best.predict(data))[-4:]) == set(PLANTED)


def test_em_score_prefers_a_real_detector(data):
    good = unsupervised_anomaly_cross_val_score(IsolationForest(random_state=0), data, random_state=0)
    bad = unsupervised_anomaly_cross_val_score(RandomScores(), data, random_state=0)
    assert good.shape == (3,) and good.mean() > bad.mean()
    custom = unsupervised_anomaly_cross_val_score(IsolationForest(random_state=0), data,
                                                  scoring=lambda est, X: float(len(X)), cv=4)
    assert custom.tolist() == [30.0] * 4
    with pytest.raises(ValueError, match="a labelled scorer needs validation rows"):
        unsupervised_anomaly_cross_val_score(IsolationForest(), data, scoring="roc_auc")


def test_labelled_search_with_a_named_scorer(data):
    frame = pd.DataFrame(data, columns=["a", "b"]).assign(label=np.isin(np.arange(120), PLANTED).astype(int),
                                                          when=np.arange(120))
    search = ZIRVPipeline()
    search.set_stages(stages())
    search.set_label_column("label")
    search.set_time_column("when")
    search.set_scoring("average_precision")
    best, score = search.execute(frame, random_state=0)
    assert score > 0.5 and list(best.feature_names_in_) == ["a", "b"]
    assert search.score(frame) == pytest.approx(1.0)


# some of the four shuffled folds of the planted rows hold no anomaly, for which scikit-learn notes that
# the recall is set to one
@pytest.mark.filterwarnings("ignore:No positive class found in y_true:UserWarning")
@pytest.mark.parametrize("cv", [4, KFold(4), list(KFold(4).split(np.zeros((120, 1))))])
def test_labelled_search_takes_every_form_of_cv(data, cv):
    frame = pd.DataFrame(data, columns=["a", "b"]).assign(label=np.isin(np.arange(120), PLANTED).astype(int))
    search = ZIRVPipeline()
    search.set_stages(stages())
    search.set_label_column("label")
    search.set_scoring("average_precision")
    search.set_cross_validation(cv)
    _, score = search.execute(frame, random_state=0)
    assert all(r["error"] is None for r in search.search_results_) and score > 0.5
    search.set_cross_validation(3.5)
    with pytest.raises(ValueError, match=re.escape("cv must be None, a number of folds, a splitter")):
        search.execute(frame, random_state=0)


def test_time_budget_and_failing_candidates(data, caplog):
    search = ZIRVPipeline()
    broken = FunctionTransformer(lambda X: 1 / 0)
    search.set_stages([[("broken", broken), ("skip_none", None)], [("iforest", IsolationForest(random_state=0))]])
    search.set_scoring("em_score")
    with caplog.at_level(logging.WARNING):
        best, _ = search.execute(data, random_state=0)
    assert "ZeroDivisionError" in caplog.text and [n for n, _ in best.steps] == ["iforest"]
    kept = (search.search_results_, search.best_estimator, search.best_score)
    search.set_stages([[("broken", broken)], [("iforest", IsolationForest(random_state=0))]])
    with pytest.raises(RuntimeError, match="No candidate pipeline could be scored; first error: ZeroDivisionError"):
        search.execute(data, random_state=0)
    # a failed search leaves the last one whole: its results beside its best estimator
    assert (search.search_results_, search.best_estimator, search.best_score) == kept
    with pytest.raises(ValueError, match="total_execution_time must be a number of minutes. Got nan instead."):
        search.execute(data, random_state=0, total_execution_time=float("nan"))
    search.set_stages(stages())
    search.execute(data, random_state=0, total_execution_time=0, param_grid={"lof__n_neighbors": [5, 10]})
    assert len(search.search_results_) == 1


def test_parallel_search_matches_serial(data):
    def run(n_jobs):
        search = ZIRVPipeline()
        search.set_stages(stages())
        search.set_scoring("em_score")
        return search.execute(data, n_jobs=n_jobs, random_state=0)[1]

    assert run(2) == run(1)


@pytest.mark.parametrize(
    "change, kwargs, error, message",
    [(None, {"exectype": "cluster"}, ValueError, "exectype must be one of"),
     (None, {"verbosity": "loud"}, ValueError, "verbosity must be one of"),
     (None, {"num_option_per_pipeline": 0}, ValueError, "num_option_per_pipeline must be a positive integer"),
     ("no_stages", {}, ValueError, "No search stages are set"),
     ("no_scoring", {}, ValueError, "No scoring is set"),
     ("needs_labels", {}, ValueError, "needs labels")],
)
def test_search_refusals(data, change, kwargs, error, message):
    search = ZIRVPipeline()
    search.set_stages(stages())
    search.set_scoring("roc_auc" if change == "needs_labels" else "em_score")
    if change == "no_stages":
        search.stages = None
    if change == "no_scoring":
        search.scoring = None
    with pytest.raises(error, match=message):
        search.execute(data, **kwargs)
    with pytest.raises(ValueError, match="non-empty list"):
        search.set_stages([[]])


def test_stage_random_state_check():
    assert check_custom_stage_random_state(None) == []
    assert check_custom_stage_random_state(stages()) == []
    assert check_custom_stage_random_state([[("forest", IsolationForest()), ("skip", None)]]) == ["forest"]
    with pytest.raises(ValueError, match="pair"):
        check_custom_stage_random_state([[IsolationForest()]])


@pytest.mark.parametrize("metric", ["anomaly_f1", "anomaly_acc", "roc_auc", "pr_auc"])
@pytest.mark.parametrize("method", ["average", "topk"])
def test_evaluator_on_separable_scores(metric, method):
    labels = np.array([0] * 20 + [1] * 4)
    scores = np.c_[np.r_[np.linspace(0, 1, 20), [3, 4, 5, 6]], np.r_[np.zeros(20), np.ones(4)]]
    evaluator = AnomalyScoreEvaluator(method, metric, 1, 0.5)
    assert evaluator.get_best_thresholds() is None and bool(evaluator)
    assert evaluator.score(scores, labels) == 1.0
    thresholds = evaluator.get_best_thresholds()
    assert thresholds.shape == (2,)
    assert ((scores > thresholds) == labels.astype(bool)[:, None]).all()  # each column against its own


def test_evaluator_thresholds_fit_columns_of_other_scales():
    labels = np.array([0, 0, 0, 0, 0, 0, 1, 1])
    s = np.array([0.1, 0.2, 0.15, 0.3, 0.25, 0.05, 0.9, 0.8])
    scores = np.c_[s, 100 * s]
    evaluator = AnomalyScoreEvaluator("average", "anomaly_f1", 5, 1)
    assert evaluator.score(scores, labels) == 1.0
    assert ((scores > evaluator.get_best_thresholds()) == labels.astype(bool)[:, None]).all()


@pytest.mark.parametrize("normal, anomaly",
                         [(1e308, 1.5e308), (1.0, np.inf), (1.0 + 2.0**-52, np.nextafter(1.0 + 2.0**-52, 2.0))],
                         ids=["sum-overflows", "infinite", "neighbouring-doubles"])
def test_evaluator_threshold_stays_below_the_smallest_anomaly(normal, anomaly):
    labels = np.array([0, 0, 0, 0, 1, 1])
    scores = np.r_[np.linspace(normal / 4, normal, 4), [anomaly, anomaly]]
    evaluator = AnomalyScoreEvaluator("average", "anomaly_f1", 5, 1)
    assert evaluator.score(scores, labels) == 1.0
    assert ((scores > evaluator.get_best_thresholds()[0]) == labels.astype(bool)).all()


def test_evaluator_threshold_separates_on_all_rows():
    labels = np.r_[np.zeros(10), np.ones(3)]
    scores = np.r_[np.arange(10.0), [20, 21, 22]]
    evaluator = AnomalyScoreEvaluator("average", "anomaly_f1", 5, 1)
    assert evaluator.score(scores, labels) == 1.0
    assert ((scores > evaluator.get_best_thresholds()[0]) == labels.astype(bool)).all()


@pytest.mark.parametrize("metric", ["anomaly_f1", "anomaly_acc", "roc_auc", "pr_auc"])
def test_evaluator_flags_no_row_of_scores_all_alike(metric):
    scores, labels = np.full(30, 0.5), np.r_[np.zeros(25), np.ones(5)]
    evaluator = AnomalyScoreEvaluator("average", metric, 5, 0.5)
    evaluator.score(scores, labels)
    assert not (scores > evaluator.get_best_thresholds()[0]).any()


@pytest.mark.parametrize(
    "args, scores, labels, message",
    [(("median", "anomaly_f1", 5, 0.5), [1, 2], [0, 1], "scoring_method must be one of"),
     (("average", "f2", 5, 0.5), [1, 2], [0, 1], "scoring_metric must be one of"),
     (("topk", "anomaly_f1", 0, 0.5), [1, 2], [0, 1], "scoring_topk_param must be a positive integer"),
     (("average", "anomaly_f1", 5, 0), [1, 2], [0, 1], "score_validation must be a number in"),
     (("average", "anomaly_f1", 5, 0.5), [1, 2], [1, 1], "labels must hold both classes"),
     (("average", "anomaly_f1", 5, 0.5), [1, 2, 3], [0, 1], "one row per label"),
     (("average", "anomaly_f1", 5, 0.5), [1, np.nan], [0, 1], "NaN")],
)
def test_evaluator_refusals(args, scores, labels, message):
    with pytest.raises(ValueError, match=message):
        AnomalyScoreEvaluator(*args).score(np.array(scores, dtype=float), labels)


def test_conformal_threshold():
    x = np.arange(1.0, 201.0)
    assert get_ad_threshold(x, prob=0.99) == 199.0  # ceil(201 * 0.99) = 199th smallest
    assert get_ad_threshold(np.r_[x[:50], np.nan], prob=0.9) == 46.0
    assert get_ad_threshold(x[:10], prob=0.99) == np.inf
    for bad in (0, 1, 1.5):
        with pytest.raises(ValueError, match=re.escape("prob must be a probability strictly between 0 and 1")):
            get_ad_threshold(x, prob=bad)
    with pytest.raises(ValueError, match="no score"):
        get_ad_threshold([np.nan])


def test_excess_mass_score_is_finite_and_repeatable(data):
    model = AnomalyScorePipeline([("d", IsolationForest(random_state=0))]).fit(data)
    first = excess_mass_score(model, data, random_state=1)
    assert np.isfinite(first) and first == excess_mass_score(model, data, random_state=1)
