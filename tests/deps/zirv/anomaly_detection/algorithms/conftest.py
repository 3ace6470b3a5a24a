import numpy as np
import pytest


@pytest.fixture
def level_shift_margin():
    """A function of a reconstruction model and a look-back: the model, fitted on the windows of the first
    600 rows of two cycling sensors, scores the windows of the next 300, where one sensor's level shifts
    for 60 rows; the lowest score of a window wholly within the shift over the 99th percentile of the
    windows wholly outside it (above 1: every shifted window stands out)."""
    rng = np.random.default_rng(0)
    t = np.arange(900)
    rows = np.column_stack([np.sin(2 * np.pi * t / 40), np.sin(2 * np.pi * t / 40 + 1.0)]) + rng.normal(0, 0.05, (900, 2))
    rows[700:760, 0] += 0.6

    def margin(model, lags):
        def windows(part):
            view = np.lib.stride_tricks.sliding_window_view(part, lags, axis=0)
            return np.ascontiguousarray(view.transpose(0, 2, 1)).reshape(view.shape[0], -1)

        scores = model.fit(windows(rows[:600])).anomaly_score(windows(rows[600:]))
        first = np.arange(scores.size) + 600  # each new window's first row
        shifted = scores[(first >= 700) & (first + lags <= 760)]
        usual = scores[(first + lags <= 700) | (first >= 760)]
        return shifted.min() / np.quantile(usual, 0.99)

    return margin
