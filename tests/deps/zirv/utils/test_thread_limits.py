"""Native thread pools capped around fits: cores per worker, nested blocks, restoration."""
import re

import numpy as np
import pytest
import torch
from threadpoolctl import threadpool_info, threadpool_limits

from vornik_ts_libs.deps.zirv.utils import thread_limits
from vornik_ts_libs.deps.zirv.utils.thread_limits import capped_threads, threads_per_worker, worker_count


def blas_threads():
    return max(pool["num_threads"] for pool in threadpool_info())


@pytest.fixture
def eight_cores(monkeypatch):
    monkeypatch.setattr(thread_limits, "cpu_count", lambda: 8)


@pytest.fixture
def torch_threads():
    """Sets torch's pool for the test (the suite runs it on one thread) and puts it back."""
    before = torch.get_num_threads()
    yield torch.set_num_threads
    torch.set_num_threads(before)


@pytest.mark.parametrize("n_jobs, workers, threads", [
    (None, 1, 8), (0, 1, 8), (1, 1, 8), (3, 3, 2), (4, 4, 2), (8, 8, 1), (16, 16, 1), (-1, 8, 1), (-5, 4, 2),
    (-8, 1, 8), (-20, 1, 8), (np.int64(2), 2, 4), (2.7, 2, 4), (True, 1, 8)])
def test_workers_share_the_cores(eight_cores, n_jobs, workers, threads):
    # a fractional count is cut as the model search cuts it
    assert (worker_count(n_jobs), threads_per_worker(n_jobs)) == (workers, threads)


@pytest.mark.parametrize("n_jobs", ["4", float("nan"), float("inf"), [2]])
def test_worker_count_refuses_what_is_no_number(n_jobs):
    text = f"n_jobs must be a whole number of workers (None for one, -1 for one per core). Got {n_jobs!r} instead."
    with pytest.raises(ValueError, match=re.escape(text)):
        worker_count(n_jobs)


def test_cap_lowers_blas_and_torch_and_restores_them(eight_cores, torch_threads):
    with threadpool_limits(4):
        if blas_threads() < 4:
            pytest.skip("the BLAS library of this environment holds fewer than four threads")
        torch_threads(4)
        with capped_threads(4) as limit:
            assert limit == 2
            assert blas_threads() == 2 and torch.get_num_threads() == 2
        assert blas_threads() == 4 and torch.get_num_threads() == 4
        with pytest.raises(RuntimeError, match="inside"):
            with capped_threads(8):
                assert blas_threads() == 1 and torch.get_num_threads() == 1
                raise RuntimeError("inside")
        assert blas_threads() == 4 and torch.get_num_threads() == 4


def test_cap_never_raises_a_pool(eight_cores, torch_threads):
    torch_threads(1)
    with threadpool_limits(1), capped_threads(2):
        assert blas_threads() == 1 and torch.get_num_threads() == 1


def test_nested_blocks_keep_the_tighter_limit(eight_cores):
    with capped_threads(4) as outer:
        with capped_threads() as inherited, capped_threads(1) as own:
            assert (outer, inherited, own) == (2, 2, 2)
        with capped_threads(8) as tighter:
            assert tighter == 1
    with capped_threads() as alone:
        assert alone == 8


def test_torch_started_inside_a_capped_block_is_capped_by_the_autoencoder(eight_cores, torch_threads, monkeypatch):
    from vornik_ts_libs.deps.zirv.anomaly_detection.algorithms.conv_autoencoder import ConvAutoencoder

    seen = []
    seed = torch.manual_seed
    monkeypatch.setattr(torch, "manual_seed", lambda value: (seen.append(torch.get_num_threads()), seed(value))[1])
    windows = np.random.default_rng(0).normal(size=(40, 6))
    with capped_threads(4):
        torch_threads(4)  # as torch starts when first imported within the block: one thread per core
        model = ConvAutoencoder(epochs=1).fit(windows)
        assert torch.get_num_threads() == 4
    assert seen == [2] and model.anomaly_score(windows).shape == (40,)
