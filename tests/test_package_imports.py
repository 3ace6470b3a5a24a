"""Package loading: first imports from several threads at once, and the package rule that makes them safe.

The import system locks a submodule before its package; a package whose ``__init__`` imports its own
submodules locks them the other way round, and two threads importing both for the first time
deadlock. The thread cases run in a fresh interpreter, since only a first import takes these locks.
"""
import ast
import importlib.util
import itertools
import json
import pathlib
import subprocess
import sys

import pytest

import vornik_ts_libs

PIPELINE = "vornik_ts_libs.deps.zirv.time_series.pipeline"
PLIMB = "vornik_ts_libs.deps.plimb"

# Imports each name on the command line from its own thread, all released at once: a module name, or
# "module:attribute" for `from module import attribute`. Prints the failures as a JSON list.
CONCURRENT_IMPORTS = """
import importlib, json, sys, threading
names = sys.argv[1:]
start = threading.Barrier(len(names))
failures = []
def load(name):
    module, _, attribute = name.partition(":")
    start.wait()
    try:
        loaded = importlib.import_module(module)
        if attribute:
            getattr(loaded, attribute)
    except BaseException as error:
        failures.append(f"{name}: {type(error).__name__}: {error}")
threads = [threading.Thread(target=load, args=(name,)) for name in names]
for thread in threads:
    thread.start()
for thread in threads:
    thread.join()
print(json.dumps(failures))
"""

PLIMB_NAMES = [f"{PLIMB}.functions.transformers", PLIMB, f"{PLIMB}.data_structures.series", f"{PLIMB}.functions"]


@pytest.mark.parametrize("names", [
    *itertools.permutations([f"{PIPELINE}:DeepResid", f"{PIPELINE}._forecaster", f"{PIPELINE}._deep_resid"]),
    *(PLIMB_NAMES[i:] + PLIMB_NAMES[:i] for i in range(len(PLIMB_NAMES))),
], ids=lambda names: "+".join(name.rsplit(".", 1)[-1] for name in names))
def test_first_imports_from_several_threads_succeed(names):
    done = subprocess.run([sys.executable, "-c", CONCURRENT_IMPORTS, *names], capture_output=True, text=True,
                          timeout=300)
    assert done.returncode == 0, done.stderr
    assert json.loads(done.stdout.splitlines()[-1]) == []


EXAMPLE = "vornik_ts_libs.deps.plimb.ml.causal_modeling.examples.public_cloud_IA_pipeline"
# First imports beside the deep-learning stack's: its first import of distutils runs setuptools' finder,
# which imports many modules while the import system holds its global lock.
BESIDE_THE_STACK = [f"{EXAMPLE}.window_embedding_ranker", "vornik_ts_libs.deps.plimb.ml.dl.attention",
                    "vornik_ts_libs.deps.zirv.utils.bucket_io", "vornik_ts_libs.deps.ondrel_core.beta.remotes.repovault",
                    "vornik_ts_libs.deps.zirv.utils.spark_search", "vornik_ts_libs.deps.zirv.utils.split_strategies"]


@pytest.mark.needs_tf
@pytest.mark.parametrize("names", [
    [f"{EXAMPLE}.window_embedding_ranker", "vornik_ts_libs.zirv.estimators.time_series.models.zirv_estimators"],
    BESIDE_THE_STACK,
    BESIDE_THE_STACK[::-1],
], ids=["ranker+estimators", "six-modules", "six-modules-reversed"])
def test_first_imports_beside_the_deep_learning_stack_finish(names):
    # a hang shows as the time limit running out
    done = subprocess.run([sys.executable, "-c", CONCURRENT_IMPORTS, *names], capture_output=True, text=True,
                          timeout=150)
    assert done.returncode == 0, done.stderr
    assert json.loads(done.stdout.splitlines()[-1]) == []


# Eight threads, released at once, each importing one module for the first time. Each module reaches
# numpy, scipy or scikit-learn through a different submodule; two threads getting into one package by
# different doors at once can be handed a partially initialised module, or a _DeadlockError.
EIGHT_AT_ONCE = ["vornik_ts_libs.zirv.estimators.utils.window_fits", "vornik_ts_libs.deps.zirv.time_series.utils.lookback",
                 "vornik_ts_libs.deps.zirv.anomaly_detection.algorithms.gmm_relationship",
                 "vornik_ts_libs.deps.zirv.anomaly_detection.algorithms.extended_lof",
                 "vornik_ts_libs.deps.zirv.anomaly_detection.anomaly_score_evaluation",
                 "vornik_ts_libs.deps.zirv.utils.thread_limits", "vornik_ts_libs.zirv.joint_optimizers.cv.time_series_splits",
                 "vornik_ts_libs.deps.zirv.imputation.interpolators"]


