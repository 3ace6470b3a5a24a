"""The fill operator: its draft-04 schemas, validated with a JSON Schema validator, and the operator."""
import subprocess
import sys

import numpy as np
import pytest
from jsonschema import Draft4Validator, validators

import vornik_ts_libs.sparl.fill as mod
from vornik_ts_libs.transforms.imputers import fill as FillImputer

HYPERPARAMS = ["append_tranform", "ts_icol_loc", "ts_ocol_loc", "missing_val_identifier", "default_value",
               "imputer_fill_type", "imputer_fill_value"]
DEFAULTS = {"append_tranform": False, "ts_icol_loc": -1, "ts_ocol_loc": -1, "missing_val_identifier": None,
            "default_value": 0, "imputer_fill_type": "value", "imputer_fill_value": 0.0}
# the operator library's own keyword admits every value
Validator = validators.extend(Draft4Validator, {"sparlType": lambda *args: iter(())})


def test_module_attributes_in_load_order():
    assert mod.__file__.endswith(".so")
    assert [k for k in vars(mod) if not k.startswith("__")] == [
        "np", "model_to_be_wrapped", "sparl", "_hyperparams_schema", "_input_fit_schema", "_input_transform_schema",
        "_output_transform_schema", "_combined_schemas", "fill"]
    assert mod.np is np and mod.model_to_be_wrapped is FillImputer
    assert mod.sparl.__name__ == "sparl" and hasattr(mod.sparl, "operators") and hasattr(mod.sparl, "docstrings")
    assert mod.fill is not FillImputer and mod.fill.name() == "fill"
    assert mod.fill.__doc__.startswith("Operator from `vornik_ts_libs`_.")


def test_all_schemas_are_valid_draft4():
    Draft4Validator.check_schema(mod._combined_schemas)
    for key in ("_hyperparams_schema", "_input_fit_schema", "_input_transform_schema", "_output_transform_schema"):
        Draft4Validator.check_schema(getattr(mod, key))


def test_combined_schema_layout_and_shared_objects():
    combined = mod._combined_schemas
    assert list(combined) == ["$schema", "description", "documentation_url", "import_from", "type", "tags",
                              "properties"]
    assert combined["$schema"] == "http://json-schema.org/draft-04/schema#"
    first, blank, target = combined["description"].split("\n")
    assert (first, blank) == ("Operator from `vornik_ts_libs`_.", "")
    assert target.startswith(".. _`vornik_ts_libs`: https://") and target.endswith("/project/vornik-ts-libs")
    assert combined["import_from"] == "vornik_ts_libs.transforms.imputers" and combined["type"] == "object"
    assert combined["tags"] == {"pre": [], "op": ["transformer", "imputer"], "post": []}
    props = combined["properties"]
    assert list(props) == ["hyperparams", "input_fit", "input_transform", "output_transform"]
    for key, name in zip(props, ("_hyperparams_schema", "_input_fit_schema", "_input_transform_schema",
                                 "_output_transform_schema")):
        assert props[key] is getattr(mod, name)
    samples = [mod._input_fit_schema["properties"]["X"], mod._input_transform_schema["properties"]["X"],
               {"anyOf": mod._output_transform_schema["anyOf"]}]
    assert samples[0] == samples[1] == samples[2]
    assert samples[0] is not samples[1] and samples[0]["anyOf"] is not samples[2]["anyOf"]
    assert list(mod._output_transform_schema) == ["description", "anyOf"]
    assert mod._output_transform_schema["description"] == "Features; the outer array is over samples."


def test_hyperparameter_object_layout_and_texts():
    (obj,) = mod._hyperparams_schema["allOf"]
    assert list(mod._hyperparams_schema) == ["allOf"]
    assert list(obj) == ["description", "type", "additionalProperties", "required", "relevantToOptimizer", "properties"]
    assert obj["required"] == HYPERPARAMS and list(obj["properties"]) == HYPERPARAMS
    assert obj["additionalProperties"] is False and obj["relevantToOptimizer"] == []
    props = obj["properties"]
    for name, prop in props.items():
        assert list(prop)[0] == "description" and list(prop)[-1] == "default", name
    append = props["append_tranform"]["description"].split("\n")
    assert len(append) == 16 and append[2] == " " * 16 + "input:" and append[15] == " " * 16 + "timestamp, transformed_col_a"
    assert all(line.startswith(" " * 16) for line in append[2:10] + append[12:16])
    assert props["imputer_fill_value"]["description"].split("\n")[0] == (
        "A single numeric value to be filled for all missings. ")
    assert "includeded" in props["ts_ocol_loc"]["description"]
    assert props["ts_icol_loc"]["anyOf"] == [{"type": "array", "items": {"type": "integer"}}, {"enum": [-1]}]
    assert props["imputer_fill_value"]["anyOf"] == [{"type": "number"}, {"type": "integer"}, {"enum": [None]}]
    # defaults keep their Python types: 0 (int) and 0.0 (float) are told apart, NaN is unequal to itself
    assert type(props["default_value"]["default"]) is int and type(props["imputer_fill_value"]["default"]) is float
    nan = props["missing_val_identifier"]["default"]
    assert isinstance(nan, float) and nan != nan
    assert {k: p["default"] for k, p in props.items() if k != "missing_val_identifier"} == {
        k: v for k, v in DEFAULTS.items() if k != "missing_val_identifier"}


def _hyperparams(**changes):
    return {**DEFAULTS, "missing_val_identifier": float("nan"), **changes}


