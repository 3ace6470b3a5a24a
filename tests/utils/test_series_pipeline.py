"""SeriesPipeline: exogenous state, column resets, old pickles and forecasts beyond the horizon."""
import importlib.machinery
import logging
import pickle
import re

import numpy as np
import pandas as pd
import pytest
from sklearn.base import BaseEstimator, clone
from sklearn.linear_model import LinearRegression

import vornik_ts_libs.utils.series_pipeline as sp_module
from vornik_ts_libs.utils.messages.messages import Messages
from vornik_ts_libs.utils.series_pipeline import SeriesPipeline
from vornik_ts_libs.zirv.estimators.time_series.models.zirv_estimators import ZIRVTimeSeriesEstimator
from vornik_ts_libs.zirv.transformers.preprocessing.ts_transformer import Flatten

LOGGER = "vornik_ts_libs.utils.series_pipeline"


def text(message_id):
    return Messages.get_message(message_id=message_id)


class StepModel(BaseEstimator):
    """Last step that records its calls and forecasts `horizon` rows: row i holds len(X) + i in
    every target column (0 + i when X is None)."""

    def __init__(self, horizon=2, n_targets=1):
        self.horizon = horizon
        self.n_targets = n_targets

    def fit(self, X, y=None):
        self.fitted_rows_ = None if X is None else len(X)
        self.calls_ = []
        return self

    def predict(self, X=None, supporting_features=None):
        self.calls_.append((None if X is None else np.array(X, copy=True), supporting_features))
        base = 0 if X is None else len(X)
        return np.repeat((base + np.arange(self.horizon, dtype=float))[:, None], self.n_targets, axis=1)


class FakeEnsembler(StepModel):
    is_future_exogenous_pipeline_ = False


@pytest.fixture
def series():
    rng = np.random.default_rng(3)
    t = np.arange(70)
    return np.column_stack([np.sin(t / 4) + rng.normal(0, 0.05, 70), np.cos(t / 7), 0.01 * t])


def zirv_exogenous(horizon, lookback=3):
    """Windowed estimator forecasting column 0 from columns 0 and 1, column 1 known in advance."""
    flat = Flatten(feature_col_index=[0, 1], target_col_index=[0], lookback_win=lookback, pred_win=horizon,
                   look_ahead_fcol_index=[1])
    return ZIRVTimeSeriesEstimator([("flatten", flat), ("lr", LinearRegression())], [0, 1], [0],
                                   look_ahead_fcolumns=[1], lookback_win=lookback, pred_win=horizon)


def zirv_recursive(steps, lookback=3):
    """Windowed estimator forecasting column 0 recursively, one row per step, columns 1 and 2 known in advance."""
    flat = Flatten(feature_col_index=[0, 1, 2], target_col_index=[0], lookback_win=lookback, pred_win=1,
                   look_ahead_fcol_index=[1, 2])
    return ZIRVTimeSeriesEstimator([("flatten", flat), ("lr", LinearRegression())], [0, 1, 2], [0],
                                   look_ahead_fcolumns=[1, 2], lookback_win=lookback,
                                   multistep_prediction_strategy="recursive", multistep_prediction_win=steps)


def zirv_plain(horizon, lookback=4, column=0):
    flat = Flatten(feature_col_index=[column], target_col_index=[column], lookback_win=lookback, pred_win=horizon)
    return ZIRVTimeSeriesEstimator([("flatten", flat), ("lr", LinearRegression())], [column], [column],
                                   lookback_win=lookback, pred_win=horizon)


# ---------------------------------------------------------------------------------------------
# Loading, construction, columns


def test_module_is_compiled_and_class_is_a_pipeline():
    from sklearn.pipeline import Pipeline

    assert isinstance(sp_module.__loader__, importlib.machinery.ExtensionFileLoader)
    assert SeriesPipeline.__bases__ == (Pipeline,)
    assert sp_module.logger.name == LOGGER


