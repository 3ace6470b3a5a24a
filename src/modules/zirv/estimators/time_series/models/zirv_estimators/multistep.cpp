// Multi-step and sliding-window prediction: the recursive forecast of one window, recursive
// forecasts of every window in parallel, and the multi-output variant.
#include "estimator.hpp"
#include "forecast_layout.hpp"
#include "numpy_errors.hpp"

#include <algorithm>
#include <chrono>

namespace vtl::mod::zirv_estimators {

namespace {

namespace layout = vtl::forecast_layout;

constexpr const char* kSlidingFlag = "is_recursive_multi_step_sliding";

// The next window of a recursive forecast: rows keep_from .. keep_to - 1 of X, the completed row
// (`base`, zeros when empty) holding `values` in the target columns, then the rows of `tail`.
py::object next_window(py::handle self, py::handle X, std::int64_t keep_from, std::int64_t keep_to, py::handle values,
                       const std::vector<double>& base, const std::vector<double>& tail) {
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
                                                   static_cast<std::size_t>(std::max(hi, lo)), base, positions,
                                                   {v.data(), static_cast<std::size_t>(v.size())}, tail);
    return f64_matrix(out.size() / std::max<std::size_t>(width, 1), width, out.data());
}

// Row `row` of a row-major matrix of `width` columns, or no values when the matrix has no such row.
std::vector<double> row_of(const glue::F64Array& x, std::int64_t row) {
    if (x.ndim() != 2 || row < 0 || row >= x.shape(0)) return {};
    const auto width = static_cast<std::size_t>(x.shape(1));
    const double* start = x.data() + static_cast<std::size_t>(row) * width;
    return {start, start + width};
}

[[noreturn]] void no_steps(py::handle win) {
    glue::raise(PyExc_ValueError, "A recursive forecast needs 'multistep_prediction_win' to be at least 1. Got " +
                                      std::string(py::repr(win)) + " instead.");
}

}  // namespace

py::object predict_sliding_window(Args& a) {
    py::handle self = a.self();
    return to_target_rows(self, self.attr("_predict")(given_table(a["X"])));
}

py::object multioutput_multi_step_sliding_window(Args& a) {
    py::handle self = a.self();
    return to_target_rows(self, self.attr("_predict")(a["X"]));
}

py::object recursive_predict_helper(Args& a) {
    py::handle self = a.self();
    py::object X = glue::borrow(a["X"]);
    const std::int64_t m = as_index(max_lookback(self));
    if (sliding_flag_set(self)) return slice_rows(self.attr("predict_sliding_window")(X), m);

    py::object steps_obj = self.attr("multistep_prediction_win");
    const std::int64_t steps = as_index(steps_obj);
    if (steps < 1) no_steps(steps_obj);
    const std::int64_t p = std::max<std::int64_t>(as_index(self.attr("pred_win")), 0);
    const py::object reserved = reserve_forecast(self, steps, "multistep_prediction_win");

    // The rows after the first m are the future rows, one per step in order: the step's look-ahead
    // values, or placeholders. Each step completes its own future row with the predicted targets,
    // so the look-ahead values stay in the rows the later windows read; steps past the given rows
    // get placeholder rows of 0.0.
    const glue::F64Array given = glue::as_f64(X);
    if (given.ndim() != 2) glue::raise(PyExc_IndexError, "tuple index out of range");
    const auto rows = static_cast<std::int64_t>(given.shape(0));
    const auto width = static_cast<std::size_t>(given.shape(1));
    const std::size_t block_size = glue::checked_size("pred_win", p, width);
    auto future_block = [&](std::int64_t step) {
        std::vector<double> block(block_size, 0.0);
        // only the given rows past the window are copied; the rest of the block stays 0.0
        std::int64_t first = 0;
        const std::int64_t copied = __builtin_add_overflow(m, step, &first) || first >= rows ? 0 : std::min(p, rows - first);
        for (std::int64_t r = 0; r < copied; ++r) {
            const std::vector<double> row = row_of(given, first + r);
            std::copy(row.begin(), row.end(), block.begin() + static_cast<std::ptrdiff_t>(static_cast<std::size_t>(r) * width));
        }
        return block;
    };
    py::object window = rows - m > p ? slice_rows(X, py::int_(0), py::int_(m + p)) : X;
    py::list forecast;
    for (std::int64_t i = 0; i < steps; ++i) {
        py::object step_pred = slice_rows(self.attr("predict_sliding_window")(window), m);
        const std::vector<double> completed = row_of(glue::as_f64(window), m);
        window = next_window(self, window, 1, m, step_pred, completed, future_block(i + 1));
        forecast.append(step_pred);
    }
    py::object np = global("np");
    py::object stacked = np.attr("concatenate")(forecast, py::arg("axis") = 0);
    return to_target_rows(self, stacked.attr("flatten")());
}

