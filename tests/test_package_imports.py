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