@pytest.mark.parametrize("features, targets, exogenous, indices", [
    (None, None, False, []),
    (None, [0], True, []),
    ([1, 0], [0, 1], False, []),
    ([0, 0], [0], False, []),
    ([0, 2, 1], [0], True, [2, 1]),
    ([2, 0, 2], [0], True, [2, 2]),
], ids=["defaults", "targets-only", "reordered", "repeated", "two-exogenous", "repeat-kept"])
def test_construction_exogenous_flag_and_indices(features, targets, exogenous, indices):
    pipe = SeriesPipeline([("m", StepModel())], feature_columns=features, target_columns=targets)
    assert pipe.is_exogenous_pipeline_ is exogenous
    assert pipe._get_exogenous_indices() == indices
    assert pipe.future_exogenous_cache_ is None and pipe.exogenous_state_ is None
    assert pipe.prediction_horizon == 1


@pytest.mark.parametrize("minus_one", [-1, -1.0])
def test_feature_columns_minus_one_is_the_target_list_itself(minus_one):
    targets = [0, 1]
    pipe = SeriesPipeline([("m", StepModel())], feature_columns=minus_one, target_columns=targets)
    assert pipe.feature_columns is targets and pipe.target_columns is targets
    assert not pipe.is_exogenous_pipeline_


def test_constructor_keywords_reach_the_base_pipeline_but_not_the_parameters():
    pipe = SeriesPipeline([("m", StepModel())], [0], [0], 3, None, verbose=True)
    assert pipe.verbose is True and pipe.prediction_horizon == 3
    assert set(pipe.get_params(deep=False)) == {"steps", "feature_columns", "target_columns",
                                               "prediction_horizon", "exogenous_state_"}


def test_each_pipeline_gets_its_own_gap_filler():
    a, b = (SeriesPipeline([("m", StepModel())]) for _ in range(2))
    assert a.default_exogenous_model_ is not b.default_exogenous_model_
    assert a.default_exogenous_model_.get_params() == {"default_value": 0}


def test_adjust_indices_moves_pipeline_and_steps():
    class Step(StepModel):
        def _adjust_indices(self, target_columns=None, feature_columns=None):
            self.moved_ = (target_columns, feature_columns)

    first, last = Step(), Step()
    pipe = SeriesPipeline([("a", first), ("plain", StepModel()), ("b", last)], feature_columns=[3], target_columns=[3])
    assert pipe._adjust_indices() is None
    assert pipe.target_columns == [] and pipe.feature_columns == []
    assert first.moved_ == ([], []) and first.moved_[0] is pipe.target_columns
    targets, features = [0], [0]
    pipe._adjust_indices(targets, features)
    assert last.moved_[0] is targets and last.moved_[1] is features and pipe.target_columns is targets
    assert not pipe.is_exogenous_pipeline_


def test_adjust_indices_refused_on_exogenous_pipeline():
    pipe = SeriesPipeline([("m", StepModel())], feature_columns=[0, 1], target_columns=[0])
    with pytest.raises(RuntimeError, match="^Should not call adjust_indices on an exogenous pipeline$"):
        pipe._adjust_indices([0], [0])
    assert pipe.target_columns == [0]


def test_adjust_indices_moves_a_windowed_estimator(series):
    pipe = SeriesPipeline([("est", zirv_plain(1, column=2))], feature_columns=[2], target_columns=[2]).fit(series)
    before = pipe.predict(series)
    pipe._adjust_indices([0], [0])
    np.testing.assert_allclose(pipe.predict(series[:, [2]]), before)


# ---------------------------------------------------------------------------------------------
# Exogenous state at fit


def test_fit_saves_last_exogenous_row_filling_gaps_forward():
    X = np.array([[1.0, 10.0, 100.0], [2.0, 11.0, np.nan], [3.0, np.nan, np.nan]])
    model = StepModel()
    pipe = SeriesPipeline([("m", model)], feature_columns=[0, 2, 1], target_columns=[0])
    assert pipe.fit(X) is pipe
    np.testing.assert_array_equal(pipe.exogenous_state_, [100.0, 11.0])
    assert pipe.exogenous_state_.shape == (2,)
    assert model.fitted_rows_ == 3


