"""The block and workflow wrappers: how they load and register, and fitting through the framework."""
import copy
import importlib
import inspect
import pickle

import numpy as np
import pandas as pd
import pytest
from sklearn.base import clone
from sklearn.decomposition import PCA
from sklearn.exceptions import NotFittedError
from sklearn.linear_model import LinearRegression as SkLinearRegression
from sklearn.preprocessing import StandardScaler
from sklearn.utils.validation import check_is_fitted

from vornik_ts_libs.deps import ondrel_core
from vornik_ts_libs.deps.ondrel_ts.blocks.sklearn_mixins import SKLearnEstimatorMixin
from vornik_ts_libs.deps.ondrel_ts.data_model.conversions import TimeSeriesType
from vornik_ts_libs.deps.zirv.time_series.pipeline import PredAD
from vornik_ts_libs.zirv.transformers.preprocessing.ts_transformer import Flatten

BASE = "vornik_ts_libs.deps.ondrel_ts."
# module, class, alias of the wrapped class, wrapped module, kind, id, display name, docstring, bases
WRAPPERS = [
    ("workflows.anomaly_detection.zirv_deep_resid", "DeepResid", "WrappedEstimator",
     "vornik_ts_libs.deps.zirv.time_series.pipeline._deep_resid", "workflow",
     "0f8b893f-f614-4652-bdc2-0d6bfc3a27aa", "Workflow wrapper for zirv.time_series.pipeline._deep_resid.DeepResid",
     "Workflow implementation that wraps zirv.time_series.pipeline._deep_resid.DeepResid",
     ["ZIRVAnomalyMixin", "SKLearnAnomalyDetectorWorkflowMixin"]),
    ("blocks.anomaly_detection.zirv_outlier_ensembler", "OutlierEnsembler", "WrappedEstimator",
     "vornik_ts_libs.deps.zirv.anomaly_detection.algorithms.outlier_ensembler", "block",
     "711e4fa0-bbf5-4069-91df-9a7a9a25d228",
     "Block wrapper for zirv.anomaly_detection.algorithms.outlier_ensembler.OutlierEnsembler",
     "Block implementation that wraps zirv.anomaly_detection.algorithms.outlier_ensembler.OutlierEnsembler",
     ["ZIRVAnomalyDetectorMixin", "SKLearnEstimatorMixin", "SKLearnPredictorMixin"]),
    ("blocks.anomaly_detection.zirv_oob", "OOB", "WrappedEstimator",
     "vornik_ts_libs.deps.zirv.anomaly_detection.algorithms.oob", "block",
     "899d75f8-f096-4fc5-9da5-f0e53dd838c7", "Block wrapper for zirv.anomaly_detection.algorithms.oob.OOB",
     "Block implementation that wraps zirv.anomaly_detection.algorithms.oob.OOB",
     ["ZIRVAnomalyDetectorMixin", "SKLearnEstimatorMixin", "SKLearnPredictorMixin"]),
    ("blocks.anomaly_detection.zirv_random_partition_forest", "RandomPartitionForest", "WrappedEstimator",
     "vornik_ts_libs.deps.zirv.anomaly_detection.algorithms.random_partition_forest", "block",
     "b95ba0a1-b4ea-40d1-9a8c-5b7b38bdf09d",
     "Block wrapper for zirv.anomaly_detection.algorithms.random_partition_forest.RandomPartitionForest",
     "Block implementation that wraps zirv.anomaly_detection.algorithms.random_partition_forest.RandomPartitionForest",
     ["ZIRVAnomalyDetectorMixin", "SKLearnEstimatorMixin", "SKLearnPredictorMixin"]),
    ("blocks.transformers.zirv_localized_flatten", "LocalizedFlatten", "WrappedEstimator",
     "vornik_ts_libs.deps.zirv.preprocessing.ts_transformer", "block",
     "b0be605d-6682-4744-b2e4-16eb9171d9da", "Block wrapper for zirv.preprocessing.ts_transformer.LocalizedFlatten",
     "Block implementation that wraps zirv.preprocessing.ts_transformer.LocalizedFlatten",
     ["SKLearnEstimatorMixin", "SKLearnTransformerMixin"]),
    ("blocks.forecasting.grelm_linear_regression", "LinearRegression", "WrappedRegressor",
     "grelm.methods.regression.regression", "block", "27757ceb-876b-42ae-8976-bc16a1a7f672", "Linear Regression",
     "Implementation of linear regression method from GRELM.",
     ["ForecasterBase", "SKLearnEstimatorMixin", "SKLearnPredictorMixin"]),
    ("workflows.anomaly_detection.zirv_reconstruct_ad", "ReconstructAD", "WrappedEstimator",
     "vornik_ts_libs.deps.zirv.time_series.pipeline._reconstruct_ad", "workflow",
     "cc2f109a-420e-4262-8b80-5dd99f8b370b",
     "Block wrapper for zirv.time_series.pipeline._reconstruct_ad.ReconstructAD",
     "Block implementation that wraps zirv.time_series.pipeline._reconstruct_ad.ReconstructAD",
     ["ZIRVAnomalyMixin", "SKLearnAnomalyDetectorWorkflowMixin"]),
    ("toolkit.model_selection.zirv_flat_line_outlier", "FlatLineOutlier", "WrappedEstimator",
     "vornik_ts_libs.deps.zirv.anomaly_detection.pipeline_utils", None, None, None,
     "Block implementation that wraps zirv.anomaly_detection.pipeline_utils.FlatLineOutlier", ["CrossValidator"]),
]
IDS = [w[1] for w in WRAPPERS]


