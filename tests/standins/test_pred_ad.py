import pickle
import re
from concurrent.futures import ThreadPoolExecutor

import numpy as np
import pytest
from joblib import parallel_config
from scipy.stats import norm
from sklearn.base import clone
from sklearn.ensemble import RandomForestRegressor
from sklearn.exceptions import NotFittedError
from sklearn.linear_model import LinearRegression, Ridge
from sklearn.tree import DecisionTreeRegressor

from vornik_ts_libs.deps.zirv.anomaly_detection import residual_scoring as rs
from vornik_ts_libs.deps.zirv.time_series.pipeline import PredAD, pred_ad
from vornik_ts_libs.zirv.transformers.preprocessing.ts_transformer import Flatten

LOOKBACK = 5
SPIKES = {120: 2.0, 185: -2.0}


def detector(regressor=None, **settings):
    flatten = Flatten(feature_col_index=[0, 1], target_col_index=[0, 1], lookback_win=LOOKBACK)
    regressor = LinearRegression() if regressor is None else regressor
    return PredAD(steps=[("flatten", flatten), ("regressor", regressor)], lookback_win=LOOKBACK,
                  feature_columns=[0, 1], target_columns=[0, 1], **settings)


def sine_and_cosine(rows):
    rng = np.random.default_rng(7)
    t = np.arange(rows)
    return np.column_stack([np.sin(t / 5.0), np.cos(t / 7.0)]) + rng.normal(0.0, 0.03, (rows, 2))


@pytest.fixture(scope="module")
def series():
    X = sine_and_cosine(240)
    for row, jump in SPIKES.items():
        X[row, 0] += jump
    return X


def near(row):
    # a spike also spoils the forecasts whose look-back holds it, and windows keep it in view
    return set(range(row, row + LOOKBACK + 11))


@pytest.mark.parametrize("method, columns", [
    ("Chi-Square", 1), ("IID", 2), ("Q-Score", 1), ("Sliding-Window", 2), ("Adaptive-Sliding-Window", 2),
    ("Contextual-Anomaly", 1)])
def test_every_scoring_method_finds_the_planted_spikes(series, method, columns):
    model = detector(scoring_method=method).fit(series[:160])
    labels = model.predict(None, prediction_type="batch")
    assert labels.shape == (160 - LOOKBACK, columns)
    flagged = set(np.flatnonzero((labels == -1).any(axis=1)) + LOOKBACK)
    # a window mean spreads one row's error over the window, and the spike among the training errors
    # widens their spread as much: it finds lasting shifts, not a lone spike
    assert (bool(flagged & near(120)) or method == "Sliding-Window") and len(flagged - near(120)) <= 2
    labels = model.predict(series[160:], prediction_type="recent")
    flagged = set(np.flatnonzero((labels == -1).any(axis=1)))
    if method == "Contextual-Anomaly":  # reported with the training rows in front
        assert labels.shape[0] == 240 - LOOKBACK
        flagged = {row + LOOKBACK for row in flagged if row + LOOKBACK >= 160}
    else:
        assert labels.shape == (80, columns)
        flagged = {row + 160 for row in flagged}
    assert (bool(flagged & near(185)) or method == "Sliding-Window") and len(flagged - near(185)) <= 2


@pytest.mark.parametrize("length", [8, 14])
def test_a_fault_up_to_three_look_backs_long_is_labelled_without_the_rows_after_it(length):
    # read as its forecasts on the second reading, the fault no longer spoils the forecasts of the rows
    # whose look-back holds it; each round of that reading reads one more of its rows so, for at most
    # three look-backs of rounds (two would leave the last rows of the longer fault read as they are)
    X = sine_and_cosine(400)
    X[300:300 + length, 0] += 1.0
    labels = detector().fit(X[:200]).predict(X[200:], prediction_type="recent")
    np.testing.assert_array_equal(np.flatnonzero((labels == -1).any(axis=1)) + 200, np.arange(300, 300 + length))


@pytest.mark.parametrize("method", ["Chi-Square", "IID", "Q-Score", "Adaptive-Sliding-Window", "Contextual-Anomaly"])
def test_spikes_among_the_training_rows_do_not_hide_later_spikes_of_their_column(method):
    # the training spikes' errors would widen their column's unit, and spikes of the same size in new
    # rows would then count for less than the usual errors of the other column
    X = sine_and_cosine(400)
    X[[60, 120, 185, 230, 300, 350], 0] += 2.0
    model = detector(scoring_method=method).fit(X[:200])
    labels = model.predict(X[200:], prediction_type="recent")
    # (the contextual method reports the training rows first)
    np.testing.assert_array_equal(np.flatnonzero((labels[-200:] == -1).any(axis=1)) + 200, [230, 300, 350])
    labels = model.predict(None, prediction_type="batch")
    np.testing.assert_array_equal(np.flatnonzero((labels == -1).any(axis=1)) + LOOKBACK, [60, 120, 185])


