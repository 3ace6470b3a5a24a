"""Detection pipelines: errors shared between labelling and scoring the same rows, windows made once,
and window ratings calibrated so that labels mean the same tail probability for every model."""
import copy
import pathlib
import pickle
import threading
import warnings

import numpy as np
import pandas as pd
import pytest
from sklearn.ensemble import IsolationForest
from sklearn.linear_model import LinearRegression
from sklearn.preprocessing import StandardScaler

from vornik_ts_libs.deps.zirv.anomaly_detection import residual_scoring as rs
from vornik_ts_libs.deps.zirv.time_series.pipeline import DeepResid, PredAD
from vornik_ts_libs.deps.zirv.time_series.utils import detection_pipeline as dp
from vornik_ts_libs.deps.zirv.time_series.utils.reconstructad_pipeline_collection import (
    get_reconstructad_anomaly_estimator,
)
from vornik_ts_libs.deps.zirv.time_series.utils.relationshipad_pipeline_collection import (
    get_relationshipad_anomaly_estimator,
)
from vornik_ts_libs.deps.zirv.time_series.utils.windowad_pipeline_collection import (
    WINDOWAD_ESTIMATORS,
    get_windowad_anomaly_estimator,
)
from vornik_ts_libs.zirv.transformers.preprocessing.ts_transformer import Flatten

LOOKBACK = 3


def two_sensors(n=240, seed=0):
    rng = np.random.default_rng(seed)
    t = np.arange(n)
    first = np.sin(2 * np.pi * t / 30) + rng.normal(0, 0.1, n)
    return np.column_stack([first, 0.5 * first + rng.normal(0, 0.05, n)])


def predad():
    flatten = Flatten(feature_col_index=[0, 1], target_col_index=[0], lookback_win=LOOKBACK)
    return PredAD([("flatten", flatten), ("linear", LinearRegression())], lookback_win=LOOKBACK,
                  feature_columns=[0, 1], target_columns=[0])


DETECTORS = {
    "window": lambda: get_windowad_anomaly_estimator(lookback_win=LOOKBACK, target_columns=[0]),
    "relationship": lambda: get_relationshipad_anomaly_estimator(feature_columns=[0, 1], target_columns=[0],
                                                                 scoring_method="IID"),
    "reconstruction": lambda: get_reconstructad_anomaly_estimator(feature_columns=[0, 1], lookback_win=LOOKBACK,
                                                                  target_columns=[0]),
    "predad": predad,
    "deepresid": lambda: DeepResid([predad(), predad().set_params(lookback_win=2)]),
}


def count_errors(model):
    """Counts the model's prediction_error calls (its own method still does the work)."""
    calls = []
    own = model.prediction_error

    def counted(X, **kwargs):
        calls.append(kwargs)
        return own(X, **kwargs)

    model.prediction_error = counted
    return calls


def plain_reading(model, X, kind, method):
    """The runner's calls one after another, each computing the errors of its rows anew."""
    labels = model.predict(X, prediction_type=kind)
    model.set_anomaly_scoring_params(scoring_method=method, scoring_threshold=10)
    scores, thresholds = model.anomaly_score(X, return_threshold=True, prediction_type=kind)
    return labels, scores, thresholds


@pytest.mark.parametrize("name", list(DETECTORS))
@pytest.mark.parametrize("kind, method", [("recent", "Chi-Square"), ("sliding", "Contextual-Anomaly"),
                                          ("batch", "IID")], ids=["recent", "contextual", "batch"])
def test_shared_errors_give_the_plain_results_with_one_computation(name, kind, method):
    X = two_sensors()
    model = DETECTORS[name]().set_anomaly_scoring_params(scoring_method=method).fit(X[:160])
    test = None if kind == "batch" else X[160:]  # the runner scores the training rows under "batch"
    calls = count_errors(model)
    expected = plain_reading(model, test, kind, method)
    plain_calls = len(calls)
    with model.sharing_errors():
        got = plain_reading(model, test, kind, method)
    for want, have in zip(expected, got):
        np.testing.assert_array_equal(have, want)
    assert plain_calls == (0 if kind == "batch" else 2) and len(calls) == plain_calls * 3 // 2


