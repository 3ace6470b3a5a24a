"""The forecasting library's interpolator and forecaster."""
import re

import numpy as np
import pytest

from vornik_ts_libs.kevrast.kevrast_forecasters import KevRastForecaster
from vornik_ts_libs.kevrast.kevrast_interpolator import KevRastInterpolator


def ar_series(n=200, seed=0):
    """x[t] = 0.5 + 0.6 x[t-1] - 0.2 x[t-2], no noise, from two random starting values."""
    rng = np.random.default_rng(seed)
    x = list(rng.normal(size=2))
    for _ in range(n - 2):
        x.append(0.5 + 0.6 * x[-1] - 0.2 * x[-2])
    return np.array(x)


def test_forecaster_recovers_an_autoregression_and_forecasts_recursively():
    x = ar_series(60)
    X = np.column_stack([x, 2 * x])
    model = KevRastForecaster(lookback_win=2, prediction_horizon=3).fit(X[:50])
    np.testing.assert_allclose(model.coef_[0], [0.5, -0.2, 0.6], atol=1e-8)
    np.testing.assert_allclose(model.predict(), X[50:53], atol=1e-8)
    np.testing.assert_allclose(model.predict(X[:55]), X[55:58], atol=1e-8)
    assert model.score(X[:50], X[50:52]) == pytest.approx(0.0, abs=1e-8)


@pytest.mark.parametrize("icol, ocol, width", [(-1, -1, 3), ([2, 0], -1, 2), (1, -1, 1), (-1, [2], 1)])
def test_forecaster_column_locations(icol, ocol, width):
    X = np.column_stack([ar_series(40, s) for s in range(3)])
    assert KevRastForecaster(ts_icol_loc=icol, ts_ocol_loc=ocol).fit(X).predict().shape == (1, width)


def test_forecaster_outputs_name_input_columns():
    # output locations are input columns, so the pipeline's ts_ocol_loc = ts_icol_loc returns every modelled one
    X = np.column_stack([ar_series(40, s) for s in range(4)])
    both = KevRastForecaster(ts_icol_loc=[2, 3], ts_ocol_loc=[2, 3]).fit(X)
    np.testing.assert_allclose(both.predict(), KevRastForecaster(ts_icol_loc=[2, 3]).fit(X).predict())
    third = KevRastForecaster(ts_icol_loc=[2, 3], ts_ocol_loc=[3]).fit(X).predict()
    np.testing.assert_allclose(third, both.predict()[:, 1:])
    with pytest.raises(ValueError, match=re.escape("ts_ocol_loc names column 0, which is not among the modelled "
                                                   "columns [2, 3] (ts_icol_loc).")):
        KevRastForecaster(ts_icol_loc=[2, 3], ts_ocol_loc=0).fit(X).predict()
    from vornik_ts_libs.kevrast.kevrast_pipeline import ForecastingPipeline

    np.testing.assert_allclose(ForecastingPipeline(ts_icol_loc=[2, 3]).fit(X).predict(X), both.predict(X))


@pytest.mark.parametrize("kwargs, X, match", [
    ({"lookback_win": 0}, np.ones((5, 1)), "lookback_win must be a positive integer"),
    ({"lookback_win": 5}, np.ones((5, 1)), "needs more than 5 rows"),
    ({"ts_icol_loc": 4}, np.ones((9, 2)), "ts_icol_loc names column 4"),
])
def test_forecaster_refuses_bad_settings(kwargs, X, match):
    with pytest.raises(ValueError, match=match):
        KevRastForecaster(**kwargs).fit(X)


def test_forecaster_bridges_gaps_before_building_lags():
    x = ar_series(60)
    holed = x.copy()
    holed[20] = np.nan
    model = KevRastForecaster(lookback_win=2).fit(holed[:, None])
    assert np.isfinite(model.coef_).all()


@pytest.mark.parametrize("kind, expected", [
    ("linear", [1.0, 2.0, 3.0]), ("previous", [1.0, 1.0, 3.0]), ("next", [1.0, 3.0, 3.0]), ("mean", [1.0, 2.0, 3.0]),
])
def test_interpolator_kinds(kind, expected):
    X = np.array([[1.0, 5.0], [np.nan, 6.0], [3.0, 7.0]])
    out = KevRastInterpolator(interpolator_type=kind).fit_transform(X)
    np.testing.assert_allclose(out[:, 0], expected)
    np.testing.assert_array_equal(out[:, 1], X[:, 1])


def test_interpolator_writes_filled_inputs_to_output_columns():
    X = np.array([[1.0, 0.0], [np.nan, 0.0], [3.0, 0.0]])
    out = KevRastInterpolator(ts_icol_loc=0, ts_ocol_loc=[1]).fit(X).transform(X)
    np.testing.assert_allclose(out[:, 1], [1.0, 2.0, 3.0])
    assert np.isnan(out[1, 0])
    with pytest.raises(ValueError, match="one column per input column"):
        KevRastInterpolator(ts_icol_loc=0, ts_ocol_loc=[0, 1]).fit(X)
    with pytest.raises(ValueError, match="interpolator_type must be one of"):
        KevRastInterpolator(interpolator_type="cubic").fit(X)