@pytest.mark.parametrize("unit", [1e-300, 1e-30, 1e30, 1e300])
@pytest.mark.parametrize("method", rs.SCORING_METHODS)
def test_scores_and_thresholds_do_not_depend_on_the_unit_of_the_data(series, method, unit):
    def reading(scale):
        model = detector(scoring_method=method).fit(series[:160] * scale)
        scores, thresholds = model.anomaly_score(series[160:] * scale, prediction_type="recent", return_threshold=True)
        return scores, thresholds, model.anomaly_score(None, prediction_type="batch")

    for plain, scaled in zip(reading(1.0), reading(unit)):
        assert np.isfinite(scaled).all()
        np.testing.assert_allclose(scaled, plain, rtol=1e-6, atol=1e-9)


def test_constant_training_residuals_keep_their_plain_scale():
    # A column of equal training residuals has no spread; it is standardised by 1.0 of its own unit,
    # as before the scores were computed on a power-of-two scale.
    train = np.column_stack([np.linspace(0.0, 3.0, 50), np.full(50, 0.25)])
    new = np.array([[1.0, 0.75], [2.0, 1.25]])
    np.testing.assert_array_equal(rs.residual_scores(new, train, "IID", 5)[:, 1], [0.5, 1.0])


def test_residual_scores_read_a_method_name_as_the_detectors_do_and_refuse_what_they_cannot_score():
    rng = np.random.default_rng(4)
    train, new = np.abs(rng.normal(size=(60, 2))), np.abs(rng.normal(size=(10, 2)))
    np.testing.assert_array_equal(rs.residual_scores(new, train, "chisquare", 3),
                                  rs.residual_scores(new, train, "Chi-Square", 3))
    for args, message in [(("Median", 3), "Unknown scoring_method 'Median'"),
                          (("IID", 3, new[:, :1]), "one column per target each. Got shapes (10, 1) and (60, 2)"),
                          (("Sliding-Window", 0), "window must be a positive integer. Got 0 instead.")]:
        scored = args[2] if len(args) > 2 else new
        with pytest.raises(ValueError, match=re.escape(message)):
            rs.residual_scores(scored, train, *args[:2])


def test_residuals_and_their_history(series):
    model = detector().fit(series[:160])
    assert model.training_error_.shape == (160, 2)
    assert np.isnan(model.training_error_[:LOOKBACK]).all() and (model.training_error_[LOOKBACK:] >= 0).all()
    new = model.prediction_error(series[160:163])
    assert new.shape == (3, 2) and np.isfinite(new).all()
    # the first new row is forecast from the last training rows
    np.testing.assert_allclose(new, model.prediction_error(series[150:163])[10:])
    both = model.prediction_error(series[160:163], append_training_error=True)
    np.testing.assert_array_equal(both, np.vstack([model.training_error_, new]))
    without = detector(store_lookback_history=False).fit(series[:160]).prediction_error(series[160:170])
    assert np.isnan(without[:LOOKBACK]).all() and np.isfinite(without[LOOKBACK:]).all()
    assert not hasattr(model.steps[0][1], "n_features_in_")  # the given steps stay unfitted


def test_rows_scored_by_prediction_type(series):
    model = detector().fit(series[:160])
    one, threshold = model.anomaly_score(X=series[160:161], prediction_type="recent", return_threshold=True)
    assert one.shape == threshold.shape == (1, 1)
    assert model.anomaly_score(series[160:], prediction_type="sliding").shape == (80, 1)
    assert model.anomaly_score(series[160:], prediction_type="training").shape == (155, 1)
    assert model.anomaly_score(series[160:], prediction_type="batch").shape == (80, 1)
    model.set_anomaly_scoring_params(scoring_method="CONTEXTUAL_ANOMALY")
    assert model.anomaly_score(series[160:], prediction_type="SLIDING").shape == (235, 1)


def test_thresholds_follow_scoring_threshold(series):
    model = detector(scoring_method="IID").fit(series[:160])
    low = model.anomaly_score(None, return_threshold=True)[1]
    model.set_anomaly_scoring_params(scoring_threshold=20)
    high = model.anomaly_score(None, return_threshold=True)[1]
    assert (high > low).all() and low.shape == (155, 2)
    assert len(np.unique(low[:, 0])) == 1


@pytest.mark.parametrize("settings, call, message", [
    ({"scoring_method": "Median"}, {}, "Unknown scoring_method 'Median'. Choose one of"),
    ({}, {"prediction_type": "future"}, "Unknown prediction_type 'future'. Choose one of"),
    ({}, {"prediction_type": "recent"}, "prediction_type 'recent' scores the rows of X, but X is None."),
    ({"observation_window": 0}, {}, "observation_window must be a positive integer. Got 0 instead."),
    ({"scoring_threshold": "high"}, {}, "scoring_threshold must be a finite number. Got 'high' instead."),
], ids=["method", "type", "no-X", "window", "threshold"])
def test_refused_scoring_settings(series, settings, call, message):
    model = detector(**settings).fit(series[:60])
    with pytest.raises(ValueError, match=re.escape(message)):
        model.anomaly_score(None, **call)


def test_refused_fits(series):
    with pytest.raises(ValueError, match=re.escape("pred_win must be 1. Got 2 instead.")):
        detector(pred_win=2).fit(series)
    with pytest.raises(ValueError, match="Unknown scoring_method"):
        detector().set_anomaly_scoring_params(scoring_method="nope")
    model = detector().fit(series[:60])
    with pytest.raises(ValueError, match=re.escape("X has 1 columns, but this detector was fitted on 2 columns.")):
        model.prediction_error(series[:5, :1])


