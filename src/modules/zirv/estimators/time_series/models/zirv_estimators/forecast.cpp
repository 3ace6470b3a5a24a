// Forecast prediction: input validation, the rows each forecast keeps, future rows of look-ahead
// values or placeholders, and the core that windows, predicts and maps predictions back.
#include "estimator.hpp"
#include "../../../../../forecast_inputs.hpp"
#include "forecast_layout.hpp"
#include "numpy_errors.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace vtl::mod::zirv_estimators {

namespace {

namespace layout = vtl::forecast_layout;

// check_array's keyword for letting infinite and NaN values through was renamed in newer
// scikit-learn releases; the one this scikit-learn accepts is looked up once.
glue::Once<const char*> finite_keyword_spelling;

const char* finite_keyword() {
    return finite_keyword_spelling.get([] { return glue::check_array_finite_keyword(global("check_array")); });
}

py::object validate_rows(py::handle X) {
    py::dict kwargs;
    kwargs["dtype"] = global("np").attr("float64");
    kwargs[finite_keyword()] = py::bool_(false);
    kwargs["ensure_2d"] = py::bool_(false);
    kwargs["ensure_min_samples"] = 0;
    return global("check_array")(X, **kwargs);
}

std::size_t count_nan(py::handle X) {
    glue::F64Array arr = glue::as_f64(X);
    const auto n = static_cast<std::size_t>(arr.size());
    py::gil_scoped_release unlocked;
    return layout::count_nan(arr.data(), n);
}

bool not_none(py::handle obj) { return glue::compare(obj, py::none(), Py_NE); }

std::string repr_of(py::handle obj) { return py::repr(obj); }

// X's rows followed by `new_rows_obj` future rows that hold the columns of `exogenous` (2-D or
// deeper) in the look-ahead columns and NaN elsewhere.
py::object stack_future_rows(py::handle self, py::handle X_in, py::object exogenous, py::object new_rows_obj, const char* argument) {
    py::object np = global("np");
    py::object look_ahead = self.attr("look_ahead_fcolumns");
    glue::F64Array X = glue::as_f64(X_in);
    glue::F64Array future = glue::as_f64(exogenous);
    if (X.ndim() != 2) glue::raise(PyExc_IndexError, "tuple index out of range");
    if (future.ndim() > 2) {
        // A deeper block fits a column only where numpy broadcasts it; numpy decides, and reports
        // the blocks that do not fit.
        py::object newX = np.attr("full")(py::make_tuple(new_rows_obj, X.shape(1)), np.attr("nan"));
        py::object all = py::reinterpret_steal<py::object>(PySlice_New(nullptr, nullptr, nullptr));
        py::ssize_t idx = 0;
        for (py::handle val : look_ahead) newX[py::make_tuple(all, val)] = exogenous[py::make_tuple(all, idx++)];
        return np.attr("vstack")(py::make_tuple(X, newX));
    }
    const auto rows = static_cast<std::size_t>(X.shape(0)), width = static_cast<std::size_t>(X.shape(1));
    const auto new_rows = static_cast<std::size_t>(as_index(new_rows_obj));
    const std::vector<std::int64_t> columns = index_list(look_ahead);
    // Without assertions a mismatched block would be read out of bounds: refuse it plainly.
    if (future.ndim() < 2 || static_cast<std::size_t>(future.shape(0)) != new_rows ||
        static_cast<std::size_t>(future.shape(1)) != columns.size())
        glue::raise(PyExc_ValueError, "The future look-ahead values must have one row per future row (" +
                                          std::to_string(new_rows) + ") and one column per look-ahead column. Got shape " +
                                          std::string(py::str(exogenous.attr("shape"))) + " instead.");
    // A future block without columns may have any number of rows: their count alone sizes the result.
    std::size_t cells = glue::checked_size(argument, static_cast<std::int64_t>(new_rows), width);
    if (__builtin_add_overflow(cells, rows * width, &cells)) glue::raise_too_large(argument, static_cast<std::int64_t>(new_rows), false);
    std::vector<double> out(cells, std::numeric_limits<double>::quiet_NaN());
    std::copy(X.data(), X.data() + rows * width, out.begin());
    for (std::size_t idx = 0; idx < columns.size(); ++idx) {
        const auto w = static_cast<std::int64_t>(width);
        std::int64_t col = columns[idx];
        if (col < -w || col >= w)
            glue::raise_column_index_error(np.attr("empty")(py::make_tuple(0, width)), py::int_(col), PyExc_IndexError,
                                           "look-ahead column " + std::to_string(col) + " is out of range");
        if (col < 0) col += w;
        for (std::size_t r = 0; r < new_rows; ++r)
            out[(rows + r) * width + static_cast<std::size_t>(col)] = future.at(r, idx);
    }
    return f64_matrix(rows + new_rows, width, out.data());
}

// Feature columns that are neither targets nor look-ahead columns: a forecast knows no future values
// for them, so a recursive forecast cannot write them into the rows it appends.
py::list columns_without_future(py::handle self) {
    py::object targets = self.attr("target_columns");
    py::list look_ahead = look_ahead_columns(self);
    py::list out;
    for (py::handle column : self.attr("feature_columns"))
        if (!targets.contains(column) && !look_ahead.contains(column) && !out.contains(column)) out.append(column);
    return out;
}

void refuse_columns_without_future(py::handle self, std::int64_t steps) {
    py::list unknown = columns_without_future(self);
    if (py::len(unknown) == 0) return;
    glue::raise(PyExc_ValueError,
                "A recursive forecast of " + std::to_string(steps) + " steps writes each predicted row back as input, "
                "but the feature columns " + repr_of(unknown) + " are neither target nor look-ahead columns, so their "
                "future values are unknown. Use multistep_prediction_strategy=\"multioutput\", or declare them in "
                "look_ahead_fcolumns and pass their future values as supporting_features.");
}

// The future look-ahead values of a recursive forecast: one row per step, from the caller or, when
// none are given, the stored history means repeated.
py::object recursive_future_values(py::handle self, py::object supporting, std::int64_t steps) {
    py::object np = global("np");
    py::list look_ahead = look_ahead_columns(self);
    if (supporting.is_none()) {
        py::object means = self.attr("look_ahead_mean");
        return np.attr("repeat")(slice_rows(means, py::int_(0), py::int_(1)), steps, py::arg("axis") = 0);
    }
    return checked_future_values(self, supporting, steps,
                                 "one per step of the recursive forecast, multistep_prediction_win = " + std::to_string(steps));
}

// A finite forecast in the scheme's scale whose inverse passes float64's range (an exponential of more
// than 709.78, say) is no number at all: refused, naming the target column and the limit, rather than
// reported as a missing value.
void refuse_forecasts_past_float_range(py::handle self, py::handle transformed, py::handle mapped) {
    py::object scheme = scheme_in_force(self);
    if (scheme.is_none() || !glue::is_ndarray(transformed) || !glue::is_ndarray(mapped)) return;
    const glue::F64Array before = glue::as_f64(transformed), after = glue::as_f64(mapped);
    const std::vector<std::int64_t> targets = index_list(self.attr("target_columns"));
    if (before.size() != after.size() || targets.empty()) return;
    for (py::ssize_t i = 0; i < after.size(); ++i) {
        if (!std::isfinite(before.data()[i]) || !std::isinf(after.data()[i])) continue;
        const std::int64_t column = targets[static_cast<std::size_t>(i) % targets.size()];
        glue::raise(PyExc_ValueError,
                    py::str("The forecast of target column {} is {:.6g} in the scale of data_transformation_scheme {!r}, "
                            "which maps back past the largest float64 value, {:.6g}. Rescale that column (for example "
                            "to other units) or take another data_transformation_scheme.")
                        .format(column, before.data()[i], scheme, std::numeric_limits<double>::max())
                        .cast<std::string>());
    }
}

}  // namespace

