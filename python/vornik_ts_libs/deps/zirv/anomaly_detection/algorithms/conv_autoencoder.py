"""Convolutional reconstruction model over windows of a series (PyTorch)."""
from vornik_ts_libs._lazy import import_serially

import_serially("numpy", "sklearn.base", "sklearn.utils.validation")

import numpy as np
from sklearn.base import BaseEstimator, OutlierMixin
from sklearn.utils.validation import check_array, check_is_fitted

from vornik_ts_libs.deps.zirv.anomaly_detection.algorithms._training_budget import training_passes
from vornik_ts_libs.deps.zirv.utils.thread_limits import capped_threads

__all__ = ["ConvAutoencoder"]

KERNEL = 3
# Windows a batch of the fit holds.
BATCH = 256
# Epochs of a fit by default: DEFAULT_EPOCHS, or more, up to MAX_EPOCHS, until the fit has read
# FIT_WINDOWS_PER_ROW windows for each row of a window. A batch is a number of windows, whatever their
# width, so few windows make few updates an epoch: after forty epochs over 600 windows of 8 rows the
# network still rebuilds a level shift about as closely as a usual window, and sets it apart after
# eighty or so. The two rows at either end of a window, which fewer code positions rebuild, are learnt
# last, and the wider the window the smaller their share of the loss: after forty epochs over windows
# of 30 rows they still keep half the error of their mean, the middle rows a hundredth. Where every
# row trains, more epochs over 1500 windows of 8 rows learn the faults among them.
DEFAULT_EPOCHS = 40
MAX_EPOCHS = 160
FIT_WINDOWS_PER_ROW = 6_250


class ConvAutoencoder(OutlierMixin, BaseEstimator):
    """1-D convolutional autoencoder over windows of ``n_channels`` columns.

    Two convolutions of kernel 3 (no padding) encode a window, two transposed ones decode it; a
    window's error is its mean absolute reconstruction error. The encoder needs windows of at least
    five rows: a shorter look-back is refused when fitting.

    Windows arrive flattened row by row (each row ``n_channels`` values).

    Parameters
    ----------
    n_channels : int, default 1
        Columns of each row of a window.
    epochs : int, default None
        Passes over the training windows; None: 40, or for few or wide windows as many more (up to 160)
        as reading 6250 windows per row of a window takes.
    learning_rate : float, default 0.01
    random_state : int, default 42
    """

    def __init__(self, n_channels=1, epochs=None, learning_rate=0.01, random_state=42):
        self.n_channels = n_channels
        self.epochs = epochs
        self.learning_rate = learning_rate
        self.random_state = random_state

    def _as_sequences(self, X):
        import_serially("torch")
        import torch

        X = check_array(X)
        rows = X.shape[1] // max(int(self.n_channels), 1)
        if rows * int(self.n_channels) != X.shape[1]:
            raise ValueError(f"Windows of width {X.shape[1]} do not split into {self.n_channels} channels.")
        Z = (X - self.center_) / self.scale_
        return torch.tensor(Z.reshape(X.shape[0], rows, int(self.n_channels)).transpose(0, 2, 1),
                            dtype=torch.float32)

    def fit(self, X, y=None):
        import_serially("torch")
        import torch
        from torch import nn

        X = check_array(X)
        rows = X.shape[1] // max(int(self.n_channels), 1)
        if rows < 2 * (KERNEL - 1) + 1:
            raise ValueError(f"The convolutional autoencoder needs windows of at least {2 * (KERNEL - 1) + 1} rows "
                             f"(lookback_win); got windows of {rows} rows.")
        self.center_ = X.mean(axis=0)
        self.scale_ = np.where(X.std(axis=0) > 0, X.std(axis=0), 1.0)
        # torch is imported here, after any cap around this fit: the cap of its own reaches it
        with capped_threads():
            torch.manual_seed(self.random_state)
            c = int(self.n_channels)
            self.network_ = nn.Sequential(
                nn.Conv1d(c, 8, KERNEL), nn.ReLU(), nn.Conv1d(8, 4, KERNEL), nn.ReLU(),
                nn.ConvTranspose1d(4, 8, KERNEL), nn.ReLU(), nn.ConvTranspose1d(8, c, KERNEL))
            data = self._as_sequences(X)
            optimiser = torch.optim.Adam(self.network_.parameters(), lr=self.learning_rate)
            generator = torch.Generator().manual_seed(self.random_state)
            epochs = int(self.epochs) if self.epochs is not None else \
                training_passes(DEFAULT_EPOCHS, MAX_EPOCHS, FIT_WINDOWS_PER_ROW * data.shape[2], data.shape[0])
            for _ in range(epochs):
                for batch in torch.randperm(data.shape[0], generator=generator).split(BATCH):
                    optimiser.zero_grad()
                    loss = nn.functional.mse_loss(self.network_(data[batch]), data[batch])
                    loss.backward()
                    optimiser.step()
            with torch.no_grad():
                # each channel's usual squared reconstruction error, which ``position_errors`` reads against
                self.error_scale_ = (self.network_(data) - data).square().mean(dim=(0, 2)).numpy().astype(float)
        self.n_features_in_ = X.shape[1]
        return self

    def _reconstruction_errors(self, X):
        """(windows, channels, rows) reconstruction errors of the windows (standardised units)."""
        import_serially("torch")
        import torch

        check_is_fitted(self, "network_")
        data = self._as_sequences(X)
        with capped_threads(), torch.no_grad():
            return self.network_(data) - data

    def anomaly_score(self, X):
        return self._reconstruction_errors(X).abs().mean(dim=(1, 2)).numpy().astype(float)

    def position_errors(self, X, rows):
        """(windows, rows) reconstruction error of each row of each window: the largest squared error among
        its channels, each in units of that channel's usual one on the training windows."""
        squared = self._reconstruction_errors(X).square().numpy().astype(float)
        usual = self.error_scale_
        errors = (squared / np.where(usual > 0, usual, 1.0)[:, None]).max(axis=1)
        if errors.shape[1] != rows:
            raise ValueError(f"Windows of {errors.shape[1]} rows were given; {rows} rows were expected.")
        return errors
