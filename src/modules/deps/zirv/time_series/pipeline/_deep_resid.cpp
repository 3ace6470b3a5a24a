// vornik_ts_libs.deps.zirv.time_series.pipeline._deep_resid: an ensemble of prediction-based
// detectors whose residuals are combined element by element by their minimum.
#include "glue.hpp"
#include "module_globals.hpp"

#include <algorithm>

#include "outlier_stats.hpp"

namespace vtl::mod::_deep_resid {

namespace py = pybind11;
using glue::global;

namespace {

constexpr const char* kModule = "vornik_ts_libs.deps.zirv.time_series.pipeline._deep_resid";

// np.nanmin(np.array(residuals), axis=0). Members that are float64 arrays of one shape are reduced
// natively without building the stack; anything else (no member, scalars, ragged members, other
// dtypes or array types) goes through numpy, which also raises its errors.
py::object nanmin_over_members(const py::object& residuals) {
    py::object np = global("np");
    std::vector<glue::F64Array> arrays;
    bool native = py::isinstance<py::list>(residuals) && py::len(residuals) > 0;
    if (native) {
        py::handle ndarray = np.attr("ndarray");
        for (py::handle item : residuals) {
            if (!Py_IS_TYPE(item.ptr(), reinterpret_cast<PyTypeObject*>(ndarray.ptr()))) { native = false; break; }
            auto arr = glue::borrow<py::array>(item);
            if (!glue::is_f64_array(arr) || arr.ndim() < 1) { native = false; break; }
            if (!arrays.empty() && (arr.ndim() != arrays.front().ndim() ||
                                    !std::equal(arr.shape(), arr.shape() + arr.ndim(), arrays.front().shape()))) {
                native = false;
                break;
            }
            arrays.push_back(glue::F64Array::ensure(arr));
        }
    }
    if (!native) return np.attr("nanmin")(np.attr("array")(residuals), py::arg("axis") = 0);
    const glue::F64Array& first = arrays.front();
    py::array_t<double> result(std::vector<py::ssize_t>(first.shape(), first.shape() + first.ndim()));
    std::vector<const double*> members;
    for (const glue::F64Array& arr : arrays) members.push_back(arr.data());
    const auto size = static_cast<std::size_t>(first.size());
    // The leading rows that no member could forecast are the members' look-back rows, NaN by design:
    // numpy's all-NaN warning is kept for gaps anywhere else, which the data or a member caused.
    const auto rows = static_cast<std::size_t>(first.shape(0));  // members here have at least one axis
    if (vtl::outlier_stats::nanmin_members(members, size, result.mutable_data()) &&
        vtl::outlier_stats::nan_past_leading_gap(result.data(), rows, rows > 0 ? size / rows : 0))
        glue::warn(PyExc_RuntimeWarning, "All-NaN slice encountered", 1);
    return result;
}

py::object deep_resid_init(glue::Args& a) {
    py::handle self = a.self();
    for (const char* name : {"steps", "distance_metric", "observation_window", "scoring_method", "scoring_threshold"})
        self.attr(name) = a[name];
    return py::none();
}

py::object aggregate_residuals(glue::Args& a) {
    if (glue::equals(a["distance_metric"], "min"))
        return nanmin_over_members(glue::borrow(a["residuals"]));
    glue::raise(PyExc_Exception, "Allowed distance metrics in DeepResid are ['min']");
}

py::object fit(glue::Args& a) {
    py::handle self = a.self();
    py::object clone = global("clone");
    py::list residuals;
    py::list members;
    for (py::handle step : self.attr("steps")) members.append(clone(step));
    self.attr("estimators_") = members;
    if (py::len(members) == 0) {
        glue::raise(PyExc_ValueError, "DeepResid combines the residuals of its members, and steps holds none. Give "
                                      "steps as a list of one or more PredAD detectors. Got steps=" +
                                          std::string(py::repr(self.attr("steps"))) + ".");
    }
    // the members' fits are independent: all of them run at once on the active joblib pool, and
    // members fitted in a worker come back as copies
    py::list fitted(global("fit_detectors")(members, a["X"]));
    self.attr("estimators_") = fitted;
    for (py::handle member : fitted) residuals.append(member.attr("training_error_"));
    py::object metric = self.attr("distance_metric");
    self.attr("training_error_") = self.attr("_aggregate_residuals")(residuals, py::arg("distance_metric") = metric);
    // the members' errors of the training rows as scored rows are combined when those rows are first
    // scored, after the refits of their held-out blocks that they may still owe
    global("_owe_refits")(self);
    return glue::self_of(a);
}

py::object prediction_error(glue::Args& a) {
    py::handle self = a.self();
    py::list residuals;
    // a member's own errors of X are shared with its labelling inside ``sharing_errors`` (which the
    // ensemble's block opens for every member), so that each member forecasts X once
    for (py::handle member : self.attr("estimators_")) {
        py::object errors = member.attr(py::hasattr(member, "_scored_errors") ? "_scored_errors" : "prediction_error");
        residuals.append(errors(a["X"], py::arg("append_training_error") = a["append_training_error"]));
    }
    return self.attr("_aggregate_residuals")(residuals, py::arg("distance_metric") = self.attr("distance_metric"));
}

constexpr const char* kDoc = R"(Prediction based anomaly detector that uses an ensemble of PredAD pipelines.

