import inspect
import math
import re

import numpy as np
import pandas as pd
import pytest

from vornik_ts_libs.deps.zirv.utils import window_metrics as wm

P1 = [0, 1, 0, 0, 0, 0, 1, 0, 0, 0]
G1 = [0, 0, 0, 1, 0, 0, 0, 0, 0, 1]
P2 = [0, 1, 0, 1, 0, 0, 0, 0]
G2 = [0, 0, 0, 0, 1, 0, 0, 0]
NAN = float("nan")
LONG_P = [0, 0, 0, 0, 0, 1, 0]
LONG_G = [0] * 8 + [1]


def same(a, b):
    """Equal, NaN equal to NaN, and of the same type (the integer 0 is not 0.0)."""
    if isinstance(b, float) and math.isnan(b):
        return isinstance(a, float) and math.isnan(a)
    return type(a) is type(b) and a == b


def test_module_is_compiled():
    assert wm.__file__.endswith(".so")
    assert not hasattr(wm, "__path__")


@pytest.mark.parametrize(
    "predicted, ground_truth, window, expected",
    [
        (P1, G1, 2, (5 / 7, 0.5, 0.5, 0.5, [9])),
        (P2, G2, 3, (4 / 6, 1.0, 1.0, 1.0, [])),
        ([0, 0, 0], [0, 0, 0], 2, (NAN, NAN, NAN, NAN, [])),
        ([], [], 2, (NAN, NAN, NAN, NAN, [])),
        ([1, 0, 0], [0, 0, 0], 1, (0.0, 0.0, NAN, 0, [])),
        ([0, 0, 0], [0, 1, 0], 1, (0.0, NAN, 0.0, 0, [1])),
        ([0, 0, 1], [0, 0, 1], 5, (1 / 3, 1.0, 1.0, 1.0, [])),
        (LONG_P, LONG_G, 5, (1 / 3, 1.0, 0.0, 0.0, [])),
        # window 0: an alarm one step early is a miss everywhere
        ([1, 0, 1, 0], [0, 1, 1, 0], 0, (1 / 3, 0.5, 0.5, 0.5, [1])),
        # negative window: every window is empty
        ([1, 0, 1, 0], [0, 1, 1, 0], -1, (NAN, 0.0, 0.0, 0, [1, 2])),
        # an alarm after the failure keeps it out of the missed list only
        ([0, 0, 1], [1, 0, 0], 2, (0.0, 0.0, 0.0, 0, [])),
    ],
    ids=["example-1", "example-2", "all-zero", "empty", "alarm-only", "failure-only", "clip-end",
         "truth-longer", "window-0", "negative-window", "late-alarm"],
)
def test_metrics_match_worked_examples(predicted, ground_truth, window, expected):
    got = (
        wm.get_window_accuracy(predicted, ground_truth, window),
        wm.get_window_precision(predicted, ground_truth, window),
        wm.get_window_recall(predicted, ground_truth, window),
        wm.get_window_f1_score(predicted, ground_truth, window),
        sorted(wm.get_missed_failures(predicted, ground_truth, window)),
    )
    for g, e in zip(got[:4], expected[:4]):
        assert same(g, e), (got, expected)
    assert got[4] == expected[4]


@pytest.mark.parametrize(
    "convert",
    [tuple, np.array, lambda s: np.array(s, dtype=bool), lambda s: np.array(s, dtype=np.float32),
     lambda s: [float(v) for v in s], lambda s: [bool(v) for v in s], pd.Series, iter_list := (lambda s: iter(list(s))),
     lambda s: np.array(s, dtype=object), lambda s: np.array(s)[::-1][::-1], lambda s: np.array(s, dtype=">i4")],
    ids=["tuple", "int-array", "bool-array", "float32-array", "floats", "bools", "series", "iterator",
         "object-array", "strided-view", "big-endian"],
)
def test_accepted_inputs_give_the_same_results(convert):
    expected = (wm.get_window_precision(P1, G1, 2), wm.get_change_point_weight(P1, G1, 2))
    got_precision = wm.get_window_precision(convert(P1), convert(G1), 2)
    got_weights = wm.get_change_point_weight(list(convert(P1)), convert(G1), 2)
    assert got_precision == expected[0]
    np.testing.assert_array_equal(got_weights, expected[1])


def test_array_subclasses_are_walked_by_their_own_iteration():
    # a masked element iterates as `masked`, which is not an event, whatever value lies beneath
    mask = [True, False, False, True]
    truth = np.ma.masked_array([1, 1, 0, 1], mask=mask)
    assert wm.get_missed_failures([0, 0, 0, 0], truth, 0) == [1]
    alarms = np.ma.masked_array([1, 0, 1, 1], mask=mask)
    assert wm.get_window_precision(alarms, [1, 0, 0, 0], 0) == 0.0
    assert wm.get_change_point_weight(alarms, [0, 0, 1, 0], 0) == [0.0]