def refit_models():
    from sklearn.decomposition import PCA

    from vornik_ts_libs.deps.zirv.time_series.pipeline._reconstruct_ad import ReconstructAD
    from vornik_ts_libs.deps.zirv.time_series.utils.windowad_pipeline_collection import get_windowad_anomaly_estimator

    return [detector(), ReconstructAD(steps=[("pca", PCA(n_components=1))]),
            get_windowad_anomaly_estimator(lookback_win=LOOKBACK)]


@pytest.mark.parametrize("index", range(3), ids=["PredAD", "ReconstructAD", "DetectionPipeline"])
def test_refit_on_data_of_another_width_starts_afresh(series, index):
    wide = np.column_stack([series, series[:, 0] * 0.5])
    model = refit_models()[index].fit(wide[:120])
    model.fit(series[:120])
    assert model.n_features_in_ == 2
    assert np.asarray(model.prediction_error(series[120:])).shape[0] == 120
    with pytest.raises(ValueError, match="X has 3 columns, but this detector was fitted on 2 columns."):
        model.prediction_error(wide[120:])


class ForecastsOnlyWhatItKnows(LinearRegression):
    """A regressor that fits any rows and refuses to forecast from a fit on values past 100."""

    def fit(self, X, y):
        self.wide_ = bool(np.abs(X).max() > 100)
        return super().fit(X, y)

    def predict(self, X):
        if self.wide_:
            raise ValueError("forecasts refused")
        return super().predict(X)


@pytest.mark.parametrize("first", [True, False], ids=["first-fit", "refit"])
def test_a_short_series_fit_failing_at_its_training_errors_keeps_the_fit_before_it(series, first):
    # too short for held-out blocks, its training errors come from the new forecaster after it is fitted
    model = detector(ForecastsOnlyWhatItKnows())
    if not first:
        model.fit(series[:30])
        before = (model.prediction_error(series[30:60]), model.anomaly_score(None, prediction_type="batch"))
    with pytest.raises(ValueError, match="forecasts refused"):
        model.fit(series[30:60] * 1000)
    if first:
        with pytest.raises(NotFittedError):
            model.prediction_error(series[30:60])
        return
    after = (model.prediction_error(series[30:60]), model.anomaly_score(None, prediction_type="batch"))
    for old, new in zip(before, after):
        np.testing.assert_array_equal(new, old)


# ---------------------------------------------------------------------------------------------
# Labels of the window scores: the rows that cause high scores


def label_models():
    from sklearn.decomposition import PCA
    from sklearn.preprocessing import StandardScaler

    from vornik_ts_libs.deps.zirv.time_series.pipeline._reconstruct_ad import ReconstructAD
    from vornik_ts_libs.deps.zirv.time_series.utils.windowad_pipeline_collection import get_windowad_anomaly_estimator

    return {"forecast": detector(), "reconstruction": ReconstructAD(steps=[("scale", StandardScaler()),
                                                                           ("pca", PCA(n_components=1))]),
            "window": get_windowad_anomaly_estimator(lookback_win=LOOKBACK)}


def two_sensors(bursts=(), spike=None, rows=400, spikes=()):
    """Two related sensors of one cycle; sensor 2 takes extra noise over each (start, end) of ``bursts``
    (a fault no model foresees, so its errors stay high throughout) and sensor 1 a one-row ``spike``
    (and one at each row of ``spikes``)."""
    rng = np.random.default_rng(3)
    first = np.sin(2 * np.pi * np.arange(rows) / 25) + rng.normal(0, 0.1, rows)
    X = np.column_stack([first, 0.8 * first + rng.normal(0, 0.1, rows)])
    for start, end in bursts:
        X[start:end, 1] += np.random.default_rng(start).normal(0, 1.0, end - start)
    for row in ([] if spike is None else [spike]) + list(spikes):
        X[row, 0] += 3.0
    return X


def labelled_rows(model, X, kind, first):
    labels = model.predict(None if kind == "batch" else X[first:], prediction_type=kind)
    return set(np.flatnonzero(labels[:, 0] == -1) + X.shape[0] - labels.shape[0])


# (the window model finds this spike among the training rows only)
@pytest.mark.parametrize("name, kind", [("forecast", "recent"), ("forecast", "batch"), ("reconstruction", "recent"),
                                        ("reconstruction", "batch"), ("window", "batch")])
def test_a_one_row_spike_labels_at_most_two_rows(name, kind):
    X = two_sensors(spike=300)
    model = label_models()[name].fit(X if kind == "batch" else X[:200])
    flagged = labelled_rows(model, X, kind, 200)
    assert len(flagged) <= 2 and flagged <= set(range(300, 300 + LOOKBACK))
    if name != "window":  # a row's error is its own: the spike's row is the one labelled
        assert 300 in flagged


@pytest.mark.parametrize("gap", [9, 10, 11])
@pytest.mark.parametrize("name, kind", [("forecast", "recent"), ("forecast", "batch"), ("reconstruction", "recent")])
def test_two_spikes_about_a_window_apart_are_both_labelled_and_the_rows_between_are_not(name, kind, gap):
    # a window of 10 rows: at a gap of 10 the second spike enters the window sum as the first leaves it
    X = two_sensors(spikes=(300, 300 + gap))
    model = label_models()[name].fit(X if kind == "batch" else X[:200])
    flagged = labelled_rows(model, X, kind, 200)
    assert {300, 300 + gap} <= flagged
    assert not flagged & set(range(301, 300 + gap))