def test_fit_keeps_a_complete_last_row_without_imputation(monkeypatch):
    X = np.array([[1.0, np.nan], [2.0, 5.0]])
    pipe = SeriesPipeline([("m", StepModel())], feature_columns=[0, 1], target_columns=[0])
    monkeypatch.setattr(pipe, "default_exogenous_model_", None)  # any use would fail
    pipe.fit(X)
    np.testing.assert_array_equal(pipe.exogenous_state_, [5.0])


def test_fit_with_no_exogenous_columns_saves_an_empty_state():
    pipe = SeriesPipeline([("m", StepModel())], target_columns=[0])
    pipe.fit(np.ones((4, 2)))
    assert pipe.exogenous_state_.shape == (0,)


def test_fit_refuses_a_gap_the_filler_cannot_close():
    class Leaky:
        def transform(self, A):
            return np.asarray(A, dtype=float)

    model = StepModel()
    pipe = SeriesPipeline([("m", model)], feature_columns=[0, 1], target_columns=[0])
    pipe.default_exogenous_model_ = Leaky()
    with pytest.raises(ValueError, match="^Unable to properly save state for exogenous features$"):
        pipe.fit(np.array([[1.0, np.nan]]))
    assert pipe.exogenous_state_ is None and not hasattr(model, "fitted_rows_")


# ---------------------------------------------------------------------------------------------
# Pickling, old pickles, cloning


def test_exogenous_state_survives_pickling(series):
    pipe = SeriesPipeline([("est", zirv_exogenous(2))], feature_columns=[0, 1], target_columns=[0],
                          prediction_horizon=2).fit(series[:, :2])
    restored = pickle.loads(pickle.dumps(pipe))
    np.testing.assert_array_equal(restored.exogenous_state_, series[-1, [1]])
    future = np.linspace(0, 1, 5)[:, None]
    np.testing.assert_allclose(restored.predict(series[:, :2], forecast_window=5, supporting_features=future),
                               pipe.predict(series[:, :2], forecast_window=5, supporting_features=future))


def old_pickle(pipe, *drop):
    for name in drop:
        del pipe.__dict__[name]
    return pickle.dumps(pipe)


def test_old_pickle_gains_inferred_settings(caplog):
    pipe = SeriesPipeline([("m", StepModel())], feature_columns=[0, 1], target_columns=[0], prediction_horizon=4)
    pipe.fit(np.arange(8.0).reshape(4, 2))
    pipe.steps[-1][1].target_columns = [1]
    data = old_pickle(pipe, "is_exogenous_pipeline_", "exogenous_state_", "target_columns")
    with caplog.at_level(logging.INFO, logger=LOGGER):
        restored = pickle.loads(data)
    assert restored.is_exogenous_pipeline_ is False
    assert restored.feature_columns == [0, 1]  # present in the state: kept
    assert restored.target_columns == [1]
    assert restored.prediction_horizon == 4
    assert restored.exogenous_state_ is None
    messages = [r.getMessage() for r in caplog.records]
    assert messages[0] == "Inferring parameters"
    assert "'is_exogenous_pipeline_': False" in messages[1] and "'target_columns': [1]" in messages[1]


def test_old_pickle_infers_from_the_steps_when_the_pipeline_lacks_settings():
    pipe = SeriesPipeline([("m", StepModel(horizon=3))], feature_columns=[0], target_columns=[0])
    pipe.steps[-1][1].target_columns = [2]
    pipe.steps[-1][1].pred_win = 3
    restored = pickle.loads(old_pickle(pipe, "is_exogenous_pipeline_", "target_columns", "feature_columns",
                                       "prediction_horizon"))
    assert restored.target_columns == [2] and restored.feature_columns is restored.target_columns
    assert restored.prediction_horizon == 3


def test_old_pickle_falls_back_to_empty_columns_when_targets_cannot_be_found(caplog):
    pipe = SeriesPipeline([("m", StepModel())], feature_columns=[0], target_columns=[0], prediction_horizon=5)
    data = old_pickle(pipe, "is_exogenous_pipeline_", "target_columns", "feature_columns")
    with caplog.at_level(logging.INFO, logger=LOGGER):
        restored = pickle.loads(data)
    assert [r.levelname for r in caplog.records] == ["INFO", "WARNING", "INFO"]
    assert caplog.records[1].getMessage() == "Encounter an issue inferring parameters"
    assert restored.target_columns == [] and restored.feature_columns == []
    assert restored.target_columns is not restored.feature_columns
    assert restored.prediction_horizon == 5


