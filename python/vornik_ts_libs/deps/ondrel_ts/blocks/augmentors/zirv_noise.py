"""Noise block: impulse noise, large spikes on a few random steps of the feature columns."""
from vornik_ts_libs.deps.ondrel_ts.blocks.augmentors._base import Augmentor

__all__ = ["Noise"]


class Noise(Augmentor):
    """Adds spikes of +-``magnitude`` column standard deviations to a ``ratio`` share of the values."""

    def __init__(self, feature_columns=None, target_columns=None, seed=None, ratio=0.02, magnitude=3.0):
        self.feature_columns = feature_columns
        self.target_columns = target_columns
        self.seed = seed
        self.ratio = ratio
        self.magnitude = magnitude

    def _seed(self):
        return self.seed

    def _perturb(self, values, scales, rng):
        hit = rng.random(values.shape) < self.ratio
        signs = rng.choice([-1.0, 1.0], size=values.shape)
        return values + hit * signs * self.magnitude * scales
