// vornik_ts_libs.zirv.estimators.time_series.models.zirv_estimators
//
// ZIRVTimeSeriesEstimator chains (X, y) window transformers and one final estimator over a
// multivariate series: value transformation schemes, stored look-back history, look-ahead columns,
// single-step, recursive and multi-output forecasts, sliding-window prediction and intervals.
// Three subclasses build their own flatten step and auto-ensemble regressor.
#include "estimator.hpp"

namespace vtl::mod::zirv_estimators {

namespace {

// The alias keeps the long list below readable. Each call takes the module, a Python module name
// and the names to place on m, and those names can then be read back with m.attr, as the class
// definition does with Optional, List and BaseEstimator.
constexpr auto bind_from = glue::import_names;

// Fills the module's namespace before any class exists. The C++ methods fetch Python objects by
// these same names at call time, for example global("np") or global("Messages") in the interval
// code, so a name renamed or dropped here must be changed at each lookup too. Such a mismatch
// compiles and shows only when the method runs.
void import_globals(py::module_& m) {
    // These libraries are loaded ahead of the individual binds. Python keeps loaded modules in
    // sys.modules, so the later imports of the same names find them there and do not run them
    // again.
    glue::import_serially({"numpy", "pandas", "sklearn.base", "sklearn.utils.validation", "sklearn.metrics", "joblib"});
    m.attr("copy") = py::module_::import("copy");
    // Needed only as building blocks for the column-list annotation, which is put together from m
    // in the module body.
    bind_from(m, "typing", {"List", "Optional"});
    // Bound whole and under the short name, since callers look up np and then take functions such
    // as where, concatenate and zeros from it.
    m.attr("np") = py::module_::import("numpy");
    m.attr("pd") = py::module_::import("pandas");
    bind_from(m, "sklearn.base", {"BaseEstimator"});
    bind_from(m, "sklearn.utils.validation", {"check_array"});
    // interval_bounds tests the first transformer step against this class. Only when it matches
    // are the lower and upper bounds passed through that step's inverse_transform, so this must be
    // the same class object the steps are built from.
    bind_from(m, "vornik_ts_libs.zirv.transformers.feature_engineering.base", {"TargetTransformer"});
    // predict_proba accepts a final estimator only if it is an instance of this class or of a
    // subclass, and raises a catalogue message otherwise.
    bind_from(m, "vornik_ts_libs.zirv.estimators.regression.auto_ensemble_regressor", {"EnsembleRegressor"});
    bind_from(m, "vornik_ts_libs.zirv.estimators.utils.time_series", {"check_model_type_is_dl", "check_object_is_estimator"});
    bind_from(m, "vornik_ts_libs.zirv.transformers.preprocessing.ts_transformer",
              {"Flatten", "DifferenceFlatten", "LocalizedFlatten", "DifferenceFlattenX", "LocalizedFlattenX",
               "NormalizedFlatten", "DifferenceNormalizedFlatten"});
    bind_from(m, "vornik_ts_libs.zirv.estimators.utils.window_fits", {"window_layout", "fit_on_series", "predict_on_series"});
    // A scikit-learn scorer is called as scorer(estimator, X, y). The score method calls the
    // object held in scoring the same way, and adds sample_weight only when one was given.
    bind_from(m, "sklearn.metrics", {"get_scorer"});
    bind_from(m, "joblib", {"Parallel", "delayed"});
    bind_from(m, "multiprocessing", {"cpu_count"});
    bind_from(m, "vornik_ts_libs.zirv.estimators.utils.time_series", {"prepare_regressor"});
    bind_from(m, "vornik_ts_libs.zirv.estimators.utils.time_series", {"get_optimized_n_jobs"});
    // The interval error text comes from Messages.get_message, called with the keyword message_id.
    bind_from(m, "vornik_ts_libs.utils.messages.messages", {"Messages"});
    bind_from(m, "vornik_ts_libs.utils.score", {"Score"});
    bind_from(m, "vornik_ts_libs.zirv.estimators.utils.time_series", {"get_max_lookback"});
}

}  // namespace

}  // namespace vtl::mod::zirv_estimators