def test_interrupt_while_inferring_settings_of_an_old_pickle_is_not_taken_for_missing_targets(monkeypatch):
    pipe = SeriesPipeline([("m", StepModel())], feature_columns=[0], target_columns=[0], prediction_horizon=5)
    data = old_pickle(pipe, "is_exogenous_pipeline_", "target_columns", "feature_columns")

    def interrupted(*args):
        raise KeyboardInterrupt

    monkeypatch.setattr(sp_module.Score, "get_target_columns", staticmethod(interrupted))
    with pytest.raises(KeyboardInterrupt):
        pickle.loads(data)


def test_state_without_exogenous_state_restores_it_as_none():
    pipe = SeriesPipeline([("m", StepModel())], feature_columns=[0, 1], target_columns=[0])
    restored = pickle.loads(old_pickle(pipe, "exogenous_state_"))
    assert restored.exogenous_state_ is None and restored.is_exogenous_pipeline_ is True


def test_clone_carries_the_exogenous_state_with_a_new_filler():
    pipe = SeriesPipeline([("m", StepModel())], feature_columns=[0, 1], target_columns=[0])
    pipe.fit(np.array([[1.0, 2.0], [3.0, 4.0]]))
    copy_ = clone(pipe)
    np.testing.assert_array_equal(copy_.exogenous_state_, [4.0])
    assert copy_.default_exogenous_model_ is not pipe.default_exogenous_model_
    assert copy_.is_exogenous_pipeline_


# ---------------------------------------------------------------------------------------------
# Forecast window


@pytest.mark.parametrize("window", [0, -1, 2.0, "3", np.int64(0), np.float64(2.0), False],
                         ids=["zero", "negative", "float", "string", "numpy-zero", "numpy-float", "false"])
def test_forecast_window_must_be_a_positive_integer(window):
    pipe = SeriesPipeline([("m", StepModel())], prediction_horizon=2).fit(np.zeros((3, 1)))
    with pytest.raises(ValueError, match="^" + re.escape(text("VORNIKTSLIBS0106E")) + "$"):
        pipe.predict(np.zeros((3, 1)), forecast_window=window)


@pytest.mark.parametrize("horizon", [0, -2, 2.5, None])
def test_prediction_horizon_must_be_a_positive_whole_number(horizon):
    pipe = SeriesPipeline([("m", StepModel())], prediction_horizon=horizon).fit(np.zeros((3, 1)))
    with pytest.raises(ValueError, match=re.escape(f"prediction_horizon must be a whole number of rows, at least 1 "
                                                   f"(the rows the last step forecasts per call). Got {horizon!r}")):
        pipe.predict(np.zeros((3, 1)), forecast_window=3)


@pytest.mark.parametrize("window, expected_rows", [(None, 3), (True, 1), (1, 1), (3, 3), (np.int64(2), 2),
                                                   (np.uint8(3), 3)])
def test_forecast_window_default_and_cuts(window, expected_rows):
    model = StepModel(horizon=3)
    pipe = SeriesPipeline([("m", model)], prediction_horizon=3).fit(np.zeros((5, 1)))
    out = pipe.predict(np.zeros((5, 1)), forecast_window=window)
    np.testing.assert_array_equal(out[:, 0], 5 + np.arange(expected_rows))
    assert len(model.calls_) == 1


def test_non_exogenous_extension_predicts_on_grown_observations():
    model = StepModel(horizon=2)
    pipe = SeriesPipeline([("m", model)], prediction_horizon=2).fit(np.zeros((4, 1)))
    out = pipe.predict(np.zeros((4, 1)), forecast_window=5)
    assert [len(x) for x, _ in model.calls_] == [4, 6, 8]
    np.testing.assert_array_equal(out[:, 0], [4, 5, 6, 7, 8])
    np.testing.assert_array_equal(model.calls_[2][0][4:, 0], [4, 5, 6, 7])