@pytest.mark.parametrize("name", ["forecast", "reconstruction", "window"])
def test_a_fault_in_the_training_rows_does_not_hide_its_later_rows(name):
    X = two_sensors(bursts=[(60, 100), (280, 340)])
    flagged = labelled_rows(label_models()[name].fit(X[:200]), X, "recent", 200)
    # the rows whose look-back still holds the fault may carry its label
    assert len(flagged & set(range(280, 340))) >= 45 and flagged <= set(range(280, 340 + LOOKBACK))


@pytest.mark.parametrize("name", ["forecast", "reconstruction", "window"])
def test_a_long_fault_is_labelled_through_and_not_past_its_end(name):
    X = two_sensors(bursts=[(280, 340)])
    flagged = labelled_rows(label_models()[name].fit(X[:200]), X, "recent", 200)
    assert len(flagged & set(range(280, 340))) >= 54 and len(flagged & set(range(320, 340))) >= 15
    # a forecaster reads the fault's values of usual size as they are, and a window pipeline's row error
    # is a mean over the windows holding the row: the look-back after the fault may carry its label
    assert flagged <= set(range(280, 340 + LOOKBACK))


def test_faults_among_the_rows_scored_in_batch_are_labelled():
    # a third of the rows the detector trains on and scores are faulty: the windows holding their
    # extreme errors do not set the window threshold. (The errors of the window and reconstruction
    # pipelines are not extreme there, and such faults set their threshold: see docs/window-labels.md)
    X = two_sensors(bursts=[(100, 160), (250, 330)])
    fault = set(range(100, 160)) | set(range(250, 330))
    flagged = labelled_rows(label_models()["forecast"].fit(X), X, "batch", 0)
    assert len(flagged & fault) >= 110 and len(flagged - fault) <= 5


def test_each_of_several_faults_among_the_rows_scored_in_batch_is_labelled():
    # the faults' own large errors are among those that set the unit of their column's errors: taken
    # plainly, they would widen it until the weaker faults count for less than the other column's noise
    # (on nearly half the rows, the windows holding a fault would be most of them: the thresholds take
    # the faults for the usual level)
    bursts = [(50, 90), (180, 220), (300, 340)]
    X = two_sensors(bursts=bursts)
    flagged = labelled_rows(detector().fit(X), X, "batch", 0)
    assert all(len(flagged & set(range(start, end))) >= 10 for start, end in bursts)
    assert flagged <= set().union(*(range(start, end + LOOKBACK) for start, end in bursts))


@pytest.mark.parametrize("fault", [11.0, 14.0])
def test_thresholds_of_scored_training_rows_are_those_of_their_usual_part(fault):
    usual = norm.ppf((np.arange(400) + 0.5) / 400)
    scores = np.concatenate([usual, np.full(200, fault), [np.nan]])[:, None]  # a third of the rows faulty
    # taken plainly, the faults lift the median and widen the spread past themselves
    assert rs.score_thresholds(scores, 10)[0] > fault
    np.testing.assert_array_equal(rs.scored_thresholds(scores, 10), rs.score_thresholds(usual[:, None], 10))
    np.testing.assert_array_equal(rs.scored_thresholds(usual[:, None], 10), rs.score_thresholds(usual[:, None], 10))


def q_errors(rows=300, seed=5):
    """Absolute errors of one target: usual rows of unit scale."""
    return np.abs(np.random.default_rng(seed).normal(0.0, 1.0, (rows, 1)))


def labelled_by_window_scores(errors, reach=1):
    scores, thresholds, _ = rs.window_scores(errors, q_errors(seed=6), 10, 10, reach=reach)
    return set(np.flatnonzero(scores[:, 0] > thresholds[:, 0]))


@pytest.mark.parametrize("window, threshold", [(1, 10), (3, 2.5), (3, 10)])
def test_rows_whose_capped_windows_equal_the_threshold_are_not_labelled_by_rounding(window, threshold):
    # errors of little spread: nearly every one reaches the cap, so the capped windows and the threshold
    # read from them are one value; a running total's rounding labelled some of them and not others
    errors = 1.0 + 0.1 * q_errors(seed=7)
    scores, thresholds, _ = rs.window_scores(errors, 1.0 + 0.1 * q_errors(seed=6), window, threshold)
    tied = np.abs(scores - thresholds) <= 1e-9 * thresholds
    assert tied.sum() > len(errors) // 2
    np.testing.assert_array_equal(scores[tied], thresholds[tied])


@pytest.mark.parametrize("rows", [(100, 110), (100, 109), (100, 111), (100, 105)],
                         ids=["a-window-apart", "nine-apart", "eleven-apart", "five-apart"])
def test_spikes_label_their_own_rows_and_not_the_rows_between(rows):
    errors = q_errors()
    errors[list(rows)] = 12.0
    assert labelled_by_window_scores(errors) == set(rows)


