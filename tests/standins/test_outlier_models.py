import copy
import re

import numpy as np
import pytest
from sklearn.neighbors import LocalOutlierFactor

from vornik_ts_libs.deps.zirv.anomaly_detection.algorithms.extended_lof import ExtendedLocalOutlierFactor
from vornik_ts_libs.deps.zirv.anomaly_detection.algorithms.nearest_neighbor import NearestNeighborAnomalyModel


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