@pytest.mark.parametrize("shift", range(6))
def test_first_imports_of_third_party_packages_from_eight_threads(shift):
    names = EIGHT_AT_ONCE[shift:] + EIGHT_AT_ONCE[:shift]
    done = subprocess.run([sys.executable, "-c", CONCURRENT_IMPORTS, *names], capture_output=True, text=True,
                          timeout=150)
    assert done.returncode == 0, done.stderr
    assert json.loads(done.stdout.splitlines()[-1]) == []


# Imports every module of the library in turn, in one fresh interpreter, and prints the modules outside
# the library that were imported for the first time by the library's own code (not from within another
# package's import) while the thread did not hold the serial import lock.
OUTSIDE_THE_LOCK = """
import importlib, importlib.util, json, pathlib, sys
import vornik_ts_libs._lazy as lazy
tops = ["vornik_ts_libs", "grelm", "sparl", "ostrel_boto3", "ostrel_botocore"]
roots = [pathlib.Path(importlib.util.find_spec(top).origin).parent for top in tops]
# the example's modules import their siblings by plain name, as when run as scripts
sys.path.append(str(roots[0] / "deps/plimb/ml/causal_modeling/examples/public_cloud_IA_pipeline"))
own = tuple(str(root) + "/" for root in roots)
skipped = set(sys.stdlib_module_names) | set(sys.builtin_module_names) | set(tops)
first_imports = []

def ours(frame):
    while frame.f_globals.get("__name__", "").startswith(("importlib", "_frozen_importlib")):
        frame = frame.f_back
    # a compiled module's imports show the frame that imported it: ours too
    return frame.f_globals.get("__file__", "").startswith(own) or frame.f_globals["__name__"] == "__main__"

class Watch:
    def find_spec(self, name, path=None, target=None):
        if name.partition(".")[0] not in skipped and not lazy._STACK_LOCK._is_owned() and ours(sys._getframe(1)):
            first_imports.append((current, name))

names = []
for root in roots:
    for path in sorted(root.rglob("*")):
        if path.suffix in (".py", ".so") and path.name != "__init__.py":
            names.append(".".join(path.relative_to(root.parent).parts).split(".cpython")[0].removesuffix(".py"))
sys.meta_path.insert(0, Watch())
for current in names:
    try:
        importlib.import_module(current)
    except BaseException:
        pass
found = [(module, name) for module, name in first_imports
         if name in sys.modules and not (getattr(sys.modules[name], "__file__", None) or "").startswith(own)]
print(json.dumps(found))
"""


def test_modules_import_third_party_modules_under_the_serial_lock():
    done = subprocess.run([sys.executable, "-c", OUTSIDE_THE_LOCK], capture_output=True, text=True, timeout=600)
    assert done.returncode == 0, done.stderr
    assert json.loads(done.stdout.splitlines()[-1]) == []


# A thread inside the serial import (a module whose first import waits for the main thread) while the
# main thread forks: the child's own first imports through the lock must not wait for a thread that
# exists only in the parent.
FORK_DURING_A_SERIAL_IMPORT = """
import os, pathlib, sys, tempfile, threading
from vornik_ts_libs._lazy import import_serially
folder = tempfile.mkdtemp()
pathlib.Path(folder, "waits_for_main.py").write_text(
    "import __main__\\n__main__.inside.set()\\n__main__.leave.wait(60)\\n")
sys.path.insert(0, folder)
inside, leave = threading.Event(), threading.Event()
importer = threading.Thread(target=import_serially, args=("waits_for_main",))
importer.start()
assert inside.wait(60)
pid = os.fork()
if pid == 0:
    import signal
    signal.alarm(20)
    import_serially("wave")
    os._exit(0)
_, status = os.waitpid(pid, 0)
leave.set()
importer.join()
print(os.waitstatus_to_exitcode(status))
"""


def test_a_child_forked_during_a_serial_import_imports_serially():
    done = subprocess.run([sys.executable, "-c", FORK_DURING_A_SERIAL_IMPORT], capture_output=True, text=True,
                          timeout=120)
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines()[-1] == "0"


