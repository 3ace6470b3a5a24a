import importlib.util
import inspect
import logging
import math
import pathlib
import multiprocessing
import pickle
import re
import subprocess
import sys
import warnings

import numpy as np
import pandas as pd
import pytest
from scipy import stats
from sklearn.base import BaseEstimator, clone
from sklearn.ensemble import IsolationForest
from sklearn.neighbors import LocalOutlierFactor

from vornik_ts_libs.deps.zirv.anomaly_detection.anomaly_score_evaluation import AnomalyScoreEvaluator
from vornik_ts_libs.deps.zirv.anomaly_detection.conformal_anomaly_score import get_ad_threshold
from vornik_ts_libs.deps.zirv.pipeline import anomaly_flow as af
from vornik_ts_libs.deps.zirv.pipeline.anomaly_flow import AnomalyFlow, custom_loss_func
from vornik_ts_libs.deps.zirv.pipeline.zirv_pipeline import ZIRVPipeline

NAN = np.nan
PLANTED = [7, 41, 88, 120]


# the plain numpy/scipy readings of the rules, shared with the benchmark that times them
_READINGS = pathlib.Path(__file__).resolve().parents[3] / "anomaly_threshold_readings.py"
_spec = importlib.util.spec_from_file_location("anomaly_threshold_readings", _READINGS)
readings = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(readings)
grubbs_reference = readings.grubbs_reference
otsu_reference = readings.otsu_reference


class ScoreStub(BaseEstimator):
    """Best-estimator stand-in whose predict returns fixed scores and which counts its fits."""

    def __init__(self, scores=None):
        self.scores = scores

    def fit(self, X, y=None):
        self.fits_ = getattr(self, "fits_", 0) + 1
        return self

    def predict(self, X):
        return np.array(self.scores, dtype=float, copy=True)


def flow_with_scores(scores, **settings):
    flow = AnomalyFlow(**settings)
    flow.best_estimator = ScoreStub(scores)
    return flow


@pytest.fixture
def planted():
    rng = np.random.RandomState(0)
    X = rng.normal(size=(150, 3))
    X[PLANTED] += 7.0
    return X


def test_module_is_compiled_and_binds_its_names():
    assert af.__file__.endswith(".so")
    assert AnomalyFlow.__module__ == "vornik_ts_libs.deps.zirv.pipeline.anomaly_flow"
    assert AnomalyFlow.__bases__ == (ZIRVPipeline,)
    assert af.LOGGER.name == "vornik_ts_libs.deps.zirv.pipeline.anomaly_flow"
    assert inspect.signature(AnomalyFlow.execute).parameters["n_jobs"].default == multiprocessing.cpu_count()


# ---- worked examples of the threshold rules and the Grubbs loop -------------------------------
@pytest.mark.parametrize(
    "method, args, expected",
    [
        ("_get_anomaly_threshold_based_on_grubbs", ([1, 2, 3, 4, 5, 100.0], 0.05, 2), 5.0),
        ("_get_anomaly_threshold_based_on_grubbs", ([1, 2, 3, 4, 5, 100.0], 0.05, 0), 100.0),
        ("_get_anomaly_threshold_based_on_grubbs", ([3.0] * 8, 0.05, 3), 3.0),
        ("_get_anomaly_threshold_based_on_grubbs", ([1.0, 100.0], 0.05, 5), 100.0),
        ("_get_anomaly_threshold_based_on_grubbs", ([1, 2, 3, NAN, 4, 100.0], 0.05, 3), 100.0),
        ("_calculate_critical_value", (6, 0.05), 1.8871),
        ("_calculate_critical_value", (5, 0.05), 1.7150),
        ("_max_threshold", ([1, 2, NAN, 4.0],), 4.4),
        ("_contamination_threshold", (list(range(1, 101)),), 95.05),
        ("_std_threshold", ([1, 2, 3, 4, 5.0],), 4.4142),
        ("_std_threshold", ([1, 2, NAN, 3, 4, 5.0],), 4.4142),
        ("_qfunction_threshold", ([1, 2, 3, 4, 5.0],), 6.2900),
        ("_medianabsolutedev_threshold", ([1, 2, 3, 4, 100.0],), 6.7064),
        ("_adaptive_contamination_threshold", ([1, 2, 3, 4, 5, 100, NAN], 0.4), 5.0),
        ("_adaptive_contamination_threshold", ([1, 2, 3, 4, 5, 100, NAN],), 100.0),
        ("_otsu_threshold", ([0.0] * 50 + [10.0] * 50,), 0.01953125),
        ("_otsu_threshold", ([0.0] * 50 + [10.0] * 50, True), 0.01953125),
        ("_otsu_threshold", ([5.0] * 9,), 4.501953125),
    ],
    ids=["grubbs-removes-100", "grubbs-no-pass", "grubbs-constant", "grubbs-two-values", "grubbs-nan-inside",
         "critical-6", "critical-5", "max", "contamination", "std", "std-nan", "qfunction", "mad",
         "adaptive-0.4", "adaptive-default", "otsu-two-groups", "otsu-normalized", "otsu-constant"],
)
def test_threshold_rules_match_worked_examples(method, args, expected):
    args = (np.array(args[0], dtype=float),) + args[1:] if isinstance(args[0], list) else args
    got = getattr(AnomalyFlow(), method)(*args)
    assert got == pytest.approx(expected, abs=5e-5)


def test_grubbs_statistic_worked_example():
    g, index = AnomalyFlow()._grubbs_stat(np.array([1, 2, 3, 4, 5, 100.0]))
    assert g == pytest.approx(2.2346, abs=5e-5) and index == 5
    assert AnomalyFlow()._check_G_values(2.0, 1.9) is True
    assert AnomalyFlow()._check_G_values(1.9, 1.9) is False
    assert AnomalyFlow()._check_G_values(NAN, 1.0) is False


