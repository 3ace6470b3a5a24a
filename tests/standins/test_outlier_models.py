import copy
import re

import numpy as np
import pytest
from sklearn.neighbors import LocalOutlierFactor

from vornik_ts_libs.deps.zirv.anomaly_detection.algorithms.extended_lof import ExtendedLocalOutlierFactor
from vornik_ts_libs.deps.zirv.anomaly_detection.algorithms.gmm_relationship import GaussianMixtureRelationship
from vornik_ts_libs.deps.zirv.anomaly_detection.algorithms.nearest_neighbor import NearestNeighborAnomalyModel
from vornik_ts_libs.deps.zirv.anomaly_detection.algorithms.oob import OOB
from vornik_ts_libs.deps.zirv.anomaly_detection.algorithms.random_partition_forest import RandomPartitionForest
from vornik_ts_libs.deps.zirv.anomaly_detection.pipeline_utils import FlatLineOutlier


@pytest.fixture(scope="module")
def planted():
    rng = np.random.default_rng(2)
    X = rng.normal(size=(200, 2))
    X[[10, 120]] = [[8.0, 8.0], [-7.0, 6.0]]
    return X


def test_extended_lof_offers_what_the_search_calls(planted):
    template = ExtendedLocalOutlierFactor()
    params = template.get_params()
    assert params["n_neighbors"] == 20 and params["contamination"] == "auto" and params["novelty"] is False
    detector = copy.copy(template)
    params.update(n_neighbors=10, contamination=0.01)
    detector.set_params(**params)
    labels = detector.fit_predict(planted)
    assert set(np.flatnonzero(labels == -1)) == {10, 120}
    np.testing.assert_array_equal(detector.anomaly_score(), -detector.negative_outlier_factor_)
    reference = LocalOutlierFactor(n_neighbors=10, contamination=0.01).fit(planted)
    np.testing.assert_array_equal(detector.negative_outlier_factor_, reference.negative_outlier_factor_)
    assert not hasattr(template, "negative_outlier_factor_")


def test_nearest_neighbor_model_scores_distance(planted):
    model = NearestNeighborAnomalyModel().fit(planted)
    scores = model.anomaly_score(planted)
    assert set(np.argsort(scores)[-2:]) == {10, 120}
    np.testing.assert_allclose(model.decision_function(planted), -scores - model.offset_)
    labels = model.predict(planted)
    assert {10, 120} <= set(np.flatnonzero(labels == -1))
    assert np.mean(labels == -1) <= 0.1  # at most the contamination share of the training rows
    far = model.decision_function(np.array([[30.0, 30.0], [0.0, 0.0]]))
    assert far[0] < 0 < far[1]


@pytest.mark.parametrize("kwargs, X, message", [
    ({"contamination": 0.7}, np.zeros((5, 1)), "contamination must be in (0, 0.5]. Got 0.7 instead."),
    ({}, np.zeros((1, 1)), "NearestNeighborAnomalyModel needs at least 2 rows to fit. Got 1 instead."),
], ids=["contamination", "rows"])
def test_nearest_neighbor_model_refusals(kwargs, X, message):
    with pytest.raises(ValueError, match=re.escape(message)):
        NearestNeighborAnomalyModel(**kwargs).fit(X)


def test_nearest_neighbor_model_on_few_rows():
    model = NearestNeighborAnomalyModel(n_neighbors=10).fit(np.array([[0.0], [1.0], [3.0]]))
    assert model.n_neighbors_ == 2
    np.testing.assert_allclose(model.anomaly_score(np.array([[0.0]])), [0.5])


def test_relationship_mixture_refused_refit_keeps_its_scores(planted):
    model = GaussianMixtureRelationship(target_columns=[0]).fit(planted)
    before = model.anomaly_score(planted[:5])
    # the mixture refuses one row, after the scaling of that row has been worked out
    with pytest.raises(ValueError):
        model.fit(planted[:1] * 10)
    np.testing.assert_array_equal(model.anomaly_score(planted[:5]), before)
    with pytest.raises(ValueError, match=re.escape("X has 3 columns, but GaussianMixtureRelationship was fitted on 2")):
        model.anomaly_score(np.c_[planted, planted[:, :1]])


def test_bands_pass_over_a_missing_value_without_hiding_one_outside(planted):
    model = OOB().fit(np.r_[planted, [[np.nan, 0.0]]])
    np.testing.assert_array_equal(model.lower_bound_, planted.min(axis=0))
    rows = np.array([[np.nan, 50.0], [np.nan, 0.0], [0.0, 0.0]])
    scores = model.anomaly_score(rows)
    assert scores[0] > 0 and scores[1] == scores[2] == 0
    np.testing.assert_array_equal(model.predict(rows), [-1, 1, 1])


@pytest.mark.parametrize("make", [OOB, lambda: RandomPartitionForest(random_state=0)], ids=["bands", "forest"])
def test_an_infinite_training_value_is_refused(planted, make):
    X = planted.copy()
    X[5, 0] = np.inf
    with pytest.raises(ValueError, match="Input X contains infinity"):
        make().fit(X)


@pytest.mark.parametrize("where", ["fit", "score"])
def test_forest_refuses_missing_values(planted, where):
    X = planted.copy()
    X[5, 0] = np.nan
    model = RandomPartitionForest(random_state=0)
    with pytest.raises(ValueError, match="Input X contains NaN"):
        model.fit(X) if where == "fit" else model.fit(planted).anomaly_score(X)


@pytest.mark.parametrize("tolerance", [-1.0, float("nan")])
def test_flat_line_tolerance_must_be_a_non_negative_number(tolerance):
    with pytest.raises(ValueError, match="tolerance must be non-negative"):
        FlatLineOutlier(tolerance=tolerance).fit(np.zeros((10, 1)))
