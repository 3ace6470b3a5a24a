// vornik_ts_libs.deps.zirv.time_series.pipeline._forecaster
//
// Forecaster: a scikit-learn Pipeline of (X, y) window steps and a model. It pushes its column
// settings into the steps that declare them, fits through the window steps (or hands a
// state-space model the transformed series), predicts in the forecast, rolling, sliding and
// training modes, and gives prediction intervals and scores.
#include "forecaster.hpp"
#include "../../../../../forecast_inputs.hpp"

namespace vtl::mod::_forecaster {

namespace {

// Each name here is used twice by set_steps_for_fit: as an attribute of the forecaster and as a
// key of a step's get_params, so one spelling has to serve both sides. They are all in kStored
// too, which is why the attribute lookup finds a value after construction.
constexpr const char* kSettings[] = {"feature_columns", "target_columns", "lookback_win", "pred_win",
                                     "time_column",     "id_column",      "look_ahead_columns"};

// The constructor arguments that init copies to attributes. The list has to match the "__init__"
// parameters registered below: scikit-learn's get_params and clone read each constructor parameter
// back as an attribute of the same name, so one added there but not here would make them fail.
constexpr const char* kStored[] = {"steps",        "feature_columns",        "target_columns",
                                   "time_column",  "id_column",              "lookback_win",
                                   "pred_win",     "store_lookback_history", "scoring",
                                   "pred_interval_regressor", "look_ahead_columns"};

}  // namespace

// Takes the second item of the last pair: steps [("flatten", f), ("model", m)] give m. The
// prediction methods call this on each use instead of caching the model, so a replaced last step
// is picked up.
py::object model_of(py::handle self) {
    py::object steps = self.attr("steps");
    if (py::isinstance<py::list>(steps) || py::isinstance<py::tuple>(steps)) {
        // Indexing an empty list at -1 would raise a bare IndexError; this check tells the caller
        // what steps must look like. Containers other than lists and tuples go straight to the
        // indexing.
        if (py::len(steps) == 0)
            glue::raise(PyExc_ValueError, "The 'steps' argument of Forecaster must end in the model: a list of (name, "
                                          "object) pairs, the window steps first and the model last, such as "
                                          "[('flatten', Flatten(...)), ('model', LinearRegression())]. Got " + std::string(py::repr(steps)) + " instead.");
    }
    return steps[py::int_(-1)][py::int_(1)];
}

// Subclasses count as well. The answer picks the path through the prediction methods: predict
// hands such a model the whole transformed series without building window rows, while
// predict_interval and score refuse it.
bool is_state_space(py::handle model) { return py::isinstance(model, global("StateSpaceEstimator")); }

// Reduces a look-back given as an int or a list to one row count. A "forecast" keeps that many
// last rows of X, and score drops that many leading rows of ground truth when no look-back history
// is stored.
py::object max_lookback(py::handle self) { return global("get_max_lookback")(self.attr("lookback_win")); }

// X must be two-dimensional, since its column count shapes the new rows. With X of shape (5, 3)
// and a count of 2 the result has shape (7, 3) and its last two rows are 0.0; X itself is not
// changed.
py::object append_zero_rows(py::handle X, py::handle count) {
    py::object np = global("np");
    py::object zeros = np.attr("full")(py::make_tuple(count, X.attr("shape")[py::int_(1)]), 0.0);
    return np.attr("concatenate")(py::make_tuple(X, zeros));
}

// Only the presence of the parameter counts, not its value. When it is there, predict and
// predict_interval skip the inverse target transformation and keep the model's own layout.
bool has_output_type(py::handle model) { return model.attr("get_params")().contains("output_type"); }

// Stores the arguments exactly as given, without checks or copies, because scikit-learn's clone
// refuses an estimator whose constructor replaces a parameter. Bad values therefore surface later,
// such as empty steps in model_of.
py::object init(Args& a) {
    py::handle self = a.self();
    for (const char* name : kStored) self.attr(name) = a[name];
    return py::none();
}

// The score method reads _sign, _score_func and _kwargs from this object, so it has to be a scorer
// such as get_scorer returns, not the name of a metric.
py::object set_scoring(Args& a) {
    a.self().attr("scoring") = a["scoring"];
    return py::none();
}

// Gives the other methods an object array of their own in which the feature and target columns
// hold floats and the remaining columns keep their values. Running it on its own result is
// harmless, which score relies on: it checks X and then calls predict, which checks it again.
py::object check_X(Args& a) {
    py::handle self = a.self();
    // A frame, a series (one column) or a list of rows is read by position, as the array it holds.
    py::object X = vtl::mod::rows_by_position(a["X"]);
    py::object np = global("np");
    // Whatever is still not a NumPy array or scalar is handed back as it is, without a copy and
    // without the column lists being needed.
    if (!py::isinstance(X, py::make_tuple(np.attr("ndarray"), np.attr("generic")))) return X;
    // The float conversion below writes into X, so without this copy it would change the caller's
    // array.
    X = X.attr("copy")();
    // Object dtype keeps a time or identifier column (timestamps, strings) as it is.
    if (glue::compare(X.attr("dtype"), py::str("object"), Py_NE)) X = X.attr("astype")(glue::builtin("object"));
    // list concatenation keeps its TypeError for a missing column list; the text says which one
    for (const char* name : {"feature_columns", "target_columns"}) {
        if (self.attr(name).is_none())
            glue::raise(PyExc_TypeError, std::string("Forecaster needs '") + name + "' (a list of column indices) to "
                                         "read an array, such as " + name + "=[0]. Got None instead.");
    }
    // The set removes a column that is both feature and target: [0, 1] and [1] join to [0, 1, 1]
    // and leave columns 0 and 1. The order of the set does not matter, as the same key reads and
    // writes the columns.
    py::object joined = glue::add(self.attr("feature_columns"), self.attr("target_columns"));
    py::object cols = glue::builtin("list")(glue::builtin("set")(joined));
    py::object key = py::make_tuple(glue::slice(py::none(), py::none()), cols);
    // The array keeps its object dtype; only the cells of these columns become floats. The text
    // "3.5" turns into 3.5, and text that is no number raises here rather than inside a step.
    X[key] = glue::getitem(X, key).attr("astype")(glue::builtin("float"));
    return X;
}

// Visits every step, the model included, and overwrites its own values. With pred_win=3, a step
// whose get_params has "pred_win" receives 3, and a step without it is left alone. A setting
// changed on the forecaster reaches the steps only when this runs again.
py::object set_steps_for_fit(Args& a) {
    py::handle self = a.self();
    for (py::handle step : self.attr("steps")) {
        py::object obj = step[py::int_(1)];
        py::dict settings;
        for (const char* name : kSettings) {
            // A setting the forecaster was not given (None, or an empty list of look-ahead columns: the
            // shared default or a clone's copy of it) leaves the step's own value in place.
            py::object value = self.attr(name);
            // The None test must come first, since len(None) raises. Only look_ahead_columns is
            // skipped when empty; an empty feature_columns list is still pushed.
            if (value.is_none() || (std::string(name) == "look_ahead_columns" && py::len(value) == 0)) continue;
            // scikit-learn's set_params raises ValueError for an unknown name, hence the
            // membership test first.
            if (obj.attr("get_params")().contains(name)) settings[name] = value;
        }
        if (py::len(settings) > 0) obj.attr("set_params")(**settings);
    }
    return py::none();
}

namespace {

// Sets the module attributes that the method bodies look up by name through global(), such as "np"
// or "StateSpaceEstimator". Dropping a name here fails only when a method first asks for it.
void import_globals(py::module_& m) {
    glue::import_serially({"numpy", "pandas", "sklearn.metrics", "sklearn.pipeline"});
    m.attr("logging") = py::module_::import("logging");
    m.attr("np") = py::module_::import("numpy");
    m.attr("pd") = py::module_::import("pandas");
    glue::import_names(m, "sklearn.metrics", {"get_scorer"});
    glue::import_names(m, "sklearn.pipeline", {"FeatureUnion"});
    glue::import_names(m, "sklearn.pipeline", {"Pipeline"});
    glue::import_names(m, "vornik_ts_libs.deps.zirv.preprocessing.transformer", {"DualTransformer", "XYScaler"});
    glue::import_names(m, "vornik_ts_libs.deps.zirv.preprocessing.ts_column_transformer", {"TSColumnTransformer"});
    glue::import_names(m, "vornik_ts_libs.deps.zirv.preprocessing.ts_transformer", {"TargetTransformer"});
    glue::import_names(m, "vornik_ts_libs.deps.zirv.time_series.models.base", {"StateSpaceEstimator"});
    glue::import_names(m, "vornik_ts_libs.deps.zirv.utils.estimator_utils", {"check_model_type_is_dl"});
    glue::import_names(m, "vornik_ts_libs.deps.zirv.utils.time_series_utils", {"get_max_lookback"});
    // The full dotted name places this logger under its parent packages, so logging levels and
    // handlers set on a parent apply to it.
    m.attr("LOGGER") = m.attr("logging").attr("getLogger")(kModule);
}

}  // namespace

}  // namespace vtl::mod::_forecaster

