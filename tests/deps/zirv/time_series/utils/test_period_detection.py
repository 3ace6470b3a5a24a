import numpy as np
import pytest

from vornik_ts_libs.deps.zirv.time_series.utils.period_detection import guess_period

rng = np.random.default_rng(11)
t = np.arange(600)


@pytest.mark.parametrize(
    "values,period",
    [
        (np.sin(2 * np.pi * t / 12) + 0.3 * rng.standard_normal(600), 12),
        (0.02 * t + np.sin(2 * np.pi * t / 24) + 0.2 * rng.standard_normal(600), 24),
        (np.tile([0.0, 0.0, 1.0, 5.0, 1.0, 0.0, 0.0], 80), 7),
        (rng.standard_normal(600), 0),
        (np.full(50, 3.0), 0),
        (np.arange(5.0), 0),
    ],
    ids=["sine-12", "trend-plus-24", "spikes-7", "noise", "constant", "too-short"],
)
def test_guess_period(values, period):
    result = guess_period(values)
    assert type(result) is int and result == period