@pytest.mark.parametrize("module, name, alias, wrapped_module, kind, id_, display, doc, bases", WRAPPERS, ids=IDS)
def test_wrapper_module_layout_and_registration(module, name, alias, wrapped_module, kind, id_, display, doc, bases):
    mod = importlib.import_module(BASE + module)
    assert mod.__file__.endswith(".so")
    cls = getattr(mod, name)
    wrapped = getattr(importlib.import_module(wrapped_module), name)
    assert getattr(mod, alias) is wrapped and cls._WRAPPED_CLASS is wrapped
    assert mod.__doc__ == "\n" + doc + "\n" and cls.__doc__ is mod.__doc__
    assert (cls.__module__, cls.__qualname__) == (BASE + module, name)
    assert [b.__name__ for b in cls.__bases__] == bases
    assert cls is not wrapped
    # the first class attributes after the docstring are the wrapped class, then the table's ones
    own = [k for k in vars(cls) if not k.startswith("__")]
    assert own[0] == "_WRAPPED_CLASS"
    if kind is None:
        assert not hasattr(mod, "block") and not hasattr(mod, "workflow")
        assert all(entry.cls is not cls for entry in ondrel_core.registered())
    else:
        entry = ondrel_core.get_component(id_)
        assert (entry.kind, entry.name, entry.version, entry.cls) == (kind, display, "0.0.1", cls)
        assert getattr(ondrel_core, f"get_{kind}")(id_) is cls
        assert getattr(mod, kind) is getattr(ondrel_core, kind)


def test_column_attributes_of_the_transformer_and_the_forecaster():
    flatten = importlib.import_module(BASE + "blocks.transformers.zirv_localized_flatten").LocalizedFlatten
    regression = importlib.import_module(BASE + "blocks.forecasting.grelm_linear_regression").LinearRegression
    assert flatten._INTERNAL_TIMESERIES_IMPL == "numpy"
    assert flatten._INTERNAL_TIMESERIES_TYPE is TimeSeriesType.SINGLE
    assert flatten._VAL_COLS_PARAM == ["feature_columns", "target_columns"]
    assert regression._VAL_COLS_PARAM == "feature_columns"
    assert regression._INTERNAL_TIMESERIES_TYPE == "spark"
    assert list(k for k in vars(regression) if k.startswith("_") and not k.startswith("__")) == [
        "_WRAPPED_CLASS", "_VAL_COLS_PARAM", "_INTERNAL_TIMESERIES_TYPE"]


# ---------------------------------------------------------------------------------------- data
@pytest.fixture(scope="module")
def rows():
    """Two correlated columns; row 60 of the returned test block breaks the correlation."""
    rng = np.random.default_rng(3)
    t = np.arange(240)
    base = np.sin(2 * np.pi * t / 24)
    X = np.column_stack([base, 0.8 * base]) + rng.normal(0, 0.05, (240, 2))
    train, test = X[:160].copy(), X[160:].copy()
    test[60] = [1.5, -1.5]
    return train, test


