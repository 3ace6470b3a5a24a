"""Native thread pools around the library's own fits: no more threads than the cores left per worker.

BLAS, OpenMP and torch start one thread per core in every process. Beside ``n_jobs`` workers that
do the same (or on a machine others share), a fit in the main process then runs many times more
threads than there are cores and spends its time switching between them. ``capped_threads(n_jobs)``
lowers every pool that is larger than ``cores // n_jobs`` (at least 1) for the duration of a block
and restores it afterwards; joblib's process workers already start with that share.
"""

from vornik_ts_libs._lazy import import_serially

import_serially("joblib", "threadpoolctl")

import contextlib
import contextvars
import math
import numbers
import sys

from joblib import cpu_count
from threadpoolctl import ThreadpoolController

__all__ = ["capped_threads", "threads_per_worker", "worker_count"]

# the limit of the innermost capped block, None outside any
_ACTIVE = contextvars.ContextVar("vornik_ts_libs_thread_limit", default=None)


def worker_count(n_jobs=None):
    """Workers that ``n_jobs`` asks for, counted as joblib does: None, 0 or 1 is one worker, -1 one
    per core, -2 all cores but one, and so on; a fractional count is cut to a whole one, as the
    model search reads it."""
    if n_jobs is None:
        return 1
    if not isinstance(n_jobs, numbers.Integral) and not (isinstance(n_jobs, numbers.Real) and math.isfinite(n_jobs)):
        raise ValueError(f"n_jobs must be a whole number of workers (None for one, -1 for one per core). "
                         f"Got {n_jobs!r} instead.")
    n_jobs = int(n_jobs) or 1
    return n_jobs if n_jobs > 0 else max(cpu_count() + 1 + n_jobs, 1)


def threads_per_worker(n_jobs=None):
    """Cores (those this process may run on) per worker of ``n_jobs``: ``cores // workers``, at least 1."""
    return max(cpu_count() // worker_count(n_jobs), 1)


@contextlib.contextmanager
def capped_threads(n_jobs=None):
    """Within the block, native thread pools hold at most ``threads_per_worker(n_jobs)`` threads.

    Without ``n_jobs`` the limit of an enclosing block applies (all cores when there is none);
    a nested block never raises the limit of the block around it. Pools that are already smaller
    stay as they are. torch is capped when it has been imported; code that imports it inside the
    block caps it by opening a block of its own. Yields the limit.
    """
    outer = _ACTIVE.get()
    if n_jobs is None and outer is not None:
        limit = outer
    else:
        limit = threads_per_worker(n_jobs)
        if outer is not None:
            limit = min(limit, outer)
    lowered = []
    torch = sys.modules.get("torch")
    torch_threads = None
    token = _ACTIVE.set(limit)
    try:
        for library in ThreadpoolController().lib_controllers:
            if library.num_threads > limit:
                lowered.append((library, library.num_threads))
                library.set_num_threads(limit)
        if torch is not None and torch.get_num_threads() > limit:
            torch_threads = torch.get_num_threads()
            torch.set_num_threads(limit)
        yield limit
    finally:
        if torch_threads is not None:
            torch.set_num_threads(torch_threads)
        for library, threads in reversed(lowered):
            library.set_num_threads(threads)
        _ACTIVE.reset(token)