def test_event_is_an_element_equal_to_one():
    # 2, NaN, -1 and strings are not events; with -1/1 labels, 1 (normal) would count as an alarm
    assert sorted(wm.get_missed_failures([2, NAN, "1", -1, 1], [1, 1, 1, 1, 1], 0)) == [0, 1, 2, 3]
    assert wm.get_window_precision([np.int64(1), np.True_, 1.0 + 0j], [1, 1, 1], 0) == 1.0


def test_f1_and_accuracy_result_types():
    assert type(wm.get_window_f1_score([1, 0, 0], [0, 0, 0], 1)) is int
    assert wm.get_window_f1_score([0, 0], [0, 0], 1) is np.nan
    assert type(wm.get_window_accuracy(P1, G1, 2)) is float


def test_missed_failures_clip_with_truth_length():
    # the alarm at 5 lies beyond the last index of ground_truth and detects nothing
    assert wm.get_missed_failures([0, 0, 0, 0, 0, 1], [0, 0, 0, 1], 5) == [3]
    assert wm.get_missed_failures([0, 0, 0, 0, 0, 1], [0, 0, 0, 0, 0, 0, 1], 5) == []


@pytest.mark.parametrize(
    "predicted, ground_truth, window, weights, score",
    [
        (P1, G1, 2, [0.7615941559557646, NAN], 0.6615941559557647),
        (P2, G2, 3, [0.9051482536448667, NAN], 0.9051482536448667),
        ([0, 0, 1, 0, 1, 0, 0, 0, 0, 0], [0, 0, 0, 0, 1, 0, 1, 0, 0, 0], 3, [0.7615941559557646, NAN], 0.7615941559557646),
        ([0, 0, 0, 0, 0, 1, 1, 0], [0, 1, 0, 1, 0, 0, 0, 0], 4, [-0.9640275800758169, -0.9051482536448664],
         -1.8691758337206834),
        ([0, 0, 1, 0, 0, 0], [1, 0, 0, 0, 1, 0], 3, [0.7615941559557646], 0.7615941559557646),
        (LONG_P, LONG_G, 5, [NAN], 0.0),
        ([0, 1, 1], [0, 1, 0], 0, [0.0, NAN], 0.0),
        ([0, 0, 0, 0], [1, 0, 0, 1], 2, [], -0.2),
        ([0, 0, 0], [0, 0, 0], 2, [], 0.0),
    ],
    ids=["example-1", "duplicates", "set-aside-stays", "late-alarms", "forward-wins", "beyond-predicted",
         "on-failure", "no-alarm", "all-zero"],
)
def test_change_point_weights_and_anomaly_score(predicted, ground_truth, window, weights, score):
    got = wm.get_change_point_weight(predicted, ground_truth, window)
    assert isinstance(got, list)
    assert len(got) == len(weights)
    for g, e in zip(got, weights):
        assert same(g, e)
    result = wm.anomaly_score(predicted, ground_truth, window)
    assert type(result) is np.float64
    assert result == pytest.approx(score, abs=1e-15)


def test_weights_follow_the_formula_bit_for_bit():
    for x in range(0, 60):
        p = [1] + [0] * x
        g = [0] * x + [1]
        assert wm.get_change_point_weight(p, g, x)[0] == 2.0 * (1.0 / (1.0 + math.exp(-x))) - 1.0


def test_late_alarm_beyond_exp_range_weighs_minus_one():
    # math.exp(710) overflows; the weight takes the formula's limit instead of failing
    predicted = [0] * 800 + [1]
    ground_truth = [1] + [0] * 800
    assert wm.get_change_point_weight(predicted, ground_truth, 800) == [-1.0]
    assert wm.anomaly_score(predicted, ground_truth, 800) == -1.0
    assert wm.get_change_point_weight([0] * 709 + [1], [1] + [0] * 709, 709)[0] == 2.0 * (
        1.0 / (1.0 + math.exp(709))) - 1.0


def test_anomaly_score_penalty_uses_python_arithmetic():
    assert wm.anomaly_score([0, 0], [1, 1], 0, false_negative_importance=0) == 0.0
    assert wm.anomaly_score([0, 0], [1, 1], 0, 0.5) == -1.0
    with pytest.raises(TypeError):
        wm.anomaly_score([0], [1], 0, None)


def test_precision_without_alarm_never_reads_ground_truth():
    assert math.isnan(wm.get_window_precision([0, 0], object(), 1))


class SubtractsOnly:
    """A window that takes part in `step - window` (as a float) but not in `step + window`."""

    def __rsub__(self, other):
        return float(other) - 2


class HalfStep(int):
    def __rsub__(self, other):
        return 0.5


