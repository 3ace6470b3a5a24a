import functools
import pickle
import re

import numpy as np
import pandas as pd
import pytest
from scipy.stats import multivariate_normal
from sklearn.base import BaseEstimator, clone
from sklearn.covariance import EmpiricalCovariance, MinCovDet
from sklearn.ensemble import IsolationForest
from sklearn.neighbors import LocalOutlierFactor

from vornik_ts_libs.deps.zirv.anomaly_detection import general_outlier_model as gom
from vornik_ts_libs.deps.zirv.anomaly_detection.anomaly_score_evaluation import AnomalyScoreEvaluator
from vornik_ts_libs.deps.zirv.anomaly_detection.general_outlier_model import GeneralOutlierModel

PLANTED = [3, 57, 101, 160]


@pytest.fixture
def planted():
    rng = np.random.RandomState(0)
    X = rng.normal(size=(200, 3))
    X[PLANTED] += 6.0
    return X


class Spy(BaseEstimator):
    """Learner that records what it is given and scores a row by its first value."""

    def __init__(self, width=1):
        self.width = width

    def fit(self, X, y=None):
        self.fit_args_ = (X, y)
        return self

    def predict(self, X):
        self.predict_arg_ = X
        return np.repeat(np.asarray(X)[:, :1], self.width, axis=1) if self.width > 1 else np.asarray(X)[:, 0]


def test_module_is_compiled_with_its_bases():
    from sklearn.base import ClassifierMixin
    from sklearn.utils.metaestimators import _BaseComposition

    assert gom.__file__.endswith(".so")
    assert GeneralOutlierModel.__bases__ == (_BaseComposition, BaseEstimator, ClassifierMixin)
    assert GeneralOutlierModel.__doc__


@pytest.mark.parametrize(
    "learner, predict_function",
    [(IsolationForest(random_state=0), "score_samples"),
     (LocalOutlierFactor(novelty=True), "score_samples"),
     (EmpiricalCovariance(), "zirv_log_liklihood"),
     (MinCovDet(random_state=0), "zirv_log_liklihood")],
    ids=["iforest", "lof", "empirical-cov", "robust-cov"],
)
def test_planted_anomalies_score_highest(planted, learner, predict_function):
    model = GeneralOutlierModel(learner, predict_function=predict_function).fit(planted)
    scores = model.anomaly_score(planted)
    assert set(np.argsort(scores)[-len(PLANTED):]) == set(PLANTED)


def test_default_learner_labels_anomalies_as_one(planted):
    model = GeneralOutlierModel().set_params(base_learner__random_state=0).fit(planted)
    scores = model.predict(planted)
    assert scores.shape == (200, 1) and set(np.unique(scores)) == {-1.0, 1.0}
    assert all(scores[PLANTED, 0] == 1.0)
    assert model.get_training_error() is None


def test_log_likelihood_matches_the_gaussian_density(planted):
    model = GeneralOutlierModel(EmpiricalCovariance(), predict_function="zirv_log_liklihood").fit(planted)
    cov = model.base_learner.covariance_
    expected = multivariate_normal(mean=planted.mean(axis=0), cov=cov).logpdf(planted)
    np.testing.assert_allclose(model.zirv_log_liklihood(planted), expected, rtol=1e-12)
    np.testing.assert_allclose(model.decision_function(planted), -expected, rtol=1e-12)
    # centred on the model's own column means, not on the learner's location
    robust = GeneralOutlierModel(MinCovDet(random_state=0), predict_function="zirv_log_liklihood").fit(planted)
    expected = multivariate_normal(mean=planted.mean(axis=0), cov=robust.base_learner.covariance_).logpdf(planted)
    np.testing.assert_allclose(robust.zirv_log_liklihood(planted), expected, rtol=1e-10)


@pytest.mark.parametrize("unit", [1e-4, 1e4], ids=["determinant-underflows", "determinant-overflows"])
def test_log_likelihood_of_many_columns_follows_the_unit_of_the_data(unit):
    # 80 columns: the covariance's determinant leaves the float range at these units, its log does not
    X = np.random.default_rng(3).standard_normal((400, 80))
    plain = GeneralOutlierModel(EmpiricalCovariance(), predict_function="zirv_log_liklihood").fit(X)
    scaled = GeneralOutlierModel(EmpiricalCovariance(), predict_function="zirv_log_liklihood").fit(X * unit)
    expected = plain.zirv_log_liklihood(X) - X.shape[1] * np.log(unit)
    np.testing.assert_allclose(scaled.zirv_log_liklihood(X * unit), expected, rtol=1e-9)