DETECTOR_BLOCKS = [
    ("blocks.anomaly_detection.zirv_oob", "OOB", {"margin": 0.05}),
    ("blocks.anomaly_detection.zirv_random_partition_forest", "RandomPartitionForest",
     {"n_estimators": 50, "random_state": 0, "contamination": 0.05}),
    ("blocks.anomaly_detection.zirv_outlier_ensembler", "OutlierEnsembler", {"random_state": 0}),
]


@pytest.mark.parametrize("module, name, kwargs", DETECTOR_BLOCKS, ids=[b[1] for b in DETECTOR_BLOCKS])
def test_detector_block_fits_and_flags_the_broken_row(module, name, kwargs, rows):
    train, test = rows
    cls = getattr(importlib.import_module(BASE + module), name)
    block = cls(**kwargs)
    with pytest.raises(NotFittedError):
        block.predict(test)
    assert block.fit(train) is block
    assert type(block.model_) is cls._WRAPPED_CLASS
    labels = block.predict(test)
    scores = np.asarray(block.anomaly_score(test), dtype=float)
    assert labels.shape == (test.shape[0],) and set(np.unique(labels)) <= {-1, 1}
    assert labels[60] == -1
    assert scores[60] == scores.max()
    # the block hands back what the wrapped detector gives for the same data
    direct = cls._WRAPPED_CLASS(**kwargs).fit(train)
    np.testing.assert_array_equal(labels, direct.predict(test))


@pytest.mark.parametrize("module, name, kwargs", DETECTOR_BLOCKS[:1], ids=["OOB"])
@pytest.mark.parametrize("call, expected_y", [
    (lambda b, X, y: b.fit(X), None),
    (lambda b, X, y: b.fit(X, y), "y"),
    (lambda b, X, y: b.fit(X=X, y=y), "y"),
    (lambda b, X, y: b.fit(y=y, X=X), "y"),
], ids=["no-y", "positional", "keywords", "keywords-reversed"])
def test_detector_block_fit_hands_x_and_y_to_the_framework(module, name, kwargs, call, expected_y, monkeypatch):
    cls = getattr(importlib.import_module(BASE + module), name)
    seen = []
    sentinel = object()

    def framework_fit(self, *args, **kw):
        seen.append((args, kw))
        return sentinel

    monkeypatch.setattr(SKLearnEstimatorMixin, "fit", framework_fit)
    X, y = np.zeros((3, 1)), np.ones(3)
    assert call(cls(**kwargs), X, y) is sentinel
    (args, kw), = seen
    assert kw == {} and args[0] is X and args[1] is (y if expected_y else None)
    assert str(inspect.signature(cls.fit)) == f"(self, X, y=None) -> '{name}'"
    assert cls.fit.__doc__ is None
    with pytest.raises(TypeError):
        cls(**kwargs).fit()
    with pytest.raises(TypeError):
        cls(**kwargs).fit(X, y, 3)


def _pred_ad(lookback, regressor):
    return PredAD(steps=[("flatten", Flatten(feature_col_index=[0], target_col_index=[0], lookback_win=lookback)),
                         ("model", regressor)],
                  lookback_win=lookback, feature_columns=[0], target_columns=[0], pred_win=1)


def test_deep_resid_workflow_fits_members_and_scores(rows):
    from vornik_ts_libs.deps.ondrel_ts.workflows.anomaly_detection.zirv_deep_resid import DeepResid

    train, test = rows
    members = [_pred_ad(4, SkLinearRegression()), _pred_ad(6, SkLinearRegression())]
    workflow = DeepResid(steps=members, observation_window=5)
    assert workflow.steps is members and workflow.get_params(deep=False)["steps"] is members
    workflow.fit(train[:, :1])
    model = workflow.model_
    assert type(model) is DeepResid._WRAPPED_CLASS and len(model.estimators_) == 2
    assert all(fitted is not given for fitted, given in zip(model.estimators_, members))
    expected = np.fmin(model.estimators_[0].training_error_, model.estimators_[1].training_error_)
    np.testing.assert_allclose(model.training_error_, expected)
    errors = workflow.prediction_error(test[:, :1])
    assert np.argmax(np.nan_to_num(errors[:, 0])) == 60
    labels = workflow.predict(test[:, :1])
    assert labels.shape[0] == test.shape[0] and labels[60, 0] == -1


