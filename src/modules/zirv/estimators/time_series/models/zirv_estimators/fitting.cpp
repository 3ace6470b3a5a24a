// Fitting: the transformer chain in fit and transform mode, target-slot columns, stored
// look-back history and the default train/test split.
#include "estimator.hpp"
#include "data_transform.hpp"
#include "forecast_layout.hpp"
#include "../../../../../overflowing_columns.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>

namespace vtl::mod::zirv_estimators {

namespace {

namespace layout = vtl::forecast_layout;

// Test-set share of the default train/test split.
constexpr double kDefaultTestShare = 0.3;

// The result of one window step: a tuple gives (X, y); a bare result replaces X.
void take_step_result(py::object result, py::object& X, py::object& y) {
    if (PyTuple_Check(result.ptr())) {
        X = result[py::int_(0)];
        y = result[py::int_(1)];
    } else {
        X = std::move(result);
    }
}

bool has_attribute(py::handle obj, const char* name) {
    PyObject* value = PyObject_GetAttrString(obj.ptr(), name);
    if (!value) {
        PyErr_Clear();
        return false;
    }
    Py_DECREF(value);
    return true;
}

void require_history_storage(py::handle self) {
    if (!truthy(self.attr("store_lookback_history"))) raise_message("VORNIKTSLIBS0045E");
}

// The windows that plain Flatten steps make are new arrays that nothing else keeps: a linear model
// that would centre a copy of them (copy_X) may centre them in place. The same numbers, without a
// second matrix of the window matrix's size beside it.
bool windows_are_own(py::handle self, py::handle X, py::handle Xt) {
    py::object np = global("np");
    py::list steps(self.attr("transformer_steps"));
    if (py::len(steps) == 0) return false;
    for (py::handle step : steps)
        if (!py::type::of(step).is(global("Flatten"))) return false;
    if (!py::type::of(Xt).is(np.attr("ndarray"))) return false;
    return !truthy(np.attr("may_share_memory")(Xt, X));
}

void fit_estimator(py::handle self, py::handle estimator, py::handle X, py::handle Xt, py::handle yt) {
    const bool lend = py::hasattr(estimator, "get_params") && windows_are_own(self, X, Xt) && [&] {
        py::dict params = estimator.attr("get_params")(py::arg("deep") = false);
        return params.contains("copy_X") && py::isinstance<py::bool_>(params["copy_X"]) && truthy(params["copy_X"]);
    }();
    if (!lend) {
        estimator.attr("fit")(Xt, yt);
        return;
    }
    estimator.attr("set_params")(py::arg("copy_X") = false);
    try {
        estimator.attr("fit")(Xt, yt);
    } catch (...) {
        estimator.attr("set_params")(py::arg("copy_X") = true);
        throw;
    }
    estimator.attr("set_params")(py::arg("copy_X") = true);
}

// The fit sums the values of its columns over the rows (a scheme's column means, the regressor's
// centring and least squares): a column whose largest magnitude times the row count passes float64's
// range came out as infinities and NaN (refused by the regressor in terms of its own input) or, divided
// by an infinite mean, as zeros. Such columns are refused by name. `values` are the rows the sums meet,
// `given` the caller's X, which names the columns.
void refuse_values_whose_sums_overflow(py::handle self, py::handle values, py::handle given) {
    py::object rows_values = glue::frame_values(values);
    if (!glue::is_ndarray(rows_values)) return;
    py::array block = glue::borrow<py::array>(rows_values);
    if (block.ndim() != 2 || block.shape(0) == 0) return;
    const auto n = static_cast<std::size_t>(block.shape(0));
    const auto width = static_cast<std::int64_t>(block.shape(1));
    std::vector<std::int64_t> used;
    for (const char* name : {"feature_columns", "target_columns", "look_ahead_fcolumns"}) {
        py::object columns = self.attr(name);
        if (columns.is_none()) continue;
        for (std::int64_t c : index_list(columns)) {
            if (c < -width || c >= width) continue;  // reported by the steps that read the columns
            if (c < 0) c += width;
            if (std::find(used.begin(), used.end(), c) == used.end()) used.push_back(c);
        }
    }
    std::sort(used.begin(), used.end());
    OverflowingColumns overflowing(n);
    for (std::int64_t c : used) {
        std::vector<double> column;
        try {
            glue::F64Array values_of_c = glue::as_f64(block[py::make_tuple(py::slice(py::none(), py::none(), py::none()), c)]);
            column.assign(values_of_c.data(), values_of_c.data() + values_of_c.size());
        } catch (const py::error_already_set&) {
            continue;  // a column that is not numeric is reported by the steps that read it
        }
        overflowing.check(glue::is_dataframe(given) ? py::object(given.attr("columns")[py::int_(c)]) : py::object(py::int_(c)),
                          column.data(), column.size());
    }
    overflowing.refuse_any("or take a data_transformation_scheme that compresses them ('log', 'sqrt'), and try again.");
}

bool sums_raw_values(py::handle scheme) {
    if (!py::isinstance<py::str>(scheme)) return false;
    const std::optional<vtl::data_transform::Scheme> parsed = vtl::data_transform::parse_scheme(scheme.cast<std::string>());
    return parsed && vtl::data_transform::uses_means(*parsed);
}

}  // namespace

bool makes_own_windows(py::handle self, const char* method) {
    py::object own = global("ZIRVTimeSeriesEstimator").attr(method);
    py::object found = self.attr(method);
    return py::hasattr(found, "__func__") && py::object(found.attr("__func__")).is(own);
}

// The window layout a final model reads (window_fits), or None.
py::object own_window_layout(py::handle self, const char* method) {
    if (!makes_own_windows(self, method)) return py::none();
    return global("window_layout")(self.attr("transformer_steps"), self.attr("estimator"));
}

py::object data_fit_transform(Args& a) {
    py::object X = glue::borrow(a["X"]);
    py::object y = glue::borrow(a["y"]);
    for (py::handle step : a.self().attr("transformer_steps")) {
        py::object result = has_attribute(step, "fit_transform") ? step.attr("fit_transform")(X, y)
                                                                  : step.attr("fit")(X, y).attr("transform")(X);
        take_step_result(std::move(result), X, y);
    }
    return py::make_tuple(X, y);
}

py::object data_transform(Args& a) {
    py::object X = glue::borrow(a["X"]);
    py::object y = glue::borrow(a["y"]);
    for (py::handle step : a.self().attr("transformer_steps")) take_step_result(step.attr("transform")(X), X, y);
    return py::make_tuple(X, y);
}

py::object multi_variate_col_encoder(Args& a) {
    py::handle self = a.self();
    py::object Xt = glue::borrow(a["Xt"]);
    const std::size_t t = n_targets(self);
    if (t <= 1) return Xt;
    py::tuple stacking = py::make_tuple(global("NormalizedFlatten"), global("DifferenceNormalizedFlatten"),
                                        global("LocalizedFlatten"), global("DifferenceFlatten"));
    if (!py::isinstance(self.attr("transformer_steps")[py::int_(0)], stacking)) return Xt;
    const auto rows = static_cast<std::size_t>(py::len(Xt));
    std::vector<double> slots = layout::target_slot_columns(rows, t);
    py::array_t<double> block = f64_matrix(rows, t, slots.data());
    return global("np").attr("hstack")(py::make_tuple(Xt, block));
}

py::object store_lookback_history_X(Args& a) {
    py::handle self = a.self();
    require_history_storage(self);
    // Kept as values by position, so the history joins later input as an array would.
    py::object X = glue::frame_values(a["X"]);
    const std::int64_t m = as_index(max_lookback(self));
    if (m <= 0) {
        self.attr("lookback_data_X") = py::none();
        return py::none();
    }
    // A fit input shorter than the look-back keeps all its rows (a plain X[-m:] would wrap the
    // negative start and keep too few).
    const auto rows = static_cast<std::int64_t>(py::len(X));
    py::object history = slice_rows(X, std::max<std::int64_t>(rows - m, 0));
    self.attr("lookback_data_X") = history;
    py::object look_ahead = self.attr("look_ahead_fcolumns");
    if (!look_ahead.is_none() && py::len(look_ahead) > 0) {
        py::object np = global("np");
        // Columns by position, for a data frame as for an array.
        py::object columns =
            np.attr("asarray")(history)[py::make_tuple(py::slice(py::none(), py::none(), py::none()), look_ahead)];
        py::object means = np.attr("nanmean")(columns, py::arg("axis") = 0);
        means = means.attr("reshape")(-1, py::len(look_ahead));
        self.attr("look_ahead_mean") = np.attr("repeat")(means, self.attr("pred_win"), py::arg("axis") = 0);
    }
    return py::none();
}

py::object add_lookback_history_to_X(Args& a) {
    py::handle self = a.self();
    require_history_storage(self);
    py::handle X = a["X"];
    const std::int64_t m = as_index(max_lookback(self));
    if (X.is_none()) {
        if (m <= 0) return py::none();
        return global("np").attr("copy")(self.attr("lookback_data_X"));
    }
    if (m <= 0) return glue::borrow(X);
    try {
        py::list parts;
        parts.append(self.attr("lookback_data_X"));
        parts.append(X);
        return global("np").attr("concatenate")(parts, py::arg("axis") = 0);
    } catch (py::error_already_set& caught) {
        if (!glue::is_exception(caught)) throw;
        py::object context = caught.value();
        py::object text = global("Messages").attr("get_message")(py::str(context),
                                                                  py::arg("message_id") = "VORNIKTSLIBS0055E");
        // raised while the join error is handled in Python terms: that error is its context
        glue::raise_in_handler(glue::borrow(PyExc_Exception)(text), caught);
    }
}

py::object display_transformations(Args& a) {
    py::handle self = a.self();
    py::object X = self.attr("_input_data_transformation")(a["X"]);
    auto [Xt, yt] = glue::unpack_pair(self.attr("_data_fit_transform")(X, a["y"]));
    return py::make_tuple(Xt, yt);
}

namespace {

py::object fit_rows(Args& a, py::object given, py::object X);

}  // namespace

py::object fit(Args& a) {
    py::handle self = a.self();
    py::object given = glue::borrow(a["X"]);
    require_column_positions(self);
    py::object X = given_table(given);
    if (!glue::equals(self.attr("data_transformation_scheme"), "auto")) return fit_rows(a, given, X);
    // Each fit chooses the scheme of "auto" on its own rows; a fit that fails keeps the choice before it.
    constexpr const char* choice = "data_transformation_scheme_";
    const bool had_choice = py::hasattr(self, choice);
    py::object previous = had_choice ? py::object(self.attr(choice)) : py::object();
    if (had_choice) py::delattr(self, choice);
    try {
        return fit_rows(a, given, X);
    } catch (...) {
        if (had_choice) self.attr(choice) = previous;
        else if (py::hasattr(self, choice)) py::delattr(self, choice);
        throw;
    }
}

namespace {

py::object fit_steps(Args& a, py::object given, py::object X);

py::object fit_rows(Args& a, py::object given, py::object X) {
    py::handle self = a.self();
    // the mean schemes sum the values as given; the others compress them or pass them on as they are
    if (sums_raw_values(self.attr("data_transformation_scheme"))) refuse_values_whose_sums_overflow(self, X, given);
    // From here on the fit replaces its state step by step (the history first, then the steps, fitted
    // in place), and a failure leaves the steps it reached: the object then reads as unfitted, not
    // as a mix of the two fits (the old model forecasting from the new history, say).
    try {
        return fit_steps(a, given, X);
    } catch (...) {
        self.attr("transformer_steps") = py::none();
        throw;
    }
}

py::object fit_steps(Args& a, py::object given, py::object X) {
    py::handle self = a.self();
    if (truthy(self.attr("store_lookback_history"))) self.attr("_store_lookback_history_X")(X);
    X = self.attr("_input_data_transformation")(X);
    refuse_values_whose_sums_overflow(self, X, given);
    self.attr("_init_transformer_and_estimator")();
    // Windows of one plain Flatten step made in the layout the final model reads (see window_fits):
    // they are the fit's own, handed over to it whole.
    py::object layout = own_window_layout(self, "_data_fit_transform");
    py::object estimator = self.attr("estimator");
    auto default_split = [&](double windows) {
        if (!self.attr("cv").is_none()) return;
        py::object splitter =
            glue::from_import("vornik_ts_libs.zirv.joint_optimizers.cv.time_series_splits", "TimeSeriesTrainTestSplit");
        self.attr("cv") = splitter(py::arg("n_test_size") = static_cast<long long>(std::trunc(windows * kDefaultTestShare)));
    };
    if (!layout.is_none()) {
        // the step makes its windows for the model, which fits on them (or on blocks of them) alone
        py::object step = self.attr("transformer_steps")[py::int_(0)];
        default_split(py::cast<double>(global("fit_on_series")(estimator, step, X)));
        self.attr("is_automate_run") = py::bool_(true);
        return glue::self_of(a);
    }
    auto [Xt, yt] = glue::unpack_pair(self.attr("_data_fit_transform")(X, a["y"]));
    if (truthy(self.attr("multivariate_column_encoding"))) Xt = self.attr("_multi_variate_col_encoder")(Xt);
    default_split(static_cast<double>(py::len(Xt)));

    if (py::hasattr(estimator, "set_params") && PyCallable_Check(estimator.attr("set_params").ptr()) &&
        py::dict(estimator.attr("get_params")()).contains("input_dimension") &&
        truthy(global("check_model_type_is_dl")(estimator))) {
        py::object old = estimator.attr("get_params")()["input_dimension"];
        py::object width = Xt.attr("shape")[py::int_(1)];
        py::object dims = py::len(old) > 1 ? py::object(py::make_tuple(width, old[py::int_(1)])) : py::object(py::make_tuple(width));
        estimator.attr("set_params")(py::arg("input_dimension") = dims);
    }
    fit_estimator(self, estimator, X, Xt, yt);
    self.attr("is_automate_run") = py::bool_(true);
    return glue::self_of(a);
}

}  // namespace

// Fitted once fit has chosen the final estimator and that estimator is fitted. Pipelines of newer
// scikit-learn releases ask this before they predict: without it they take the estimator for unfitted,
// since it keeps no fitted attribute of its own.
py::object sklearn_is_fitted(Args& a) {
    py::handle self = a.self();
    if (!py::hasattr(self, "estimator") || !py::hasattr(self, "transformer_steps") ||
        self.attr("transformer_steps").is_none())
        return py::bool_(false);
    try {
        py::module_::import("sklearn.utils.validation").attr("check_is_fitted")(self.attr("estimator"));
    } catch (py::error_already_set& e) {
        if (!e.matches(py::module_::import("sklearn.exceptions").attr("NotFittedError"))) throw;
        return py::bool_(false);
    }
    return py::bool_(true);
}

}  // namespace vtl::mod::zirv_estimators