@pytest.mark.parametrize("seed, n, planted", [(0, 500, 5), (1, 2000, 20), (2, 300, 0)])
def test_grubbs_loop_equals_plain_reading(seed, n, planted):
    rng = np.random.RandomState(seed)
    x = rng.normal(size=n)
    x[rng.choice(n, planted, replace=False)] += rng.choice([-1, 1], planted) * rng.uniform(6, 12, planted)
    flow = AnomalyFlow()
    for max_outliers in (0, 3, planted + 5):
        assert flow._get_anomaly_threshold_based_on_grubbs(x, 0.05, max_outliers) == grubbs_reference(x, 0.05, max_outliers)
    # the generic path (a list is no float64 array) walks the same loop through the methods
    assert flow._get_anomaly_threshold_based_on_grubbs(x.tolist(), 0.05, planted + 5) == grubbs_reference(x, 0.05, planted + 5)


def test_grubbs_single_column_and_refusals():
    flow = AnomalyFlow()
    col = np.array([[1.0], [2], [3], [4], [5], [100]])
    assert flow._get_anomaly_threshold_based_on_grubbs(col, 0.05, 2) == 5.0
    kept = flow._get_anomaly_threshold_based_on_grubbs(col, 0.05, 0)
    assert isinstance(kept, np.ndarray) and kept.tolist() == [100.0]  # the built-in max walks rows
    assert math.isnan(flow._get_anomaly_threshold_based_on_grubbs(np.array([NAN, 1.0, 2.0]), 0.05, 2))
    with pytest.raises(ZeroDivisionError):
        flow._get_anomaly_threshold_based_on_grubbs(np.array([]), 0.05, 1)
    with pytest.raises(ValueError, match="empty"):
        flow._get_anomaly_threshold_based_on_grubbs(np.array([]), 0.05, 0)
    with pytest.raises(TypeError, match="cannot be interpreted as an integer"):
        flow._get_anomaly_threshold_based_on_grubbs(col, 0.05, 1.5)
    with pytest.raises(ValueError, match="truth value"):
        flow._get_anomaly_threshold_based_on_grubbs(np.arange(12.0).reshape(6, 2), 0.05, 1)
    with pytest.raises(ValueError, match="empty"):
        flow._adaptive_contamination_threshold(np.array([NAN, NAN]))


def test_threads_calling_the_grubbs_rule_at_once_all_finish(threads_at_once):
    # The rule reads numpy's summation order once, with numpy calls that let other threads run; a
    # thread reaching it meanwhile must not block while holding the GIL.
    out = threads_at_once("""
        import numpy as np
        from vornik_ts_libs.deps.zirv.pipeline.anomaly_flow import AnomalyFlow
        x = np.random.RandomState(1).normal(size=2000)
        flow = AnomalyFlow()
    """, "flow._get_anomaly_threshold_based_on_grubbs(x, 0.05, 2)", """
        print(results == [flow._get_anomaly_threshold_based_on_grubbs(x, 0.05, 2)] * 4)
    """)
    assert out.strip() == "True"


@pytest.mark.parametrize("seed", range(4))
def test_otsu_equals_plain_reading(seed):
    rng = np.random.RandomState(seed)
    x = np.concatenate([rng.normal(0, 1, 3000), rng.normal(6, 0.5, 300 * (seed + 1))])
    flow = AnomalyFlow()
    for bins in (256, 7, 2):
        assert flow._otsu_threshold(x, bins_num=bins) == otsu_reference(x, bins)
    # far from zero the edges round coarsely; the bins still follow numpy's
    offset = 1e12 + rng.uniform(0, 1, 5000)
    assert flow._otsu_threshold(offset) == otsu_reference(offset)
    ints = rng.randint(-50, 50, size=1000)
    assert flow._otsu_threshold(ints) == otsu_reference(ints)
    assert flow._otsu_threshold(x.astype(np.float32)) == otsu_reference(x.astype(np.float32))
    assert flow._otsu_threshold(x.reshape(-1, 3)) == otsu_reference(x.reshape(-1, 3))


def test_otsu_refuses_what_numpy_refuses():
    flow = AnomalyFlow()
    with pytest.raises(ValueError) as ours:
        flow._otsu_threshold(np.array([1.0, NAN, 3.0]))
    with pytest.raises(ValueError) as numpys:
        np.histogram(np.array([1.0, NAN, 3.0]), bins=256)
    assert str(ours.value) == str(numpys.value)
    with pytest.raises(ValueError):
        flow._otsu_threshold(np.arange(5.0), bins_num=1)


def test_otsu_survives_its_values_being_written_by_another_thread():
    # the native histogram reads the caller's buffer twice without the interpreter lock: a value
    # written below the range measured by the first pass indexed outside the counters (a crash)
    code = """if True:
        import threading
        import numpy as np
        from vornik_ts_libs.deps.zirv.pipeline.anomaly_flow import AnomalyFlow
        flow, x = AnomalyFlow(), np.random.default_rng(0).normal(size=200_000)
        base, stop = x.copy(), threading.Event()
        def writer():
            while not stop.is_set():
                x[::7] = -1e6
                x[:] = base
        thread = threading.Thread(target=writer)
        thread.start()
        try:
            for _ in range(150):
                flow._otsu_threshold(x)
        finally:
            stop.set()
            thread.join()
        print("done")
    """
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=300)
    assert (result.returncode, result.stdout.strip()) == (0, "done"), result.stderr[-2000:]


@pytest.mark.parametrize("x", [
    np.array([-1.5e308, 1.5e308, 0.0, 1.0]),
    np.array([1.0, 1.0 + 2 ** -52, 1.0, 1.0]),
    np.array([2 ** 62, 2 ** 62 + 1, 2 ** 62 + 7, 2 ** 62 + 300], dtype=np.int64),
], ids=["width-overflows", "one-ulp-apart", "integers-past-2**53"])
def test_otsu_over_a_range_its_bins_cannot_split_answers_as_numpy_does(x):
    # numpy refuses these (which error depends on its release) or bins them with equal edges
    def outcome(rule):
        try:
            return rule()
        except Exception as error:
            return type(error), str(error)

    expected = outcome(lambda: otsu_reference(x))
    got = outcome(lambda: AnomalyFlow()._otsu_threshold(x))
    assert isinstance(got, tuple) == isinstance(expected, tuple), (got, expected)
    assert got == expected


