"""The z-score block: training of its mean and standard deviation, and registration."""
import importlib
import math
import re

import numpy as np
import pandas as pd
import pytest

from vornik_ts_libs.deps import ondrel_core, plimb
from vornik_ts_libs.deps.ondrel_ts.data_model import AnyTimeSeriesType
from vornik_ts_libs.deps.plimb.data_structures import MultiTimeSeries, TimeSeries

MODULE = "vornik_ts_libs.deps.ondrel_ts.blocks.transformers.plimb_transformers"
mod = importlib.import_module(MODULE)
ZScore = mod.ZScore


def test_module_loads_compiled_and_registers_the_block():
    assert mod.__file__.endswith(".so") and mod.__doc__ is None
    assert [k for k in vars(mod) if not k.startswith("__")] == [
        "np", "block", "plimb", "StatefulPlimbTransformerBase", "PlimbTransformerBase", "AnyTimeSeriesType",
        "plimb_arg", "ZScore"]
    entry = ondrel_core.get_component("99f002b3-9a6d-4fbf-b89f-be276d2364by")
    assert (entry.kind, entry.name, entry.version, entry.cls) == ("block", "Z normalization", "0.0.1", ZScore)
    assert ZScore.__bases__ == (mod.StatefulPlimbTransformerBase,) and ZScore.__doc__ is None
    assert [k for k in vars(ZScore) if not k.startswith("__")] == ["_shape_change", "_get_transform", "train"]
    assert ZScore.train.__annotations__ == {"timeseries": AnyTimeSeriesType, "return": "TransformerBase"}


def test_shape_change_and_transform_function():
    block = ZScore(mean=1.0, sd=2.0)
    assert ZScore._shape_change() is False and block._shape_change() is False
    assert block._get_transform is plimb.functions.transformers.z_score
    assert block._get_transform is block._get_transform
    with pytest.raises(AttributeError):
        block._get_transform = None


def test_transform_function_is_looked_up_through_the_module_variable(monkeypatch):
    class Replacement:
        class functions:
            class transformers:
                z_score = staticmethod(lambda ts, **kw: "replaced")

    monkeypatch.setattr(mod, "plimb", Replacement)
    assert ZScore()._get_transform is Replacement.functions.transformers.z_score


class Spy:
    """Counts the library calls that training makes."""

    def __init__(self, monkeypatch):
        self.calls = []
        spy = self
        for cls, name in ((TimeSeries, "reduce"), (MultiTimeSeries, "materialize")):
            original = getattr(cls, name)

            def wrapped(obj, *args, _original=original, _name=name):
                spy.calls.append(_name)
                return _original(obj, *args)

            monkeypatch.setattr(cls, name, wrapped)


@pytest.mark.parametrize("data", [np.array([1.0, 5.0, 9.0]), np.array([[1.0, 2.0], [3.0, 4.0]])], ids=["single", "multi"])
def test_given_state_is_kept_without_touching_the_data(data, monkeypatch):
    spy = Spy(monkeypatch)
    block = ZScore.train(data, mean=2.0, sd=0.5)
    assert type(block) is ZScore and block.state == {"mean": 2.0, "sd": 0.5}
    assert spy.calls == []


@pytest.mark.parametrize("mean, sd, expected", [
    (None, None, (5.0, math.sqrt(32 / 3))),
    (0.0, None, (0.0, math.sqrt(32 / 3))),
    (None, 0, (5.0, 0)),
    (0, 0.0, (0, 0.0)),
], ids=["both-missing", "zero-mean-kept", "zero-sd-kept", "both-zero-kept"])
def test_single_series_estimates_only_missing_statistics(mean, sd, expected, monkeypatch):
    spy = Spy(monkeypatch)
    block = ZScore.train(np.array([1.0, 5.0, 9.0]), mean=mean, sd=sd)
    assert block.state["mean"] == pytest.approx(expected[0]) and block.state["sd"] == pytest.approx(expected[1])
    assert spy.calls == ["reduce"] * ((mean is None) + (sd is None))


def test_several_series_pool_their_observations():
    group = MultiTimeSeries({"a": TimeSeries([1.0, 2.0, 3.0]), "b": TimeSeries([4.0, 5.0])})
    block = ZScore.train(group)
    assert block.state["mean"] == pytest.approx(3.0) and block.state["sd"] == pytest.approx(math.sqrt(2.0))
    # the same pooling when the caller passes a frame of two columns
    frame = pd.DataFrame({"a": [1.0, 2.0, 3.0], "b": [7.0, 8.0, 9.0]})
    state = ZScore.train(frame).state
    assert state["mean"] == pytest.approx(5.0) and state["sd"] == pytest.approx(np.std([1, 2, 3, 7, 8, 9]))
    assert ZScore.train(group, mean=0.0).state["mean"] == 0.0


def test_several_series_without_observations_give_nan_state():
    with pytest.warns(RuntimeWarning):
        block = ZScore.train(MultiTimeSeries({"a": TimeSeries([]), "b": TimeSeries([])}))
    assert math.isnan(block.state["mean"]) and math.isnan(block.state["sd"])


def test_extra_keywords_reach_the_constructor_and_subclasses_get_their_own_type():
    class Sub(ZScore):
        pass

    block = Sub.train(np.array([1.0, 2.0]), note="x")
    assert type(block) is Sub and block.state["note"] == "x"


def test_errors_of_the_library_pass_through():
    class Broken:
        def materialize(self):
            return None

    with pytest.raises(AttributeError, match="items"):
        ZScore.train.__wrapped__(ZScore, Broken())


class Materialized:
    """A series group whose entries are given as they are, unpacked as `key, series`."""

    def __init__(self, entry):
        self.entry = entry

    def materialize(self):
        return self

    def items(self):
        return [self.entry()]


def _three_values_then_a_failure():
    yield "a"
    yield TimeSeries([1.0])
    yield "extra"
    raise AssertionError("the unpacking read past the third value")


@pytest.mark.parametrize("entry, text", [
    (lambda: ("a",), "not enough values to unpack (expected 2, got 1)"),
    (_three_values_then_a_failure, "too many values to unpack (expected 2)"),
], ids=["one-value", "three-values"])
def test_entries_of_a_series_group_are_unpacked_as_the_interpreter_does(entry, text):
    with pytest.raises(ValueError, match=re.escape(text)):
        ZScore.train.__wrapped__(ZScore, Materialized(entry))


def test_trained_block_normalises_single_and_multi_series():
    series = pd.Series([2.0, 4.0, 6.0], index=pd.date_range("2024-01-01", periods=3), name="load")
    block = ZScore.train(series)
    out = block.transform(series)
    assert isinstance(out, pd.Series) and out.index.equals(series.index)
    np.testing.assert_allclose(out.to_numpy(), (series - 4.0) / np.std([2, 4, 6]))
    frame = pd.DataFrame({"a": [1.0, 2.0, 3.0], "b": [4.0, 5.0, 6.0]})
    fitted = ZScore().fit(frame)
    normalised = fitted.transform(frame)
    assert list(normalised.columns) == ["a", "b"]
    pooled = frame.to_numpy().ravel()
    np.testing.assert_allclose(normalised.to_numpy(), (frame.to_numpy() - pooled.mean()) / pooled.std())
    with pytest.raises(ValueError, match="trained on the columns"):
        fitted.transform(frame.rename(columns={"b": "c"}))
