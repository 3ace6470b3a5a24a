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


@pytest.mark.parametrize("scale, level", [(1e-9, 0.0), (1e-7, 5.0), (1e160, 0.0), (1e300, 1e301)],
                         ids=["tiny", "tiny-on-a-level", "huge", "huge-on-a-level"])
def test_the_period_does_not_depend_on_the_unit_of_the_series(scale, level):
    cycle = np.sin(2 * np.pi * t / 12) + 0.3 * rng.standard_normal(600)
    assert guess_period(cycle * scale + level) == guess_period(cycle) == 12
    # a constant series at any level shows no period
    assert guess_period(np.full(600, level or scale)) == 0


def test_two_columns_are_refused_not_read_as_one_series():
    cycle = np.sin(2 * np.pi * t / 12)
    assert guess_period(cycle[:, None]) == 12
    with pytest.raises(ValueError, match="one column of values"):
        guess_period(np.column_stack([cycle, cycle]))
