// The anomaly job: input checks and regularisation, the train/test split and look-back choice, the
// runner dispatch and the result record; its file entry and its command line.
#include "shared.hpp"
#include "pyops.hpp"
#include "sampling.hpp"
#include "script.hpp"

#include <algorithm>
#include <string>
#include <vector>

namespace vtl::mod::anomaly_job_runner {

py::dict failure(py::handle text) {
    py::dict record;
    record["error"] = text;
    return record;
}

py::str text_of(py::handle value) { return py::str("{}").format(value); }

void print_traceback(py::error_already_set& e) {
    py::object trace = e.trace() ? glue::borrow(e.trace()) : py::object(py::none());
    global("traceback").attr("print_exception")(e.type(), e.value(), trace, py::arg("file") = global("sys").attr("stdout"));
}

py::object member(const char* enum_name, const char* name) { return global(enum_name).attr(name); }

py::object position(py::handle labels, py::handle label) { return labels.attr("index")(label); }

py::object job_logger() { return glue::logger("vornik_ts_libs.deps.zirv.time_series.anomaly_job_runner"); }

py::list positions(py::handle labels, py::handle wanted) {
    py::list out;
    for (py::handle label : wanted) out.append(position(labels, label));
    return out;
}

namespace {

// ---------------------------------------------------------------------------------------------
// Input checks (guard 1) and the time column (guard 2)

// Settings the runners would take without a word although no result can come of them.
py::object check_settings(glue::Args& a) {
    py::handle lookback = a["lookback_win"];
    // a window of no rows is read as one row by the window detectors
    if (glue::equals(a["algorithm_type"], member("AnomalyAlgorithmType", "WINDOWAD")) &&
        !py::isinstance<py::str>(lookback) && !lookback.is_none() && glue::equals(lookback, py::int_(0)))
        return failure(py::str("Provided lookback window {} is not accepted. Set lookback window to any positive "
                               "integer lower than size of input data and try again.")
                           .format(lookback));
    // the threshold counts robust deviations above the typical training score: below zero it flags every row
    py::handle threshold = a["scoring_threshold"];
    if (PyNumber_Check(threshold.ptr()) && !PyBool_Check(threshold.ptr()) &&
        glue::compare(threshold, py::int_(0), Py_LT))
        return failure(py::str("Provided scoring threshold {} is not accepted: below zero it lies under the typical "
                               "training score and every row would be labelled an anomaly. Set scoring threshold to "
                               "a number of 0 or more (the default is 10) and try again.")
                           .format(threshold));
    return py::none();
}

py::list label_list(py::handle labels) {
    if (labels.is_none()) return py::list();
    if (py::isinstance<py::str>(labels)) {
        py::list one;
        one.append(labels);
        return one;
    }
    return py::list(glue::borrow(labels));
}

py::object check_input(glue::Args& a) {
    py::handle data = a["data"];
    if (data.is_none()) return failure(py::str("Input data should not be None"));
    if (!py::isinstance(data, global("pd").attr("DataFrame")))
        return failure(py::str("Allowed input data structure is Pandas DataFrame where as given structure is {}")
                           .format(py::type::of(data)));
    py::object rows = data.attr("shape")[py::int_(0)];
    if (glue::compare(rows, global("MAX_DATA_SIZE"), Py_GT))
        return failure(py::str("Data size too large. Max data size accepted is {} data points").format(global("MAX_DATA_SIZE")));
    if (glue::compare(rows, global("MIN_DATA_SIZE"), Py_LT))
        return failure(py::str("Data size too small. Min data size accepted is {} data points").format(global("MIN_DATA_SIZE")));
    py::list columns(data.attr("columns"));
    py::object is_present = global("is_present");
    if (!glue::truthy(is_present(columns, a["time_column"])))
        return failure(py::str("Provided time column '{}' is not part of data schema {}").format(a["time_column"], columns));
    if (!glue::truthy(is_present(columns, a["feature_columns"])))
        return failure(py::str("Some or all of provided feature columns {} are not part of input data schema {}")
                           .format(a["feature_columns"], columns));
    if (!glue::truthy(is_present(columns, a["target_columns"])))
        return failure(py::str("Some or all of provided target columns {} are not part of input data schema {}")
                           .format(a["target_columns"], columns));
    return check_settings(a);
}

// The first value of `given` that `time_format` did not read as the time the value spells: a missing
// time (NaT), or a number read as another time than its own digits (pandas reads numbers through
// their text, 1871.0 as the year 1871 under "%Y", in releases that may read them as epochs instead).
// None when every value was read as written.
py::object first_misread(py::handle given, py::handle stamps, py::handle time_format) {
    py::object pd = global("pd"), np = global("np");
    py::object wrong = pd.attr("isna")(stamps).attr("to_numpy")();
    if (glue::truthy(global("is_numeric_dtype")(given)) && !glue::truthy(pd.attr("api").attr("types").attr("is_bool_dtype")(given)) &&
        glue::truthy(pd.attr("api").attr("types").attr("is_datetime64_any_dtype")(stamps))) {
        py::object values = given.attr("to_numpy")(py::arg("dtype") = "float64");
        py::object whole = np.attr("isfinite")(values) & np.attr("equal")(np.attr("floor")(values), values);
        // compared as numbers: the stamp written back pads with zeros (900 under "%H%M" is written 0900)
        py::object written = stamps.attr("dt").attr("strftime")(time_format);
        py::object as_number = pd.attr("to_numeric")(written, py::arg("errors") = "coerce").attr("to_numpy")(
            py::arg("dtype") = "float64", py::arg("na_value") = np.attr("nan"));
        wrong = wrong | (whole & np.attr("not_equal")(as_number, values));
    }
    py::object positions = np.attr("flatnonzero")(wrong);
    if (py::len(positions) == 0) return py::none();
    return given.attr("iloc")[positions[py::int_(0)]];
}

// pandas 3 refuses time stamps of several UTC offsets (a daylight-saving change) read together, which
// pandas 2 keeps as objects, one stamp each.
bool mixed_time_zones(py::error_already_set& e) {
    return e.matches(PyExc_ValueError) && std::string(py::str(e.value())).find("Mixed timezones") != std::string::npos;
}

py::object convert_time_column(glue::Args& a) {
    py::handle data = a["data"], time_column = a["time_column"], time_format = a["time_format"];
    py::object to_datetime = global("pd").attr("to_datetime");
    auto mismatch = [&](py::handle value) {
        return failure(py::str("Provided time format '{}' does not match the format of time column in data: '{}'. "
                               "Supported formats are: 'None' for any of numpy.int, numpy.int8, numpy.int16, "
                               "numpy.int32, numpy.int64 and String for Pandas time format.. e.g. '{}'")
                           .format(time_format, value, global("DEFAULT_TIME_FORMAT")));
    };
    try {
        if (!time_format.is_none()) {
            py::object given = data[time_column];
            py::object stamps;
            try {
                stamps = to_datetime(given, py::arg("format") = time_format);
            } catch (py::error_already_set& e) {
                // kept as pandas 2 keeps them: the job judges them alike under either
                if (!mixed_time_zones(e)) throw;
                py::list each;
                for (py::handle value : given) each.append(to_datetime(value, py::arg("format") = time_format));
                stamps = global("pd").attr("Series")(each, py::arg("index") = data.attr("index"), py::arg("dtype") = "object");
            }
            // checked before the sampling test, which would report a misread column as irregular
            py::object misread = first_misread(given, stamps, time_format);
            if (!misread.is_none()) return mismatch(misread);
            data[time_column] = stamps;
            return py::none();
        }
        py::object np = global("np");
        py::list integer_types;
        for (const char* name : {"int8", "int16", "int32", "int64"}) integer_types.append(np.attr(name));
        integer_types.append(py::type::of(py::int_(0)));
        if (glue::truthy(integer_types.attr("__contains__")(data[time_column].attr("dtype")))) return py::none();
        try {
            // pandas infers the format itself (the keyword that once asked for it is gone)
            data[time_column] = to_datetime(data[time_column]);
        } catch (...) {
            glue::rethrow_interrupts();
            return failure(py::str("Time format of time column '{}' should either be one of numpy.int, numpy.int8, "
                                   "numpy.int16, numpy.int32, numpy.int64 or Pandas time format.. e.g. '{}'")
                               .format(time_column, global("DEFAULT_TIME_FORMAT")));
        }
    } catch (...) {
        glue::rethrow_interrupts();
        return mismatch(data[time_column].attr("iloc")[py::int_(0)]);
    }
    return py::none();
}

// ---------------------------------------------------------------------------------------------
// Guard 3: data checks, fill, sampling test and resampling, split, look-back, dispatch

struct Frame {
    py::object data;
    py::object refusal;  // a failure record, or None
};

// The distinct UTC offsets of a column of time stamps, in order of appearance, as text.
std::string utc_offsets(py::handle stamps) {
    std::vector<std::string> seen;
    for (py::handle stamp : stamps) {
        if (!py::hasattr(stamp, "strftime")) continue;
        const std::string offset = py::str(stamp.attr("strftime")("%z"));
        if (std::find(seen.begin(), seen.end(), offset) == seen.end()) seen.push_back(offset);
    }
    std::string out;
    for (const std::string& offset : seen) out += (out.empty() ? "" : ", ") + offset;
    return out;
}

// Time stamps a whole number of calendar months apart (monthly, quarterly, yearly series) are
// regular, though their steps in seconds differ with the month lengths and leap years: every stamp
// at the same place in its month (the same day, or each the month's last, at one time of day), and
// at most one month step other than the most common, as for steps in seconds.
bool regular_in_months(py::handle head) {
    py::object pd = global("pd");
    if (py::len(head) < 3 || !glue::truthy(pd.attr("api").attr("types").attr("is_datetime64_any_dtype")(head))) return false;
    py::object dt = head.attr("dt");
    auto constant = [](py::handle values) { return glue::equals(values.attr("nunique")(py::arg("dropna") = false), py::int_(1)); };
    if (!constant(glue::subtract(head, dt.attr("normalize")()))) return false;
    if (!constant(dt.attr("day")) && !glue::truthy(dt.attr("is_month_end").attr("all")())) return false;
    py::object months = glue::add(glue::multiply(dt.attr("year"), py::int_(12)), dt.attr("month"));
    py::object steps = months.attr("diff")().attr("iloc")[py::slice(1, py::len(head), 1)];
    py::object counts = steps.attr("value_counts")();
    const auto m = static_cast<std::int64_t>(py::len(steps));
    return glue::compare(counts.attr("index")[py::int_(0)], py::int_(0), Py_GT) &&
           glue::as_index(counts.attr("iloc")[py::int_(0)]) + 1 >= m;
}

// The sampling intervals of the first rows and their most common value: regular, resampled or refused.
Frame regularise_sampling(py::object data, glue::Args& a) {
    py::handle time_column = a["time_column"], time_format = a["time_format"];
    py::object rows = data.attr("shape")[py::int_(0)];
    const py::ssize_t n = std::min<py::ssize_t>(rows.cast<py::ssize_t>(), 2000);
    py::object head = data[time_column].attr("iloc")[py::slice(0, n, 1)];
    py::object steps = head.attr("diff")().attr("iloc")[py::slice(1, n, 1)];
    py::object np = global("np");
    if (!time_format.is_none()) {
        steps = np.attr("trunc")(steps.attr("dt").attr("total_seconds")());
    } else if (glue::truthy(global("pd").attr("api").attr("types").attr("is_timedelta64_dtype")(steps))) {
        steps = steps.attr("dt").attr("total_seconds")() * py::float_(1e9);  // whole durations, compared exactly
    }
    py::array_t<std::int64_t, py::array::c_style | py::array::forcecast> values =
        np.attr("asarray")(steps, py::arg("dtype") = "int64");
    if (!values) throw py::error_already_set();
    const auto mode = vtl::sampling::most_common(values.data(), static_cast<std::size_t>(values.size()));
    const std::size_t m = static_cast<std::size_t>(values.size());
    if (mode.count + 1 >= m || regular_in_months(head)) return {data, py::none()};
    const double share = m ? static_cast<double>(mode.count) / static_cast<double>(m) : 0.0;
    if (!time_format.is_none() && glue::compare(py::float_(share), global("UNIFORM_SAMPLING_THRESHOLD"), Py_GE)) {
        // pandas keeps time stamps of several UTC offsets as plain objects, which it cannot resample
        if (!glue::truthy(global("pd").attr("api").attr("types").attr("is_datetime64_any_dtype")(data[time_column])))
            return {data, failure(py::str("The time column '{}' holds time stamps with different UTC offsets ({}), "
                                          "which cannot be resampled to one interval. Give every time stamp in one "
                                          "UTC offset, for example converted to UTC, and try again.")
                                      .format(time_column, utc_offsets(data[time_column])))};
        // intervals count whole seconds: rows less than a second apart have no bin length to resample to
        if (mode.value <= 0)
            return {data, failure(py::str("The time column '{}' is mostly sampled less than a second apart, with some "
                                          "longer steps: the job resamples irregular rows to bins of whole seconds, "
                                          "which these rows do not fill. Give regularly sampled rows, or rows at "
                                          "least a second apart, and try again.")
                                      .format(time_column))};
        // bins of the common interval from midnight of the first day, labelled by their start
        py::object rule = py::str(py::int_(mode.value)) + py::str("s");
        py::object binned = data.attr("resample")(rule, py::arg("on") = time_column).attr("mean")(py::arg("numeric_only") = true);
        binned.attr("insert")(0, time_column, binned.attr("index"));
        binned = binned.attr("reset_index")(py::arg("drop") = true).attr("ffill")();
        return {binned, py::none()};
    }
    return {data, failure(py::str("The initial check on data suggest that the time series is not regularly sampled. "
                                  "Correct the time sampling and try again."))};
}

Frame check_and_regularise(glue::Args& a) {
    py::handle data = a["data"], features = a["feature_columns"], targets = a["target_columns"];
    py::handle time_column = a["time_column"];
    py::object is_numeric = global("is_numeric_dtype");
    for (py::handle group : {features, targets})
        for (py::handle column : group)
            if (!glue::truthy(is_numeric(data[column])))
                return {py::none(), failure(py::str("Feature columns and target columns need to be numeric"))};
    // a missing time would be filled below from its neighbour's and be scored as a second row of that time
    if (glue::truthy(data[time_column].attr("isna")().attr("any")()))
        return {py::none(), failure(py::str("Missing time values present in time column '{}'. Remove the rows without "
                                            "a time value and try again.").format(time_column))};
    if (glue::truthy(data[time_column].attr("duplicated")().attr("any")()))
        return {py::none(), failure(py::str("Duplicate time values present in time column '{}'. Remove deplicate time "
                                            "values and try again.").format(time_column))};
    py::object feature_frame = data[features];
    // read as floats with missing entries as NaN: a nullable column's missing entry is no infinity, and
    // is counted and filled below as any missing value is
    py::object feature_values = feature_frame.attr("to_numpy")(py::arg("dtype") = "float64",
                                                               py::arg("na_value") = global("np").attr("nan"));
    if (glue::compare(global("np").attr("isinf")(feature_values).attr("sum")(), py::int_(0), Py_GT))
        return {py::none(), failure(py::str("Infinite values are present in some of the feature columns. Remove "
                                            "infinite values and try again."))};
    // The detectors compute in float32: a finite value past its range would reach them as infinity.
    py::object float32_max = global("np").attr("finfo")(global("np").attr("float32")).attr("max");
    py::object largest = feature_frame.attr("abs")().attr("max")();
    py::object too_large = largest[largest.attr("gt")(float32_max)];
    if (py::len(too_large) > 0)
        return {py::none(),
                failure(py::str("Values of the feature columns {} exceed the float32 range the detectors compute in "
                                "(largest magnitude {:.6g}; the limit is {:.8g}). Rescale those columns, for example to "
                                "other units, and try again.")
                            .format(py::list(too_large.attr("index")), py::float_(too_large.attr("max")()), float32_max))};
    py::object empty = feature_frame.attr("isna")().attr("all")();
    if (glue::truthy(empty.attr("any")()))
        return {py::none(), failure(py::str("The feature columns {} hold no values: every entry is missing. Drop "
                                            "those columns or fill them and try again.")
                                        .format(py::list(empty[empty].attr("index"))))};
    if (glue::truthy(feature_frame.attr("nunique")().attr("lt")(2).attr("any")()))
        return {py::none(), failure(py::str("Some of the feature columns are constant. Drop constant features and try "
                                            "again."))};
    // Features hold no infinity by now; one in a target is read as a missing reading, counted and
    // filled as one, so that the look-back estimates and the fits see finite values.
    py::object np = global("np");
    py::list infinities;
    infinities.append(np.attr("inf"));
    infinities.append(-np.attr("inf"));
    // each label once: a frame's columns cannot be set from a selection that repeats one
    py::list distinct(glue::builtin("dict").attr("fromkeys")(label_list(targets)));
    data[distinct] = data[distinct].attr("replace")(infinities, np.attr("nan"));
    py::object missing = data.attr("isnull")().attr("values").attr("sum")();
    py::object size = data.attr("size");
    if (glue::compare(size, py::int_(0), Py_GT) &&
        glue::compare(missing / size, global("MAX_MISSING_VALUES_RATIO"), Py_GT))
        return {py::none(),
                failure(py::str("Data has too many missing values. Prepare data with missing values fewer than {} "
                                "percent of data or no missing values and try again.")
                            .format(global("MAX_MISSING_VALUES_RATIO") * py::int_(100)))};
    data.attr("ffill")(py::arg("inplace") = true);
    data.attr("bfill")(py::arg("inplace") = true);
    if (glue::compare(py::int_(py::len(features)), global("MAX_COLUMN_SIZE"), Py_GT))
        return {py::none(), failure(py::str("Data has too many feature columns, enter fewer than {} columns and try "
                                            "again").format(global("MAX_COLUMN_SIZE")))};
    py::object rows = data.attr("shape")[py::int_(0)];
    py::object bound = glue::builtin("int")(rows * global("OBSERVATION_WINDOW_SIZE"));
    if (glue::compare(a["observation_window"], bound, Py_GT))
        return {py::none(),
                failure(py::str("Provided observation window size is too large. Please keep the value to smaller than ") +
                        py::str(global("OBSERVATION_WINDOW_SIZE") * py::int_(100)) + py::str("%") +
                        py::str(" of the data size and try again."))};
    py::object sorted = data.attr("sort_values")(py::arg("by") = time_column);
    return regularise_sampling(sorted, a);
}

struct Split {
    py::object train, test, refusal;
};

Split split_rows(py::object data, glue::Args& a) {
    py::object mode = a["execution_mode"].attr("value");
    if (glue::equals(mode, "Stream")) {
        auto [train, test] = glue::unpack_pair(global("train_test_split")(data, py::arg("test_size") = a["train_test_split_ratio"],
                                                               py::arg("shuffle") = false));
        // own copies: the runners convert columns of the frames they get
        return {train.attr("copy")(), test.attr("copy")(), py::none()};
    }
    if (glue::equals(mode, "Batch")) return {data.attr("copy")(), data.attr("copy")(), py::none()};
    return {py::none(), py::none(),
            failure(py::str("Provided execution mode {} is not accepted. Accepted values are 'Batch' or 'Stream'")
                        .format(mode))};
}

// The look-back handed to the runner: the caller's, or the largest estimate of the six approaches.
std::pair<py::object, py::object> choose_lookback(py::handle train, glue::Args& a) {
    py::object lookback = glue::borrow(a["lookback_win"]);
    if (lookback.is_none() || (py::isinstance<py::str>(lookback) && glue::equals(lookback, "auto"))) {
        py::list labels(train.attr("columns"));
        py::object features = positions(labels, a["feature_columns"]);
        py::object targets = positions(labels, a["target_columns"]);
        py::object estimate = global("intelligent_lookback_window");
        // one array for the six calls: a frame with a time column builds a new object array each time
        py::object values = train.attr("values");
        py::list estimates;
        bool any = false;
        auto add = [&](py::object value) {
            any = any || !glue::truthy(global("np").attr("isnan")(value));
            estimates.append(value);
        };
        for (const char* approach : {"aic", "bic", "t-stat", "cv", "multi-stat"})
            add(estimate(values, py::arg("feature_columns") = features, py::arg("target_columns") = targets, py::arg("approach") = approach,
                         py::arg("max_lookback") = 50));
        // "model-cv" never exceeds its reach (NaN where it gives nothing), and on wide data it costs
        // far more than the other five together: where they already reach it, the largest estimate
        // stays the same with the reach in its place
        py::object reach = global("model_cv_reach")(values, py::arg("feature_columns") = features,
                                                    py::arg("target_columns") = targets, py::arg("max_lookback") = 50);
        if (glue::truthy(global("np").attr("isnan")(reach)) ||
            (any && glue::compare(global("np").attr("nanmax")(estimates), reach, Py_GE)))
            add(reach);
        else
            add(estimate(values, py::arg("feature_columns") = features, py::arg("target_columns") = targets,
                         py::arg("approach") = "model-cv", py::arg("max_lookback") = 50));
        if (!any)
            return {py::none(), failure(py::str("No lookback window could be estimated from the training data. Set "
                                                "lookback window to any positive integer lower than size of input "
                                                "data and try again."))};
        lookback = global("np").attr("nanmax")(estimates);
        // The model sees look-back x feature columns lagged inputs; a short training part cannot fit
        // more than a few per training window (the same allowance the estimates give a coefficient),
        // and a model given more learns the training rows and flags every test row
        const Py_ssize_t rows = py::len(train), inputs_per_row = std::max<Py_ssize_t>(py::len(features), 1);
        const Py_ssize_t fitting = std::max<Py_ssize_t>((rows - 1) / (5 * inputs_per_row), 1);
        lookback = global("np").attr("minimum")(lookback, py::int_(fitting));
    }
    if (glue::compare(lookback, py::int_(0), Py_LT))
        return {py::none(), failure(py::str("Provided lookback window {} is not accepted. Set lookback window to any "
                                            "positive integer lower than size of input data and try again.")
                                        .format(lookback))};
    if (glue::compare(lookback, train.attr("shape")[py::int_(0)], Py_GT))
        return {py::none(), failure(py::str("Lookback window value should be lower than size of data to be used for "
                                            "training. Set lookback window to any positive integer lower than size "
                                            "of input data and try again."))};
    return {lookback, py::none()};
}

struct Outcome {
    py::object record;
    bool from_runner = false;
};

Outcome dispatch(const Split& split, py::object lookback, glue::Args& a) {
    py::handle algorithm = a["algorithm_type"];
    const bool predad = glue::equals(algorithm, member("AnomalyAlgorithmType", "PREDAD"));
    if (glue::equals(algorithm, member("AnomalyAlgorithmType", "DEEPRESID")) || predad) {
        return {global("run_timeseries_deepresid")(
                    py::arg("train_data") = split.train, py::arg("test_data") = split.test,
                    py::arg("feature_columns") = a["feature_columns"], py::arg("target_columns") = a["target_columns"],
                    py::arg("time_column") = a["time_column"], py::arg("lookback_win") = lookback,
                    py::arg("total_execution_time") = a["total_execution_time"],
                    py::arg("execution_time_per_pipeline") = a["execution_time_per_pipeline"],
                    py::arg("execution_type") = a["execution_type"], py::arg("dag_type") = a["dag_type"],
                    py::arg("num_estimators") = py::int_(predad ? 1 : 5), py::arg("observation_window") = a["observation_window"],
                    py::arg("scoring_method") = a["scoring_method"], py::arg("scoring_threshold") = a["scoring_threshold"],
                    py::arg("anomaly_prediction_type") = a["prediction_type"], py::arg("n_jobs") = a["n_jobs"]),
                true};
    }
    const char* runner = nullptr;
    if (glue::equals(algorithm, member("AnomalyAlgorithmType", "WINDOWAD"))) runner = "run_timeseries_windowad";
    else if (glue::equals(algorithm, member("AnomalyAlgorithmType", "RELATIONSHIPAD"))) runner = "run_timeseries_relationshipAD";
    else if (glue::equals(algorithm, member("AnomalyAlgorithmType", "RECONSTRUCTAD"))) runner = "run_timeseries_reconstructAD";
    if (!runner)
        return {failure(py::str("Provided algorithm type {} is not accepted. Accepted values are the members of "
                               "AnomalyAlgorithmType: DEEPRESID, PREDAD, WINDOWAD, RELATIONSHIPAD, RECONSTRUCTAD")
                            .format(algorithm))};
    auto run = [&](py::handle) {
        return global(runner)(py::arg("train_data") = split.train, py::arg("test_data") = split.test,
                              py::arg("time_column") = a["time_column"], py::arg("feature_columns") = a["feature_columns"],
                              py::arg("target_columns") = a["target_columns"], py::arg("lookback_win") = lookback,
                              py::arg("observation_window") = a["observation_window"],
                              py::arg("scoring_method") = a["scoring_method"],
                              py::arg("scoring_threshold") = a["scoring_threshold"],
                              py::arg("prediction_type") = a["prediction_type"], py::arg("return_threshold") = py::bool_(true),
                              py::arg("anomaly_estimator") = a["anomaly_estimator"]);
    };
    // the reconstruction model's full and held-out fits are independent: they run on the job's
    // workers (the window and relationship models keep their own n_jobs)
    if (glue::equals(algorithm, member("AnomalyAlgorithmType", "RECONSTRUCTAD")))
        return {glue::with_context(global("parallel_config")(py::arg("n_jobs") = global("worker_count")(a["n_jobs"])), run),
                true};
    return {run(py::none()), true};
}

// The job's own refusals come back as they are; a runner's record goes on to the result record.
Outcome run_guarded(glue::Args& a) {
    Frame frame = check_and_regularise(a);
    if (!frame.refusal.is_none()) return {frame.refusal};
    Split split = split_rows(frame.data, a);
    if (!split.refusal.is_none()) return {split.refusal};
    // the look-back and the runner's fits run their native thread pools on the cores left per
    // worker of the job's n_jobs
    Outcome outcome;
    glue::with_context(global("capped_threads")(a["n_jobs"]), [&](py::handle) {
        auto [lookback, refusal] = choose_lookback(split.train, a);
        outcome = refusal.is_none() ? dispatch(split, lookback, a) : Outcome{refusal};
        return py::none();
    });
    return outcome;
}

// ---------------------------------------------------------------------------------------------
// The result record

// A score, label or threshold entry as a list: a float64 scalar in a list of its own, a row itemised.
py::object as_list(py::handle entry) {
    if (py::isinstance(entry, global("np").attr("float64"))) {
        py::list single;
        single.append(entry);
        return single;
    }
    return glue::builtin("list")(entry);
}

// The runner's time texts show date-times as pandas prints them, which drops the time of day when
// every time of a frame is at midnight: the record writes them in the job's `time_format` instead,
// or, without one, as the input wrote them (`input_texts`: the input's texts indexed by their
// converted times; None when the times stayed integers). A text that is no time, or a time the
// input lacks, stays as it is.
py::object record_stamps(py::object stamps, py::handle time_format, py::handle input_texts) {
    if ((time_format.is_none() && input_texts.is_none()) || py::len(stamps) == 0) return stamps;
    py::object pd = global("pd"), np = global("np");
    // a frame all at midnight prints dates alone, others date and time: both are ISO forms
    py::object to_datetime = pd.attr("to_datetime");
    py::object times = py::none();
    try {
        times = to_datetime(stamps, py::arg("format") = "ISO8601", py::arg("errors") = "coerce");
    } catch (py::error_already_set& e) {
        if (!mixed_time_zones(e)) throw;
    }
    py::object written;
    if (time_format.is_none()) {
        if (times.is_none()) return stamps;  // the input's own texts: a column of one time zone only
        written = input_texts.attr("reindex")(times).attr("to_numpy")();
    } else if (!times.is_none() && py::isinstance(times, pd.attr("DatetimeIndex"))) {
        written = times.attr("strftime")(time_format).attr("to_numpy")();
    } else {
        // such times stay single time stamps (pandas 2 keeps them as objects), formatted one by one
        py::list texts;
        for (py::handle stamp : stamps) {
            py::object time = to_datetime(stamp, py::arg("format") = "ISO8601", py::arg("errors") = "coerce");
            texts.append(glue::truthy(pd.attr("isna")(time)) ? py::object(py::none()) : time.attr("strftime")(time_format));
        }
        written = np.attr("array")(texts, py::arg("dtype") = "object");
    }
    return np.attr("where")(pd.attr("notna")(written), written, stamps).attr("astype")(py::type::of(py::str()));
}

py::object result_record(py::handle results, py::object start, glue::Args& a, py::handle input_texts) {
    py::object end = global("time").attr("time")();
    py::list rows;
    if (glue::truthy(results.attr("__contains__")("error"))) {
        py::dict record;
        for (const char* key : {"run_time", "lookback_window", "model_summary", "num_pipelines_explored",
                                "num_pipelines_finished", "result"})
            record[key] = "na";
        record["error"] = results["error"];
        return record;
    }
    const bool iid = glue::equals(a["scoring_method"], member("AnomalyScoringAlgorithmType", "IID"));
    const bool from_service = glue::truthy(a["from_service"]);
    py::object predictions = results["predictions"], scores = results["anomaly_score"];
    py::object thresholds = results["anomaly_threshold"];
    py::object stamps = record_stamps(results["timestamps"], a["time_format"], input_texts);
    const std::size_t n = py::len(predictions);
    for (std::size_t i = 0; i < n; ++i) {
        py::int_ at(i);
        py::object score = as_list(scores[at]), label = as_list(predictions[at]), threshold = as_list(thresholds[at]);
        py::dict value;
        value["anomaly_score"] = score;
        if (!iid) {
            value["anomaly_label"] = label;
            if (!from_service) value["anomaly_threshold"] = threshold;
        }
        py::dict row;
        row["timestamp"] = py::str(stamps[at]);
        row["value"] = value;
        rows.append(row);
    }
    py::dict summary;
    summary["run_time"] = py::str(end - start);
    summary["lookback_window"] = py::str(results["lookback_win"]);
    summary["model_summary"] = py::str(results["model_summary"]);
    summary["num_pipelines_explored"] = results["num_pipelines_explored"];
    summary["num_pipelines_finished"] = results["num_pipelines_finished"];
    summary["result"] = rows;
    return summary;
}

}  // namespace

py::object job_wrapper(glue::Args& a) {
    // The time column is converted and the gaps filled in the caller's frame. A reference of our own
    // keeps pandas from taking that frame for a temporary: its chained-assignment check counts
    // references, and a frame passed straight from a call holds fewer than a Python function's local.
    py::object keep = glue::borrow(a["data"]);
    py::object start = global("time").attr("time")();
    try {
        py::object refusal = check_input(a);
        if (!refusal.is_none()) return refusal;
    } catch (py::error_already_set& e) {
        if (!glue::is_exception(e)) throw;
        print_traceback(e);
        return failure(text_of(e.value()));
    }
    // without a time format the record gives each time stamp as the input wrote it
    py::object input_texts = py::none();
    if (a["time_format"].is_none())
        input_texts = a["data"][a["time_column"]].attr("astype")(py::type::of(py::str())).attr("to_numpy")();
    py::object refusal = convert_time_column(a);
    if (!refusal.is_none()) return refusal;
    if (!input_texts.is_none()) {
        py::object times = a["data"][a["time_column"]];
        input_texts = glue::truthy(global("pd").attr("api").attr("types").attr("is_datetime64_any_dtype")(times))
                          ? global("pd").attr("Series")(input_texts, py::arg("index") = global("pd").attr("DatetimeIndex")(times))
                          : py::object(py::none());
    }
    Outcome outcome;
    try {
        outcome = run_guarded(a);
    } catch (py::error_already_set& e) {
        if (!glue::is_exception(e)) throw;
        print_traceback(e);
        return failure(py::str("Error during training: {}.").format(e.value()));
    }
    if (!outcome.from_runner) return outcome.record;
    return result_record(outcome.record, start, a, input_texts);
}

}  // namespace vtl::mod::anomaly_job_runner
