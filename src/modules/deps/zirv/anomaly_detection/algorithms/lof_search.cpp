// vornik_ts_libs.deps.zirv.anomaly_detection.algorithms.lof_search: label-free choice of the
// neighbour count and contamination of a local-outlier-factor detector.
#include "glue.hpp"
#include "module_globals.hpp"

#include "moments.hpp"
#include "outlier_stats.hpp"

#include <cmath>

namespace vtl::mod::lof_search {

namespace py = pybind11;
using glue::global;

namespace {

namespace os = vtl::outlier_stats;

// Per contamination, the winner among the neighbour counts.
struct Candidate {
    // The object taken from the neighbors list itself, not a converted integer, so set_params
    // later receives exactly what the caller supplied.
    py::object k_opt;
    // Largest tail statistic among the neighbour counts for this contamination. It is NaN as soon
    // as one count gave NaN, because argsort puts NaN last.
    double t_opt;
    // Non-central t probability at t_opt, the one figure lof_search_fit compares across
    // contaminations. A NaN here keeps the entry from being chosen.
    double cdf;
    py::object contamination;
};

// A shallow copy of the template with the given pair set where it has those parameters.
py::object configured_copy(py::handle base_estimator, const py::object& k, const py::object& c) {
    // copy.copy makes a new outer object, so set_params can rebind parameters on it while the
    // template keeps its own values. Nested objects are still shared with the template.
    py::object clf = global("copy").attr("copy")(base_estimator);
    py::dict params = clf.attr("get_params")();
    // A detector without one of these parameters is accepted: the assignment is skipped, so
    // set_params is not handed a name that get_params did not list.
    if (params.contains("n_neighbors")) params["n_neighbors"] = k;
    if (params.contains("contamination")) params["contamination"] = c;
    clf.attr("set_params")(**params);
    return clf;
}

// Stores the arguments unchanged under their constructor names, which is where scikit-learn's
// get_params looks for them. The values are checked in fit, so an unusable list raises there and
// not at construction.
py::object lof_search_init(glue::Args& a) {
    py::handle self = a.self();
    glue::super(a).attr("__init__")();
    for (const char* name : {"base_estimator", "neighbors", "contaminations", "eps"}) self.attr(name) = a[name];
    return py::none();
}

// Fits one configured copy per neighbour count, keeps the count with the largest statistic and
// rates that statistic against a non-central t distribution. The caller must pass samps of 2 or
// more, since the degrees of freedom below are 2 * samps - 2.
Candidate search_contamination(py::handle self, const py::object& X, const py::object& c, std::int64_t samps, double eps) {
    py::object np = global("np");
    // Parallel vectors: entry i of each belongs to entry i of neighbors, which is what lets an
    // index into tck select the neighbour count afterwards.
    std::vector<double> tck, mck_out, mck_in, vck_out, vck_in;
    for (py::handle k : self.attr("neighbors")) {
        py::object clf = configured_copy(self.attr("base_estimator"), glue::borrow(k), c);
        // The returned labels are dropped; the call is made for the negative_outlier_factor_ it
        // leaves on the copy.
        clf.attr("fit_predict")(X);
        // numpy's log keeps its own warnings for factors whose negation is not positive
        py::object log_scores = np.attr("log")(-clf.attr("negative_outlier_factor_"));
        // The factors are negative, so they are negated before the logarithm: a factor of -1
        // becomes 0 and one of -2 becomes about 0.69.
        glue::F64Array scores = glue::as_f64(log_scores);
        const os::TailMoments t = os::tail_moments(scores.data(), static_cast<std::size_t>(scores.size()),
                                                   static_cast<std::size_t>(samps));
        // The high tail goes before the low one, in the means and in the variances. The call for
        // ncpc below has to keep the same order, or the two statistics could not be compared.
        tck.push_back(os::tail_t_statistic(t.mean_high, t.mean_low, t.var_high, t.var_low, static_cast<double>(samps), eps));
        mck_out.push_back(t.mean_high);
        mck_in.push_back(t.mean_low);
        vck_in.push_back(t.var_low);
        vck_out.push_back(t.var_high);
    }
    // An empty list passes require_neighbour_counts, whose loop then has nothing to look at, so it
    // is caught here before the argsort result is indexed and the averages are taken.
    if (tck.empty())
        glue::raise(PyExc_IndexError, "The 'neighbors' argument must hold at least one neighbour count to try, such as "
                                      "[5, 10, 15]. Got " + std::string(py::repr(self.attr("neighbors"))) + " instead.");
    // numpy's argsort decides among equal statistics (and takes a NaN as the largest)
    py::object order = glue::make_f64({static_cast<py::ssize_t>(tck.size())}, tck.data()).attr("argsort")();
    // argsort is ascending, so the last position holds the winner. Statistics of 1.2, 3.4 and 2.0
    // give the order 0, 2, 1, hence index 1, which is 10 in the default neighbors.
    const auto largest_idx = order[py::int_(-1)].cast<std::int64_t>();
    const std::size_t n = tck.size();
    // The non-centrality is the statistic of the averaged moments, not the average of the
    // statistics in tck, so it describes a typical neighbour count to hold the best one against.
    const double ncpc = os::tail_t_statistic(vtl::mean(mck_out.data(), n), vtl::mean(mck_in.data(), n),
                                             vtl::mean(vck_out.data(), n), vtl::mean(vck_in.data(), n),
                                             static_cast<double>(samps), eps);
    // Two groups of samps scores lose one degree of freedom each. With 1000 rows and a
    // contamination of 0.01, samps is 10 and dfc is 18.
    const std::int64_t dfc = 2 * samps - 2;
    Candidate best;
    // neighbors is indexed here as well as iterated above, so it must be a sequence; a generator
    // would not do.
    best.k_opt = self.attr("neighbors")[py::int_(largest_idx)];
    best.t_opt = tck[static_cast<std::size_t>(largest_idx)];
    best.cdf = global("nct")(dfc, ncpc).attr("cdf")(best.t_opt).cast<double>();
    best.contamination = c;
    return best;
}

// int(c * len(X)) cannot count the rows of a NaN or infinite contamination.
void require_finite_contaminations(py::handle contaminations) {
    for (py::handle c : contaminations) {
        // Only Python floats and numpy floating scalars can hold NaN or infinity among the usual
        // number types; an integer or any other object is passed over here.
        if (!PyFloat_Check(c.ptr()) && !py::isinstance(c, global("np").attr("floating"))) continue;
        const double value = c.cast<double>();
        if (!std::isfinite(value))
            glue::raise(PyExc_ValueError, "The 'contaminations' argument must hold finite fractions of the rows, such as "
                                          "[0.001, 0.01]. Got " + std::string(py::repr(contaminations)) + " instead.");
    }
}

// The detector would refuse such a count under its own parameter name, n_neighbors, and only once
// the rows suffice for the contaminations.
void require_neighbour_counts(py::handle neighbors) {
    for (py::handle k : neighbors) {
        // bool is a subclass of int in Python, so True would otherwise count as 1. numpy integers
        // are not Python ints and need the separate isinstance test.
        const bool integer = !PyBool_Check(k.ptr()) && (PyLong_Check(k.ptr()) || py::isinstance(k, global("np").attr("integer")));
        // The comparison runs only for integers, because the || stops first for other types; a
        // string is therefore reported with this message and not with a comparison error.
        if (!integer || glue::compare(k, py::int_(1), Py_LT))
            glue::raise(PyExc_ValueError, "The 'neighbors' argument must hold neighbour counts, integers of 1 or more, "
                                          "such as [5, 10, 15]. Got " + std::string(py::repr(neighbors)) + " instead.");
    }
}

// The chosen pair's entry; none is chosen when there is no contamination or every one's cdf is NaN.
py::object tuned_value(py::dict tuned_params, const char* key, py::handle self, const std::vector<Candidate>& collector) {
    // A key is present only if the selection loop in lof_search_fit accepted some entry. What
    // follows works out which of the two causes left it out.
    if (tuned_params.contains(key)) return tuned_params[key];
    std::string why;
    if (collector.empty()) {
        why = "The 'contaminations' argument must hold at least one fraction of the rows to try, such as [0.001, 0.01]. "
              "Got " + std::string(py::repr(self.attr("contaminations"))) + " instead.";
    } else {
        why = "No contamination could be chosen: the statistic of every one of " +
              std::string(py::repr(self.attr("contaminations"))) +
              " is NaN. The search takes the logarithm of the negated outlier factors, so the detector must give "
              "negative, finite factors on X; check the detector and X, or try other neighbors.";
    }
    // the text starts with the missing key, as the plain KeyError showed it
    glue::raise_obj(PyExc_KeyError, py::str("'" + std::string(key) + "': " + why));
}

// Checks the settings, runs search_contamination once per contamination, picks the entry with the
// largest cdf and puts its pair on a copy of the template.
py::object lof_search_fit(glue::Args& a) {
    py::handle self = a.self();
    // An instance that already has best_estimator_ returns at once, before X or the settings are
    // read, so a new search needs an instance without that attribute.
    if (py::hasattr(self, "best_estimator_")) return glue::self_of(a);
    py::object X = glue::borrow(a["X"]);
    const double eps = glue::number_argument(self.attr("eps"), "eps");
    // Both checks come before the first detector is fitted, so a bad last entry is reported
    // without waiting for the fits of the earlier ones.
    require_finite_contaminations(self.attr("contaminations"));
    require_neighbour_counts(self.attr("neighbors"));
    std::vector<Candidate> collector;
    for (py::handle c_handle : self.attr("contaminations")) {
        py::object c = glue::borrow(c_handle);
        // Python's int truncates: 0.001 * 1999 rows gives 1, and 0.001 * 2000 gives 2. The default
        // contaminations therefore need at least 2000 rows to get past the test below.
        py::object samps_obj = glue::builtin("int")(c * py::int_(py::len(X)));
        glue::builtin("print")(samps_obj);
        // One score per group would leave 2 * 1 - 2 = 0 degrees of freedom. A single contamination
        // that is too small ends the whole fit, even if the others have enough rows.
        if (glue::compare(samps_obj, py::int_(2), Py_LT)) glue::raise(PyExc_Exception, "There are no enough samples for cv");
        collector.push_back(search_contamination(self, X, c, samps_obj.cast<std::int64_t>(), eps));
    }
    // The largest cdf wins; a later entry with the same cdf replaces an earlier one.
    double max_cdf = 0.0;
    py::dict tuned_params;
    for (const Candidate& entry : collector) {
        if (entry.cdf > max_cdf) max_cdf = entry.cdf;
        // After the update above, equality means this entry is the best so far or ties with it:
        // cdfs of 0.4, 0.7 and 0.7 select the third. NaN fails both comparisons, and a cdf of 0
        // can still win because max_cdf starts at 0.
        if (max_cdf == entry.cdf) {
            tuned_params["k"] = entry.k_opt;
            tuned_params["c"] = entry.contamination;
        }
    }
    py::object best = global("copy").attr("copy")(self.attr("base_estimator"));
    self.attr("best_estimator_") = best;
    py::dict params = best.attr("get_params")();
    // The lookup, and so its KeyError, happens only for a parameter the template has.
    if (params.contains("n_neighbors")) params["n_neighbors"] = tuned_value(tuned_params, "k", self, collector);
    if (params.contains("contamination")) params["contamination"] = tuned_value(tuned_params, "c", self, collector);
    best.attr("set_params")(**params);
    return glue::self_of(a);
}

// Refits best_estimator_ on the X given, so the factors describe these rows among themselves and
// each call replaces the previous fit. They are returned as the detector stores them, negative and
// without the logarithm used in the search.
py::object lof_search_fit_predict_score(glue::Args& a) {
    py::handle self = a.self();
    py::list attributes;
    attributes.append("best_estimator_");
    global("check_is_fitted")(self, attributes);
    py::object best = self.attr("best_estimator_");
    best.attr("fit")(a["X"]);
    return best.attr("negative_outlier_factor_");
}

constexpr const char* kDoc = R"(Local-outlier-factor detector tuned without labels.