# A module in its first import in one thread (a plain import) while another thread holds the serial
# import lock for something else: a serial import of the first module from a third thread gets it
# complete once its import ends, without waiting for the lock. Prints what the third thread got.
LOADED_BUT_INITIALISING = """
import json, pathlib, sys, tempfile, threading
from vornik_ts_libs._lazy import import_serially
folder = tempfile.mkdtemp()
for name in ("half_loaded", "held"):
    pathlib.Path(folder, name + ".py").write_text(
        f"import __main__\\n__main__.inside['{name}'].set()\\n__main__.leave['{name}'].wait(120)\\nCOMPLETE = True\\n")
sys.path.insert(0, folder)
inside = {name: threading.Event() for name in ("half_loaded", "held")}
leave = {name: threading.Event() for name in ("half_loaded", "held")}
holder = threading.Thread(target=import_serially, args=("held",))
holder.start()
assert inside["held"].wait(60)
importer = threading.Thread(target=__import__, args=("half_loaded",))
importer.start()
assert inside["half_loaded"].wait(60)
got, returned = [], threading.Event()
reader = threading.Thread(target=lambda: (got.extend(import_serially("half_loaded")), returned.set()))
reader.start()
early = returned.wait(0.5)
leave["half_loaded"].set()
in_time = returned.wait(60)
leave["held"].set()
for thread in (holder, importer, reader):
    thread.join()
print(json.dumps({"early": early, "in_time": in_time, "complete": [getattr(m, "COMPLETE", False) for m in got]}))
"""


def test_a_serial_import_of_a_module_in_its_first_import_waits_for_that_import_alone():
    done = subprocess.run([sys.executable, "-c", LOADED_BUT_INITIALISING], capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr
    assert json.loads(done.stdout.splitlines()[-1]) == {"early": False, "in_time": True, "complete": [True]}


# setuptools' first import puts the distutils shim's finder at the front of sys.meta_path and removes it
# again; another thread's import walking the list meanwhile skips a finder and reports an installed
# module missing. Prints the changes made to the list while the serial import prepared the shim.
SHIM_PREPARATION = """
import sys
changes = []
class Watched(list):
    def insert(self, *args):
        changes.append("insert")
        super().insert(*args)
    def remove(self, *args):
        changes.append("remove")
        super().remove(*args)
if not any(type(finder).__module__ == "_distutils_hack" for finder in sys.meta_path):
    print("no shim")
    sys.exit()
sys.meta_path = Watched(sys.meta_path)
from vornik_ts_libs import _lazy
_lazy._prepare_distutils_shim()
assert "setuptools" in sys.modules
print(changes)
"""


def test_preparing_the_distutils_shim_leaves_the_finder_list_alone():
    done = subprocess.run([sys.executable, "-c", SHIM_PREPARATION], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    if done.stdout.splitlines()[-1] == "no shim":
        pytest.skip("setuptools' distutils shim is not installed")
    assert done.stdout.splitlines()[-1] == "[]"


def _packages_that_import():
    """Every package of the library whose __init__ imports anything as it loads."""
    roots = [pathlib.Path(vornik_ts_libs.__file__).parent]
    for name in ("ostrel_boto3", "ostrel_botocore"):
        module_spec = importlib.util.find_spec(name)
        if module_spec is not None:
            roots.append(pathlib.Path(module_spec.origin).parent)
    found = []
    for root in roots:
        for init in sorted(root.rglob("__init__.py")):
            tree = ast.parse(init.read_text())
            if any(isinstance(node, (ast.Import, ast.ImportFrom)) for node in tree.body):
                parts = init.parent.relative_to(root.parent).parts
                found.append(".".join(parts))
    return found


@pytest.mark.parametrize("package", _packages_that_import())
def test_loading_a_package_loads_none_of_its_own_modules(package):
    code = f"import sys, {package}; print([m for m in sys.modules if m.startswith('{package}.')])"
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines()[-1] == "[]"


def test_lazy_package_attributes():
    from vornik_ts_libs.deps import plimb
    from vornik_ts_libs.deps.zirv.time_series import pipeline
    from vornik_ts_libs.deps.zirv.time_series.pipeline import DeepResid, PredAD
    from vornik_ts_libs.deps.zirv.time_series.pipeline._deep_resid import DeepResid as defined

    assert DeepResid is defined and DeepResid.__bases__ == (PredAD,)
    assert {"DeepResid", "PredAD"} <= set(dir(pipeline))
    assert plimb.functions.reducers.__name__ == f"{PLIMB}.functions.reducers"
    with pytest.raises(AttributeError, match=f"module '{PIPELINE}' has no attribute 'Forecaster'"):
        pipeline.Forecaster
