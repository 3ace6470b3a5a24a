import re

import numpy as np
import pandas as pd
import pytest
from sklearn.model_selection import GroupKFold, StratifiedKFold, TimeSeriesSplit

from vornik_ts_libs.deps.zirv.utils import split_strategies as ss


def reference_time_folds(time_index, n_splits=5):
    """The time-based folds written with numpy and pandas operators, one fold at a time."""
    A = np.array(list(set(time_index)))
    A.sort()
    folds = []
    for train, test in TimeSeriesSplit(n_splits=n_splits).split(A):
        def rows(lo, hi):
            return np.intersect1d(np.where(time_index >= lo)[0], np.where(time_index <= hi)[0])
        folds.append((rows(A[train.min()], A[train.max()]), rows(A[test.min()], A[test.max()])))
    return folds


def assert_same_folds(actual, expected):
    assert isinstance(actual, list) and len(actual) == len(expected)
    for (tr, te), (etr, ete) in zip(actual, expected):
        assert isinstance(tr, np.ndarray) and tr.dtype.kind == "i" and te.dtype.kind == "i"
        np.testing.assert_array_equal(tr, etr)
        np.testing.assert_array_equal(te, ete)


def test_module_is_compiled():
    assert ss.__file__.endswith(".so")


@pytest.mark.parametrize("times, first, last", [
    ([1, 1, 2, 3, 3, 4, 5, 6], ([0, 1], [2]), (list(range(7)), [7])),
    ([6, 3, 1, 3, 2, 1, 5, 4], ([2, 5], [4]), (list(range(1, 8)), [0])),
], ids=["sorted", "shuffled"])
def test_time_based_folds_split_distinct_times(times, first, last):
    folds = ss.get_time_based_CV(None, None, np.array(times))
    assert len(folds) == 5
    assert [list(a) for a in folds[0]] == [first[0], first[1]]
    assert [list(a) for a in folds[-1]] == [last[0], last[1]]


def test_time_based_folds_keep_equal_times_together():
    rng = np.random.default_rng(3)
    times = rng.integers(0, 12, size=80)
    X = rng.normal(size=(80, 2))
    folds = ss.get_time_based_CV(X, np.zeros(80), pd.Series(times, index=rng.permutation(80)), n_splits=4)
    assert len(folds) == 4
    for train, test in folds:
        assert times[train].max() < times[test].min()
        # every row of a time that appears in a part is in that part
        assert set(np.flatnonzero(np.isin(times, times[test]))) == set(test)
        assert set(np.flatnonzero(np.isin(times, times[train]))) == set(train)
        assert np.all(np.diff(train) > 0) and np.all(np.diff(test) > 0)


def time_inputs():
    rng = np.random.default_rng(5)
    ints = rng.integers(-50, 50, size=60)
    floats = ints / 3.0
    stamps = np.datetime64("2024-01-01") + ints.astype("timedelta64[h]")
    return {
        "int64": ints,
        "uint8": (ints + 50).astype(np.uint8),
        "float32": floats.astype(np.float32),
        "big-int64": ints.astype(np.int64) + 2**62,
        "datetime64": stamps,
        "series-datetime": pd.Series(pd.to_datetime(stamps)),
        "series-tz": pd.Series(pd.to_datetime(stamps)).dt.tz_localize("UTC"),
        "object-strings": np.array([f"t{v + 50:03d}" for v in ints], dtype=object),
        "series-strings": pd.Series([f"t{v + 50:03d}" for v in ints]),
        "list": list(ints),
    }


@pytest.mark.parametrize("name", list(time_inputs()))
def test_time_based_folds_match_numpy_comparisons(name):
    times = time_inputs()[name]
    reference_input = np.asarray(times) if isinstance(times, list) else times
    assert_same_folds(ss.get_time_based_CV(None, None, times, 3), reference_time_folds(reference_input, 3))


