"""The third-party libraries of the environment's requirements file import and work together.

The file is requirements.txt (the pinned set) unless pytest is given another with
--requirements=FILE (requirements-current.txt for the current releases, which leave out
TensorFlow and TFLearn: their checks are skipped there).

Each check runs in a fresh interpreter: importing tflearn switches the whole
process to TensorFlow's v1 (graph) behaviour, and that must not leak into
other tests.
"""

import json
import os
import shutil
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent

RESULT_TAG = "RESULT:"
QUIET_TF = {"TF_CPP_MIN_LOG_LEVEL": "3", "PYTHONWARNINGS": "ignore"}


def run_python(code, *args, timeout=300):
    """Run `code` in a fresh interpreter; return the JSON it printed after RESULT_TAG."""
    env = dict(os.environ, **QUIET_TF)
    proc = subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code), *args],
        capture_output=True,
        text=True,
        timeout=timeout,
        env=env,
    )
    assert proc.returncode == 0, f"exit {proc.returncode}\n{proc.stderr[-4000:]}"
    # tflearn's progress display may leave terminal escapes before the tag.
    tagged = [line.split(RESULT_TAG, 1)[1] for line in proc.stdout.splitlines() if RESULT_TAG in line]
    assert len(tagged) == 1, f"no result printed\n{proc.stdout[-4000:]}"
    return json.loads(tagged[0])


@pytest.fixture(scope="module")
def required_versions(pytestconfig):
    """Version specifier of each distribution named in the environment's requirements file."""
    from packaging.requirements import Requirement

    path = ROOT / pytestconfig.getoption("requirements")
    specs = {}
    for line in path.read_text().splitlines():
        line = line.split("#", 1)[0].strip()
        if line:
            req = Requirement(line)
            specs[req.name.lower().replace("_", "-")] = req.specifier
    return path.name, specs


IMPORT_CHECK = """
    import functools, importlib, json, sys
    from importlib.metadata import version
    module_name, dist_name, attribute = sys.argv[1:4]
    module = importlib.import_module(module_name)
    obj = functools.reduce(getattr, attribute.split("."), module)
    print("RESULT:" + json.dumps({
        "installed": version(dist_name),
        "callable": callable(obj),
    }))
"""


# import name, distribution that provides it, callable it must expose
@pytest.mark.parametrize(
    "module_name, dist_name, attribute",
    [
        ("numpy", "numpy", "ndarray"),
        ("pandas", "pandas", "DataFrame"),
        ("scipy", "scipy", "linalg.solve"),
        ("sklearn", "scikit-learn", "base.clone"),
        ("joblib", "joblib", "Parallel"),
        ("threadpoolctl", "threadpoolctl", "threadpool_limits"),
        ("imblearn", "imbalanced-learn", "over_sampling.SMOTE"),
        ("xgboost", "xgboost-cpu", "XGBClassifier"),
        pytest.param("tensorflow", "intel-tensorflow", "compat.v1.placeholder", marks=pytest.mark.needs_tf),
        pytest.param("keras", "keras", "Sequential", marks=pytest.mark.needs_tf),
        pytest.param("tflearn", "tflearn", "DNN", marks=pytest.mark.needs_tf),
        ("torch", "torch", "Tensor"),
        ("networkx", "networkx", "Graph"),
        ("graphviz", "graphviz", "Digraph"),
        ("h5py", "h5py", "File"),
        ("requests", "requests", "Session"),
        ("jsonschema", "jsonschema", "Draft4Validator"),
        ("pyspark", "pyspark", "sql.SparkSession.getActiveSession"),
    ],
)
def test_library_imports_at_the_required_version(required_versions, module_name, dist_name, attribute):
    source, specs = required_versions
    assert dist_name in specs, f"{source} does not list {dist_name}"
    result = run_python(IMPORT_CHECK, module_name, dist_name, attribute)
    assert result["callable"], f"{module_name}.{attribute} is not callable"
    # "==2.13.0" also accepts a local build such as "2.13.0+cpu".
    assert specs[dist_name].contains(result["installed"], prereleases=True), (
        f"{dist_name} {result['installed']} installed, {source} asks for {specs[dist_name]}"
    )


@pytest.mark.needs_tf
def test_tflearn_builds_and_fits_a_small_network(tmp_path):
    result = run_python(
        """
        import json, sys
        import numpy as np
        import tensorflow as tf
        import tflearn

        tf.compat.v1.disable_v2_behavior()
        tf.compat.v1.reset_default_graph()
        tf.compat.v1.set_random_seed(0)
        rng = np.random.default_rng(0)
        X = rng.normal(size=(64, 4)).astype("float32")
        Y = (X[:, :1] + X[:, 1:2] > 0).astype("float32")

        net = tflearn.input_data(shape=[None, 4])
        net = tflearn.fully_connected(net, 8, activation="relu")
        net = tflearn.fully_connected(net, 1, activation="sigmoid")
        net = tflearn.regression(net, optimizer="adam", learning_rate=0.05,
                                 loss="binary_crossentropy")
        model = tflearn.DNN(net, tensorboard_verbose=0, tensorboard_dir=sys.argv[1])
        before = np.asarray(model.predict(X))
        model.fit(X, Y, n_epoch=30, batch_size=16, show_metric=False)
        after = np.asarray(model.predict(X))
        print("RESULT:" + json.dumps({
            "shape": list(after.shape),
            "finite": bool(np.isfinite(after).all()),
            "changed": float(np.abs(after - before).max()),
            "accuracy": float(((after > 0.5) == Y).mean()),
        }))
        """,
        str(tmp_path),
    )
    assert result["shape"] == [64, 1]
    assert result["finite"]
    assert result["changed"] > 1e-3
    # A linearly separable target: 30 epochs of a small MLP get most of it right.
    assert result["accuracy"] >= 0.85


def test_graphviz_renders_png(tmp_path):
    import graphviz

    assert shutil.which("dot"), "Graphviz programs missing: apt-get install -y graphviz"

    graph = graphviz.Digraph("g")
    graph.edge("a", "b")
    graph.edge("b", "c")
    out = Path(graph.render(directory=tmp_path, format="png"))
    data = out.read_bytes()
    assert data[:8] == b"\x89PNG\r\n\x1a\n"
    width, height = int.from_bytes(data[16:20], "big"), int.from_bytes(data[20:24], "big")
    # Three nodes stacked vertically: taller than wide.
    assert height > width > 0
