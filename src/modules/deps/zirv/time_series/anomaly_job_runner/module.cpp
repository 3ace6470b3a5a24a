// vornik_ts_libs.deps.zirv.time_series.anomaly_job_runner
//
// One call (or one command) runs a whole anomaly-detection job over a time-series data frame: input
// checks and regularisation, a train/test split, a look-back choice, one of four detector families
// and a result record per time stamp. Failures come back as records with an "error" key.
#include "shared.hpp"

namespace vtl::mod::anomaly_job_runner {

namespace {

// Call form is bind(m, module, names): each listed name becomes an attribute of the module being
// built.
constexpr auto bind = glue::import_names;

// The C++ runners fetch these Python objects by name with global("...") while a job runs, so each
// string bound here has to match the one used there. A name dropped from this list would not be
// noticed at compile time.
void import_globals(py::module_& m) {
    glue::import_serially({"numpy", "pandas.api.types", "sklearn.model_selection", "joblib"});
    // These are bound as whole modules, because the runners reach through them, as in
    // global("copy").attr("deepcopy") and global("time").attr("time").
    for (const char* name : {"argparse", "copy", "sys", "time", "traceback"}) m.attr(name) = py::module_::import(name);
    bind(m, "collections", {"Counter"});
    m.attr("np") = py::module_::import("numpy");
    m.attr("pd") = py::module_::import("pandas");
    bind(m, "pandas.api.types", {"is_numeric_dtype"});
    bind(m, "sklearn.model_selection", {"train_test_split"});
    // The reconstruction runner needs this class only for an isinstance test on the last pipeline
    // step; a match makes it set the feature columns again, as positions.
    bind(m, "vornik_ts_libs.deps.zirv.anomaly_detection.algorithms.NMT_anomaly", {"NMT_anomaly"});
    bind(m, "vornik_ts_libs.deps.zirv.preprocessing.transformer", {"DataStationarizer"});
    // With num_estimators equal to 1 the deep runner uses one PredAD as the pipeline; otherwise it
    // wraps a list of PredAD members in a DeepResid.
    bind(m, "vornik_ts_libs.deps.zirv.time_series.pipeline", {"PredAD", "DeepResid"});
    bind(m, "vornik_ts_libs.deps.zirv.time_series.utils.lookback", {"intelligent_lookback_window", "model_cv_reach"});
    bind(m, "vornik_ts_libs.deps.zirv.time_series.utils.reconstructad_pipeline_collection",
         {"get_reconstructad_anomaly_estimator"});
    bind(m, "vornik_ts_libs.deps.zirv.time_series.utils.relationshipad_pipeline_collection",
         {"get_relationshipad_anomaly_estimator"});
    // The deep runner calls in_search_unit first and hands the rescaled rows to
    // generate_tsp_models, so the search, the fits and the scoring all see the same scale.
    bind(m, "vornik_ts_libs.deps.zirv.time_series.utils.tsp_pipeline_collection",
         {"generate_tsp_models", "in_search_unit"});
    // The enumerations serve two purposes: their members become the default arguments registered
    // further down, and the runners compare against them to choose a path.
    bind(m, "vornik_ts_libs.deps.zirv.time_series.utils.types",
         {"AnomalyExecutionModeType", "AnomalyAlgorithmType", "TSPDAGType", "AnomalyScoringAlgorithmType",
          "AnomalyScoringPredictionType", "WindowADAlgorithmType", "RelationshipADAlgorithmType",
          "ReconstructADAlgorithmType", "AnomalyExecutionModeAction", "AnomalyAlgoAction", "DagAction",
          "AnomalyScoringAlgoAction", "PredTypeAction", "AnomalyEstimatorAction", "lookback_win_type"});
    bind(m, "vornik_ts_libs.deps.zirv.time_series.utils.windowad_pipeline_collection",
         {"get_windowad_anomaly_estimator"});
    bind(m, "vornik_ts_libs.deps.zirv.utils.data_utils", {"is_present"});
    // capped_threads surrounds the whole deep run, while worker_count turns n_jobs into the worker
    // number given to parallel_config for the fits and the scoring.
    bind(m, "vornik_ts_libs.deps.zirv.utils.thread_limits", {"capped_threads", "worker_count"});
    bind(m, "joblib", {"parallel_config"});
}

}  // namespace

}  // namespace vtl::mod::anomaly_job_runner