@pytest.mark.parametrize("error", [FloatingPointError, KeyboardInterrupt])
def test_otsu_failure_inside_the_ignored_error_block_restores_numpy_error_state(monkeypatch, error):
    # float32 values take numpy's own scan; its third cumsum runs inside the block that ignores
    # division warnings
    real, calls = np.cumsum, []

    def failing_cumsum(*args, **kwargs):
        calls.append(1)
        if len(calls) == 3:
            raise error("stop")
        return real(*args, **kwargs)

    before = np.geterr()
    monkeypatch.setattr(np, "cumsum", failing_cumsum)
    with pytest.raises(error):
        AnomalyFlow()._otsu_threshold(np.arange(50, dtype=np.float32))
    assert len(calls) == 3
    assert np.geterr() == before


@pytest.mark.parametrize("bins, error", [(2**62, ValueError), (10**12, MemoryError)])
def test_otsu_bin_count_past_memory_is_reported_against_bins_num(bins, error):
    with pytest.raises(error, match=re.escape(f"'bins_num' = {bins} asks for more values than memory can hold")):
        AnomalyFlow()._otsu_threshold(np.arange(5.0), bins_num=bins)


def test_single_series_rules_equal_numpy_on_large_input():
    rng = np.random.RandomState(3)
    # long enough for numpy's summation order (blocks of its buffer, or one run) to show
    x = rng.gamma(2.0, size=300007)
    x[::97] = NAN
    values = x[~np.isnan(x)]
    flow = AnomalyFlow()
    assert flow._std_threshold(x, 1.5) == np.mean(values) + 1.5 * np.std(values)
    assert flow._std_threshold(x, np.float64(1.5)) == np.mean(values) + np.float64(1.5) * np.std(values)
    assert flow._std_threshold(x, np.float32(1.5)) == np.mean(values) + np.float32(1.5) * np.std(values)
    from scipy.special import erfcinv
    assert flow._qfunction_threshold(x, 0.02) == np.nanmean(values) + erfcinv(2.0 * 0.02) * math.sqrt(2) * np.nanstd(values)
    assert flow._medianabsolutedev_threshold(x, 3) == np.median(values) + 3 * stats.median_abs_deviation(values) / 0.6745
    for share in (0.1, 0.05, 0.5, 0.0, 1.0, 0.333):
        assert flow._contamination_threshold(x, share) == np.nanpercentile(x, (1 - share) * 100)
    for n in (1, 2, 7):
        assert flow._contamination_threshold(values[:n], 0.3) == np.nanpercentile(values[:n], (1 - 0.3) * 100)
    assert flow._max_threshold(x, 2) == np.nanmax(x) * 2


# lengths either side of each step of numpy's pairwise summation: one running sum below eight values,
# eight up to 128, halves above that, and numpy 1's buffers of 8192
@pytest.mark.parametrize("n", [2, 7, 8, 9, 15, 127, 128, 129, 136, 1000, 8192, 8193, 20011])
def test_mean_and_deviation_rules_equal_numpy_at_every_summation_step(n):
    rng = np.random.RandomState(n)
    x = rng.lognormal(sigma=2.0, size=n) * rng.choice([-1.0, 1.0], size=n)
    flow = AnomalyFlow()
    assert flow._std_threshold(x, 1.5) == readings.std_reference(x, 1.5)
    assert flow._qfunction_threshold(x, 0.02) == readings.qfunction_reference(x, 0.02)
    deviations = np.abs(x - np.mean(x))
    g, index = flow._grubbs_stat(x)
    assert g == max(deviations) / np.std(x) and index == np.argmax(deviations)


def test_kmeans_and_conformal_rules():
    flow = AnomalyFlow()
    x2 = np.r_[np.zeros((5, 2)), np.ones((5, 2)) * 9]
    labels = flow._kmean_threshold(x2)
    assert len(labels) == 10 and set(labels) == {0, 1} and len(set(labels[:5])) == 1
    with pytest.raises(ValueError):
        flow._kmean_threshold(np.arange(10.0))
    x = np.arange(200.0)
    assert flow._conformal_anomaly_threshold(x) == get_ad_threshold(x, prob=0.99)
    assert flow._conformal_anomaly_threshold(x, prob=0.5) == get_ad_threshold(x, prob=0.5)


# ---- best thresholds and scoring set-up -------------------------------------------------------
@pytest.mark.parametrize(
    "value, accepted",
    [(None, True), (np.array([0.5]), True), (np.array([True]), True), (np.array([1, 2]), True),
     (np.array([NAN]), True), (np.array([]), False), ([0.5], False), (np.array([[0.5]]), False),
     (np.array(["a"]), False), (0.5, False)],
    ids=["none", "float", "bool", "ints", "nan", "empty", "list", "2d", "strings", "scalar"],
)
def test_set_best_thresholds_accepts_only_numeric_1d_arrays(value, accepted):
    flow = AnomalyFlow()
    previous = np.array([9.0])
    flow.set_best_thresholds(previous)
    if accepted:
        assert flow.set_best_thresholds(value) is None
        assert flow.get_best_thresholds() is value
    else:
        with pytest.raises(TypeError, match=re.escape("best_threshold should be None or numpy.ndarray of int/float")):
            flow.set_best_thresholds(value)
        assert flow.get_best_thresholds() is previous


def test_zero_dimensional_threshold_fails_while_iterating():
    with pytest.raises(TypeError, match="not iterable"):
        AnomalyFlow().set_best_thresholds(np.array(0.5))


