import os
import pickle
import struct
import subprocess
import sys
import textwrap

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
ALERTS = os.path.join(HERE, "data", "alerts.json")
PACKAGE = "vornik_ts_libs.deps.plimb.ml.causal_modeling.examples.public_cloud_IA_pipeline"
# The incident pattern of the bundled alerts happens twice (data/make_alerts.py).
START = 1_700_000_000
PLANTED_EARLY = START + 6 * 3600
PLANTED_LATE = START + 14 * 3600
PATTERN_SPAN = 600


def pytest_configure(config):
    config.addinivalue_line("markers", "needs_tf: imports TensorFlow, Keras or TFLearn")


def example_folder():
    import importlib.util

    return os.path.dirname(importlib.util.find_spec(PACKAGE).origin)


# Worker code that writes crafted pickles: objects that pickle as a given call, and numpy's own
# array and dtype rebuilding with contents and states of the crafter's choosing.
CRAFT = """
import numpy as np
class Reduce:
    def __init__(self, func, args, state=None):
        self.reduced = (func, args) if state is None else (func, args, state)
    def __reduce__(self):
        return self.reduced
def crafted_array(dtype, shape, contents):
    return Reduce(np.core.multiarray._reconstruct, (np.ndarray, (0,), b"b"), (1, shape, dtype, False, contents))
def crafted_dtype(name, state):
    return Reduce(np.dtype, (name, False, True), state)
# a dtype state that puts the field "a" far outside an 8-byte item
FIELD_OUTSIDE = (3, "|", None, ("a",), {"a": (np.dtype("f8"), 10**7)}, 8, 1, 16)
"""


class SnippetError(AssertionError):
    pass


class Worker:
    """A separate Python process that runs snippets in one persistent namespace."""

    def __init__(self, cwd):
        self.cwd = str(cwd)
        self.log = open(os.path.join(self.cwd, "worker-stderr.log"), "wb")
        self.proc = subprocess.Popen([sys.executable, os.path.join(HERE, "_worker.py")], cwd=self.cwd,
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=self.log,
                                     env=dict(os.environ, TF_CPP_MIN_LOG_LEVEL="2", PYTHONHASHSEED="0"))

    def run(self, code, **values):
        """Run `code` (dedented; `values` bound first by repr) and return the reply dictionary."""
        prelude = "".join("%s = %r\n" % item for item in values.items())
        data = pickle.dumps(prelude + textwrap.dedent(code))
        self.proc.stdin.write(struct.pack("<Q", len(data)) + data)
        self.proc.stdin.flush()
        header = self.proc.stdout.read(8)
        if len(header) < 8:
            raise RuntimeError("the worker process ended (exit status %s)" % self.proc.wait())
        (size,) = struct.unpack("<Q", header)
        return pickle.loads(self.proc.stdout.read(size))

    def ok(self, code, **values):
        """Run `code`, fail on an error, return (result, printed output)."""
        reply = self.run(code, **values)
        if reply["error"]:
            raise SnippetError("snippet failed:\n%s\noutput:\n%s" % (reply["error"][2], reply["out"]))
        return reply["result"], reply["out"]

    def alive(self):
        return self.proc.poll() is None

    def close(self):
        try:
            self.proc.stdin.close()
        except BrokenPipeError:  # the process has ended already
            pass
        self.proc.wait(timeout=60)
        self.log.close()


@pytest.fixture(scope="session")
def ex():
    """Paths and constants of the example's tests."""
    import types

    return types.SimpleNamespace(ALERTS=ALERTS, PACKAGE=PACKAGE, START=START, PLANTED_EARLY=PLANTED_EARLY,
                                 PLANTED_LATE=PLANTED_LATE, PATTERN_SPAN=PATTERN_SPAN, folder=example_folder(), CRAFT=CRAFT)


@pytest.fixture
def make_worker(tmp_path):
    workers = []

    def make(cwd=None):
        worker = Worker(cwd or tmp_path)
        workers.append(worker)
        return worker

    yield make
    for worker in workers:
        worker.close()


@pytest.fixture(scope="module")
def module_worker(tmp_path_factory):
    worker = Worker(tmp_path_factory.mktemp("worker"))
    yield worker
    worker.close()


@pytest.fixture(scope="module")
def respawning_worker(tmp_path_factory):
    """For inputs that may crash the process: `get(setup, **values)` returns a live worker that has run
    `setup`, starting a new one when the last has ended, so a crash fails only the test that caused it."""
    workers = []

    def get(setup, **values):
        if not workers or not workers[-1].alive():
            workers.append(Worker(tmp_path_factory.mktemp("respawned")))
            workers[-1].ok(setup, **values)
        return workers[-1]

    yield get
    for worker in workers:
        worker.close()
