// vornik_ts_libs.deps.zirv.time_series.models.TrendStackForecaster: the trend-stack forecaster and
// the component estimators it chooses among.
#include "shared.hpp"

namespace vtl::mod::TrendStackForecaster {

namespace {

// Builds a new list [0] from the tuple (0,) on each call, so no two parameters or classes
// registered below hold the same mutable default list.
py::list column_default() { return py::list(py::make_tuple(0)); }

}  // namespace

}  // namespace vtl::mod::TrendStackForecaster

// Runs once when the module loads, and its order matters: the imported names are bound on m first,
// because the class bases, the default regressors and the entries of objs are then read back from
// those attributes.
VTL_MODULE(TrendStackForecaster, "vornik_ts_libs.deps.zirv.time_series.models.TrendStackForecaster", m) {
    using namespace vtl::mod::TrendStackForecaster;
    glue::require_builtins({"set", "sorted"});  // the exogenous column lists are built with them
    glue::import_serially({"numpy", "pandas", "scipy.stats", "sklearn.base", "sklearn.linear_model"});
    m.attr("pd") = py::module_::import("pandas");
    m.attr("np") = py::module_::import("numpy");
    m.attr("st") = py::module_::import("scipy.stats");
    glue::import_names(m, "sklearn.linear_model", {"LinearRegression"});
    glue::import_names(m, "sklearn.base", {"BaseEstimator"});
    glue::import_names(m, "vornik_ts_libs.deps.zirv.time_series.models.base", {"StateSpaceEstimator"});
    py::object LinearRegression = m.attr("LinearRegression");
    py::object BaseEstimator = m.attr("BaseEstimator");
    py::object StateSpaceEstimator = m.attr("StateSpaceEstimator");

    ModuleObjects& objs = objects();
    // ModuleObjects stores plain handles, which own nothing. The extra reference taken here is
    // never given back, so the pointer stays valid after the local py::object goes out of scope
    // and even if the module attribute is later rebound.
    objs.linear_regression = LinearRegression.inc_ref();
    // The py::object built here is a temporary that drops its own reference at the end of the
    // statement. Only the added one belongs to the stored handle. It reads np back from m, so it
    // has to come after that binding.
    objs.poly1d = py::object(m.attr("np").attr("poly1d")).inc_ref();

    const py::tuple estimator_base = py::make_tuple(BaseEstimator);
    // Shared path for registering a class: it fills a ClassDef, has glue build the class, and
    // returns a handle carrying one extra reference. Without that reference the handle would
    // outlive the temporary object it came from. Callers that ignore the result still leave the
    // class with that reference.
    auto make = [&m](const char* name, py::tuple bases, const char* doc, std::vector<glue::Method> methods) {
        glue::ClassDef def;
        def.name = name;
        def.bases = std::move(bases);
        def.doc = doc;
        def.methods = std::move(methods);
        return glue::make_class(m, std::move(def)).inc_ref();
    };

    // Here y may be left out of fit, whereas the polynomial and trend estimators below require it.
    // The handle goes into objs so that the module's other sources can reach the class without a
    // lookup by name.
    objs.mean_estimator = make(
        "MeanEstimator", estimator_base, "Constant trend: the mean level of the series.",
        {glue::method("__init__", {"self", {"time_column", column_default()}, {"feature_columns", column_default()}, {"target_columns", column_default()}}, mean_init),
         glue::method("fit", {"self", "x", {"y", py::none()}}, mean_fit),
         glue::method("predict", {"self", "x"}, mean_predict),
         glue::fitted_when_set({"z"})});

    objs.poly_estimator = make(
        "PolyEstimator", estimator_base, "Least-squares polynomial trend of the time index.",
        {glue::method("__init__", {"self", {"time_column", column_default()}, {"feature_columns", column_default()}, {"target_columns", column_default()}, {"degree", py::int_(2)}}, poly_init),
         glue::method("fit", {"self", "x", "y"}, poly_fit),
         glue::method("predict", {"self", "x"}, poly_predict)});

    // One instance serves twice: as the signature's default for base_model and as the argument of
    // trend_init. The init body therefore holds the very object a caller gets by omitting
    // base_model; building two instances would break that identity.
    py::object trend_default = LinearRegression();
    objs.trend_estimator = make(
        "TrendEstimator", estimator_base, "Trend given by a regressor of the time index.",
        {glue::method("__init__", {"self", {"time_column", column_default()}, {"feature_columns", column_default()}, {"target_columns", column_default()}, {"base_model", trend_default}}, trend_init(trend_default)),
         glue::method("fit", {"self", "x", "y"}, trend_fit),
         glue::method("predict", {"self", "x"}, trend_predict),
         glue::fitted_through("base_model")});

    // The returned handle is dropped because ModuleObjects has no field for this class. period has
    // no default, so it must come before the defaulted column parameters, unlike in the sibling
    // estimators. fit can be called with no data at all.
    make("FourierTermEstimator", estimator_base, "Sine and cosine features of the harmonics of one period.",
         {glue::method("__init__", {"self", "period", {"time_column", column_default()}, {"feature_columns", column_default()}, {"target_columns", column_default()}, {"terms", py::int_(3)}}, fourier_init),
          glue::method("fit", {"self", {"x", py::none()}, {"y", py::none()}}, fourier_fit),
          glue::method("predict", {"self", "x"}, fourier_predict),
          glue::method("_get_feature_names", {"self"}, fourier_feature_names)});

    // A separate instance from trend_default and mean_default, so the three classes never share a
    // default regressor, and state set on one default cannot show up in another class.
    py::object difference_default = LinearRegression();
    // wrapper_init is a factory: it returns an init body tied to the default it is given. This
    // class and GeneralizedMeanRegressor use the same factory with different instances, and differ
    // in their fit and predict bodies.
    objs.difference_regressor = make(
        "GeneralizedDifferenceRegressor", estimator_base, "Regressor of the next change from the last changes of the features.",
        {glue::method("__init__", {"self", {"time_column", column_default()}, {"feature_columns", column_default()}, {"target_columns", column_default()}, {"model", difference_default}}, wrapper_init(difference_default)),
         glue::method("fit", {"self", "x", "y"}, difference_fit),
         glue::method("predict", {"self", "x"}, difference_predict),
         glue::fitted_through("model")});

    py::object mean_default = LinearRegression();
    objs.mean_regressor = make(
        "GeneralizedMeanRegressor", estimator_base, "Regressor on the features widened by their row mean.",
        {glue::method("__init__", {"self", {"time_column", column_default()}, {"feature_columns", column_default()}, {"target_columns", column_default()}, {"model", mean_default}}, wrapper_init(mean_default)),
         glue::method("fit", {"self", "x", "y"}, row_mean_fit),
         glue::method("predict", {"self", "x"}, row_mean_predict),
         glue::fitted_through("model")});

    // BaseEstimator comes first among the bases, so its attributes win over those of
    // StateSpaceEstimator where both define a name. time_column defaults to the integer -1 here,
    // not to the list [0] used by the component estimators. The underscore helpers are registered
    // as ordinary Python methods, so they can be called on the instance and overridden in a
    // subclass.
    make("TrendStackForecaster", py::make_tuple(BaseEstimator, StateSpaceEstimator),
         "Forecaster of one series as a trend of the time index plus an autoregressive model of the trend residuals.",
         {glue::method("__init__", {"self", {"time_column", py::int_(-1)}, {"feature_columns", column_default()}, {"target_columns", column_default()}, {"trend", py::str("Linear")}, {"residual", py::str("Linear")}, {"lookback_win", py::str("auto")}, {"pred_win", py::int_(12)}}, forecaster_init),
          glue::method("_pre_fit_initialize", {"self"}, forecaster_pre_fit_initialize),
          glue::method("_add_artifical_time_column", {"self"}, forecaster_add_time_column),
          glue::method("_store_exogenous_mean", {"self", "X", "exogenous_cols"}, forecaster_store_exogenous_mean),
          glue::method("fit", {"self", "X", {"y", py::none()}}, forecaster_fit),
          glue::method("predict", {"self", {"X", py::none()}, {"supporting_features", py::none()}, {"pred_win", py::none()}, {"prediction_type", py::str("forecast")}}, forecaster_predict),
          glue::method("_prepare_predict_X", {"self", "newX"}, forecaster_prepare_predict_X),
          glue::method("predict_sliding_window", {"self", "X"}, forecaster_predict_sliding_window),
          glue::method("predict_multi_step_sliding_window", {"self", "X", "pred_win"}, forecaster_predict_multi_step_sliding_window),
          glue::method("predict_interval", {"self", {"X", py::none()}, {"pred_win", py::none()}, {"percentile", py::int_(95)}, {"supporting_features", py::none()}}, forecaster_predict_interval),
          glue::method("update_multiple_observations", {"self", "newX", {"pred_horizon", py::int_(1)}}, forecaster_update_multiple_observations),
          glue::method("update_single_observation", {"self", "newX"}, forecaster_update_single_observation),
          glue::method("__setstate__", {"self", "state"}, forecaster_setstate)});
}