    For every contamination c and neighbour count k a copy of ``base_estimator`` is fitted on X and
    the logarithms of its outlier factors are split into the ``int(c * len(X))`` highest and lowest
    scores. The neighbour count whose two groups lie furthest apart (a two-sample t statistic) is kept
    for each contamination, and the contamination whose statistic is the most probable under a
    non-central t distribution (non-centrality taken from the averages over all neighbour counts)
    wins. ``best_estimator_`` is an unfitted copy of the template set to the chosen pair.

    Parameters
    ----------
    base_estimator : estimator, default ExtendedLocalOutlierFactor()
        Template detector; only copies of it are changed and fitted.
    neighbors : list of int, default [5, 10, 15]
        Neighbour counts to try.
    contaminations : list of float, default [0.001, 0.01]
        Contaminations to try, in order (a later one wins a tie).
    eps : float, default 1e-08
        Added under the square root of the statistic.
    )";

}  // namespace

}  // namespace vtl::mod::lof_search

VTL_MODULE(lof_search, "vornik_ts_libs.deps.zirv.anomaly_detection.algorithms.lof_search", m) {
    using namespace vtl::mod::lof_search;
    glue::import_serially({"numpy", "sklearn.base", "scipy.stats", "sklearn.utils.validation"});
    // The functions above ask global for copy, np, nct and check_is_fitted; these assignments put
    // those names on the module.
    m.attr("copy") = py::module_::import("copy");
    m.attr("np") = py::module_::import("numpy");
    glue::import_names(m, "sklearn.base", {"BaseEstimator", "ClassifierMixin"});
    glue::import_names(m, "vornik_ts_libs.deps.zirv.anomaly_detection.algorithms.extended_lof", {"ExtendedLocalOutlierFactor"});
    // Needed before the method table, which builds one instance as the default base_estimator when
    // the module loads. Estimators created without an argument share it, which works because the
    // search changes only copies.
    py::object ExtendedLocalOutlierFactor = m.attr("ExtendedLocalOutlierFactor");
    glue::import_names(m, "collections", {"defaultdict"});
    glue::import_names(m, "scipy.stats", {"nct"});
    glue::import_names(m, "sklearn.utils.validation", {"check_is_fitted"});

    glue::ClassDef def;
    def.name = "LOFSearch";
    def.bases = py::make_tuple(m.attr("BaseEstimator"), m.attr("ClassifierMixin"));
    def.doc = kDoc;
    def.methods = {
        glue::method("__init__",
                     {"self", {"base_estimator", ExtendedLocalOutlierFactor()},
                      {"neighbors", py::list(py::make_tuple(5, 10, 15))},
                      {"contaminations", py::list(py::make_tuple(0.001, 0.01))}, {"eps", py::float_(1e-08)}},
                     lof_search_init),
        glue::method("fit", {"self", "X", {"y", py::none()}}, lof_search_fit,
                     "Search the neighbour count and contamination on X; y is not used."),
        glue::method("fit_predict_score", {"self", "X"}, lof_search_fit_predict_score,
                     "Fit the chosen detector on X and return its negative outlier factors."),
    };
    glue::make_class(m, std::move(def));
}
