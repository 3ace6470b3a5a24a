import numpy as np
import pytest


def _windows(part, lags):
    view = np.lib.stride_tricks.sliding_window_view(part, lags, axis=0)
    return np.ascontiguousarray(view.transpose(0, 2, 1)).reshape(view.shape[0], -1)


@pytest.fixture
def as_windows():
    """The flattened windows of ``lags`` rows of a table of rows, row by row."""
    return _windows


@pytest.fixture
def shifted_sensors():
    """900 rows of two cycling sensors; the first sensor's level shifts in rows 700 to 759."""
    rng = np.random.default_rng(0)
    t = np.arange(900)
    rows = np.column_stack([np.sin(2 * np.pi * t / 40), np.sin(2 * np.pi * t / 40 + 1.0)]) + rng.normal(0, 0.05, (900, 2))
    rows[700:760, 0] += 0.6
    return rows


@pytest.fixture
def level_shift_margin(shifted_sensors):
    """A function of a reconstruction model and a look-back: the model, fitted on the windows of the first
    600 rows of ``shifted_sensors``, scores the windows of the next 300; the lowest score of a window
    wholly within the shift over the 99th percentile of the windows wholly outside it (above 1: every
    shifted window stands out)."""
    def margin(model, lags):
        scores = model.fit(_windows(shifted_sensors[:600], lags)).anomaly_score(_windows(shifted_sensors[600:], lags))
        first = np.arange(scores.size) + 600  # each new window's first row
        shifted = scores[(first >= 700) & (first + lags <= 760)]
        usual = scores[(first + lags <= 700) | (first >= 760)]
        return shifted.min() / np.quantile(usual, 0.99)

    return margin
