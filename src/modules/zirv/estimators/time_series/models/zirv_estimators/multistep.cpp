// Multi-step and sliding-window prediction: the recursive forecast of one window, recursive
// forecasts of every window in parallel, and the multi-output variant.
#include "estimator.hpp"
#include "forecast_layout.hpp"
#include "numpy_errors.hpp"

#include <algorithm>

namespace zirv {

namespace {

namespace layout = vtl::forecast_layout;

constexpr const char* kSlidingFlag = "is_recursive_multi_step_sliding";

bool sliding_flag_set(py::handle self) {
    return py::hasattr(self, kSlidingFlag) && py::reinterpret_borrow<py::object>(self.attr(kSlidingFlag)).equal(py::bool_(true));
}

// The next window of a recursive forecast: rows keep_from .. keep_to - 1 of X, a row of zeros
// holding `values` in the target columns, then `zero_rows` rows of zeros.
py::object next_window(py::handle self, py::handle X, std::int64_t keep_from, std::int64_t keep_to, py::handle values,
                       std::size_t zero_rows) {
    glue::F64Array x = glue::as_f64(X);
    if (x.ndim() != 2) glue::raise(PyExc_IndexError, "tuple index out of range");
    const auto rows = static_cast<std::int64_t>(x.shape(0));
    const auto width = static_cast<std::size_t>(x.shape(1));
    // Python slice bounds: X[keep_from:keep_to]
    const std::int64_t lo = std::clamp<std::int64_t>(keep_from, 0, rows);
    const std::int64_t hi = std::clamp<std::int64_t>(keep_to < 0 ? keep_to + rows : keep_to, 0, rows);
    glue::F64Array v = glue::as_f64(values);
    const std::vector<std::int64_t> positions = index_list(self.attr("target_columns"));
    const auto w = static_cast<std::int64_t>(width);
    for (std::int64_t p : positions)
        if (v.size() > 0 && (p < -w || p >= w))
            glue::raise_index_error(global("np").attr("empty")(width), py::int_(p), PyExc_IndexError,
                                    "target column " + std::to_string(p) + " is out of range");
    std::vector<double> out = layout::shift_window(x.data(), width, static_cast<std::size_t>(lo),
                                                   static_cast<std::size_t>(std::max(hi, lo)), positions,
                                                   {v.data(), static_cast<std::size_t>(v.size())}, zero_rows);
    return f64_matrix(out.size() / std::max<std::size_t>(width, 1), width, out.data());
}

[[noreturn]] void no_steps(py::handle win) {
    glue::raise(PyExc_ValueError, "A recursive forecast needs 'multistep_prediction_win' to be at least 1. Got " +
                                      std::string(py::repr(win)) + " instead.");
}

}  // namespace

py::object predict_sliding_window(Args& a) {
    py::handle self = a.self();
    return to_target_rows(self, self.attr("_predict")(a["X"]));
}

py::object multioutput_multi_step_sliding_window(Args& a) {
    py::handle self = a.self();
    return to_target_rows(self, self.attr("_predict")(a["X"]));
}

py::object recursive_predict_helper(Args& a) {
    py::handle self = a.self();
    py::object X = py::reinterpret_borrow<py::object>(a["X"]);
    const std::int64_t m = as_index(max_lookback(self));
    if (sliding_flag_set(self)) return slice_rows(self.attr("predict_sliding_window")(X), m);

    py::object steps_obj = self.attr("multistep_prediction_win");
    const std::int64_t steps = as_index(steps_obj);
    if (steps < 1) no_steps(steps_obj);
    const auto zero_rows = static_cast<std::size_t>(std::max<std::int64_t>(as_index(self.attr("pred_win")), 0));
    const py::object reserved = reserve_forecast(self, steps, "multistep_prediction_win");
    py::list forecast;
    for (std::int64_t i = 0; i < steps; ++i) {
        py::object step_pred = slice_rows(self.attr("predict_sliding_window")(X), m);
        X = next_window(self, X, 1, m, step_pred, zero_rows);
        forecast.append(step_pred);
    }
    py::object np = global("np");
    py::object stacked = np.attr("concatenate")(forecast, py::arg("axis") = 0);
    return to_target_rows(self, stacked.attr("flatten")());
}

py::object predit_recursive_multi_step(Args& a) {
    py::handle self = a.self();
    py::handle X = a["X"];
    const std::int64_t m = as_index(max_lookback_or_window(self));
    const std::int64_t rows = as_index(X.attr("shape")[py::int_(0)]);
    if (rows != m) raise_message("VORNIKTSLIBS0048E", py::make_tuple(py::str(py::int_(m)), py::str(py::int_(rows))));
    if (!eq(self.attr("pred_win"), 1)) raise_message("VORNIKTSLIBS0049E");
    py::object steps_obj = self.attr("multistep_prediction_win");
    if (eq(steps_obj, 1)) return self.attr("predict")(X);
    py::object features = self.attr("feature_columns"), targets = self.attr("target_columns");
    if (!py::list(features).equal(py::list(targets))) raise_message("VORNIKTSLIBS0050E");
    const std::int64_t steps = as_index(steps_obj);
    if (steps < 1) no_steps(steps_obj);

    const auto t = static_cast<py::ssize_t>(n_targets(self));
    const py::object reserved = reserve_forecast(self, steps, "multistep_prediction_win");
    py::object window = global("np").attr("copy")(X);
    py::list forecast;
    for (std::int64_t i = 0; i < steps; ++i) {
        py::object step_pred = self.attr("predict")(window);
        py::object first_values = global("np").attr("ravel")(step_pred)[py::slice(0, t, 1)];
        window = next_window(self, window, 1, rows, first_values, 0);
        forecast.append(step_pred);
    }
    return global("np").attr("concatenate")(forecast, py::arg("axis") = 0);
}

py::object parallel_multi_step_sliding_window(Args& a) {
    py::handle self = a.self();
    py::handle X = a["X"];
    const std::int64_t m = as_index(max_lookback_or_window(self));
    const std::int64_t rows = as_index(X.attr("shape")[py::int_(0)]);
    const std::int64_t steps = as_index(self.attr("multistep_prediction_win"));
    py::list windows;
    for (std::int64_t i = m; i < rows - steps + 1; ++i) windows.append(slice_rows(X, py::int_(i - m), py::int_(i)));

    // At least one job: a single-processor machine would otherwise ask for none.
    const long jobs = std::max<long>(global("cpu_count")().cast<long>() - 1, 1);
    py::object delayed = global("delayed");
    // Every prediction rewrites per-call state on the estimator and its window steps (the scheme
    // means, the stacking steps' window references). Worker processes get copies anyway; jobs that
    // run as threads of this process would share one estimator, so each gets a copy of its own.
    const bool threads = truthy(py::getattr(
        py::module_::import("joblib.parallel").attr("get_active_backend")()[py::int_(0)], "uses_threads", py::bool_(false)));
    py::object deepcopy = global("copy").attr("deepcopy");
    py::list tasks;
    for (py::handle w : windows) {
        py::object owner = threads ? deepcopy(self) : py::reinterpret_borrow<py::object>(self);
        tasks.append(delayed(owner.attr("predit_recursive_multi_step"))(w));
    }
    py::object results = global("Parallel")(py::arg("n_jobs") = jobs)(tasks);
    py::list flat;
    for (py::handle r : results) flat.append(global("np").attr("asarray")(r).attr("flatten")());
    return global("pd").attr("DataFrame")(flat).attr("values");
}

py::object predict_multi_step_sliding_window(Args& a) {
    py::handle self = a.self();
    py::handle X = a["X"];
    py::object m = max_lookback_or_window(self);
    py::object strategy = self.attr("multistep_prediction_strategy");
    if (gt(m, 0)) {
        if (eq_str(strategy, "recursive")) {
            self.attr(kSlidingFlag) = py::bool_(true);
            try {
                py::object result = to_target_rows(self, self.attr("_use_parallel_version_of_multi_step_sliding_window")(X));
                self.attr(kSlidingFlag) = py::bool_(false);
                return result;
            } catch (...) {
                // The flag must not outlive the run, or later recursive forecasts make one step only.
                self.attr(kSlidingFlag) = py::bool_(false);
                throw;
            }
        }
        if (eq_str(strategy, "multioutput")) return self.attr("_use_multioutput_version_of_multi_step_sliding_window")(X);
    }
    raise_message("VORNIKTSLIBS0051E");
}

}  // namespace zirv