py::object append_future_rows(py::handle self, py::handle X, py::handle supporting, std::int64_t rows) {
    py::object np = global("np");
    py::object future = np.attr("asarray")(supporting);
    if (py::len(future.attr("shape")) == 1) future = future.attr("reshape")(-1, 1);
    const glue::F64Array given = glue::as_f64(X);
    if (given.ndim() != 2) glue::raise(PyExc_IndexError, "tuple index out of range");
    py::object none_yet = np.attr("empty")(py::make_tuple(0, given.shape(1)));
    glue::F64Array block = glue::as_f64(stack_future_rows(self, none_yet, future, py::int_(rows), "pred_win"));
    layout::nan_to_zero(block.mutable_data(), static_cast<std::size_t>(block.size()));
    return np.attr("concatenate")(py::make_tuple(given, block));
}

py::object predict(Args& a) {
    py::handle self = a.self();
    py::object np = global("np");
    py::object X = glue::borrow(a["X"]);
    py::object supporting = glue::borrow(a["supporting_features"]);
    py::handle prediction_type = a["prediction_type"];
    require_fitted(self);
    require_column_positions(self);
    if (X.is_none() && !truthy(self.attr("store_lookback_history")))
        glue::raise(PyExc_ValueError,
                    "predict needs X, the observed rows to forecast from (rows by columns, at least the look-back): "
                    "this estimator keeps no history of its fit (store_lookback_history=False). Pass X, or fit with "
                    "store_lookback_history=True to forecast from the end of the fit's rows.");

    py::object look_ahead = self.attr("look_ahead_fcolumns");
    py::object lookback = max_lookback_or_window(self);

    if (!X.is_none()) {
        X = validate_rows(given_table(X));
        if (count_nan(X) > 0) raise_message("VORNIKTSLIBS0067E");
    }

    py::object pred_win = self.attr("pred_win");
    if (!prediction_type.is_none()) {
        py::object lowered = prediction_type.attr("lower")();
        py::object score = global("Score");
        if (glue::equals(lowered, score.attr("PREDICT_SLIDING_WINDOW"))) {
            if (glue::equals(pred_win, py::int_(1))) return self.attr("predict_sliding_window")(X);
            if (glue::compare(pred_win, py::int_(1), Py_GT)) return self.attr("predict_multi_step_sliding_window")(X);
            raise_message("VORNIKTSLIBS0046E", py::make_tuple(prediction_type));
        }
        if (!glue::equals(lowered, score.attr("PREDICT_FORECAST")))
            raise_message("VORNIKTSLIBS0046E", py::make_tuple(prediction_type));
    }

    py::object strategy = self.attr("multistep_prediction_strategy");
    py::object steps = self.attr("multistep_prediction_win");
    const bool has_look_ahead = not_none(look_ahead) && py::len(look_ahead) > 0;
    // A recursive forecast of several steps (one step inside a recursive sliding run) appends one
    // future row per step: each carries that step's look-ahead values.
    const bool recursion = glue::equals(strategy, "recursive") && glue::equals(pred_win, py::int_(1)) && !glue::equals(steps, py::int_(1));
    std::int64_t recursive_steps = 1;
    if (recursion && !sliding_flag_set(self)) recursive_steps = std::max<std::int64_t>(as_index(steps), 1);
    if (recursive_steps > 1) refuse_columns_without_future(self, recursive_steps);
    if (has_look_ahead && supporting.is_none() && !py::hasattr(self, "look_ahead_mean")) {
        vtl::mod::refuse_missing_future_values(look_ahead, recursive_steps > 1 ? recursive_steps : as_index(pred_win));
    }

    if (truthy(self.attr("store_lookback_history"))) X = self.attr("_add_lookback_history_to_X")(X);

    const std::int64_t n = as_index(X.attr("shape")[py::int_(0)]);
    const std::int64_t m = as_index(lookback);
    if (n - m < 0) raise_message("VORNIKTSLIBS0047E", py::make_tuple(py::str(py::int_(m)), py::str(py::int_(n))));

    // One forecast of a model that predicts several rows per window: the window needs all of its
    // future rows, or the transformers make no window from the prepared rows.
    const bool whole_horizon = forecasts_whole_horizon(self);
    py::object Xk;
    if (has_look_ahead) {
        py::object stacked;
        std::int64_t future_rows = 0;
        if (recursive_steps > 1) {
            py::object future = recursive_future_values(self, supporting, recursive_steps);
            stacked = stack_future_rows(self, X, future, py::int_(recursive_steps), "multistep_prediction_win");
            future_rows = recursive_steps;
        } else {
            py::object future = supporting.is_none()
                                    ? py::object(self.attr("look_ahead_mean"))
                                    : checked_future_values(self, supporting, as_index(pred_win),
                                                            "one per forecast row, pred_win = " + repr_of(pred_win));
            stacked = self.attr("_add_exogenous_to_X")(X, future);
            future_rows = as_index(pred_win);
        }
        const std::int64_t total = as_index(stacked.attr("shape")[py::int_(0)]);
        glue::F64Array kept = glue::as_f64(slice_rows(stacked, total - (m + future_rows)));
        // Future rows carry only the look-ahead values; every other cell (and any missing value in
        // the supplied values, stored means or history) is read as 0.0.
        const auto size = static_cast<std::size_t>(kept.size());
        layout::nan_to_zero(kept.mutable_data(), size);
        Xk = std::move(kept);
    } else {
        Xk = slice_rows(X, n - m);
        if (glue::compare(pred_win, py::int_(0), Py_GT)) {
            const bool per_window = glue::equals(strategy, "recursive") || whole_horizon;
            Xk = append_zero_rows(Xk, per_window ? pred_win : steps, per_window ? "pred_win" : "multistep_prediction_win");
        }
    }

    // Every window below holds the m observed rows, then future rows of placeholders (a recursion's
    // window also m rows, the forecast ones among them).
    return with_observed_rows(self, m, [&]() -> py::object {
        if (glue::equals(steps, py::int_(1))) {
            py::object y_pred = self.attr("predict_sliding_window")(Xk);
            if (whole_horizon) {
                // The rows that follow the observations: the last window's pred_win rows.
                const auto produced = static_cast<std::int64_t>(py::len(y_pred));
                return slice_rows(y_pred, std::max<std::int64_t>(produced - as_index(pred_win), 0));
            }
            return slice_rows(y_pred, glue::equals(pred_win, py::int_(0)) ? m - 1 : m);
        }
        if (glue::equals(pred_win, py::int_(1)) && glue::equals(strategy, "recursive"))
            return self.attr("_recursive_predict_helper")(Xk);
        return to_target_rows(self, self.attr("predict_multi_step_sliding_window")(Xk));
    });
}