@pytest.mark.parametrize("times, positions", [
    (pd.Series([1.0, np.nan, 2.0, 3.0, 4.0, 5.0], index=[10, 11, 12, 13, 14, 15]), "1"),
    (np.array([np.nan, 1, 2, 3, 4, np.nan]), "0, 5"),
    (np.array(["2024-01-01", "NaT", "2024-01-03", "2024-01-04"], dtype="datetime64[D]"), "1"),
    (pd.Series(pd.to_datetime(["2024-01-01", None, "2024-01-03"])).dt.tz_localize("UTC"), "1"),
    ([3, 1, None, 2], "2"),
    (np.array(["t1", None, "t2"], dtype=object), "1"),
    (np.r_[np.arange(20.0), np.full(12, np.nan)], "20, 21, 22, 23, 24, 25, 26, 27, 28, 29, ... (12 in all)"),
], ids=["series-float", "array-float", "datetime64", "series-tz", "list", "object", "many"])
def test_time_based_folds_refuse_missing_times_naming_positions(times, positions):
    with pytest.raises(ValueError, match=re.escape(
            f"The 'time_index' argument holds missing times (NaN, NaT or None) at position(s) {positions}: every row "
            "needs a time to be placed in a fold. Drop or fill those rows first.")):
        ss.get_time_based_CV(None, None, times, n_splits=2)


def test_time_based_folds_need_more_distinct_times_than_splits():
    times = np.array([1, 1, 2, 2, 3, 4])  # four distinct times
    with pytest.raises(ValueError) as expected:
        list(TimeSeriesSplit(n_splits=5).split(np.arange(4)))
    with pytest.raises(ValueError, match=str(expected.value)):
        ss.get_time_based_CV(None, None, times)
    assert len(ss.get_time_based_CV(None, None, times, n_splits=3)) == 3


def test_time_based_unhashable_times_raise_interpreter_error():
    with pytest.raises(TypeError, match="unhashable"):
        ss.get_time_based_CV(None, None, [[1], [2]])


def test_asset_based_folds_are_group_kfold_folds():
    rng = np.random.default_rng(2)
    X, y = rng.normal(size=(30, 2)), rng.integers(0, 2, 30)
    groups = np.repeat(np.arange(6), 5)[rng.permutation(30)]
    folds = ss.get_assets_based_CV(X, y, groups)
    assert_same_folds(folds, list(GroupKFold(n_splits=5).split(X, y, groups)))
    for train, test in folds:
        assert not set(groups[train]) & set(groups[test])
    with pytest.raises(ValueError) as expected:
        list(GroupKFold(n_splits=7).split(X, y, groups))
    with pytest.raises(ValueError, match=str(expected.value)):
        ss.get_assets_based_CV(X, y, groups, n_splits=7)


def test_stratified_folds_are_stratified_kfold_folds():
    rng = np.random.default_rng(4)
    X, y = rng.normal(size=(40, 3)), np.array([0] * 30 + [1] * 10)
    folds = ss.get_stratified_KFold_CV(X, y)
    assert_same_folds(folds, list(StratifiedKFold(n_splits=5).split(X, y)))
    assert all(y[test].sum() == 2 for _, test in folds)
    assert len(ss.get_stratified_KFold_CV(X=X, y=y, n_splits=2)) == 2


def test_same_inputs_give_equal_split_lists():
    times = np.array([5, 1, 4, 4, 2, 3, 6, 7])
    assert_same_folds(ss.get_time_based_CV(None, None, times), ss.get_time_based_CV(None, None, times))


@pytest.mark.parametrize("func, args, kwargs, message", [
    ("get_time_based_CV", (None, None), {}, "missing 1 required positional argument: 'time_index'"),
    ("get_time_based_CV", (None, None, [1], 5, 6), {}, "takes from 3 to 4 positional arguments but 5 were given"),
    ("get_assets_based_CV", (None, None, None), {"folds": 2}, "got an unexpected keyword argument 'folds'"),
    ("get_stratified_KFold_CV", (None,), {}, "missing 1 required positional argument: 'y'"),
])
def test_argument_errors_are_the_interpreters(func, args, kwargs, message):
    with pytest.raises(TypeError, match=f"{func}\\(\\) {message}"):
        getattr(ss, func)(*args, **kwargs)


def test_functions_share_one_documentation_text():
    docs = {ss.get_assets_based_CV.__doc__, ss.get_time_based_CV.__doc__, ss.get_stratified_KFold_CV.__doc__}
    assert len(docs) == 1
    doc = docs.pop()
    assert "Args:" in doc and "An cross validatoin object that can be passed to zirv/sklearn pipeline." in doc
