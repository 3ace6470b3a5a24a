import importlib.util
import pathlib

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


def _var_system(n_vars, rows, seed, parents=2, lags=1):
    """A stable vector autoregression: every variable follows its own past and `parents` others, each
    link at a lag drawn from 1 .. lags, plus unit noise. Columns v0, v1, ..."""
    return _var_system_and_links(n_vars, rows, seed, parents, lags)[0]


def _var_system_and_links(n_vars, rows, seed, parents=2, lags=1):
    """The frame of _var_system and its links: an N x N matrix, 1 where the row's variable follows the
    column's at some lag."""
    rng = np.random.default_rng(seed)
    coef = np.zeros((lags, n_vars, n_vars))
    coef[0][np.diag_indices(n_vars)] = rng.uniform(0.2, 0.5, n_vars)
    for i in range(n_vars):
        for j in rng.choice(np.delete(np.arange(n_vars), i), size=min(parents, n_vars - 1), replace=False):
            coef[rng.integers(lags), i, j] = rng.choice([-1.0, 1.0]) * rng.uniform(0.2, 0.4)
    companion = np.zeros((lags * n_vars, lags * n_vars))
    companion[:n_vars] = np.hstack(coef)
    companion[n_vars:, :-n_vars] = np.eye((lags - 1) * n_vars)
    radius = np.max(np.abs(np.linalg.eigvals(companion)))
    if radius > 0.9:
        coef *= 0.9 / radius
    burn = 100
    x = np.zeros((rows + burn, n_vars))
    noise = rng.normal(size=x.shape)
    for t in range(lags, len(x)):
        x[t] = sum(coef[l] @ x[t - 1 - l] for l in range(lags)) + noise[t]
    links = (coef != 0).any(axis=0).astype(int)
    return pd.DataFrame(x[burn:], columns=[f"v{i}" for i in range(n_vars)]), links


@pytest.fixture(scope="session")
def var_system():
    return _var_system


def _load_beside(name):
    """A helper module of this folder, loaded by its path (test folders are not packages)."""
    module_spec = importlib.util.spec_from_file_location(name, pathlib.Path(__file__).with_name(name + ".py"))
    module = importlib.util.module_from_spec(module_spec)
    module_spec.loader.exec_module(module)
    return module


_readings = _load_beside("csel_readings")


@pytest.fixture(scope="session")
def reference_selector():
    """The parent selector as it was before selectors shared phase-1 work."""
    return _load_beside("csel_reference").ReferenceSelector


@pytest.fixture
def counting_test():
    return _readings.CountingTest


@pytest.fixture(scope="session")
def numpy_parcorr_test():
    return _readings.NumpyParCorrTest