py::object predit_recursive_multi_step(Args& a) {
    py::handle self = a.self();
    py::handle X = a["X"];
    py::object np = global("np");
    const std::int64_t m = as_index(max_lookback_or_window(self));
    const std::int64_t rows = as_index(X.attr("shape")[py::int_(0)]);
    if (rows != m) raise_message("VORNIKTSLIBS0048E", py::make_tuple(py::str(py::int_(m)), py::str(py::int_(rows))));
    if (!glue::equals(self.attr("pred_win"), py::int_(1))) raise_message("VORNIKTSLIBS0049E");
    // The look-ahead values of the rows that follow X, one row per row; each predict call takes the
    // rows that follow its window.
    py::object supporting = glue::borrow(a["supporting_features"]);
    py::object steps_obj = self.attr("multistep_prediction_win");
    if (!supporting.is_none() && py::len(look_ahead_columns(self)) > 0)
        supporting = checked_future_values(self, supporting, as_index(steps_obj),
                                           "one per row that follows X, multistep_prediction_win = " +
                                               std::string(py::repr(steps_obj)));
    if (glue::equals(steps_obj, py::int_(1))) {
        if (supporting.is_none()) return self.attr("predict")(X);
        return self.attr("predict")(X, py::arg("supporting_features") = slice_rows(supporting, py::int_(0), py::int_(1)));
    }
    // Look-ahead columns among the features have known future values; every other feature must be a
    // target, in target order.
    py::list look_ahead = look_ahead_columns(self);
    py::list own;
    for (py::handle column : self.attr("feature_columns"))
        if (!look_ahead.contains(column)) own.append(column);
    if (!glue::equals(own, py::list(self.attr("target_columns")))) raise_message("VORNIKTSLIBS0050E");
    const std::int64_t steps = as_index(steps_obj);
    if (steps < 1) no_steps(steps_obj);

    const auto t = static_cast<py::ssize_t>(n_targets(self));
    const std::int64_t per_call = sliding_flag_set(self) ? 1 : steps;
    const py::object reserved = reserve_forecast(self, steps, "multistep_prediction_win");
    // The look-ahead values of the row each step completes: the given ones, else the stored means
    // that predict uses in their place.
    std::vector<double> stored_means;
    if (supporting.is_none() && py::len(look_ahead) > 0 && py::hasattr(self, "look_ahead_mean")) {
        const glue::F64Array means = glue::as_f64(self.attr("look_ahead_mean"));
        if (means.ndim() == 2 && means.shape(0) > 0) stored_means.assign(means.data(), means.data() + means.shape(1));
    }
    const std::vector<std::int64_t> look_ahead_positions = index_list(look_ahead);
    py::object window = np.attr("copy")(X);
    const auto width = static_cast<std::size_t>(as_index(window.attr("shape")[py::int_(1)]));
    py::list forecast;
    for (std::int64_t i = 0; i < steps; ++i) {
        py::object step_pred;
        std::vector<double> base;
        if (supporting.is_none()) {
            step_pred = self.attr("predict")(window);
            if (!stored_means.empty()) {
                base.assign(width, 0.0);
                layout::put_values(base.data(), width, look_ahead_positions, stored_means);
            }
        } else {
            step_pred = self.attr("predict")(window, py::arg("supporting_features") =
                                                         slice_rows(supporting, py::int_(i), py::int_(i + per_call)));
            const glue::F64Array known = glue::as_f64(slice_rows(supporting, py::int_(i), py::int_(i + 1)));
            base.assign(width, 0.0);
            layout::put_values(base.data(), width, look_ahead_positions,
                               {known.data(), static_cast<std::size_t>(known.size())});
        }
        py::object first_values = np.attr("ravel")(step_pred)[py::slice(0, t, 1)];
        window = next_window(self, window, 1, rows, first_values, base, {});
        forecast.append(step_pred);
    }
    return np.attr("concatenate")(forecast, py::arg("axis") = 0);
}