py::object add_exogenous_to_X(Args& a) {
    py::handle self = a.self();
    py::object np = global("np");
    py::object exogenous = np.attr("asarray")(a["exogenous"]);
    if (py::len(exogenous.attr("shape")) == 1) exogenous = exogenous.attr("reshape")(-1, 1);
    py::object pred_win = self.attr("pred_win");
    py::object look_ahead = self.attr("look_ahead_fcolumns");
    // the texts are fixed; a note says what was given and what is accepted
    const bool from_history = a["exogenous"].is(self.attr("__dict__").attr("get")("look_ahead_mean"));
    const std::string given = from_history ? "the look-ahead means stored at fit hold "
                                           : "supporting_features holds ";
    const std::string accepted = "supporting_features must hold one row of future values per forecast step (pred_win=" +
                                 repr_of(pred_win) + " rows) and one column per look-ahead column (look_ahead_fcolumns=" +
                                 repr_of(look_ahead) + ")";
    if (glue::assertions_enabled() && !glue::equals(pred_win, exogenous.attr("shape")[py::int_(0)]))
        glue::raise_with_note(PyExc_AssertionError, "number of rows in exogenous cols should match with pred win.",
                              given + repr_of(exogenous.attr("shape")[py::int_(0)]) + " row(s), but " + accepted +
                                  (from_history ? "; pred_win has changed since fit, so give them or fit again." : "."));
    if (glue::assertions_enabled() && !glue::equals(py::int_(py::len(look_ahead)), exogenous.attr("shape")[py::int_(1)]))
        glue::raise_with_note(PyExc_AssertionError, "exogenous cols not in proper format.",
                              given + repr_of(exogenous.attr("shape")[py::int_(1)]) + " column(s), but " + accepted + ".");
    return stack_future_rows(self, a["X"], exogenous, pred_win, "pred_win");
}