def test_set_scoring_keeps_or_drops_the_private_evaluator():
    flow = AnomalyFlow()
    assert flow.set_scoring("") is None
    evaluator = flow.__dict__["_AnomalyFlow__anomaly_scorer_obj"]
    assert isinstance(evaluator, AnomalyScoreEvaluator)
    assert flow.scoring._score_func is custom_loss_func
    flow.set_scoring(scoring_metric="pr_auc", scoring_topk_param=3)
    assert flow.__dict__["_AnomalyFlow__anomaly_scorer_obj"].scoring_metric == "pr_auc"
    assert flow.__dict__["_AnomalyFlow__anomaly_scorer_obj"].scoring_topk_param == 3
    flow.set_scoring("roc_auc")
    assert flow.__dict__["_AnomalyFlow__anomaly_scorer_obj"] is None and flow.scoring == "roc_auc"


def test_custom_loss_func_scores_predictions_against_truth():
    truth = np.array([0, 0, 0, 1, 0, 1, 0, 0, 1, 0])
    scores = np.array([0.1, 0.2, 0.1, 0.9, 0.3, 0.8, 0.2, 0.4, 0.95, 0.1])
    expected = AnomalyScoreEvaluator("average", "anomaly_f1", 5, 0.5).score(scores, truth)
    assert custom_loss_func(truth, scores) == expected
    assert custom_loss_func(ground_truth=truth, predictions=scores) == expected


# ---- unsupervised threshold generation --------------------------------------------------------
SEVEN = [1, 2, 3, 4, 5, 6, 100.0]


@pytest.mark.parametrize(
    "settings, scores, expected",
    [
        ({"anomaly_threshold_method": "contamination", "contamination": 0.5}, SEVEN, [4.0]),
        ({"anomaly_threshold_method": "contamination"}, list(range(1, 101)), [95.05]),
        ({"anomaly_threshold_method": "adaptivecontamination", "adaptivecontamination_threshold": 0.5}, SEVEN, [6.0]),
        ({"anomaly_threshold_method": "adaptivecontamination"}, SEVEN[1:], [100.0]),
        ({"anomaly_threshold_method": "adaptivecontamination"}, [[v] for v in SEVEN[1:]], [100.0]),
        ({"anomaly_threshold_method": "medianabsolutedev"}, SEVEN, [4 + 2.5 * 4 / 0.6745]),
        ({"anomaly_threshold_method": "medianabsolutedev", "medianabsolutedev_threshold": 0}, SEVEN, [0]),
        ({"anomaly_threshold_method": "qfunction", "qfunction_threshold": 0.5}, SEVEN, [np.mean(SEVEN)]),
        ({"anomaly_threshold_method": "qfunction"}, SEVEN, [np.mean(SEVEN) - 1.6448536 * np.std(SEVEN)]),
        ({"anomaly_threshold_method": "qfunction", "qfunction_threshold": 1.0}, SEVEN, [-np.inf]),
        ({"anomaly_threshold_method": "std"}, SEVEN, [np.mean(SEVEN) + 2 * np.std(SEVEN)]),
        ({"anomaly_threshold_method": "default", "std_threshold": 1}, SEVEN, [np.mean(SEVEN) + np.std(SEVEN)]),
        ({"anomaly_threshold_method": "otsu"}, SEVEN, [otsu_reference(np.array(SEVEN))]),
        ({"anomaly_threshold_method": "contamination"}, [0, 1] * 10, [1.0]),
    ],
    ids=["contamination-median", "contamination-95", "adaptive-removes", "adaptive-6-rows", "adaptive-column",
         "mad-worked",
         "mad-zero", "qfunction-mean", "qfunction-default", "qfunction-one", "std", "default", "otsu",
         "contamination-labels"],
)
def test_unsupervised_rules_set_thresholds(settings, scores, expected):
    flow = flow_with_scores(scores, **settings)
    assert flow._generate_anomaly_threshold_for_unsupervised_modeling(np.zeros((len(scores), 1))) is None
    got = flow.get_best_thresholds()
    assert isinstance(got, np.ndarray) and got.ndim == 1
    np.testing.assert_allclose(got, expected, rtol=1e-6)
    assert flow.best_estimator.fits_ == 1


def test_unsupervised_rules_on_three_score_columns():
    rng = np.random.RandomState(1)
    scores = rng.normal(size=(40, 3)) * [1, 2, 3]
    for method, count in [("qfunction", 3), ("default", 3), ("std", 3), ("medianabsolutedev", 1),
                          ("contamination", 1), ("otsu", 1), ("adaptivecontamination", None)]:
        flow = flow_with_scores(scores, anomaly_threshold_method=method)
        if count is None:  # Grubbs works on one column only
            with pytest.raises(ValueError):
                flow._generate_anomaly_threshold_for_unsupervised_modeling(None)
            continue
        flow._generate_anomaly_threshold_for_unsupervised_modeling(None)
        assert flow.get_best_thresholds().shape == (count,)
    flow = flow_with_scores(scores, anomaly_threshold_method="std")
    flow._generate_anomaly_threshold_for_unsupervised_modeling(None)
    np.testing.assert_array_equal(flow.train_mean, np.nanmean(scores, axis=0))
    np.testing.assert_array_equal(flow.train_std, np.nanstd(scores, axis=0))


@pytest.mark.parametrize("order", ["C", "F"])
def test_score_statistics_equal_numpy(order):
    rng = np.random.RandomState(2)
    scores = np.asarray(rng.lognormal(size=(5001, 4)), order=order)
    scores[3, 1] = NAN
    flow = flow_with_scores(scores)
    means, stds = flow.generate_base_anomaly_score_statistics(None)
    assert means == np.nanmean(scores, axis=0).tolist() and stds == np.nanstd(scores, axis=0).tolist()
    medians, mad = flow.generate_base_anomaly_score_statistics(None, robust=True)
    ref_median = np.median(scores, axis=0)
    assert medians[0] == ref_median[0] and math.isnan(medians[1])
    one = np.ascontiguousarray(scores[:, 0])
    flow = flow_with_scores(one)
    assert flow.generate_base_anomaly_score_statistics(None) == ([np.nanmean(one)], [np.nanstd(one)])
    medians, mad = flow.generate_base_anomaly_score_statistics(None, robust=True)
    assert medians == [np.median(one)]
    assert mad == [np.median((one - np.median(one)) ** 2)]


