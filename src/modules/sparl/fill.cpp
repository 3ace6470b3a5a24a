// vornik_ts_libs.sparl.fill: the fill imputer as an operator of the operator library, described by
// JSON Schema (draft-04) schemas of its hyperparameters and of the data it fits and transforms.
#include "glue.hpp"

#include "module_globals.hpp"

#include <initializer_list>
#include <utility>

namespace vtl::mod::fill {

namespace py = pybind11;

namespace {

using Entry = std::pair<const char*, py::object>;

// A dict whose keys keep the order written.
py::dict dict_of(std::initializer_list<Entry> entries) {
    // Values are stored by reference, not copied, so a schema placed in two dicts stays one
    // object. A key written twice would keep its first place and take the later value.
    py::dict out;
    for (const auto& [key, value] : entries) out[key] = value;
    return out;
}

// Appends references to the given objects, so a nested schema is the same object inside and
// outside the list.
py::list list_of(std::initializer_list<py::object> items) {
    py::list out;
    for (const auto& item : items) out.append(item);
    return out;
}

// The newline goes before every part but the first, so the text has none at its end: parts "a" and
// "b" give "a\nb". The flag, rather than a test for empty text, keeps the line break after a first
// part that is itself empty.
py::str lines(std::initializer_list<const char*> parts) {
    std::string text;
    bool first = true;
    for (const char* part : parts) {
        if (!first) text += '\n';
        text += part;
        first = false;
    }
    return py::str(text);
}

// `sparlType` is not a JSON Schema keyword, and a standard validator ignores keywords it does not
// know, so to such a validator this schema accepts every value.
py::dict any_value() { return dict_of({{"sparlType", py::str("Any")}}); }

// A one-dimensional array of values or an array of rows; a fresh object on every call.
py::dict sample_schema() {
    // The branches overlap: [1, 2] fits only the first, but [[1, 2], [3, 4]] fits both, since the
    // first takes items of any kind. `anyOf` is content with one or more matches, whereas `oneOf`
    // would refuse the table.
    return dict_of({{"anyOf", list_of({dict_of({{"type", py::str("array")}, {"items", any_value()}}),
                                       dict_of({{"type", py::str("array")},
                                                {"items", dict_of({{"type", py::str("array")}, {"items", any_value()}})}})})}});
}

// Takes NaN as an argument so that the default of `missing_val_identifier` is the very object the
// module's numpy provides. The result depends on nothing else, and every call builds a new dict.
py::dict hyperparams_schema(const py::object& nan) {
    // Where a hyperparameter has several forms, `anyOf` lists them. For `ts_icol_loc`, [0] fits
    // the array branch and -1 the enum branch, while a bare 0 fits neither. `imputer_fill_value`
    // takes None through its enum branch, though its default is 0.0. The keys, spelled as they
    // stand, are the names a caller has to use.
    py::dict properties = dict_of({
        {"append_tranform",
         dict_of({{"description",
                   lines({"When set to True applies transformation on the last column and appends all",
                          "original columns to the right of the transformed column. So output will have columns in order,",
                          "                input:", "                timestamp, col_a", "                output",
                          "                timestamp, transformed_col_a, col_a", "                input:",
                          "                timestamp, col_a, col_b", "                output",
                          "                timestamp, transformed_col_b, col_a, col_b",
                          "If append_tranform is set to False, on transformed column along with timestamp will be returned and original columns",
                          "will be dropped.", "                input:", "                timestamp, col_a",
                          "                output", "                timestamp, transformed_col_a"})},
                  {"type", py::str("boolean")},
                  {"default", py::bool_(false)}})},
        {"ts_icol_loc",
         dict_of({{"description",
                   lines({"This parameter tells the forecasting modeling the absolute location of the timestamp column.",
                          "For specifying time stamp location put value in array e.g., [0] if 0th column is time stamp. The array is to support",
                          "multiple timestamps in future. If ts_icol_loc = -1 that means no timestamp is provided and all data is",
                          "time series. With ts_icol_loc=-1, the model will assume all the data is ordered and equally sampled."})},
                  {"anyOf", list_of({dict_of({{"type", py::str("array")}, {"items", dict_of({{"type", py::str("integer")}})}}),
                                     dict_of({{"enum", list_of({py::int_(-1)})}})})},
                  {"default", py::int_(-1)}})},
        {"ts_ocol_loc",
         dict_of({{"description",
                   lines({"This parameter tells the interpolator the absolute location of the timestamp column location in the output of the",
                          "interpolator, if set to -1 then timestamp will not be includeded otherwise it will be included on specified column",
                          "number. if ts_ocol_loc is specified outside range i.e., < 0 or > 'total number of columns' then timestamp is",
                          "appended at 0 i.e., the first column in the output of the interpolator."})},
                  {"type", py::str("integer")},
                  {"default", py::int_(-1)}})},
        {"missing_val_identifier",
         dict_of({{"description", py::str("Missing value to be imputed.")}, {"sparlType", py::str("Any")}, {"default", nan}})},
        {"default_value",
         dict_of({{"description",
                   lines({"This is the default value that will be used by interpolator in cases where it is needed,",
                          "e.g., in case of fill interpolator it is filled with default_value."})},
                  {"type", py::str("number")},
                  {"default", py::int_(0)}})},
        {"imputer_fill_type",
         dict_of({{"description", py::str("Categories of 'Fill' imputer.")},
                  {"enum", list_of({py::str("value"), py::str("median"), py::str("mean")})},
                  {"default", py::str("value")}})},
        {"imputer_fill_value",
         dict_of({{"description",
                   lines({"A single numeric value to be filled for all missings. ",
                          "ONLY works when 'imputer_fill_type' is specified as 'value', will be ignored if 'mean' or 'median' is specified for 'imputer_fill_type'."})},
                  {"anyOf", list_of({dict_of({{"type", py::str("number")}}), dict_of({{"type", py::str("integer")}}),
                                     dict_of({{"enum", list_of({py::none()})}})})},
                  {"default", py::float_(0.0)}})},
    });
    // Derived from the properties, so a hyperparameter added above becomes required without a
    // second edit. Together with `additionalProperties` false, a valid object has exactly the
    // listed keys; defaults do not excuse a missing one, because JSON Schema treats `default` as
    // an annotation.
    py::list required;
    for (auto item : properties) required.append(item.first);
    // With a single entry, `allOf` demands just what that entry demands. Constraints that tie
    // hyperparameters together would be further entries of this list, each of which must hold as
    // well.
    return dict_of({{"allOf",
                     list_of({dict_of({{"description", py::str("This first object lists all constructor arguments with their types, but omits constraints for conditional hyperparameters.")},
                                       {"type", py::str("object")},
                                       {"additionalProperties", py::bool_(false)},
                                       {"required", required},
                                       {"relevantToOptimizer", py::list()},
                                       {"properties", properties}})})}});
}

}  // namespace

}  // namespace vtl::mod::fill

