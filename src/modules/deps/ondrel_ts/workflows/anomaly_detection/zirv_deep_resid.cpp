// vornik_ts_libs.deps.ondrel_ts.workflows.anomaly_detection.zirv_deep_resid: the deep residual
// ensemble as a workflow.
#include "glue.hpp"

#include "detector_workflow.hpp"

namespace vtl::mod::zirv_deep_resid {

namespace py = pybind11;

namespace {

// The ensemble takes its members as a plain list, so each step is unwrapped on its own.
py::object unwrap_steps(glue::Args& a) {
    py::handle cls = a.self();
    py::list out;
    for (py::handle step : py::iter(a["steps"])) out.append(cls.attr("_unwrap_object")(step));
    return out;
}

}  // namespace

}  // namespace vtl::mod::zirv_deep_resid

VTL_MODULE(zirv_deep_resid, "vornik_ts_libs.deps.ondrel_ts.workflows.anomaly_detection.zirv_deep_resid", m) {
    using namespace vtl::mod::zirv_deep_resid;
    m.attr("__doc__") = "\nWorkflow implementation that wraps zirv.time_series.pipeline._deep_resid.DeepResid\n";
    vtl::mod::detector_workflow::define(
        m, "DeepResid", "vornik_ts_libs.deps.zirv.time_series.pipeline._deep_resid",
        "0f8b893f-f614-4652-bdc2-0d6bfc3a27aa", "Workflow wrapper for zirv.time_series.pipeline._deep_resid.DeepResid",
        {glue::classmethod("_unwrap_steps", {"cls", "steps"}, unwrap_steps,
                           "Custom unwrap method because DeepResid steps is a list of objects, not a list of tuples")});
}