@pytest.mark.parametrize("echo, rows", [(1.5, 5), (1.5, 8), (2.5, 3), (3.0, 3)])
def test_a_spike_labels_its_own_row_and_not_the_raised_rows_after_it(echo, rows):
    # rows after a spike whose forecasts still read it, above the usual noise but never a fault's
    # window: the spike passes on its own and its label does not spread over them
    errors = q_errors()
    errors[100] = 12.0
    errors[101:101 + rows] = echo
    assert labelled_by_window_scores(errors) == {100}


def test_a_long_fault_of_noisy_rows_is_labelled_through_and_its_edges_with_it():
    # inside the fault one row in three is as small as a usual one
    errors = q_errors()
    errors[100:160] = 4.0
    errors[100:160:3] = 0.5
    assert labelled_by_window_scores(errors) >= set(range(102, 158))
    assert labelled_by_window_scores(errors) <= set(range(95, 165))


@pytest.mark.parametrize("method", ["Chi-Square", "IID", "Q-Score", "Adaptive-Sliding-Window", "Contextual-Anomaly"])
def test_spikes_scattered_over_new_rows_are_read_as_their_forecasts_in_one_call_per_round(series, monkeypatch,
                                                                                           method):
    # the first reading labels each spike (and rows after it); the second reads the labelled spikes as
    # their forecasts, so the rows after them score as usual rows and only the spikes are labelled. The
    # round that replaces them all forecasts the rows after them in one call, not one call a spike
    model = detector(scoring_method=method).fit(series[:160])
    rng = np.random.default_rng(11)
    t = np.arange(160, 760)
    X = np.column_stack([np.sin(t / 5.0), np.cos(t / 7.0)]) + rng.normal(0.0, 0.03, (t.size, 2))
    spikes = np.arange(10, 590, 20)
    X[spikes, 0] += 2.0
    first = model.prediction_error(X)
    assert (first[spikes + 1, 0] > 0.3).any()  # read as they are, the spikes spoil the forecasts after them
    calls = []
    forecaster = model.forecaster_

    def counted(*args, **kwargs):
        calls.append(1)
        return type(forecaster).predict(forecaster, *args, **kwargs)

    monkeypatch.setattr(forecaster, "predict", counted)
    # (the contextual method reports the training rows first)
    labels = model.predict(X, prediction_type="recent")[-len(X):]
    # the first reading, the second, and a round or two that replace the 29 spikes
    assert len(calls) <= 4
    np.testing.assert_array_equal(np.flatnonzero((labels == -1).any(axis=1)), spikes)


def test_method_names_are_matched_loosely():
    assert rs.normalize_scoring_method("chi_square") == "Chi-Square"
    assert rs.normalize_scoring_method("ADAPTIVE_SLIDING_WINDOW") == "Adaptive-Sliding-Window"
    assert rs.normalize_prediction_type("Batch") == "batch"


# ---------------------------------------------------------------------------------------------
# The full and held-out fits on a worker pool


def plain_training_errors(model, X):
    """The training errors as one loop gives them: each third of the rows forecast by a forecaster
    fitted on the windows of the other two (of the rows before and after the middle one apart)."""
    n, block = X.shape[0], X.shape[0] // 3
    errors = np.full((n, 2), np.nan)
    for b in range(3):
        start, end = b * block, n if b == 2 else (b + 1) * block
        sides = [side for side in (X[:start], X[end:]) if side.shape[0]]
        held_out = clone(model.forecaster_).fit(sides[0])
        flatten, regressor = (clone(step) for _, step in model.steps)
        windows = [flatten.fit_transform(side) for side in sides]
        held_out.estimator = regressor.fit(np.vstack([w for w, _ in windows]), np.vstack([t for _, t in windows]))
        context = max(start - 2 * LOOKBACK, 0)
        errors[start:end] = pred_ad._forecast_errors(held_out, X[context:end], [0, 1], LOOKBACK)[start - context:]
    return errors


# (a ridge gets the whole window matrix from the forecaster, the others windows in a layout of their own)
@pytest.mark.parametrize("regressor", [LinearRegression(), DecisionTreeRegressor(max_depth=5, random_state=0),
                                       Ridge(alpha=0.1)], ids=["linear", "tree", "ridge"])
def test_fits_on_a_worker_pool_give_what_one_loop_gives(series, pool_calls, regressor):
    alone = detector(clone(regressor)).fit(series[:160])
    np.testing.assert_array_equal(alone.training_error_, plain_training_errors(alone, series[:160]))
    assert pool_calls == []
    with parallel_config(n_jobs=2):
        pooled = detector(clone(regressor)).fit(series[:160])
    # the full fit and three held-out fits at once
    assert pool_calls == [4]
    # BLAS of another thread count may round the last digits otherwise
    np.testing.assert_allclose(pooled.training_error_, alone.training_error_, rtol=1e-9, atol=1e-12)
    for kind in ("recent", "batch"):
        X = None if kind == "batch" else series[160:]
        with parallel_config(n_jobs=2):
            pooled_scores = pooled.anomaly_score(X, prediction_type=kind, return_threshold=True)
        np.testing.assert_allclose(pooled_scores, alone.anomaly_score(X, prediction_type=kind, return_threshold=True),
                                   rtol=1e-9, atol=1e-12)
        np.testing.assert_array_equal(pooled.predict(X, prediction_type=kind), alone.predict(X, prediction_type=kind))
    # new rows alone make no more fits; the training rows as scored rows make those of the held-out blocks
    # again without the rows of extreme errors (a block whose other rows are too few without them is not;
    # the tree's error at the spike lies within a few percent of the extreme bound, so whether it makes
    # any depends on the last digits of the machine's arithmetic)
    refits = len(alone._plan_refits())
    assert refits > 0 or isinstance(regressor, DecisionTreeRegressor)
    assert pool_calls == ([4, refits] if refits else [4])