def test_robust_statistics_worked_example():
    flow = flow_with_scores(SEVEN)
    assert flow.generate_base_anomaly_score_statistics(None, robust=True) == ([4.0], [4.0])
    flow.medianabsolutedev_threshold = -1
    flow.anomaly_threshold_method = "medianabsolutedev"
    flow._generate_anomaly_threshold_for_unsupervised_modeling(None)
    assert flow.get_best_thresholds().tolist() == [-1] and flow.train_median == [4.0] and flow.train_mad == [4.0]


@pytest.mark.parametrize(
    "settings, scores, message, fits",
    [
        ({"anomaly_threshold_method": "contamination", "contamination": 0}, SEVEN,
         "The value of contamination should be between 0. to 0.5, excluding 0", 0),
        ({"anomaly_threshold_method": "contamination", "contamination": 0.6}, SEVEN,
         "The value of contamination should be between 0. to 0.5, excluding 0", 0),
        ({"anomaly_threshold_method": "adaptivecontamination", "adaptivecontamination_threshold": 0.0}, SEVEN,
         "The value of contamination should be between 0. to 0.5, excluding 0", 0),
        ({"anomaly_threshold_method": "robustqfunction"}, SEVEN, "Wrong anomaly_threshold_method option", 0),
        ({"anomaly_threshold_method": None}, SEVEN, "Wrong anomaly_threshold_method option", 0),
        ({"anomaly_threshold_method": "std", "std_threshold": 0}, SEVEN, "std_threshold must be greater than 0", 0),
        ({"anomaly_threshold_method": "qfunction"}, [1, 2, 3, 4, 5.0],
         "Cannot Generate Statistics for single record, requiered atleast 6 records", 1),
        ({"anomaly_threshold_method": "qfunction", "qfunction_threshold": 0}, SEVEN,
         "qfunction_threshold must be greater than 0", 1),
    ],
    ids=["contamination-0", "contamination-0.6", "adaptive-0", "unknown", "none", "std-0", "five-rows", "qfunction-0"],
)
def test_unsupervised_rule_refusals_keep_thresholds(settings, scores, message, fits):
    flow = flow_with_scores(scores, **settings)
    with pytest.raises(Exception, match=re.escape(message)) as info:
        flow._generate_anomaly_threshold_for_unsupervised_modeling(None)
    assert type(info.value) is Exception
    assert flow.get_best_thresholds() is None
    assert getattr(flow.best_estimator, "fits_", 0) == fits


@pytest.mark.parametrize("method", ["std", "default", "qfunction", "medianabsolutedev"])
@pytest.mark.parametrize("scores, distinct", [([0, 1] * 10, 2), ([3.0] * 20, 1)], ids=["labels", "constant"])
def test_label_like_scores_are_a_value_error_that_says_what_to_change(method, scores, distinct):
    flow = flow_with_scores(scores, anomaly_threshold_method=method)
    with pytest.raises(ValueError) as info:
        flow._generate_anomaly_threshold_for_unsupervised_modeling(None)
    assert str(info.value) == "Seems like anomaly score is label not a real value"
    assert info.value.__notes__ == [
        f"The best pipeline's scores of the training rows hold {distinct} distinct value(s) (constant readings score "
        "alike), and the rules 'default', 'std', 'qfunction' and 'medianabsolutedev' need scores that vary. Check "
        "trainX for constant columns, or choose anomaly_threshold_method 'contamination'."]
    assert flow.get_best_thresholds() is None and flow.best_estimator.fits_ == 1
    # the rule the note points to leaves scores all alike unflagged
    flow.anomaly_threshold_method = "contamination"
    flow._generate_anomaly_threshold_for_unsupervised_modeling(None)
    assert distinct == 2 or (flow.predict(None) == 1).all()


@pytest.mark.parametrize("X", [np.full((150, 3), 5.0), 1e-300 * np.random.RandomState(4).normal(size=(150, 3))],
                         ids=["constant", "scaled-1e-300"])
def test_semi_supervised_flow_flags_no_row_of_readings_scored_alike(X):
    train, valid, _ = split_frames(X)
    y = np.isin(np.arange(100, 150), [105, 120, 130]).astype(int)
    flow = AnomalyFlow()
    flow.set_stages(stages())
    flow.execute(train, valid, y, random_state=0, n_jobs=1)
    assert np.unique(flow.predict_proba(valid)).size == 1  # what the data give every row
    assert (flow.predict(valid) == 1).all()


def test_threshold_generation_needs_a_best_estimator():
    with pytest.raises(Exception, match=re.escape("best_estimator not found. Please execute the pipeline.")):
        AnomalyFlow()._generate_anomaly_threshold_for_unsupervised_modeling(None)


# ---- labels, raw scores and scores ------------------------------------------------------------
@pytest.mark.parametrize(
    "scores, thresholds, expected",
    [
        ([0.2, 0.9, 0.5], [0.5], [[1], [-1], [1]]),
        ([3.0, 1.0], [1.5], [[-1], [1]]),
        ([[0.4, 1.0], [0.6, 3.0]], [0.5, 2.0], [[1, 1], [-1, -1]]),
    ],
    ids=["at-threshold-normal", "labels-from-original-scores", "per-column"],
)
def test_predict_labels_by_threshold(scores, thresholds, expected):
    flow = flow_with_scores(scores)
    flow.set_best_thresholds(np.array(thresholds))
    got = flow.predict(None, anything="ignored")
    assert got.tolist() == expected and got.dtype.kind == "i"


def test_thresholds_of_a_labelled_score_label_each_column_on_its_own_scale():
    y = np.array([0, 0, 0, 0, 0, 0, 1, 1])
    s = np.array([0.1, 0.2, 0.15, 0.3, 0.25, 0.05, 0.9, 0.8])
    flow = flow_with_scores(np.c_[s, 100 * s])
    evaluator = AnomalyScoreEvaluator("average", "anomaly_f1", 5, 1)
    assert evaluator.score(flow.best_estimator.predict(None), y) == 1.0
    flow.set_best_thresholds(evaluator.get_best_thresholds())
    assert (flow.predict(None) == np.where(y == 1, -1, 1)[:, None]).all()


