"""The time-series library's context and its online interpolators as streams."""
import math

import numpy as np
import pytest

from vornik_ts_libs.deps.plimb import _get_context
from vornik_ts_libs.deps.plimb._context import (
    OnlineForecastingInterpolator,
    OnlineLinearInterpolator,
    SmoothingForecastingModel,
)


def test_context_path_holds_the_interpolators_and_is_shared():
    ctx = _get_context()
    interpolate = ctx.packages.time_series.forecasting.transformation.interpolate
    assert interpolate.OnlineLinearInterpolator is OnlineLinearInterpolator
    assert _get_context() is ctx


def test_stream_emits_values_once_they_are_final():
    stream = OnlineLinearInterpolator(1, 2)
    assert stream.update(1.0) == [(0.0, 1.0)]
    assert stream.update(None) == []
    assert stream.update(3.0) == []  # one of the two observations after the gap
    assert stream.update(math.nan) == []
    out = stream.update(5.0)  # second valid value after the first gap
    assert out[0] == (1.0, pytest.approx(2.0)) and out[1] == (2.0, 3.0)
    assert [t for t, _ in stream.flush()] == [3.0, 4.0]


def test_stream_takes_timestamps_as_interpolation_positions():
    stream = OnlineLinearInterpolator(1, 1)
    stream.update(0.0, timestamp=0)
    stream.update(None, timestamp=1)
    assert stream.update(10.0, timestamp=10) == [(1.0, 1.0), (10.0, 10.0)]


def test_flush_without_any_neighbour_gives_nan():
    stream = OnlineLinearInterpolator(0, 1)
    stream.update(None)
    assert math.isnan(stream.flush()[0][1])


@pytest.mark.parametrize("pre, post", [(-1, 1), (1.5, 1), (0, 0), (True, 1)])
def test_cursor_counts_are_checked(pre, post):
    with pytest.raises(ValueError):
        OnlineLinearInterpolator(pre, post)


def test_forecasting_interpolator_needs_a_model_handle():
    with pytest.raises(TypeError, match="observe"):
        OnlineForecastingInterpolator(object())
    model = SmoothingForecastingModel()
    stream = OnlineForecastingInterpolator(model._j_fm)
    assert math.isnan(stream.update(None)[0][1])  # nothing observed yet
    model.update(4.0)
    np.testing.assert_allclose(model.forecast(2), [4.0, 4.0])


@pytest.mark.parametrize("bad", [math.nan, math.inf, -math.inf])
def test_stream_refuses_a_time_that_is_not_finite_and_goes_on(bad):
    # the first observation's time included: nothing would come after it
    stream = OnlineLinearInterpolator(1, 1)
    with pytest.raises(ValueError, match="The timestamp must be a finite number"):
        stream.update(1.0, timestamp=bad)
    assert stream.update(1.0) == [(0.0, 1.0)]
    with pytest.raises(ValueError, match="The timestamp must be a finite number"):
        stream.update(2.0, timestamp=bad)
    assert stream.update(None) == [] and stream.update(3.0) == [(1.0, 2.0), (2.0, 3.0)]


def test_spline_stream_fills_beside_an_infinite_value_without_jamming():
    from vornik_ts_libs.deps.plimb._context import OnlineSplineInterpolator

    stream = OnlineSplineInterpolator(2, 2)
    out = []
    for value in [1.0, 2.0, math.inf, math.nan, 5.0, 6.0, 7.0, math.nan, 9.0, 10.0]:
        out += stream.update(value)
    out += stream.flush()
    assert [t for t, _ in out] == [float(t) for t in range(10)]
    assert math.isnan(out[3][1])  # no spline passes through the infinite point beside it
    assert out[7][1] == pytest.approx(8.0)  # the stream goes on past it


def test_interpolate_refuses_a_table_of_several_columns():
    values = np.array([[1.0, 100.0], [np.nan, 200.0]])
    with pytest.raises(ValueError, match=r"one-dimensional run of values. Got shape \(2, 2\)"):
        OnlineLinearInterpolator(1, 1).interpolate(values)
    np.testing.assert_allclose(OnlineLinearInterpolator(1, 1).interpolate(values[:, :1]), [1.0, 1.0])