// The order of the steps matters: the schemas are stored on the module first, the combined schema
// reads them back from there, and the operator is made last from the wrapped class and that
// combined schema.
VTL_MODULE(fill, "vornik_ts_libs.sparl.fill", m) {
    using namespace vtl::mod::fill;
    glue::import_serially({"numpy"});
    m.attr("np") = py::module_::import("numpy");
    m.attr("model_to_be_wrapped") = glue::from_import("vornik_ts_libs.transforms.imputers", "fill");
    // `import sparl.docstrings` then `import sparl.operators`: each binds the top-level package.
    for (const char* submodule : {"sparl.docstrings", "sparl.operators"}) {
        // Importing a dotted name this way returns the submodule, so the top-level package is
        // fetched by a second import. Loading the submodule also makes it an attribute of the
        // package, which the calls to `operators` and `docstrings` at the end rely on.
        py::module_::import(submodule);
        m.attr("sparl") = py::module_::import("sparl");
    }

    m.attr("_hyperparams_schema") = hyperparams_schema(m.attr("np").attr("nan"));
    // Only X is required, so `y` may be left out, and further keys are accepted. The transform
    // schema below is closed instead: an object with both X and `y` fits here but not there.
    m.attr("_input_fit_schema") = dict_of({{"type", py::str("object")},
                                           {"required", list_of({py::str("X")})},
                                           {"additionalProperties", py::bool_(true)},
                                           {"properties", dict_of({{"X", sample_schema()}, {"y", any_value()}})}});
    m.attr("_input_transform_schema") = dict_of({{"type", py::str("object")},
                                                 {"required", list_of({py::str("X")})},
                                                 {"additionalProperties", py::bool_(false)},
                                                 {"properties", dict_of({{"X", sample_schema()}})}});
    // Takes just the `anyOf` list out of a fresh sample schema so that a description can stand
    // beside it. The list outlives the temporary dict because the new dict holds its own
    // reference.
    m.attr("_output_transform_schema") =
        dict_of({{"description", py::str("Features; the outer array is over samples.")}, {"anyOf", sample_schema()["anyOf"]}});
    // The four entries under `properties` are the objects stored above, not copies, so changing
    // one of those module attributes in place changes the combined schema too. Rebinding an
    // attribute afterwards would not.
    m.attr("_combined_schemas") = dict_of({
        {"$schema", py::str("http://json-schema.org/draft-04/schema#")},
        {"description", lines({"Operator from `vornik_ts_libs`_.", "",
                               ".. _`vornik_ts_libs`: https://pypi.org/project/vornik-ts-libs"})},
        {"documentation_url", py::str("https://sparl.readthedocs.io/en/latest/modules/vornik_ts_libs.sparl.fill.html")},
        {"import_from", py::str("vornik_ts_libs.transforms.imputers")},
        {"type", py::str("object")},
        {"tags", dict_of({{"pre", py::list()}, {"op", list_of({py::str("transformer"), py::str("imputer")})}, {"post", py::list()}})},
        {"properties", dict_of({{"hyperparams", m.attr("_hyperparams_schema")},
                                {"input_fit", m.attr("_input_fit_schema")},
                                {"input_transform", m.attr("_input_transform_schema")},
                                {"output_transform", m.attr("_output_transform_schema")}})},
    });

    py::object sparl = m.attr("sparl");
    // The module's `fill` is the operator; the imputer class it wraps stays reachable as
    // `model_to_be_wrapped`. It has to be bound before the docstring call, which reads it back
    // from the module.
    m.attr("fill") = sparl.attr("operators").attr("make_operator")(m.attr("model_to_be_wrapped"), m.attr("_combined_schemas"));
    sparl.attr("docstrings").attr("set_docstrings")(m.attr("fill"));
}