@pytest.mark.parametrize("form", [lambda a: a.tolist(), lambda a: tuple(map(tuple, a.tolist())),
                                  lambda a: pd.Series(a[:, 0], name="load")], ids=["list", "tuple", "series"])
@pytest.mark.parametrize("window", [None, 1, 5])
def test_rows_given_as_a_list_or_series_forecast_as_the_array(form, window):
    observations = np.arange(4.0).reshape(4, 1)
    pipe = SeriesPipeline([("m", StepModel(horizon=2))], prediction_horizon=2).fit(observations)
    np.testing.assert_array_equal(pipe.predict(form(observations), forecast_window=window),
                                  pipe.predict(observations, forecast_window=window))


def test_numpy_integer_window_extends_like_the_same_int():
    pipe = SeriesPipeline([("m", StepModel(horizon=2))], prediction_horizon=2).fit(np.zeros((4, 1)))
    np.testing.assert_array_equal(pipe.predict(np.zeros((4, 1)), forecast_window=np.int64(5)),
                                  pipe.predict(np.zeros((4, 1)), forecast_window=5))


@pytest.mark.parametrize("features, supporting, width", [([0], None, 1), ([0, 1], np.ones((4, 1)), 2)],
                         ids=["targets-only", "exogenous"])
def test_extension_refuses_observations_with_extra_columns_naming_the_layout(features, supporting, width):
    pipe = SeriesPipeline([("m", StepModel(horizon=2))], feature_columns=features, target_columns=[0],
                          prediction_horizon=2).fit(np.zeros((4, width)))
    noun = "column" if width == 1 else "columns"
    with pytest.raises(ValueError, match=re.escape(f"so X must have exactly {width} {noun}: ")) as caught:
        pipe.predict(np.zeros((4, width + 1)), forecast_window=3, supporting_features=supporting)
    assert f"Got X with {width + 1} columns instead." in str(caught.value)


def test_non_exogenous_extension_from_no_observations():
    model = StepModel(horizon=2)
    pipe = SeriesPipeline([("m", model)], prediction_horizon=2).fit(None)
    out = pipe.predict(forecast_window=3)
    assert model.calls_[0][0] is None and [len(x) for x, _ in model.calls_[1:]] == [2]
    np.testing.assert_array_equal(out[:, 0], [0, 1, 2])


def test_non_exogenous_extension_equals_step_by_step_forecasts(series):
    y = series[:, [0]]
    est = zirv_plain(2)
    pipe = SeriesPipeline([("est", est)], feature_columns=[0], target_columns=[0], prediction_horizon=2).fit(y)
    out = pipe.predict(y, forecast_window=5)
    grown = y
    for _ in range(3):
        grown = np.vstack([grown, est.predict(grown)])
    np.testing.assert_allclose(out, grown[len(y):len(y) + 5])


# ---------------------------------------------------------------------------------------------
# Exogenous forecasts


def exogenous_pipe(horizon=3, model=None):
    X = np.array([[1.0, 10.0, 20.0], [2.0, 11.0, 21.0], [3.0, 12.0, 22.0]])
    pipe = SeriesPipeline([("m", model or StepModel(horizon=horizon))], feature_columns=[0, 1, 2],
                          target_columns=[0], prediction_horizon=horizon)
    return pipe.fit(X), X


def test_exogenous_forecast_repeats_last_known_values_without_supporting_features():
    pipe, X = exogenous_pipe()
    model = pipe.steps[-1][1]
    out = pipe.predict(X, forecast_window=4)
    np.testing.assert_array_equal(pipe.future_exogenous_cache_, np.tile([12.0, 22.0], (6, 1)))
    assert [s.shape for _, s in model.calls_] == [(3, 2), (3, 2)]
    assert out.shape == (4, 1)
    np.testing.assert_array_equal(out[:, 0], [3, 4, 5, 6])
    # second call sees the first predicted block with its exogenous values beside it
    np.testing.assert_array_equal(model.calls_[1][0][3:], [[3, 12, 22], [4, 12, 22], [5, 12, 22]])


