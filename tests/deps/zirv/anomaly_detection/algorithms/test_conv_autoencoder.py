"""The convolutional reconstruction model's training budget."""
import numpy as np
import pytest

from vornik_ts_libs.deps.zirv.anomaly_detection.algorithms.conv_autoencoder import ConvAutoencoder


def test_a_short_series_trains_until_a_level_shift_stands_out(level_shift_margin):
    # 600 rows in windows of 16 rows: three batches an epoch, so forty epochs rebuild a shifted window
    # about as closely as a usual one
    assert level_shift_margin(ConvAutoencoder(n_channels=2), 16) > 1


def test_wide_windows_train_until_their_end_rows_are_rebuilt(shifted_sensors, as_windows):
    # the two rows at either end of a window of 30 rows carry little of the loss: forty epochs leave
    # them rebuilt some fifty times worse than the middle rows
    model = ConvAutoencoder(n_channels=2).fit(as_windows(shifted_sensors[:600], 30))
    errors = model.position_errors(as_windows(shifted_sensors[600:700], 30), 30).mean(axis=0)
    assert errors[[0, 1, -2, -1]].mean() < 12 * errors[4:-4].mean()


@pytest.mark.parametrize("windows, epochs, updates", [
    (2000, None, 40 * 8),  # many narrow windows make enough updates; more would learn the rows' faults
    (300, 7, 7 * 2),  # given epochs are as many as given, however few the windows
])
def test_epochs_trained(windows, epochs, updates):
    from torch.optim.optimizer import register_optimizer_step_post_hook

    steps = []
    hook = register_optimizer_step_post_hook(lambda *args: steps.append(1))
    try:
        ConvAutoencoder(n_channels=2, epochs=epochs).fit(np.random.default_rng(3).normal(size=(windows, 12)))
    finally:
        hook.remove()
    assert len(steps) == updates
