import importlib.machinery
import inspect
import pickle

import numpy as np
import pandas as pd
import pytest
from sklearn.base import BaseEstimator, clone
from sklearn.ensemble import IsolationForest
from sklearn.neighbors import LocalOutlierFactor
from sklearn.svm import OneClassSVM

from vornik_ts_libs.deps.zirv.anomaly_detection.algorithms import outlier_ensembler
from vornik_ts_libs.deps.zirv.anomaly_detection.algorithms.nearest_neighbor import NearestNeighborAnomalyModel
from vornik_ts_libs.deps.zirv.anomaly_detection.algorithms.outlier_ensembler import OutlierEnsembler

PLANTED = [3, 90, 171]


@pytest.fixture(scope="module")
def data():
    rng = np.random.default_rng(5)
    X = rng.normal(size=(180, 5))
    X[PLANTED] += 7.0
    return X


@pytest.fixture(scope="module")
def fitted(data):
    return OutlierEnsembler().fit(data)


def widened(model, X):
    """The second-level input written out with numpy from the fitted first-level detectors."""
    columns = [model.mdl1_.predict(X)]
    if not model.predict_only:
        columns.append(model.mdl1_.decision_function(X))
    columns.append(model.mdl2_.predict(X))
    if not model.predict_only:
        columns += [model.mdl2_.decision_function(X), model.mdl3_.decision_function(X)]
    columns.append(model.mdl4_.predict(X))
    if not model.predict_only:
        columns.append(model.mdl4_.decision_function(X))
    return np.column_stack([np.asarray(X)] + columns)


def test_module_class_and_defaults():
    assert outlier_ensembler.__file__.endswith(tuple(importlib.machinery.EXTENSION_SUFFIXES))
    assert OutlierEnsembler.__bases__ == (BaseEstimator,)
    assert OutlierEnsembler.__doc__ == "Ensemble model based Anomaly."
    assert str(inspect.signature(OutlierEnsembler)) == "(random_state=42, predict_only=False)"
    assert outlier_ensembler.NearestNeighborAnomalyModel is NearestNeighborAnomalyModel
    assert vars(OutlierEnsembler(7, True)) == {"random_state": 7, "predict_only": True}


def test_planted_outliers_are_found(data, fitted):
    labels = fitted.predict(data)
    assert labels.dtype.kind == "i" and set(np.unique(labels)) <= {-1, 1}
    assert set(PLANTED) <= set(np.flatnonzero(labels == -1))
    scores = fitted.anomaly_score(data)
    assert set(np.argsort(scores)[-3:]) == set(PLANTED)


def test_fitted_detectors(fitted):
    assert type(fitted.tree_) is IsolationForest and type(fitted.mdl1_) is IsolationForest
    assert fitted.tree_.random_state == fitted.mdl1_.random_state == 42
    assert type(fitted.mdl2_) is OneClassSVM and OneClassSVM().get_params() == fitted.mdl2_.get_params()
    assert type(fitted.mdl3_) is NearestNeighborAnomalyModel
    assert type(fitted.mdl4_) is LocalOutlierFactor and fitted.mdl4_.novelty is True


@pytest.mark.parametrize("predict_only, width", [(False, 12), (True, 8)])
def test_second_level_input_and_outputs(data, predict_only, width):
    model = OutlierEnsembler(predict_only=predict_only).fit(data)
    matrix = widened(model, data)
    assert matrix.shape == (180, width) and model.tree_.n_features_in_ == width
    np.testing.assert_array_equal(model.predict(data), model.tree_.predict(matrix))
    expected = model.tree_.decision_function(matrix) * -1.0
    np.testing.assert_array_equal(model.anomaly_score(data), expected)
    np.testing.assert_array_equal(model.decision_function(data), expected)
    np.testing.assert_array_equal(model._internal_score(data, "score"), expected)
    np.testing.assert_array_equal(model._internal_score(data), model.tree_.predict(matrix))


# scikit-learn's novelty LOF checks its own array-valued calls against the frame's names
@pytest.mark.filterwarnings("ignore:X does not have valid feature names:UserWarning")
def test_data_frame_input_gives_the_forest_an_array(data):
    frame = pd.DataFrame(data, columns=list("abcde"))
    model = OutlierEnsembler().fit(frame)
    assert list(model.mdl1_.feature_names_in_) == list("abcde")
    assert not hasattr(model.tree_, "feature_names_in_")
    np.testing.assert_array_equal(model.predict(frame), OutlierEnsembler().fit(data).predict(data))


def test_refits_are_repeatable_and_replace_the_detectors(data, fitted):
    again = OutlierEnsembler().fit(data)
    np.testing.assert_array_equal(again.predict(data), fitted.predict(data))
    trees = again.tree_
    again.fit(data)
    assert again.tree_ is not trees


def test_failures():
    with pytest.raises(AttributeError, match="This OutlierEnsembler instance is not fitted yet"):
        OutlierEnsembler().predict(np.zeros((3, 2)))
    rng = np.random.default_rng(0)
    X = rng.normal(size=(40, 2))
    model = OutlierEnsembler().fit(X)
    model.predict_only = True
    with pytest.raises(ValueError, match="features"):
        model.predict(X)


def test_clone_and_pickle(data, fitted):
    assert vars(clone(fitted)) == {"random_state": 42, "predict_only": False}
    restored = pickle.loads(pickle.dumps(fitted))
    np.testing.assert_array_equal(restored.anomaly_score(data), fitted.anomaly_score(data))