def test_log_likelihood_refusals(planted):
    model = GeneralOutlierModel(IsolationForest(random_state=0)).fit(planted)
    text = ("Either covariance or precision is not present in base_learner." + " " * 34 + "Try some other base_learner.")
    with pytest.raises(AttributeError, match=re.escape(text)):
        model.zirv_log_liklihood(planted)
    singular = np.c_[planted[:, 0], planted[:, 0]]
    flat = GeneralOutlierModel(EmpiricalCovariance()).fit(singular)
    flat.base_learner.covariance_ = np.zeros((2, 2))
    with pytest.raises(ValueError, match="math domain error"):
        flat.zirv_log_liklihood(singular)


@pytest.mark.parametrize("X", [np.ones((20, 3)), np.c_[np.arange(20.0), np.full(20, 4.0)]],
                         ids=["constant", "one-constant-column"])
def test_log_likelihood_of_a_singular_covariance_says_why(X):
    model = GeneralOutlierModel(EmpiricalCovariance(), predict_function="zirv_log_liklihood").fit(X)
    with pytest.raises(ValueError, match=r"^math domain error: predict_function='zirv_log_liklihood' takes the logarithm "
                                         r"of the determinant of the base learner's covariance_, which is -?0\.0 \(it "
                                         r"must be positive\)\. The training data has a constant column"):
        model.anomaly_score(X)


def test_fit_function_naming_no_method_says_which_argument():
    with pytest.raises(AttributeError, match=re.escape(
            "'EmpiricalCovariance' object has no attribute 'zirv_log_liklihood'. The 'fit_function' argument must name "
            "the base learner's fitting method, such as 'fit' (the scoring method goes in predict_function)")):
        GeneralOutlierModel(EmpiricalCovariance(), "zirv_log_liklihood").fit(np.ones((5, 2)))


@pytest.mark.parametrize("X", [np.arange(12.0).reshape(6, 2), np.full((3, 2), np.nan)], ids=["complete", "no-complete-row"])
@pytest.mark.parametrize("score", ["predict", "anomaly_score", "decision_function"])
def test_predict_function_naming_no_method_says_which_argument(X, score):
    model = GeneralOutlierModel(IsolationForest(random_state=0), predict_function="nope").fit(np.ones((6, 2)))
    with pytest.raises(AttributeError, match=re.escape(
            "'IsolationForest' object has no attribute 'nope'. The 'predict_function' argument must name the base "
            "learner's scoring method, such as 'predict', 'decision_function' or 'score_samples', or be "
            "'zirv_log_liklihood'; got predict_function='nope'.")):
        getattr(model, score)(X)


def test_rows_with_missing_values_score_nan_at_their_position():
    X = pd.DataFrame({"a": [1.0, np.nan, 3.0, 4.0], "b": [1.0, 2.0, 3.0, np.nan]}, index=[40, 41, 42, 43])
    spy = Spy()
    model = GeneralOutlierModel(spy, score_sign=2).fit(X)
    assert spy.fit_args_[0] is X
    np.testing.assert_array_equal(model.location_, X.mean(axis=0))
    scores = model.anomaly_score(X)
    assert scores.shape == (4,) and np.isnan(scores[[1, 3]]).all() and scores[[0, 2]].tolist() == [2.0, 6.0]
    assert isinstance(spy.predict_arg_, np.ndarray) and spy.predict_arg_.tolist() == [[1.0, 1.0], [3.0, 3.0]]
    assert np.isnan(model.anomaly_score(pd.DataFrame({"a": [np.nan]}))).all()


def test_first_output_column_and_shapes():
    X = np.arange(12.0).reshape(6, 2)
    model = GeneralOutlierModel(Spy(width=2)).fit(X)
    assert model.anomaly_score(X).tolist() == (-X[:, 0]).tolist()
    assert model.predict(X.tolist()).shape == (6, 1)
    assert model.decision_function(X).shape == (6,)


