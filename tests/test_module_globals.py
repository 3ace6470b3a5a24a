"""Module-level names of the compiled modules, read and imported as Python modules read and import
theirs: functions look their globals up in their own module object, and a failed `from X import name`
raises the interpreter's ImportError."""
import importlib
import subprocess
import sys
import textwrap

import numpy as np
import pytest

# Each call reads module globals (numpy, scikit-learn classes, helpers bound at load) when it runs.
DETACHED_CALLS = {
    "lof_search": ("vornik_ts_libs.deps.zirv.anomaly_detection.algorithms.lof_search",
                   lambda m, X: m.LOFSearch(neighbors=[5, 10], contaminations=[0.05]).fit(X).fit_predict_score(X)),
    "outlier_ensembler": ("vornik_ts_libs.deps.zirv.anomaly_detection.algorithms.outlier_ensembler",
                          lambda m, X: m.OutlierEnsembler().fit(X).anomaly_score(X)),
    "deep_resid": ("vornik_ts_libs.deps.zirv.time_series.pipeline._deep_resid",
                   lambda m, X: m.DeepResid(steps=[])._aggregate_residuals([X[:, 0], X[:, 1]])),
}


@pytest.mark.parametrize("name, call", DETACHED_CALLS.values(), ids=DETACHED_CALLS.keys())
def test_a_module_removed_from_sys_modules_keeps_reading_its_globals(name, call, monkeypatch, capsys):
    module = importlib.import_module(name)
    X = np.random.default_rng(3).normal(size=(60, 2))
    expected = call(module, X)
    monkeypatch.delitem(sys.modules, name)
    np.testing.assert_array_equal(call(module, X), expected)
    assert name not in sys.modules


def run_python(code):
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True, timeout=300)


# (what the source module looks like, the compiled module whose load imports from it, source, name)
MISSING_NAMES = {
    "from-module-import-names": (
        "import vornik_ts_libs.deps.plimb as source; del source._get_context",
        "vornik_ts_libs.deps.plimb.functions._stream_interpolators", "vornik_ts_libs.deps.plimb", "_get_context"),
    "from-module-import-as": (
        "import vornik_ts_libs.transforms.imputers as source; del source.fill",
        "vornik_ts_libs.sparl.fill", "vornik_ts_libs.transforms.imputers", "fill"),
    "component-framework-mixin": (
        "import vornik_ts_libs.deps.ondrel_ts.blocks.sklearn_mixins as source; del source.SKLearnPredictorMixin",
        "vornik_ts_libs.deps.ondrel_ts.blocks.anomaly_detection.zirv_oob",
        "vornik_ts_libs.deps.ondrel_ts.blocks.sklearn_mixins", "SKLearnPredictorMixin"),
    "module-without-a-file": (
        "import sys, types; sys.modules['vornik_ts_libs.transforms.imputers'] = "
        "types.ModuleType('vornik_ts_libs.transforms.imputers')",
        "vornik_ts_libs.sparl.fill", "vornik_ts_libs.transforms.imputers", "fill"),
}


@pytest.mark.parametrize("prepare, module, source, name", MISSING_NAMES.values(), ids=MISSING_NAMES.keys())
def test_a_missing_imported_name_fails_the_load_with_the_interpreters_import_error(prepare, module, source, name):
    result = run_python(f"""
        {prepare}
        import importlib, sys
        def described(error):
            return (type(error).__name__, str(error), error.name, error.path)
        try:
            exec("from {source} import {name}")
        except ImportError as error:
            print(described(error))
        try:
            importlib.import_module("{module}")
        except ImportError as error:
            print(described(error))
        print("{module}" in sys.modules)
    """)
    interpreter, compiled, loaded = result.stdout.strip().splitlines()
    assert compiled == interpreter, result.stderr
    assert f"cannot import name '{name}' from '{source}'" in compiled and loaded == "False"