def test_predict_keeps_nan_and_reads_series():
    flow = flow_with_scores([0.2, NAN, 0.9])
    flow.set_best_thresholds(np.array([0.5]))
    got = flow.predict(None)
    assert got.shape == (3, 1) and math.isnan(got[1, 0]) and got[2, 0] == -1

    class SeriesStub(ScoreStub):
        def predict(self, X):
            return pd.Series(self.scores, dtype=float)

    flow.best_estimator = SeriesStub([0.9])  # pandas compares a series only with as many thresholds
    assert flow.predict(None).tolist() == [-1]


@pytest.mark.parametrize("thresholds", [np.array([np.nan]), np.array([0.5, np.nan])], ids=["one", "one-of-two"])
def test_nan_thresholds_are_refused_not_read_as_labels(thresholds):
    # an infinite training score makes the rule's mean infinite and its threshold NaN
    flow = flow_with_scores(list(np.linspace(0.0, 1.0, 30)) + [np.inf], anomaly_threshold_method="default")
    flow._generate_anomaly_threshold_for_unsupervised_modeling(None)
    assert np.isnan(flow.get_best_thresholds()).all()
    flow.best_estimator = ScoreStub([[0.3, 0.3], [2.7, 0.1], [9.9, 0.2]])
    flow.set_best_thresholds(thresholds)
    with pytest.raises(ValueError, match=re.escape("hold NaN, so no score can be labelled against them")):
        flow.predict(None)
    np.testing.assert_array_equal(flow.predict_proba(None)[:, 0], [0.3, 2.7, 9.9])


def test_predict_and_predict_proba_refusals():
    flow = AnomalyFlow()
    for call in (flow.predict, flow.predict_proba):
        with pytest.raises(Exception, match=re.escape("Train the model first by calling execute/fit method.")):
            call(None)
    flow = flow_with_scores([0.1, 0.9])
    with pytest.raises(Exception, match=re.escape("No thresholds set.")):
        flow.predict(None)
    np.testing.assert_array_equal(flow.predict_proba(None), [0.1, 0.9])


def test_predict_logs_a_failed_cast(caplog):
    class Weird:
        def __gt__(self, other):
            return np.array([False])

        __le__ = __gt__

        def __setitem__(self, key, value):
            pass

        def astype(self, *args, **kwargs):
            raise RuntimeError("cannot cast")

    class WeirdStub(ScoreStub):
        def predict(self, X):
            return Weird()

    flow = AnomalyFlow()
    flow.best_estimator = WeirdStub()
    flow.set_best_thresholds(np.array([0.5]))
    with caplog.at_level(logging.ERROR, logger=af.LOGGER.name), pytest.raises(RuntimeError, match="cannot cast"):
        flow.predict(None)
    assert caplog.records[-1].levelno == logging.ERROR and caplog.records[-1].exc_info


def test_score_after_unsupervised_run():
    flow = flow_with_scores([0.2, 0.9, 0.5])
    flow.set_best_thresholds(np.array([0.5]))
    flow.execution_model = "un-supervised"
    with pytest.raises(Exception, match=re.escape("Either best_estimator is not set or scoring is not set")):
        flow.score(None, [0, 1, 0])
    flow.scoring = "em_score"
    with pytest.raises(Exception, match=re.escape("scoring should be string : ")):
        flow.score(None, [0, 1, 0])
    flow.scoring = "neg_mean_absolute_error"
    # labels [[1], [-1], [1]] against y: the unsigned error
    assert flow.score(None, [1, 1, 1]) == pytest.approx(2 / 3)


def test_score_before_execute_has_no_execution_model():
    with pytest.raises(AttributeError):
        AnomalyFlow().score(None, None)


def test_text_forms():
    flow = AnomalyFlow()
    assert str(flow) == ("AnomalyFlow(Pipeline Id=None, Stages=None, Id Column=None, Time Column=None, "
                         "Label Column=None, Label Prefix=None, Cross Validation=None, Scoring=None, "
                         "Best Estimator=None, Best Score=None, Best Thresholds=None)")
    flow.set_best_thresholds(np.array([1.5]))
    assert str(flow).endswith(", Best Thresholds=[1.5])")
    # a name decoded from bytes that are no UTF-8 keeps its escape, as the interpreter's str does
    flow.pipeline_id = b"run-\xff".decode("utf-8", "surrogateescape")
    assert str(flow).startswith("AnomalyFlow(Pipeline Id=run-\udcff, Stages=None")
    text = repr(flow)
    assert text.startswith("<class 'vornik_ts_libs.deps.zirv.pipeline.anomaly_flow.AnomalyFlow'>({")
    assert "'_AnomalyFlow__best_thresholds': array([1.5])" in text and text.endswith("})")


# ---- the two search roads ---------------------------------------------------------------------
def stages():
    return [[("iforest", IsolationForest(n_estimators=50, random_state=0)),
             ("lof", LocalOutlierFactor(novelty=True))]]


def test_execute_unsupervised_needs_a_spark_mode(planted, caplog):
    flow = AnomalyFlow()
    flow.set_stages(stages())
    with caplog.at_level(logging.INFO, logger=af.LOGGER.name), \
            pytest.warns(UserWarning, match=re.escape("random_state argument not set, setting it to 42.")), \
            pytest.raises(Exception, match=re.escape("training of unsupervised model is not supported for "
                                                     "single_node_complete_search")):
        flow.execute(planted, None, None)
    assert caplog.records[-1].getMessage() == "Running Unsupervised Anomaly Model"
    assert flow.execution_model == "un-supervised"
    with pytest.raises(TypeError):
        flow.execute(planted, None, None, exectype=3, random_state=0)