def test_the_refits_for_the_training_rows_wait_until_those_rows_are_scored(series, monkeypatch):
    refits = []
    made = pred_ad._held_out_errors

    def counted(*args):
        refits.append(len(args) > 6 and args[6] is not None)  # a refit leaves rows out (kept)
        return made(*args)

    monkeypatch.setattr(pred_ad, "_held_out_errors", counted)
    eager = detector().fit_for_training_rows(series)
    assert sum(refits) >= 1
    refits.clear()
    lazy = detector().fit(series[:200])
    lazy.anomaly_score(series[200:], prediction_type="recent")
    assert sum(refits) == 0
    # fitted again: the owed refits are those of the new rows, and stored so they are made after loading
    lazy = pickle.loads(pickle.dumps(lazy.fit(series)))
    assert sum(refits) == 0
    np.testing.assert_array_equal(lazy.anomaly_score(None, prediction_type="batch", return_threshold=True),
                                  eager.anomaly_score(None, prediction_type="batch", return_threshold=True))
    np.testing.assert_array_equal(lazy.scored_training_error_, eager.scored_training_error_)
    count = sum(refits)
    assert count >= 1
    lazy.predict(None, prediction_type="training")
    assert sum(refits) == count
    # an earlier fit's errors of the training rows are not kept past a new fit
    assert lazy.fit(series[:150]).scored_training_error_.shape == (150, 2)


def test_threads_scoring_the_training_rows_first_all_read_the_refits(series):
    expected = detector().fit_for_training_rows(series).anomaly_score(None, prediction_type="batch",
                                                                      return_threshold=True)
    model = detector().fit(series)  # the refits still owed: each thread may make them
    with ThreadPoolExecutor(max_workers=4) as pool:
        results = list(pool.map(lambda _: model.anomaly_score(None, prediction_type="batch", return_threshold=True),
                                range(8)))
    for result in results:
        # BLAS called from several threads at once may round the last digits otherwise
        np.testing.assert_allclose(result, expected, rtol=1e-9, atol=1e-12)


def test_a_forest_sized_for_all_rows_fits_the_held_out_blocks_too(series):
    # its rows per tree fit the full fit's windows (235) but not those of the fits without a third
    settings = dict(n_estimators=5, max_depth=4, bootstrap=True, random_state=0)
    model = detector(RandomForestRegressor(max_samples=200, **settings)).fit(series)
    # the training rows are forecast by the held-out fits alone, whose trees draw all their windows
    whole = detector(RandomForestRegressor(max_samples=None, **settings)).fit(series)
    np.testing.assert_array_equal(model.training_error_, whole.training_error_)
    assert model.predict(None, prediction_type="batch").shape == (series.shape[0] - LOOKBACK, 1)


def test_series_too_short_for_held_out_blocks_fit_once_here(series, pool_calls):
    with parallel_config(n_jobs=2):
        model = detector().fit(series[:30])
    assert pool_calls == []
    np.testing.assert_array_equal(model.training_error_, model._residuals(series[:30]))


# ---------------------------------------------------------------------------------------------
# Training rows scored in batch: faults among them


