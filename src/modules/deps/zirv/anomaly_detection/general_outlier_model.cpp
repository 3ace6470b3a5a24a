// vornik_ts_libs.deps.zirv.anomaly_detection.general_outlier_model: any learner as an anomaly scorer,
// with a native Gaussian log-likelihood for learners that expose a covariance and a precision matrix.
#include "glue.hpp"
#include "module_globals.hpp"

#include "anomaly_thresholds.hpp"

#include <cmath>
#include <optional>
#include <string>

namespace vtl::mod::general_outlier_model {

namespace py = pybind11;
using glue::global;

namespace {

// learner.__getattribute__(name): the plain lookup, without a class's __getattr__ fallback.
py::object learner_method(py::handle learner, py::handle name) { return learner.attr("__getattribute__")(name); }

// args lists the named positional parameters only. A parameter that is keyword-only or swallowed
// by *args or **kwargs is not found, and the name must match exactly.
bool argspec_has(py::handle argspec, const char* name) { return argspec.attr("args").contains(py::str(name)); }

// Returns the constructor body with the signature's default learner captured. That object serves
// as a marker: receiving the very same object means the caller gave no learner, while an
// IsolationForest the caller built is kept as passed.
glue::Body init_with_default(py::object default_learner) {
    return [default_learner](glue::Args& a) -> py::object {
        py::handle self = a.self();
        py::handle learner = a["base_learner"];
        // a learner is fitted in place, so instances built without one each get their own
        self.attr("base_learner") =
            learner.is(default_learner) ? global("IsolationForest")() : glue::borrow(learner);
        for (const char* name : {"fit_function", "predict_function", "score_sign"}) self.attr(name) = a[name];
        // Scoring state starts empty: set_scoring fills anomaly_scorer and _score fills the other
        // two. location_ is left unset on purpose of order, as fit is what creates it.
        for (const char* name : {"best_score", "anomaly_scorer", "best_thresholds"}) self.attr(name) = py::none();
        return py::none();
    };
}

// Records the column means, looks up the learner's method named by fit_function, inspects its
// parameters and calls it with or without y.
py::object fit(glue::Args& a) {
    py::handle self = a.self();
    py::object learner = self.attr("base_learner");
    if (learner.is_none()) glue::raise(PyExc_RuntimeError, "You must have model for training!");
    // Stays a null object when there was no earlier fit; the handler at the end tells the two
    // cases apart by that.
    py::object previous = py::getattr(self, "location_", py::object());
    // One mean per column. zirv_log_liklihood measures each row's distance from these values and
    // not from a location held by the learner.
    self.attr("location_") = glue::numpy().attr("mean")(a["X"], py::arg("axis") = 0);
    py::object name = self.attr("fit_function");
    py::object method;
    try {
        method = learner_method(learner, name);
    } catch (py::error_already_set& e) {
        // Only a missing attribute gets the longer explanation; an error of another type raised
        // during the lookup goes on unchanged.
        if (!e.matches(PyExc_AttributeError)) throw;
        glue::raise(PyExc_AttributeError,
                    std::string(py::str(e.value())) + ". The 'fit_function' argument must name the base learner's "
                    "fitting method, such as 'fit' (the scoring method goes in predict_function); got fit_function=" +
                        std::string(py::repr(name)) + ".");
    }
    // getfullargspec does not follow __wrapped__, so for a decorated method it would report the
    // wrapper's own parameters, often just *args and **kwargs, and the test for X would fail. One
    // level of wrapping is undone.
    py::object argspec = global("getfullargspec")(py::hasattr(method, "__wrapped__") ? method.attr("__wrapped__") : method);
    // The parameter has to be called X; a fitting method that names its data otherwise is refused
    // before it is called.
    if (!argspec_has(argspec, "X")) glue::raise(PyExc_Exception, "Fit error: check the method name of fit");
    try {
        // The signature decides, not the value: a method with a y parameter receives y even when
        // it is None.
        if (argspec_has(argspec, "y")) {
            learner_method(learner, name)(a["X"], a["y"]);
        } else {
            learner_method(learner, name)(a["X"]);
        }
    } catch (py::error_already_set&) {
        // a learner that refuses the data keeps its last fit, so the means it is scored around stay
        // those of that fit (NaN means of the refused data would make every later score NaN)
        if (previous) {
            self.attr("location_") = previous;
        } else {
            // A failed first fit leaves no location_ behind, so the instance does not look as if
            // means from a successful fit were available.
            py::delattr(self, "location_");
        }
        // Passes on the learner's own exception, with its type and message, once the means are
        // settled.
        throw;
    }
    return glue::self_of(a);
}

// Scores the complete rows with the method named by predict_function and returns one signed value
// per row of X. Rows with a missing value stay NaN, so the result lines up with X.
py::object anomaly_score(glue::Args& a) {
    py::handle self = a.self();
    py::module_ np = glue::numpy();
    py::object X = glue::borrow(a["X"]);
    // Starting from NaN gives dropped rows their value without further work. With four rows of
    // which the third has a gap, the result is s0, s1, NaN, s3, before the sign is applied.
    py::object result = np.attr("full")(X.attr("shape")[py::int_(0)], np.attr("nan"), py::arg("dtype") = "float64");
    py::object learner = self.attr("base_learner");
    py::object name = self.attr("predict_function");
    py::object argspec = py::none();
    // The learner is asked first, so a learner with its own zirv_log_liklihood taking X or
    // observations is used in place of the method of this class. Otherwise argspec stays None for
    // that name.
    if (glue::builtin("dir")(learner).contains(name)) {
        argspec = global("getfullargspec")(learner_method(learner, name));
    } else if (!glue::equals(name, "zirv_log_liklihood")) {
        // a misspelt name would otherwise score every row NaN without a word
        glue::raise(PyExc_AttributeError,
                    "'" + std::string(py::str(py::type::handle_of(learner).attr("__name__"))) +
                        "' object has no attribute " + std::string(py::repr(name)) +
                        ". The 'predict_function' argument must name the base learner's scoring method, such as "
                        "'predict', 'decision_function' or 'score_samples', or be 'zirv_log_liklihood'; got "
                        "predict_function=" + std::string(py::repr(name)) + ".");
    }
    // The steps below use reset_index and dropna, which are pandas methods, so a plain array is
    // wrapped first.
    if (glue::is_ndarray(X)) X = glue::pandas().attr("DataFrame")(X);
    // Renumbering from 0 makes the labels that survive dropna equal to row positions in result. A
    // frame indexed from 100 would otherwise address entries that result does not have.
    py::object work = X.attr("reset_index")(py::arg("drop") = true).attr("dropna")();
    // With no complete row left the learner is not called at all, and the all-NaN result is
    // returned.
    if (glue::compare(work.attr("shape")[py::int_(0)], py::int_(1), Py_GE)) {
        py::object values = work.attr("values");
        py::object scores = py::none();
        // The parameter names choose the call: X and y together, then X or observations alone,
        // then the Gaussian likelihood of this class.
        if (!argspec.is_none() && argspec_has(argspec, "X") && argspec_has(argspec, "y")) {
            scores = learner_method(learner, name)(values, a["y"]);
        } else if (!argspec.is_none() && (argspec_has(argspec, "X") || argspec_has(argspec, "observations"))) {
            scores = learner_method(learner, name)(values);
        } else if (glue::equals(name, "zirv_log_liklihood")) {
            scores = self.attr("zirv_log_liklihood")(values);
        }
        if (!scores.is_none()) {
            // A two-dimensional result is cut to its first column, so a method returning class
            // probabilities of shape (n, 2) contributes the probability of the first class.
            if (glue::compare(scores.attr("ndim"), py::int_(1), Py_GT))
                scores = scores[py::make_tuple(py::slice(py::none(), py::none(), py::none()), 0)];
            // Writes the scores back to the positions of the rows that were kept; there must be
            // one score for each of them.
            result[work.attr("index")] = scores;
        }
    }
    // The default sign of -1 suits scikit-learn's detectors, whose predict gives -1 for outliers:
    // they come out as 1 and inliers as -1. A learner whose values already grow with abnormality
    // needs a score_sign of 1. NaN stays NaN.
    return result * self.attr("score_sign");
}

py::object predict(glue::Args& a) {
    py::handle self = a.self();
    if (self.attr("base_learner").is_none()) glue::raise(PyExc_RuntimeError, "You must have trained base learner for prediction!");
    py::object X = glue::borrow(a["X"]);
    // anomaly_score reads X.shape, which a list does not have.
    if (PyList_Check(X.ptr())) X = glue::numpy().attr("array")(X);
    // Going through a DataFrame turns the flat scores of shape (n,) into a column of shape (n, 1).
    return glue::pandas().attr("DataFrame")(self.attr("anomaly_score")(X, a["y"])).attr("values");
}

// Gives the same signed scores as predict, but flat, and with no y for the learner.
py::object decision_function(glue::Args& a) { return a.self().attr("anomaly_score")(a["X"], py::none()); }

// Forwards the base_learner__ settings to the learner. Keys without that prefix are skipped, so
// this call does not alter fields such as score_sign.
py::object set_params(glue::Args& a) {
    py::dict collected;
    const std::string marker = "base_learner__";
    for (auto item : a.varkw()) {
        const std::string key = py::str(item.first);
        const auto at = key.find(marker);
        if (at == std::string::npos) continue;
        const auto start = at + marker.size();
        const auto next = key.find(marker, start);
        // Keeps the text from the end of the first marker up to a second one, if any. For
        // base_learner__n_estimators, at is 0 and start is 14, which leaves n_estimators;
        // base_learner__svc__C leaves svc__C for the learner to resolve.
        collected[py::str(key.substr(start, next == std::string::npos ? std::string::npos : next - start))] = item.second;
    }
    a.self().attr("base_learner").attr("set_params")(**collected);
    return glue::self_of(a);
}

// -0.5 (ln det(C) + d ln(2 pi) + (x - mu) P (x - mu)^T) per row, mu the column means seen by fit.
py::object log_likelihood(glue::Args& a) {
    py::handle self = a.self();
    py::object learner = self.attr("base_learner");
    // Both matrices are needed: the covariance for the determinant and the precision for the
    // distance of each row.
    if (!py::hasattr(learner, "covariance_") || !py::hasattr(learner, "precision_")) {
        glue::raise(PyExc_AttributeError, "Either covariance or precision is not present in base_learner." +
                                              std::string(34, ' ') + "Try some other base_learner.");
    }
    py::module_ np = glue::numpy();
    py::object covariance = learner.attr("covariance_");
    py::object det = np.attr("linalg").attr("det")(covariance);
    // A positive definite covariance of many wide or narrow columns has a determinant past the float
    // range (inf, or 0 on underflow) although its logarithm is an ordinary number: read it from the
    // factorisation's log-determinant then, so scores stay finite and ranked.
    const double det_value = py::float_(det).cast<double>();
    // Stays empty when the determinant is an ordinary float, and also when the factorisation finds
    // no positive one; the error test below relies on the second case.
    std::optional<double> factor_log_det;
    if (det_value == 0.0 || std::isinf(det_value)) {
        // slogdet returns the sign and the logarithm of the absolute determinant. With 400
        // independent columns of variance 0.1 the determinant, 1e-400, underflows to 0, while its
        // logarithm is about -921.
        py::tuple sign_log = np.attr("linalg").attr("slogdet")(covariance);
        const double sign = py::float_(sign_log[0]).cast<double>();
        const double log_abs = py::float_(sign_log[1]).cast<double>();
        // A truly singular matrix gives sign 0 and a logarithm of minus infinity, so it is not
        // accepted here and reaches the error below.
        if (sign > 0 && std::isfinite(log_abs)) factor_log_det = log_abs;
    }
    // math.log's own error says only "math domain error"; say which determinant and what to change
    if (!factor_log_det && glue::compare(det, py::int_(0), Py_LE))
        glue::raise(PyExc_ValueError,
                    "math domain error: predict_function='zirv_log_liklihood' takes the logarithm of the determinant of "
                    "the base learner's covariance_, which is " + std::string(py::repr(py::float_(det.cast<double>()))) +
                        " (it must be positive). The training data has a constant column or columns that depend "
                        "linearly on others: drop them, or use a learner whose covariance stays positive definite "
                        "(for example ShrunkCovariance or LedoitWolf).");
    const double log_det =
        factor_log_det ? *factor_log_det : py::module_::import("math").attr("log")(det).cast<double>();
    glue::F64Array X = glue::as_f64(a["X"]);
    if (X.ndim() != 2) glue::raise(PyExc_ValueError, "X must be a two-dimensional array of rows. Got " + std::to_string(X.ndim()) + " dimensions instead.");
    const auto n = static_cast<std::size_t>(X.shape(0));
    const auto d = static_cast<std::size_t>(X.shape(1));
    // ravel and asarray bring the means to a flat double array, whatever container np.mean
    // returned in fit.
    glue::F64Array loc = glue::as_f64(np.attr("ravel")(np.attr("asarray")(self.attr("location_"), py::arg("dtype") = "float64")));
    glue::F64Array precision = glue::as_f64(learner.attr("precision_"));
    // The loop below receives bare pointers with only n and d, so the means and both sides of the
    // precision matrix must match the width of X; otherwise it would read past their ends.
    if (static_cast<std::size_t>(loc.size()) != d || precision.ndim() != 2 || static_cast<std::size_t>(precision.shape(0)) != d ||
        static_cast<std::size_t>(precision.shape(1)) != d) {
        glue::raise(PyExc_ValueError, "X has " + std::to_string(d) + " columns, but the model was fitted on " +
                                          std::to_string(loc.size()) + " columns; score rows of the fitted width.");
    }
    py::array_t<double> out(static_cast<py::ssize_t>(n));
    double* o = out.mutable_data();
    {
        // The block works on raw doubles and touches no Python object. The arrays behind the
        // pointers are held by local variables until it ends.
        py::gil_scoped_release release;
        // o first holds each row's quadratic form and is then overwritten in place with the
        // log-likelihood.
        vtl::anomaly::gaussian_quadratic(X.data(), n, d, loc.data(), precision.data(), o);
        // This part is the same for every row. With one column, variance 1 and a row at the mean,
        // it is about 1.838 and the result about -0.919; a row 2 away adds 4 and gives about
        // -2.919.
        const double constant = log_det + static_cast<double>(d) * std::log(2.0 * M_PI);
        for (std::size_t i = 0; i < n; ++i) o[i] = -0.5 * (constant + o[i]);
    }
    return out;
}

// Feeds the signed predictions for X, without y, to _score, so set_scoring must have been called
// first. The labels are used only for rating.
py::object score(glue::Args& a) {
    py::handle self = a.self();
    return self.attr("_score")(self.attr("predict")(a["X"]), a["y"]);
}

// Replaces the evaluator but leaves best_score and best_thresholds alone until the next _score
// call.
py::object set_scoring(glue::Args& a) {
    a.self().attr("anomaly_scorer") = global("AnomalyScoreEvaluator")(a["scoring_method"], a["scoring_metric"],
                                                                     a["scoring_topk_param"], a["score_validation"]);
    return py::none();
}

py::object private_score(glue::Args& a) {
    py::handle self = a.self();
    // Both results are cleared before anything can raise, so a failed call leaves None and not the
    // figures of an earlier one.
    self.attr("best_score") = py::none();
    self.attr("best_thresholds") = py::none();
    py::object scorer = self.attr("anomaly_scorer");
    if (!glue::truthy(scorer)) glue::raise(PyExc_Exception, "You need to call set_scoring to initialize anomaly scorer.");
    self.attr("best_score") = scorer.attr("score")(a["anomaly_scores"], a["test_data_labels"]);
    // Read after the scorer's score call, so that the thresholds belong to the same labels and
    // scores as best_score.
    self.attr("best_thresholds") = scorer.attr("get_best_thresholds")();
    return self.attr("best_score");
}

// None until a _score call has produced a value.
py::object get_best_score(glue::Args& a) { return a.self().attr("best_score"); }

// The learner's method is optional: if the attribute is missing or is not callable, the answer is
// None and no error is raised.
py::object get_training_error(glue::Args& a) {
    py::object learner = a.self().attr("base_learner");
    if (py::hasattr(learner, "get_training_error")) {
        py::object method = learner.attr("get_training_error");
        if (PyCallable_Check(method.ptr())) return method();
    }
    return py::none();
}

}  // namespace

}  // namespace vtl::mod::general_outlier_model