py::object parallel_multi_step_sliding_window(Args& a) {
    py::handle self = a.self();
    py::handle X = a["X"];
    py::object n_jobs = glue::borrow(a["n_jobs"]);
    if (!n_jobs.is_none() && (PyBool_Check(n_jobs.ptr()) || !PyIndex_Check(n_jobs.ptr()) || glue::equals(n_jobs, py::int_(0))))
        glue::raise(PyExc_ValueError, "n_jobs must be None (run small work in this process and larger work on all "
                                      "processors but one) or a non-zero integer (1 for this process, -1 for every "
                                      "processor). Got " + std::string(py::repr(n_jobs)) + " instead.");
    // Every window's recursion refuses a pred_win other than 1; so does a run with no window, which
    // would otherwise hand back an empty forecast as if it had succeeded (the forecast path gives the
    // recursion pred_win rows after the look-back: fewer than a run of more steps needs).
    if (!glue::equals(self.attr("pred_win"), py::int_(1))) raise_message("VORNIKTSLIBS0049E");
    const std::int64_t m = as_index(max_lookback_or_window(self));
    const std::int64_t rows = as_index(X.attr("shape")[py::int_(0)]);
    const std::int64_t steps = as_index(self.attr("multistep_prediction_win"));
    py::list windows, following;
    for (std::int64_t i = m; i < rows - steps + 1; ++i) windows.append(slice_rows(X, py::int_(i - m), py::int_(i)));
    // Each window's recursion takes the look-ahead values of the rows of X that follow it.
    py::list look_ahead = look_ahead_columns(self);
    if (py::len(look_ahead) > 0) {
        py::object all = global("np").attr("asarray")(X);
        for (std::int64_t i = m; i < rows - steps + 1; ++i)
            following.append(slice_rows(all, py::int_(i), py::int_(i + steps))[py::make_tuple(py::slice(py::none(), py::none(), py::none()), look_ahead)]);
    }
    auto forecast_here = [&](std::size_t i) {
        py::object method = self.attr("predit_recursive_multi_step");
        return following.empty() ? method(windows[i]) : method(windows[i], py::arg("supporting_features") = following[i]);
    };

    // Windows are forecast in this process while that is cheap: a pool of worker processes costs
    // seconds to start (each imports the package and receives a copy of the estimator), far more than
    // a few small windows. Without n_jobs the first window measures the cost of one; when the rest
    // would take longer than kInProcessSeconds, they go to a pool of all processors but one.
    constexpr double kInProcessSeconds = 1.0;
    py::list results;
    std::size_t done = 0;
    long jobs = 1;
    if (n_jobs.is_none()) {
        const auto start = std::chrono::steady_clock::now();
        if (!windows.empty()) results.append(forecast_here(done++));
        const std::chrono::duration<double> first = std::chrono::steady_clock::now() - start;
        const double rest = first.count() * static_cast<double>(windows.size() - done);
        // At least one job: a single-processor machine would otherwise ask for none.
        if (rest > kInProcessSeconds) jobs = std::max<long>(global("cpu_count")().cast<long>() - 1, 1);
    } else {
        jobs = static_cast<long>(glue::index_argument(n_jobs, "n_jobs"));
    }
    if (jobs == 1) {
        for (; done < windows.size(); ++done) results.append(forecast_here(done));
    } else if (done < windows.size()) {
        py::object delayed = global("delayed");
        // Every prediction rewrites per-call state on the estimator and its window steps (the scheme
        // means, the stacking steps' window references). Worker processes get copies anyway; jobs that
        // run as threads of this process would share one estimator, so each gets a copy of its own.
        const bool threads = truthy(py::getattr(
            py::module_::import("joblib.parallel").attr("get_active_backend")()[py::int_(0)], "uses_threads", py::bool_(false)));
        py::object copy = global("copy").attr(threads ? "deepcopy" : "copy");
        // The copies carry whether this run is a recursive sliding one: the worker's calls are not
        // this thread's.
        const bool sliding = sliding_flag_set(self);
        py::list tasks;
        for (std::size_t i = done; i < windows.size(); ++i) {
            py::object owner = copy(self);
            owner.attr(kSlidingFlag) = py::bool_(sliding);
            py::object task = delayed(owner.attr("predit_recursive_multi_step"));
            tasks.append(following.empty() ? task(windows[i]) : task(windows[i], py::arg("supporting_features") = following[i]));
        }
        for (py::handle r : global("Parallel")(py::arg("n_jobs") = jobs)(tasks)) results.append(r);
    }
    py::list flat;
    for (py::handle r : results) flat.append(global("np").attr("asarray")(r).attr("flatten")());
    return global("pd").attr("DataFrame")(flat).attr("values");
}

py::object predict_multi_step_sliding_window(Args& a) {
    py::handle self = a.self();
    py::object X = given_table(a["X"]);
    py::handle n_jobs = a["n_jobs"];
    py::object m = max_lookback_or_window(self);
    py::object strategy = self.attr("multistep_prediction_strategy");
    if (glue::compare(m, py::int_(0), Py_GT)) {
        if (glue::equals(strategy, "recursive")) {
            // The run's one-step setting is this thread's; the attribute only ever says that no run is
            // under way, since another thread's forecast would read it as its own.
            py::object result;
            try {
                CallState sliding(self, Setting::sliding);
                result = to_target_rows(self, self.attr("_use_parallel_version_of_multi_step_sliding_window")(X, py::arg("n_jobs") = n_jobs));
            } catch (...) {
                self.attr(kSlidingFlag) = py::bool_(false);
                throw;
            }
            self.attr(kSlidingFlag) = py::bool_(false);
            return result;
        }
        if (glue::equals(strategy, "multioutput")) return self.attr("_use_multioutput_version_of_multi_step_sliding_window")(X);
    }
    raise_message("VORNIKTSLIBS0051E");
}

}  // namespace vtl::mod::zirv_estimators
