// The job's outer doors: a file (or frame) entry that can write its record as JSON, and the command line.
#include "shared.hpp"
#include "script.hpp"

namespace vtl::mod::anomaly_job_runner {

namespace {

// The job's keyword arguments, in the order the wrapper lists them, taken from the entry's arguments.
constexpr const char* kJobKeywords[] = {
    "execution_mode", "train_test_split_ratio", "feature_columns", "target_columns", "time_column", "time_format",
    "algorithm_type", "num_estimators", "dag_type", "total_execution_time", "execution_time_per_pipeline",
    "execution_type", "lookback_win", "observation_window", "scoring_method", "scoring_threshold", "prediction_type",
    "anomaly_estimator", "n_jobs"};

py::object read_data(py::handle name) {
    py::object pd = global("pd");
    if (py::isinstance(name, pd.attr("DataFrame"))) return glue::borrow(name);
    if (glue::truthy(name.attr("endswith")(".csv"))) return pd.attr("read_csv")(name);
    // numbers read exactly, as from a CSV file (the default parser is off in the last digit)
    if (glue::truthy(name.attr("endswith")(".json"))) return pd.attr("read_json")(name, py::arg("precise_float") = true);
    if (glue::truthy(name.attr("endswith")(".csv.gz")))
        return pd.attr("read_csv")(py::module_::import("gzip").attr("GzipFile")(name, "rb"));
    return py::none();
}

// The record replaces the output only once it is complete, so a failed write never leaves half a
// record (or an emptied file) under the output's name; an existing output keeps its permissions.
void write_json(py::handle path, py::handle record) {
    glue::write_replacing(path, "w", [&](py::handle file) { py::module_::import("json").attr("dump")(record, file); });
}

bool wants_output(py::handle name) {
    if (!py::isinstance<py::str>(name))
        glue::raise(PyExc_TypeError, "The 'outputdataName' argument must be a str path of the JSON file to write, or '' "
                                     "for no output file. Got " +
                                         std::string(py::str(py::type::of(name).attr("__name__"))) + " instead.");
    return py::len(name) > 0;
}

// Why an output path cannot take the record, found before the job runs (the job may take minutes,
// and its record would be lost, written over its own input, or put in place of a device or of the
// log its output goes to); empty when the path is usable.
glue::ReplacingProblem output_problem(py::handle output, py::handle data_name) {
    glue::ReplacingProblem problem = glue::replacing_problem(output);
    if (problem.type) return problem;
    if (py::isinstance<py::str>(data_name) && glue::same_file(output, data_name))
        return {PyExc_ValueError, "names the input data file " + std::string(py::repr(data_name)) +
                                      " itself: the record would replace the data. Choose another output path."};
    return {};
}

// A reading failure is reported as "provide valid data path" whatever its cause; the cause goes to
// the module's log so that a missing file, an empty one or a corrupt one can be told apart.
void log_unreadable(py::handle data_name) {
    py::object type = py::none(), value = py::none();
    try {
        throw;
    } catch (py::error_already_set& e) {
        type = glue::borrow(e.type()).attr("__name__");
        value = glue::borrow(e.value());
    } catch (const std::exception& e) {
        type = py::str("error");
        value = py::str(e.what());
    } catch (...) {
        type = py::str("error");
    }
    job_logger().attr("warning")(
        "Could not read the job's data from %r (%s: %s); the job returns \"provide valid data path\".", data_name, type,
        value);
}

}  // namespace

py::object job_file_entry(glue::Args& a) {
    py::handle output = a["outputdataName"];
    if (wants_output(output)) {
        glue::ReplacingProblem problem = output_problem(output, a["dataName"]);
        if (problem.type) glue::raise(problem.type, "The 'outputdataName' argument " + problem.reason);
    }
    py::object data;
    try {
        data = read_data(a["dataName"]);
    } catch (...) {
        glue::rethrow_interrupts();
        log_unreadable(a["dataName"]);
        return failure(py::str("provide valid data path"));
    }
    if (data.is_none()) return failure(py::str("provide a csv or a json file path"));
    try {
        py::dict keywords;
        for (const char* name : kJobKeywords) keywords[name] = a[name];
        py::object record = global("anomaly_job_runner_wrapper")(data, **keywords);
        if (wants_output(output)) write_json(output, record);
        return record;
    } catch (py::error_already_set& e) {
        if (!glue::is_exception(e)) throw;
        print_traceback(e);
        py::dict record = failure(text_of(e.value()));
        if (wants_output(output)) write_json(output, record);
        return record;
    }
}

py::object command_line(glue::Args&) {
    py::object parser = global("argparse").attr("ArgumentParser")();
    py::object add = parser.attr("add_argument");
    auto names = [](std::initializer_list<const char*> items) {
        py::list l;
        for (const char* s : items) l.append(s);
        return l;
    };
    py::object str_type = py::type::of(py::str()), int_type = py::type::of(py::int_(0));
    py::object float_type = py::type::of(py::float_(0.0));
    auto m = [](const char* e, const char* n) { return member(e, n); };

    add("-df", "--dataName", py::arg("type") = str_type, py::arg("default") = py::str("./price.csv"),
            py::arg("help") = py::str("Name or full path of time series datafile"));
    add("-output_df", "--outputdataName", py::arg("type") = str_type, py::arg("default") = py::str(""),
            py::arg("help") = py::str("Name or full path of output place"));
    add("-em", "--execution_mode", py::arg("default") = m("AnomalyExecutionModeType", "BATCH"),
            py::arg("choices") = names({"STREAM", "BATCH"}), py::arg("action") = global("AnomalyExecutionModeAction"),
            py::arg("help") = py::str("Run in 'BATCH','STREAM' or '...' mode"));
    add("-sp", "--train_test_split_ratio", py::arg("type") = float_type, py::arg("default") = py::float_(0.7),
            py::arg("help") = py::str("Ratio of train-test split"));
    add("-fc", "--feature_columns", py::arg("type") = str_type, py::arg("nargs") = py::str("+"),
            py::arg("default") = names({"sensor_1"}),
            py::arg("help") = py::str("List of names of the feature columns"));
    add("-tc", "--target_columns", py::arg("type") = str_type, py::arg("nargs") = py::str("+"),
            py::arg("default") = names({"sensor_1"}),
            py::arg("help") = py::str("List of names of the feature columns"));
    add("-tmc", "--time_column", py::arg("type") = str_type, py::arg("default") = py::str("Time"),
            py::arg("help") = py::str("Name of the time column"));
    add("-tf", "--time_format", py::arg("type") = str_type, py::arg("default") = py::str("%Y-%m-%d %H:%M:%S"),
            py::arg("help") = py::str("Format of the time column; None for a time column of integers"));
    add("-al", "--algorithm_type", py::arg("default") = m("AnomalyAlgorithmType", "DEEPRESID"),
            py::arg("choices") = names({"DEEPRESID", "WINDOWAD"}), py::arg("action") = global("AnomalyAlgoAction"),
            py::arg("help") = py::str("Type of algorithm to use among [DEEPRESID, WINDOWAD]"));
    add("-n", "--num_estimators", py::arg("type") = int_type, py::arg("default") = py::int_(4),
            py::arg("help") = py::str("Number of models/estimators to use"));
    add("-dt", "--dag_type", py::arg("default") = m("TSPDAGType", "EXT_ML"),
            py::arg("choices") = names({"EXT_ML", "STATS", "BENCHMARK_ML", "DL", "TS_DL"}),
            py::arg("action") = global("DagAction"),
            py::arg("help") = py::str("Type of algorithm to use among [EXT_ML, STATS, BENCHMARK_ML, DL, TS_DL]"));
    add("-te", "--total_execution_time", py::arg("type") = int_type, py::arg("default") = py::int_(240),
            py::arg("help") = py::str("Total execution time allowed to explore models/estimators"));
    add("-et", "--execution_type", py::arg("type") = str_type,
            py::arg("default") = py::str("single_node_random_search"),
            py::arg("choices") = names({"single_node_random_search"}),
            py::arg("help") = py::str("Execution type to use to explore models/estimators among "
                                      "[single_node_random_search]"));
    add("-lb", "--lookback_win", py::arg("type") = global("lookback_win_type"), py::arg("default") = py::str("auto"),
            py::arg("help") = py::str("Lookback window or steps of previous indices to consider"));
    add("-ob", "--observation_window", py::arg("type") = int_type, py::arg("default") = py::int_(10),
            py::arg("help") = py::str("Observation window to use during anomaly detection"));
    add("-sc", "--scoring_method", py::arg("default") = m("AnomalyScoringAlgorithmType", "CHISQUARE"),
            py::arg("choices") = names({"CHISQUARE", "IID", "QSCORE", "SLIDING_WINDOW", "ADAPTIVE_SLIDING_WINDOW",
                                        "CONTEXTUAL_ANOMALY"}),
            py::arg("action") = global("AnomalyScoringAlgoAction"),
            py::arg("help") = py::str("Scoring method to use among [\"CHISQUARE\", \"IID\", \"QSCORE\", \"SLIDING_WINDOW\", "
                                      "\"ADAPTIVE_SLIDING_WINDOW\", \"CONTEXTUAL_ANOMALY\",]"));
    add("-st", "--scoring_threshold", py::arg("type") = float_type, py::arg("default") = py::int_(10),
            py::arg("help") = py::str("Threshold to use for scoring anomalies"));
    add("-pt", "--prediction_type", py::arg("default") = m("AnomalyScoringPredictionType", "RECENT"),
            py::arg("choices") = names({"TRAINING", "RECENT", "BATCH", "SLIDING"}),
            py::arg("action") = global("PredTypeAction"),
            py::arg("help") = py::str("Prediction type to use among [\"TRAINING\", \"RECENT\", \"BATCH\", \"SLIDING\"]"));
    add("-ae", "--anomaly_estimator", py::arg("default") = m("WindowADAlgorithmType", "ISOLATION_FOREST"),
            py::arg("choices") = names({"ISOLATION_FOREST", "NEAREST_NEIGHBOR", "ELLIPTIC_ENVELOPE", "MIN_COV_DET",
                                        "OUTLIER_ENSEMBLER"}),
            py::arg("action") = global("AnomalyEstimatorAction"),
            py::arg("help") = py::str("Anomaly model estimator to perform windowAD, among ['ISOLATION_FOREST',"
                                      "'NEAREST_NEIGHBOR','ELLIPTIC_ENVELOPE','MIN_COV_DET','OUTLIER_ENSEMBLER']"));

    py::dict args = glue::builtin("vars")(parser.attr("parse_args")());
    // The job's own text for integer time columns is the format None, which a command line can only spell.
    if (glue::equals(args["time_format"], "None")) args["time_format"] = py::none();
    py::object output = args["outputdataName"];
    if (py::len(output) > 0) {
        glue::ReplacingProblem problem = output_problem(output, args["dataName"]);
        if (problem.type) parser.attr("error")("argument -output_df/--outputdataName: " + problem.reason);
    }
    py::print(py::str("run parameters are: ") + py::str(args));
    py::object result = global("anomaly_job_runner")(**args);
    py::print(py::str("results: {}").format(result));
    py::print(py::str("num cpus: ") + py::str(py::module_::import("multiprocessing").attr("cpu_count")()));
    // a script tells a failed job by the exit status; the record above says why
    if (py::isinstance<py::dict>(result) && result.contains("error")) glue::raise_obj(PyExc_SystemExit, py::int_(1));
    return py::none();
}

}  // namespace vtl::mod::anomaly_job_runner
