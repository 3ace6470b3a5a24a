// vornik_ts_libs.deps.zirv.pipeline.anomaly_flow: the anomaly-detection model search with its
// threshold rules.
#include "shared.hpp"

namespace vtl::mod::anomaly_flow {

}  // namespace vtl::mod::anomaly_flow

// Fills the module's namespace first and builds the class last. The handlers in flow.cpp fetch np,
// PredefinedSplit, AnomalyScoreEvaluator, LOGGER, custom_loss_func and other helpers by name
// through global(), so an attribute renamed here must be renamed there as well.
VTL_MODULE(anomaly_flow, "vornik_ts_libs.deps.zirv.pipeline.anomaly_flow", m) {
    using namespace vtl::mod::anomaly_flow;
    // Comes before the lines below that take single names out of these libraries.
    glue::import_serially({"numpy", "pandas", "scipy.stats", "scipy.special", "sklearn.model_selection"});
    // multiprocessing has to be bound by this point, since the processor count further down is
    // read through the module attribute.
    for (const char* name : {"logging", "multiprocessing", "warnings", "math"}) m.attr(name) = py::module_::import(name);
    // check_validation_label reads numpy under this short name.
    m.attr("np") = py::module_::import("numpy");
    m.attr("pd") = py::module_::import("pandas");
    m.attr("stats") = py::module_::import("scipy.stats");
    glue::import_names(m, "scipy.special", {"erfcinv"});
    glue::import_names(m, "scipy.stats", {"median_abs_deviation"});
    // set_train_validation_cv uses this class to turn fold numbers into index pairs.
    glue::import_names(m, "sklearn.model_selection", {"PredefinedSplit"});
    glue::import_names(m, "vornik_ts_libs.deps.zirv.pipeline.zirv_pipeline", {"ZIRVPipeline"});
    // The base class supplies the constructor, execute, set_scoring and score that the overrides
    // reach through super, so it must be imported before the class is described.
    py::object base = m.attr("ZIRVPipeline");
    glue::import_names(m, "vornik_ts_libs.deps.zirv.anomaly_detection.anomaly_score_evaluation", {"AnomalyScoreEvaluator"});
    glue::import_names(m, "vornik_ts_libs.deps.zirv.utils.pipeline_utils", {"check_custom_stage_random_state"});
    // Passed to set_cross_val_score on the unsupervised road, where there are no labels to score
    // against.
    m.attr("unsupervised_anomaly_cross_val_score") =
        py::module_::import("vornik_ts_libs.deps.zirv.anomaly_detection.unsupervised_anomaly_score_evaluation")
            .attr("unsupervised_anomaly_cross_val_score");
    m.attr("LOGGER") = glue::logger(kModuleName);

    // ground_truth comes first because sklearn calls a metric with the true values and then the
    // predictions. Swapping the names would hand the labels to the evaluator as scores.
    glue::def(m, "custom_loss_func", {"ground_truth", "predictions"}, custom_loss_func,
              "Anomaly F1 of the predictions (anomaly scores) against the ground-truth labels, as a scoring function.");

    // the processor count is taken once, when the class is made
    py::object cpu_count = m.attr("multiprocessing").attr("cpu_count")();
    // One None object serves as the default of several parameters below.
    py::none none;
    glue::ClassDef def;
    def.name = "AnomalyFlow";
    // A tuple, as Python expects for the bases of a class, even with a single one.
    def.bases = py::make_tuple(base);
    def.doc = "Model search over anomaly-detection pipelines, without labels or with labelled validation rows, "
              "that refits the best pipeline and sets its anomaly thresholds.";
    // Each entry ties a Python signature to its handler. Handlers read arguments by these names,
    // so a rename must be made on both sides. A bare name is required and a pair carries a
    // default: validX and validy have none, so unsupervised callers pass None for both explicitly.
    // The threshold rules have defaults of their own, which can differ from the constructor's:
    // std_threshold is 2.0 there, while _std_threshold called without a threshold uses 1.0.
    // predict accepts extra keywords, but its handler does not read them.
    def.methods = {
        glue::method("__init__", {"self", {"anomaly_threshold_method", py::str("default")}, {"std_threshold", py::float_(2.0)},
                                  {"contamination", py::float_(0.05)}, {"qfunction_threshold", py::float_(0.95)},
                                  {"medianabsolutedev_threshold", py::float_(2.5)},
                                  {"adaptivecontamination_threshold", py::float_(0.05)}},
                     flow_init),
        glue::method("set_best_thresholds", {"self", "best_thresholds"}, set_best_thresholds),
        glue::method("get_best_thresholds", {"self"}, get_best_thresholds),
        glue::method("set_scoring", {"self", {"scoring", none}, {"scoring_method", py::str("average")},
                                     {"scoring_metric", py::str("anomaly_f1")}, {"scoring_topk_param", py::int_(5)},
                                     {"score_validation", py::float_(0.5)}},
                     set_scoring),
        glue::method("_train_unsupervised_model", {"self", "trainX", "exectype", "n_jobs", "pre_dispatch", "verbosity",
                                                   "param_grid", "max_eval_time_minute", "num_option_per_pipeline",
                                                   "random_state", {"total_execution_time", py::int_(10)}},
                     train_unsupervised_model),
        glue::method("_generate_anomaly_threshold_for_unsupervised_modeling", {"self", "trainX"},
                     generate_unsupervised_threshold),
        glue::method("_check_validation_label", {"self", "validy"}, check_validation_label),
        glue::method("execute", {"self", "trainX", "validX", "validy", {"exectype", py::str("single_node_complete_search")},
                                 {"n_jobs", cpu_count}, {"pre_dispatch", py::str("2*n_jobs")}, {"verbosity", py::str("low")},
                                 {"param_grid", none}, {"max_eval_time_minute", py::int_(5)},
                                 {"num_option_per_pipeline", py::int_(10)}, {"random_state", none},
                                 {"total_execution_time", py::int_(10)}},
                     execute),
        glue::method("_get_anomaly_db", {"self", "X_train", "X_test", "y_test", "class_label"}, get_anomaly_db),
        glue::staticmethod("_get_anomaly_db_label", {"X_train_row_count", "X_test_row_count"}, get_anomaly_db_label),
        glue::method("_set_train_validation_cv", {"self", "tmp_lbl"}, set_train_validation_cv),
        glue::method("predict", {"self", "X", glue::var_kwargs()}, predict),
        glue::method("predict_proba", {"self", "X"}, predict_proba),
        glue::method("score", {"self", "X", "y"}, score),
        glue::method("__str__", {"self"}, to_str),
        glue::method("__repr__", {"self"}, to_repr),
        glue::method("_train_and_score", {"self", "trainX"}, train_and_score),
        glue::method("generate_base_anomaly_score_statistics", {"self", "trainX", {"robust", py::bool_(false)}},
                     score_statistics),
        glue::method("_grubbs_stat", {"self", "y"}, grubbs_stat),
        glue::method("_calculate_critical_value", {"self", "size", "alpha"}, calculate_critical_value),
        glue::method("_check_G_values", {"self", "Gs", "Gc"}, check_g_values),
        glue::method("_get_anomaly_threshold_based_on_grubbs", {"self", "input_series", "alpha", "max_outliers"},
                     grubbs_threshold),
        glue::method("_kmean_threshold", {"self", "x", {"test_length", py::int_(1)}}, kmean_threshold, "To be implemented"),
        glue::method("_conformal_anomaly_threshold", {"self", "input_series", {"prob", py::float_(0.99)}},
                     conformal_threshold),
        glue::method("_otsu_threshold", {"self", "x", {"is_normalized", py::bool_(false)}, {"bins_num", py::int_(256)}},
                     otsu_threshold),
        glue::method("_max_threshold", {"self", "x", {"factor", py::float_(1.1)}}, max_threshold),
        glue::method("_contamination_threshold", {"self", "x", {"confidence_percentile", py::float_(0.05)}},
                     contamination_threshold),
        glue::method("_adaptive_contamination_threshold", {"self", "x", {"confidence_score", py::float_(0.05)}},
                     adaptive_contamination_threshold),
        glue::method("_qfunction_threshold", {"self", "x", {"confidence_score", py::float_(0.01)}}, qfunction_threshold),
        glue::method("_medianabsolutedev_threshold", {"self", "x", {"threshold", py::float_(2.5)}},
                     medianabsolutedev_threshold),
        glue::method("_std_threshold", {"self", "x", {"threshold", py::float_(1.0)}}, std_threshold),
    };
    // Runs last, when the methods and their defaults are complete. The description is moved from,
    // so def must not be used afterwards.
    glue::make_class(m, std::move(def));
}
