// vornik_ts_libs.deps.ondrel_ts.toolkit.model_selection.zirv_flat_line_outlier: the flat-line screen
// as a model-selection helper (not registered).
#include "glue.hpp"

#include "../../component_wrapper.hpp"
#include "module_globals.hpp"

// Wraps FlatLineOutlier in a class based on CrossValidator. The decorator, id and display name
// stay empty, so define_wrapper skips the registration step, and no block or workflow decorator is
// imported. The docstring, wrapped class and base must be bound before that call.
VTL_MODULE(zirv_flat_line_outlier, "vornik_ts_libs.deps.ondrel_ts.toolkit.model_selection.zirv_flat_line_outlier", m) {
    m.attr("__doc__") = "\nBlock implementation that wraps zirv.anomaly_detection.pipeline_utils.FlatLineOutlier\n";
    m.attr("WrappedEstimator") = glue::from_import("vornik_ts_libs.deps.zirv.anomaly_detection.pipeline_utils", "FlatLineOutlier");
    glue::import_names(m, "vornik_ts_libs.deps.ondrel_ts.toolkit.model_selection.base", {"CrossValidator"});

    vtl::mod::components::WrapperDef def;
    def.name = "FlatLineOutlier";
    def.bases = {"CrossValidator"};
    def.wrapped = "WrappedEstimator";
    vtl::mod::components::define_wrapper(m, std::move(def));
}
