// vornik_ts_libs.deps.plimb.functions._stream_interpolators
//
// Factories of the time-series library's online (streaming) interpolators. Each call asks the
// library for its context afresh, looks the interpolator class up there and builds one.
#include "glue.hpp"
#include "module_globals.hpp"

namespace vtl::mod::_stream_interpolators {

namespace py = pybind11;
using glue::Args;
using glue::global;

namespace {

// Resolves the package that holds the interpolator classes, starting from the library's current
// context. The factories call it when they are invoked, not when the module loads, so importing
// this module needs no running context and a replaced context is picked up by the next call. The
// module initialiser has to import _get_context, since it is looked up among the module's globals.
py::object interpolate_namespace() {
    py::object context = global("_get_context")();
    return context.attr("packages").attr("time_series").attr("forecasting").attr("transformation").attr("interpolate");
}

// The returned function keeps the pointer, not a copy of the text, so class_name has to outlive
// it; the string literals passed by the initialiser do.
glue::Body cursors_factory(const char* class_name) {
    return [class_name](Args& a) -> py::object {
        py::object cls = interpolate_namespace().attr(class_name);
        return cls(a["pre_cursors"], a["post_cursors"]);
    };
}

py::object forecast(Args& a) {
    py::object cls = interpolate_namespace().attr("OnlineForecastingInterpolator");
    // The library's class receives the underlying object held in _j_fm, not the Python model
    // around it, so a model without that attribute fails here.
    return cls(a["model"].attr("_j_fm"));
}

}  // namespace

}  // namespace vtl::mod::_stream_interpolators

VTL_MODULE(_stream_interpolators, "vornik_ts_libs.deps.plimb.functions._stream_interpolators", m) {
    using namespace vtl::mod::_stream_interpolators;
    glue::import_names(m, "vornik_ts_libs.deps.plimb", {"_get_context"});
    glue::def(m, "linear", {{"pre_cursors", py::int_(1)}, {"post_cursors", py::int_(1)}},
              cursors_factory("OnlineLinearInterpolator"),
              "Online linear interpolator over `pre_cursors` observations before a gap and `post_cursors` after it.");
    glue::def(m, "spline", {{"pre_cursors", py::int_(3)}, {"post_cursors", py::int_(3)}},
              cursors_factory("OnlineSplineInterpolator"),
              "Online cubic-spline interpolator over `pre_cursors` observations before a gap and `post_cursors` "
              "after it.");
    // Both counts are required here, while linear defaults to 1 and 1 and spline to 3 and 3.
    glue::def(m, "average", {"pre_cursors", "post_cursors"}, cursors_factory("OnlineAveragingInterpolator"),
              "Online interpolator filling a gap with the mean of the observations around it.");
    glue::def(m, "forecast", {"model"}, forecast,
              "Online interpolator filling gaps with the forecasts of a forecasting model.");
}
