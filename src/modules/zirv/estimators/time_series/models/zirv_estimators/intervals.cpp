// Prediction intervals from an ensemble final estimator, their recursive multi-step variant, and
// scoring on windowed rows.
#include "estimator.hpp"
#include "data_transform.hpp"

#include <algorithm>
#include <limits>
#include <optional>

#include <pybind11/detail/exception_translation.h>

namespace vtl::mod::zirv_estimators {

namespace {

namespace dt = vtl::data_transform;

constexpr const char* kRecursiveCount = "recursive_cnt";

// The count of the recursive interval computation under way: this thread's, else one a caller set on
// the object; nullopt outside one.
std::optional<std::int64_t> recursive_count(py::handle self) {
    if (auto count = call_setting(self, Setting::recursive_count)) return count;
    if (py::hasattr(self, kRecursiveCount)) return as_index(self.attr(kRecursiveCount));
    return std::nullopt;
}

// The catalogue's interval error, raised from the error that caused it (kept as its __cause__).
[[noreturn]] void raise_interval_error(py::error_already_set& cause) {
    const std::string text = py::str(global("Messages").attr("get_message")(py::arg("message_id") = "VORNIKTSLIBS0052E"));
    glue::raise_from(PyExc_Exception, text, cause);
}

// The interval bounds of windowed rows in the scale of the targets: [lower, upper] with all axes
// reversed, lower <= upper under every scheme. Any failure surfaces as the catalogue's interval error.
// Bounds mapped back from a band that holds the point where the scheme's inverse turns or has its
// pole (0 in the transformed scale): the images of its two ends miss the least value the square
// schemes take inside it, and around the reciprocal's pole every value is inside.
void cover_inverse_turn(py::handle self, py::handle band_low, py::handle band_high, py::object& lower,
                        py::object& upper) {
    py::object scheme = scheme_in_force(self);
    if (!py::isinstance<py::str>(scheme)) return;
    const std::optional<dt::Scheme> parsed = dt::parse_scheme(scheme.cast<std::string>());
    if (!parsed || dt::inverse_shape(*parsed) == dt::InverseShape::monotone) return;
    py::object np = global("np");
    py::object inside = np.attr("logical_and")(np.attr("less")(np.attr("minimum")(band_low, band_high), 0.0),
                                               np.attr("greater")(np.attr("maximum")(band_low, band_high), 0.0));
    if (!glue::truthy(np.attr("any")(inside))) return;
    if (dt::inverse_shape(*parsed) == dt::InverseShape::turns_at_zero) {
        py::object least = self.attr("_output_data_transformation")(np.attr("zeros_like")(band_low, py::arg("dtype") = "float64"));
        lower = np.attr("where")(inside, least, lower);
    } else {
        lower = np.attr("where")(inside, -std::numeric_limits<double>::infinity(), lower);
        upper = np.attr("where")(inside, std::numeric_limits<double>::infinity(), upper);
    }
}

py::object interval_bounds(py::handle self, py::handle Xt) {
    try {
        py::object np = global("np");
        py::object P = self.attr("estimator").attr("predict_proba")(Xt).attr("T");
        py::object lower = P[py::int_(0)], upper = P[py::int_(1)];
        py::object first = self.attr("transformer_steps")[py::int_(0)];
        const bool target_transformer = py::isinstance(first, global("TargetTransformer"));
        if (glue::compare(self.attr("pred_win"), py::int_(1), Py_GT)) {
            if (target_transformer) {
                lower = first.attr("inverse_transform")(lower);
                upper = first.attr("inverse_transform")(upper);
                if (stacks_target_blocks(self, first)) {
                    lower = self.attr("_transformer_helper")(lower);
                    upper = self.attr("_transformer_helper")(upper);
                }
            }
        } else {
            if (n_targets(self) == 1 && py::len(lower.attr("shape")) == 1) {
                lower = lower.attr("reshape")(-1, 1);
                upper = upper.attr("reshape")(-1, 1);
            }
            if (target_transformer) {
                lower = to_target_rows(self, first.attr("inverse_transform")(lower));
                upper = to_target_rows(self, first.attr("inverse_transform")(upper));
            }
        }
        py::object band_low = lower, band_high = upper;
        lower = self.attr("_output_data_transformation")(lower);
        upper = self.attr("_output_data_transformation")(upper);
        // A decreasing scheme (reciprocal) maps the lower bound above the upper one: the pair is put back
        // in order. NaN compares false and stays where it was.
        py::object swapped = glue::rich_compare(lower, upper, Py_GT);
        py::object low = np.attr("where")(swapped, upper, lower);
        upper = np.attr("where")(swapped, lower, upper);
        cover_inverse_turn(self, band_low, band_high, low, upper);
        return np.attr("array")(py::make_tuple(low, upper)).attr("T");
    } catch (py::error_already_set& e) {
        if (!glue::is_exception(e)) throw;
        raise_interval_error(e);
    } catch (std::exception&) {
        // A native error becomes the Python error it stands for, then the cause of the interval error.
        py::detail::try_translate_exceptions();
        py::error_already_set translated;
        raise_interval_error(translated);
    }
}

}  // namespace

py::object predict_proba(Args& a) {
    py::handle self = a.self();
    CallState call(self, Setting::call);
    py::object np = global("np");
    py::object X = given_table(a["X"]);
    // Known future values of the look-ahead columns go into the future rows as predict puts them
    // there; without look-ahead columns predict reads none either.
    py::object supporting = glue::borrow(a["supporting_features"]);
    if (py::len(look_ahead_columns(self)) == 0) supporting = py::none();
    if (!py::hasattr(self, "estimator")) glue::raise_not_fitted(self);
    if (!py::isinstance(self.attr("estimator"), global("EnsembleRegressor"))) raise_message("VORNIKTSLIBS0053E");
    require_fitted(self);
    py::object pred_win = self.attr("pred_win");
    const auto n_given = static_cast<std::int64_t>(py::len(X));
    if (glue::compare(pred_win, py::int_(0), Py_GT)) {
        py::object rows;
        if (glue::equals(self.attr("multistep_prediction_strategy"), "recursive")) {
            if (const auto count = recursive_count(self)) {
                if (call_setting(self, Setting::recursive_count)) change_call_setting(self, Setting::recursive_count, *count - 1);
                else self.attr(kRecursiveCount) = py::int_(*count - 1);
                rows = pred_win;
            } else {
                // The recursion forecasts from the last look-back rows and shifts them one row per
                // step; a longer input would mix windowed intervals of its history into the steps.
                const std::int64_t m = as_index(max_lookback_or_window(self));
                const auto rows = static_cast<std::int64_t>(as_index(X.attr("shape")[py::int_(0)]));
                if (rows != m)
                    glue::raise(PyExc_ValueError,
                                "Under the recursive strategy predict_proba forecasts from the last look-back rows: X "
                                "must have exactly " + std::to_string(m) + " rows (the look-back, lookback_win), the last "
                                "rows of the series. Got " + std::to_string(rows) + " rows instead; pass X[-" +
                                std::to_string(m) + ":].");
                CallState counting(self, Setting::recursive_count, as_index(self.attr("multistep_prediction_win")));
                return supporting.is_none() ? self.attr("_recursive_predict_proba_helper")(X)
                                            : self.attr("_recursive_predict_proba_helper")(
                                                  X, py::arg("supporting_features") = supporting);
            }
        } else {
            // The rows predict appends: a model that forecasts its whole horizon from one window needs
            // all pred_win of them, or the last window would end pred_win - 1 rows before the forecast.
            rows = forecasts_whole_horizon(self) ? pred_win : py::object(self.attr("multistep_prediction_win"));
        }
        if (supporting.is_none()) {
            py::object width = X.attr("shape")[py::int_(1)];
            X = np.attr("concatenate")(py::make_tuple(X, np.attr("full")(py::make_tuple(rows, width), 0.0)));
        } else {
            // The rows predict forecasts with these values: pred_win of them.
            py::object future = checked_future_values(self, supporting, as_index(pred_win),
                                                      "one per forecast row, pred_win = " + std::string(py::repr(pred_win)));
            X = append_future_rows(self, X, future, as_index(pred_win));
        }
    }
    // The appended rows are placeholders, and predict forecasts from the last look-back rows: the mean
    // schemes take their means over those rows, so that the last interval surrounds predict's forecast.
    const std::int64_t m = std::min(std::max<std::int64_t>(as_index(max_lookback_or_window(self)), 0), n_given);
    X = with_observed_rows(self, m, [&] { return self.attr("_input_data_transformation")(X); }, n_given - m);
    py::object Xt = self.attr("_data_transform")(X, py::arg("y") = py::none())[py::int_(0)];
    // The final estimator was fitted with the target-slot columns; it needs them here as in predict.
    if (truthy(self.attr("multivariate_column_encoding"))) Xt = self.attr("_multi_variate_col_encoder")(Xt);
    return interval_bounds(self, Xt);
}

py::object recursive_predict_proba_helper(Args& a) {
    py::handle self = a.self();
    py::object np = global("np");
    py::object X = glue::borrow(a["X"]);
    const std::int64_t m = as_index(max_lookback_or_window(self));
    py::object supporting = glue::borrow(a["supporting_features"]);
    // Each step's interval is built around the forecast of that step: the recursion fed the known
    // future values of the look-ahead columns, one row per step.
    if (!supporting.is_none()) {
        const std::int64_t steps = as_index(self.attr("multistep_prediction_win"));
        supporting = checked_future_values(self, supporting, steps,
                                           "one per step of the recursive forecast, multistep_prediction_win = " +
                                               std::to_string(steps));
    }
    auto step_interval = [&](py::handle rows, std::int64_t step) {
        if (supporting.is_none()) return self.attr("predict_proba")(rows);
        return self.attr("predict_proba")(rows, py::arg("supporting_features") =
                                                    slice_rows(supporting, py::int_(step), py::int_(step + 1)));
    };
    py::object y_pred = to_target_rows(self, supporting.is_none() ? self.attr("predict")(X)
                                                                  : self.attr("predict")(X, py::arg("supporting_features") = supporting));
    const std::int64_t steps = as_index(self.attr("multistep_prediction_win"));
    if (steps < 1)
        glue::raise(PyExc_ValueError, "Recursive prediction intervals need 'multistep_prediction_win' to be at least 1. Got " +
                                          std::to_string(steps) + " instead.");
    py::object result = step_interval(X, 0);
    py::object targets = self.attr("target_columns");
    for (std::int64_t i = 1; i < steps; ++i) {
        const std::optional<std::int64_t> count = recursive_count(self);
        // without a computation under way, the interpreter's missing-attribute error
        if (!((count ? *count : as_index(self.attr(kRecursiveCount))) > 0)) continue;
        X = slice_rows(X, py::int_(1), py::int_(m));
        py::object new_row = np.attr("zeros")(py::make_tuple(1, X.attr("shape")[py::int_(1)]));
        // The row the previous step forecast keeps its known look-ahead values.
        if (!supporting.is_none()) np.attr("put")(new_row, look_ahead_columns(self), supporting[py::int_(i - 1)]);
        np.attr("put")(new_row, targets, y_pred[py::int_(i - 1)]);
        X = np.attr("concatenate")(py::make_tuple(X, new_row));
        result = np.attr("concatenate")(py::make_tuple(result, step_interval(X, i)), py::arg("axis") = 0);
    }
    return result;
}

py::object score(Args& a) {
    py::handle self = a.self();
    require_fitted(self);
    py::object X = self.attr("_input_data_transformation")(given_table(a["X"]));
    py::object pair = self.attr("_data_transform")(X, py::arg("y") = a["y"]);
    py::object Xt = pair[py::int_(0)], yt = pair[py::int_(1)];
    if (truthy(self.attr("multivariate_column_encoding"))) Xt = self.attr("_multi_variate_col_encoder")(Xt);
    // The final estimator predicts in the transformed scale, so the windowed targets stay in that
    // scale too: mapping only them back would compare values of two different scales.
    py::object scorer = self.attr("scoring");
    if (a["sample_weight"].is_none()) return scorer(self.attr("estimator"), Xt, yt);
    return scorer(self.attr("estimator"), Xt, yt, py::arg("sample_weight") = a["sample_weight"]);
}

}  // namespace vtl::mod::zirv_estimators