ACCEPTED = [
    {},
    {"ts_icol_loc": [0]},
    {"ts_icol_loc": [0, 3]},
    {"ts_icol_loc": []},
    {"imputer_fill_value": None},
    {"imputer_fill_value": 3},
    {"imputer_fill_value": -2.5},
    {"imputer_fill_type": "median", "append_tranform": True},
    {"missing_val_identifier": "?"},
    {"missing_val_identifier": None},
    {"default_value": 1.5, "ts_ocol_loc": 4},
]
REFUSED = [
    ({"ts_icol_loc": 0}, "ts_icol_loc"),
    ({"ts_icol_loc": -2}, "ts_icol_loc"),
    ({"ts_icol_loc": [0.5]}, "ts_icol_loc"),
    ({"append_tranform": 1}, "append_tranform"),
    ({"ts_ocol_loc": 1.5}, "ts_ocol_loc"),
    ({"default_value": "0"}, "default_value"),
    ({"imputer_fill_type": "mode"}, "imputer_fill_type"),
    ({"imputer_fill_value": "zero"}, "imputer_fill_value"),
    ({"unknown": 1}, None),
]


@pytest.mark.parametrize("changes", ACCEPTED, ids=[str(c) for c in ACCEPTED])
def test_hyperparameter_schema_accepts(changes):
    assert list(Validator(mod._hyperparams_schema).iter_errors(_hyperparams(**changes))) == []


@pytest.mark.parametrize("changes, where", REFUSED, ids=[str(c) for c, _ in REFUSED])
def test_hyperparameter_schema_refuses(changes, where):
    errors = list(Validator(mod._hyperparams_schema).iter_errors(_hyperparams(**changes)))
    assert errors
    if where is None:
        assert any(e.validator == "additionalProperties" for e in errors)
    else:
        assert all(where in list(e.absolute_path) for e in errors)


@pytest.mark.parametrize("missing", HYPERPARAMS)
def test_hyperparameter_schema_requires_all_seven(missing):
    values = _hyperparams()
    del values[missing]
    (error,) = Validator(mod._hyperparams_schema).iter_errors(values)
    assert error.validator == "required" and missing in error.message


@pytest.mark.parametrize("schema, instance, ok", [
    ("_input_fit_schema", {"X": [1, 2, None]}, True),
    ("_input_fit_schema", {"X": [[1, "a"], [2, None]], "y": "anything", "sample_weight": [1]}, True),
    ("_input_fit_schema", {"y": [1]}, False),
    ("_input_fit_schema", {"X": 3}, False),
    ("_input_transform_schema", {"X": [[1.0], [2.0]]}, True),
    ("_input_transform_schema", {"X": [[1.0]], "y": [1]}, False),
    ("_output_transform_schema", [[1.0, 2.0]], True),
    ("_output_transform_schema", {"X": 1}, False),
], ids=["fit-1d", "fit-extra-arguments", "fit-no-X", "fit-scalar-X", "transform-rows", "transform-extra",
        "output-rows", "output-object"])
def test_data_schemas(schema, instance, ok):
    assert (list(Validator(getattr(mod, schema)).iter_errors(instance)) == []) is ok


def test_operator_validates_hyperparameters_and_fills_gaps():
    X = np.array([[1.0, np.nan], [3.0, 4.0], [np.nan, 8.0]])
    trained = mod.fill(imputer_fill_type="mean").fit(X)
    np.testing.assert_array_equal(trained.transform(X), [[1.0, 6.0], [3.0, 4.0], [2.0, 8.0]])
    np.testing.assert_array_equal(mod.fill().fit(X).transform(X), [[1.0, 0.0], [3.0, 4.0], [0.0, 8.0]])
    with pytest.raises(ValueError, match="ts_icol_loc"):
        mod.fill(ts_icol_loc=0)
    with pytest.raises(ValueError, match="Additional properties"):
        mod.fill(fill_value=1)
    with pytest.raises(ValueError, match="must be fitted"):
        mod.fill().transform(X)


@pytest.mark.parametrize("X, table_dtype", [
    (np.array([[1_700_000_000_123_456_789, 5], [1_700_000_000_123_456_790, -1]], dtype=np.int64), object),
    (np.array([[1_700_000_000_123_456_789, 5], [1_700_000_000_123_456_790, -1]], dtype=object), object),
    (np.array([[10, 5], [20, -1]], dtype=np.int64), float),
], ids=["nanosecond-integers", "nanosecond-integers-in-objects", "small-integers"])
def test_time_stamps_come_back_as_given(X, table_dtype):
    out = mod.fill(ts_icol_loc=[0], ts_ocol_loc=0, missing_val_identifier=-1, imputer_fill_value=7.0).fit(X).transform(X)
    assert out.dtype == table_dtype
    # stamps one nanosecond apart stay apart and unchanged (a float holds 53 bits)
    assert list(out[:, 0]) == list(X[:, 0]) and list(out[:, 1]) == [5.0, 7.0]


def test_loading_fails_with_the_operator_library_error():
    # one initialisation per process: the refused load is tried in a fresh interpreter
    code = ("import sparl.operators as o\n"
            "def refuse(impl, schemas): raise RuntimeError('refused')\n"
            "o.make_operator = refuse\n"
            "try:\n    import vornik_ts_libs.sparl.fill\nexcept RuntimeError as e:\n    print('RESULT', e)\n"
            "import sys; print('LOADED', 'vornik_ts_libs.sparl.fill' in sys.modules)\n")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True).stdout
    assert "RESULT refused" in out and "LOADED False" in out
