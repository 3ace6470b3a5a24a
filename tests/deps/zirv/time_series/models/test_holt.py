import importlib
import importlib.machinery

import pytest


@pytest.mark.parametrize("name", ["holt", "theta"])
def test_empty_model_modules_load_compiled_and_define_nothing(name):
    module = importlib.import_module(f"vornik_ts_libs.deps.zirv.time_series.models.{name}")
    assert module.__file__.endswith(tuple(importlib.machinery.EXTENSION_SUFFIXES))
    assert module.__name__ == f"vornik_ts_libs.deps.zirv.time_series.models.{name}"
    assert [n for n in dir(module) if not n.startswith("_")] == []