py::object regroup_blocks(py::handle self, py::handle y_pred) {
    glue::F64Array y = glue::as_f64(y_pred);
    const std::size_t t = n_targets(self);
    if (t == 0) glue::raise(PyExc_ZeroDivisionError, "float division by zero");
    if (y.ndim() == 0) glue::raise(PyExc_IndexError, "tuple index out of range");
    const auto rows = static_cast<std::size_t>(y.shape(0));
    // Fewer rows than targets make no step: an empty list of steps, as numpy builds it.
    if (rows / t == 0) return glue::make_f64({0}, nullptr);
    std::size_t k = 1;
    for (py::ssize_t d = 1; d < y.ndim(); ++d) k *= static_cast<std::size_t>(y.shape(d));
    std::vector<double> out;
    {
        py::gil_scoped_release unlocked;
        out = layout::regroup_target_blocks(y.data(), rows, k, t);
    }
    return f64_matrix(rows / t, k * t, out.data());
}

bool stacks_target_blocks(py::handle self, py::handle step) {
    py::list stacking;
    for (const char* name : {"NormalizedFlatten", "DifferenceNormalizedFlatten", "LocalizedFlatten", "DifferenceFlatten"})
        stacking.append(global(name));
    if (not_none(self.attr("look_ahead_fcolumns"))) {
        stacking.append(global("LocalizedFlattenX"));
        stacking.append(global("DifferenceFlattenX"));
    }
    return py::isinstance(step, py::tuple(stacking));
}