class FitX(BaseEstimator):
    def fit(self, X):
        self.seen_ = "X"
        return self

    def predict(self, X, y):
        self.predict_y_ = y
        return np.zeros(len(X))


def _logged(func):
    @functools.wraps(func)
    def wrapper(self, *args, **kwargs):
        return func(self, *args, **kwargs)

    return wrapper


class Decorated(BaseEstimator):
    @_logged
    def fit(self, X, y=None):
        self.seen_ = "X, y"
        return self


class NoX(BaseEstimator):
    def fit(self, data):
        return self


def test_fit_dispatch_by_signature():
    X = np.ones((3, 2))
    learner = FitX()
    model = GeneralOutlierModel(learner).fit(X, [1, 2, 3])
    assert learner.seen_ == "X"
    model.anomaly_score(X, y="labels")
    assert learner.predict_y_ == "labels"
    assert GeneralOutlierModel(Decorated()).fit(X).base_learner.seen_ == "X, y"
    bad = GeneralOutlierModel(NoX())
    with pytest.raises(Exception, match=re.escape("Fit error: check the method name of fit")):
        bad.fit(X)
    assert hasattr(bad, "location_")
    with pytest.raises(AttributeError):
        GeneralOutlierModel(NoX(), fit_function="train").fit(X)


def test_missing_learner_refusals():
    with pytest.raises(RuntimeError, match=re.escape("You must have model for training!")):
        GeneralOutlierModel(None).fit(np.ones((2, 2)))
    with pytest.raises(RuntimeError, match=re.escape("You must have trained base learner for prediction!")):
        GeneralOutlierModel(None).predict(np.ones((2, 2)))


def test_set_params_reaches_only_the_learner():
    model = GeneralOutlierModel()
    assert model.set_params(base_learner__contamination=0.1, score_sign=1) is model
    assert model.base_learner.contamination == 0.1 and model.score_sign == -1
    model.set_params(base_learner__n_estimators=7)
    assert model.base_learner.n_estimators == 7


def test_scoring_through_the_evaluator(planted):
    model = GeneralOutlierModel(IsolationForest(random_state=0), predict_function="score_samples").fit(planted)
    labels = np.isin(np.arange(200), PLANTED).astype(int)
    with pytest.raises(Exception, match=re.escape("You need to call set_scoring to initialize anomaly scorer.")):
        model.score(planted, labels)
    assert model.best_score is None and model.best_thresholds is None
    assert model.set_scoring() is None
    assert isinstance(model.anomaly_scorer, AnomalyScoreEvaluator)
    score = model.score(planted, labels)
    assert score == model.get_best_score() and 0 < score <= 1
    assert model.best_thresholds.shape == (1,)
    # choosing the threshold on every row separates the planted rows exactly
    model.set_scoring("average", "anomaly_f1", 5, 1)
    assert model.score(planted, labels) == 1.0
    flagged = model.predict(planted)[:, 0] > model.best_thresholds[0]
    assert np.flatnonzero(flagged).tolist() == PLANTED
    model.set_scoring("topk", "roc_auc", 1, 0.5)
    assert model.score(planted, labels) == 1.0


def test_training_error_comes_from_the_learner():
    class WithError(Spy):
        def get_training_error(self):
            return 0.25

    class NotCallable(Spy):
        get_training_error = 3

    assert GeneralOutlierModel(WithError()).get_training_error() == 0.25
    assert GeneralOutlierModel(NotCallable()).get_training_error() is None


def test_default_learner_is_new_per_instance_and_given_ones_are_held(planted):
    a, b = GeneralOutlierModel(), GeneralOutlierModel()
    assert a.base_learner is not b.base_learner
    import inspect

    assert inspect.signature(GeneralOutlierModel).parameters["base_learner"].default is not a.base_learner
    shared = IsolationForest(random_state=0)
    assert GeneralOutlierModel(shared).base_learner is shared


def test_clone_and_pickle_round_trip(planted):
    model = GeneralOutlierModel(IsolationForest(random_state=0), predict_function="score_samples").fit(planted)
    copy_ = clone(model)
    assert copy_.base_learner is not model.base_learner and copy_.predict_function == "score_samples"
    restored = pickle.loads(pickle.dumps(model))
    np.testing.assert_array_equal(restored.predict(planted), model.predict(planted))
