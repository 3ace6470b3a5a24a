// vornik_ts_libs.kevrast.kevrast_pipeline
//
// ForecastingPipeline puts the forecasting library's optional missing-value interpolator and its
// forecaster behind one scikit-learn-style object: the constructor records settings and the
// components' keyword arguments, `fit` builds the components and an inner Pipeline and fits it,
// `predict` and `score` go to the fitted forecaster.
#include "glue.hpp"
#include "module_globals.hpp"

namespace vtl::mod::kevrast_pipeline {

namespace py = pybind11;
using glue::Args;
using glue::global;
using glue::truthy;

namespace {

// The dict stored as `kr_pipeline_args` and the local `args` are one object, so the entries
// written to `args` further down also show up in the attribute. Caller keywords land there first
// and the named settings are written over them. `fit` later starts from this dict.
py::object init(Args& a) {
    py::handle self = a.self();
    self.attr("ts_ocol_loc") = a["ts_icol_loc"];
    self.attr("ts_icol_loc") = a["ts_icol_loc"];
    self.attr("fill_missing_vals") = a["fill_missing_vals"];
    // Stays None until `fit` builds the inner Pipeline; `_estimator` below follows the same rule.
    self.attr("kr_pipeline") = py::none();
    self.attr("optimize_interpolator") = a["optimize_interpolator"];
    py::dict args = a.varkw();
    self.attr("kr_pipeline_args") = args;
    self.attr("interpolator_type") = a["interpolator_type"];
    args["interpolator_type"] = a["interpolator_type"];
    args["ts_icol_loc"] = a["ts_icol_loc"];
    args["ts_ocol_loc"] = self.attr("ts_ocol_loc");
    args["debug"] = a["debug"];
    self.attr("_estimator") = py::none();
    self.attr("debug") = a["debug"];
    // Kept under their own names so that get_params, clone and repr see every constructor argument;
    // the components do not use them.
    self.attr("prediction_horizon") = a["prediction_horizon"];
    self.attr("log_transform") = a["log_transform"];
    self.attr("lookback_win") = a["lookback_win"];
    return py::none();
}

// Each call builds new components from the current settings, so changes to the attributes or to
// `kr_pipeline_args` take effect at the next fit. Building happens outside the try block: an error
// from a component's constructor reaches the caller, while one from the inner fit may only be
// logged.
py::object fit(Args& a) {
    py::handle self = a.self();
    py::handle X = a["X"];
    py::object logger = global("logger");
    if (truthy(self.attr("debug"))) logger.attr("debug")(py::str("x==") + py::str(X));

    // The pipeline's own column locations and debug flag win over stale entries of the arguments.
    py::dict forecaster_args = glue::builtin("dict")(self.attr("kr_pipeline_args"));
    // `forecaster_args` is a shallow copy, so these writes leave `kr_pipeline_args` as it was.
    // They also supply both entries when `set_params` has replaced the dict with one that lacks
    // them.
    forecaster_args["ts_icol_loc"] = self.attr("ts_icol_loc");
    forecaster_args["debug"] = self.attr("debug");
    py::list steps;
    if (truthy(self.attr("fill_missing_vals"))) {
        // A second copy keeps the output location written next out of the forecaster's arguments.
        // After `set_params` with no `ts_ocol_loc`, for example, the interpolator still receives
        // one and the forecaster does not.
        py::dict interpolator_args = forecaster_args.attr("copy")();
        interpolator_args["ts_ocol_loc"] = self.attr("ts_ocol_loc");
        self.attr("_interpolator") = global("KevRastInterpolator")(**interpolator_args);
        self.attr("_estimator") = global("KevRastForecaster")(**forecaster_args);
        steps.append(py::make_tuple("interpolator", self.attr("_interpolator")));
    } else {
        self.attr("_estimator") = global("KevRastForecaster")(**forecaster_args);
    }
    // The forecaster has to be the last step, since sklearn's Pipeline transforms with the earlier
    // ones and fits the last. It fits that very object rather than a clone, which is why `predict`
    // and `score` can use `_estimator` directly.
    steps.append(py::make_tuple("forecaster", self.attr("_estimator")));
    self.attr("steps") = steps;
    self.attr("kr_pipeline") = global("Pipeline")(py::arg("steps") = steps);
    try {
        self.attr("kr_pipeline").attr("fit")(X, a["y"]);
    } catch (py::error_already_set& e) {
        // Errors that `is_exception` does not accept travel on to the caller. For the others the
        // warning is the only sign, because self is returned either way and `_estimator` is
        // already the newly built object.
        if (!glue::is_exception(e)) throw;
        logger.attr("warning")("Model not Fitted!!,skipping");
    }
    return glue::self_of(a);
}

// Needs an earlier `fit`, as `_estimator` is None before it. X goes straight to the forecaster,
// not through the inner Pipeline's steps.
py::object predict(Args& a) { return a.self().attr("_estimator").attr("predict")(a["X"]); }

py::object score(Args& a) {
    return a.self().attr("_estimator").attr("score")(a["X"], a["y"], a["sample_weight"]);
}

// Swaps the whole dict instead of merging: keys from the constructor that are not given again are
// gone. Components already built are untouched until the next `fit`.
py::object set_params(Args& a) {
    a.self().attr("kr_pipeline_args") = a.varkw();
    return glue::self_of(a);
}

// The distributions come from the classes, so no fit is needed. On a shared key the interpolator's
// entry replaces the forecaster's.
py::object get_param_dist(Args& a) {
    py::object dist = global("KevRastForecaster").attr("get_param_dist")();
    if (truthy(a.self().attr("optimize_interpolator")))
        dist.attr("update")(global("KevRastInterpolator").attr("get_param_dist")());
    return dist;
}

// Hands out the stored dict itself, so a caller's change to it reaches the next `fit`.
py::object get_model_params(Args& a) { return a.self().attr("kr_pipeline_args"); }

}  // namespace

}  // namespace vtl::mod::kevrast_pipeline

