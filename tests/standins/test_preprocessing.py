import numpy as np
import pytest
from sklearn.preprocessing import StandardScaler

from vornik_ts_libs.deps.zirv.preprocessing.transformer import DualTransformer, XYScaler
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


def test_ts_column_transformer_appends_outputs_last(series):
    step = TSColumnTransformer([("scaled", StandardScaler(), [0, 1])])
    out = step.fit_transform(series)
    assert out.shape == (5, 5)
    np.testing.assert_allclose(out[:, :3], series)
    np.testing.assert_allclose(out[:, 3], out[:, 4])
    dropped = TSColumnTransformer([("scaled", StandardScaler(), [0])], remainder="drop").fit_transform(series)
    assert dropped.shape == (5, 1)
