// vornik_ts_libs.deps.ondrel_ts.blocks.transformers.zirv_localized_flatten: the localized flatten
// window transformer as a block.
#include "glue.hpp"

#include "../../component_wrapper.hpp"
#include "module_globals.hpp"

// Exposes the LocalizedFlatten transformer as a registered block with the estimator and
// transformer mixins as its only bases. The names in the WrapperDef are module globals, so the
// imports run before define_wrapper resolves them. No method is added here; the class attributes
// carry what is specific to this wrapper.
VTL_MODULE(zirv_localized_flatten, "vornik_ts_libs.deps.ondrel_ts.blocks.transformers.zirv_localized_flatten", m) {
    namespace py = pybind11;
    constexpr const char* kMixins = "vornik_ts_libs.deps.ondrel_ts.blocks.sklearn_mixins";
    m.attr("__doc__") = "\nBlock implementation that wraps zirv.preprocessing.ts_transformer.LocalizedFlatten\n";
    m.attr("WrappedEstimator") = glue::from_import("vornik_ts_libs.deps.zirv.preprocessing.ts_transformer", "LocalizedFlatten");
    glue::import_names(m, "vornik_ts_libs.deps.ondrel_core", {"block"});
    glue::import_names(m, kMixins, {"SKLearnEstimatorMixin"});
    glue::import_names(m, kMixins, {"SKLearnTransformerMixin"});
    glue::import_names(m, "vornik_ts_libs.deps.ondrel_ts.data_model.conversions", {"TimeSeriesType"});
    // This needs the import just above, because the attribute lookup raises if the module has not
    // been given the name yet.
    py::object TimeSeriesType = m.attr("TimeSeriesType");

    vtl::mod::components::WrapperDef def;
    def.name = "LocalizedFlatten";
    def.bases = {"SKLearnEstimatorMixin", "SKLearnTransformerMixin"};
    def.wrapped = "WrappedEstimator";
    def.attributes["_INTERNAL_TIMESERIES_IMPL"] = py::str("numpy");
    def.attributes["_INTERNAL_TIMESERIES_TYPE"] = TimeSeriesType.attr("SINGLE");
    py::list value_columns;
    value_columns.append("feature_columns");
    value_columns.append("target_columns");
    // Two names are supplied, so the value is a list, unlike the single string in the linear
    // regression block. The list keeps feature_columns ahead of target_columns.
    def.attributes["_VAL_COLS_PARAM"] = value_columns;
    def.decorator = "block";
    def.id = "b0be605d-6682-4744-b2e4-16eb9171d9da";
    def.display_name = "Block wrapper for zirv.preprocessing.ts_transformer.LocalizedFlatten";
    vtl::mod::components::define_wrapper(m, std::move(def));
}