@pytest.mark.parametrize(
    "call, exc, message",
    [
        (lambda: wm.get_window_recall(P1, G1), TypeError,
         "get_window_recall() missing 1 required positional argument: 'window'"),
        (lambda: wm.get_window_accuracy(P1, G1, 2, 3), TypeError,
         "get_window_accuracy() takes 3 positional arguments but 4 were given"),
        (lambda: wm.anomaly_score(P1, G1, 2, 0.1, 5), TypeError,
         "anomaly_score() takes from 3 to 4 positional arguments but 5 were given"),
        (lambda: wm.get_window_f1_score(P1, G1, window=2, size=3), TypeError,
         "get_window_f1_score() got an unexpected keyword argument 'size'"),
        (lambda: wm.get_missed_failures(P1, G1, 2, window=2), TypeError,
         "get_missed_failures() got multiple values for argument 'window'"),
        (lambda: wm.get_window_accuracy(5, G1, 2), TypeError, "'int' object is not iterable"),
        (lambda: wm.get_window_accuracy(iter(P1), G1, 2), TypeError, "object of type 'list_iterator' has no len()"),
        (lambda: wm.get_window_recall(np.ones((3, 2)), [1, 0, 0], 1), ValueError, "truth value of an array"),
        (lambda: wm.get_window_precision([0, 0, 0, 1], [0, 0, 0, 1], 2.5), TypeError,
         "'float' object cannot be interpreted as an integer"),
        # keywords are bound before the positional count is checked
        (lambda: wm.get_window_accuracy(P1, G1, 2, 3, window=2), TypeError,
         "get_window_accuracy() got multiple values for argument 'window'"),
        (lambda: wm.anomaly_score(P1, G1, 2, 0.1, 5, weight=1), TypeError,
         "anomaly_score() got an unexpected keyword argument 'weight'"),
        # the window arithmetic comes before the length, as in min(g + window + 1, len(ground_truth))
        (lambda: wm.get_missed_failures([0, 1], iter([1, 0]), "2"), TypeError,
         "unsupported operand type(s) for -: 'int' and 'str'"),
        (lambda: wm.get_window_accuracy(iter([1, 0]), [0, 0], None), TypeError,
         "unsupported operand type(s) for +: 'int' and 'NoneType'"),
        # both bounds are formed before range() converts the first
        (lambda: wm.get_missed_failures([0, 0, 0, 1], [0, 0, 0, 1], SubtractsOnly()), TypeError,
         "unsupported operand type(s) for +: 'int' and 'SubtractsOnly'"),
        # an int subclass keeps its own arithmetic
        (lambda: wm.get_window_precision([1], [1], HalfStep(0)), TypeError,
         "'float' object cannot be interpreted as an integer"),
    ],
    ids=["missing", "too-many", "too-many-with-default", "unexpected-kw", "twice", "not-iterable", "no-len",
         "2-d-rows", "float-window", "too-many-and-twice", "too-many-and-unexpected", "sum-before-len-missed",
         "sum-before-len-accuracy", "both-bounds-first", "int-subclass-window"],
)
def test_bad_calls_raise_the_interpreters_errors(call, exc, message):
    with pytest.raises(exc, match=re.escape(message)):
        call()


def test_float_window_works_where_every_bound_is_clipped():
    # 0 - 2.5 < 0 clips to 0 and 0 + 2.5 + 1 > len clips to len, so no float reaches range()
    assert wm.get_window_accuracy([1, 0], [1, 0], 2.5) == 0.5
    assert wm.get_window_recall([1, 0], [1, 0], np.int64(1)) == 1.0


def test_signatures_and_docstrings():
    three = ["predicted", "ground_truth", "window"]
    for name in ["get_window_accuracy", "get_window_precision", "get_window_recall", "get_window_f1_score",
                 "get_missed_failures", "get_change_point_weight"]:
        assert list(inspect.signature(getattr(wm, name)).parameters) == three
    sig = inspect.signature(wm.anomaly_score)
    assert sig.parameters["false_negative_importance"].default == 0.1
    assert wm.get_window_accuracy.__doc__.startswith("Get the Accuracy :")
    assert "list of prediction" in wm.get_window_recall.__doc__
    assert "as name suggests, value between 0-1" in wm.anomaly_score.__doc__
    assert wm.get_missed_failures.__doc__ == "Internal Helper function to get the failures that are missed"
    assert wm.get_change_point_weight.__doc__ == "Internal Helper function to detect the weight"
    assert wm.np is np and wm.math is math


