// The shape shared by the anomaly-detector blocks: a wrapped detector class, the detector, estimator
// and predictor mixins, and a `fit(X, y=None)` that hands both arguments to the framework's fit.
#pragma once

#include "../../component_wrapper.hpp"
#include "module_globals.hpp"

namespace vtl::mod::detector_block {

namespace py = pybind11;

// Builds an anomaly-detector block module from one BlockDef. define first fills the module's
// globals with the wrapped class, the decorator and the bases, then passes a WrapperDef to
// define_wrapper, which looks those globals up by name, so the imports have to come first. The
// generated fit contains no detector logic and goes on to the next fit along the base classes.
constexpr const char* kMixins = "vornik_ts_libs.deps.ondrel_ts.blocks.sklearn_mixins";
constexpr const char* kBase = "vornik_ts_libs.deps.ondrel_ts.blocks.anomaly_detection.base";

// Decides only which module is loaded first; the order of the bases in the class is the same for
// both values.
enum class ImportOrder { mixins_first, base_first };

struct BlockDef {
    const char* name;
    const char* wrapped_module;
    const char* id;
    const char* display_name;
    ImportOrder order;
};

// The lookup starts after the generated class in the method resolution order, so this fit does not
// call itself. y is None when the caller leaves it out, and it is still passed on.
inline py::object fit(glue::Args& a) {
    return glue::super(a).attr("fit")(a["X"], a["y"]);
}

inline void define(py::module_& m, const BlockDef& block) {
    m.attr("WrappedEstimator") = glue::from_import(block.wrapped_module, block.name);
    glue::import_names(m, "vornik_ts_libs.deps.ondrel_core", {"block"});
    auto mixins = [&] {
        glue::import_names(m, kMixins, {"SKLearnEstimatorMixin"});
        glue::import_names(m, kMixins, {"SKLearnPredictorMixin"});
    };
    if (block.order == ImportOrder::mixins_first) mixins();
    glue::import_names(m, kBase, {"ZIRVAnomalyDetectorMixin"});
    if (block.order == ImportOrder::base_first) mixins();

    vtl::mod::components::WrapperDef def;
    def.name = block.name;
    def.bases = {"ZIRVAnomalyDetectorMixin", "SKLearnEstimatorMixin", "SKLearnPredictorMixin"};
    def.wrapped = "WrappedEstimator";
    // The class does not exist yet while its methods are described, so it is referred to by its
    // name as text.
    def.methods = {glue::returning(glue::method("fit", {"self", "X", {"y", py::none()}}, fit), py::str(block.name))};
    def.decorator = "block";
    def.id = block.id;
    def.display_name = block.display_name;
    vtl::mod::components::define_wrapper(m, std::move(def));
}

}  // namespace vtl::mod::detector_block
