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
