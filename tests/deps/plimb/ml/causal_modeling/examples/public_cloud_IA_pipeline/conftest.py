import os
import pickle
import select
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
import pickle as _P, struct as _S
def _text(s):
    return _P.BINUNICODE + _S.pack("<I", len(s.encode())) + s.encode()
# A pickle of `depth` containers of `kind`, each holding the one before, written level by level (a
# pickler would recurse): the newest level replaces the one before in memo slot 1.
def chain_pickle(kind, depth):
    out = [_P.PROTO + b"\\x02", _P.NONE, _P.BINPUT + b"\\x01", _P.POP]
    if kind == "array":
        out += [_P.GLOBAL + b"numpy.core.multiarray\\n_reconstruct\\n", _P.BINPUT + b"\\x00", _P.POP,
                _P.GLOBAL + b"numpy\\nndarray\\n", _P.BINPUT + b"\\x03", _P.POP,
                _P.GLOBAL + b"numpy\\ndtype\\n", _text("O8"), _P.NEWFALSE, _P.NEWTRUE, _P.TUPLE3, _P.REDUCE,
                _P.MARK, _P.BININT1 + b"\\x03", _text("|"), _P.NONE, _P.NONE, _P.NONE, _P.BININT + _S.pack("<i", -1),
                _P.BININT + _S.pack("<i", -1), _P.BININT1 + b"\\x3f", _P.TUPLE, _P.BUILD, _P.BINPUT + b"\\x02", _P.POP]
        level = [_P.BINGET + b"\\x00", _P.BINGET + b"\\x03", _P.BININT1 + b"\\x00", _P.TUPLE1, _P.SHORT_BINBYTES + b"\\x01b",
                 _P.TUPLE3, _P.REDUCE, _P.MARK, _P.BININT1 + b"\\x01", _P.BININT1 + b"\\x01", _P.TUPLE1, _P.BINGET + b"\\x02",
                 _P.NEWFALSE, _P.EMPTY_LIST, _P.BINGET + b"\\x01", _P.APPEND, _P.TUPLE, _P.BUILD]
    elif kind == "deque":
        out += [_P.GLOBAL + b"collections\\ndeque\\n", _P.BINPUT + b"\\x00", _P.POP]
        level = [_P.BINGET + b"\\x00", _P.EMPTY_LIST, _P.BINGET + b"\\x01", _P.APPEND, _P.TUPLE1, _P.REDUCE]
    elif kind == "slice":
        out += [_P.GLOBAL + b"builtins\\nslice\\n", _P.BINPUT + b"\\x00", _P.POP]
        level = [_P.BINGET + b"\\x00", _P.BINGET + b"\\x01", _P.TUPLE1, _P.REDUCE]
    elif kind == "defaultdict":
        out += [_P.GLOBAL + b"collections\\ndefaultdict\\n", _P.BINPUT + b"\\x00", _P.POP]
        level = [_P.BINGET + b"\\x00", _P.EMPTY_TUPLE, _P.REDUCE, _text("a"), _P.BINGET + b"\\x01", _P.SETITEM]
    elif kind == "default-factory":  # each level the default factory of the next, given by BUILD's slot state
        out += [_P.GLOBAL + b"collections\\ndefaultdict\\n", _P.BINPUT + b"\\x00", _P.POP]
        level = [_P.BINGET + b"\\x00", _P.EMPTY_TUPLE, _P.REDUCE, _P.NONE, _P.EMPTY_DICT, _text("default_factory"),
                 _P.BINGET + b"\\x01", _P.SETITEM, _P.TUPLE2, _P.BUILD]
    elif kind == "defaultdict-top-down":  # each new level is put into the one before, which is held already
        out += [_P.GLOBAL + b"collections\\ndefaultdict\\n", _P.BINPUT + b"\\x00", _P.EMPTY_TUPLE, _P.REDUCE,
                _P.BINPUT + b"\\x01", _P.BINPUT + b"\\x02", _P.POP]
        level = [_P.BINGET + b"\\x01", _text("a"), _P.BINGET + b"\\x00", _P.EMPTY_TUPLE, _P.REDUCE, _P.BINPUT + b"\\x04",
                 _P.SETITEM, _P.POP, _P.BINGET + b"\\x04"]
        out += (level + [_P.BINPUT + b"\\x01", _P.POP]) * depth
        return b"".join(out + [_P.BINGET + b"\\x02", _P.STOP])
    out += (level + [_P.BINPUT + b"\\x01", _P.POP]) * depth
    return b"".join(out + [_P.BINGET + b"\\x01", _P.STOP])
# state set on an admitted class and an admitted function: what a refused file must not leave behind
CLASS_STATE = (_P.PROTO + b"\\x02" + _P.GLOBAL + b"collections\\nCounter\\n" + _P.NONE + _P.EMPTY_DICT + _text("most_common") +
               _P.BININT1 + b"\\x01" + _P.SETITEM + _P.TUPLE2 + _P.BUILD + _P.STOP)
FUNCTION_STATE = (_P.PROTO + b"\\x02" + _P.GLOBAL + b"copyreg\\n_reconstructor\\n" + _P.EMPTY_DICT + _text("planted") +
                  _P.BININT1 + b"\\x01" + _P.SETITEM + _P.BUILD + _P.STOP)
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

    def run(self, code, timeout=None, **values):
        """Run `code` (dedented; `values` bound first by repr) and return the reply dictionary. With
        `timeout` (seconds), a snippet that has not answered by then fails and the process is ended."""
        prelude = "".join("%s = %r\n" % item for item in values.items())
        data = pickle.dumps(prelude + textwrap.dedent(code))
        self.proc.stdin.write(struct.pack("<Q", len(data)) + data)
        self.proc.stdin.flush()
        if timeout is not None and not select.select([self.proc.stdout], [], [], timeout)[0]:
            self.proc.kill()
            self.proc.wait()
            raise RuntimeError("the worker process did not answer within %s s" % timeout)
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
