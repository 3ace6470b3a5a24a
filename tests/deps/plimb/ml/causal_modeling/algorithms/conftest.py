import numpy as np
import pandas as pd
import pytest


def _planted(rows, seed, weight, noise):
    """Columns a, b, c of unit noise where b also follows a with lag 1: b(t) = weight * a(t-1) + noise."""
    rng = np.random.default_rng(seed)
    a, c = rng.normal(size=rows), rng.normal(size=rows)
    b = np.zeros(rows)
    b[1:] = weight * a[:-1] + noise * rng.normal(size=rows - 1)
    return pd.DataFrame({"a": a, "b": b, "c": c})


@pytest.fixture(scope="session")
def planted():
    return _planted
