// The four runners of the anomaly job: each builds a detection pipeline, fits it on the training
// rows, scores the rows its prediction type selects and returns a runner record.
#include "shared.hpp"
#include "script.hpp"

namespace vtl::mod::anomaly_job_runner {

namespace {

// The time column of a frame as texts (pandas' astype(str)), kept before anything is converted.
py::object time_texts(py::handle frame, py::handle time_column) {
    // a numpy array of texts under every pandas (its own string array, under pandas 3, is not one)
    py::object texts = frame[time_column].attr("astype")(py::type::of(py::str())).attr("to_numpy")();
    return global("copy").attr("deepcopy")(texts);
}

struct Stamps {
    py::object train, test;
    // the test rows are the training rows themselves (Batch mode): nothing precedes them but their
    // own earlier rows, so they are scored as the training rows under every prediction type
    bool test_is_train = false;
};

Stamps keep_stamps(glue::Args& a) {
    return {time_texts(a["train_data"], a["time_column"]), time_texts(a["test_data"], a["time_column"]),
            glue::truthy(a["train_data"].attr("equals")(a["test_data"]))};
}

bool is_batch(py::handle prediction_type) {
    return glue::equals(prediction_type, member("AnomalyScoringPredictionType", "BATCH"));
}

bool is_training(py::handle prediction_type) {
    return glue::equals(prediction_type, member("AnomalyScoringPredictionType", "TRAINING"));
}

// What the pipeline is asked to score: the test rows (X) under the prediction type's value, or the
// training rows (X None). The training rows go as "batch" when they are the test rows too: "recent"
// and "sliding" would take them for rows that follow the training rows, forecast the first of them
// from the series' end and put the last training errors before them in their scoring windows.
struct Scored {
    py::object X, value;
    bool training_rows;
};

Scored scored_rows(py::handle prediction_type, py::object test, const Stamps& stamps) {
    if (is_batch(prediction_type) || (stamps.test_is_train && !is_training(prediction_type)))
        return {py::none(), member("AnomalyScoringPredictionType", "BATCH").attr("value"), true};
    // "training" scores the training rows whatever rows it is given
    return {test, prediction_type.attr("value"), is_training(prediction_type)};
}

// Time stamps of the scored rows: the last N texts of the scoring source, N the number of scores.
py::object scored_stamps(const Stamps& stamps, py::handle scores, const Scored& scored, py::handle prediction_type,
                         py::handle scoring_method) {
    py::object source;
    const std::string kind = py::str(prediction_type.attr("name"));
    if (scored.training_rows) {
        source = stamps.train;
    } else if ((kind == "SLIDING" || kind == "RECENT") &&
               std::string(py::str(scoring_method.attr("name"))) == "CONTEXTUAL_ANOMALY") {
        source = global("np").attr("concatenate")(py::make_tuple(stamps.train, stamps.test));
    } else {
        source = stamps.test;
    }
    const std::size_t rows = py::len(source);
    const std::size_t n = std::min(py::len(scores), rows);
    return source[py::slice(static_cast<py::ssize_t>(rows - n), static_cast<py::ssize_t>(rows), 1)];
}

py::object now() { return global("time").attr("time")(); }

// `body()` inside the pipeline's `sharing_errors` block when it has one, so that labelling and
// scoring the same rows compute their errors once; a pipeline without it is simply called.
template <typename Body>
void sharing_errors(py::handle pipeline, Body body) {
    if (!py::hasattr(pipeline, "sharing_errors")) {
        body();
        return;
    }
    glue::with_context(pipeline.attr("sharing_errors")(), [&](py::handle) {
        body();
        return py::object(py::none());
    });
}

// Shared preparation of the factory runners: the time position in the frame, target and feature
// positions among the feature columns.
struct Positions {
    py::object time, targets, features;
};

Positions column_positions(glue::Args& a) {
    py::handle train = a["train_data"], features = a["feature_columns"];
    Positions p;
    p.time = position(py::list(train.attr("columns")), a["time_column"]);
    py::list feature_labels(train[features].attr("columns"));
    p.targets = positions(feature_labels, a["target_columns"]);
    p.features = positions(feature_labels, features);
    return p;
}

// The estimator a relationship or reconstruction runner builds: a member of the family's
// enumeration `enum_name`, or the family's default `fallback` in place of a window-family member,
// which the job hands every family by default (the window family's ISOLATION_FOREST).
py::object family_estimator(glue::Args& a, const char* family, const char* enum_name, const char* fallback) {
    py::handle given = a["anomaly_estimator"];
    py::object kind = global(enum_name);
    if (py::isinstance(given, kind)) return glue::borrow(given);
    std::string choices;
    for (py::handle choice : kind) choices += (choices.empty() ? "" : ", ") + std::string(py::str(choice));
    py::object chosen = kind.attr(fallback);
    if (py::isinstance(given, global("WindowADAlgorithmType"))) {
        job_logger().attr("warning")("%s: anomaly_estimator %s is a window-family estimator, as the job's default "
                                     "is; using the family's own default %s (its choices: %s).",
                                     family, py::str(given), py::str(chosen), choices);
        return chosen;
    }
    // no full stop: the job's record puts one after the text
    glue::raise(PyExc_ValueError, "The 'anomaly_estimator' argument of " + std::string(family) + " must be one of " +
                                      choices + " (a WindowADAlgorithmType member, such as the job's default, means " +
                                      std::string(py::str(chosen)) + "). Got " + std::string(py::repr(given)) +
                                      " instead");
}

// A pipeline from one of the detector factories: the feature columns first when the factory takes
// them, then the seven settings every factory takes, then `extra`; its look-back set to the runner's.
py::object factory_pipeline(glue::Args& a, const char* factory, py::handle estimator, const Positions& p,
                            py::object feature_columns, py::dict extra = py::dict()) {
    py::dict kwargs;
    if (feature_columns) kwargs["feature_columns"] = feature_columns;
    kwargs["anomaly_estimator"] = estimator.attr("value");
    kwargs["lookback_win"] = a["lookback_win"];
    kwargs["target_columns"] = p.targets;
    kwargs["time_column"] = p.time;
    kwargs["scoring_method"] = a["scoring_method"].attr("value");
    kwargs["observation_window"] = a["observation_window"];
    kwargs["scoring_threshold"] = a["scoring_threshold"];
    for (auto item : extra) kwargs[item.first] = item.second;
    py::object pipeline = global(factory)(**kwargs);
    pipeline.attr("lookback_win") = a["lookback_win"];
    return pipeline;
}

py::object feature_array(py::handle frame, py::handle features) {
    return global("np").attr("array")(frame[features]);
}

// Fit (unless done), label, score and record: the tail of the window, relationship and
// reconstruction runners. `before_summary` may rewrite the pipeline before its summary is made.
template <typename Hook>
py::dict score_and_record(py::dict record, py::object start, py::object pipeline, py::object train, py::object test,
                const Stamps& stamps, glue::Args& a, bool fit, Hook before_summary) {
    py::handle prediction_type = a["prediction_type"], method = a["scoring_method"];
    if (fit) pipeline.attr("fit")(train);
    const Scored rows = scored_rows(prediction_type, test, stamps);
    const py::object& X = rows.X;
    const py::object& value = rows.value;
    const bool with_threshold = glue::truthy(a["return_threshold"]);
    py::object predictions, anomalies;
    sharing_errors(pipeline, [&] {
        predictions = pipeline.attr("predict")(X, py::arg("prediction_type") = value);
        pipeline.attr("set_anomaly_scoring_params")(py::arg("scoring_method") = method.attr("value"),
                                                    py::arg("scoring_threshold") = a["scoring_threshold"]);
        anomalies = pipeline.attr("anomaly_score")(X, py::arg("return_threshold") = a["return_threshold"],
                                                   py::arg("prediction_type") = value);
    });
    record["run_time"] = now() - start;
    py::object scores = with_threshold ? py::object(anomalies[py::int_(0)]) : anomalies;
    record["anomaly_score"] = scores;
    if (with_threshold) record["anomaly_threshold"] = anomalies[py::int_(1)];
    record["predictions"] = predictions;
    record["lookback_win"] = a["lookback_win"];
    record["timestamps"] = scored_stamps(stamps, scores, rows, prediction_type, method);
    before_summary(pipeline);
    record["model_summary"] = global("get_sklearn_str_repr")(pipeline);
    record["num_pipelines_explored"] = 1;
    record["num_pipelines_finished"] = 1;
    return record;
}

void no_hook(py::object&) {}

// The deep runner's work; run_deepresid runs it with the native thread pools capped.
py::object deepresid_record(glue::Args& a) {
    py::dict record;
    py::object start = now();
    Stamps stamps = keep_stamps(a);
    py::object train = glue::borrow(a["train_data"]);
    py::object test = glue::borrow(a["test_data"]);
    py::handle time_label = a["time_column"];
    py::object is_datetime = py::module_::import("pandas.api.types").attr("is_datetime64_any_dtype");
    for (py::object* frame : {&train, &test}) {
        py::object times = (*frame)[time_label];
        // date-times count nanoseconds in whatever unit pandas holds them (pandas 3 reads text to microseconds)
        if (glue::truthy(is_datetime(times))) times = times.attr("dt").attr("as_unit")("ns");
        (*frame)[time_label] = times.attr("astype")(py::type::of(py::int_(0))).attr("astype")(py::type::of(py::float_(0.0)));
    }
    py::list labels(train.attr("columns"));
    py::object features = positions(labels, a["feature_columns"]);
    py::object targets = positions(labels, a["target_columns"]);
    position(labels, time_label);
    py::object frame_type = global("pd").attr("DataFrame");
    if (py::isinstance(train, frame_type)) train = train.attr("values");
    if (py::isinstance(test, frame_type)) test = test.attr("values");
    // The search's candidates carry penalties in the unit of the data: the readings are searched,
    // fitted and scored in a scale that makes them the same numbers in any unit. Nothing has to be
    // scaled back, as the record holds scores, thresholds and labels, none of them in a unit.
    {
        py::list searched = py::list(features);
        for (py::handle target : targets)
            if (!glue::truthy(searched.attr("__contains__")(target))) searched.append(target);
        py::tuple scaled = global("in_search_unit")(train, test, searched);
        train = scaled[0];
        // rows equal to the training rows are kept once through the search and the fits
        test = stamps.test_is_train ? train : py::object(scaled[1]);
    }

    // The detectors read no more of the candidates than their steps, and clone those: the candidates
    // come back unfitted, rather than each with its fit (a neighbours regressor holds a copy of all its
    // training windows, sent from its worker and kept to the end of the job).
    py::object searched = glue::with_context(
        glue::from_import("vornik_ts_libs.deps.zirv.time_series.utils.tsp_pipeline_collection", "ratings_only")(),
        [&](py::handle) {
            return global("generate_tsp_models")(
                py::arg("X") = train, py::arg("feature_columns") = features, py::arg("target_columns") = targets,
                py::arg("lookback_win") = a["lookback_win"], py::arg("pred_win") = py::int_(1),
                py::arg("dag_type") = a["dag_type"], py::arg("total_execution_time") = a["total_execution_time"],
                py::arg("execution_type") = a["execution_type"], py::arg("store_lookback_history") = py::bool_(true),
                py::arg("num_estimators") = a["num_estimators"], py::arg("n_jobs") = a["n_jobs"]);
        });
    auto [best, explored] = glue::unpack_pair(searched);
    py::list best_models, all_models, all_scores;
    for (py::handle pair : best) best_models.append(pair[py::int_(0)]);
    for (py::handle pair : explored) {
        all_models.append(pair[py::int_(0)]);
        all_scores.append(pair[py::int_(1)]);
    }
    py::list finished;
    py::object missing = global("np").attr("isnan")(all_scores);
    for (std::size_t i = 0; i < py::len(all_models); ++i)
        if (!glue::truthy(missing[py::int_(i)])) finished.append(all_models[i]);

    py::handle method = a["scoring_method"];
    auto predad = [&](py::handle model) {
        return global("PredAD")(py::arg("steps") = model.attr("steps"), py::arg("lookback_win") = a["lookback_win"],
                                py::arg("feature_columns") = features, py::arg("target_columns") = targets,
                                py::arg("time_column") = py::none(), py::arg("store_lookback_history") = py::bool_(true),
                                py::arg("pred_win") = py::int_(1), py::arg("observation_window") = a["observation_window"],
                                py::arg("scoring_method") = method.attr("value"),
                                py::arg("scoring_threshold") = a["scoring_threshold"]);
    };
    const bool single = glue::equals(a["num_estimators"], py::int_(1));
    py::object pipeline;
    if (single) {
        pipeline = predad(best_models[py::int_(0)]);
    } else {
        py::object n = glue::builtin("min")(a["num_estimators"], py::len(best_models));
        py::list members;
        for (py::handle i : glue::builtin("range")(n)) members.append(predad(best_models[i]));
        pipeline = global("DeepResid")(py::arg("steps") = members, py::arg("observation_window") = a["observation_window"],
                                       py::arg("scoring_method") = method.attr("value"),
                                       py::arg("scoring_threshold") = a["scoring_threshold"]);
    }

    py::handle prediction_type = a["anomaly_prediction_type"];
    const Scored rows = scored_rows(prediction_type, test, stamps);
    // the members' full and held-out fits are independent: they run on the search's worker pool, and
    // so do the held-out forecasters that labelling the training rows fits again.
    // Scoring the training rows alone reads their held-out errors, not the forecasters of new rows.
    const char* fit = rows.X.is_none() ? "fit_for_training_rows" : "fit";
    const py::object& X = rows.X;
    const py::object& value = rows.value;
    py::object predictions, scored;
    glue::with_context(global("parallel_config")(py::arg("n_jobs") = global("worker_count")(a["n_jobs"])),
                       [&](py::handle) {
                           pipeline.attr(fit)(train);
                           sharing_errors(pipeline, [&] {
                               predictions = pipeline.attr("predict")(X, py::arg("prediction_type") = value);
                               scored = pipeline.attr("anomaly_score")(py::arg("X") = X, py::arg("prediction_type") = value,
                                                                       py::arg("return_threshold") = true);
                           });
                           return py::object(py::none());
                       });
    auto [scores, thresholds] = glue::unpack_pair(scored);
    record["timestamps"] = scored_stamps(stamps, scores, rows, prediction_type, method);
    record["model_summary"] =
        global("get_sklearn_str_repr")(single ? pipeline : py::object(pipeline.attr("steps")[py::int_(0)]));
    record["run_time"] = now() - start;
    record["anomaly_score"] = scores;
    record["anomaly_threshold"] = thresholds;
    record["predictions"] = predictions;
    record["lookback_win"] = a["lookback_win"];
    record["num_pipelines_explored"] = py::len(all_models);
    record["num_pipelines_finished"] = py::len(finished);
    return record;
}

}  // namespace

py::object run_deepresid(glue::Args& a) {
    return glue::with_context(global("capped_threads")(a["n_jobs"]), [&](py::handle) { return deepresid_record(a); });
}

py::object run_windowad(glue::Args& a) {
    py::dict record;
    py::object start = now();
    Stamps stamps = keep_stamps(a);
    Positions p = column_positions(a);
    py::handle features = a["feature_columns"];
    py::object pipeline = factory_pipeline(a, "get_windowad_anomaly_estimator", a["anomaly_estimator"], p, py::object());
    py::object train, test;
    if (py::len(p.targets) >= 2 || py::len(features) >= 2) {
        train = feature_array(a["train_data"], features);
        test = feature_array(a["test_data"], features);
    } else {
        py::object column = features[py::int_(0)];
        train = a["train_data"][column].attr("values").attr("reshape")(-1, 1);
        test = a["test_data"][column].attr("values").attr("reshape")(-1, 1);
    }
    if (glue::truthy(a["data_stationarizer"]) && is_batch(a["prediction_type"])) {
        py::object stationarizer =
            global("DataStationarizer")(py::arg("feature_columns") = p.features, py::arg("target_columns") = p.targets);
        // a stationariser that drops rows gets one row back on top, a copy of its first
        auto restore = [&](py::object original, py::object transformed) {
            if (glue::equals(transformed.attr("shape")[py::int_(0)], original.attr("shape")[py::int_(0)])) return original;
            return py::object(global("np").attr("insert")(transformed, 0, transformed[py::int_(0)], py::arg("axis") = 0));
        };
        train = restore(train, stationarizer.attr("fit_transform")(train, py::arg("y") = py::none()));
        test = restore(test, stationarizer.attr("transform")(test));
    }
    return score_and_record(record, start, pipeline, train, test, stamps, a, true, no_hook);
}

py::object run_relationshipad(glue::Args& a) {
    if (!glue::equals(a["scoring_method"], member("AnomalyScoringAlgorithmType", "IID")))
        return failure(py::str("RelationshipAD requires Anomaly Scoring Method to be IID"));
    py::dict record;
    py::object start = now();
    Stamps stamps = keep_stamps(a);
    Positions p = column_positions(a);
    py::handle features = a["feature_columns"];
    py::object estimator = family_estimator(a, "RELATIONSHIPAD", "RelationshipADAlgorithmType", "GMM_L1");
    py::object pipeline = factory_pipeline(a, "get_relationshipad_anomaly_estimator", estimator, p,
                                           glue::borrow(features));
    py::object train = feature_array(a["train_data"], features), test = feature_array(a["test_data"], features);
    pipeline.attr("steps")[py::int_(0)][py::int_(1)].attr("feature_columns") = p.features;
    pipeline.attr("feature_columns") = p.features;
    pipeline.attr("fit")(train);
    return score_and_record(record, start, pipeline, train, test, stamps, a, false, no_hook);
}

py::object run_reconstructad(glue::Args& a) {
    py::dict record;
    py::object start = now();
    Stamps stamps = keep_stamps(a);
    Positions p = column_positions(a);
    py::handle features = a["feature_columns"];
    py::dict history;
    history["store_lookback_history"] = true;
    py::object estimator = family_estimator(a, "RECONSTRUCTAD", "ReconstructADAlgorithmType", "DNN_AE");
    py::object pipeline = factory_pipeline(a, "get_reconstructad_anomaly_estimator", estimator, p, p.features, history);
    py::object train = feature_array(a["train_data"], features), test = feature_array(a["test_data"], features);
    py::object steps = pipeline.attr("steps");
    if (py::isinstance(steps[py::int_(-1)][py::int_(1)], global("NMT_anomaly"))) {
        steps[py::int_(0)][py::int_(1)].attr("feature_columns") = p.features;
        pipeline.attr("feature_columns") = p.features;
    }
    if (glue::equals(estimator, member("ReconstructADAlgorithmType", "CNN"))) {
        try {
            pipeline.attr("fit")(train);
        } catch (py::error_already_set& e) {
            if (!glue::is_exception(e)) throw;
            // the fit's own error stays attached as the context of the fixed message
            py::object error = glue::borrow(PyExc_Exception)(
                "Lookback window not compatible with input dim of CNN");
            glue::raise_in_handler(error, e);
        }
    } else {
        pipeline.attr("fit")(train);
    }
    return score_and_record(record, start, pipeline, train, test, stamps, a, false, [](py::object& fitted) {
        py::list steps = fitted.attr("steps");
        py::object second = steps[1];
        steps[1] = py::make_tuple(second[py::int_(0)], second[py::int_(1)].attr("__str__")());
    });
}

py::object sklearn_str_repr(glue::Args& a) {
    py::object text = py::str("[");
    for (py::handle step : a["sk_pipeline"].attr("steps")) text = text + py::str(step) + py::str(",");
    text = text + py::str("]");
    for (const char* blank : {"\n", "\t", " "}) text = text.attr("replace")(blank, "");
    return text;
}

}  // namespace vtl::mod::anomaly_job_runner
