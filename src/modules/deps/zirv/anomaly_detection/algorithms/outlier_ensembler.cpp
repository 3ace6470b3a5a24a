// vornik_ts_libs.deps.zirv.anomaly_detection.algorithms.outlier_ensembler: four first-level
// detectors whose outputs widen the input of a second-level isolation forest.
#include "glue.hpp"
#include "module_globals.hpp"

namespace vtl::mod::outlier_ensembler {

namespace py = pybind11;
using glue::global;

namespace {

// X's copy followed by one column per first-level output, in the documented order; the label
// columns are always present, the score columns only without `predict_only`.
py::object widened_matrix(py::handle self, const py::object& X) {
    // Both ensembler_fit and ensembler_internal_score build their input here, so the forest sees
    // the same columns in the same order when it is trained and when it scores.
    py::object np = global("np");
    py::object Xi = X.attr("copy")();
    struct Output {
        const char* model;
        const char* method;
        bool score;
    };
    // Three label columns and four score columns: an X with 5 features becomes 12 columns wide, or
    // 8 with predict_only. mdl3_ supplies a score only, so with predict_only it adds nothing.
    // Reordering the rows of this table would change what a fitted tree_ reads in each column.
    static constexpr Output kOutputs[] = {
        {"mdl1_", "predict", false},         {"mdl1_", "decision_function", true},
        {"mdl2_", "predict", false},         {"mdl2_", "decision_function", true},
        {"mdl3_", "decision_function", true}, {"mdl4_", "predict", false},
        {"mdl4_", "decision_function", true},
    };
    for (const Output& out : kOutputs) {
        // The flag is read on each call, so it must keep the value it had in fit; otherwise the
        // width changes and tree_ refuses the matrix.
        if (out.score && glue::truthy(self.attr("predict_only"))) continue;
        // Each model gets the original X and not the growing Xi, since it was fitted on X alone.
        // The reshape brings outputs of shape (n,) and (n, 1) to the same form.
        py::object column = self.attr(out.model).attr(out.method)(X).attr("reshape")(-1, 1);
        py::object vector = column[py::make_tuple(py::slice(py::none(), py::none(), py::none()), 0)];
        py::list parts;
        parts.append(Xi);
        parts.append(vector);
        // column_stack turns the one-dimensional vector into a column and returns a new array, so
        // the caller's X is never written to.
        Xi = np.attr("column_stack")(parts);
    }
    return Xi;
}

// Only stores the settings; the models themselves are created in ensembler_fit, so a changed
// random_state takes effect at the next fit.
py::object ensembler_init(glue::Args& a) {
    py::handle self = a.self();
    self.attr("random_state") = a["random_state"];
    self.attr("predict_only") = a["predict_only"];
    return py::none();
}

// Trains in two stages: the first-level models on X, then tree_ on X widened by their outputs. New
// models are created on each call, so nothing carries over from an earlier fit.
py::object ensembler_fit(glue::Args& a) {
    py::handle self = a.self();
    py::object X = glue::borrow(a["X"]);
    py::object IsolationForest = global("IsolationForest");
    self.attr("tree_") = IsolationForest(py::arg("random_state") = self.attr("random_state"));
    self.attr("mdl1_") = IsolationForest(py::arg("random_state") = self.attr("random_state"));
    self.attr("mdl2_") = global("OneClassSVM")();
    self.attr("mdl3_") = global("NearestNeighborAnomalyModel")();
    // scikit-learn offers predict and decision_function on this detector only with novelty=True,
    // and widened_matrix calls both.
    self.attr("mdl4_") = global("LocalOutlierFactor")(py::arg("novelty") = true);
    for (const char* model : {"mdl1_", "mdl2_", "mdl3_", "mdl4_"}) self.attr(model).attr("fit")(X);
    // Has to come after the loop above, because widened_matrix already asks the four models for
    // predictions.
    self.attr("tree_").attr("fit")(widened_matrix(self, X));
    return glue::self_of(a);
}

// Shared back end of predict and anomaly_score: it widens X with the first-level outputs and then
// asks tree_ for labels or for negated decision values.
py::object ensembler_internal_score(glue::Args& a) {
    py::handle self = a.self();
    glue::require_fitted(self, {"mdl1_", "mdl2_", "mdl3_", "mdl4_", "tree_"});
    py::object Xi = widened_matrix(self, glue::borrow(a["X"]));
    py::object tree = self.attr("tree_");
    // Only the exact string "predict" selects labels; any other mode falls through to the scores.
    if (glue::equals(a["mode"], "predict")) return tree.attr("predict")(Xi);
    glue::F64Array decision = glue::as_f64(tree.attr("decision_function")(Xi));
    std::vector<double> negated(decision.data(), decision.data() + decision.size());
    // An isolation forest gives abnormal rows the lower decision values, so the sign is turned to
    // make larger mean more anomalous: -0.12 becomes 0.12 and 0.05 becomes -0.05. The work is done
    // on a copy, leaving the array from tree_ as it was.
    for (double& v : negated) v *= -1.0;
    return glue::make_f64(std::vector<py::ssize_t>(decision.shape(), decision.shape() + decision.ndim()), negated.data());
}

// Second-level labels below 0 become -1, all others 1.
py::object ensembler_predict(glue::Args& a) {
    py::handle self = a.self();
    glue::F64Array labels = glue::as_f64(self.attr("_internal_score")(a["X"], py::arg("mode") = "predict"));
    py::array_t<std::int64_t> out(std::vector<py::ssize_t>(labels.shape(), labels.shape() + labels.ndim()));
    std::int64_t* dst = out.mutable_data();
    const double* src = labels.data();
    // A label of exactly 0 counts as normal and becomes 1.
    for (py::ssize_t i = 0; i < labels.size(); ++i) dst[i] = src[i] < 0 ? -1 : 1;
    return out;
}

py::object ensembler_anomaly_score(glue::Args& a) {
    return a.self().attr("_internal_score")(a["X"], py::arg("mode") = "score");
}

// The sign is the reverse of scikit-learn's outlier detectors, where a low decision value marks an
// outlier; a threshold written for those must be turned round here.
py::object ensembler_decision_function(glue::Args& a) { return a.self().attr("anomaly_score")(a["X"]); }

}  // namespace

}  // namespace vtl::mod::outlier_ensembler

