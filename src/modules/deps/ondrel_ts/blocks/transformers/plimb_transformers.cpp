// vornik_ts_libs.deps.ondrel_ts.blocks.transformers.plimb_transformers: z-normalisation of time
// series as a stateful block whose training estimates the mean and standard deviation.
#include "glue.hpp"

#include "../../component_wrapper.hpp"
#include "function_object.hpp"
#include "module_globals.hpp"
#include "statements.hpp"

namespace vtl::mod::plimb_transformers {

namespace py = pybind11;
using glue::global;

namespace {

// Builds the ZScore block class, whose class method train fills in missing statistics and returns
// an instance constructed with them, while the _get_transform property supplies the z-score
// function. These functions look up plimb and np in the module's globals when they are called, so
// the module initialiser has to bind both. The initialiser also wraps train for argument
// conversion, turns it into a class method, creates the class and registers it.
py::object shape_change(glue::Args&) { return py::bool_(false); }

// Returns the z_score function itself without calling it, and resolves it afresh on each access.
py::object get_transform(glue::Args&) { return global("plimb").attr("functions").attr("transformers").attr("z_score"); }

// Only a missing statistic (None) is estimated: a given mean or standard deviation of 0 is a valid
// state and is kept.
py::object train(glue::Args& a) {
    py::handle cls = a[0];
    py::handle timeseries = a["timeseries"];
    py::object mean = glue::borrow(a["mean"]);
    py::object sd = glue::borrow(a["sd"]);
    py::object plimb = global("plimb");
    // A library time series computes its statistics with the library's own reducers. Each
    // reduction runs only for a statistic that is missing, so giving both costs no pass over the
    // data.
    if (py::isinstance(timeseries, plimb.attr("data_structures").attr("TimeSeries"))) {
        py::object reducers = plimb.attr("functions").attr("reducers");
        if (mean.is_none()) mean = timeseries.attr("reduce")(reducers.attr("average")());
        if (sd.is_none()) sd = timeseries.attr("reduce")(reducers.attr("standard_deviation")());
    } else if (mean.is_none() || sd.is_none()) {
        // All observations of all series form one sample: a longer series weighs more.
        py::list values;
        // The key of each pair is not used. For example, series with values 1, 2, 3 and 10 form
        // the sample [1, 2, 3, 10] with mean 4, whereas averaging the two series means would give
        // 6.
        for (py::handle item : timeseries.attr("materialize")().attr("items")()) {
            auto [key, series] = glue::unpack_pair(item);
            for (py::handle observation : series) values.append(observation.attr("value"));
        }
        py::object np = global("np");
        if (mean.is_none()) mean = np.attr("array")(values).attr("mean")();
        // numpy divides by the number of values here, not by one less: the sample [1, 2, 3, 10]
        // gives the square root of 50 / 4, about 3.54. An empty sample gives nan instead of an
        // exception.
        if (sd.is_none()) sd = np.attr("array")(values).attr("std")();
    }
    py::dict keywords;
    keywords["mean"] = mean;
    keywords["sd"] = sd;
    // Extra keywords cannot overwrite the statistics, because mean and sd are named parameters of
    // train and so do not arrive among them.
    for (auto item : a.varkw()) keywords[item.first] = item.second;
    // Calling cls instead of a fixed class means that training through a subclass returns an
    // instance of that subclass.
    return cls(**keywords);
}

}  // namespace

}  // namespace vtl::mod::plimb_transformers

VTL_MODULE(plimb_transformers, "vornik_ts_libs.deps.ondrel_ts.blocks.transformers.plimb_transformers", m) {
    using namespace vtl::mod::plimb_transformers;
    constexpr const char* kBase = "vornik_ts_libs.deps.ondrel_ts.blocks.transformers.plimb_transform_base";
    glue::import_serially({"numpy"});
    m.attr("np") = py::module_::import("numpy");
    glue::import_names(m, "vornik_ts_libs.deps.ondrel_core", {"block"});
    m.attr("plimb") = py::module_::import("vornik_ts_libs.deps.plimb");
    glue::import_names(m, kBase, {"StatefulPlimbTransformerBase"});
    glue::import_names(m, kBase, {"PlimbTransformerBase"});
    glue::import_names(m, "vornik_ts_libs.deps.ondrel_ts.data_model", {"AnyTimeSeriesType"});
    glue::import_names(m, "vornik_ts_libs.deps.ondrel_ts.data_model.decorators", {"plimb_arg"});
    py::object base = m.attr("StatefulPlimbTransformerBase");
    py::object any_series = m.attr("AnyTimeSeriesType");
    py::object plimb_arg = m.attr("plimb_arg");

    glue::ClassDef def;
    def.name = "ZScore";
    def.bases = py::make_tuple(base);
    def.attributes["_shape_change"] =
        glue::builtin("classmethod")(glue::function_object(m, "ZScore._shape_change", {"cls"}, shape_change));
    def.attributes["_get_transform"] =
        glue::builtin("property")(glue::function_object(m, "ZScore._get_transform", {"self"}, get_transform));

    py::object returns = py::str("TransformerBase");
    py::object train_fn = glue::function_object(
        m, "ZScore.train",
        {"cls", glue::annotated("timeseries", any_series), {"mean", py::none()}, {"sd", py::none()}, glue::var_kwargs()},
        train, "", returns);
    // The whole annotation dictionary is replaced, leaving mean and sd without annotations. This
    // is done before the conversion decorator is applied, so the decorator receives the function
    // in its final form.
    py::dict annotations;
    annotations["timeseries"] = any_series;
    annotations["return"] = returns;
    train_fn.attr("__annotations__") = annotations;
    py::object converting = plimb_arg(py::arg("arg_name") = "timeseries", py::arg("inverse_conversion") = false,
                                      py::arg("persist_source_args") = true);
    // classmethod has to be the outermost wrapper: the conversion decorator then works on a plain
    // function that takes cls as its first argument.
    def.attributes["train"] = glue::builtin("classmethod")(converting(train_fn));
    py::object cls = glue::make_class(m, std::move(def));

    m.attr("ZScore") = m.attr("block")("99f002b3-9a6d-4fbf-b89f-be276d2364by", "Z normalization", vtl::mod::components::kComponentVersion)(cls);
}