def test_exogenous_forecast_too_many_supporting_rows_are_dropped_with_a_warning(caplog):
    pipe, X = exogenous_pipe()
    supplied = np.arange(20.0).reshape(10, 2)
    with caplog.at_level(logging.WARNING, logger=LOGGER):
        pipe.predict(X, forecast_window=4, supporting_features=supplied)
    assert [r.getMessage() for r in caplog.records] == ["Using the first 6 rows of provided future exogenous."]
    np.testing.assert_array_equal(pipe.future_exogenous_cache_, supplied[:6])


def test_exogenous_forecast_fills_gaps_in_supporting_rows():
    pipe, X = exogenous_pipe()
    supplied = np.array([[5.0, 6.0], [np.nan, 7.0]])
    block = pipe._get_future_exogenous(None, supplied)
    np.testing.assert_array_equal(block, [[5.0, 6.0], [5.0, 7.0], [5.0, 7.0]])
    # a leading gap takes the last exogenous value of X, then the saved state
    block = pipe._get_future_exogenous(np.array([[0.0, np.nan, 30.0]]), np.array([[np.nan, np.nan]]))
    np.testing.assert_array_equal(block, [[12.0, 30.0]] * 3)


@pytest.mark.parametrize("shape", [(0, 2), (2, 0)])
def test_empty_supporting_features_count_as_absent(shape):
    pipe, X = exogenous_pipe()
    np.testing.assert_array_equal(pipe._get_future_exogenous(X, np.empty(shape)), np.tile([12.0, 22.0], (3, 1)))


UNUSABLE_FUTURE = {
    "width": (np.ones((4, 3)), ValueError, "supporting_features must have shape (rows, 2): any number of rows (one per "
                                           "future row; rows and values not given repeat the last known ones) by one "
                                           "column per exogenous column [1, 2] (a one-dimensional block is one column). "
                                           "Got shape (4, 3) instead."),
    "inf": (np.array([[1.0, 2.0], [np.inf, 2.0]]), ValueError, "supporting_features holds infinite values in rows [1] "
                                                               "(counted from 0)"),
    "text": (np.full((4, 2), "x", dtype=object), TypeError, "supporting_features must hold numbers: the future values of "
                                                            "the exogenous columns [1, 2]"),
}


@pytest.mark.parametrize("supporting, error, text", UNUSABLE_FUTURE.values(), ids=UNUSABLE_FUTURE.keys())
def test_unusable_supporting_features_are_refused_by_name(supporting, error, text):
    pipe, X = exogenous_pipe()
    with pytest.raises(error, match=re.escape(text)):
        pipe.predict(X, forecast_window=4, supporting_features=supporting)


def test_future_exogenous_block_is_rounded_up_to_whole_horizons_and_logged(caplog):
    pipe, X = exogenous_pipe()
    with caplog.at_level(logging.INFO, logger=LOGGER):
        block = pipe._get_future_exogenous(X, None, True, ph_requested=7, ignored=1)
    assert block.shape == (9, 2)
    assert [r.getMessage().split(":")[0] for r in caplog.records] == ["Future exogenous in", "Future exogenous out"]
    assert caplog.records[0].getMessage().endswith("dtype: float64")


def test_exogenous_forecast_without_state_is_a_clear_error():
    pipe = SeriesPipeline([("m", StepModel())], feature_columns=[0, 1], target_columns=[0])
    with pytest.raises(ValueError, match="has no exogenous state"):
        pipe.predict(np.ones((3, 2)))
    restored = pickle.loads(old_pickle(pipe, "exogenous_state_"))
    with pytest.raises(ValueError, match="has no exogenous state"):
        restored.predict(np.ones((3, 2)), forecast_window=3)


def test_state_from_the_constructor_serves_predict():
    model = StepModel(horizon=1)
    pipe = SeriesPipeline([("m", model)], feature_columns=[0, 1], target_columns=[0],
                          exogenous_state_=np.array([9.0]))
    model.fit(None)
    pipe.predict(np.zeros((2, 2)), forecast_window=2)
    np.testing.assert_array_equal(model.calls_[0][1], [[0.0]])  # X's exogenous column wins over the state
    pipe.predict(None, forecast_window=1)
    np.testing.assert_array_equal(model.calls_[-1][1], [[9.0]])