@pytest.mark.parametrize("exectype", ["spark_node_random_search", "spark_node_complete_search"])
def test_execute_unsupervised_finds_planted_anomalies(planted, exectype, caplog, spark):
    flow = AnomalyFlow()
    flow.set_stages(stages())
    with warnings.catch_warnings(), caplog.at_level(logging.INFO):
        warnings.simplefilter("error")
        assert flow.execute(planted, None, None, exectype=exectype, n_jobs=1, random_state=0,
                            param_grid={"lof__n_neighbors": [10, 30]}, num_option_per_pipeline=1) is flow
    assert flow.scoring == "em_score" and flow.__dict__["_AnomalyFlow__anomaly_scorer_obj"] is None
    assert flow.best_estimator is not None and np.isfinite(flow.best_score)
    labels = flow.predict(planted)
    assert set(PLANTED) <= set(np.flatnonzero(labels[:, 0] == -1))
    assert (labels == -1).sum() <= 12
    with pytest.raises(Exception, match=re.escape("scoring should be string : ")):
        flow.score(planted, np.zeros(len(planted)))
    restored = pickle.loads(pickle.dumps(flow))
    np.testing.assert_array_equal(restored.predict(planted), labels)
    assert clone(flow).get_params() == flow.get_params()


def test_unsupervised_road_hands_its_settings_to_the_search(monkeypatch):
    seen = {}

    def fake_execute(self, **kwargs):
        seen.update(kwargs)
        return ScoreStub(list(range(10))), 0.5

    monkeypatch.setattr(ZIRVPipeline, "execute", fake_execute)
    flow = AnomalyFlow()
    with pytest.warns(UserWarning):
        flow.execute("X", None, None, exectype="spark_node_random_search", n_jobs=3, pre_dispatch="n_jobs",
                     verbosity="high", param_grid={"a": [1]}, max_eval_time_minute=2, num_option_per_pipeline=4,
                     total_execution_time=7)
    assert seen == {"X": "X", "exectype": "spark_node_random_search", "n_jobs": 3, "pre_dispatch": "n_jobs",
                    "verbosity": "high", "param_grid": {"a": [1]}, "max_eval_time_minute": 2,
                    "num_option_per_pipeline": 4, "random_state": 42, "total_execution_time": 7}
    assert flow.best_score == 0.5 and flow.get_best_thresholds().shape == (1,)


@pytest.mark.parametrize("refused", [[3.0] * 10, list(range(5))], ids=["constant-scores", "five-rows"])
def test_unsupervised_run_whose_rule_refuses_keeps_no_thresholds_of_the_last_run(monkeypatch, refused):
    runs = iter([ScoreStub(list(range(10))), ScoreStub(refused)])
    monkeypatch.setattr(ZIRVPipeline, "execute", lambda self, **kwargs: (next(runs), 0.5))
    flow = AnomalyFlow()
    flow.execute("X", None, None, exectype="spark_node_random_search", random_state=0)
    assert flow.get_best_thresholds() is not None
    with pytest.raises(Exception):
        flow.execute("X", None, None, exectype="spark_node_random_search", random_state=0)
    assert flow.best_estimator.scores == refused and flow.get_best_thresholds() is None
    with pytest.raises(Exception, match=re.escape("No thresholds set.")):
        flow.predict(None)


def split_frames(X, n_train=100):
    columns = ["a", "b", "c"]
    train = pd.DataFrame(X[:n_train], columns=columns)
    valid = pd.DataFrame(X[n_train:], columns=columns)
    y = np.isin(np.arange(n_train, len(X)), PLANTED).astype(int)
    return train, valid, y


def test_execute_semi_supervised_finds_planted_anomalies():
    rng = np.random.RandomState(4)
    X = rng.normal(size=(150, 3))
    X[PLANTED[-1]] += 7.0  # one planted row among the validation rows
    X[[105, 130, 140]] += 6.0
    PLANTED_VALID = [105, 120, 130, 140]
    train, valid, _ = split_frames(X)
    y = np.isin(np.arange(100, 150), PLANTED_VALID).astype(int)
    flow = AnomalyFlow()
    flow.set_stages(stages())
    assert flow.execute(train, valid, y, random_state=0, n_jobs=1) is flow
    assert flow.execution_model == "semi-supervised" and flow.label_column == "zirv_anomaly_label"
    assert len(flow.cv) == 1 and flow.cv[0][0].tolist() == list(range(100))
    thresholds = flow.get_best_thresholds()
    assert thresholds is not None and thresholds.shape == (1,)
    labels = flow.predict(valid)[:, 0]
    assert set(np.flatnonzero(labels == -1) + 100) >= set(PLANTED_VALID)
    assert 0 < flow.score(valid, y) <= 1


def test_a_second_labelled_search_splits_its_own_rows_and_a_split_given_stays(planted):
    train, valid, y = split_frames(planted)
    # other sizes: 80 training and 70 validation rows, labelled where the planted rows fall
    train2, valid2, y2 = split_frames(planted, n_train=80)

    def searched(flow, *data):
        flow.set_stages(stages())
        flow.execute(*data, random_state=0, n_jobs=1)
        return flow

    again = searched(searched(AnomalyFlow(), train, valid, y), train2, valid2, y2)
    fresh = searched(AnomalyFlow(), train2, valid2, y2)
    assert again.cv[0][0].tolist() == list(range(80)) and again.cv[0][1].tolist() == list(range(80, 150))
    assert again.best_score == fresh.best_score
    np.testing.assert_array_equal(again.get_best_thresholds(), fresh.get_best_thresholds())
    given = AnomalyFlow()
    given.set_cross_validation([(np.arange(50), np.arange(50, 150))])
    searched(given, train2, valid2, y2)
    assert given.cv[0][0].tolist() == list(range(50))