// The order of the body matters: names first, then the shared defaults and the class description,
// then the class itself, and last the classes that derive from it.
VTL_MODULE(zirv_estimators, "vornik_ts_libs.zirv.estimators.time_series.models.zirv_estimators", m) {
    using namespace vtl::mod::zirv_estimators;
    // Has to come first: the annotation and the base class below are read from m, and a missing
    // attribute would raise and make the import fail.
    import_globals(m);

    // One Python object serves as the default in many signatures. Sharing it is harmless because
    // None cannot be changed by a call.
    const py::object none = py::none();
    // Optional[List[int]]: the annotation `_adjust_indices` shows for its column lists
    const py::object column_list = m.attr("Optional")[m.attr("List")[py::type::of(py::int_(0))]];
    const py::object no = py::bool_(false);
    // Only a description is gathered here. No Python class exists until make_class receives it.
    glue::ClassDef def;
    // Pickle refers to a class by its module and name, so a rename would keep estimators saved
    // earlier from loading.
    def.name = "ZIRVTimeSeriesEstimator";
    // Python expects the bases as a tuple, even when there is just one.
    def.bases = py::make_tuple(m.attr("BaseEstimator"));
    // The defaults quoted in this text, 5 for lookback_win and 1 for pred_win, are repeated by
    // hand from the __init__ entry below; change both together.
    def.doc =
        "Windowed time-series estimator: (X, y) window transformers followed by one final estimator.\n\n"
        "Parameters\n----------\n"
        "steps : list of (name, object)\n    Window transformers, then the final estimator.\n"
        "feature_columns, target_columns : list of int\n    Column indices of the input array.\n"
        "look_ahead_fcolumns : list of int, default=None\n    Columns whose future values are given at prediction time.\n"
        "lookback_win : int or list, default=5\n    Rows of history per window.\n"
        "pred_win : int, default=1\n    Rows predicted per window.\n";
    // A bare string is a required parameter and a pair adds its default. Handlers read arguments
    // by these names, as in a["X"], and call one another through self.attr, so both kinds of name
    // are internal contracts. For example, recursive predict_proba with multistep_prediction_win =
    // 3 sets a count of 3 and calls _recursive_predict_proba_helper, which calls predict_proba
    // again for each step; the count falls to 2, 1 and 0.
    def.methods = {
        glue::method("__init__",
                     {"self", "steps", "feature_columns", "target_columns", {"look_ahead_fcolumns", none},
                      {"lookback_win", py::int_(5)}, {"pred_win", py::int_(1)}, {"time_column", py::int_(-1)},
                      {"init_time_optimization", no}, {"data_transformation_scheme", none},
                      {"multistep_prediction_strategy", none}, {"multistep_prediction_win", py::int_(1)},
                      {"multivariate_column_encoding", no}, {"store_lookback_history", no}, glue::var_kwargs("kwarg")},
                     init),
        glue::method("_get_named_steps", {"self", "steps"}, get_named_steps),
        glue::method("set_scoring", {"self", "scoring"}, set_scoring, "Set the scorer used by `score`."),
        glue::method("_multi_variate_col_encoder", {"self", "Xt"}, multi_variate_col_encoder),
        glue::method("_adjust_indices",
                     {"self", glue::annotated({"target_columns", none}, column_list),
                      glue::annotated({"feature_columns", none}, column_list)},
                     adjust_indices,
                     "Re-target the estimator and its window steps to new column indices."),
        glue::method("set_cross_validation", {"self", "cv"}, set_cross_validation, "Set the cross-validation splitter."),
        glue::method("_input_data_transformation", {"self", "X"}, input_data_transformation),
        glue::method("_output_data_transformation", {"self", "y"}, output_data_transformation),
        glue::method("_validate_steps", {"self", "steps"}, validate_steps),
        glue::method("_data_fit_transform", {"self", "X", {"y", none}}, data_fit_transform),
        glue::method("_data_transform", {"self", "X", {"y", none}}, data_transform),
        glue::method("_init_transformer_and_estimator", {"self"}, init_transformer_and_estimator),
        glue::method("_store_lookback_history_X", {"self", "X"}, store_lookback_history_X),
        glue::method("_add_lookback_history_to_X", {"self", "X"}, add_lookback_history_to_X),
        glue::method("_display_transformations", {"self", "X", {"y", none}}, display_transformations,
                     "The transformed training data: data transformation, then every window step in fit mode."),
        glue::method("fit", {"self", "X", {"y", none}}, fit, "Fit the window steps and the final estimator."),
        glue::method("predict_sliding_window", {"self", "X"}, predict_sliding_window,
                     "One prediction for every window of X."),
        glue::method("_add_exogenous_to_X", {"self", "X", "exogenous"}, add_exogenous_to_X),
        glue::method("__str__", {"self"}, to_str),
        glue::method("_recursive_predict_helper", {"self", "X"}, recursive_predict_helper),
        glue::method("predict", {"self", {"X", none}, {"supporting_features", none}, {"prediction_type", none}}, predict,
                     "Forecast the rows that follow X, or predict every window of X (sliding-window type). "
                     "supporting_features holds the future values of the look-ahead columns, one row per "
                     "forecast row: pred_win rows, or multistep_prediction_win rows under the recursive strategy."),
        glue::method("_predict", {"self", "X", {"num_predictions", py::int_(-1)}}, predict_core),
        glue::method("score", {"self", "X", {"y", none}, {"sample_weight", none}}, score,
                     "Score the final estimator on the windowed rows of X."),
        glue::method("get_params", {"self", {"deep", py::bool_(true)}}, get_params,
                     "Parameters of the estimator, with the final estimator once there is one."),
        glue::method("set_params", {"self", {"attr", py::str("steps")}, glue::var_kwargs("params")}, set_params,
                     "Set parameters; keys of the form <step>__<param> go to that step."),
        glue::method("predit_recursive_multi_step", {"self", "X", {"supporting_features", none}}, predit_recursive_multi_step,
                     "Recursive forecast of multistep_prediction_win steps from one look-back window; "
                     "supporting_features holds the look-ahead values of the rows that follow it."),
        glue::method("_use_parallel_version_of_multi_step_sliding_window", {"self", "X", {"n_jobs", none}},
                     parallel_multi_step_sliding_window),
        glue::method("_use_multioutput_version_of_multi_step_sliding_window", {"self", "X"},
                     multioutput_multi_step_sliding_window),
        glue::method("predict_multi_step_sliding_window", {"self", "X", {"n_jobs", none}}, predict_multi_step_sliding_window,
                     "Multi-step forecasts for every window of X, by the multi-step strategy. n_jobs: the "
                     "recursive windows' jobs, joblib's count (1: this process); None runs small work in this "
                     "process and larger work on all processors but one."),
        glue::method("_transformer_helper", {"self", "y_pred"}, transformer_helper),
        glue::method("_recursive_predict_proba_helper", {"self", "X", {"supporting_features", none}},
                     recursive_predict_proba_helper),
        glue::method("predict_proba", {"self", "X", {"supporting_features", none}}, predict_proba,
                     "Lower and upper prediction bounds from an ensemble final estimator, around the forecast "
                     "that supporting_features (the future values of the look-ahead columns, as for predict) give."),
        glue::method("_reset_fc_cols_and_lookback", {"self", "feature_columns", "target_columns", "lookback_win", "pred_win"},
                     reset_fc_cols_and_lookback),
        glue::property("is_exogenous_pipeline_", is_exogenous_pipeline),
        glue::property("is_future_exogenous_pipeline_", is_future_exogenous_pipeline),
        glue::method("__setstate__", {"self", "state"}, vtl::mod::zirv_estimators::setstate),
        glue::method("__sklearn_is_fitted__", {"self"}, sklearn_is_fitted),
    };
    // The description is moved from, so def must not be read after this line.
    py::object base = glue::make_class(m, std::move(def));
    // Runs last because a Python subclass can only be created from a base that already exists.
    register_ensemblers(m, base);
}
