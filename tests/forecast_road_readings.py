"""Forecasts of the main road (arrays in, the documented call of each forecaster) on the bundled load
sample. ``forecast_road_readings.json`` holds the same forecasts as the released build computed them;
tests/test_forecast_main_road.py recomputes them and compares, so that mends of the other roads (frames,
pipelines, intervals, sliding modes) leave these numbers where they were.

Run this file to print the current forecasts as JSON."""
import json
import pathlib

import numpy as np
import pandas as pd
from sklearn.linear_model import LinearRegression

READINGS = pathlib.Path(__file__).resolve().with_name("forecast_road_readings.json")
SAMPLE = pathlib.Path(__file__).resolve().parents[1] / "examples" / "data" / "load.csv"
LOOKBACK = 8


def load_sample(rows=240):
    """temperature (driver) and load (target), the first `rows` hours."""
    return pd.read_csv(SAMPLE)[["temperature", "load"]].to_numpy(dtype=float)[:rows]


def _windowed(A, scheme=None, look_ahead=None, **kw):
    from vornik_ts_libs.zirv.estimators.time_series.models.zirv_estimators import ZIRVTimeSeriesEstimator
    from vornik_ts_libs.zirv.transformers.preprocessing.ts_transformer import Flatten

    flat = Flatten(feature_col_index=[0, 1], target_col_index=[1], lookback_win=LOOKBACK,
                   look_ahead_fcol_index=look_ahead or [])
    est = ZIRVTimeSeriesEstimator([("flatten", flat), ("lr", LinearRegression())], [0, 1], [1],
                                  look_ahead_fcolumns=look_ahead, lookback_win=LOOKBACK,
                                  data_transformation_scheme=scheme, **kw)
    return est.fit(A)


def main_road_forecasts():
    from vornik_ts_libs.deps.zirv.preprocessing.ts_transformer import Flatten as DepsFlatten
    from vornik_ts_libs.deps.zirv.time_series.models.TrendStackForecaster import TrendStackForecaster
    from vornik_ts_libs.deps.zirv.time_series.pipeline._forecaster import Forecaster

    A = load_sample()
    fit_rows, tail = A[:-24], A[-24:]
    out = {}
    for scheme in (None, "log", "sqrt", "auto"):
        est = _windowed(fit_rows, scheme)
        out[f"windowed/{scheme}/forecast"] = est.predict(fit_rows[-LOOKBACK:])
    for scheme in (None, "log", "mean_substraction", "mean_division"):
        est = _windowed(fit_rows, scheme)
        out[f"windowed/{scheme}/sliding"] = est.predict(tail, prediction_type="sliding")
    # The recursive strategy forecasts only targets and look-ahead columns: load, driven by temperature.
    rec = _windowed(fit_rows, None, look_ahead=[0], multistep_prediction_strategy="recursive",
                    multistep_prediction_win=4)
    out["windowed/recursive/forecast"] = rec.predict(fit_rows[-LOOKBACK:], supporting_features=tail[:4, [0]])
    out["windowed/recursive/multi_step_sliding"] = rec.predict_multi_step_sliding_window(tail)
    la = _windowed(fit_rows, "log", look_ahead=[0])
    out["windowed/look_ahead/forecast"] = la.predict(fit_rows[-LOOKBACK:], supporting_features=tail[:1, [0]])

    flat = DepsFlatten(feature_col_index=[1], target_col_index=[1], look_ahead_fcol_index=[0])
    f = Forecaster([("window", flat), ("lr", LinearRegression())], feature_columns=[0, 1], target_columns=[1],
                   lookback_win=LOOKBACK, pred_win=3, look_ahead_columns=[0]).fit(fit_rows)
    out["forecaster/look_ahead/forecast"] = f.predict(fit_rows, supporting_features=tail[:3, [0]])
    out["forecaster/look_ahead/sliding"] = f.predict(tail, prediction_type="sliding")

    uni = TrendStackForecaster(feature_columns=[0], target_columns=[0], lookback_win=6, pred_win=6)
    uni.fit(fit_rows[:, [1]])
    out["trend_stack/univariate/forecast"] = uni.predict()
    out["trend_stack/univariate/interval"] = uni.predict_interval()
    out["trend_stack/univariate/multi_step_sliding"] = uni.predict_multi_step_sliding_window(tail[:, [1]], 6)
    exo = TrendStackForecaster(feature_columns=[0, 1], target_columns=[1], lookback_win=6, pred_win=6)
    exo.fit(fit_rows)
    out["trend_stack/exogenous/forecast"] = exo.predict(supporting_features=tail[:6, [0]])
    out["trend_stack/exogenous/interval"] = exo.predict_interval(supporting_features=tail[:6, [0]])
    return {name: np.asarray(value, dtype=float) for name, value in out.items()}


def stored_readings():
    return {name: np.array(value, dtype=float) for name, value in json.loads(READINGS.read_text()).items()}


if __name__ == "__main__":
    readings = {name: value.tolist() for name, value in main_road_forecasts().items()}
    print(json.dumps(readings, indent=1))
