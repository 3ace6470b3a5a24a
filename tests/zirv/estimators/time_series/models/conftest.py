import importlib

import numpy as np
import pytest
from sklearn.linear_model import LinearRegression

from vornik_ts_libs.zirv.estimators.regression.auto_ensemble_regressor import EnsembleRegressor

MODULE = "vornik_ts_libs.zirv.estimators.time_series.models.zirv_estimators"


@pytest.fixture
def ze():
    return importlib.import_module(MODULE)


@pytest.fixture
def tst():
    return importlib.import_module("vornik_ts_libs.zirv.transformers.preprocessing.ts_transformer")


@pytest.fixture
def message():
    from vornik_ts_libs.utils.messages.messages import Messages

    def text(message_id, *args):
        return Messages.get_message(*args, message_id=message_id)

    return text


@pytest.fixture
def series():
    """80 rows, 3 positive columns: two noisy random walks and a driver column."""
    rng = np.random.default_rng(7)
    base = np.cumsum(rng.normal(size=(80, 3)), axis=0) + 40.0
    base[:, 2] = 10 + 3 * np.sin(np.arange(80) / 4.0)
    return base


def _flatten_windows(A, features, targets, M, p, look_ahead=()):
    """Windowed rows built by hand: history of each feature, future look-ahead values -> future targets."""
    n = A.shape[0] - M - p + 1
    X = np.array([np.concatenate([A[c:c + M, f] for f in features] + [A[c + M:c + M + p, la] for la in look_ahead])
                  for c in range(n)])
    y = np.array([A[c + M:c + M + p][:, targets].ravel() for c in range(n)])
    return X, y


@pytest.fixture
def flatten_windows():
    return _flatten_windows


@pytest.fixture
def manual_forecast():
    """Fit LinearRegression on hand-built windows and forecast the window after the last M rows."""

    def forecast(A, features, targets, M, p=1, look_ahead=(), future=None):
        Xw, yw = _flatten_windows(A, features, targets, M, p, look_ahead)
        model = LinearRegression().fit(Xw, yw)
        parts = [A[-M:, f] for f in features]
        if look_ahead:
            parts += [np.asarray(future, dtype=float).reshape(p, -1)[:, i] for i in range(len(look_ahead))]
        return model.predict(np.concatenate(parts)[None, :]).reshape(-1, len(targets)), model

    return forecast


@pytest.fixture
def make_flatten(ze, tst):
    """A ZIRVTimeSeriesEstimator over Flatten and LinearRegression with matching column settings."""

    def make(features=(0,), targets=(0,), lookback=3, pred_win=1, look_ahead=None, final=None, **kw):
        features, targets = list(features), list(targets)
        flat = tst.Flatten(feature_col_index=features, target_col_index=targets, lookback_win=lookback,
                           pred_win=pred_win, look_ahead_fcol_index=[] if look_ahead is None else list(look_ahead))
        steps = [("flatten", flat), ("model", LinearRegression() if final is None else final)]
        return ze.ZIRVTimeSeriesEstimator(steps, features, targets, look_ahead_fcolumns=look_ahead,
                                          lookback_win=lookback, pred_win=pred_win, **kw)

    return make


class BandRegressor(EnsembleRegressor):
    """Linear predictions inside a band of +-1: an ensemble final estimator that gives intervals at once."""

    def __init__(self):
        pass

    def fit(self, X, y):
        self.model_ = LinearRegression().fit(X, y)
        return self

    def predict(self, X):
        return self.model_.predict(X)

    def predict_proba(self, X):
        centre = self.model_.predict(X)
        return np.stack([centre - 1, centre + 1], axis=-1)


@pytest.fixture
def band():
    """A new BandRegressor."""
    return BandRegressor()