def test_shared_scores_read_the_errors_a_second_time_once_for_labels_and_scores():
    # labels and scores of a fault each read the errors again with its rows as their forecasts: inside
    # the block that reading is made once, and a changed setting is read afresh
    X = two_sensors()
    X[200:212, 0] += 3.0
    model = DETECTORS["predad"]().fit(X[:160])
    readings = []
    own = model._errors_standing_in
    model._errors_standing_in = lambda *args: readings.append(args) or own(*args)
    labels = model.predict(X[160:], prediction_type="recent")
    scores, thresholds = model.anomaly_score(X[160:], prediction_type="recent", return_threshold=True)
    assert len(readings) == 2 and (labels == -1).sum() > 1
    with model.sharing_errors():
        shared = (model.predict(X[160:], prediction_type="recent"),
                  *model.anomaly_score(X[160:].copy(), prediction_type="recent", return_threshold=True))
        assert len(readings) == 3
        model.set_anomaly_scoring_params(scoring_threshold=12)
        higher = model.anomaly_score(X[160:], prediction_type="recent", return_threshold=True)
    assert len(readings) == 4 and higher[1][0, 0] > thresholds[0, 0]
    for want, have in zip((labels, scores, thresholds), shared):
        np.testing.assert_array_equal(have, want)


@pytest.mark.parametrize("name", ["window", "predad"])
def test_shared_errors_are_not_fooled_by_a_changed_array_or_a_refit(name):
    X = two_sensors()
    model = DETECTORS[name]().fit(X[:160])
    test = X[160:].copy()
    with model.sharing_errors():
        before = model.anomaly_score(test, prediction_type="recent")
        test[30, 0] += 5.0  # the same array object, changed in place
        changed = model.anomaly_score(test, prediction_type="recent")
        model.fit(X[40:200])
        refitted = model.anomaly_score(test, prediction_type="recent")
    assert not np.array_equal(before, changed)
    np.testing.assert_array_equal(refitted, model.anomaly_score(test, prediction_type="recent"))
    np.testing.assert_array_equal(changed, DETECTORS[name]().fit(X[:160]).anomaly_score(test, prediction_type="recent"))


