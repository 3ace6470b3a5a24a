"""Suite-wide options: the TensorFlow marker, the requirements file the environment was made from, and
native thread pools of one thread."""

import functools
import importlib.util
import os
import subprocess
import sys
import textwrap
import warnings

import numpy as np
import pytest
import threadpoolctl

# The suite shares a loaded machine: a native pool of one thread per core (torch's, BLAS's, OpenMP's)
# only makes its small computations wait for one another, and its threads spin against whatever else
# runs on those cores. Tests run every pool on one thread, in this process and, through the
# environment, in the interpreters they start (a test that sets a count keeps it).
for _variable in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ.setdefault(_variable, "1")
_one_native_thread = threadpoolctl.threadpool_limits(1)
if importlib.util.find_spec("torch") is not None:
    import torch

    torch.set_num_threads(1)

# Every library a `needs_tf` test may import. tflearn is not imported into this process: importing it
# switches TensorFlow to its v1 (graph) behaviour for the whole interpreter.
TF_STACK = ("tensorflow", "keras", "tflearn")


def pytest_addoption(parser):
    parser.addoption(
        "--requirements",
        default="requirements.txt",
        help="requirements file the environment was installed from, relative to the repository root: "
        "requirements.txt (the pinned set, default) or requirements-current.txt (current releases). "
        "Give it as --requirements=FILE. tests/test_dependencies.py checks the installed versions "
        "against it",
    )


@functools.lru_cache(maxsize=None)
def tf_stack_missing():
    """Why the TensorFlow stack cannot be used here, or None when all of it imports."""
    absent = [name for name in TF_STACK if importlib.util.find_spec(name) is None]
    if absent:
        return f"{', '.join(absent)} not installed"
    env = dict(os.environ, TF_CPP_MIN_LOG_LEVEL="3", PYTHONWARNINGS="ignore")
    probe = subprocess.run(
        [sys.executable, "-c", "import " + ", ".join(TF_STACK)],
        capture_output=True, text=True, timeout=300, env=env,
    )
    if probe.returncode != 0:
        last = (probe.stderr.strip().splitlines() or [f"exit {probe.returncode}"])[-1]
        return f"importing {', '.join(TF_STACK)} fails: {last}"
    return None


def pytest_collection_modifyitems(config, items):
    tf_items = [item for item in items if item.get_closest_marker("needs_tf")]
    if not tf_items:
        return
    missing = tf_stack_missing()
    if missing is None:
        return
    skip = pytest.mark.skip(reason=f"needs the TensorFlow / TFLearn stack: {missing}")
    for item in tf_items:
        item.add_marker(skip)


# Where our code gives numpy's, pandas' or scikit-learn's error or warning, the test asks the
# installed library what it says on the same input: releases word these differently.


@pytest.fixture
def raised():
    """raised(fn, *args): the exception type and text that fn(*args) raises."""

    def run(fn, *args, **kwargs):
        with pytest.raises(Exception) as info:
            fn(*args, **kwargs)
        return info.type, str(info.value)

    return run


@pytest.fixture
def threads_at_once():
    """threads_at_once(setup, call, after): the output of a fresh interpreter that runs `setup`, then the
    expression `call` in four threads started together (their values in `results`), then `after`. A
    hang fails the test at the timeout instead of stalling the run."""

    def run(setup, call, after, count=4, timeout=120):
        threads = textwrap.dedent(f"""
            import threading
            barrier = threading.Barrier({count})
            results = []
            def run():
                barrier.wait()
                results.append({call})
            threads = [threading.Thread(target=run) for _ in range({count})]
            for thread in threads:
                thread.start()
            for thread in threads:
                thread.join()
        """)
        script = textwrap.dedent(setup) + threads + textwrap.dedent(after)
        result = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=timeout)
        assert result.returncode == 0, result.stderr[-2000:]
        return result.stdout

    return run


@pytest.fixture
def uncached():
    """Clears the cache of each function it is given (functools.lru_cache), now and when the test ends."""
    given = []

    def clear(function):
        function.cache_clear()
        given.append(function)

    yield clear
    for function in given:
        function.cache_clear()


@pytest.fixture
def warned():
    """warned(fn, *args): the (category, text) of each warning fn(*args) gives, in order."""

    def run(fn, *args, **kwargs):
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            fn(*args, **kwargs)
        return [(w.category, str(w.message)) for w in caught]

    return run


@pytest.fixture(scope="session")
def spark():
    """One local Spark session (two worker threads) for the whole test run; searches in a
    "spark_node_*" mode find it as the active session."""
    from pyspark.sql import SparkSession

    # workers must run this interpreter, which has the package and the test environment's libraries
    os.environ.setdefault("PYSPARK_PYTHON", sys.executable)
    session = (SparkSession.builder.master("local[2]").appName("vornik_ts_libs tests")
               .config("spark.ui.enabled", "false").config("spark.ui.showConsoleProgress", "false")
               .config("spark.driver.bindAddress", "127.0.0.1").config("spark.driver.host", "127.0.0.1")
               .getOrCreate())
    session.sparkContext.setLogLevel("ERROR")
    yield session
    session.stop()


@pytest.fixture
def macro():
    """90 quarters of a macro-like series: column 0 output (the target), columns 1 and 2 consumption and
    investment, which drive output in the same quarter and whose future values a forecast is given."""
    rng = np.random.default_rng(11)
    n = 90
    consumption = 9000 + np.cumsum(rng.normal(40, 25, n))
    investment = 1800 + 150 * np.sin(np.arange(n) / 3) + rng.normal(0, 20, n)
    output = np.empty(n)
    output[0] = 13000
    for t in range(1, n):
        output[t] = 0.25 * output[t - 1] + 0.9 * consumption[t] + 1.1 * investment[t] + rng.normal(0, 15)
    return np.column_stack([output, consumption, investment])


@pytest.fixture
def pool_calls(monkeypatch):
    """The number of tasks of each call of the prediction-based detectors' worker pool by their fits."""
    from vornik_ts_libs.deps.zirv.time_series.pipeline import pred_ad

    calls = []

    class Spy(pred_ad.Parallel):
        def __call__(self, tasks):
            tasks = list(tasks)
            calls.append(len(tasks))
            return super().__call__(tasks)

    monkeypatch.setattr(pred_ad, "Parallel", Spy)
    return calls