def test_a_refused_refit_of_a_block_keeps_its_last_fit_and_a_refused_first_fit_leaves_it_unfitted(rows):
    from vornik_ts_libs.deps.ondrel_ts.blocks.anomaly_detection.zirv_oob import OOB as OOBBlock

    train = pd.DataFrame(rows[0], columns=["a", "b"])
    block = OOBBlock(margin=0.05).fit(train)
    before = block.predict(train)
    reordered = train[["b", "a"]].copy()
    reordered.iloc[5, 0] = np.inf
    for refused in (reordered, reordered.to_numpy()):
        with pytest.raises(ValueError, match="infinity"):
            block.fit(refused)
        # the model still reads frames in the order of the columns it was fitted on
        assert list(block.feature_names_in_) == ["a", "b"]
        np.testing.assert_array_equal(block.predict(train[["b", "a"]]), before)
    unfitted = OOBBlock()
    with pytest.raises(ValueError, match="infinity"):
        unfitted.fit(reordered)
    with pytest.raises(NotFittedError):
        check_is_fitted(unfitted)


def test_block_parameters_change_whole_or_not_at_all_and_copies_keep_their_own():
    from vornik_ts_libs.deps.ondrel_ts.blocks.anomaly_detection.zirv_oob import OOB as OOBBlock

    block = OOBBlock(margin=0.05)
    with pytest.raises(ValueError, match="Invalid parameter 'nope'"):
        block.set_params(margin=0.7, nope=1)
    with pytest.raises(ValueError, match="'margin__x'.* has no parameters of its own"):
        block.set_params(margin__x=1)
    assert block.margin == 0.05
    copied = copy.copy(block).set_params(margin=9.0)
    assert (block.margin, copied.margin) == (0.05, 9.0)


def test_parameters_the_estimator_refuses_to_be_built_from_are_not_kept(rows):
    from sklearn.base import clone
    from sklearn.decomposition import PCA
    from sklearn.preprocessing import StandardScaler

    from vornik_ts_libs.deps.ondrel_ts.workflows.anomaly_detection.zirv_reconstruct_ad import ReconstructAD

    steps = [("s", StandardScaler()), ("p", PCA(n_components=1))]
    workflow = ReconstructAD(steps=steps, scoring_method="IID").fit(rows[0])
    with pytest.raises(TypeError):
        workflow.set_params(steps=[StandardScaler(), PCA(n_components=1)])  # objects, not (name, object) pairs
    assert workflow.get_params(deep=False)["steps"] is steps
    clone(workflow).fit(rows[0])


def test_a_refused_call_sets_no_nested_parameter_either():
    from sklearn.base import BaseEstimator
    from sklearn.linear_model import Ridge

    from vornik_ts_libs.deps.ondrel_ts.blocks.sklearn_mixins import SKLearnEstimatorMixin, SKLearnPredictorMixin

    class Windowed(BaseEstimator):
        def __init__(self, regressor=None, window=1):
            if window < 1:
                raise ValueError("window must be at least 1")
            self.regressor, self.window = regressor, window

    class Block(SKLearnPredictorMixin, SKLearnEstimatorMixin):
        _WRAPPED_CLASS = Windowed

    block = Block(regressor=Ridge(alpha=1.0), window=2)
    before = block.get_params(deep=True)
    with pytest.raises(ValueError, match="window must be at least 1"):
        block.set_params(regressor__alpha=99.0, regressor__fit_intercept=False, window=0)
    assert block.get_params(deep=True) == before


def test_refused_scoring_settings_leave_the_workflow_and_its_detector_alike(rows):
    from vornik_ts_libs.deps.ondrel_ts.workflows.anomaly_detection.zirv_deep_resid import DeepResid

    train, _ = rows
    for fitted in (False, True):
        workflow = DeepResid(steps=[_pred_ad(4, SkLinearRegression())], scoring_method="IID", scoring_threshold=10)
        if fitted:
            workflow.fit(train[:, :1])
        with pytest.raises(ValueError, match="Unknown scoring_method 'bogus'"):
            workflow.set_anomaly_scoring_params(scoring_method="bogus")
        # None keeps a setting, for the detector and the workflow alike
        workflow.set_anomaly_scoring_params(scoring_threshold=None)
        assert (workflow.scoring_method, workflow.scoring_threshold) == ("IID", 10)
        if fitted:
            assert (workflow.model_.scoring_method, workflow.model_.scoring_threshold) == ("IID", 10)
        np.testing.assert_array_equal(clone(workflow).fit(train[:, :1]).predict(train[:, :1]),
                                      DeepResid(steps=[_pred_ad(4, SkLinearRegression())], scoring_method="IID",
                                                scoring_threshold=10).fit(train[:, :1]).predict(train[:, :1]))


