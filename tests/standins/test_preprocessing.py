import numpy as np
import pytest
from sklearn.preprocessing import StandardScaler

from vornik_ts_libs.deps.zirv.preprocessing.transformer import DataStationarizer, DualTransformer, XYScaler
from vornik_ts_libs.deps.zirv.preprocessing.ts_column_transformer import TSColumnTransformer


@pytest.fixture
def series():
    return np.c_[np.arange(5.0), 2 * np.arange(5.0) + 10, np.full(5, 7.0)]


def test_xy_scaler_scales_selected_columns_and_inverts_targets(series):
    scaler = XYScaler(feature_columns=[0], target_columns=[1])
    assert isinstance(scaler, DualTransformer) and not hasattr(scaler, "fit_transform")
    Xs, ys = scaler.fit(series).transform(series)
    assert ys is None
    np.testing.assert_allclose(Xs[:, 0], Xs[:, 1])
    np.testing.assert_allclose(Xs[:, 2], 7.0)  # not selected: unchanged
    np.testing.assert_allclose(scaler.inverse_transform(Xs[:, [1]]), series[:, [1]])


def test_xy_scaler_with_separate_y(series):
    y = np.arange(5.0) * 3
    scaler = XYScaler().fit(series, y)
    _, ys = scaler.transform(series, y)
    np.testing.assert_allclose(ys.mean(), 0, atol=1e-12)
    np.testing.assert_allclose(scaler.inverse_transform(ys), y)


@pytest.mark.parametrize("X, y, refusal", [
    (np.zeros((0, 3)), None, "needs at least one row"),
    (np.arange(5.0), None, "must be a 2-D array"),
    (np.zeros((5, 2)), None, "Column index 2 is outside the 2 input columns"),
    (np.ones((5, 3)) * 100, ["a"] * 5, "could not convert"),
], ids=["no rows", "1-D", "columns", "text y"])
def test_xy_scaler_refused_refit_keeps_the_last_scaling(series, X, y, refusal):
    y_fitted = np.arange(5.0) * 3
    scaler = XYScaler(feature_columns=[0], target_columns=[2]).fit(series, y_fitted)
    before = scaler.transform(series, y_fitted)
    with pytest.raises((ValueError, IndexError), match=refusal):
        scaler.fit(X, y)
    for got, expected in zip(scaler.transform(series, y_fitted), before):
        np.testing.assert_array_equal(got, expected)


def test_ts_column_transformer_appends_outputs_last(series):
    step = TSColumnTransformer([("scaled", StandardScaler(), [0, 1])])
    out = step.fit_transform(series)
    assert out.shape == (5, 5)
    np.testing.assert_allclose(out[:, :3], series)
    np.testing.assert_allclose(out[:, 3], out[:, 4])
    dropped = TSColumnTransformer([("scaled", StandardScaler(), [0])], remainder="drop").fit_transform(series)
    assert dropped.shape == (5, 1)


def _stationarity_columns(n, seed):
    rng = np.random.default_rng(seed)
    steps = np.arange(n)
    noise = np.zeros(n)
    for row in range(1, n):  # autocorrelated sensor noise
        noise[row] = 0.6 * noise[row - 1] + rng.normal(0, 0.15)
    return {
        # smooth cycles: neighbouring rows differ little (lag-1 autocorrelation above 0.95), yet they
        # return to their level
        "machine cycle": np.sin(2 * np.pi * steps / 50) + noise,
        "daily cycle": 20 + 5 * np.sin(2 * np.pi * steps / 144) + rng.normal(0, 0.3, n),
        "noise-free cycle": np.sin(2 * np.pi * steps / 40),
        "random walk": np.cumsum(rng.normal(size=n)),
        # a trend under strong noise: its lag-1 autocorrelation is far below 0.95
        "noisy trend": 0.05 * steps + rng.normal(size=n),
        "noise-free trend": 3.0 + 0.5 * steps,
    }


@pytest.mark.parametrize("n", [300, 1500])
@pytest.mark.parametrize("seed", [0, 1, 2])
def test_stationarizer_differences_wandering_columns_only(n, seed):
    columns = _stationarity_columns(n, seed)
    X = np.column_stack(list(columns.values()))
    step = DataStationarizer().fit(X)
    wandering = [name for k, name in enumerate(columns) if k in step.difference_columns_]
    assert wandering == ["random walk", "noisy trend", "noise-free trend"]
    out = step.transform(X)
    assert out.shape == (n - 1, X.shape[1])
    np.testing.assert_array_equal(out[:, 0], X[1:, 0])
    np.testing.assert_allclose(out[:, 3], np.diff(X[:, 3]))


def test_stationarizer_keeps_stationary_data_whole():
    columns = _stationarity_columns(300, 0)
    X = np.column_stack([columns["machine cycle"], columns["daily cycle"], np.full(300, 4.0)])
    step = DataStationarizer(feature_columns=[0, 1, 2])
    np.testing.assert_array_equal(step.fit_transform(X), X)
    assert step.difference_columns_ == []
    # only the considered columns are tested
    walk = np.column_stack([X[:, 0], columns["random walk"]])
    assert DataStationarizer(feature_columns=[0]).fit(walk).difference_columns_ == []