@pytest.mark.parametrize("as_train, as_valid, names", [
    (np.asarray, np.asarray, ("ndarray", "ndarray")),
    (lambda f: f, np.asarray, ("DataFrame", "ndarray")),
    (lambda f: f.values.tolist(), lambda f: f, ("list", "DataFrame")),
], ids=["arrays", "array-valid", "list-train"])
def test_semi_supervised_road_names_the_data_that_are_not_frames(planted, as_train, as_valid, names):
    train, valid, y = split_frames(planted)
    flow = AnomalyFlow()
    flow.set_stages(stages())
    with pytest.raises(TypeError, match=re.escape(
            "With validation data, AnomalyFlow joins the training and validation rows as pandas DataFrames, whose "
            f"columns name the features. Got {names[0]} for trainX and {names[1]} for validX; pass each as a "
            "pandas.DataFrame with the same columns.")):
        flow._get_anomaly_db(as_train(train), as_valid(valid), y, None)
    if names[0] != "list":
        with pytest.raises(TypeError, match=re.escape(f"Got {names[0]} for trainX and {names[1]} for validX")):
            flow.execute(as_train(train), as_valid(valid), y, random_state=0, n_jobs=1)
        assert flow.best_estimator is None


def test_semi_supervised_without_evaluator_sets_no_thresholds(planted, caplog):
    train, valid, y = split_frames(planted)
    flow = AnomalyFlow()
    flow.set_stages(stages())
    flow.set_scoring("roc_auc")
    with caplog.at_level(logging.WARNING, logger=af.LOGGER.name):
        flow.execute(train, valid, y, random_state=0, n_jobs=1)
    assert flow.get_best_thresholds() is None and flow.best_estimator is not None
    assert caplog.records[-1].getMessage() == "Please set threshold using set_best_thresholds() before calling predict()."


def test_semi_supervised_with_no_best_estimator_returns_quietly(planted, monkeypatch):
    monkeypatch.setattr(ZIRVPipeline, "execute", lambda self, **kw: (None, None))
    train, valid, y = split_frames(planted)
    flow = AnomalyFlow()
    assert flow.execute(train, valid, y, random_state=0) is flow
    assert flow.best_estimator is None and flow.get_best_thresholds() is None


@pytest.mark.parametrize(
    "validy, message",
    [([0, 0, 0], "validy must have some samples from positive and negative classes"),
     (None, "validy must have some samples from positive and negative classes"),
     ([1, 2], "validy must have 0 and 1 class labels")],
    ids=["one-class", "missing", "not-0-1"],
)
def test_validation_labels_are_checked(planted, validy, message):
    train, valid, _ = split_frames(planted)
    flow = AnomalyFlow()
    flow.set_best_thresholds(np.array([1.0]))
    with pytest.raises(Exception, match=re.escape(message)):
        flow.execute(train, valid, validy, random_state=0)
    assert flow.get_best_thresholds() is None and flow.execution_model == "semi-supervised"


def test_validation_label_forms_that_pass():
    flow = AnomalyFlow()
    assert flow._check_validation_label([0, 1, 1]) is None
    assert flow._check_validation_label([False, True]) is None
    assert flow._check_validation_label(np.array([0.0, 1.0])) is None


def test_anomaly_db_and_fold_list():
    folds = AnomalyFlow._get_anomaly_db_label(5, 3)
    assert folds == [-1.0] * 5 + [1.0] * 3 and isinstance(folds, list)
    flow = AnomalyFlow()
    flow._set_train_validation_cv(folds)
    (train_idx, test_idx), = flow.cv
    assert train_idx.tolist() == list(range(5)) and test_idx.tolist() == [5, 6, 7]

    train = pd.DataFrame({"x": [1.0, 2, 3], "lbl": [9, 9, 9]}, index=[10, 11, 12])
    valid = pd.DataFrame({"x": [4.0, 5], "lbl": [7, 7]}, index=[0, 1])
    db = flow._get_anomaly_db(train, valid, [0, 1], "lbl")
    assert list(db.columns) == ["x", "lbl"] and db["lbl"].tolist() == [0.0, 0.0, 0.0, 0, 1]
    assert db.index.tolist() == [10, 11, 12, 0, 1]
    train2 = pd.DataFrame({"lbl": [9, 9], "x": [1.0, 2]})
    db = flow._get_anomaly_db(train2, train2, [1, 0], "lbl")
    assert list(db.columns) == ["x", "lbl"]
    flow.label_column = "absent"
    db = flow._get_anomaly_db(train, valid, [0, 1], flow.label_column)
    assert db.columns[-1] == "zirv_anomaly_label" and flow.label_column == "zirv_anomaly_label"
    with pytest.raises(ValueError, match=re.escape("The number of classes has to be greater than one; got 1 class")):
        flow._get_anomaly_db(train, valid, [1, 1], "lbl")


def test_caller_cross_validation_is_kept(planted, monkeypatch):
    seen = {}

    def fake_execute(self, **kwargs):
        seen["cv"] = self.cv
        return None, None

    monkeypatch.setattr(ZIRVPipeline, "execute", fake_execute)
    train, valid, y = split_frames(planted)
    flow = AnomalyFlow()
    mine = [(np.arange(50), np.arange(50, 150))]
    flow.set_cross_validation(mine)
    flow.execute(train, valid, y, random_state=0)
    assert seen["cv"] is mine


def test_random_state_zero_is_kept_without_warning(planted, monkeypatch):
    seen = {}
    monkeypatch.setattr(ZIRVPipeline, "execute", lambda self, **kw: seen.update(kw) or (None, None))
    train, valid, y = split_frames(planted)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        AnomalyFlow().execute(train, valid, y, random_state=0)
    assert seen["random_state"] == 0 and seen["total_execution_time"] == 10


def test_labelled_search_keeps_its_time_budget(planted, caplog):
    train, valid, y = split_frames(planted)
    flow = AnomalyFlow()
    flow.set_stages(stages())
    grid = {"iforest__n_estimators": [20, 30, 40], "lof__n_neighbors": [5, 10, 20]}
    with caplog.at_level(logging.INFO):
        flow.execute(train, valid, y, random_state=0, n_jobs=1, param_grid=grid, total_execution_time=1e-9)
    used_up = [r.getMessage() for r in caplog.records if "budget" in r.getMessage()]
    # the search stops after its first candidate instead of running all six
    assert used_up == ["search time budget of 1e-09 minutes used up after 1 of 6 candidates"]
    assert flow.best_estimator is not None and flow.get_best_thresholds() is not None