def three_sensors_with_faults(rows=900, length=60):
    """Three sensors of one cycle; thrice a sensor's level jumps and its neighbour stops following
    the cycle, once in each third of the rows (so that every held-out forecaster is fitted on two)."""
    rng = np.random.default_rng(2)
    t = np.arange(rows)
    cycle = np.column_stack([gain * np.sin(2 * np.pi * t / 50 + phase) for phase, gain in ((0, 1), (0.4, 1), (2.2, 0.7))])
    noise = rng.normal(0, 0.15, (rows, 3))
    for row in range(1, rows):
        noise[row] += 0.6 * noise[row - 1]
    X, fault = cycle + noise, np.zeros(rows, bool)
    for start in (rows // 6, rows // 2, 5 * rows // 6 - length // 2):
        X[start:start + length, 0] += 1.2
        X[start:start + length, 1] = -cycle[start:start + length, 1] + noise[start:start + length, 1]
        fault[start:start + length] = True
    return X, fault


@pytest.mark.parametrize("fit", ["fit", "fit_for_training_rows"])
@pytest.mark.parametrize("ensemble", [False, True], ids=["predad", "deepresid"])
def test_faults_among_the_training_rows_are_ranked_above_the_usual_rows(fit, ensemble):
    # a forecaster fitted on the other thirds has learned the fault from its other occurrences; one
    # fitted without the rows of extreme errors (where a fault's level jumps, at its first and last
    # rows) and the windows that read them has not: a long look-back's windows span most of the fault.
    # With a short one the fault's other rows stay in: their held-out errors are no larger than those
    # of the hard part of every cycle of a periodic series, which a refit must keep
    from sklearn.metrics import roc_auc_score

    from vornik_ts_libs.deps.zirv.time_series.pipeline import DeepResid

    rows, lookback = 1200, 40
    X, fault = three_sensors_with_faults(rows)

    def member(regressor):
        flatten = Flatten(feature_col_index=[0, 1, 2], target_col_index=[0, 1, 2], lookback_win=lookback)
        return PredAD(steps=[("flatten", flatten), ("regressor", regressor)], lookback_win=lookback,
                      feature_columns=[0, 1, 2], target_columns=[0, 1, 2])

    model = DeepResid(steps=[member(LinearRegression()), member(DecisionTreeRegressor(max_depth=6, random_state=0))]) \
        if ensemble else member(LinearRegression())
    scores = getattr(model, fit)(X).anomaly_score(None, prediction_type="batch")[:, 0]
    assert roc_auc_score(fault[X.shape[0] - scores.shape[0]:], scores) >= 0.9


@pytest.mark.parametrize("runs", [[(0, 3000)], [(5, 6)], [(0, 1500), (1600, 1700), (2990, 3000)],
                                  [(1, 2), (3, 2500)], []], ids=["all", "one", "several", "long-after-short", "none"])
def test_the_kept_windows_are_moved_to_the_front_of_the_fits_own_matrix(runs):
    X = np.random.default_rng(0).normal(size=(3000, 7))
    within = np.zeros(3000, bool)
    for start, end in runs:
        within[start:end] = True
    want = X[within]
    kept = pred_ad._kept_rows(X, within)
    np.testing.assert_array_equal(kept, want)
    assert np.shares_memory(kept, X) or not want.size


def test_the_middle_third_is_forecast_as_well_as_the_outer_ones():
    # its held-out model is fitted on the rows before it and after it: a window across the join would
    # read rows that never followed one another
    X = sine_and_cosine(160)
    errors = detector().fit(X).training_error_
    assert np.nanmedian(errors[53:106]) < 1.5 * np.nanmedian(np.r_[errors[:53], errors[106:]])


def rise_and_decay(rows):
    """Cycles of 175 to 190 rows, each a steep rise over 40 rows and a slow decay, with a little noise."""
    rng = np.random.default_rng(0)
    values = []
    while len(values) < rows:
        steps = np.arange(int(rng.integers(175, 191)))
        cycle = np.where(steps < 40, np.sin(np.pi / 2 * steps / 40) ** 2, np.exp(-(steps - 40) / 45.0))
        values.extend(56 + 36 * cycle + 0.3 * rng.standard_normal(steps.size))
    return np.array(values[:rows])[:, None]


@pytest.mark.parametrize("kind", ["recent", "batch"])
@pytest.mark.parametrize("ensemble", [False, True], ids=["predad", "deepresid"])
def test_a_clean_periodic_series_is_not_flagged_once_per_cycle(kind, ensemble):
    # the rise is the hard part of every cycle: a refit that left it out would flag it in each. Where
    # a rise starts is left to chance, so its first rows may stand out now and then
    from sklearn.linear_model import Ridge

    from vornik_ts_libs.deps.zirv.time_series.pipeline import DeepResid

    def member(regressor, lookback=25):
        flatten = Flatten(feature_col_index=[0], target_col_index=[0], lookback_win=lookback)
        return PredAD(steps=[("flatten", flatten), ("regressor", regressor)], lookback_win=lookback,
                      feature_columns=[0], target_columns=[0])

    X = rise_and_decay(2000)
    model = DeepResid(steps=[member(LinearRegression()), member(Ridge())]) if ensemble else member(LinearRegression())
    model.fit(X if kind == "batch" else X[:800])
    labels = model.predict(None if kind == "batch" else X[800:], prediction_type=kind)
    assert np.mean(labels == -1) < 0.02


def peak_of_fit(regressor, fit):
    """Peak memory of ``fit`` of a detector of ten columns with three spikes, in units of the windows one
    held-out forecaster keeps."""
    import tracemalloc

    rng = np.random.default_rng(0)
    rows, columns, lookback = 3000, 10, 10
    X = np.sin(np.arange(rows)[:, None] / 30 * np.arange(1, columns + 1)) + rng.normal(0, 0.3, (rows, columns))
    X[[500, 1500, 2500], 0] += 8
    every = list(range(columns))
    flatten = Flatten(feature_col_index=every, target_col_index=every, lookback_win=lookback)
    model = PredAD(steps=[("flatten", flatten), ("regressor", regressor)], lookback_win=lookback,
                   feature_columns=every, target_columns=every)
    tracemalloc.start()
    try:
        getattr(model, fit)(X)
        _, peak = tracemalloc.get_traced_memory()
    finally:
        tracemalloc.stop()
    return peak / ((2 * rows // 3) * columns * lookback * 8)


# keeping each forecaster to the end of the fit costs some three units more
@pytest.mark.parametrize("fit, units", [("fit", 5.9), ("fit_for_training_rows", 4.0)])
def test_held_out_forecasters_fitted_in_this_process_go_once_their_errors_are_taken(fit, units):
    from sklearn.neighbors import KNeighborsRegressor

    assert peak_of_fit(KNeighborsRegressor(), fit) < units


# the middle block's model is fitted on the windows inside two stretches of rows; a model that would
# centre a copy of them (Ridge) centres them in place there too, as on the outer blocks' one stretch:
# a copy would add a unit to the peak
@pytest.mark.parametrize("fit", ["fit", "fit_for_training_rows"])
def test_held_out_windows_of_two_stretches_are_centred_in_place(fit):
    assert peak_of_fit(Ridge(), fit) < 2.5


# ---------------------------------------------------------------------------------------------
# A look-back far longer than the observation window


def long_lookback_model(ensemble, lookback=40):
    from sklearn.linear_model import Ridge

    from vornik_ts_libs.deps.zirv.time_series.pipeline import DeepResid

    def member(regressor):
        flatten = Flatten(feature_col_index=[0, 1], target_col_index=[0, 1], lookback_win=lookback)
        return PredAD(steps=[("flatten", flatten), ("regressor", regressor)], lookback_win=lookback,
                      feature_columns=[0, 1], target_columns=[0, 1])

    # two linear members: both miss the rows whose look-back holds a spike, so their minimum does too
    return DeepResid(steps=[member(LinearRegression()), member(Ridge(alpha=1.0))]) if ensemble \
        else member(LinearRegression())


@pytest.mark.parametrize("kind", ["recent", "batch"])
@pytest.mark.parametrize("ensemble", [False, True], ids=["predad", "deepresid"])
def test_a_spike_in_a_long_look_back_labels_only_its_own_row(kind, ensemble):
    # on the second reading the forty forecasts whose look-back holds the spike read its forecast in its place
    X = two_sensors(spike=450, rows=600)
    model = long_lookback_model(ensemble).fit(X if kind == "batch" else X[:300])
    assert labelled_rows(model, X, kind, 300) == {450}


@pytest.mark.parametrize("kind", ["recent", "batch"])
@pytest.mark.parametrize("ensemble", [False, True], ids=["predad", "deepresid"])
def test_a_fault_shorter_than_the_look_back_is_labelled_through(kind, ensemble):
    fault = set(range(450, 475))
    X = two_sensors(bursts=[(150, 175), (450, 475)], rows=600)
    flagged = labelled_rows(long_lookback_model(ensemble).fit(X if kind == "batch" else X[:300]), X, kind, 300)
    # a first or last row whose windows hold little of the fault is labelled only with a large error
    assert len(flagged & fault) >= len(fault) - 6 and flagged - fault <= set(range(300)) | set(range(475, 478))


@pytest.mark.parametrize("kind", ["recent", "batch"])
@pytest.mark.parametrize("ensemble", [False, True], ids=["predad", "deepresid"])
@pytest.mark.parametrize("next_row", [0.0, 0.6], ids=["usual-next-row", "unusual-next-row"])
def test_a_spike_shortly_after_a_fault_is_labelled_and_the_labels_end_soon_after_it(kind, ensemble, next_row):
    # the forecasts after the shift still read it, and the spike six rows on keeps the windows over them
    # high: the rows between may carry the fault's label, but no label runs on past the spike's windows.
    # The row after the spike, off by itself, is unusual too: it is labelled as it is without the shift
    fault = set(range(450, 490))
    X = two_sensors(rows=600)
    X[495, 0] += 3.0
    X[496, 0] += next_row
    shifted = X.copy()
    shifted[450:490, 1] += 1.0
    flagged = labelled_rows(long_lookback_model(ensemble).fit(shifted if kind == "batch" else shifted[:300]), shifted,
                            kind, 300)
    alone = labelled_rows(long_lookback_model(ensemble).fit(X if kind == "batch" else X[:300]), X, kind, 300)
    assert len(flagged & fault) >= 36 and 495 in flagged and {495} <= alone <= {495, 496}
    window = long_lookback_model(ensemble).observation_window
    assert flagged - fault <= set(range(490, 495 + window))


def holds_a_forecaster(value):
    from vornik_ts_libs.zirv.estimators.time_series.models.zirv_estimators import ZIRVTimeSeriesEstimator

    if isinstance(value, (list, tuple)):
        return any(holds_a_forecaster(item) for item in value)
    return isinstance(value, ZIRVTimeSeriesEstimator)


@pytest.mark.parametrize("fit", ["fit", "fit_for_training_rows"])
def test_a_stored_detector_keeps_no_held_out_forecaster_and_labels_its_training_rows_as_before(fit):
    import pickle

    X = two_sensors(bursts=[(150, 175), (450, 475)], rows=600)
    model = getattr(long_lookback_model(True, lookback=20), fit)(X)
    labels = model.predict(None, prediction_type="batch")
    X[450:475] = 0.0  # the caller's rows are not read again
    stored = pickle.loads(pickle.dumps(model))
    first, second = stored.estimators_
    # the forecaster of new rows, fitted on all rows, is the one model a detector keeps
    kept = {"forecaster_"} if fit == "fit" else set()
    for detector in (first, second):
        assert {name for name, value in vars(detector).items() if holds_a_forecaster(value)} == kept
    for labelled in (model, stored):
        np.testing.assert_array_equal(labelled.predict(None, prediction_type="batch"), labels)
