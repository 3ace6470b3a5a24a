// vornik_ts_libs.deps.ondrel_ts.blocks.forecasting.grelm_linear_regression: the forecasting
// toolkit's linear regression as a forecaster block.
#include "glue.hpp"

#include "../../component_wrapper.hpp"
#include "module_globals.hpp"

// Exposes a linear regression class as a registered forecaster block. The wrapped class, the
// decorator and the bases are bound as module globals, and define_wrapper then resolves the names
// in the WrapperDef against them. The class gets no methods of its own, so its behaviour comes
// from the bases and the attributes set here.
VTL_MODULE(grelm_linear_regression, "vornik_ts_libs.deps.ondrel_ts.blocks.forecasting.grelm_linear_regression", m) {
    namespace py = pybind11;
    constexpr const char* kMixins = "vornik_ts_libs.deps.ondrel_ts.blocks.sklearn_mixins";
    m.attr("__doc__") = "\nImplementation of linear regression method from GRELM.\n";
    m.attr("WrappedRegressor") = glue::from_import("grelm.methods.regression.regression", "LinearRegression");
    glue::import_names(m, "vornik_ts_libs.deps.ondrel_core", {"block"});
    glue::import_names(m, kMixins, {"SKLearnEstimatorMixin"});
    glue::import_names(m, kMixins, {"SKLearnPredictorMixin"});
    glue::import_names(m, "vornik_ts_libs.deps.ondrel_ts.blocks.forecasting.base", {"ForecasterBase"});

    vtl::mod::components::WrapperDef def;
    def.name = "LinearRegression";
    // Order matters: a method that ForecasterBase itself defines wins over one of the same name in
    // the mixins.
    def.bases = {"ForecasterBase", "SKLearnEstimatorMixin", "SKLearnPredictorMixin"};
    def.wrapped = "WrappedRegressor";
    def.attributes["_VAL_COLS_PARAM"] = py::str("feature_columns");
    def.attributes["_INTERNAL_TIMESERIES_TYPE"] = py::str("spark");
    def.decorator = "block";
    def.id = "27757ceb-876b-42ae-8976-bc16a1a7f672";
    def.display_name = "Linear Regression";
    vtl::mod::components::define_wrapper(m, std::move(def));
}