@pytest.mark.parametrize("name", ["window", "predad"])
def test_blocks_on_two_threads_each_share_their_own_errors(name):
    # one thread's block closing while the other's is open must neither end the other's sharing nor
    # break its exit
    X = two_sensors()
    model = DETECTORS[name]().fit(X[:160])
    calls = count_errors(model)
    first_open, first_closed, second_open = threading.Event(), threading.Event(), threading.Event()
    seen, failures = {}, []

    def first():
        try:
            with model.sharing_errors():
                first_open.set()
                second_open.wait(60)
                model.anomaly_score(X[160:200], prediction_type="recent")
        except Exception as exc:  # reported below: an exception in a thread would pass unseen
            failures.append(exc)
        first_closed.set()

    def second():
        try:
            first_open.wait(60)
            with model.sharing_errors():
                second_open.set()
                first_closed.wait(60)
                before = len(calls)
                seen["scores"] = [model.anomaly_score(X[160:], prediction_type="recent") for _ in range(2)]
                seen["computed"] = len(calls) - before
        except Exception as exc:
            failures.append(exc)

    threads = [threading.Thread(target=first), threading.Thread(target=second)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert not failures
    assert seen["computed"] == 1
    np.testing.assert_array_equal(seen["scores"][1], seen["scores"][0])


@pytest.mark.parametrize("keep", [copy.deepcopy, lambda model: pickle.loads(pickle.dumps(model))],
                         ids=["deepcopy", "pickle"])
def test_a_copy_made_inside_a_block_shares_nothing_after_it(keep):
    X = two_sensors()
    model = DETECTORS["predad"]().fit(X[:160])
    with model.sharing_errors():
        model.anomaly_score(X[160:], prediction_type="recent")
        kept = keep(model)
    calls = count_errors(kept)
    first = kept.anomaly_score(X[160:], prediction_type="recent")
    np.testing.assert_array_equal(kept.anomaly_score(X[160:], prediction_type="recent"), first)
    # outside a block every scoring computes its errors afresh (a copy keeping the block's state would
    # hold every scored array for as long as it lives)
    assert len(calls) == 2


def with_text(rows):
    return np.where(np.arange(len(rows))[:, None] == 5, "x", rows.astype(object))


# the ensemble is left out: a refit holds its new members from the start, whether or not they fit
# (test_deep_resid.py)
@pytest.mark.parametrize("name", [name for name in DETECTORS if name != "deepresid"])
@pytest.mark.parametrize("bad", [lambda rows: rows[:, 0], with_text], ids=["1-D", "text"])
def test_a_refused_refit_keeps_the_fit_before_it(name, bad):
    X = two_sensors()
    model = DETECTORS[name]().fit(X[:160])
    before = [model.predict(X[160:], prediction_type="recent"), model.anomaly_score(X[160:], prediction_type="recent"),
              model.predict(None)]
    with pytest.raises(ValueError):
        model.fit(bad(X[:160]))
    after = [model.predict(X[160:], prediction_type="recent"), model.anomaly_score(X[160:], prediction_type="recent"),
             model.predict(None)]
    for got, expected in zip(after, before):
        np.testing.assert_array_equal(got, expected)


@pytest.mark.parametrize("name", ["relationship", "reconstruction", "predad", "deepresid"])
def test_feature_columns_past_the_rows_are_refused_by_position(name):
    with pytest.raises(IndexError, match="Column index 1 is outside the 1 input columns"):
        DETECTORS[name]().fit(two_sensors()[:160, :1])


@pytest.mark.parametrize("value, refusal", [(np.nan, "contains NaN"), (np.inf, "contains infinity")])
def test_reconstruction_refuses_a_missing_or_infinite_training_value_as_the_input(value, refusal):
    X = two_sensors()[:160]
    X[50, 1] = value
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(ValueError, match=f"Input X {refusal}"):
            DETECTORS["reconstruction"]().fit(X)


def test_an_ensembles_members_forecast_the_rows_once_for_labels_and_scores():
    # a fault of several rows: its labels are read again with the fault's rows as their forecasts, which
    # needs each member's errors of the rows as scored beside them
    X = two_sensors()
    X[200:212, 0] += 3.0
    model = DETECTORS["deepresid"]().fit(X[:160])
    calls = [count_errors(member) for member in model.estimators_]
    expected = plain_reading(model, X[160:], "recent", "Chi-Square")
    assert (expected[0] == -1).sum() > 1
    plain_calls = [len(c) for c in calls]
    with model.sharing_errors():
        got = plain_reading(model, X[160:], "recent", "Chi-Square")
    for want, have in zip(expected, got):
        np.testing.assert_array_equal(have, want)
    assert [len(c) - before for c, before in zip(calls, plain_calls)] == [1, 1] and min(plain_calls) > 1


PIPELINES = {
    **{name: DETECTORS[name] for name in ("window", "relationship", "reconstruction")},
    "scaled": lambda: dp.DetectionPipeline([("window", dp.WindowFlattener()), ("scale", StandardScaler()),
                                            ("detector", get_windowad_anomaly_estimator().steps[-1][1])],
                                           lookback_win=LOOKBACK),
}


@pytest.mark.parametrize("name", list(PIPELINES))
def test_fit_makes_the_windows_once(monkeypatch, name):
    made = []
    own = dp.WindowFlattener.windows
    monkeypatch.setattr(dp.WindowFlattener, "windows",
                        lambda self, X, dtype=float, **kwargs: made.append(len(X)) or own(self, X, dtype, **kwargs))
    model = PIPELINES[name]().fit(two_sensors()[:160])
    assert made == [160]
    assert np.isfinite(model.training_error_[model._width() - 1:]).all()


@pytest.mark.parametrize("width", [1, 7, 40])
def test_series_windows_read_as_the_window_matrix_bit_for_bit(width):
    rows = np.random.default_rng(2).normal(size=(3001, 5)).cumsum(axis=0)
    matrix = dp.WindowFlattener(lookback_win=width).fit(rows).windows(rows)
    lazy = dp.WindowFlattener(lookback_win=width).fit(rows).windows(rows, lazy=True)
    assert lazy.shape == matrix.shape and len(lazy) == matrix.shape[0]
    np.testing.assert_array_equal(np.asarray(lazy), matrix)
    picked = np.array([5, 0, 2000, 17, 5])
    np.testing.assert_array_equal(lazy.take(picked), matrix[picked])
    np.testing.assert_array_equal(lazy[100:900].take(slice(10, 20)), matrix[110:120])
    # a held-out block's complement: the windows before and after it, as one series of windows
    rest = lazy.without(1000, 1800)
    np.testing.assert_array_equal(np.asarray(rest), np.vstack([matrix[:1000], matrix[1800:]]))
    for windows, whole in [(lazy, matrix), (rest, np.vstack([matrix[:1000], matrix[1800:]])), (lazy[:1], matrix[:1])]:
        mean, std = windows.column_moments()
        # the same reductions in the same order: the same bits, not just close
        np.testing.assert_array_equal(mean, whole.mean(axis=0))
        np.testing.assert_array_equal(std, whole.std(axis=0))
    with pytest.raises(TypeError, match="sliced by a range"):
        lazy[3]


def test_series_windows_take_numpys_copy_argument():
    rows = np.arange(40.0).reshape(20, 2)
    matrix = dp.WindowFlattener(lookback_win=3).fit(rows).windows(rows)
    lazy = dp.WindowFlattener(lookback_win=3).fit(rows).windows(rows, lazy=True)
    for copy in (None, True):
        np.testing.assert_array_equal(lazy.__array__(copy=copy), matrix)
    assert lazy.__array__(np.float32, copy=True).dtype == np.float32
    with pytest.raises(ValueError, match="cannot be read as an array without a copy"):
        lazy.__array__(copy=False)
    with warnings.catch_warnings():
        warnings.simplefilter("error")  # numpy 2 warns of an __array__ without the argument
        np.testing.assert_array_equal(np.array(lazy), matrix)
        assert np.asarray(lazy, dtype=np.float32).dtype == np.float32


def test_reconstruction_fit_holds_no_window_matrix(monkeypatch):
    from vornik_ts_libs.deps.zirv.anomaly_detection.algorithms import NMT_anomaly as nmt
    import tracemalloc

    rows = np.random.default_rng(4).normal(size=(20000, 4)).cumsum(axis=0)
    monkeypatch.setattr(nmt, "SCORED_ROWS", 256)
    monkeypatch.setattr(dp.SeriesWindows, "__array__", lambda self, dtype=None, copy=None: pytest.fail("windows made whole"))
    model = get_reconstructad_anomaly_estimator(feature_columns=[0, 1, 2, 3], lookback_win=50)
    model.steps[-1][1].set_params(max_iter=2)
    tracemalloc.start()
    try:
        model.fit(rows)
        model.anomaly_score(rows[-300:], prediction_type="recent")
        _, peak = tracemalloc.get_traced_memory()
    finally:
        tracemalloc.stop()
    # the matrix of all training windows (32 MB) is never made, nor a held-out part of it: a batch of
    # windows and the network's buffers are
    assert peak < 0.2 * (rows.shape[0] - 49) * 50 * 4 * 8


def test_reconstruction_fits_on_a_worker_pool_with_the_results_of_one_loop(pool_calls):
    from joblib import parallel_config

    X = two_sensors()
    alone = DETECTORS["reconstruction"]().fit(X[:160])
    assert pool_calls == []
    with parallel_config(n_jobs=2):
        pooled = DETECTORS["reconstruction"]().fit(X[:160])
    assert pool_calls == [4]  # the full fit and three held-out fits at once
    for name in ("training_error_", "in_sample_error_"):
        np.testing.assert_array_equal(getattr(pooled, name), getattr(alone, name))
    for have, want in zip(pooled.anomaly_score(X[160:], prediction_type="recent", return_threshold=True),
                          alone.anomaly_score(X[160:], prediction_type="recent", return_threshold=True)):
        np.testing.assert_array_equal(have, want)


def test_forest_reads_float32_windows_with_the_float64_results(monkeypatch):
    # the forest converts its input to float32 itself: windows made in float32 hold the same values
    # at half the memory, and nothing else changes
    X = two_sensors()
    read = []
    own_fit = IsolationForest.fit
    monkeypatch.setattr(IsolationForest, "fit", lambda self, W, y=None: read.append(W.dtype) or own_fit(self, W))
    half = DETECTORS["window"]().fit(X[:160])
    half_scores = half.anomaly_score(X[160:], prediction_type="recent", return_threshold=True)
    assert read and set(read) == {np.dtype(np.float32)}
    monkeypatch.setattr(dp, "FLOAT32_MODELS", ())
    read.clear()
    full = DETECTORS["window"]().fit(X[:160])
    assert set(read) == {np.dtype(np.float64)}
    np.testing.assert_array_equal(half.training_error_, full.training_error_)
    for have, want in zip(half_scores, full.anomaly_score(X[160:], prediction_type="recent", return_threshold=True)):
        np.testing.assert_array_equal(have, want)


# ---------------------------------------------------------------------------------------------
# Calibration


def test_calibrated_errors_are_surprisals_that_keep_the_order():
    rng = np.random.default_rng(1)
    reference, scale = dp.tail_reference(rng.gamma(2.0, size=500))
    # the references themselves: a unit exponential, whatever the raw distribution
    own = dp.calibrated_errors(reference, reference, scale)
    assert abs(own.mean() - 1.0) < 0.05 and abs(np.median(own) - np.log(2)) < 0.02
    ratings = np.concatenate([[-1.0], np.linspace(0, reference[-1] * 3, 400), [1e300, np.nan]])
    errors = dp.calibrated_errors(ratings, reference, scale)
    assert np.all(np.diff(errors[:-1]) >= 0) and np.isnan(errors[-1])
    assert np.isfinite(errors[-2]) and errors[-2] > 1e6  # far beyond the references, still ordered
    at_top = dp.calibrated_errors(reference[-1:] + [0.0, 1e-9], reference, scale)
    assert at_top[1] - at_top[0] < 1e-6  # no jump where the tail takes over


def test_calibration_reads_values_apart_by_rounding_as_ties():
    # twelve errors tied at the top of the training errors, once exact and once apart by a few last
    # digits (as a log or a sum taken in another order leaves them on another machine)
    rng = np.random.default_rng(4)
    tie = np.log(182.0)
    exact = np.concatenate([rng.uniform(0.0, 4.0, 80), np.full(12, tie)])
    moved = exact.copy()
    moved[80:] += np.arange(-6, 6) * np.spacing(tie)
    (ref_exact, scale_exact), (ref_moved, scale_moved) = dp.tail_reference(exact), dp.tail_reference(moved)
    np.testing.assert_allclose(ref_moved, ref_exact, rtol=1e-14)
    assert np.unique(ref_moved[80:]).size == 1  # one tie, as the exact values are
    # the tail of a tie is no tail of width zero: a rating past it is not thousands of scales out
    assert scale_moved == pytest.approx(scale_exact) and scale_exact > 0.1
    ratings = np.array([tie - 2 * np.spacing(tie), tie, tie + 2 * np.spacing(tie), 1.0])
    for reference, scale in ((ref_exact, scale_exact), (ref_moved, scale_moved)):
        errors = dp.calibrated_errors(ratings, reference, scale)
        # a rating a last digit below the tie is the tie, not below all of it
        assert errors[0] == errors[1] == errors[2]
        assert errors[3] < errors[0]
    np.testing.assert_allclose(dp.bulk_reference(moved)[0], dp.bulk_reference(exact)[0], rtol=1e-14)


FAMILIES = {
    "window-forest": lambda: get_windowad_anomaly_estimator(lookback_win=8),
    "window-neighbours": lambda: get_windowad_anomaly_estimator("NearestNeighbor", lookback_win=8),
    "relationship": lambda: get_relationshipad_anomaly_estimator(feature_columns=[0, 1], target_columns=[0],
                                                                 scoring_method="IID"),
    "reconstruction": lambda: get_reconstructad_anomaly_estimator(feature_columns=[0, 1], lookback_win=8),
}
SHIFT = slice(1000, 1040)


@pytest.fixture(scope="module")
def shifted():
    """Two related sensors, 800 clean training rows, then 400 test rows where sensor 1 shifts up for
    40 rows (each value within sensor 1's usual range, the pair's relationship broken)."""
    X = two_sensors(1200, seed=1)
    X[SHIFT, 0] += 1.0
    return X


@pytest.mark.parametrize("family", list(FAMILIES))
def test_planted_shift_flagged_and_clean_stretch_not(shifted, family):
    # the job's defaults: "Chi-Square" over 10 rows ("IID" for the relationship), scoring_threshold 10
    model = FAMILIES[family]().fit(shifted[:800])
    labels = model.predict(shifted[800:], prediction_type="recent")[:, 0] == -1
    assert labels[SHIFT.start - 800:SHIFT.stop - 800].mean() > 0.75
    # windows share rows, so a forest's errors on a rare noise pattern move together and can cross
    # for a few rows; the stretch before the shift stays clear otherwise
    assert labels[:SHIFT.start - 800].mean() <= 0.05


@pytest.mark.parametrize("family", list(FAMILIES))
def test_clean_rows_get_the_same_tail_probabilities_from_every_model(family):
    X = two_sensors(1000, seed=9)
    model = FAMILIES[family]().fit(X[:500])
    errors = model.prediction_error(X[500:])[10:, 0]
    # a unit exponential: 5 % above log(20), 1 % above log(100)
    assert 0.01 < np.mean(errors > np.log(20)) < 0.12
    assert np.mean(errors > np.log(100)) < 0.04
    held_out = model.training_error_[~np.isnan(model.training_error_)]
    assert 0.8 < held_out.mean() < 1.2


SPIKES = (250, 280, 310, 340, 370)


@pytest.mark.parametrize("detector", sorted(WINDOWAD_ESTIMATORS))
@pytest.mark.parametrize("kind", ["recent", "batch"])
def test_window_errors_fall_off_after_the_row_that_causes_them(detector, kind):
    # the windows up to a look-back after a spike all hold it, but only the spike's own row is held by
    # every one of them: the errors fall off over the rows after it, as fewer of their windows hold it
    X = two_sensors(400, seed=2)
    for k, row in enumerate(SPIKES):
        X[row, k % 2] += 3.0 * (-1) ** k
    model = get_windowad_anomaly_estimator(detector, lookback_win=6)
    if kind == "recent":
        errors = np.vstack([np.full((200, 1), np.nan), model.fit(X[:200]).prediction_error(X[200:])])[:, 0]
    else:
        errors = model.fit(X).in_sample_error_[:, 0]
    # the typical error at each offset from the spikes (a forest's ratings are noisy row by row)
    profile = np.median([errors[row:row + 6] for row in SPIKES], axis=0)
    assert profile[0] > 1.6 * profile[5]


# ---------------------------------------------------------------------------------------------
# Scoring the training rows themselves ("batch" without new rows)

GROWING = {
    "window-neighbours": lambda: get_windowad_anomaly_estimator("NearestNeighbor", lookback_win=4),
    "window-robust-covariance": lambda: get_windowad_anomaly_estimator("MinCovDet", lookback_win=4),
}


@pytest.mark.parametrize("family", list(GROWING))
@pytest.mark.parametrize("seed", [0, 1, 2])
def test_training_anomalies_do_not_cap_each_others_errors(family, seed):
    X = two_sensors(400, seed=seed)
    X[150, 0] += 1.5  # 15 noise deviations
    X[300, 0] += 3.0  # twice as far
    model = GROWING[family]().set_anomaly_scoring_params(scoring_method="IID").fit(X)
    errors = model.anomaly_score(None, prediction_type="batch")[:, 0]
    first = X.shape[0] - errors.shape[0]
    small, large = errors[150 - first:154 - first].max(), errors[300 - first:304 - first].max()
    usual = np.delete(errors, np.r_[150 - first:154 - first, 300 - first:304 - first])
    # in training-error deviations (which the spikes widen): each spike stands well clear of the
    # usual windows, and the one twice as far lies clearly farther beyond them
    top = usual.max()
    assert small - top > 2 and large - top > 1.5 * (small - top)
    # the usual windows keep errors distributed like a unit exponential
    in_sample = model.in_sample_error_[3:, 0]
    assert abs(np.median(np.delete(in_sample, np.r_[147:151, 297:301])) - np.log(2)) < 0.1


@pytest.mark.parametrize("bursts", [[(100, 160), (250, 330)], []], ids=["a third faulty", "clean"])
def test_relationship_labels_of_its_training_rows_find_the_faults_among_them(bursts):
    # sensor 1 leaves its relationship with sensor 0 over each burst; in-sample errors are ranks,
    # so a threshold taken from them alone labels the same share of rows faults or none
    rng = np.random.default_rng(3)
    X = two_sensors(400, seed=3)
    for start, end in bursts:
        X[start:end, 1] += rng.normal(0, 1.0, end - start)
    fault = np.zeros(400, dtype=bool)
    for start, end in bursts:
        fault[start:end] = True
    model = get_relationshipad_anomaly_estimator(feature_columns=[0, 1], target_columns=[1], scoring_method="IID")
    labels = model.fit(X).predict(None, prediction_type="batch")[:, 0] == -1
    assert labels[fault].sum() >= 0.4 * fault.sum() and not labels[~fault].any()
    # a detector stored without the ratings keeps the threshold of its scores
    del model.in_sample_ratings_
    scores, thresholds = model.anomaly_score(None, prediction_type="batch", return_threshold=True)
    np.testing.assert_array_equal(thresholds[0], rs.score_thresholds(scores, 10))


def test_detector_stored_before_the_in_sample_errors_scores_its_training_rows_as_then():
    model = GROWING["window-neighbours"]().set_anomaly_scoring_params(scoring_method="IID").fit(two_sensors(200))
    del model.in_sample_error_
    # the held-out training errors, as such a detector scored its training rows
    np.testing.assert_array_equal(model._scored_training_error(), model.training_error_)
    assert np.isfinite(model.anomaly_score(None, prediction_type="batch")).all()


def test_bulk_reference_leaves_out_only_the_extreme_tail():
    rng = np.random.default_rng(3)
    clean = rng.exponential(size=2000)
    reference, scale = dp.bulk_reference(clean)
    assert reference.size == clean.size and scale == dp.tail_reference(clean)[1]
    spiked = np.concatenate([clean, [40.0, 60.0, np.nan]])
    reference, scale = dp.bulk_reference(spiked)
    np.testing.assert_array_equal(reference, np.sort(clean))
    errors = dp.calibrated_errors(np.array([40.0, 60.0]), reference, scale)
    assert errors[0] > 25 and errors[1] - errors[0] == pytest.approx(20 / scale)


@pytest.mark.parametrize("kind, method", [("recent", "Chi-Square"), ("sliding", "Contextual-Anomaly")])
def test_scoring_new_rows_reads_nothing_of_the_in_sample_errors(kind, method):
    X = two_sensors(400, seed=5)
    X[100, 0] += 3.0
    model = DETECTORS["window"]().set_anomaly_scoring_params(scoring_method=method).fit(X[:300])
    before = model.anomaly_score(X[300:], prediction_type=kind, return_threshold=True)
    model.in_sample_error_ = np.full_like(model.in_sample_error_, np.nan)
    after = model.anomaly_score(X[300:], prediction_type=kind, return_threshold=True)
    for want, have in zip(before, after):
        np.testing.assert_array_equal(have, want)


SAMPLE = pathlib.Path(__file__).resolve().parents[5] / "examples" / "data" / "sensors.csv"


@pytest.fixture(scope="module")
def sample_rows():
    return pd.read_csv(SAMPLE)[["sensor_1", "sensor_2", "sensor_3"]].to_numpy()[:300]


@pytest.mark.parametrize("detector", sorted(WINDOWAD_ESTIMATORS))
def test_window_scores_and_labels_do_not_depend_on_the_unit_of_the_data(sample_rows, detector):
    def reading(unit):
        model = get_windowad_anomaly_estimator(detector, lookback_win=5, target_columns=[0, 1]).fit(sample_rows * unit)
        labels = model.predict(sample_rows[250:] * unit, prediction_type="recent")
        return model.anomaly_score(None, prediction_type="batch").ravel(), labels

    scores, labels = reading(1.0)
    assert (scores > 10).any()  # a reading with flags to lose
    for unit in (1e-6, 1e-12, 1e-30, 1e30):
        unit_scores, unit_labels = reading(unit)
        np.testing.assert_array_equal(unit_scores > 10, scores > 10, err_msg=f"unit {unit}")
        np.testing.assert_allclose(unit_scores, scores, rtol=0, atol=0.05, err_msg=f"unit {unit}")
        np.testing.assert_array_equal(unit_labels, labels, err_msg=f"unit {unit}")


def test_window_step_divides_small_data_by_one_power_of_two_and_leaves_the_rest():
    X = np.array([[3e-9, -1e-12], [np.nan, 2e-9], [np.inf, 0.0]])
    step = dp.WindowFlattener(lookback_win=1).fit(X)
    assert step.data_unit_ == 2.0**-29  # 2^-29 <= 3e-9 < 2^-28
    np.testing.assert_array_equal(step.transform(X), X * 2.0**29)
    for ordinary in (np.array([[1.0, 0.5]]), np.array([[250.0, 1e-9]]), np.zeros((2, 2)), np.full((1, 1), np.nan)):
        step = dp.WindowFlattener(lookback_win=1).fit(ordinary)
        assert step.data_unit_ == 1.0
        assert np.array_equal(step.transform(ordinary), ordinary, equal_nan=True)


def test_reconstruction_labels_a_one_row_spike_and_not_the_windows_after_it():
    # every window of 40 rows that holds the spike is reconstructed badly, but only the spike's own
    # row is: it alone is labelled, not the rows whose windows end after it
    X = two_sensors(900, seed=3)
    X[700, 0] += 3.0
    model = get_reconstructad_anomaly_estimator(feature_columns=[0, 1], lookback_win=40)
    labels = model.fit(X[:400]).predict(X[400:], prediction_type="recent")
    flagged = np.flatnonzero(labels[:, 0] == -1) + 400
    assert 700 in flagged
    assert np.sum(np.abs(flagged - 700) <= 60) <= 2


def test_row_means_let_windows_rebuilt_without_error_elsewhere_decide():
    # a window with no error at its other rows weighs infinitely: it decides the rows it holds, and
    # a spike's row, bad in every window, keeps its error (the weighted means gave NaN)
    positions = np.array([[0.0, 0.0, 0.0], [0.0, 0.0, 5.0], [0.0, 5.0, 0.0], [5.0, 0.0, 0.0], [1.0, 0.0, 3.0]])
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        means, counts = dp.row_means(positions, np.zeros(positions.shape, dtype=bool))
    nan = np.nan
    # row 2: its windows weigh 1 / 2.5 ** 2, 1 / 2.5 ** 2 and 1 / 1.5 ** 2, the last holding 1
    last = (1 / 1.5 ** 2) / (2 / 2.5 ** 2 + 1 / 1.5 ** 2)
    np.testing.assert_allclose(means, [[0, 0, 0], [5, 5, 5], [0, 0, last], [0, 0, nan], [3, nan, nan]], rtol=1e-15)
    np.testing.assert_array_equal(counts, [[1, 2, 3]] * 3 + [[1, 2, 2], [1, 1, 1]])
    # with every weight finite the means are the plain weighted ones
    finite = positions + 1.0
    weights = 1.0 / ((finite.sum(axis=1, keepdims=True) - finite) / 2) ** 2
    row, windows = 2, [(2, 2), (3, 1), (4, 0)]
    expected = [sum(finite[k, j] * weights[k, j] for k, j in windows[:c]) / sum(weights[k, j] for k, j in windows[:c])
                for c in (1, 2, 3)]
    np.testing.assert_allclose(dp.row_means(finite, np.zeros(finite.shape, dtype=bool))[0][row], expected, rtol=1e-15)


def one_cycle(n, seed):
    """Two close readings of one smooth cycle: a code of few values rebuilds its windows closely."""
    rng = np.random.default_rng(seed)
    cycle = np.sin(2 * np.pi * np.arange(n) / 40)
    return np.column_stack([cycle + rng.normal(0, 0.05, n), cycle + rng.normal(0, 0.05, n)])


def rows_about(labels, row):
    """Rows labelled from two rows before ``row`` to a window after it."""
    return int(np.sum(labels[max(row - 2, 0):row + 12]))


@pytest.mark.parametrize("seed", [1, 2, 3])
def test_reconstruction_rows_beside_a_spike_keep_their_usual_errors(seed):
    # every window that holds a spike is rebuilt badly as a whole; the rows beside it are judged by
    # their windows without it, among training rows judged by as many windows
    X = one_cycle(900, seed)
    spiked, spikes = X.copy(), [150, 240, 330, 420]
    spiked[[400 + row for row in spikes], 0] += 2.5
    model = get_reconstructad_anomaly_estimator(feature_columns=[0, 1], lookback_win=8).fit(X[:400])
    beside = np.zeros(500, dtype=bool)
    for row in spikes:
        beside[row - 7:row + 8] = True
        beside[row] = False
    usual = model.prediction_error(X[400:])[beside, 0]
    assert model.prediction_error(spiked[400:])[beside, 0].mean() < 1.25 * usual.mean()
    labels = model.predict(spiked[400:], prediction_type="recent")[:, 0] == -1
    assert labels[spikes].all()
    assert [rows_about(labels, row) for row in spikes] == [1] * len(spikes)


def test_reconstruction_errors_do_not_depend_on_the_blocks_they_are_made_in(monkeypatch):
    # a row's windows, and the windows of the rows in those, reach across the blocks of row means
    X = one_cycle(700, 1)
    X[[100, 103, 250, 520, 600], 0] += 2.5
    errors = []
    for elements in (dp.ROW_MEAN_ELEMENTS, 8 * 8, 8 * 3):
        monkeypatch.setattr(dp, "ROW_MEAN_ELEMENTS", elements)
        model = get_reconstructad_anomaly_estimator(feature_columns=[0, 1], lookback_win=8).fit(X[:400])
        errors.append([model.training_error_, model.in_sample_error_, model.prediction_error(X[400:])])
    # blocks of other sizes send the model matrices of other shapes, which BLAS may sum in another order
    for other in errors[1:]:
        for have, want in zip(other, errors[0]):
            np.testing.assert_allclose(have, want, rtol=1e-12, atol=0)


@pytest.mark.parametrize("seed", [1, 8, 9])
def test_reconstruction_labels_training_spikes_without_the_rows_beside_them(seed):
    X = one_cycle(600, seed)
    spikes = [150, 260, 380, 470]
    X[spikes, 0] += 2.5
    model = get_reconstructad_anomaly_estimator(feature_columns=[0, 1], lookback_win=8).fit(X)
    labels = model.predict(None, prediction_type="batch")[:, 0] == -1
    labels = np.concatenate([np.zeros(X.shape[0] - labels.shape[0], dtype=bool), labels])
    assert labels[spikes].all()
    assert max(rows_about(labels, row) for row in spikes) <= 2


@pytest.mark.parametrize("seed", [1, 2])
def test_reconstruction_spikes_in_training_do_not_cap_a_new_one(seed):
    # three spikes in the training rows and one of the same size in the new rows: the new spike is
    # judged against the usual training rows, not against the training spikes
    X = two_sensors(900, seed=seed)
    for row in (150, 300, 450, 700):
        X[row, 0] += 3.0
    model = get_reconstructad_anomaly_estimator(feature_columns=[0, 1], lookback_win=8).fit(X[:500])
    errors = model.prediction_error(X[500:])[:, 0]
    assert errors[200] > 3 * np.nanmax(np.delete(errors, 200))
    assert model.predict(X[500:], prediction_type="recent")[200, 0] == -1
    # the training spikes stand out of the training rows' held-out errors alike
    usual = np.delete(model.training_error_[:, 0], [150, 300, 450])
    assert model.training_error_[[150, 300, 450], 0].min() > 3 * np.nanmax(usual)


@pytest.mark.parametrize("seed", [0, 1])
def test_reconstruction_finds_a_spike_beside_a_column_it_cannot_reproduce(seed):
    # a clean cycle beside white noise, which no code reproduces: the noise column's errors are
    # large everywhere, so only a row's errors in units of each column's usual ones show the spike
    rng = np.random.default_rng(seed)
    t = np.arange(900)
    X = np.column_stack([np.sin(2 * np.pi * t / 30) + rng.normal(0, 0.02, 900), rng.normal(0, 1, 900)])
    X[700, 0] += 2.0
    model = get_reconstructad_anomaly_estimator(feature_columns=[0, 1], lookback_win=8).fit(X[:500])
    errors = model.prediction_error(X[500:])[:, 0]
    assert errors[200] > 2 * np.nanmax(np.delete(errors, 200))
    assert np.flatnonzero(model.predict(X[500:], prediction_type="recent")[:, 0] == -1).tolist() == [200]
