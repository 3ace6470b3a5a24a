// TrendStackForecaster: a trend model on the row number plus an autoregressive model of the trend
// residuals, forecast recursively. The frames and lists are the fitted state users inspect; the
// numbers behind them (lag tables, recursions, intervals, online updates) are computed natively.
#include "shared.hpp"
#include "numpy_errors.hpp"
#include "../../../../../column_positions.hpp"
#include "../../../../../forecast_inputs.hpp"
#include "../../../../../overflowing_columns.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>

namespace vtl::mod::TrendStackForecaster {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr const char* kSignal = "Singal";

// `feature_columns != None`, the switch of the exogenous mode.
bool exogenous_mode(py::handle self) {
    py::object fc = self.attr("feature_columns");
    return glue::compare(fc, py::none(), Py_NE);
}

using glue::as_index;  // a look-back or step count that is not an integer is a TypeError

// A time index held as an integer or as an integral float (a frame column with gaps is float).
std::int64_t as_time_index(py::handle value) {
    if (PyFloat_Check(value.ptr())) {
        const double v = value.cast<double>();
        if (std::isfinite(v) && v == std::floor(v)) return static_cast<std::int64_t>(v);
    }
    return as_index(value);
}

std::size_t lag_count(std::int64_t lookback) { return lookback > 1 ? static_cast<std::size_t>(lookback) : 1; }

std::string lag_name(std::int64_t k) { return "Trend_Res_" + std::to_string(k); }

py::object all_rows(py::handle X, py::handle columns) {
    return X[py::make_tuple(py::slice(py::none(), py::none(), py::none()), columns)];
}

// Rows as users pass them: a data frame or series by position, exactly as the same values in an
// array; a one-dimensional series is one column. Anything else that is not a table of rows is refused.
py::object series_rows(py::handle X, const char* argument) {
    if (X.is_none())
        glue::raise(PyExc_TypeError, "The '" + std::string(argument) + "' argument must be a series of rows. Got None instead.");
    py::object rows;
    if (glue::is_dataframe(X) || glue::is_series(X)) {
        rows = glue::frame_values(X);
    } else if (glue::is_ndarray(X)) {
        rows = glue::borrow(X);
    } else {
        rows = glue::numpy().attr("asarray")(X);
    }
    // Converting to float would keep only the real part, where fit refuses the same values.
    if (py::str(rows.attr("dtype").attr("kind")).cast<std::string>() == "c")
        glue::raise(PyExc_ValueError, "Complex data not supported");
    const auto ndim = py::len(rows.attr("shape"));
    if (ndim == 1) return rows.attr("reshape")(-1, 1);
    if (ndim != 2)
        glue::raise(PyExc_ValueError, "The '" + std::string(argument) +
                                          "' argument must be a series: a two-dimensional array of rows by columns, or "
                                          "a one-dimensional array, list or pandas Series of values. Got shape " +
                                          std::string(py::str(rows.attr("shape"))) + " instead.");
    return rows;
}

// Every operation after fit reads the lag list that fit leaves last.
void require_fitted(py::handle self) { glue::require_fitted(self, {"predict_lookup", "trend_model", "residual_model"}); }

// The working look-back of a fitted model: an integer below the stored rows, as fit leaves it.
std::int64_t fitted_lookback(py::handle self) {
    const std::int64_t lookback = glue::fitted_index(self, "i_lookback_win");
    const auto rows = static_cast<std::int64_t>(py::len(self.attr("X")));
    if (lookback >= rows && lookback > 1)
        glue::raise(PyExc_ValueError, "The fitted attribute 'i_lookback_win' (" + std::to_string(lookback) +
                                          ") must be below the " + std::to_string(rows) +
                                          " stored rows; fit the model again to restore it.");
    return lookback;
}

py::object signal_frame(py::handle values) {
    return glue::pandas().attr("DataFrame")(values, py::arg("columns") = py::make_tuple(kSignal));
}

// The feature columns that are not targets, in ascending order.
py::list exogenous_columns(py::handle self) {
    py::object diff = glue::builtin("set")(self.attr("feature_columns")) - glue::builtin("set")(self.attr("target_columns"));
    return glue::builtin("sorted")(diff);
}

py::list exogenous_names(py::handle columns) {
    py::list names;
    for (py::handle c : columns) names.append(py::str("e_") + py::str(c));
    return names;
}

py::array_t<double> to_array(const std::vector<double>& v) {
    return glue::make_f64({static_cast<py::ssize_t>(v.size())}, v.data());
}

// A numpy array that takes over the vector's buffer.
template <typename T>
py::array owned_array(std::vector<T>&& v, std::vector<py::ssize_t> shape) {
    auto* holder = new std::vector<T>(std::move(v));
    py::capsule owner(holder, [](void* p) { delete static_cast<std::vector<T>*>(p); });
    return py::array_t<T>(std::move(shape), holder->data(), owner);
}

// The columns a fit derives on the stored series frame: "Trend" and "Trend_Res", then, once the
// look-back is known, the lag columns and "Trend_Res_y".
py::object working_columns(py::handle frame, const std::vector<double>& trend, const std::vector<double>& residual,
                           const std::int64_t* lookback) {
    py::dict derived;
    derived["Trend"] = to_array(trend);
    derived["Trend_Res"] = to_array(residual);
    if (lookback) {
        for (std::int64_t k = 1; k < *lookback; ++k) derived[py::str(lag_name(k))] = to_array(ts::shift(residual, k));
        derived["Trend_Res_y"] = to_array(ts::shift(residual, -1));
    }
    return glue::pandas().attr("DataFrame")(derived, py::arg("index") = frame.attr("index"));
}

py::list to_list(const std::vector<double>& v) {
    py::list out;
    for (double x : v) out.append(py::float_(x));
    return out;
}

double spread_or_raise(std::span<const double> values, std::int64_t divisor) {
    try {
        return ts::spread(values, divisor);
    } catch (const std::domain_error&) {
        glue::raise(PyExc_ZeroDivisionError, "float division");
    }
}

std::vector<double> signal_values(py::handle frame) {
    return ravel_f64(frame[py::str(kSignal)], static_cast<std::size_t>(py::len(frame)), "signal");
}

// The observed values of new rows: the target column in the exogenous mode, else the rows themselves.
py::object new_signal_frame(py::handle self, py::handle newX, bool exo) {
    return signal_frame(exo ? all_rows(newX, self.attr("target_columns")) : glue::borrow(newX));
}

struct Origin {
    std::int64_t time = 0;
    std::vector<double> lags;
};

Origin stored_origin(py::handle self) {
    Origin o;
    o.time = glue::fitted_index(self, "maxT");
    o.lags = glue::fitted_numbers(self, "predict_lookup");
    return o;
}

// Stored series extended by newX: its last time index and its newest residuals, most recent first.
Origin extended_origin(py::handle self, py::handle newX) {
    const bool exo = exogenous_mode(self);
    std::vector<double> signal = signal_values(self.attr("X"));
    std::vector<double> added = signal_values(new_signal_frame(self, newX, exo));
    signal.insert(signal.end(), added.begin(), added.end());
    const auto n = static_cast<std::int64_t>(signal.size());
    // The model was fitted on at least one lag, so a look-back of 0 reads one residual too.
    const std::size_t lags = lag_count(fitted_lookback(self));
    const std::size_t take = std::min<std::size_t>(lags, signal.size());
    std::vector<std::int64_t> times(take);
    for (std::size_t k = 0; k < take; ++k) times[k] = n - 1 - static_cast<std::int64_t>(k);
    std::vector<double> trend(take);
    TrendEval(self.attr("trend_model"))(times.data(), take, trend.data());
    Origin o;
    o.time = n - 1;
    for (std::size_t k = 0; k < take; ++k) o.lags.push_back(signal[static_cast<std::size_t>(times[k])] - trend[k]);
    return o;
}

Origin origin_of(py::handle self, py::handle X) {
    if (X.is_none()) return stored_origin(self);
    py::tuple pair = self.attr("_prepare_predict_X")(X);
    Origin o;
    o.time = as_time_index(pair[0]);
    for (py::handle v : pair[1]) o.lags.push_back(py::float_(glue::borrow(v)).cast<double>());
    return o;
}

// Future exogenous rows for up to `steps` steps, none when the model takes none. A source with
// fewer rows than steps fails with numpy's error for indexing its first missing row.
struct Exogenous {
    std::size_t cols = 0;
    std::vector<double> values;
    std::size_t rows = std::numeric_limits<std::size_t>::max();  // steps the rows cover
    py::object source;
};

Exogenous future_exogenous(py::handle self, py::handle supporting, std::size_t steps) {
    Exogenous out;
    if (steps == 0 || !exogenous_mode(self) || py::len(self.attr("exo_cols")) == 0) return out;
    // Rows past the steps are not read.
    py::object source = supporting.is_none()
                            ? py::object(self.attr("exo_mean"))
                            : vtl::mod::future_values(supporting, {static_cast<std::int64_t>(steps),
                                                                   "one per forecast step, pred_win = " + std::to_string(steps),
                                                                   self.attr("exo_cols"), true, false, "exogenous column"});
    glue::F64Array arr = glue::as_f64(source);
    out.source = arr;
    if (arr.ndim() == 0) {
        out.rows = 0;
        return out;
    }
    const auto rows = static_cast<std::size_t>(arr.shape(0));
    out.cols = arr.ndim() == 1 ? 1 : (rows ? static_cast<std::size_t>(arr.size()) / rows : 0);
    if (rows < steps) out.rows = rows;
    out.values.assign(arr.data(), arr.data() + std::min(rows, steps) * out.cols);
    return out;
}

// The steps the exogenous rows cover are run (their model errors come first), then a missing row fails.
ts::Path run_path(py::handle self, const Origin& origin, const Exogenous& exo, std::size_t steps) {
    const std::size_t covered = std::min(steps, exo.rows);
    ResidualEval residual(self.attr("residual_model"), origin.lags.size() + exo.cols);
    TrendEval trend(self.attr("trend_model"));
    auto row_fn = [&residual](const double* row, std::size_t cols) { return residual.row(row, cols); };
    auto trend_fn = [&trend](const std::int64_t* t, std::size_t n, double* out) { trend(t, n, out); };
    const double* exo_data = exo.cols ? exo.values.data() : nullptr;
    ts::Path path = glue::sized_by("pred_win", static_cast<std::int64_t>(steps), [&] {
        if (residual.native() && trend.native()) {
            py::gil_scoped_release nogil;
            return ts::forecast_path(origin.lags, exo_data, exo.cols, origin.time, covered, row_fn, trend_fn);
        }
        return ts::forecast_path(origin.lags, exo_data, exo.cols, origin.time, covered, row_fn, trend_fn);
    });
    if (covered < steps)
        glue::raise_index_error(exo.source, py::int_(covered), PyExc_IndexError,
                                "the future exogenous values cover " + std::to_string(covered) + " steps");
    return path;
}

// A step count; more steps than an array of float64 pairs can hold are refused by the argument's name.
std::int64_t checked_steps(py::handle count, const char* argument) {
    const std::int64_t v = as_index(count);
    constexpr auto kMaxSteps = static_cast<std::int64_t>(PY_SSIZE_T_MAX / (2 * sizeof(double)));
    if (v > kMaxSteps) glue::raise_too_large(argument, v, false);
    return v;
}

// Forecast steps of `pred_win`.
std::size_t step_count(py::handle pred_win) {
    const std::int64_t v = checked_steps(pred_win, "pred_win");
    return v > 0 ? static_cast<std::size_t>(v) : 0;
}

py::object pred_win_or_default(py::handle self, py::handle pred_win) {
    return pred_win.is_none() ? py::object(self.attr("pred_win")) : glue::borrow(pred_win);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Construction, fitting, restoring

namespace {

// The look-back an "auto" fit resolved; a later fit resolves "auto" again while it still stands.
constexpr const char* kAutoLookback = "_auto_lookback_win";

// The fit sums the values of its columns over the rows (column means, least squares), so a column
// whose largest magnitude times the row count passes float64's range would come out as infinities
// and NaN; such columns are refused by name. `X` is the rows as read, `given` the caller's object.
void refuse_values_whose_sums_overflow(py::handle self, py::handle X, py::handle given, bool exo) {
    const auto n = static_cast<std::size_t>(py::len(X));
    if (n == 0) return;
    py::list used;
    if (exo) {
        for (py::handle c : self.attr("target_columns")) used.append(c);
        for (py::handle c : exogenous_columns(self)) used.append(c);
    } else {
        const auto width = X.attr("shape")[py::int_(1)].cast<py::ssize_t>();
        for (py::ssize_t c = 0; c < width; ++c) used.append(py::int_(c));
    }
    OverflowingColumns overflowing(n);
    for (py::handle c : used) {
        std::vector<double> values;
        try {
            values = ravel_f64(all_rows(X, c), n, "X");
        } catch (const py::error_already_set&) {
            continue;  // a column that is not numeric is reported by the steps that read it
        }
        overflowing.check(glue::is_dataframe(given) ? py::object(given.attr("columns")[c]) : glue::borrow(c), values.data(),
                          values.size());
    }
    overflowing.refuse_any("and try again.");
}

// A look-back of at least the row count leaves no residual training row: refused before anything is
// derived (its lag columns alone would take time and memory in proportion to the look-back).
void refuse_lookback_beyond_rows(py::handle self, std::int64_t rows) {
    py::object lookback = self.attr("i_lookback_win");
    PyObject* index = PyNumber_Index(lookback.ptr());
    if (!index) {
        PyErr_Clear();  // not an integer: the lag loop reports it
        return;
    }
    py::object value = py::reinterpret_steal<py::object>(index);
    if (!glue::compare(value, py::int_(rows), Py_GE) || !glue::compare(value, py::int_(1), Py_GE)) return;
    glue::raise(PyExc_ValueError, "The look-back lookback_win=" + std::string(py::str(value)) +
                                      " leaves no row to train the residual model on: the series has " +
                                      std::to_string(rows) + " rows, and the look-back must be below that number.");
}

}  // namespace

py::object forecaster_init(glue::Args& a) {
    py::handle self = a.self();
    for (const char* name : {"time_column", "feature_columns", "target_columns", "trend", "residual", "lookback_win", "pred_win"})
        self.attr(name) = a[name];
    self.attr("i_lookback_win") = glue::equals(a["lookback_win"], "auto") ? py::object(py::str("auto")) : glue::borrow(a["lookback_win"]);
    return py::none();
}

py::object forecaster_pre_fit_initialize(glue::Args& a) {
    py::handle self = a.self();
    self.attr("i_lookback_win_") = self.attr("lookback_win");
    py::object trend = self.attr("trend");
    if (glue::equals(trend, "Linear")) {
        self.attr("trend_model") = global("TrendEstimator")(py::arg("base_model") = global("LinearRegression")());
    } else if (glue::equals(trend, "Poly")) {
        self.attr("trend_model") = global("PolyEstimator")(py::arg("degree") = 2);
    } else if (glue::equals(trend, "Mean")) {
        self.attr("trend_model") = global("MeanEstimator")();
    } else {
        glue::raise(PyExc_Exception, "Unsupported trend model : only Linear, Poly and Mean supported.");
    }
    py::object residual = self.attr("residual");
    if (glue::equals(residual, "Linear")) {
        self.attr("residual_model") = global("LinearRegression")();
    } else if (glue::equals(residual, "Difference")) {
        self.attr("residual_model") = global("GeneralizedDifferenceRegressor")();
    } else if (glue::equals(residual, "GeneralizedMean")) {
        self.attr("residual_model") = global("GeneralizedMeanRegressor")();
    } else {
        glue::raise(PyExc_Exception, "Unsupported residual model : only Linear, Difference and GeneralizedMean supported.");
    }
    return py::none();
}

py::object forecaster_add_time_column(glue::Args& a) {
    py::handle self = a.self();
    py::object frame = self.attr("X");
    frame["row_number"] = glue::numpy().attr("arange")(py::len(frame));
    frame["time"] = frame["row_number"].attr("copy")();
    self.attr("maxT") = frame["time"].attr("max")();
    self.attr("minT") = frame["time"].attr("min")();
    self.attr("deltaT") = py::int_(1);
    return py::none();
}

py::object forecaster_store_exogenous_mean(glue::Args& a) {
    py::handle self = a.self();
    py::module_ np = glue::numpy();
    py::object lookback = self.attr("i_lookback_win");
    py::object start = py::reinterpret_steal<py::object>(PyNumber_Negative(lookback.ptr()));
    if (!start) throw py::error_already_set();
    py::object recent = a["X"][py::slice(start, py::none(), py::none())];
    py::list cols = py::list(glue::borrow(a["exogenous_cols"]));
    py::object means = np.attr("nanmean")(all_rows(recent, cols), py::arg("axis") = 0).attr("reshape")(1, py::len(cols));
    self.attr("exo_mean") = np.attr("repeat")(means, self.attr("pred_win"), py::arg("axis") = 0);
    return py::none();
}

namespace {

// Steps of `fit` from the trend spread on: lag columns, residual training table, residual model.
// `lookback_known` is set as soon as the look-back has been read as a number.
void fit_residual_model(py::handle self, py::handle frame, py::object eX, py::list ex_names, const std::vector<double>& trend,
                        const std::vector<double>& residual, double unit, std::optional<std::int64_t>& lookback_known) {
    py::module_ pd = glue::pandas();
    const bool exo = !eX.is_none();
    const auto n = residual.size();
    self.attr("trend_res_stdev") = py::float_(spread_or_raise(residual, static_cast<std::int64_t>(n) - 2));

    // The lag names start with the residual itself; a look-back that is not an integer fails only
    // when the lags after it are named, so that first name stays behind.
    py::list x_col;
    x_col.append(py::str("Trend_Res"));
    self.attr("X_col") = x_col;
    const std::int64_t lookback = as_index(self.attr("i_lookback_win"));
    lookback_known = lookback;
    const std::size_t lags = lag_count(lookback);
    for (std::int64_t k = 1; k < lookback; ++k) x_col.append(py::str(lag_name(k)));

    std::vector<double> exo_next;
    std::size_t n_exo = 0;
    py::list model_ex_names;
    if (exo) {
        for (py::handle name : ex_names) {
            py::str next = py::str(name) + py::str("_xy");
            eX[next] = eX[name].attr("shift")(-1);
            model_ex_names.append(next);
        }
        self.attr("mdl_eX_name_") = model_ex_names;
        n_exo = static_cast<std::size_t>(py::len(model_ex_names));
        if (n_exo) exo_next = ravel_f64(eX[model_ex_names], n * n_exo, "exogenous frame");

        py::object derived_frame = working_columns(frame, trend, residual, &lookback);
        self.attr("jointX_eX") = pd.attr("concat")(py::make_tuple(frame, derived_frame), py::arg("axis") = 1).attr("join")(eX);
    }

    ts::Table table = ts::build_lag_table(residual, lags, n_exo ? exo_next.data() : nullptr, n_exo, true);
    ts::guard_near_zero(table, unit);
    const std::size_t m = table.rows;
    const std::vector<double> target = table.target;
    const std::size_t cols = table.cols;
    // The table's buffer becomes the array the model is fitted on; rows are gathered from it for the
    // native in-sample predictions.
    auto* holder = new std::vector<double>(std::move(table.values));
    py::capsule owner(holder, [](void* p) { delete static_cast<std::vector<double>*>(p); });
    const std::vector<double>& values = *holder;
    std::vector<double> row(cols);
    auto gather_row = [&](std::size_t i) {
        for (std::size_t j = 0; j < cols; ++j) row[j] = values[j * m + i];
        return row.data();
    };
    py::array index = owned_array(std::move(table.index), {static_cast<py::ssize_t>(m)});
    py::object target_series = pd.attr("Series")(to_array(target), py::arg("index") = index, py::arg("name") = "Trend_Res_y");
    // The model sees the table as a frame's values are laid out, column by column: its fit (column
    // means, least squares) and its own predict round as they do on that layout.
    std::vector<double> fitted(m);
    py::object residual_model = self.attr("residual_model");
    {
        const auto item = static_cast<py::ssize_t>(sizeof(double));
        py::array model_features(py::dtype::of<double>(), {static_cast<py::ssize_t>(m), static_cast<py::ssize_t>(cols)},
                                 {item, item * static_cast<py::ssize_t>(m)}, holder->data(), owner);
        // A model allowed to work on its input in place (copy_X=False) gets its own copy, so the
        // rows read back for the in-sample predictions stay the table's.
        if (!glue::truthy(py::getattr(residual_model, "copy_X", py::bool_(true))))
            model_features = glue::numpy().attr("array")(model_features, py::arg("order") = "F");
        residual_model.attr("fit")(model_features, target_series);
        const ResidualEval fitted_residual(residual_model, cols);
        if (fitted_residual.native())
            for (std::size_t i = 0; i < m; ++i) fitted[i] = fitted_residual.row(gather_row(i), cols);
        else
            fitted = ravel_f64(residual_model.attr("predict")(model_features), m, "residual model");
    }
    std::vector<double> errors(m);
    for (std::size_t i = 0; i < m; ++i) errors[i] = target[i] - fitted[i];
    self.attr("res_res_stdev") = py::float_(spread_or_raise(errors, static_cast<std::int64_t>(m) - 2));

    std::vector<double> lookup(lags, kNaN);
    for (std::size_t k = 0; k < lags && k < n; ++k) lookup[k] = residual[n - 1 - k];
    self.attr("predict_lookup") = to_list(lookup);
}

}  // namespace

py::object forecaster_fit(glue::Args& a) {
    py::handle self = a.self();
    py::module_ np = glue::numpy();
    py::module_ pd = glue::pandas();
    const py::object rows = series_rows(a["X"], "X");
    py::handle X = rows;
    vtl::mod::require_column_positions(self.attr("feature_columns"), "feature_columns");
    vtl::mod::require_column_positions(self.attr("target_columns"), "target_columns");
    // From here on the fit replaces the fitted state step by step, and a failure leaves the steps it
    // reached; the lag list, set last, goes first, so that a failed refit reads as unfitted instead
    // of forecasting from the old lags with the new trend.
    if (py::hasattr(self, "predict_lookup")) py::delattr(self, "predict_lookup");
    self.attr("_pre_fit_initialize")();
    const bool exo = exogenous_mode(self);

    refuse_values_whose_sums_overflow(self, X, a["X"], exo);

    // "auto" is resolved from each fit's own data: a look-back that an earlier fit resolved (and that
    // nothing has replaced since) is resolved again. Compared by value: a pickled model comes back
    // with two equal numbers, not one object.
    const bool auto_again = glue::equals(self.attr("lookback_win"), "auto") &&
                            glue::equals(py::getattr(self, kAutoLookback, py::none()), self.attr("i_lookback_win"));
    if (auto_again || glue::equals(self.attr("i_lookback_win"), "auto")) {
        py::object guess_period =
            glue::from_import("vornik_ts_libs.deps.zirv.time_series.utils.period_detection", "guess_period");
        py::object series = exo ? all_rows(X, self.attr("target_columns")).attr("flatten")()
                                : np.attr("asarray")(X).attr("flatten")();
        // The residual model fits one coefficient per lag and per exogenous column: a look-back near half
        // the series (a multiple of its period) leaves it a few rows per coefficient, and its recursive
        // forecast runs away. The automatic choice keeps five rows per coefficient, as the anomaly job's.
        const auto rows = static_cast<std::int64_t>(py::len(X));
        const auto inputs = exo ? static_cast<std::int64_t>(py::len(exogenous_columns(self))) : 0;
        const std::int64_t cap = std::max<std::int64_t>((rows - 1) / 5 - inputs, 1);
        std::int64_t period = as_index(guess_period(series, py::arg("max_period") = cap + 1));
        if (period == 0) period = 5;
        self.attr("i_lookback_win") = py::int_(std::min(period, cap));
        self.attr(kAutoLookback) = self.attr("i_lookback_win");
    }
    refuse_lookback_beyond_rows(self, static_cast<std::int64_t>(py::len(X)));

    if (exo) {
        py::list exo_cols = exogenous_columns(self);
        self.attr("exo_cols") = exo_cols;
        if (py::len(exo_cols) > 0) self.attr("_store_exogenous_mean")(X, py::arg("exogenous_cols") = exo_cols);
        self.attr("X") = signal_frame(all_rows(X, self.attr("target_columns")));
    } else {
        self.attr("X") = signal_frame(X);
    }
    self.attr("data_shape") = self.attr("X").attr("shape");
    self.attr("_add_artifical_time_column")();

    py::list ex_names;
    py::object eX = py::none();
    if (exo) {
        py::list ex_idx = exogenous_columns(self);
        self.attr("eX_idx_") = ex_idx;
        ex_names = exogenous_names(ex_idx);
        self.attr("eX_name_") = ex_names;
        eX = pd.attr("DataFrame")(all_rows(X, ex_idx), py::arg("columns") = ex_names);
        self.attr("eX_") = eX;
    }

    py::object frame = self.attr("X");
    const auto n = static_cast<std::size_t>(py::len(frame));
    py::object time = frame["time"].attr("to_numpy")().attr("reshape")(-1, 1);
    py::object trend_model = self.attr("trend_model");
    trend_model.attr("fit")(time, frame[py::str(kSignal)]);
    std::vector<std::int64_t> times(n);
    for (std::size_t i = 0; i < n; ++i) times[i] = static_cast<std::int64_t>(i);
    std::vector<double> trend(n);
    const TrendEval fitted_trend(trend_model);
    fitted_trend(times.data(), n, trend.data());
    std::vector<double> signal = signal_values(frame);
    std::vector<double> residual(n);
    for (std::size_t i = 0; i < n; ++i) residual[i] = signal[i] - trend[i];
    // The frame keeps only "Singal" once the fit succeeds; a fit that fails from here on leaves the
    // columns its steps had derived, as a step-by-step fit would.
    std::optional<std::int64_t> lookback_known;
    try {
        fit_residual_model(self, frame, eX, ex_names, trend, residual, std::min(1.0, ts::unit_of(signal)), lookback_known);
    } catch (...) {
        try {
            py::object derived = working_columns(frame, trend, residual, lookback_known ? &*lookback_known : nullptr);
            self.attr("X") = pd.attr("concat")(py::make_tuple(frame, derived), py::arg("axis") = 1);
        } catch (const py::error_already_set& e) {
            // the fit's own error is the one to report
            if (!glue::is_exception(e)) throw;
        }
        throw;
    }
    py::list signal_only;
    signal_only.append(py::str(kSignal));
    self.attr("X") = frame[signal_only].attr("copy")();
    return glue::self_of(a);
}


py::object forecaster_setstate(glue::Args& a) {
    py::handle self = a.self();
    glue::super(a).attr("__setstate__")(a["state"]);
    if (!py::hasattr(self, "feature_columns")) self.attr("feature_columns") = py::none();
    if (!py::hasattr(self, "target_columns")) self.attr("target_columns") = py::none();
    if (!py::hasattr(self, "time_column")) self.attr("time_column") = py::int_(-1);
    return py::none();
}

// ---------------------------------------------------------------------------------------------
// Forecasts and intervals

py::object forecaster_predict(glue::Args& a) {
    py::handle self = a.self();
    require_fitted(self);
    const bool exo = exogenous_mode(self);
    py::object pred_win = pred_win_or_default(self, a["pred_win"]);
    const std::size_t steps = step_count(pred_win);
    if (exo && glue::equals(a["prediction_type"], "sliding"))
        return self.attr("update_multiple_observations")(a["X"], py::arg("pred_horizon") = pred_win);
    const Origin origin = origin_of(self, a["X"]);
    const Exogenous future = exo ? future_exogenous(self, a["supporting_features"], steps) : Exogenous{};
    return to_array(ts::path_values(run_path(self, origin, future, steps)));
}

py::object forecaster_prepare_predict_X(glue::Args& a) {
    require_fitted(a.self());
    const Origin o = extended_origin(a.self(), series_rows(a["newX"], "newX"));
    return py::make_tuple(py::int_(o.time), to_list(o.lags));
}

py::object forecaster_predict_sliding_window(glue::Args& a) {
    return a.self().attr("update_multiple_observations")(a["X"], py::arg("pred_horizon") = 1);
}

py::object forecaster_predict_multi_step_sliding_window(glue::Args& a) {
    return a.self().attr("update_multiple_observations")(a["X"], py::arg("pred_horizon") = a["pred_win"]);
}

py::object forecaster_predict_interval(glue::Args& a) {
    py::handle self = a.self();
    require_fitted(self);
    py::object pred_win = pred_win_or_default(self, a["pred_win"]);
    py::handle percentile = a["percentile"];
    py::object coverage = py::int_(1) - ((py::int_(100) - percentile) * py::float_(0.01)) / py::int_(2);
    // Outside [0, 100] the quantile is undefined (NaN bounds) or flips the bounds; NaN is refused too.
    if (!(glue::compare(percentile, py::int_(0), Py_GE) && glue::compare(percentile, py::int_(100), Py_LE)))
        glue::raise(PyExc_ValueError, "The 'percentile' argument must be between 0 and 100. Got " +
                                          std::string(py::repr(percentile)) + " instead.");
    py::object z = global("st").attr("norm").attr("ppf")(coverage);
    const double z_value = py::float_(z).cast<double>();
    const double half_residual = z_value * glue::fitted_number(self, "res_res_stdev");
    const double half_trend = z_value * glue::fitted_number(self, "trend_res_stdev");
    const Origin origin = origin_of(self, a["X"]);
    const std::size_t steps = step_count(pred_win);
    // The residual model was fitted with next-step exogenous inputs: the same future values as
    // predict, so that the bounds are centred on its forecast.
    const Exogenous future = future_exogenous(self, a["supporting_features"], steps);
    if (steps == 0) return glue::numpy().attr("array")(py::list());
    std::vector<double> bounds = ts::path_bounds(run_path(self, origin, future, steps), half_residual, half_trend);
    return glue::make_f64({static_cast<py::ssize_t>(steps), 2}, bounds.data());
}

// ---------------------------------------------------------------------------------------------
// Online updates

py::object forecaster_update_multiple_observations(glue::Args& a) {
    py::handle self = a.self();
    require_fitted(self);
    const py::object new_rows = series_rows(a["newX"], "newX");
    py::handle newX = new_rows;
    const bool exo = exogenous_mode(self);
    const std::int64_t horizon = checked_steps(a["pred_horizon"], "pred_horizon");
    // No new observation, no forecast origin among them: nothing to return.
    if (py::len(newX) == 0) {
        if (horizon == 1) return glue::make_f64({0}, nullptr);
        return glue::make_f64({0, static_cast<py::ssize_t>(std::max<std::int64_t>(horizon, 0))}, nullptr);
    }
    std::vector<double> signal = signal_values(self.attr("X"));
    const std::vector<double> added = signal_values(new_signal_frame(self, newX, exo));
    const auto n_new = static_cast<std::int64_t>(py::len(newX));
    signal.insert(signal.end(), added.begin(), added.end());
    const std::size_t N = signal.size();

    TrendEval trend_eval(self.attr("trend_model"));
    std::vector<std::int64_t> times(N);
    for (std::size_t i = 0; i < N; ++i) times[i] = static_cast<std::int64_t>(i);
    std::vector<double> trend(N), residual(N);
    trend_eval(times.data(), N, trend.data());
    for (std::size_t i = 0; i < N; ++i) residual[i] = signal[i] - trend[i];

    const std::size_t lags = lag_count(fitted_lookback(self));

    std::vector<double> exo_next;
    std::size_t n_exo = 0;
    if (exo) {
        py::object stored_exo = self.attr("eX_");
        py::list names(self.attr("eX_name_"));
        n_exo = static_cast<std::size_t>(py::len(names));
        if (n_exo) {
            const auto stored_rows = static_cast<std::size_t>(py::len(stored_exo));
            std::vector<double> exo_all = ravel_f64(stored_exo[names], stored_rows * n_exo, "exogenous frame");
            const std::vector<double> new_exo =
                ravel_f64(all_rows(newX, self.attr("eX_idx_")), static_cast<std::size_t>(n_new) * n_exo, "new exogenous rows");
            exo_all.insert(exo_all.end(), new_exo.begin(), new_exo.end());
            const std::size_t rows = exo_all.size() / n_exo;
            // Row t pairs with the exogenous values of row t + 1, matched by row number.
            exo_next.assign(N * n_exo, kNaN);
            for (std::size_t t = 0; t < N && t + 1 < rows; ++t)
                std::copy_n(exo_all.begin() + static_cast<std::ptrdiff_t>((t + 1) * n_exo), n_exo,
                            exo_next.begin() + static_cast<std::ptrdiff_t>(t * n_exo));
        }
    }

    ResidualEval residual_eval(self.attr("residual_model"), lags + n_exo);
    auto block_fn = [&residual_eval](const double* x, std::size_t rows, std::size_t cols, double* out) {
        residual_eval.block(x, rows, cols, out);
    };
    auto trend_fn = [&trend_eval](const std::int64_t* t, std::size_t n, double* out) { trend_eval(t, n, out); };
    const double* exo_data = n_exo ? exo_next.data() : nullptr;
    ts::SlidingResult result = glue::sized_by("pred_horizon", horizon, [&] {
        if (residual_eval.native() && trend_eval.native()) {
            py::gil_scoped_release nogil;
            return ts::sliding_forecasts(residual, trend, exo_data, n_exo, lags, horizon, n_new, block_fn, trend_fn);
        }
        return ts::sliding_forecasts(residual, trend, exo_data, n_exo, lags, horizon, n_new, block_fn, trend_fn);
    });
    if (horizon == 1) return to_array(result.values);
    return glue::make_f64({static_cast<py::ssize_t>(result.rows), static_cast<py::ssize_t>(result.cols)}, result.values.data());
}

py::object forecaster_update_single_observation(glue::Args& a) {
    py::handle self = a.self();
    require_fitted(self);
    const py::object new_rows = series_rows(a["newX"], "newX");
    py::handle newX = new_rows;
    py::module_ pd = glue::pandas();
    const bool exo = exogenous_mode(self);
    // In the exogenous mode a row in the fitted layout also carries the exogenous values, which the
    // stored exogenous rows take so that they stay aligned with the stored series.
    const bool tracks_exogenous = exo && py::hasattr(self, "eX_") && py::hasattr(self, "eX_idx_");
    const bool full_row = tracks_exogenous && glue::is_ndarray(newX) &&
                          glue::borrow<py::array>(newX).ndim() == 2 &&
                          glue::borrow<py::array>(newX).shape(1) > 1;
    py::object new_frame = full_row ? signal_frame(all_rows(newX, self.attr("target_columns")))
                                    : signal_frame(newX);
    if (py::len(new_frame) != 1) glue::raise(PyExc_Exception, "This method supports only a single value.");
    // The row's exogenous values are read before anything changes, so a row that lacks them leaves
    // the stored series and the exogenous rows as they were.
    py::list exo_names;
    std::vector<double> exo_values;
    if (tracks_exogenous) {
        exo_names = py::list(self.attr("eX_name_"));
        exo_values.assign(static_cast<std::size_t>(py::len(exo_names)), kNaN);
        if (full_row) {
            py::object values = all_rows(newX, self.attr("eX_idx_"))[py::int_(0)];
            for (std::size_t j = 0; j < exo_values.size(); ++j) exo_values[j] = py::float_(values[py::int_(j)]).cast<double>();
        }
    }

    py::object stored = self.attr("X");
    const auto n = static_cast<std::int64_t>(py::len(stored));
    const double value = signal_values(new_frame)[0];
    const std::vector<double> history = signal_values(stored);
    const std::int64_t lookback = fitted_lookback(self);
    const std::int64_t last_lag = std::max<std::int64_t>(lookback - 1, 1);

    // Trend at the new time index, then at each earlier row a lag column reads.
    std::vector<std::int64_t> times{n};
    for (std::int64_t k = 1; k <= last_lag && n - k >= 0; ++k) times.push_back(n - k);
    std::vector<double> trend(times.size());
    TrendEval(self.attr("trend_model"))(times.data(), times.size(), trend.data());
    const double residual = value - trend[0];
    std::vector<double> lag_values(static_cast<std::size_t>(last_lag), kNaN);
    for (std::size_t k = 1; k < times.size(); ++k) lag_values[k - 1] = history[static_cast<std::size_t>(times[k])] - trend[k];

    if (n > 0) stored.attr("loc")[py::make_tuple(stored.attr("index")[py::int_(-1)], py::str("Trend_Res_y"))] = py::float_(residual);
    py::dict row;
    row[kSignal] = py::float_(value);
    row["row_number"] = py::int_(n);
    row["time"] = py::int_(n);
    row["Trend"] = py::float_(trend[0]);
    row["Trend_Res"] = py::float_(residual);
    for (std::int64_t k = 1; k <= last_lag; ++k) row[py::str(lag_name(k))] = py::float_(lag_values[static_cast<std::size_t>(k - 1)]);
    row["Trend_Res_y"] = py::float_(kNaN);
    py::object new_row = pd.attr("DataFrame")(py::make_tuple(row), py::arg("index") = py::make_tuple(n));
    self.attr("X") = pd.attr("concat")(py::make_tuple(stored, new_row), py::arg("ignore_index") = true);
    self.attr("maxT") = py::int_(as_time_index(self.attr("X")["time"].attr("max")()));

    std::vector<double> lookup{residual};
    for (std::int64_t k = 1; k < lookback; ++k) lookup.push_back(lag_values[static_cast<std::size_t>(k - 1)]);
    self.attr("predict_lookup") = to_list(lookup);

    if (tracks_exogenous) {
        py::object eX = self.attr("eX_");
        py::dict exo_row;
        for (std::size_t j = 0; j < exo_values.size(); ++j) {
            py::object name = exo_names[j];
            py::float_ v(exo_values[j]);
            exo_row[name] = v;
            py::str next = py::str(name) + py::str("_xy");
            exo_row[next] = py::float_(kNaN);
            if (py::len(eX) > 0 && eX.attr("columns").attr("__contains__")(next).cast<bool>())
                eX.attr("loc")[py::make_tuple(eX.attr("index")[py::int_(-1)], next)] = v;
        }
        py::object exo_frame = pd.attr("DataFrame")(py::make_tuple(exo_row), py::arg("index") = py::make_tuple(py::len(eX)));
        if (exo_values.empty()) exo_frame = pd.attr("DataFrame")(py::arg("index") = py::make_tuple(py::len(eX)));
        self.attr("eX_") = pd.attr("concat")(py::make_tuple(eX, exo_frame), py::arg("ignore_index") = true);
    }
    return py::none();
}

}  // namespace vtl::mod::TrendStackForecaster
