// The shape shared by the anomaly-detection workflows: a wrapped detector class built from steps,
// the framework's workflow mixins, and registration through `workflow`.
#pragma once

#include "../../component_wrapper.hpp"
#include "module_globals.hpp"

namespace vtl::mod::detector_workflow {

namespace py = pybind11;

constexpr const char* kBase = "vornik_ts_libs.deps.ondrel_ts.workflows.anomaly_detection.base";

inline void define(py::module_& m, const char* name, const char* wrapped_module, const char* id,
                   const char* display_name, std::vector<glue::Method> methods) {
    m.attr("WrappedEstimator") = glue::from_import(wrapped_module, name);
    glue::import_names(m, "vornik_ts_libs.deps.ondrel_core", {"workflow"});
    // Not used by the class, but the framework expects workflows to load only beside it.
    glue::import_names(m, "vornik_ts_libs.deps.ondrel_ts.workflows.sklearn_mixins", {"SKLearnWorkflowMixin"});
    glue::import_names(m, kBase, {"SKLearnAnomalyDetectorWorkflowMixin"});
    glue::import_names(m, kBase, {"ZIRVAnomalyMixin"});

    vtl::mod::components::WrapperDef def;
    def.name = name;
    def.bases = {"ZIRVAnomalyMixin", "SKLearnAnomalyDetectorWorkflowMixin"};
    def.wrapped = "WrappedEstimator";
    def.methods = std::move(methods);
    def.decorator = "workflow";
    def.id = id;
    def.display_name = display_name;
    vtl::mod::components::define_wrapper(m, std::move(def));
}

}  // namespace vtl::mod::detector_workflow
