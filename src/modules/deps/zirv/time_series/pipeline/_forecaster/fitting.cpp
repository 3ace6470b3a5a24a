// Fitting: the look-back history store and join, the forward transformations through the window
// steps (with the column bookkeeping after column-adding steps), deep-learning dimensions, and the
// model or interval-regressor fit.
#include "forecaster.hpp"

#include <cstdint>

namespace vtl::mod::_forecaster {

namespace {

constexpr const char* kHistoryMissing = "Lookback information is not stored inside model";

// Compares as Python objects, so the look-back may be a Python or numpy number. Zero counts as no
// look-back, just as a negative value does.
bool positive(py::handle value) { return glue::compare(value, py::int_(0), Py_GT); }

// Takes steps[:-1], that is, all but the final model step; a forecaster with a single step yields
// an empty sequence. The slice is new but its step objects are the pipeline's own, so changes made
// to them through it persist.
py::object window_steps(py::handle self) {
    return glue::rows(self.attr("steps"), py::none(), py::int_(-1));
}

// A step's transform result: a tuple gives (X, y), anything else replaces X and keeps y.
void take_result(py::object res, py::object& X, py::object& y) {
    if (py::isinstance<py::tuple>(res)) {
        X = res[py::int_(0)];
        y = res[py::int_(1)];
    } else {
        X = std::move(res);
    }
}

// Reads axis 1 of the shape, so X needs at least two dimensions.
py::object n_columns(py::handle X) { return X.attr("shape")[py::int_(1)]; }

// Later window steps get the columns a column-adding step appended: their indices follow the
// input's columns, and each gets a look-back of 1.
void widen_later_steps(py::handle later_steps, py::handle width_before, std::int64_t added) {
    for (py::handle step : later_steps) {
        py::object obj = step[py::int_(1)];
        // A step is widened only if it exposes both parameters; one lacking either is left as it
        // was.
        if (!obj.attr("get_params")().contains("feature_columns")) continue;
        if (!obj.attr("get_params")().contains("lookback_win")) continue;
        py::object features = obj.attr("feature_columns");
        // Counted before the new columns are added, because a scalar look-back must be repeated
        // once per original column.
        const auto before = static_cast<std::int64_t>(py::len(features));
        py::list widened;
        for (py::handle column : features) widened.append(column);
        // With an input 5 columns wide and 2 added, feature_columns [0, 1] becomes [0, 1, 5, 6]. A
        // scalar lookback_win of 6 becomes [6, 6, 1, 1], keeping one entry per feature column.
        for (std::int64_t i = 0; i < added; ++i) widened.append(glue::add(width_before, py::int_(i)));
        // Assigns a new list and leaves the old one unmodified, so a list shared with the caller
        // or another step does not change.
        obj.attr("feature_columns") = widened;

        py::object lookback = obj.attr("lookback_win");
        py::list lookbacks;
        if (py::isinstance<py::list>(lookback)) {
            for (py::handle entry : lookback) lookbacks.append(entry);
        } else {
            for (std::int64_t i = 0; i < before; ++i) lookbacks.append(lookback);
        }
        for (std::int64_t i = 0; i < added; ++i) lookbacks.append(py::int_(1));
        obj.attr("lookback_win") = lookbacks;
    }
}

// Fits a deep-learning model's input and output sizes to the transformed data; a model that fails
// one of the checks below is left alone. yt is passed by reference because the flatten case
// reshapes the targets the caller then fits on.
void set_dl_dimensions(py::handle self, py::handle model, py::handle Xt, py::object& yt) {
    if (!py::hasattr(model, "set_params") || !PyCallable_Check(model.attr("set_params").ptr())) return;
    if (!model.attr("get_params")().contains("input_dimension")) return;
    if (!model.attr("get_params")().contains("output_dimension")) return;
    if (!truthy(global("check_model_type_is_dl")(model))) return;

    py::object current = model.attr("get_params")()["input_dimension"];
    py::object shape = Xt.attr("shape");
    // The length of the model's present input_dimension decides the form. With Xt of shape (100,
    // 6, 3), a two-entry setting becomes (6, 3); with Xt of shape (100, 18), a one-entry setting
    // becomes (18,).
    py::object input_dimension = py::len(current) > 1 ? py::object(py::make_tuple(shape[py::int_(1)], shape[py::int_(2)]))
                                                      : py::object(py::make_tuple(shape[py::int_(1)]));
    py::object pred_win = self.attr("pred_win");
    py::int_ targets(py::len(self.attr("target_columns")));
    py::object output_dimension;
    py::dict params = model.attr("get_params")();
    if (params.contains("output_type")) {
        py::object output_type = params["output_type"];
        if (glue::equals(output_type, "flatten")) {
            // For pred_win 12 and 2 targets the output size is 24, and yt is reshaped to one row
            // of 24 values per row of Xt. The structured case gives (12, 2) and leaves yt as it
            // is.
            output_dimension = glue::multiply(pred_win, targets);
            yt = yt.attr("reshape")(glue::n_rows(Xt), output_dimension);
        } else if (glue::equals(output_type, "structured")) {
            output_dimension = py::make_tuple(pred_win, targets);
        } else {
            glue::raise(PyExc_Exception, "Output Dimension is not set properly");
        }
    } else {
        output_dimension = glue::multiply(pred_win, targets);
    }
    // Set only once both sizes are known, so an unsupported output_type raises before the model's
    // parameters are touched.
    model.attr("set_params")(py::arg("input_dimension") = input_dimension);
    model.attr("set_params")(py::arg("output_dimension") = output_dimension);
}

}  // namespace

py::object store_lookback_history_X(Args& a) {
    py::handle self = a.self();
    // Kept as values by position, so the history joins later input and yields its look-ahead
    // columns as an array would.
    py::object X = glue::frame_values(a["X"]);
    if (!truthy(self.attr("store_lookback_history"))) glue::raise(PyExc_Exception, kHistoryMissing);
    // The number of rows to keep is the largest look-back in use. When it is not positive, any
    // history from an earlier fit is cleared.
    py::object m = max_lookback(self);
    if (!positive(m)) {
        self.attr("lookback_data_X") = py::none();
        return py::none();
    }
    // Keeps the last m rows: 10 rows with m = 3 leave rows 7 to 9, and a shorter X is kept whole.
    // The copy matters because a numpy slice is a view, which would follow later changes to the
    // caller's array and keep all of it in memory.
    py::object history = glue::rows(X, glue::subtract(py::int_(0), m), py::none()).attr("copy")();
    self.attr("lookback_data_X") = history;
    py::object look_ahead = self.attr("look_ahead_columns");
    if (py::len(look_ahead) > 0) {
        py::object np = global("np");
        // Averages each look-ahead column over the kept history only, ignoring NaN. The means
        // become one row, repeated pred_win times: means 4 and 7 with pred_win 3 give three rows
        // of [4, 7].
        py::object means = np.attr("nanmean")(glue::columns(history, look_ahead), py::arg("axis") = 0);
        means = means.attr("reshape")(-1, py::len(look_ahead));
        self.attr("look_ahead_mean") = np.attr("repeat")(means, self.attr("pred_win"), py::arg("axis") = 0);
    }
    return py::none();
}

py::object add_lookback_history_to_X(Args& a) {
    py::handle self = a.self();
    py::object X = glue::borrow(a["X"]);
    if (!truthy(self.attr("store_lookback_history"))) glue::raise(PyExc_Exception, kHistoryMissing);
    const bool has_history = positive(max_lookback(self));
    // With no new input the history alone is returned, as a copy so that callers cannot alter the
    // stored rows; without a look-back the answer is None.
    if (X.is_none()) return has_history ? py::object(self.attr("lookback_data_X").attr("copy")()) : py::object(py::none());
    if (!has_history) return X;
    // Joins along the rows with the history first, so 6 stored rows and 4 new ones give 10. Both
    // parts must have the same number of columns.
    return global("np").attr("concatenate")(py::make_tuple(self.attr("lookback_data_X"), X));
}

py::object forward_fit_data_transformation(Args& a) {
    py::handle self = a.self();
    py::object X = glue::borrow(a["X"]);
    py::object y = glue::borrow(a["y"]);
    py::object logger = global("LOGGER");
    py::object widening = py::make_tuple(global("TSColumnTransformer"), global("FeatureUnion"));
    // These are the same step objects the pipeline holds, so the widening below takes effect
    // before the loop reaches the later steps.
    py::object steps = window_steps(self);
    std::int64_t position = 0;
    for (py::handle step : steps) {
        auto [name, obj] = glue::unpack_pair(step);
        py::object res;
        // fit_transform is preferred when a step has it. Otherwise fit must return an object with
        // transform, and XYScaler is set apart because its transform also takes y.
        if (py::hasattr(obj, "fit_transform")) {
            res = obj.attr("fit_transform")(X, y);
        } else if (py::isinstance(obj, global("XYScaler"))) {
            res = obj.attr("fit")(X, y).attr("transform")(X, y);
        } else {
            res = obj.attr("fit")(X, y).attr("transform")(X);
        }
        // The previous X is kept until the end of the pass, because the widening and the log
        // message both compare its width with the new one. y is replaced straight away.
        py::object newX = X;
        take_result(std::move(res), newX, y);
        if (py::isinstance(obj, widening)) {
            const std::int64_t added = glue::as_index(glue::subtract(n_columns(newX), n_columns(X)));
            // Covers the window steps after the current one; the model is not among them, since
            // steps already excludes it.
            py::object later = glue::rows(steps, py::int_(position + 1), py::none());
            widen_later_steps(later, n_columns(X), added);
        }
        // A narrower result is only logged, not refused: column indices configured on later steps
        // may no longer match the data.
        if (glue::compare(n_columns(newX), n_columns(X), Py_LT))
            logger.attr("info")("Applying %s has reduced the number of columns. It may results in violation",
                                py::str(name));
        X = newX;
        ++position;
    }
    return py::make_tuple(X, y);
}

py::object forward_data_transformation(Args& a) {
    py::object X = glue::borrow(a["X"]);
    py::object y = glue::borrow(a["y"]);
    // Applies the window steps as already fitted. Each transform gets X alone, and y passes
    // through unchanged unless a step returns a tuple.
    for (py::handle step : window_steps(a.self())) {
        auto [name, obj] = glue::unpack_pair(step);
        take_result(obj.attr("transform")(X), X, y);
    }
    return py::make_tuple(X, y);
}

// Produces the data a model would be fitted on without fitting the model. It still pushes settings
// to the steps, stores the history and refits the window steps in place, so it changes the
// forecaster.
py::object get_fit_X_y(Args& a) {
    py::handle self = a.self();
    py::handle X = a["X"];
    py::handle y = a["y"];
    const bool state_space = is_state_space(model_of(self));
    if (self.attr("lookback_win").is_none() && !state_space) glue::raise(PyExc_Exception, "Set the lookback window");
    self.attr("_set_steps_for_fit")();
    // Stores the input before any window step has changed it, since later input is joined to this
    // history in its raw form.
    if (!state_space && truthy(self.attr("store_lookback_history"))) self.attr("_store_lookback_history_X")(X);
    return self.attr("_forward_fit_data_transformation")(X, y);
}

py::object fit(Args& a) {
    py::handle self = a.self();
    py::object X = self.attr("_check_X")(a["X"]);
    py::object model = model_of(self);
    const bool state_space = is_state_space(model);
    // Checked before the refused-fit mark is set, so a call rejected here leaves an earlier fit
    // usable.
    if (self.attr("lookback_win").is_none() && !state_space)
        glue::raise(PyExc_Exception, "Set the lookback window to integer value");
    // From here the fit replaces its state step by step (settings pushed, history stored, window steps
    // refitted in place, then the model): until the model is fitted, the forecaster reads as unfitted
    // rather than answering from the old model and the refused fit's history and steps.
    self.attr(kRefusedFit) = py::bool_(true);
    self.attr("_set_steps_for_fit")();
    // A state-space model windows the series itself: no history, no dimensions.
    if (!state_space && truthy(self.attr("store_lookback_history"))) self.attr("_store_lookback_history_X")(X);
    auto [Xt, yt] = glue::unpack_pair(self.attr("_forward_fit_data_transformation")(X, a["y"]));
    // Has to precede the cloning below: clone copies parameters, so the interval regressor's
    // estimator receives the dimensions set here.
    if (!state_space) set_dl_dimensions(self, model, Xt, yt);

    py::object regressor = self.attr("pred_interval_regressor");
    if (truthy(regressor)) {
        // With an interval regressor, an unfitted clone of the model is handed over and fitted
        // through the regressor; the pipeline's own model step is not fitted on this path.
        regressor.attr("estimator") = py::module_::import("sklearn.base").attr("clone")(model);
        regressor.attr("fit")(Xt, yt);
    } else {
        model.attr("fit")(Xt, yt);
    }
    // Reached only when nothing above threw. An exception from a step or the model skips it, and
    // the mark stays until a later fit completes.
    py::delattr(self, kRefusedFit);
    return glue::self_of(a);
}

// Raises the not-fitted error if the last fit was cut short. A forecaster that was never fitted
// has no mark and passes, so this alone does not prove that a model is fitted.
void require_whole_fit(py::handle self) {
    if (truthy(glue::builtin("getattr")(self, kRefusedFit, py::bool_(false)))) glue::raise_not_fitted(self);
}

py::object is_fitted(Args& a) {
    py::handle self = a.self();
    // The mark is tested first because a model fitted earlier could still satisfy the pipeline's
    // own check.
    if (truthy(glue::builtin("getattr")(self, kRefusedFit, py::bool_(false)))) return py::bool_(false);
    // Looked up on the Pipeline class and called with self by hand, which bypasses any override on
    // the forecaster. If the installed scikit-learn's Pipeline lacks this method, the answer is
    // True.
    py::object pipeline_check = glue::builtin("getattr")(global("Pipeline"), "__sklearn_is_fitted__", py::none());
    if (pipeline_check.is_none()) return py::bool_(true);
    return pipeline_check(self);
}

}  // namespace vtl::mod::_forecaster
