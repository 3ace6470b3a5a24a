// The flatten-and-ensemble estimators: each builds its own flatten window step and auto-ensemble
// regressor step, then constructs itself as a ZIRVTimeSeriesEstimator.
#include "estimator.hpp"

namespace vtl::mod::zirv_estimators {

namespace {

// Selects among the three estimators that share one constructor body. The flavour decides which
// window step is built, how many outputs the job count is computed for, whether the search budget
// can be doubled and whether multivariate_column_encoding is a declared parameter.
enum class Flavour { flatten, difference, localized };

// The budget doubling applies from this many targets and this horizon on.
constexpr std::size_t kWideTargets = 20;
constexpr long kLongHorizon = 100;

// The result is both the Python class name and what the name() method returns. The localized
// flavour is the default branch, so a new enumerator without its own case would take that name.
const char* class_name(Flavour f) {
    switch (f) {
        case Flavour::flatten: return "FlattenAutoEnsembler";
        case Flavour::difference: return "DifferenceFlattenAutoEnsembler";
        default: return "LocalizedFlattenAutoEnsembler";
    }
}

// The X variant windows look-ahead or extra feature columns; the plain variant only targets.
bool needs_x_variant(py::handle look_ahead, py::handle features, py::handle targets) {
    // Lengths are compared first, then contents as sets, so the order of columns does not matter.
    // Features [1, 0] with targets [0, 1] and no look-ahead columns use the plain variant, while
    // features [0, 2] with the same targets need the X variant.
    const auto nf = py::len(features), nt = py::len(targets);
    if (py::len(look_ahead) > 0 && nf == nt) return true;
    if (nf != nt) return true;
    py::object as_set = glue::builtin("set");
    return !glue::equals(as_set(features), as_set(targets));
}

// Returns the (name, object) pair for the first pipeline step. The flatten flavour has one class
// that takes the look-ahead columns even when the list is empty; the other two pass them to their
// X variant alone.
py::object build_window_step(Flavour f, py::handle look_ahead, Args& a) {
    py::dict kw;
    kw["feature_col_index"] = a["feature_columns"];
    kw["target_col_index"] = a["target_columns"];
    kw["lookback_win"] = a["lookback_win"];
    kw["pred_win"] = a["pred_win"];
    if (f == Flavour::flatten) {
        kw["look_ahead_fcol_index"] = look_ahead;
        return py::make_tuple("Flatten", global("Flatten")(**kw));
    }
    // The step keeps this name whichever variant is chosen, so code that finds the step by name
    // does not depend on the columns.
    const char* step_name = f == Flavour::difference ? "DifferenceFlatten" : "LocalizedFlatten";
    if (needs_x_variant(look_ahead, a["feature_columns"], a["target_columns"])) {
        kw["look_ahead_fcol_index"] = look_ahead;
        return py::make_tuple(step_name, global(f == Flavour::difference ? "DifferenceFlattenX" : "LocalizedFlattenX")(**kw));
    }
    return py::make_tuple(step_name, global(step_name)(**kw));
}

// Stores the caller's settings, builds the window and regressor steps from adjusted copies of
// them, and finishes by calling the base constructor with those steps. The base call comes last
// because the steps are among its arguments.
py::object ensembler_init(Flavour f, Args& a) {
    py::handle self = a.self();
    py::object look_ahead = glue::borrow(a["look_ahead_fcolumns"]);
    // From here on the look-ahead columns are a list, so taking their length works; the base
    // constructor also receives the empty list in place of None.
    if (look_ahead.is_none()) look_ahead = py::list();
    // The caller's settings are stored unchanged so that get_params/clone round-trip them; only
    // the values handed to the model search are adjusted.
    for (const char* name : {"dag_granularity", "execution_platform", "execution_time_per_pipeline",
                             "total_execution_time", "n_leaders_for_ensemble", "n_estimators_for_pred_interval",
                             "max_samples_for_pred_interval", "ensemble_type", "store_lookback_history", "n_jobs"})
        self.attr(name) = a[name];

    const std::size_t targets = py::len(a["target_columns"]);
    // Flatten predicts all targets from one row, so 3 targets with pred_win 4 count as 12 outputs.
    // The other flavours use one row per target and count 4.
    py::object outputs = f == Flavour::flatten ? py::int_(targets) * glue::borrow(a["pred_win"])
                                               : glue::borrow(a["pred_win"]);
    py::object jobs = global("get_optimized_n_jobs")(py::arg("n_jobs") = a["n_jobs"], py::arg("no_outputs") = outputs);

    py::object per_pipeline = glue::borrow(a["execution_time_per_pipeline"]);
    py::object total = glue::borrow(a["total_execution_time"]);
    // Both limits are inclusive: 20 targets with pred_win 100 turn the default budgets of 2 and 1
    // into 4 and 2, while 19 targets leave them alone. The attributes stored on the estimator keep
    // the undoubled values.
    if (f == Flavour::flatten && targets >= kWideTargets && glue::compare(a["pred_win"], py::int_(kLongHorizon), Py_GE)) {
        per_pipeline = per_pipeline * py::int_(2);
        total = total * py::int_(2);
    }

    py::object window_step = build_window_step(f, look_ahead, a);
    py::dict reg;
    reg["dag_granularity"] = a["dag_granularity"];
    reg["total_execution_time"] = total;
    reg["execution_time_per_pipeline"] = per_pipeline;
    reg["r_type"] = "AutoEnsemble";
    for (const char* name : {"execution_platform", "n_leaders_for_ensemble", "n_estimators_for_pred_interval",
                             "max_samples_for_pred_interval", "ensemble_type"})
        reg[name] = a[name];
    // The regressor gets the computed job count, while self.n_jobs holds the number the caller
    // gave.
    reg["n_jobs"] = jobs;
    py::object regressor_step = global("prepare_regressor")(**reg);

    py::list steps;
    steps.append(window_step);
    steps.append(regressor_step);
    py::dict kw;
    kw["steps"] = steps;
    kw["feature_columns"] = a["feature_columns"];
    kw["target_columns"] = a["target_columns"];
    kw["look_ahead_fcolumns"] = look_ahead;
    for (const char* name : {"lookback_win", "pred_win", "time_column", "init_time_optimization",
                             "data_transformation_scheme", "multistep_prediction_strategy", "multistep_prediction_win"})
        kw[name] = a[name];
    // Flatten does not declare this parameter, so a value given for it arrives among the extra
    // keywords and is merged by the loop below.
    if (f != Flavour::flatten) kw["multivariate_column_encoding"] = a["multivariate_column_encoding"];
    kw["store_lookback_history"] = a["store_lookback_history"];
    py::object base_init = glue::super(a).attr("__init__");
    for (auto item : a.varkw()) {
        // The declared parameters cannot turn up among the extra keywords, so the clash this
        // catches is steps, which the constructor builds itself. Without the check a caller's
        // steps would silently replace the built ones.
        if (kw.contains(item.first)) {
            // The interpreter's own text for a keyword given twice in a call: module, qualified name.
            const std::string where = std::string(py::str(base_init.attr("__module__"))) + "." +
                                      std::string(py::str(base_init.attr("__qualname__")));
            glue::raise(PyExc_TypeError, where + "() got multiple values for keyword argument '" +
                                             std::string(py::str(item.first)) + "'");
        }
        kw[item.first] = item.second;
    }
    base_init(**kw);
    return py::none();
}

glue::Params ensembler_params(Flavour f) {
    glue::Params p = {"self",
                      "feature_columns",
                      "target_columns",
                      "lookback_win",
                      "pred_win",
                      {"time_column", py::int_(-1)},
                      {"init_time_optimization", py::bool_(false)},
                      {"data_transformation_scheme", py::none()},
                      {"total_execution_time", py::int_(2)},
                      {"execution_time_per_pipeline", py::int_(1)},
                      {"dag_granularity", py::str("default")},
                      {"execution_platform", py::str("spark_node_random_search")},
                      {"n_leaders_for_ensemble", py::int_(5)},
                      {"n_estimators_for_pred_interval", py::int_(30)},
                      {"max_samples_for_pred_interval", py::float_(1.0)},
                      {"multistep_prediction_strategy", py::none()},
                      {"multistep_prediction_win", py::int_(1)},
                      {"ensemble_type", py::str("voting")}};
    // Appended for the two flavours whose constructor reads it. The order of this list is the
    // order of positional arguments, so store_lookback_history and the parameters after it sit one
    // place later in those classes than in flatten.
    if (f != Flavour::flatten) p.emplace_back("multivariate_column_encoding", py::bool_(false));
    p.emplace_back("store_lookback_history", py::bool_(false));
    p.emplace_back("n_jobs", py::int_(-1));
    p.emplace_back("look_ahead_fcolumns", py::none());
    p.push_back(glue::var_kwargs("kwarg"));
    return p;
}

// Defines one Python class whose methods carry their flavour. The lambdas capture f and the name
// pointer by value because they outlive this call; the pointer stays valid since class_name
// returns string literals.
void register_one(py::module_& m, py::handle base, Flavour f, const char* doc) {
    glue::ClassDef def;
    def.name = class_name(f);
    def.bases = py::make_tuple(base);
    def.doc = doc;
    const char* fixed_name = class_name(f);
    def.methods = {
        glue::method("__init__", ensembler_params(f), [f](Args& a) { return ensembler_init(f, a); }),
        glue::method("set_params", {"self", {"attr", py::str("steps")}, glue::var_kwargs("params")},
                     [](Args& a) -> py::object {
                         // The explicit super call reaches the base class's set_params, and
                         // returning the estimator itself allows chained calls.
                         glue::super(a).attr("set_params")(**a.varkw());
                         return glue::self_of(a);
                     },
                     "Set parameters through the estimator's routing rules; the built steps are not rebuilt."),
        glue::method("name", {"self"}, [fixed_name](Args&) -> py::object { return py::str(fixed_name); },
                     "The estimator's fixed display name."),
    };
    glue::make_class(m, std::move(def));
}

}  // namespace

// The base class has to exist before this runs, since each of the three classes is created with it
// as its single base.
void register_ensemblers(py::module_& m, py::handle base) {
    register_one(m, base, Flavour::flatten,
                 "Windowed estimator that flattens each look-back window into one row and fits an "
                 "auto-ensemble regressor on the rows.");
    register_one(m, base, Flavour::difference,
                 "Windowed estimator over differenced windows, one row per target, with an "
                 "auto-ensemble regressor.");
    register_one(m, base, Flavour::localized,
                 "Windowed estimator over localized windows, one row per target, with an auto-ensemble "
                 "regressor.");
}

}  // namespace vtl::mod::zirv_estimators
