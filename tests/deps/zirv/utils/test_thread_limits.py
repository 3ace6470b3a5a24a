"""Native thread pools capped around fits: cores per worker, nested blocks, restoration."""
import re

import numpy as np
import pytest
import torch
from threadpoolctl import threadpool_info, threadpool_limits

from vornik_ts_libs.deps.zirv.utils import thread_limits
from vornik_ts_libs.deps.zirv.utils.thread_limits import capped_threads, threads_per_worker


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


@pytest.mark.parametrize("n_jobs, threads", [(None, 8), (0, 8), (1, 8), (3, 2), (4, 2), (8, 1), (16, 1),
                                             (-1, 1), (-5, 2), (-8, 8), (-20, 8), (np.int64(2), 4)])
def test_threads_per_worker_share_the_cores(eight_cores, n_jobs, threads):
    assert threads_per_worker(n_jobs) == threads


@pytest.mark.parametrize("n_jobs", ["4", 2.0, True])
def test_threads_per_worker_refuses_what_is_no_worker_count(n_jobs):
    text = f"n_jobs must be a whole number of workers (None for one, -1 for one per core). Got {n_jobs!r} instead."
    with pytest.raises(ValueError, match=re.escape(text)):
        threads_per_worker(n_jobs)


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
