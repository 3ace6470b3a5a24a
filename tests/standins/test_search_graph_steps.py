"""The plain-Python steps that the classification search graphs build."""
import numpy as np
import pandas as pd
import pytest
from imblearn.under_sampling import RandomUnderSampler
from sklearn.cluster import KMeans
from sklearn.dummy import DummyClassifier
from sklearn.linear_model import LogisticRegression
from sklearn.pipeline import Pipeline
from sklearn.svm import SVC
from sklearn.tree import DecisionTreeClassifier
from threadpoolctl import threadpool_limits
from xgboost import XGBClassifier

from vornik_ts_libs.deps.zirv.classification.sampler_based_imbalanced_classifier import ImbalancedClassifier
from vornik_ts_libs.deps.zirv.feature_engineering.model_based_feature_generator import ModelbasedFeatureGenerator
from vornik_ts_libs.deps.zirv.feature_selection.variance_based_feature_selection import LowVarianceFeatureElimination
from vornik_ts_libs.deps.zirv.utils.no_op import NoOp


@pytest.fixture(autouse=True)
def one_thread():
    with threadpool_limits(1):
        yield


@pytest.fixture
def data():
    rng = np.random.default_rng(0)
    X = rng.normal(size=(80, 3))
    y = (X[:, 0] + 0.3 * rng.normal(size=80) > 0).astype(int)
    return X, y


def test_no_op_passes_its_input_through(data):
    X, y = data
    frame = pd.DataFrame(X)
    assert NoOp().fit(X, y).transform(X) is X
    assert NoOp().fit_transform(frame, y) is frame


# ---------------------------------------------------------------------------------------------
# LowVarianceFeatureElimination


def test_low_variance_elimination_is_scale_free():
    rng = np.random.default_rng(1)
    spread = rng.uniform(size=50)
    nearly_flat = np.where(np.arange(50) == 7, 1.0, 0.0)  # one blip in fifty rows
    X = np.c_[spread, np.full(50, 3.0), nearly_flat * 1e6, spread * 1e-6]
    kept = LowVarianceFeatureElimination(threshold=0.05).fit(X).get_support()
    np.testing.assert_array_equal(kept, [True, False, False, True])
    assert LowVarianceFeatureElimination(threshold=0.05).fit_transform(X).shape == (50, 2)


def test_low_variance_elimination_keeps_the_most_variable_feature_when_none_passes():
    X = np.c_[np.full(10, 1.0), np.r_[np.zeros(9), 1.0], np.full(10, 2.0)]
    out = LowVarianceFeatureElimination(threshold=0.2).fit_transform(X)
    np.testing.assert_array_equal(out, X[:, [1]])


def test_low_variance_elimination_checks_its_input():
    with pytest.raises(ValueError, match="'threshold' parameter"):
        LowVarianceFeatureElimination(threshold=-1).fit(np.ones((3, 2)))
    selector = LowVarianceFeatureElimination().fit(np.eye(3))
    with pytest.raises(ValueError, match="features"):
        selector.transform(np.ones((2, 4)))
    frame = pd.DataFrame({"a": [1.0, 2.0, 3.0], "b": [0.0, 0.0, 0.0]})
    assert list(LowVarianceFeatureElimination().fit(frame).get_feature_names_out()) == ["a"]


# ---------------------------------------------------------------------------------------------
# ModelbasedFeatureGenerator


@pytest.mark.parametrize("estimator, added", [
    (LogisticRegression(), 2),    # class probabilities
    (SVC(), 1),                   # no probabilities: the binary decision value
    (KMeans(n_clusters=3, n_init=2, random_state=0), 3),  # distances to the centres
], ids=["probabilities", "decision", "clusters"])
def test_model_features_are_appended(data, estimator, added):
    X, y = data
    gen = ModelbasedFeatureGenerator(estimator).fit(X, y)
    out = gen.transform(X)
    assert out.shape == (80, 3 + added)
    np.testing.assert_array_equal(out[:, :3], X)
    assert not hasattr(estimator, "n_features_in_")  # fitted on a clone


def test_model_features_of_training_rows_are_out_of_fold():
    # labels are noise: a tree's in-sample probabilities repeat them, out-of-fold ones cannot
    rng = np.random.default_rng(2)
    X, y = rng.normal(size=(90, 2)), rng.integers(0, 2, 90)
    gen = ModelbasedFeatureGenerator(DecisionTreeClassifier(random_state=0))
    in_sample = gen.fit(X, y).transform(X)[:, -1]
    np.testing.assert_array_equal(in_sample, y)
    out_of_fold = gen.fit_transform(X, y)[:, -1]
    assert 0.3 < np.mean(out_of_fold == y) < 0.7
    assert np.mean(ModelbasedFeatureGenerator(DecisionTreeClassifier(random_state=0), cv=None).fit_transform(X, y)[:, -1] == y) == 1


def test_model_features_work_inside_a_pipeline(data):
    X, y = data
    pipe = Pipeline([("feat", ModelbasedFeatureGenerator(LogisticRegression())), ("clf", DecisionTreeClassifier(random_state=0))])
    assert pipe.fit(X[:60], y[:60]).score(X[60:], y[60:]) > 0.7


def test_model_features_need_a_target_for_a_supervised_model(data):
    with pytest.raises(ValueError, match="needs the target y"):
        ModelbasedFeatureGenerator(LogisticRegression()).fit(data[0])


# ---------------------------------------------------------------------------------------------
# ImbalancedClassifier


def imbalanced():
    rng = np.random.default_rng(3)
    X = rng.normal(size=(100, 2))
    y = np.array(["rare"] * 20 + ["common"] * 80)
    X[:20] += 1.5
    return X, y


def test_imbalanced_classifier_fits_its_model_on_resampled_rows():
    X, y = imbalanced()
    clf = ImbalancedClassifier(base_sampler=RandomUnderSampler(random_state=0),
                               base_model=DummyClassifier(strategy="prior")).fit(X, y)
    # the prior of balanced rows, not the 80/20 of the data
    np.testing.assert_allclose(clf.predict_proba(X[:3]), [[0.5, 0.5]] * 3)
    assert list(clf.classes_) == ["common", "rare"]


def test_imbalanced_classifier_accepts_any_labels_and_leaves_shared_objects_unfitted():
    X, y = imbalanced()
    sampler, model = RandomUnderSampler(random_state=0), XGBClassifier(n_estimators=20)
    a = ImbalancedClassifier(base_sampler=sampler, base_model=model).fit(X, y)
    b = ImbalancedClassifier(base_sampler=sampler, base_model=model).fit(X[::-1], y[::-1])
    assert set(a.predict(X)) <= {"rare", "common"} and (a.predict(X) == y).mean() > 0.7
    assert np.mean(a.predict(X) == "rare") > 0.15  # the minority class is found
    assert b.model_ is not a.model_ and not hasattr(sampler, "sampling_strategy_")
    proba = a.predict_proba(X)
    assert proba.shape == (100, 2) and np.allclose(proba.sum(axis=1), 1)


def test_imbalanced_classifier_without_probabilities_has_no_predict_proba():
    X, y = imbalanced()
    clf = ImbalancedClassifier(base_sampler=RandomUnderSampler(random_state=0), base_model=SVC()).fit(X, y)
    assert not hasattr(clf, "predict_proba") and clf.score(X, y) > 0.6
