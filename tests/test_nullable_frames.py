"""pandas' nullable number frames (Int64, Float64) read as the float frames of the same values, a
missing entry (pd.NA) as NaN: the same forecast, or the same refusal, on every road that reads frames."""
import numpy as np
import pandas as pd
import pytest
from sklearn.base import BaseEstimator
from sklearn.linear_model import LinearRegression


class LastRow(BaseEstimator):
    """Forecasts the last row's first column, plus the sum of the future values given."""

    def fit(self, X, y=None):
        return self

    def predict(self, X=None, supporting_features=None):
        out = np.full((2, 1), np.asarray(X, dtype=float)[-1, 0])
        return out if supporting_features is None else out + np.asarray(supporting_features, float).sum(axis=1)[:, None]


def zirv(frame):
    from vornik_ts_libs.zirv.estimators.time_series.models.zirv_estimators import ZIRVTimeSeriesEstimator
    from vornik_ts_libs.zirv.transformers.preprocessing.ts_transformer import Flatten

    est = ZIRVTimeSeriesEstimator([("f", Flatten(feature_col_index=[0, 1], target_col_index=[1], lookback_win=5)),
                                   ("m", LinearRegression())], [0, 1], [1], lookback_win=5)
    return est.fit(frame.iloc[:100]).predict(frame.iloc[95:100])


def forecaster(frame):
    from vornik_ts_libs.deps.zirv.preprocessing.ts_transformer import Flatten
    from vornik_ts_libs.deps.zirv.time_series.pipeline._forecaster import Forecaster

    est = Forecaster([("w", Flatten(feature_col_index=[0, 1], target_col_index=[1])), ("m", LinearRegression())],
                     feature_columns=[0, 1], target_columns=[1], lookback_win=5, pred_win=1)
    return est.fit(frame.iloc[:100]).predict(frame.iloc[:100])


def trend_stack(frame):
    from vornik_ts_libs.deps.zirv.time_series.models.TrendStackForecaster import TrendStackForecaster

    est = TrendStackForecaster(feature_columns=[0, 1], target_columns=[1], lookback_win=6, pred_win=3)
    return est.fit(frame.iloc[:100]).predict(supporting_features=frame.iloc[100:103, [0]])


def series_pipeline(frame):
    from vornik_ts_libs.utils.series_pipeline import SeriesPipeline

    pipe = SeriesPipeline([("m", LastRow())], feature_columns=[1, 0, 2], target_columns=[1], prediction_horizon=2)
    future = frame.iloc[100:102, [0, 2]]
    return pipe.fit(frame.iloc[:100]).predict(frame.iloc[:100], forecast_window=2, supporting_features=future)


def forecasting_pipeline(frame):
    from vornik_ts_libs.kevrast.kevrast_pipeline import ForecastingPipeline

    # the gap is filled by the pipeline's own interpolator step
    pipe = ForecastingPipeline(fill_missing_vals=True, lookback_win=3, prediction_horizon=2)
    return pipe.fit(frame.iloc[:100]).predict(frame.iloc[:100].to_numpy(dtype=float, na_value=np.nan))


def csel(frame):
    from vornik_ts_libs.deps.plimb.ml.causal_modeling.algorithms.CSEL import CSEL

    return CSEL().fit(frame.iloc[:100]).A_pred


def outcome(road, frame):
    try:
        return np.asarray(road(frame), dtype=float)
    except Exception as error:  # the refusal itself is compared
        return type(error), str(error)


@pytest.fixture(scope="module")
def series():
    rng = np.random.default_rng(0)
    t = np.arange(110)
    return pd.DataFrame({"e": np.cos(t / 6) * 5 + rng.normal(size=110), "y": np.sin(t / 6) * 10 + 50,
                         "f": rng.normal(size=110)}).round(2)


@pytest.mark.parametrize("road", [zirv, forecaster, trend_stack, series_pipeline, forecasting_pipeline, csel],
                         ids=lambda r: r.__name__)
@pytest.mark.parametrize("gap", [None, 50, 99, 101], ids=["complete", "gap-inside", "gap-last-row", "gap-in-future"])
def test_a_nullable_frame_reads_as_the_float_frame(series, road, gap):
    floats = series.copy()
    if gap is not None:
        floats.iloc[gap, 0] = np.nan
    expected = outcome(road, floats)
    whole = (floats * 100).round()
    for nullable, reference in [(floats.astype("Float64"), expected), (whole.astype("Int64"), outcome(road, whole))]:
        got = outcome(road, nullable)
        if isinstance(reference, tuple):
            assert got == reference
        else:
            np.testing.assert_array_equal(got, reference)
