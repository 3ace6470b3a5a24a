// vornik_ts_libs.deps.ondrel_ts.blocks.transformers.plimb_transformers: z-normalisation of time
// series as a stateful block whose training estimates the mean and standard deviation.
#include "glue.hpp"

#include "component_wrapper.hpp"
#include "function_object.hpp"
#include "module_globals.hpp"

namespace {

namespace py = pybind11;

py::object shape_change(glue::Args&) { return py::bool_(false); }

py::object get_transform(glue::Args&) { return glue::global("plimb").attr("functions").attr("transformers").attr("z_score"); }

// `key, series = item`, with the interpreter's unpacking errors.
py::object second_of_pair(py::handle item) {
    py::list parts(py::reinterpret_borrow<py::object>(item));
    const auto n = parts.size();
    if (n > 2) glue::raise(PyExc_ValueError, "too many values to unpack (expected 2)");
    if (n < 2) glue::raise(PyExc_ValueError, "not enough values to unpack (expected 2, got " + std::to_string(n) + ")");
    return parts[1];
}

// Only a missing statistic (None) is estimated: a given mean or standard deviation of 0 is a valid
// state and is kept.
py::object train(glue::Args& a) {
    py::handle cls = a[0];
    py::handle timeseries = a["timeseries"];
    py::object mean = py::reinterpret_borrow<py::object>(a["mean"]);
    py::object sd = py::reinterpret_borrow<py::object>(a["sd"]);
    py::object plimb = glue::global("plimb");
    if (py::isinstance(timeseries, plimb.attr("data_structures").attr("TimeSeries"))) {
        py::object reducers = plimb.attr("functions").attr("reducers");
        if (mean.is_none()) mean = timeseries.attr("reduce")(reducers.attr("average")());
        if (sd.is_none()) sd = timeseries.attr("reduce")(reducers.attr("standard_deviation")());
    } else if (mean.is_none() || sd.is_none()) {
        // All observations of all series form one sample: a longer series weighs more.
        py::list values;
        for (py::handle item : timeseries.attr("materialize")().attr("items")()) {
            for (py::handle observation : second_of_pair(item)) values.append(observation.attr("value"));
        }
        py::object np = glue::global("np");
        if (mean.is_none()) mean = np.attr("array")(values).attr("mean")();
        if (sd.is_none()) sd = np.attr("array")(values).attr("std")();
    }
    py::dict keywords;
    keywords["mean"] = mean;
    keywords["sd"] = sd;
    for (auto item : a.varkw()) keywords[item.first] = item.second;
    return cls(**keywords);
}

}  // namespace

VTL_MODULE(plimb_transformers, "vornik_ts_libs.deps.ondrel_ts.blocks.transformers.plimb_transformers", m) {
    constexpr const char* kBase = "vornik_ts_libs.deps.ondrel_ts.blocks.transformers.plimb_transform_base";
    glue::bind_globals(m);
    m.attr("np") = py::module_::import("numpy");
    glue::import_from(m, "vornik_ts_libs.deps.ondrel_core", "block");
    m.attr("plimb") = py::module_::import("vornik_ts_libs.deps.plimb");
    py::object base = glue::import_from(m, kBase, "StatefulPlimbTransformerBase");
    glue::import_from(m, kBase, "PlimbTransformerBase");
    py::object any_series = glue::import_from(m, "vornik_ts_libs.deps.ondrel_ts.data_model", "AnyTimeSeriesType");
    py::object plimb_arg = glue::import_from(m, "vornik_ts_libs.deps.ondrel_ts.data_model.decorators", "plimb_arg");

    py::module_ builtins = py::module_::import("builtins");
    glue::ClassDef def;
    def.name = "ZScore";
    def.bases = py::make_tuple(base);
    def.attributes["_shape_change"] =
        builtins.attr("classmethod")(glue::function_object(m, "ZScore._shape_change", {"cls"}, shape_change));
    def.attributes["_get_transform"] =
        builtins.attr("property")(glue::function_object(m, "ZScore._get_transform", {"self"}, get_transform));

    py::object returns = py::str("TransformerBase");
    py::object train_fn = glue::function_object(
        m, "ZScore.train",
        {"cls", glue::annotated("timeseries", any_series), {"mean", py::none()}, {"sd", py::none()}, glue::var_kwargs()},
        train, "", returns);
    py::dict annotations;
    annotations["timeseries"] = any_series;
    annotations["return"] = returns;
    train_fn.attr("__annotations__") = annotations;
    py::object converting = plimb_arg(py::arg("arg_name") = "timeseries", py::arg("inverse_conversion") = false,
                                      py::arg("persist_source_args") = true);
    def.attributes["train"] = builtins.attr("classmethod")(converting(train_fn));
    py::object cls = glue::make_class(m, std::move(def));

    m.attr("ZScore") = m.attr("block")("99f002b3-9a6d-4fbf-b89f-be276d2364by", "Z normalization", glue::kComponentVersion)(cls);
}
