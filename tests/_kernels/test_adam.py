"""The dense autoencoder's optimiser step: scikit-learn's numpy expressions, bit for bit, in one pass."""
import re

import numpy as np
import pytest

from vornik_ts_libs._kernels.adam import update_params

SETTINGS = dict(beta_1=0.9, beta_2=0.999, epsilon=1e-8)


def numpy_step(param, grad, m, v, rate, alpha, batch, weights):
    """The network's step as scikit-learn writes it (its gradient finishing and AdamOptimizer)."""
    if weights:
        grad = grad + alpha * param
        grad /= batch
    m = SETTINGS["beta_1"] * m + (1 - SETTINGS["beta_1"]) * grad
    v = SETTINGS["beta_2"] * v + (1 - SETTINGS["beta_2"]) * (grad ** 2)
    return param + -rate * m / (np.sqrt(v) + SETTINGS["epsilon"]), m, v


@pytest.mark.parametrize("weights", [True, False], ids=["weights", "intercepts"])
def test_step_is_the_numpy_expressions_bit_for_bit(weights):
    rng = np.random.default_rng(5)
    param = rng.normal(size=(301, 7))
    # zero moments (the first step), tiny and huge gradients
    grad = rng.normal(size=param.shape) * 10.0 ** rng.integers(-12, 12, size=param.shape)
    m, v = rng.normal(size=param.shape), rng.random(param.shape)
    m[:5], v[:5] = 0.0, 0.0
    want = numpy_step(param, grad, m, v, rate=np.float64(0.00123), alpha=1e-4, batch=200, weights=weights)
    param, m, v = param.copy(), m.copy(), v.copy()
    update_params(param, grad.copy(), m, v, np.float64(0.00123), alpha=1e-4, batch=200, weights_gradient=weights,
                  **SETTINGS)
    for have, expected in zip((param, m, v), want):
        np.testing.assert_array_equal(have, expected)


def test_step_refuses_arrays_it_cannot_update_in_place():
    param, other = np.zeros(4), np.zeros(4)
    with pytest.raises(ValueError, match=re.escape("The 'm' argument must hold as many values as 'param' (4). Got 3")):
        update_params(param, other, np.zeros(3), other, 0.1, **SETTINGS)
    with pytest.raises(ValueError, match="The 'v' argument must be a writable C-contiguous float64 array"):
        update_params(param, other, other.copy(), np.zeros((4, 2))[:, 0], 0.1, **SETTINGS)
    with pytest.raises(TypeError, match="The 'grad' argument must be a float64 numpy array"):
        update_params(param, [0.0] * 4, other, other.copy(), 0.1, **SETTINGS)
