"""Timing of the trend-stack forecaster against a plain numpy/pandas reading of the same recursions.

Workload: fit on a 50,000-point series, a 200-step forecast, and sliding 12-step predictions for
10,000 new rows. Both sides fit the same scikit-learn LinearRegression models; the reference builds
its frames with pandas and calls the models' predict once per forecast step, as straightforward
Python code would.

    python bench/bench_trend_stack.py [--repeat 5]
"""

import argparse
import time

import numpy as np
import pandas as pd
from sklearn.linear_model import LinearRegression

from vornik_ts_libs.deps.zirv.time_series.models.TrendStackForecaster import TrendStackForecaster

N_FIT = 50_000
N_NEW = 10_000
STEPS = 200
HORIZON = 12
LOOKBACK = 24


class PandasTrendStack:
    """Linear trend on the row number plus a LinearRegression of the last `lookback` trend residuals."""

    def __init__(self, lookback, pred_win):
        self.lookback = lookback
        self.pred_win = pred_win

    def fit(self, y):
        df = pd.DataFrame(y, columns=["Singal"])
        df["row_number"] = np.arange(len(df))
        df["time"] = df["row_number"].copy()
        self.maxT = df["time"].max()
        n = len(df)
        time_col = df["time"].values.reshape(-1, 1)
        self.trend_model = LinearRegression().fit(time_col, df["Singal"])
        df["Trend"] = self.trend_model.predict(time_col)
        df["Trend_Res"] = df["Singal"] - df["Trend"]
        self.trend_res_stdev = np.sqrt((1.0 / (n - 2)) * np.sum(df["Trend_Res"].values ** 2))
        self.X_col = ["Trend_Res"]
        for k in range(1, self.lookback):
            name = "Trend_Res_" + str(k)
            self.X_col.append(name)
            df[name] = df["Trend_Res"].shift(k)
        df["Trend_Res_y"] = df["Trend_Res"].shift(-1)
        tmp = df[self.X_col + ["Trend_Res_y"]].dropna().copy()
        if tmp.sum().sum() == 0.0:
            tmp[tmp == 0.0] = 1e-10
        small = tmp.abs() < 1e-10
        if small.values.sum() == tmp.size:
            tmp[small] = 1e-10
        features = tmp[self.X_col].values
        self.residual_model = LinearRegression().fit(features, tmp["Trend_Res_y"])
        ypred = self.residual_model.predict(features)
        m = len(tmp)
        self.res_res_stdev = np.sqrt((1.0 / (m - 2)) * np.sum((tmp["Trend_Res_y"].values - ypred) ** 2))
        self.predict_lookup = list(df[self.X_col].iloc[-1].values)
        self.X = df[["Singal"]].copy()
        return self

    def predict(self, pred_win):
        lags = list(self.predict_lookup)
        out = []
        for i in range(pred_win):
            r = self.residual_model.predict(np.array(lags).reshape(1, -1))
            t = self.trend_model.predict(np.array([[self.maxT + i + 1]]))
            out.append((r + t)[0])
            lags.pop()
            lags.insert(0, r[0])
        return np.array(out)

    def sliding(self, new, horizon):
        df = pd.DataFrame(np.concatenate([self.X["Singal"].values, np.ravel(new)]), columns=["Singal"])
        df["row_number"] = np.arange(len(df))
        df["time"] = df["row_number"]
        df["Trend"] = self.trend_model.predict(df["time"].values.reshape(-1, 1))
        df["Trend_Res"] = df["Singal"] - df["Trend"]
        for k in range(1, self.lookback):
            df["Trend_Res_" + str(k)] = df["Trend_Res"].shift(k)
        table = df.dropna().copy()
        table["pred_residual"] = self.residual_model.predict(table[self.X_col].values)
        table["pred_residual_1"] = table["pred_residual"].shift(1)
        table["predicted_y"] = table["pred_residual_1"] + table["Trend"]
        table["predicted_y_0"] = table["predicted_y"]
        table = table.dropna()
        cols = ["predicted_y_0"]
        for i in range(1, horizon):
            table["Singal"] = table["predicted_y"]
            table["time"] = table["time"] + 1
            table["Trend_Res"] = table["Singal"] - table["Trend"]
            table["pred_residual"] = self.residual_model.predict(table[self.X_col].values)
            table["Trend"] = self.trend_model.predict(table["time"].values.reshape(-1, 1))
            name = "predicted_y_" + str(i)
            table[name] = table["pred_residual"] + table["Trend"]
            table["predicted_y"] = table[name]
            cols.append(name)
            for k in range(self.lookback - 1, 1, -1):
                table["Trend_Res_" + str(k)] = table["Trend_Res_" + str(k - 1)]
            table["Trend_Res_1"] = table["Trend_Res"]
        n = len(new)
        if horizon == 1:
            return table["predicted_y_0"].values[-n:]
        return table[cols].values[-n : -(horizon - 1)]


def make_series(n, seed=0):
    rng = np.random.default_rng(seed)
    t = np.arange(n)
    return 10.0 + 0.001 * t + 2.0 * np.sin(2 * np.pi * t / 24) + 0.5 * np.sin(2 * np.pi * t / 168) + 0.3 * rng.standard_normal(n)


def run_native(y_fit, y_new):
    model = TrendStackForecaster(feature_columns=None, lookback_win=LOOKBACK, pred_win=STEPS)
    model.fit(y_fit)
    forecast = model.predict()
    sliding = model.update_multiple_observations(y_new.reshape(-1, 1), pred_horizon=HORIZON)
    return forecast, sliding


def run_reference(y_fit, y_new):
    model = PandasTrendStack(LOOKBACK, STEPS).fit(y_fit)
    return model.predict(STEPS), model.sliding(y_new, HORIZON)


def best_time(fn, repeat):
    times, result = [], None
    for _ in range(repeat):
        start = time.perf_counter()
        result = fn()
        times.append(time.perf_counter() - start)
    return min(times), result


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeat", type=int, default=5)
    args = parser.parse_args()
    y = make_series(N_FIT + N_NEW)
    y_fit, y_new = y[:N_FIT], y[N_FIT:]

    native_s, (nf, ns) = best_time(lambda: run_native(y_fit, y_new), args.repeat)
    reference_s, (rf, rs) = best_time(lambda: run_reference(y_fit, y_new), args.repeat)
    assert nf.shape == rf.shape and ns.shape == rs.shape
    print(f"workload: fit {N_FIT} points (look-back {LOOKBACK}), {STEPS}-step forecast, "
          f"{N_NEW}-row sliding prediction ({HORIZON} steps); best of {args.repeat}")
    print(f"max |difference|: forecast {np.max(np.abs(nf - rf)):.2e}, sliding {np.max(np.abs(ns - rs)):.2e}")
    print(f"native    {native_s * 1e3:9.1f} ms")
    print(f"reference {reference_s * 1e3:9.1f} ms")
    print(f"ratio     {reference_s / native_s:9.1f}x")


if __name__ == "__main__":
    main()