def test_exogenous_extension_equals_step_by_step_forecasts(series):
    X = series[:, :2]
    est = zirv_exogenous(2)
    pipe = SeriesPipeline([("est", est)], feature_columns=[0, 1], target_columns=[0], prediction_horizon=2).fit(X)
    future = np.cos(np.arange(70, 77) / 7)[:, None]
    out = pipe.predict(X, forecast_window=7, supporting_features=future)
    assert out.shape == (7, 1)
    grown = X
    padded = np.vstack([future, future[-1:]])  # the last block repeats the last supplied value
    for i in range(4):
        block = padded[2 * i:2 * i + 2]
        grown = np.vstack([grown, np.hstack([est.predict(grown, supporting_features=block), block])])
    np.testing.assert_allclose(out, grown[70:77, :1])


def test_recursive_estimator_with_known_future_values_forecasts_beyond_its_horizon(macro):
    history, future = macro[:-8], macro[-8:, 1:]
    pipe = SeriesPipeline([("est", zirv_recursive(4))], feature_columns=[0, 1, 2], target_columns=[0],
                          prediction_horizon=4).fit(history)
    out = pipe.predict(history, forecast_window=8, supporting_features=future)
    # two passes of four recursive steps are one recursion of eight steps over the same known values
    eight = clone(pipe.steps[0][1]).set_params(multistep_prediction_win=8).fit(history)
    np.testing.assert_allclose(out, eight.predict(history, supporting_features=future), rtol=1e-12)
    assert np.abs(out[:, 0] - macro[-8:, 0]).max() < 0.01 * macro[-8:, 0].mean()


@pytest.mark.parametrize("window", [4, 6])
@pytest.mark.parametrize("fit_frame, predict_frame", [(True, True), (False, True), (True, False)],
                         ids=["frame-frame", "array-frame", "frame-array"])
def test_frames_are_read_by_position_like_their_values(macro, fit_frame, predict_frame, window):
    history, future = macro[:-6], macro[-6:, 1:]
    frame = pd.DataFrame(history, columns=["realgdp", "realcons", "realinv"],
                         index=pd.period_range("1959Q1", periods=len(history), freq="Q"))

    def forecast(fit_on, predict_on):
        pipe = SeriesPipeline([("est", zirv_recursive(4))], feature_columns=[0, 1, 2], target_columns=[0],
                              prediction_horizon=4)
        return pipe.fit(fit_on).predict(predict_on, forecast_window=window, supporting_features=future)

    expected = forecast(history, history)
    got = forecast(frame if fit_frame else history, frame if predict_frame else history)
    np.testing.assert_allclose(got, expected, rtol=1e-12)
    assert got.shape == (window, 1)


# ---------------------------------------------------------------------------------------------
# Warnings and keywords


def test_ensembler_without_future_exogenous_warns_only_with_supporting_features(caplog):
    pipe, X = exogenous_pipe(model=FakeEnsembler(horizon=3))
    with caplog.at_level(logging.WARNING, logger=LOGGER):
        pipe.predict(X, forecast_window=3)
        assert caplog.records == []
        pipe.predict(X, forecast_window=3, supporting_features=np.ones((3, 2)))
    assert [r.getMessage() for r in caplog.records] == [text("VORNIKTSLIBS0010W")]


def test_supporting_features_on_non_exogenous_pipeline(caplog):
    model = StepModel(horizon=2)
    pipe = SeriesPipeline([("m", model)], [0], [0], prediction_horizon=2).fit(np.zeros((3, 1)))
    with caplog.at_level(logging.WARNING, logger=LOGGER):
        pipe.predict(np.zeros((3, 1)), forecast_window=2, supporting_features=np.ones((4, 1)))
    assert [r.getMessage() for r in caplog.records] == [text("VORNIKTSLIBS0011W")]
    assert model.calls_[-1][1] is None
    supplied = np.arange(4.0).reshape(4, 1) + 100
    out = pipe.predict(np.zeros((3, 2)), forecast_window=3, supporting_features=supplied)
    np.testing.assert_array_equal(model.calls_[-2][1], supplied[:2])
    np.testing.assert_array_equal(model.calls_[-1][1], supplied[2:4])
    np.testing.assert_array_equal(model.calls_[-1][0][3:], [[3, 100], [4, 101]])
    np.testing.assert_array_equal(out, [[3], [4], [5]])