    The anomaly scores of the member pipelines are aggregated to stabilise the outcome: every
    member is fitted on the same series, and their residuals are combined element by element by
    the smallest value, missing values passed over. Scores, thresholds and labels are those of
    PredAD computed on the combined residuals.

    Parameters
    ----------
    steps : list of PredAD
        The member pipelines (a plain list, not (name, object) pairs). They are cloned when
        fitting; the given objects are never fitted.
    distance_metric : str, default "min"
        How the member residuals are combined; only "min" is allowed.
    observation_window : int, default 10
        Rows per window of the windowed scoring methods.
    scoring_method : str, default "Chi-Square"
        Anomaly scoring method of PredAD.
    scoring_threshold : int, default 10
        Anomaly threshold setting of PredAD.

    Examples
    --------
    >>> from sklearn.ensemble import RandomForestRegressor
    >>> from sklearn.linear_model import LinearRegression
    >>> from vornik_ts_libs.deps.zirv.time_series.pipeline import DeepResid, PredAD
    >>> from vornik_ts_libs.zirv.transformers.preprocessing.ts_transformer import Flatten
    >>> linear = PredAD(steps=[("flatten", Flatten(feature_col_index=[0], target_col_index=[0], lookback_win=6)),
    ...                        ("linear", LinearRegression())],
    ...                 lookback_win=6, feature_columns=[0], target_columns=[0], pred_win=1)
    >>> forest = PredAD(steps=[("flatten", Flatten(feature_col_index=[0], target_col_index=[0], lookback_win=4)),
    ...                        ("forest", RandomForestRegressor(n_estimators=20))],
    ...                 lookback_win=4, feature_columns=[0], target_columns=[0], pred_win=1)
    >>> model = DeepResid(steps=[linear, forest]).fit(df.values)
    >>> scores, threshold = model.anomaly_score(X=None, prediction_type="batch", return_threshold=True)
    )";

}  // namespace

}  // namespace vtl::mod::_deep_resid

VTL_MODULE(_deep_resid, "vornik_ts_libs.deps.zirv.time_series.pipeline._deep_resid", m) {
    using namespace vtl::mod::_deep_resid;
    glue::import_serially({"numpy", "sklearn.base"});
    py::module_ logging = py::module_::import("logging");
    m.attr("logging") = logging;
    m.attr("np") = py::module_::import("numpy");
    // The package binds PredAD before it loads this module.
    glue::import_names(m, "vornik_ts_libs.deps.zirv.time_series.pipeline", {"PredAD"});
    py::object PredAD = m.attr("PredAD");
    glue::import_names(m, "vornik_ts_libs.deps.zirv.time_series.pipeline.pred_ad", {"fit_detectors", "_owe_refits"});
    glue::import_names(m, "sklearn.base", {"clone"});
    m.attr("LOGGER") = logging.attr("getLogger")(kModule);

    glue::ClassDef def;
    def.name = "DeepResid";
    def.bases = py::make_tuple(PredAD);
    def.doc = kDoc;
    def.methods = {
        glue::method("__init__",
                     {"self", "steps", {"distance_metric", py::str("min")}, {"observation_window", py::int_(10)},
                      {"scoring_method", py::str("Chi-Square")}, {"scoring_threshold", py::int_(10)}},
                     deep_resid_init),
        glue::method("_aggregate_residuals", {"self", "residuals", {"distance_metric", py::str("min")}},
                     aggregate_residuals, "Combine the member residual arrays element by element."),
        glue::method("fit", {"self", "X"}, fit,
                     "Fit a clone of every member on X and combine their training residuals.\n\n"
                     "The members' fits run on the pool of the active joblib ``parallel_config`` when it has several\n"
                     "workers, else one after another."),
        glue::method("prediction_error", {"self", "X", {"append_training_error", py::bool_(false)}}, prediction_error,
                     "Combined residuals of the fitted members for X."),
    };
    glue::make_class(m, std::move(def));
}