@pytest.mark.parametrize("steps", [[], (), "generator"], ids=["list", "tuple", "generator"])
def test_deep_resid_unwrap_steps_returns_a_new_list_in_order(steps, monkeypatch):
    from vornik_ts_libs.deps.ondrel_ts.blocks.anomaly_detection.zirv_oob import OOB
    from vornik_ts_libs.deps.ondrel_ts.workflows.anomaly_detection.zirv_deep_resid import DeepResid

    plain, block = object(), OOB(margin=0.5)
    items = [plain, block, plain]
    given = (x for x in items) if steps == "generator" else type(steps)(items) if steps == () else list(steps)
    calls = []
    original = DeepResid._unwrap_object.__func__

    def spy(cls, obj):
        calls.append(obj)
        return original(cls, obj)

    monkeypatch.setattr(DeepResid, "_unwrap_object", classmethod(spy))
    out = DeepResid._unwrap_steps(given) if steps != [] else DeepResid._unwrap_steps(steps=given)
    assert isinstance(out, list) and out is not given
    if steps == []:
        assert out == [] and calls == []
        return
    assert calls == items
    assert out[0] is plain and out[2] is plain
    assert type(out[1]) is OOB._WRAPPED_CLASS and out[1].margin == 0.5
    assert DeepResid._unwrap_steps.__doc__ == (
        "Custom unwrap method because DeepResid steps is a list of objects, not a list of tuples")
    with pytest.raises(TypeError):
        DeepResid._unwrap_steps(5)


def test_reconstruct_ad_workflow_unwraps_pairs_and_flags_the_broken_row(rows):
    from vornik_ts_libs.deps.ondrel_ts.workflows.anomaly_detection.zirv_reconstruct_ad import ReconstructAD

    train, test = rows
    workflow = ReconstructAD(steps=[("scale", StandardScaler()), ("pca", PCA(n_components=1))],
                             scoring_method="IID", scoring_threshold=10)
    workflow.fit(train)
    scores = workflow.anomaly_score(test)
    labels = workflow.predict(test)
    assert scores.shape == (test.shape[0], 2)
    assert np.argmax(scores.max(axis=1)) == 60 and (labels[60] == -1).all()
    assert (labels == -1).sum() <= 6
    assert ReconstructAD._unwrap_steps([("a", 1)]) == [("a", 1)]


def test_localized_flatten_block_windows_frames_by_position():
    from vornik_ts_libs.deps.ondrel_ts.blocks.transformers.zirv_localized_flatten import LocalizedFlatten

    frame = pd.DataFrame({"a": np.arange(10.0), "b": np.arange(10.0) ** 2})
    block = LocalizedFlatten(feature_col_index=[1], target_col_index=[1], lookback_win=3)
    Xw, yw = block.fit_transform(frame)
    expected = LocalizedFlatten._WRAPPED_CLASS(feature_col_index=[1], target_col_index=[1], lookback_win=3)
    Xe, ye = expected.fit_transform(frame.to_numpy())
    np.testing.assert_array_equal(Xw, Xe)
    np.testing.assert_array_equal(yw, ye)
    with pytest.raises(ValueError, match="lacks the columns"):
        block.transform(frame[["a"]])
    with pytest.raises(ValueError, match="2-D table"):
        block.fit(np.zeros((2, 2, 2)))


def test_linear_regression_block_fits_frames_with_column_labels():
    from vornik_ts_libs.deps.ondrel_ts.blocks.forecasting.grelm_linear_regression import LinearRegression

    rng = np.random.default_rng(0)
    frame = pd.DataFrame(rng.normal(size=(50, 3)), columns=["x1", "x2", "noise"])
    frame["y"] = 2.0 * frame["x1"] - 3.0 * frame["x2"] + 1.5
    block = LinearRegression(feature_columns=["x1", "x2"], target_column="y")
    block.fit(frame)
    np.testing.assert_allclose(block.model_.coef_, [2.0, -3.0], atol=1e-10)
    assert block.model_.feature_columns == [0, 1] and block.feature_columns == ["x1", "x2"]
    np.testing.assert_allclose(block.predict(frame), frame["y"].to_numpy(), atol=1e-10)
    # an array becomes a frame for the toolkit; positions then name the columns
    arr = LinearRegression(feature_columns=[0, 1], target_column=3).fit(frame.to_numpy())
    np.testing.assert_allclose(arr.predict(frame.to_numpy()), frame["y"].to_numpy(), atol=1e-10)
    with pytest.raises(ValueError, match="'x9' named in feature_columns"):
        LinearRegression(feature_columns=["x9"], target_column="y").fit(frame)