def test_pipeline_without_column_lists_keeps_its_steps_targets_beyond_the_horizon():
    # built without column lists it names no target: the steps' own decide how many columns come back
    plain = SeriesPipeline([("m", StepModel(horizon=2))], prediction_horizon=2)
    plain.steps[-1][1].target_columns = [0]
    named = SeriesPipeline([("m", StepModel(horizon=2))], [0], [0], prediction_horizon=2)
    rows, supplied = np.zeros((3, 2)), np.arange(4.0).reshape(4, 1) + 100
    for pipe in (plain, named):
        pipe.fit(np.zeros((3, 1)))
    np.testing.assert_array_equal(plain.predict(rows, forecast_window=3, supporting_features=supplied),
                                  named.predict(rows, forecast_window=3, supporting_features=supplied))
    assert plain.predict(rows, forecast_window=3, supporting_features=supplied).shape == (3, 1)


def test_verbose_reaches_the_last_step_of_a_non_exogenous_pipeline(series):
    pipe = SeriesPipeline([("est", zirv_plain(1))], feature_columns=[0], target_columns=[0]).fit(series[:, :1])
    with pytest.raises(TypeError, match="verbose"):
        pipe.predict(series[:, :1], verbose=True)


def test_pipeline_over_a_windowed_estimator_reports_its_fitted_state(series):
    from sklearn.exceptions import NotFittedError
    from sklearn.utils.validation import check_is_fitted

    pipe = SeriesPipeline([("est", zirv_plain(1))], feature_columns=[0], target_columns=[0])
    with pytest.raises(NotFittedError):
        check_is_fitted(pipe.steps[-1][1])
    pipe.fit(series[:, :1])
    check_is_fitted(pipe.steps[-1][1])
    check_is_fitted(pipe)


def test_typical_request_through_an_auto_ensembler(series, caplog):
    from vornik_ts_libs.zirv.estimators.time_series.models.zirv_estimators import FlattenAutoEnsembler

    fast = dict(total_execution_time=0.002, execution_time_per_pipeline=0.002, dag_granularity="tiny",
                execution_platform="single_node_random_search", n_estimators_for_pred_interval=3)
    est = FlattenAutoEnsembler([0, 1], [0], 4, 2, **fast)
    pipe = SeriesPipeline([("est", est)], feature_columns=[0, 1], target_columns=[0], prediction_horizon=2)
    X = series[:, :2]
    with caplog.at_level(logging.WARNING, logger=LOGGER):
        plain = pipe.fit(X).predict(X, forecast_window=5)
        assert caplog.records == []
        supported = pipe.predict(X, forecast_window=5, supporting_features=np.ones((5, 1)))
    assert [r.getMessage() for r in caplog.records] == [text("VORNIKTSLIBS0010W")]
    assert plain.shape == supported.shape == (5, 1) and np.isfinite(supported).all()


@pytest.mark.parametrize("form", [pd.Series, list, lambda v: pd.DataFrame({"driver": v})], ids=["series", "list", "frame"])
def test_future_values_of_one_exogenous_column_in_any_form_forecast_as_the_array(form):
    X = np.array([[1.0, 10.0], [2.0, 11.0], [3.0, 12.0]])
    pipe = SeriesPipeline([("m", StepModel(horizon=2))], feature_columns=[0, 1], target_columns=[0],
                          prediction_horizon=2).fit(X)
    future = np.array([13.0, np.nan, 15.0, 16.0])  # a gap repeats the last known value
    expected = pipe.predict(X, forecast_window=4, supporting_features=future.reshape(-1, 1))
    np.testing.assert_array_equal(pipe.predict(X, forecast_window=4, supporting_features=form(future.tolist())), expected)
    np.testing.assert_array_equal(pipe.predict(X.tolist(), forecast_window=4, supporting_features=future), expected)