def reference_metrics(predicted, ground_truth, w):
    """A plain set-based reading of the metrics, independent of the module."""
    pi = [i for i, v in enumerate(predicted) if v == 1]
    gi = [i for i, v in enumerate(ground_truth) if v == 1]
    fail = set()
    for g in gi:
        fail |= set(range(max(g - w, 0), g + 1))
    alarm = set()
    for p in pi:
        alarm |= set(range(p, min(p + w + 1, len(predicted))))
    union = len(fail | alarm)
    acc = len(fail & alarm) / union if union else NAN
    prec = len([p for p in pi if p in fail]) / len(pi) if pi else NAN
    rec = len([g for g in gi if g in alarm]) / len(gi) if gi else NAN
    missed = sorted(g for g in gi if not set(range(max(g - w, 0), min(g + w + 1, len(ground_truth)))) & set(pi))
    return acc, prec, rec, missed


@pytest.mark.parametrize("seed", range(6))
def test_random_sequences_agree_with_a_set_based_reading(seed):
    rng = np.random.default_rng(seed)
    n = int(rng.integers(1, 400))
    predicted = (rng.random(n) < 0.1).astype(int).tolist()
    ground_truth = (rng.random(n + int(rng.integers(-5, 5)) if n > 5 else n) < 0.05).astype(int).tolist()
    w = int(rng.integers(-2, 12))
    acc, prec, rec, missed = reference_metrics(predicted, ground_truth, w)
    assert same(wm.get_window_accuracy(predicted, ground_truth, w), acc)
    assert same(wm.get_window_precision(predicted, ground_truth, w), prec)
    assert same(wm.get_window_recall(predicted, ground_truth, w), rec)
    assert sorted(wm.get_missed_failures(predicted, ground_truth, w)) == missed


def test_boolean_array_is_read_as_numpys_truth_of_each_element():
    alarms = np.array([0, 2, 0, 1, 255, 0], dtype=np.uint8).view(bool)
    assert alarms.tolist() == [False, True, False, True, True, False]
    truth = [0, 1, 0, 1, 1, 0]
    assert wm.get_window_precision(alarms, truth, 0) == 1.0
    assert wm.get_missed_failures(truth, np.array([0, 3, 0, 0, 0, 0], dtype=np.uint8).view(bool), 0) == []
    assert wm.get_change_point_weight(alarms, truth, 0) == wm.get_change_point_weight(truth, truth, 0)


EVENT_SEQUENCE = [0, 1, 0, 0, 1, 1, 0, 2, 0, 1]
OTHER_DTYPES = {
    "float16": lambda s: np.array(s, dtype=np.float16),
    "big-endian-float": lambda s: np.array(s, dtype=">f8"),
    "big-endian-int16": lambda s: np.array(s, dtype=">i2"),
    "longdouble": lambda s: np.array(s, dtype=np.longdouble),
    "complex": lambda s: np.array(s, dtype=complex) + np.array([0, 0, 0, 0, 0, 1j, 0, 0, 0, 0]),
    "nullable-int": lambda s: pd.Series(s, dtype="Int64"),
    "nullable-float": lambda s: pd.Series(s, dtype="Float64"),
    "nullable-bool": lambda s: pd.Series([bool(v == 1) for v in s], dtype="boolean"),
    "big-endian-series": lambda s: pd.Series(np.array(s, dtype=">i8")),
}


@pytest.mark.parametrize("convert", OTHER_DTYPES.values(), ids=OTHER_DTYPES.keys())
def test_other_numeric_dtypes_find_the_events_python_iteration_finds(convert):
    alarms = convert(EVENT_SEQUENCE)
    expected = [i for i, v in enumerate(alarms) if v == 1]
    failures = [1 if i in expected else 0 for i in range(len(EVENT_SEQUENCE))]
    assert wm.get_window_precision(alarms, failures, 0) == 1.0
    assert wm.get_window_recall(alarms, failures, 0) == 1.0
    assert sorted(wm.get_missed_failures(failures, alarms, 0)) == []
    assert len(wm.get_change_point_weight(alarms, [0] * len(EVENT_SEQUENCE), 0)) == len(expected)


def test_nullable_series_with_a_missing_value_fails_as_python_iteration_does():
    alarms = pd.Series([0, 1, None], dtype="Int64")
    with pytest.raises(TypeError) as walked:
        [bool(v == 1) for v in alarms]
    with pytest.raises(TypeError, match=re.escape(str(walked.value))):
        wm.get_window_precision(alarms, [0, 1, 0], 0)


def test_half_float_arrays_are_scanned_natively():
    import time

    values = np.zeros(1_000_000)
    values[::1000] = 1
    fast = np.asarray(values, dtype=np.int64)
    half = values.astype(np.float16)
    start = time.process_time()
    wm.get_window_precision(fast, fast, 0)
    native = time.process_time() - start
    start = time.process_time()
    assert wm.get_window_precision(half, fast, 0) == 1.0
    elapsed = time.process_time() - start
    # The element walk takes about a CPU second here; one cast and a native scan take milliseconds.
    assert elapsed < 0.3 + 20 * native
