"""Jitter block: small Gaussian noise on every value of the feature columns."""
from vornik_ts_libs.deps.ondrel_ts.blocks.augmentors._base import Augmentor

__all__ = ["Jitter"]


class Jitter(Augmentor):
    """Adds Gaussian noise of ``sigma`` column standard deviations to every feature value."""

    def __init__(self, feature_columns=None, target_columns=None, random_state=None, sigma=0.05):
        self.feature_columns = feature_columns
        self.target_columns = target_columns
        self.random_state = random_state
        self.sigma = sigma

    def _seed(self):
        return self.random_state

    def _perturb(self, values, scales, rng):
        return values + rng.normal(0.0, 1.0, values.shape) * self.sigma * scales