VTL_MODULE(anomaly_job_runner, "vornik_ts_libs.deps.zirv.time_series.anomaly_job_runner", m) {
    using namespace vtl::mod::anomaly_job_runner;
    // Has to stay first: the defaults below are read from enumerations that this call puts on m.
    import_globals(m);
    m.attr("MAX_DATA_SIZE") = 50000;
    m.attr("MAX_COLUMN_SIZE") = 100;
    m.attr("MAX_MISSING_VALUES_RATIO") = 0.1;
    m.attr("MIN_DATA_SIZE") = 50;
    m.attr("OBSERVATION_WINDOW_SIZE") = 0.1;
    m.attr("UNIFORM_SAMPLING_THRESHOLD") = 0.9;
    // Set before the functions are registered, since the wrapper's time_format default reads it
    // from m. The file entry point spells the same text out again, so a change belongs in both
    // places.
    m.attr("DEFAULT_TIME_FORMAT") = "%Y-%m-%d %H:%M:%S";

    // Returns a pybind11 accessor, which looks the member up only when it is converted to an
    // object. The declarations below convert at once, so a misspelt member raises while the module
    // is being imported.
    auto e = [&](const char* enum_name, const char* name) { return m.attr(enum_name).attr(name); };
    const py::object stream = e("AnomalyExecutionModeType", "STREAM"), deepresid = e("AnomalyAlgorithmType", "DEEPRESID");
    const py::object benchmark = e("TSPDAGType", "BENCHMARK_ML"), chisquare = e("AnomalyScoringAlgorithmType", "CHISQUARE");
    // IID is the default of the relationship runner alone, which answers any other scoring method
    // with a failure record.
    const py::object iid = e("AnomalyScoringAlgorithmType", "IID"), recent = e("AnomalyScoringPredictionType", "RECENT");
    // A window-family member also reaches the other families as the job's default; the
    // relationship and reconstruction runners then log a warning and use GMM_L1 or DNN_AE instead.
    const py::object forest = e("WindowADAlgorithmType", "ISOLATION_FOREST");
    const py::object none = py::none(), random_search = py::str("single_node_random_search");

    // Only data is required. The C++ side reads arguments by these names, as in a["lookback_win"],
    // so a renamed parameter must be renamed there too. The look-back default is "auto" here but
    // None in the file entry point.
    glue::def(m, "anomaly_job_runner_wrapper",
              {"data", {"execution_mode", stream}, {"train_test_split_ratio", py::int_(1)},
               {"feature_columns", none}, {"target_columns", none}, {"time_column", none},
               {"time_format", m.attr("DEFAULT_TIME_FORMAT")}, {"algorithm_type", deepresid},
               {"num_estimators", py::int_(1)}, {"dag_type", benchmark}, {"total_execution_time", py::int_(240)},
               {"execution_time_per_pipeline", py::int_(-1)}, {"execution_type", random_search},
               {"lookback_win", py::str("auto")}, {"observation_window", py::int_(10)}, {"scoring_method", chisquare},
               {"scoring_threshold", py::int_(10)}, {"prediction_type", recent}, {"anomaly_estimator", forest},
               {"n_jobs", py::int_(4)}, {"from_service", py::bool_(false)}},
              job_wrapper);
    // Repeats the wrapper's settings with their own copies of the defaults, so keep the two lists
    // in step. It has outputdataName where the wrapper has from_service.
    glue::def(m, "anomaly_job_runner",
              {"dataName", {"execution_mode", stream}, {"train_test_split_ratio", py::int_(1)},
               {"feature_columns", none}, {"target_columns", none}, {"time_column", none},
               {"time_format", py::str("%Y-%m-%d %H:%M:%S")}, {"algorithm_type", deepresid},
               {"num_estimators", py::int_(1)}, {"dag_type", benchmark}, {"total_execution_time", py::int_(240)},
               {"execution_time_per_pipeline", py::int_(-1)}, {"execution_type", random_search},
               {"lookback_win", none}, {"observation_window", py::int_(10)}, {"scoring_method", chisquare},
               {"scoring_threshold", py::int_(10)}, {"prediction_type", recent}, {"anomaly_estimator", forest},
               {"outputdataName", py::str("")}, {"n_jobs", py::int_(4)}},
              job_file_entry,
              "Run an anomaly-detection job on a data frame or a CSV, JSON or gzip CSV file.\n\n"
              "Returns the job's record (see `anomaly_job_runner_wrapper`) or a failure record with an \"error\"\n"
              "key; writes it as JSON to `outputdataName` when that is not empty.");
    // The prediction type is called anomaly_prediction_type here, unlike in the other three
    // runners. The default of 4 estimators builds an ensemble of min(4, models found): if the
    // search returns 3, it has 3 members. There is no return_threshold, as thresholds are always
    // requested.
    glue::def(m, "run_timeseries_deepresid",
              {"train_data", "test_data", "feature_columns", "target_columns", "time_column", {"lookback_win", none},
               {"num_estimators", py::int_(4)}, {"total_execution_time", py::int_(240)},
               {"execution_time_per_pipeline", py::int_(-1)}, {"execution_type", random_search},
               {"dag_type", benchmark}, {"observation_window", py::int_(10)}, {"scoring_method", chisquare},
               {"scoring_threshold", py::int_(10)}, {"anomaly_prediction_type", recent}, {"n_jobs", py::int_(4)}},
              run_deepresid,
              "Runs Deep Prediction Based Anomaly (DeepResid) and returns anomaly scores based on selected anomaly "
              "score method.\n\nThe best forecasting pipelines of a model search become one PredAD detector or a "
              "DeepResid ensemble of them;\nreturns the runner record.");
    // time_column stands before feature_columns here and after target_columns in the other
    // runners, which matters to positional callers. data_stationarizer takes effect only under the
    // BATCH prediction type.
    glue::def(m, "run_timeseries_windowad",
              {"train_data", "test_data", "time_column", "feature_columns", "target_columns", {"lookback_win", none},
               {"observation_window", py::int_(10)}, {"scoring_method", chisquare}, {"scoring_threshold", py::int_(10)},
               {"prediction_type", recent}, {"return_threshold", py::bool_(true)}, {"anomaly_estimator", forest},
               {"data_stationarizer", py::bool_(true)}},
              run_windowad,
              "Runs Window Based Anomaly (WindowAD) and returns anomaly scores based on selected anomaly score "
              "method.\n\nAn outlier model rates windows of the feature columns; returns the runner record.");
    // The scoring method is checked before anything is built or fitted. With return_threshold
    // true, the pipeline's result is split into anomaly_score and anomaly_threshold; otherwise the
    // record has no threshold key.
    glue::def(m, "run_timeseries_relationshipAD",
              {"train_data", "test_data", "feature_columns", "target_columns", {"time_column", none},
               {"lookback_win", none}, {"observation_window", py::int_(10)}, {"scoring_method", iid},
               {"scoring_threshold", py::int_(10)}, {"prediction_type", recent}, {"return_threshold", py::bool_(true)},
               {"anomaly_estimator", e("RelationshipADAlgorithmType", "GMM_L1")}},
              run_relationshipad,
              "Runs Relationship Based Anomaly (RelationshipAD): rows whose targets break the joint relationship "
              "of the features.\n\nAccepts only the IID scoring method; returns the runner record or a failure record.");
    // When the estimator is CNN, a failing fit is raised again with a fixed message about the
    // look-back window, and the first error stays attached as its context.
    glue::def(m, "run_timeseries_reconstructAD",
              {"train_data", "test_data", "feature_columns", "target_columns", {"time_column", none},
               {"lookback_win", none}, {"observation_window", py::int_(10)}, {"scoring_method", chisquare},
               {"scoring_threshold", py::int_(10)}, {"prediction_type", recent}, {"return_threshold", py::bool_(true)},
               {"anomaly_estimator", e("ReconstructADAlgorithmType", "DNN_AE")}},
              run_reconstructad,
              "Runs Reconstruction Based Anomaly (ReconstructAD): windows an autoencoder fails to reproduce.\n\n"
              "Returns the runner record.");
    // The runners call this through the module to fill model_summary. Each step is followed by a
    // comma, the last included: steps ('x', 1) and ('y', 2) give [('x',1),('y',2),]. Blanks inside
    // a step's own text go as well.
    glue::def(m, "get_sklearn_str_repr", {"sk_pipeline"}, sklearn_str_repr,
              "The steps of a pipeline as one text without blanks, tabs or line feeds.");
    glue::def(m, "main", {}, command_line, "Command line of the anomaly job.");
}