VTL_MODULE(kevrast_pipeline, "vornik_ts_libs.kevrast.kevrast_pipeline", m) {
    using namespace vtl::mod::kevrast_pipeline;
    glue::import_serially({"sklearn.pipeline"});
    m.attr("logging") = py::module_::import("logging");
    glue::import_names(m, "sklearn.pipeline", {"Pipeline"});
    // The component classes are bound as module attributes because `fit` and `get_param_dist` look
    // them up by these names through `global` when they run.
    glue::import_names(m, "vornik_ts_libs.kevrast.kevrast_forecasters", {"KevRastForecaster"});
    glue::import_names(m, "vornik_ts_libs.kevrast.kevrast_interpolator", {"KevRastInterpolator"});
    // Without a name, `getLogger` returns the root logger, so the level set next also governs
    // loggers that set none of their own. WARNING still lets the failed-fit message through.
    m.attr("logger") = m.attr("logging").attr("getLogger")();
    m.attr("logger").attr("setLevel")("WARNING");

    const py::object no = py::bool_(false);
    glue::ClassDef def;
    def.name = "ForecastingPipeline";
    def.bases = py::make_tuple(m.attr("Pipeline"));
    def.doc =
        "The forecasting library's interpolator (optional) and forecaster behind one estimator.\n\n"
        "Parameters\n----------\n"
        "ts_icol_loc : int or list of int, default=-1\n    Input column location, given to both components.\n"
        "fill_missing_vals : bool, default=False\n    Run the interpolator before the forecaster.\n"
        "interpolator_type : str, default='linear'\n    Interpolation kind.\n"
        "optimize_interpolator : bool, default=False\n    `get_param_dist` also offers the interpolator's "
        "distributions.\n"
        "prediction_horizon, log_transform, lookback_win\n    Recorded only.\n"
        "debug : bool, default=False\n    Log the fit input at debug level; given to the components.\n"
        "**kwargs\n    Further keyword arguments of the components.\n";
    // Argument names here must match the keys the functions read from `a`. Constructor keywords
    // not listed fall into `kwargs` and so reach the components.
    def.methods = {
        glue::method("__init__",
                     {"self", {"ts_icol_loc", py::int_(-1)}, {"fill_missing_vals", no},
                      {"interpolator_type", py::str("linear")}, {"optimize_interpolator", no},
                      {"prediction_horizon", py::int_(1)}, {"log_transform", py::bool_(true)},
                      {"lookback_win", py::int_(1)}, {"debug", no}, glue::var_kwargs("kwargs")},
                     init),
        glue::method("fit", {"self", "X", {"y", py::none()}, glue::var_kwargs("fit_params")}, fit,
                     "Build the components and fit them; a failed fit is logged, not raised."),
        glue::method("predict", {"self", "X", glue::var_kwargs("predict_params")}, predict,
                     "The fitted forecaster's predictions for X."),
        glue::method("score", {"self", "X", "y", {"sample_weight", py::none()}}, score,
                     "The fitted forecaster's score."),
        glue::method("set_params", {"self", glue::var_kwargs("params")}, set_params,
                     "Replace the components' keyword arguments with the given ones."),
        glue::method("get_param_dist", {"self", {"size", py::none()}}, get_param_dist,
                     "Parameter distributions for a model search."),
        glue::method("get_model_params", {"self"}, get_model_params, "The components' keyword arguments."),
    };
    glue::make_class(m, std::move(def));
}
