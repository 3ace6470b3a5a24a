"""The main road's forecasts (arrays in, the documented call) equal the readings recorded from the
released build: mends of the frame, pipeline, interval and sliding roads leave them where they were."""
import importlib.util
import pathlib

import numpy as np
import pytest

_PATH = pathlib.Path(__file__).resolve().with_name("forecast_road_readings.py")
_spec = importlib.util.spec_from_file_location("forecast_road_readings", _PATH)
readings = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(readings)


@pytest.fixture(scope="module")
def current():
    return readings.main_road_forecasts()


@pytest.mark.parametrize("name", sorted(readings.stored_readings()))
def test_main_road_forecast_is_unchanged(current, name):
    expected = readings.stored_readings()[name]
    np.testing.assert_allclose(current[name], expected, rtol=1e-12, atol=1e-12, equal_nan=True)