VTL_MODULE(outlier_ensembler, "vornik_ts_libs.deps.zirv.anomaly_detection.algorithms.outlier_ensembler", m) {
    using namespace vtl::mod::outlier_ensembler;
    glue::import_serially({"numpy", "sklearn.base", "sklearn.svm", "sklearn.ensemble", "sklearn.neighbors"});
    glue::import_names(m, "sklearn.base", {"BaseEstimator"});
    m.attr("np") = py::module_::import("numpy");
    glue::import_names(m, "sklearn.svm", {"OneClassSVM"});
    glue::import_names(m, "sklearn.ensemble", {"IsolationForest"});
    glue::import_names(m, "vornik_ts_libs.deps.zirv.anomaly_detection.algorithms.nearest_neighbor", {"NearestNeighborAnomalyModel"});
    glue::import_names(m, "sklearn.neighbors", {"LocalOutlierFactor"});

    glue::ClassDef def;
    def.name = "OutlierEnsembler";
    // BaseEstimator is the only base, so predict and the score methods in the table below are all
    // defined by this module.
    def.bases = py::make_tuple(m.attr("BaseEstimator"));
    def.doc = "Ensemble model based Anomaly.";
    def.methods = {
        glue::method("__init__", {"self", {"random_state", py::int_(42)}, {"predict_only", py::bool_(false)}}, ensembler_init),
        glue::method("fit", {"self", "X", {"y", py::none()}}, ensembler_fit,
                     "Fit the first-level detectors and the second-level forest on X; y is not used."),
        glue::method("_internal_score", {"self", "X", {"mode", py::str("predict")}}, ensembler_internal_score,
                     "Second-level labels (mode \"predict\") or anomaly scores (any other mode)."),
        glue::method("predict", {"self", "X"}, ensembler_predict, "-1 for anomalous rows, 1 for the others."),
        glue::method("anomaly_score", {"self", "X"}, ensembler_anomaly_score,
                     "One score per row; larger means more anomalous."),
        glue::method("decision_function", {"self", "X"}, ensembler_decision_function,
                     "The anomaly score: larger means more anomalous."),
    };
    glue::make_class(m, std::move(def));
}