VTL_MODULE(_forecaster, vtl::mod::_forecaster::kModule, m) {
    using namespace vtl::mod::_forecaster;
    using glue::kwonly;
    // Has to run first: the default scorer and the base class below are read from the attributes
    // it sets.
    import_globals(m);

    const py::object none = py::none();
    const py::object forecast = py::str("forecast");
    // Created once with the class and shared by every forecaster built without these keywords.
    const py::object shared_scorer = m.attr("get_scorer")("neg_mean_absolute_error");
    // Treat this list as read-only. Appending to it in place through one forecaster would show in
    // the others that hold the default; assign a new list instead.
    const py::list shared_look_ahead;

    glue::ClassDef def;
    def.name = "Forecaster";
    def.bases = py::make_tuple(m.attr("Pipeline"));
    def.doc =
        "Pipeline of (X, y) window steps and a model with shared column settings.\n\n"
        "At each fit the column settings below are pushed into every step whose parameters name them; a "
        "setting left at None (or an empty look_ahead_columns) is not pushed, so the step keeps its own.\n\n"
        "Parameters\n----------\n"
        "steps : list of (name, object)\n    Window steps, then the model.\n"
        "feature_columns, target_columns : list of int\n    Column indices of the input array.\n"
        "time_column, id_column : int, default=None\n    Pushed into the steps that declare them.\n"
        "lookback_win : int or list, default=None\n    History rows per window (required unless the model is a "
        "state-space model).\n"
        "pred_win : int, default=None\n    Future rows predicted per window.\n"
        "store_lookback_history : bool, default=False\n    Keep the last look-back rows of the fit input.\n"
        "scoring : scorer, default=get_scorer('neg_mean_absolute_error')\n    Used by `score`.\n"
        "pred_interval_regressor : estimator, default=None\n    Interval regressor wrapped around a clone of the "
        "model; needed by `predict_interval`. "
        "It must provide what fitting and prediction call on it: an attribute `estimator`, which `fit` sets to a "
        "clone of the model (the last step); `fit(Xt, yt)` on the windowed rows; and `predict(Xt, alpha)`, "
        "called with alpha=0.05, returning a pair (predictions, intervals) whose intervals hold the lower "
        "bounds at [:, 0] and the upper bounds at [:, 1]. No regressor of this package has that interface "
        "(EnsembleRegressor gives its intervals through predict_proba); given one, `predict` also takes its "
        "predictions.\n"
        "look_ahead_columns : list of int, default=[]\n    Columns whose future values are given at prediction.\n";
    // The method bodies call each other through self.attr("_check_X") and the like, so a Python
    // subclass can override a step of the work, and renaming an entry here breaks those lookups.
    // After steps, the constructor takes keywords only. scikit-learn's check_is_fitted calls
    // __sklearn_is_fitted__.
    def.methods = {
        glue::method("__init__",
                     {"self", "steps", kwonly("feature_columns", none), kwonly("target_columns", none),
                      kwonly("time_column", none), kwonly("id_column", none), kwonly("lookback_win", none),
                      kwonly("pred_win", none), kwonly("store_lookback_history", py::bool_(false)),
                      kwonly("scoring", shared_scorer), kwonly("pred_interval_regressor", none),
                      kwonly("look_ahead_columns", shared_look_ahead)},
                     init),
        glue::method("set_scoring", {"self", "scoring"}, set_scoring, "Set the scorer used by `score`."),
        glue::method("_check_X", {"self", "X"}, check_X),
        glue::method("_add_exogenous_to_X", {"self", "X", "exogenous"}, add_exogenous_to_X),
        glue::method("_store_lookback_history_X", {"self", "X"}, store_lookback_history_X),
        glue::method("_add_lookback_history_to_X", {"self", "X"}, add_lookback_history_to_X),
        glue::method("_forward_fit_data_transformation", {"self", "X", {"y", none}}, forward_fit_data_transformation),
        glue::method("_forward_data_transformation", {"self", "X", {"y", none}}, forward_data_transformation),
        glue::method("_inverse_data_transformation", {"self", {"y", none}}, inverse_data_transformation),
        glue::method("_get_fit_X_y", {"self", "X", {"y", none}}, get_fit_X_y,
                     "The (X, y) pair the model would be trained on, without fitting it."),
        glue::method("_set_steps_for_fit", {"self"}, set_steps_for_fit),
        glue::method("fit", {"self", "X", {"y", none}}, fit, "Fit the window steps, then the model."),
        glue::method("__sklearn_is_fitted__", {"self"}, is_fitted),
        glue::method("_get_predict_X", {"self", "X", {"prediction_type", forecast}}, get_predict_X,
                     "The transformed rows `predict` would hand to the model (no look-ahead values)."),
        glue::method("predict", {"self", {"X", none}, {"supporting_features", none}, {"prediction_type", forecast}},
                     predict,
                     "Predict with prediction_type 'forecast' (default), 'rolling', 'sliding' or 'training'."),
        glue::method("predict_interval", {"self", "X", {"prediction_type", forecast}, {"supporting_features", none}},
                     predict_interval,
                     "Lower bounds, predictions and upper bounds side by side, from the interval regressor "
                     "(pred_interval_regressor, required: see the class documentation for what it must provide); "
                     "supporting_features holds the future values of the look-ahead columns, as for predict."),
        glue::method("score", {"self", "X", {"y", none}, {"sample_weight", none}}, score,
                     "The scorer's value for the sliding predictions of X against its target columns."),
    };
    glue::make_class(m, std::move(def));
}