py::object transformer_helper(Args& a) { return regroup_blocks(a.self(), a["y_pred"]); }

py::object predict_core(Args& a) {
    py::handle self = a.self();
    CallState call(self, Setting::call);
    py::object np = global("np");
    py::object X = glue::borrow(a["X"]);
    require_fitted(self);
    const std::int64_t samples = as_index(X.attr("shape")[py::int_(0)]);
    X = self.attr("_input_data_transformation")(X);
    // windows a block at a time, in the dtype the model reads, where the model predicts row by row (see
    // window_fits); otherwise the whole window matrix
    py::object y_pred = makes_own_windows(self, "_data_transform")
                            ? global("predict_on_series")(self.attr("estimator"), self.attr("transformer_steps"), X)
                            : py::none();
    if (y_pred.is_none()) {
        py::object Xt = self.attr("_data_transform")(X, py::arg("y") = py::none())[py::int_(0)];
        if (truthy(self.attr("multivariate_column_encoding"))) Xt = self.attr("_multi_variate_col_encoder")(Xt);
        y_pred = self.attr("estimator").attr("predict")(Xt);
    }

    py::object first = self.attr("transformer_steps")[py::int_(0)];
    const bool target_transformer = py::isinstance(first, global("TargetTransformer"));
    const bool single_step = glue::equals(self.attr("pred_win"), py::int_(1));
    if (single_step) {
        y_pred = to_target_rows(self, y_pred);
        if (target_transformer) y_pred = to_target_rows(self, first.attr("inverse_transform")(y_pred));
    } else if (target_transformer) {
        y_pred = first.attr("inverse_transform")(y_pred);
        if (stacks_target_blocks(self, first)) y_pred = regroup_blocks(self, y_pred);
    }
    py::object transformed = y_pred;
    y_pred = self.attr("_output_data_transformation")(y_pred);
    refuse_forecasts_past_float_range(self, transformed, y_pred);

    // Infinite predictions are reported as missing values.
    py::array_t<double> values = np.attr("array")(y_pred, py::arg("dtype") = "float64", py::arg("order") = "C");
    layout::infinite_to_nan(values.mutable_data(), static_cast<std::size_t>(values.size()));
    if (!single_step) return values;

    // One row per input row: rows without a complete window come first, as missing values.
    const auto R = static_cast<std::int64_t>(values.shape(0));
    const auto k = static_cast<std::size_t>(values.ndim() > 1 ? values.shape(1) : 1);
    const std::int64_t wanted = as_index(a["num_predictions"]);
    std::int64_t pad = 0, keep_from = 0;
    if (wanted > 0) {
        pad = std::max<std::int64_t>(samples - wanted, 0);
        keep_from = std::max<std::int64_t>(R - wanted, 0);
    } else {
        pad = std::max<std::int64_t>(samples - R, 0);
    }
    const auto kept = static_cast<std::size_t>(R - keep_from);
    std::vector<double> out((static_cast<std::size_t>(pad) + kept) * k, std::numeric_limits<double>::quiet_NaN());
    std::copy(values.data() + static_cast<std::size_t>(keep_from) * k, values.data() + static_cast<std::size_t>(R) * k,
              out.begin() + static_cast<std::ptrdiff_t>(static_cast<std::size_t>(pad) * k));
    return f64_matrix(static_cast<std::size_t>(pad) + kept, k, out.data());
}

}  // namespace vtl::mod::zirv_estimators