VTL_MODULE(general_outlier_model, "vornik_ts_libs.deps.zirv.anomaly_detection.general_outlier_model", m) {
    using namespace vtl::mod::general_outlier_model;
    glue::import_serially({"numpy", "pandas", "sklearn.base", "sklearn.ensemble", "sklearn.utils.metaestimators"});
    glue::import_names(m, "inspect", {"getfullargspec"});
    m.attr("math") = py::module_::import("math");
    glue::import_names(m, "sklearn.base", {"BaseEstimator", "ClassifierMixin"});
    glue::import_names(m, "sklearn.ensemble", {"IsolationForest"});
    glue::import_names(m, "sklearn.utils.metaestimators", {"_BaseComposition"});
    m.attr("np") = py::module_::import("numpy");
    m.attr("pd") = py::module_::import("pandas");
    glue::import_names(m, "vornik_ts_libs.deps.zirv.anomaly_detection.anomaly_score_evaluation", {"AnomalyScoreEvaluator"});

    // The same object must go into the signature and into init_with_default. With two separate
    // instances the identity test would not recognise the default, and models built without a
    // learner would share one.
    py::object default_learner = m.attr("IsolationForest")();
    py::none none;
    glue::ClassDef def;
    def.name = "GeneralOutlierModel";
    // The set_params and score defined in the table below take precedence over those inherited
    // from these bases, so score does not compute ClassifierMixin's accuracy.
    def.bases = py::make_tuple(m.attr("_BaseComposition"), m.attr("BaseEstimator"), m.attr("ClassifierMixin"));
    def.doc = "An example of a generalized anomaly class.";
    def.methods = {
        glue::method("__init__", {"self", {"base_learner", default_learner}, {"fit_function", py::str("fit")},
                                  {"predict_function", py::str("predict")}, {"score_sign", py::int_(-1)}},
                     init_with_default(default_learner)),
        glue::method("fit", {"self", "X", {"y", none}}, fit),
        glue::method("anomaly_score", {"self", "X", {"y", none}}, anomaly_score),
        glue::method("predict", {"self", "X", {"y", none}}, predict),
        glue::method("decision_function", {"self", "X"}, decision_function),
        glue::method("set_params", {"self", glue::var_kwargs()}, set_params),
        glue::method("zirv_log_liklihood", {"self", "X"}, log_likelihood),
        glue::method("score", {"self", "X", "y"}, score),
        glue::method("set_scoring", {"self", {"scoring_method", py::str("average")}, {"scoring_metric", py::str("anomaly_f1")},
                                     {"scoring_topk_param", py::int_(5)}, {"score_validation", py::float_(0.5)}},
                     set_scoring),
        glue::method("_score", {"self", "anomaly_scores", "test_data_labels"}, private_score),
        glue::method("get_best_score", {"self"}, get_best_score),
        glue::method("get_training_error", {"self"}, get_training_error),
    };
    glue::make_class(m, std::move(def));
}
