"""The online interpolator factories: what they ask of the library's context and what they build."""
import importlib.machinery
from types import SimpleNamespace

import numpy as np
import pytest

import vornik_ts_libs.deps.plimb.functions._stream_interpolators as si
from vornik_ts_libs.deps.plimb._context import (
    OnlineAveragingInterpolator,
    OnlineForecastingInterpolator,
    OnlineLinearInterpolator,
    OnlineSplineInterpolator,
    SmoothingForecastingModel,
)

NAMES = {"linear": "OnlineLinearInterpolator", "spline": "OnlineSplineInterpolator",
         "average": "OnlineAveragingInterpolator", "forecast": "OnlineForecastingInterpolator"}


@pytest.fixture
def context(monkeypatch):
    """A context whose interpolator classes record their arguments; counts the context requests."""
    log = SimpleNamespace(contexts=0, built=[])

    def make(name):
        def build(*args):
            log.built.append((name, args))
            return (name, args)
        return build

    interpolate = SimpleNamespace(**{cls: make(cls) for cls in NAMES.values()})
    ctx = SimpleNamespace(packages=SimpleNamespace(time_series=SimpleNamespace(
        forecasting=SimpleNamespace(transformation=SimpleNamespace(interpolate=interpolate)))))

    def get_context():
        log.contexts += 1
        return ctx

    monkeypatch.setattr(si, "_get_context", get_context)
    return log


def test_module_is_compiled():
    assert isinstance(si.__loader__, importlib.machinery.ExtensionFileLoader)


@pytest.mark.parametrize("call, expected", [
    (lambda: si.linear(), ("OnlineLinearInterpolator", (1, 1))),
    (lambda: si.spline(), ("OnlineSplineInterpolator", (3, 3))),
    (lambda: si.spline(5), ("OnlineSplineInterpolator", (5, 3))),
    (lambda: si.average(post_cursors=4, pre_cursors=2), ("OnlineAveragingInterpolator", (2, 4))),
    (lambda: si.linear(2.5, "x"), ("OnlineLinearInterpolator", (2.5, "x"))),
    (lambda: si.forecast(SimpleNamespace(_j_fm="handle")), ("OnlineForecastingInterpolator", ("handle",))),
], ids=["linear", "spline", "spline-5", "average", "unchecked", "forecast"])
def test_factories_pass_arguments_by_position(context, call, expected):
    assert call() == expected
    assert context.built == [expected] and context.contexts == 1


def test_every_call_asks_for_the_context_again(context):
    si.linear()
    si.linear()
    assert context.contexts == 2 and len(context.built) == 2


def test_missing_arguments_fail_before_the_context_is_asked(context):
    with pytest.raises(TypeError, match="missing 1 required positional argument: 'post_cursors'"):
        si.average(1)
    with pytest.raises(TypeError):
        si.linear(1, 2, 3)
    assert context.contexts == 0


def test_model_without_handle_fails_after_the_lookup(context):
    with pytest.raises(AttributeError, match="_j_fm"):
        si.forecast(object())
    assert context.contexts == 1 and context.built == []


@pytest.mark.parametrize("factory, kind, expected", [
    (lambda: si.linear(), OnlineLinearInterpolator, [0, 2, 4, 6, 8, 10, 12]),
    (lambda: si.spline(), OnlineSplineInterpolator, [0, 2, 4, 6, 8, 10, 12]),
    (lambda: si.average(1, 2), OnlineAveragingInterpolator, [0, 2, 16 / 3, 6, 8, 10, 12]),
], ids=["linear", "spline", "average"])
def test_library_interpolators_fill_gaps(factory, kind, expected):
    interpolator = factory()
    assert isinstance(interpolator, kind)
    values = np.array([0, 2, np.nan, 6, 8, np.nan, 12], dtype=float)
    np.testing.assert_allclose(interpolator.interpolate(values), expected)


def test_forecasting_interpolator_fills_with_the_model_forecast():
    model = SmoothingForecastingModel(alpha=1.0, beta=1.0)  # follows the last level and slope exactly
    interpolator = si.forecast(model)
    assert isinstance(interpolator, OnlineForecastingInterpolator)
    np.testing.assert_allclose(interpolator.interpolate([1, 2, 3, np.nan, np.nan, 9]), [1, 2, 3, 4, 5, 9])


class Refusing:
    """A model handle that refuses one value, as a library model refuses what it cannot learn."""

    def __init__(self, refused):
        self.refused, self.seen = refused, []

    def observe(self, value):
        if value == self.refused:
            raise RuntimeError(f"model refused {value}")
        self.seen.append(value)

    def forecast(self, steps):
        return np.full(steps, self.seen[-1] if self.seen else np.nan)


@pytest.mark.parametrize("make, refused", [
    (lambda: si.spline(2, 2), (5.0, 3)),  # a time stamp already taken: no spline through it
    (lambda: si.linear(1, 1), ("abc", None)),  # not a number
    (lambda: si.forecast(type("Model", (), {"_j_fm": Refusing(3.0)})()), (3.0, None)),
], ids=["spline, repeated time", "linear, not a number", "forecast, model refuses"])
def test_a_refused_observation_leaves_the_stream_as_it_was(make, refused):
    def feed(stream, skip):
        out = []
        for v in [1.0, 2.0, np.nan, 4.0]:
            out += stream.update(v)
        if skip:
            with pytest.raises(Exception):
                stream.update(*refused)
        for v in [6.0, 7.0]:
            out += stream.update(v)
        return out + stream.flush()

    assert feed(make(), skip=True) == feed(make(), skip=False)


@pytest.mark.parametrize("stamp", [1.0, 0.5, np.nan], ids=["repeated", "earlier", "nan"])
@pytest.mark.parametrize("factory", [lambda: si.linear(1, 1), lambda: si.spline(2, 2), lambda: si.average(1, 1)],
                         ids=["linear", "spline", "average"])
def test_observations_out_of_time_order_are_refused_when_given(factory, stamp):
    def run(refused):
        stream, out = factory(), []
        out += stream.update(1.0, 0.0) + stream.update(np.nan, 1.0)
        if refused:
            text = ("The timestamp must be a finite number" if np.isnan(stamp) else
                    "does not come after the last observation's, 1.0: a stream takes its observations in time order")
            with pytest.raises(ValueError, match=text):
                stream.update(2.0, stamp)
        out += stream.update(3.0, 2.0) + stream.update(5.0, 3.0)
        return out + stream.flush()

    assert run(refused=True) == run(refused=False)
    assert [t for t, _ in run(refused=False)] == [0.0, 1.0, 2.0, 3.0]
