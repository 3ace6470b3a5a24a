// Prediction in the four modes, the future rows of look-ahead values, the inverse target
// transformation, prediction intervals and scoring.
#include "forecast_layout.hpp"
#include "forecaster.hpp"
#include "../../../../../forecast_inputs.hpp"

#include <string>
#include <vector>

namespace vtl::mod::_forecaster {

namespace {

[[noreturn]] void state_space_refusal(py::handle model, const char* method, const char* why, const char* instead) {
    const std::string name = py::str(py::type::of(model).attr("__name__"));
    glue::raise(PyExc_NotImplementedError, std::string("Forecaster.") + method +
                                               " does not support a state-space last step (" + name + "): " + why +
                                               " " + instead);
}

// The rows a "forecast" hands to the steps when no look-ahead values are used: the last m rows,
// then pred_win rows of 0.0.
py::object forecast_rows(py::handle self, py::object X) {
    py::object m = max_lookback(self);
    if (glue::compare(glue::subtract(glue::n_rows(X), m), py::int_(0), Py_LT))
        glue::raise(PyExc_Exception, "lookback window cannot be greater than the data-set size.");
    return glue::last_rows(X, m);
}

py::object append_future_rows(py::handle self, py::object X) {
    py::object pred_win = self.attr("pred_win");
    if (glue::compare(pred_win, py::int_(0), Py_GT)) return append_zero_rows(X, pred_win);
    return X;
}

// Shared by _get_predict_X and predict_interval: history, then the rows of the prediction type.
py::object rows_without_look_ahead(py::handle self, py::object X, py::handle prediction_type) {
    if (truthy(self.attr("store_lookback_history")) && !glue::equals(prediction_type, "training"))
        X = self.attr("_add_lookback_history_to_X")(X);
    if (glue::equals(prediction_type, "forecast")) return append_future_rows(self, forecast_rows(self, X));
    if (glue::equals(prediction_type, "rolling")) return append_future_rows(self, X);
    return X;
}

py::object transformed(py::handle self, py::handle X) {
    return self.attr("_forward_data_transformation")(X)[py::int_(0)];
}

py::object to_target_columns(py::handle self, py::handle values) {
    return values.attr("reshape")(-1, py::len(self.attr("target_columns")));
}

py::object one_row_per_window(py::handle values, py::handle Xt) {
    return values.attr("reshape")(glue::n_rows(Xt), -1);
}

// Step-major regrouping of target-stacked rows: block b of k rows becomes one row whose entry
// s*k + j is row j, column s of the block (numpy: y[b*k:(b+1)*k].T.flatten()).
py::object regroup_steps(py::handle y, std::size_t k) {
    py::object np = global("np");
    if (k == 0) glue::raise(PyExc_ZeroDivisionError, "division by zero");
    const std::size_t blocks = py::len(y) / k;
    if (blocks == 0) return np.attr("array")(py::list());
    py::object arr = np.attr("asarray")(y);
    const auto ndim = py::len(arr.attr("shape"));
    if (ndim > 2 || !glue::equals(arr.attr("dtype").attr("kind"), "f")) {
        // Deeper or non-float blocks: numpy transposes every axis.
        py::list out;
        for (std::size_t b = 0; b < blocks; ++b)
            out.append(glue::rows(arr, py::int_(b * k), py::int_((b + 1) * k)).attr("T").attr("flatten")());
        return np.attr("array")(out);
    }
    glue::F64Array values = glue::as_f64(arr);
    const auto rows = static_cast<std::size_t>(values.shape(0));
    const std::size_t width = ndim == 2 ? static_cast<std::size_t>(values.shape(1)) : 1;
    std::vector<double> out;
    {
        py::gil_scoped_release unlocked;
        out = vtl::forecast_layout::regroup_target_blocks(values.data(), rows, width, k);
    }
    return glue::make_f64({static_cast<py::ssize_t>(blocks), static_cast<py::ssize_t>(width * k)}, out.data());
}

// The rows a "forecast" with look-ahead columns hands to the steps: history, the last m rows, then
// pred_win future rows holding the future look-ahead values.
py::object look_ahead_forecast_rows(py::handle self, py::object X, py::handle future) {
    if (truthy(self.attr("store_lookback_history"))) X = self.attr("_add_lookback_history_to_X")(X);
    py::object m = max_lookback(self);
    if (glue::compare(glue::subtract(glue::n_rows(X), m), py::int_(0), Py_LT))
        glue::raise(PyExc_Exception, "lookback window cannot be greater than the data-set size.");
    X = self.attr("_add_exogenous_to_X")(X, future);
    X = glue::last_rows(X, glue::add(m, self.attr("pred_win")));
    // Gaps in the history and the supplied values, and every other cell of the future rows.
    X[global("pd").attr("isnull")(X)] = 0.0;
    return X;
}

// The future values of the look-ahead columns a "forecast" puts into its pred_win future rows: the
// caller's, checked, or the means stored at fit.
py::object future_look_ahead_values(py::handle self, py::handle supporting) {
    py::object columns = self.attr("look_ahead_columns");
    py::object pred_win = self.attr("pred_win");
    if (!supporting.is_none())
        return vtl::mod::future_values(supporting, {glue::as_index(pred_win), "one per forecast row, pred_win = " +
                                                                                  std::string(py::repr(pred_win)), columns});
    if (!py::hasattr(self, "look_ahead_mean")) vtl::mod::refuse_missing_future_values(columns, glue::as_index(pred_win));
    return self.attr("look_ahead_mean");
}

// The model's predict takes the keyword `supporting_features` (by name or through **kwargs).
bool takes_supporting_features(py::handle model) {
    py::object parameters = py::module_::import("inspect").attr("signature")(model.attr("predict")).attr("parameters");
    if (parameters.contains("supporting_features")) return true;
    py::object var_keyword = py::module_::import("inspect").attr("Parameter").attr("VAR_KEYWORD");
    for (py::handle p : parameters.attr("values")())
        if (glue::equals(p.attr("kind"), var_keyword)) return true;
    return false;
}

}  // namespace

py::object add_exogenous_to_X(Args& a) {
    py::handle self = a.self();
    py::object np = global("np");
    py::handle X = a["X"];
    py::object exogenous = glue::borrow(a["exogenous"]);
    if (py::len(exogenous.attr("shape")) == 1) exogenous = exogenous.attr("reshape")(-1, 1);
    py::object pred_win = self.attr("pred_win");
    py::object look_ahead = self.attr("look_ahead_columns");
    glue::check_assert(glue::equals(pred_win, glue::n_rows(exogenous)),
                       "number of rows in exogenous cols should match with pred win.");
    glue::check_assert(glue::equals(py::int_(py::len(look_ahead)), exogenous.attr("shape")[py::int_(1)]),
                       "exogenous cols not in proper format.");
    py::object future = np.attr("full")(py::make_tuple(pred_win, X.attr("shape")[py::int_(1)]), np.attr("nan"));
    py::object all = glue::slice(py::none(), py::none());
    py::ssize_t position = 0;
    for (py::handle column : look_ahead) {
        future[py::make_tuple(all, column)] = exogenous[py::make_tuple(all, py::int_(position))];
        ++position;
    }
    return np.attr("vstack")(py::make_tuple(X, future));
}

py::object inverse_data_transformation(Args& a) {
    py::handle self = a.self();
    py::object y = glue::borrow(a["y"]);
    py::list steps(glue::rows(self.attr("steps"), py::none(), py::int_(-1)));
    const std::size_t k = py::len(self.attr("target_columns"));
    for (auto i = static_cast<py::ssize_t>(py::len(steps)) - 1; i >= 0; --i) {
        auto [name, obj] = glue::unpack_pair(steps[static_cast<std::size_t>(i)]);
        if (py::isinstance(obj, global("TargetTransformer"))) {
            y = obj.attr("inverse_transform")(y);
            if (glue::equals(self.attr("pred_win"), py::int_(1))) {
                y = to_target_columns(self, y);
            } else {
                y = regroup_steps(y, k);
            }
        } else if (py::isinstance(obj, global("DualTransformer"))) {
            y = obj.attr("inverse_transform")(y);
        }
    }
    return y;
}

py::object get_predict_X(Args& a) {
    py::handle self = a.self();
    py::object X = self.attr("_check_X")(a["X"]);
    if (is_state_space(model_of(self))) return transformed(self, X);
    return transformed(self, rows_without_look_ahead(self, X, a["prediction_type"]));
}

py::object predict(Args& a) {
    py::handle self = a.self();
    require_whole_fit(self);
    py::object np = global("np");
    py::object X = glue::borrow(a["X"]);
    py::object supporting = glue::borrow(a["supporting_features"]);
    py::handle prediction_type = a["prediction_type"];
    // A frame, series or list of future values is read by position, as the same values in an array.
    if (py::isinstance(supporting, np.attr("matrix"))) supporting = np.attr("squeeze")(np.attr("asarray")(supporting));
    else if (!supporting.is_none()) supporting = np.attr("asarray")(supporting);
    if (!X.is_none()) X = self.attr("_check_X")(X);

    py::object model = model_of(self);
    py::object prediction;
    if (is_state_space(model)) {
        // The model forecasts with the known future values it is given, as when it is called alone.
        if (!supporting.is_none() && takes_supporting_features(model))
            prediction = model.attr("predict")(transformed(self, X), py::arg("supporting_features") = supporting,
                                               py::arg("prediction_type") = prediction_type);
        else
            prediction = model.attr("predict")(transformed(self, X), py::arg("prediction_type") = prediction_type);
        prediction = self.attr("_inverse_data_transformation")(prediction);
    } else {
        py::object look_ahead = self.attr("look_ahead_columns");
        if (glue::equals(prediction_type, "forecast") && py::len(look_ahead) > 0) {
            X = look_ahead_forecast_rows(self, X, future_look_ahead_values(self, supporting));
        } else {
            X = rows_without_look_ahead(self, X, prediction_type);
        }
        py::object Xt = transformed(self, X);
        py::object regressor = self.attr("pred_interval_regressor");
        if (truthy(regressor)) {
            prediction = glue::unpack_pair(regressor.attr("predict")(Xt, py::arg("alpha") = 0.05)).first;
        } else {
            prediction = model.attr("predict")(Xt);
        }
        prediction = one_row_per_window(prediction, Xt);
        if (!has_output_type(model)) prediction = self.attr("_inverse_data_transformation")(prediction);
    }
    if (glue::equals(prediction_type, "forecast") || glue::equals(prediction_type, "rolling"))
        prediction = to_target_columns(self, prediction);
    return prediction;
}

py::object predict_interval(Args& a) {
    py::handle self = a.self();
    require_whole_fit(self);
    py::object X = self.attr("_check_X")(a["X"]);
    py::handle prediction_type = a["prediction_type"];
    py::object model = model_of(self);
    if (is_state_space(model))
        state_space_refusal(model, "predict_interval", "the forecaster has no interval regressor around such a model.",
                            "Call the model's own interval method on the transformed series instead.");
    if (!truthy(self.attr("pred_interval_regressor")))
        glue::raise(PyExc_ValueError,
                    "predict_interval needs an interval regressor, and this Forecaster has none "
                    "(pred_interval_regressor=" + std::string(py::repr(self.attr("pred_interval_regressor"))) +
                        "). Build the Forecaster with pred_interval_regressor=<regressor> and fit it again. Fitting "
                        "sets the regressor's attribute 'estimator' to a clone of the model (the last step) and "
                        "calls its fit(Xt, yt) on the windowed rows; predict_interval calls its predict(Xt, "
                        "alpha=0.05), which must return a pair (predictions, intervals) whose intervals hold the "
                        "lower bounds at [:, 0] and the upper bounds at [:, 1]. No regressor of this package has "
                        "that interface (EnsembleRegressor gives its intervals through predict_proba).");
    // Known future values of the look-ahead columns go into the future rows as predict puts them
    // there, so that the interval surrounds that forecast; without them the rows hold 0.0.
    py::object supporting = glue::borrow(a["supporting_features"]);
    const bool look_ahead = glue::equals(prediction_type, "forecast") && py::len(self.attr("look_ahead_columns")) > 0;
    py::object rows;
    if (look_ahead && !supporting.is_none()) {
        rows = look_ahead_forecast_rows(self, X, future_look_ahead_values(self, supporting));
    } else {
        rows = rows_without_look_ahead(self, X, prediction_type);
    }
    py::object Xt = transformed(self, rows);
    auto [prediction, intervals] =
        glue::unpack_pair(self.attr("pred_interval_regressor").attr("predict")(Xt, py::arg("alpha") = 0.05));
    py::object all = glue::slice(py::none(), py::none());
    py::object blocks[3] = {glue::getitem(intervals, py::make_tuple(all, py::int_(0))), prediction,
                            glue::getitem(intervals, py::make_tuple(all, py::int_(1)))};
    for (py::object& block : blocks) block = one_row_per_window(block, Xt);
    if (!has_output_type(model)) {
        // Predictions first, then the bounds: a target step remembers the windows it last saw.
        for (int i : {1, 0, 2}) blocks[i] = self.attr("_inverse_data_transformation")(blocks[i]);
    }
    if (glue::equals(prediction_type, "forecast"))
        for (py::object& block : blocks) block = to_target_columns(self, block);
    return global("np").attr("hstack")(py::make_tuple(blocks[0], blocks[1], blocks[2]));
}

py::object score(Args& a) {
    py::handle self = a.self();
    require_whole_fit(self);
    py::object np = global("np");
    py::object X = self.attr("_check_X")(a["X"]);
    py::object model = model_of(self);
    if (is_state_space(model))
        state_space_refusal(model, "score",
                            "its sliding predictions are not laid out like the forecaster's windowed ground truth.",
                            "Score the model's predictions with prediction_type='sliding' directly instead.");

    // Ground truth: for each window start, the pred_win next rows of every target, step-major.
    py::object targets = glue::columns(X, self.attr("target_columns")).attr("copy")();
    py::object n = glue::n_rows(targets);
    py::object pred_win = self.attr("pred_win");
    // The loop below makes one slice per predicted step: past the row count every slice is empty, so
    // a larger pred_win only costs time and memory before failing.
    if (!glue::compare(pred_win, py::int_(1), Py_GE) || !glue::compare(pred_win, n, Py_LE))
        glue::raise(PyExc_ValueError, "pred_win must lie between 1 and the number of rows of X (" +
                                          std::string(py::str(n)) + ") to score. Got " +
                                          std::string(py::str(py::repr(pred_win))) + " instead.");
    py::list shifted;
    for (std::int64_t i = 0; glue::compare(py::int_(i), pred_win, Py_LT); ++i) {
        py::object stop = glue::add(glue::subtract(n, pred_win), py::int_(i + 1));
        shifted.append(glue::rows(targets, py::int_(i), stop));
    }
    py::object truth = np.attr("hstack")(shifted);
    if (!truthy(self.attr("store_lookback_history"))) truth = glue::rows(truth, max_lookback(self), py::none());

    py::object predictions = self.attr("predict")(X, py::arg("prediction_type") = "sliding");
    py::object scoring = self.attr("scoring");
    py::object sign = scoring.attr("_sign");
    py::object metric = scoring.attr("_score_func");
    py::dict kwargs = scoring.attr("_kwargs");
    py::object value;
    if (!a["sample_weight"].is_none()) {
        // the caller's weights and the scorer's both given: refused as the call itself would refuse
        // them, not scored with the scorer's in silence
        if (kwargs.contains("sample_weight"))
            glue::raise(PyExc_TypeError, "The scorer's _score_func got multiple values for keyword argument "
                                         "'sample_weight': the scorer holds weights of its own. Score without "
                                         "sample_weight, or with a scorer that holds none.");
        py::dict options;
        options["sample_weight"] = a["sample_weight"];
        for (auto entry : kwargs) options[entry.first] = entry.second;
        value = metric(truth, predictions, **options);
    } else {
        value = metric(truth, predictions, **kwargs);
    }
    return glue::multiply(sign, value);
}

}  // namespace vtl::mod::_forecaster