def test_frames_whose_labels_repeat_are_read_by_position_or_refused():
    from vornik_ts_libs.deps.ondrel_ts.blocks.anomaly_detection.zirv_oob import OOB as OOBBlock
    from vornik_ts_libs.deps.ondrel_ts.blocks.forecasting.grelm_linear_regression import LinearRegression

    rng = np.random.default_rng(0)
    a, b = rng.normal(size=30), rng.normal(size=30)
    frame = pd.DataFrame({"x": a, "y": 2 * a - 3 * b + 1.0, "x2": b}).set_axis(["x", "y", "x"], axis=1)
    direct = LinearRegression._WRAPPED_CLASS(target_column="y").fit(frame)
    block = LinearRegression(target_column="y").fit(frame)
    np.testing.assert_allclose(block.predict(frame), direct.predict(frame))
    with pytest.raises(ValueError, match="labels repeat among them"):
        block.predict(frame.iloc[:, [1, 0, 2]])
    with pytest.raises(ValueError, match="'x' named in feature_columns is the label of several columns"):
        LinearRegression(feature_columns=["x"], target_column="y").fit(frame)
    twice = pd.DataFrame(np.c_[a, a + 0.01 * b], columns=["t", "t"])
    np.testing.assert_array_equal(OOBBlock().fit(twice).predict(twice), OOBBlock._WRAPPED_CLASS().fit(twice).predict(twice))


def test_flat_line_outlier_screens_flat_rows_without_registration():
    from vornik_ts_libs.deps.ondrel_ts.toolkit.model_selection.zirv_flat_line_outlier import FlatLineOutlier

    X = np.array([1.0, 2.0, 5.0, 5.0, 5.0, 5.0, 3.0, 4.0, 4.0, 7.0]).reshape(-1, 1)
    screen = FlatLineOutlier(min_length=3).fit(X)
    np.testing.assert_array_equal(screen.predict(X), [1, 1, -1, -1, -1, -1, 1, 1, 1, 1])
    np.testing.assert_array_equal(screen.transform(X).ravel(), [1.0, 2.0, 3.0, 4.0, 4.0, 7.0])


def test_wrappers_clone_and_pickle_after_fit(rows):
    from vornik_ts_libs.deps.ondrel_ts.blocks.anomaly_detection.zirv_oob import OOB

    train, test = rows
    block = OOB(margin=0.05).fit(train)
    restored = pickle.loads(pickle.dumps(block))
    np.testing.assert_array_equal(restored.predict(test), block.predict(test))
    fresh = clone(block)
    assert fresh.get_params() == block.get_params() and "model_" not in vars(fresh)
    with pytest.raises(ValueError, match="Invalid parameter 'nope' for OOB"):
        block.set_params(nope=1)
    with pytest.raises(TypeError):
        OOB(unknown=1)


LOAD_FAILURES = [
    ("import vornik_ts_libs.deps.ondrel_ts.workflows.sklearn_mixins as s; del s.SKLearnWorkflowMixin",
     "workflows.anomaly_detection.zirv_reconstruct_ad", "ImportError",
     "cannot import name 'SKLearnWorkflowMixin' from 'vornik_ts_libs.deps.ondrel_ts.workflows.sklearn_mixins'"),
    ("import vornik_ts_libs.deps.ondrel_core as c\n"
     "def block(*a):\n    raise RuntimeError('registry closed')\nc.block = block",
     "blocks.anomaly_detection.zirv_oob", "RuntimeError", "registry closed"),
]


@pytest.mark.parametrize("prepare, module, error, text", LOAD_FAILURES, ids=["missing-framework-name", "registry-error"])
def test_a_failed_import_or_registration_fails_the_load(prepare, module, error, text):
    import subprocess
    import sys

    code = (f"{prepare}\nimport sys\ntry:\n    import {BASE}{module}\n"
            f"except {error} as e:\n    print('ERROR', e)\n"
            f"print('LOADED', '{BASE}{module}' in sys.modules)\n")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True).stdout
    assert f"ERROR {text}" in out and "LOADED False" in out
