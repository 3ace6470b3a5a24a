// AnomalyFlow's threshold rules: the unsupervised threshold generation over the refitted training
// scores, the score statistics, the Grubbs removal loop and the single-series rules. The numeric work
// runs natively on float64 scores; other inputs take numpy's own functions, so they fail or convert
// exactly as numpy does.
#include "shared.hpp"
#include "statements.hpp"

#include "anomaly_thresholds.hpp"
#include "moments.hpp"
#include "pairwise_sum.hpp"

#include <cmath>
#include <limits>
#include <optional>
#include <stdexcept>

namespace vtl::mod::anomaly_flow {

namespace {

namespace an = vtl::anomaly;

constexpr const char* kContaminationRange = "The value of contamination should be between 0. to 0.5, excluding 0";
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

py::module_ np() { return glue::numpy(); }

// Native results are wrapped as numpy float64 scalars, the type numpy's own reductions give on
// float64 data, so a caller sees the same type from either path.
py::object np_float(double v) { return np().attr("float64")(v); }

// (0.0 < value and value <= 0.5), lower bound tested first
bool in_contamination_range(py::handle value) {
    // Both tests run as Python comparisons, so 0.5 passes, 0 fails, and NaN fails the first test
    // because it compares false with everything.
    return glue::compare(py::float_(0.0), value, Py_LT) && glue::compare(value, py::float_(0.5), Py_LE);
}

bool is_f64(py::handle x) {
    return glue::is_f64_array(x);
}

// Float64 values of a one-dimensional array or a single column, for the native paths.
std::optional<glue::F64Array> series_f64(py::handle x) {
    // An empty optional means "leave it to numpy or Python", not an error. Empty arrays go that
    // way too, so the native code is handed at least one value.
    if (!is_f64(x)) return std::nullopt;
    auto arr = glue::borrow<py::array>(x);
    if (arr.size() == 0) return std::nullopt;
    // A shape of (n, 1) counts as a series, while (1, n) with n above 1 does not.
    if (arr.ndim() == 1 || (arr.ndim() == 2 && arr.shape(1) == 1)) return glue::as_f64(x);
    return std::nullopt;
}

// A float (numpy's float64 included) or an exact int (not a bool): settings whose arithmetic with a
// float64 is plain double arithmetic, so the native paths may do it.
std::optional<double> plain_number(py::handle v) {
    if (PyFloat_Check(v.ptr())) return PyFloat_AS_DOUBLE(v.ptr());
    // The exact check keeps bool out, since bool is a subclass of int. PyFloat_Check above does
    // admit subclasses, which is how numpy's float64 gets in.
    if (PyLong_CheckExact(v.ptr())) {
        const double d = PyLong_AsDouble(v.ptr());
        // -1.0 is both a legitimate result and the C API's error mark, so the pending exception
        // decides. An int too large for a double, such as 10**400, has its OverflowError cleared
        // here and is left to the Python arithmetic of the fallback.
        if (d == -1.0 && PyErr_Occurred()) {
            PyErr_Clear();
            return std::nullopt;
        }
        return d;
    }
    return std::nullopt;
}

// The values of a one-dimensional float64 array without its NaN, when that is what x is.
std::optional<std::vector<double>> values_without_nan(py::handle x) {
    // Unlike series_f64, this refuses a single column, and an empty or all-NaN array gives an
    // empty vector rather than no value. Callers therefore test for both before using the native
    // path.
    if (!is_f64(x) || glue::borrow<py::array>(x).ndim() != 1) return std::nullopt;
    glue::F64Array arr = glue::as_f64(x);
    std::vector<double> out;
    out.reserve(static_cast<std::size_t>(arr.size()));
    const double* d = arr.data();
    for (py::ssize_t i = 0; i < arr.size(); ++i)
        if (!std::isnan(d[i])) out.push_back(d[i]);
    return out;
}

// x[~np.isnan(x)]
py::object drop_nan(py::handle x) {
    py::object mask = np().attr("isnan")(x);
    // Indexing with a boolean mask flattens, so an input of several dimensions comes back
    // one-dimensional.
    return x[mask.attr("__invert__")()];
}

// scipy.stats.t.ppf(p, df): NaN outside its domain, the bounds at p of 0 and 1.
an::TQuantile student_t_ppf() {
    // The function is looked up once and captured, but each call of the returned lambda still
    // enters Python. Native code given this quantile must therefore run with the GIL held.
    py::object stdtrit = py::module_::import("scipy.special").attr("stdtrit");
    return [stdtrit](double p, double df) -> double {
        // The conditions are written as negated comparisons so that a NaN p or df also lands here;
        // the plain opposite tests would let NaN through.
        if (!(df > 0.0) || !(p >= 0.0 && p <= 1.0)) return kNaN;
        if (p == 1.0) return std::numeric_limits<double>::infinity();
        if (p == 0.0) return -std::numeric_limits<double>::infinity();
        return stdtrit(df, p).cast<double>();
    };
}

// numpy's summation order (see numpy_sum), read once from numpy itself: a series on which numpy
// 1.x's blocks of 8192 and numpy 2.x's single run round differently.
glue::Once<std::size_t> sum_block;

std::size_t numpy_sum_block() {
    // The fixed seed makes the probe the same in every process, and its total is compared with
    // both summation orders. 8192 is chosen when the blocked sum matches numpy and the single run
    // does not; any other outcome gives 0, the single run.
    return sum_block.get([] {
        py::object probe = np().attr("random").attr("RandomState")(0).attr("gamma")(2.0, py::arg("size") = 300007);
        glue::F64Array values = glue::as_f64(probe);
        const double numpy_total = np().attr("add").attr("reduce")(probe).cast<double>();
        const auto n = static_cast<std::size_t>(values.size());
        constexpr std::size_t kNumpy1Buffer = 8192;
        return vtl::numpy_sum(values.data(), n, kNumpy1Buffer) == numpy_total && vtl::numpy_sum(values.data(), n, 0) != numpy_total
                   ? kNumpy1Buffer
                   : std::size_t{0};
    });
}

py::list to_list(const std::vector<double>& v) {
    py::list out;
    for (double x : v) out.append(py::float_(x));
    return out;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Training scores and their statistics

py::object train_and_score(glue::Args& a) {
    // The stored estimator itself is refitted, so calling this changes the state of
    // best_estimator. The rules that need scores or statistics come through here, and each such
    // call costs one fit and one predict on the same rows.
    py::object best = a.self().attr("best_estimator");
    if (!glue::truthy(best)) glue::raise(PyExc_Exception, "best_estimator not found. Please execute the pipeline.");
    best.attr("fit")(a["trainX"]);
    return best.attr("predict")(a["trainX"]);
}

py::object score_statistics(glue::Args& a) {
    // The call goes through the Python attribute rather than straight to train_and_score, so a
    // subclass's override takes effect.
    py::object scores = a.self().attr("_train_and_score")(a["trainX"]);
    // One-dimensional scores become a single column so that the statistics below run per column.
    // The test for label-like output applies to this shape alone: scores holding just -1 and 1
    // have two distinct values and are refused.
    if (glue::equals(scores.attr("ndim"), py::int_(1))) {
        scores = scores.attr("reshape")(-1, 1);
        const auto distinct = py::len(np().attr("unique")(scores));
        if (distinct <= 2) {
            // a ValueError is still the Exception callers catch; the note says what to change
            glue::raise_with_note(
                PyExc_ValueError, "Seems like anomaly score is label not a real value",
                "The best pipeline's scores of the training rows hold " + std::to_string(distinct) +
                    " distinct value(s) (constant readings score alike), and the rules 'default', 'std', 'qfunction' and "
                    "'medianabsolutedev' need scores that vary. Check trainX for constant columns, or choose "
                    "anomaly_threshold_method 'contamination'.");
        }
    }
    // Five rows are refused and six pass, whichever shape the scores arrived in.
    if (glue::compare(scores.attr("shape")[py::int_(0)], py::int_(6), Py_LT))
        glue::raise(PyExc_Exception, "Cannot Generate Statistics for single record, requiered atleast 6 records");
    const bool robust = glue::truthy(a["robust"]);

    if (is_f64(scores) && glue::borrow<py::array>(scores).ndim() == 2) {
        auto arr = glue::borrow<py::array>(scores);
        constexpr auto item = static_cast<py::ssize_t>(sizeof(double));
        // This is a view, not a copy: it points into the buffer of scores, which must stay alive
        // while s is used. Strides are converted from bytes to elements, so a transposed or sliced
        // array can be read without copying.
        an::ScoreMatrix s{static_cast<const double*>(arr.data()), static_cast<std::size_t>(arr.shape(0)),
                          static_cast<std::size_t>(arr.shape(1)), arr.strides(0) / item, arr.strides(1) / item};
        // A stride that is no multiple of eight bytes, as for a field inside a structured array,
        // cannot be counted in doubles. The divisions above would then have truncated, so such
        // arrays take the numpy path.
        if (arr.strides(0) % item == 0 && arr.strides(1) % item == 0) {
            // The robust form yields one median per column but a single deviation for the whole
            // matrix, hence the vector of length one.
            std::vector<double> first(s.cols), second(robust ? 1 : s.cols);
            if (robust) an::column_median_squared_mad(s, first.data(), second.data());
            else an::column_nan_mean_std(s, first.data(), second.data(), numpy_sum_block());
            return py::make_tuple(to_list(first), to_list(second));
        }
    }
    py::module_ n = np();
    if (robust) {
        py::object medians = n.attr("median")(scores, py::arg("axis") = 0);
        // Squared deviations are summed across each row, and the median of those sums is taken
        // next. For one column of 1, 2, 3, 4, 5, 9 the median is 3.5, the squares are 6.25, 2.25,
        // 0.25, 0.25, 2.25, 30.25, and their median is 2.25.
        py::object deviations = n.attr("sum")((scores - medians).attr("__pow__")(2), py::arg("axis") = -1);
        py::object mad = n.attr("array")(py::make_tuple(n.attr("median")(deviations)));
        return py::make_tuple(medians.attr("tolist")(), mad.attr("tolist")());
    }
    return py::make_tuple(n.attr("nanmean")(scores, py::arg("axis") = 0).attr("tolist")(),
                          n.attr("nanstd")(scores, py::arg("axis") = 0).attr("tolist")());
}

// Picks the rule named by anomaly_threshold_method, collects its thresholds in a list and hands
// them to set_best_thresholds as an array. Rules built on column statistics can give several
// thresholds; the others give one. Helpers are called through self, so overrides apply, and the
// statistics used are left on self as train_mean, train_std, train_median or train_mad.
py::object generate_unsupervised_threshold(glue::Args& a) {
    py::handle self = a.self();
    py::handle trainX = a["trainX"];
    py::object method = self.attr("anomaly_threshold_method");
    py::list thresholds;
    if (glue::equals(method, "contamination")) {
        py::object contamination = self.attr("contamination");
        // The range is checked before the scores are asked for, so a bad setting is refused
        // without paying for a refit.
        if (!in_contamination_range(contamination)) glue::raise(PyExc_Exception, kContaminationRange);
        py::object scores = self.attr("_train_and_score")(trainX);
        // The share of outliers becomes an upper percentile: a contamination of 0.25 gives 100 *
        // (1 - 0.25) = 75, so about a quarter of the training scores lie above the threshold.
        py::object q = py::int_(100) * (py::int_(1) - contamination);
        thresholds.append(np().attr("percentile")(scores, q));
    } else if (glue::equals(method, "adaptivecontamination")) {
        py::object share = self.attr("adaptivecontamination_threshold");
        if (!in_contamination_range(share)) glue::raise(PyExc_Exception, kContaminationRange);
        py::object scores = self.attr("_train_and_score")(trainX);
        // int() truncates, so 50 rows with a share of 0.05 give 2.5 and allow 2 removals. Ten rows
        // give 0.5 and allow none, which makes the threshold the largest score.
        py::object max_outliers = glue::builtin("int")(py::object(scores.attr("shape")[py::int_(0)]) * share);
        py::object threshold = self.attr("_get_anomaly_threshold_based_on_grubbs")(scores, 0.05, max_outliers);
        // A single column with nothing removed gives its largest row, a one-element array: numpy 2's float64
        // keeps that an array, which numpy 1 turned into the number the thresholds hold.
        py::object as_array = np().attr("asarray")(threshold);
        if (glue::equals(as_array.attr("size"), py::int_(1))) threshold = as_array.attr("item")();
        thresholds.append(np().attr("float64")(threshold));
    } else if (glue::equals(method, "qfunction")) {
        // Here the statistics come before the check of the setting, so a refused
        // qfunction_threshold still leaves a refitted estimator and new train_mean and train_std
        // values.
        py::tuple stats = self.attr("generate_base_anomaly_score_statistics")(trainX);
        self.attr("train_mean") = stats[0];
        self.attr("train_std") = stats[1];
        py::object q = self.attr("qfunction_threshold");
        if (!glue::compare(q, py::int_(0), Py_GT)) {
            glue::raise(PyExc_Exception, "qfunction_threshold must be greater than 0. Got " + std::string(py::repr(q)) +
                            " instead; use a tail probability such as 0.05.");
        }
        // sqrt(2) * erfcinv(2q) is the point of a standard normal with upper tail probability q.
        // For q of 0.05 it is about 1.645; 0.5 gives 0, the mean itself, and larger values give a
        // threshold below the mean.
        py::object quantile = global("erfcinv")(py::float_(2.0) * q) * global("math").attr("sqrt")(2);
        py::iterator s_it = py::iter(self.attr("train_std"));
        for (py::handle m : self.attr("train_mean")) {
            // The two lists are walked in step, as Python's zip would, ending at the shorter. The
            // sentinel must be tested before the iterator is dereferenced.
            if (s_it == py::iterator::sentinel()) break;
            thresholds.append(glue::borrow(m) + quantile * glue::borrow(*s_it));
            ++s_it;
        }
    } else if (glue::equals(method, "medianabsolutedev")) {
        py::tuple stats = self.attr("generate_base_anomaly_score_statistics")(trainX, py::arg("robust") = true);
        self.attr("train_median") = stats[0];
        self.attr("train_mad") = stats[1];
        py::object t = self.attr("medianabsolutedev_threshold");
        // A setting of zero or below is itself the threshold, so -1 gives the list [-1]. A
        // positive one discards this entry and builds the list from the statistics.
        thresholds.append(t);
        if (glue::compare(t, py::int_(0), Py_GT)) {
            thresholds = py::list();
            // With a median of 3.5, a deviation of 2.25 and a setting of 3, the threshold is 3.5 +
            // 3 * 2.25 / 0.6745, about 13.51.
            py::iterator s_it = py::iter(self.attr("train_mad"));
            for (py::handle m : self.attr("train_median")) {
                if (s_it == py::iterator::sentinel()) break;
                // 0.6745 as written, not scipy's more precise normal scale
                thresholds.append(glue::borrow(m) +
                                  t * glue::borrow(*s_it) / py::float_(0.6745));
                ++s_it;
            }
        }
    } else if (glue::equals(method, "otsu")) {
        py::object scores = self.attr("_train_and_score")(trainX);
        thresholds.append(self.attr("_otsu_threshold")(scores));
    } else if (glue::equals(method, "default") || glue::equals(method, "std")) {
        py::object k = self.attr("std_threshold");
        // This check comes before the statistics, so a refused multiple costs no refit. NaN is
        // refused as well, because it does not compare greater than 0.
        if (!glue::compare(k, py::int_(0), Py_GT)) {
            glue::raise(PyExc_Exception, "std_threshold must be greater than 0. Got " + std::string(py::repr(k)) +
                            " instead; use a multiple of the standard deviation such as 2.0.");
        }
        py::tuple stats = self.attr("generate_base_anomaly_score_statistics")(trainX);
        self.attr("train_mean") = stats[0];
        self.attr("train_std") = stats[1];
        py::iterator s_it = py::iter(self.attr("train_std"));
        for (py::handle m : self.attr("train_mean")) {
            if (s_it == py::iterator::sentinel()) break;
            // A column with mean 10 and deviation 2 gets the threshold 14 when the multiple is 2.
            thresholds.append(glue::borrow(m) + k * glue::borrow(*s_it));
            ++s_it;
        }
    } else {
        glue::raise(PyExc_Exception, "Wrong anomaly_threshold_method option");
    }
    self.attr("set_best_thresholds")(np().attr("array")(thresholds));
    return py::none();
}

// ---------------------------------------------------------------------------------------------
// Grubbs test

py::object grubbs_stat(glue::Args& a) {
    py::handle y = a["y"];
    // The length test keeps an empty series off the native path; below, Python's max raises on it.
    if (is_f64(y) && glue::borrow<py::array>(y).ndim() == 1 && py::len(y) > 0) {
        glue::F64Array arr = glue::as_f64(y);
        const an::GrubbsStat gs = an::grubbs_stat(arr.data(), static_cast<std::size_t>(arr.size()), numpy_sum_block());
        // The index is wrapped as intp because that is what numpy's argmax returns on the other
        // path.
        return py::make_tuple(np_float(gs.g), np().attr("intp")(gs.index));
    }
    py::module_ n = np();
    // numpy's std divides by n, not n - 1. For 1, 1, 1, 5 the mean is 2, the deviation is sqrt(3),
    // and the statistic is 3 / sqrt(3), about 1.73, at index 3. On a tie argmax names the first
    // position.
    py::object s = n.attr("std")(y);
    py::object m = n.attr("mean")(y);
    py::object d = n.attr("abs")(glue::borrow(y) - m);
    py::object dmax = glue::builtin("max")(d);
    py::object index = n.attr("argmax")(d);
    return py::make_tuple(dmax / s, index);
}

py::object calculate_critical_value(glue::Args& a) {
    py::module_ n = np();
    py::object size = glue::borrow(a["size"]);
    // This is the two-sided Grubbs bound, with alpha shared over both tails and all values. Ten
    // values at 0.05 give p = 0.9975, t of about 3.83 on 8 degrees of freedom, and a critical
    // value of about 2.29.
    py::object p = py::int_(1) - glue::borrow(a["alpha"]) / (py::int_(2) * size);
    // Two values leave zero degrees of freedom, for which scipy gives NaN. The comparison in
    // check_g_values is then false, which ends the removal loop.
    py::object t = global("stats").attr("t").attr("ppf")(p, size - py::int_(2));
    py::object t2 = n.attr("square")(t);
    py::object numerator = (size - py::int_(1)) * n.attr("sqrt")(t2);
    py::object denominator = n.attr("sqrt")(size) * n.attr("sqrt")(size - py::int_(2) + t2);
    return numerator / denominator;
}

// The comparison is strict: a statistic equal to the critical value does not count as an outlier.
py::object check_g_values(glue::Args& a) { return py::bool_(glue::compare(a["Gs"], a["Gc"], Py_GT)); }

// Removes the most extreme value while the Grubbs test rejects it, at most max_outliers times, and
// returns the largest value left. With 1, 2, 1, 2, 1, 2, 1, 50 and alpha 0.05, the 50 scores about
// 2.65 against 2.13 and goes; the rest passes, so the threshold is 2.
py::object grubbs_threshold(glue::Args& a) {
    py::handle self = a.self();
    py::handle input = a["input_series"];
    const std::int64_t passes = glue::as_index(a["max_outliers"]);  // range() refuses a non-integer first
    const auto alpha = plain_number(a["alpha"]);
    py::object builtin_max = glue::builtin("max");
    // The native path does not call _calculate_critical_value, _grubbs_stat or _check_G_values, so
    // a change to the test has to be made both there and in an::grubbs_threshold.
    if (auto values = series_f64(input); values && alpha) {
        const an::GrubbsResult r = an::grubbs_threshold(values->data(), static_cast<std::size_t>(values->size()), *alpha,
                                                        passes, student_t_ppf(), numpy_sum_block());
        // no removal leaves the series as given, and the built-in max of a column walks its rows
        if (r.removed == 0 && glue::borrow<py::array>(input).ndim() == 2)
            return glue::borrow(input)[py::int_(r.index)];
        // The index counts positions in the series as given, not in the shortened one, so it can
        // be applied to the input directly. ravel turns a column into a flat series, so the result
        // is a scalar.
        return np().attr("ravel")(input)[py::int_(r.index)];
    }
    py::object series = glue::borrow(input);
    for (std::int64_t i = 0; i < passes; ++i) {
        // The critical value depends on the number of values, so it is worked out again after each
        // removal.
        py::object gc = self.attr("_calculate_critical_value")(py::len(series), a["alpha"]);
        py::tuple gs = self.attr("_grubbs_stat")(series);
        if (!glue::truthy(self.attr("_check_G_values")(gs[0], gc))) break;
        // Without an axis, numpy's delete flattens its input. It returns a new array, so the
        // caller's series stays intact.
        series = np().attr("delete")(series, gs[1]);
    }
    return builtin_max(series);
}

// ---------------------------------------------------------------------------------------------
// Single-series rules

py::object kmean_threshold(glue::Args& a) {
    glue::import_serially({"sklearn.cluster"});
    py::object kmeans = glue::from_import("sklearn.cluster", "KMeans");
    // The fixed random_state with a single initialisation makes repeated runs on the same data
    // start from the same centres.
    py::object model = kmeans(py::arg("n_clusters") = 2, py::arg("random_state") = 0, py::arg("n_init") = 1);
    model.attr("fit")(a["x"]);
    // The result is one cluster label per row, 0 or 1, not a cut-off value. The label numbers say
    // nothing about which cluster has the higher readings.
    return model.attr("labels_");
}

py::object conformal_threshold(glue::Args& a) {
    py::object get_ad_threshold =
        glue::from_import("vornik_ts_libs.deps.zirv.anomaly_detection.conformal_anomaly_score", "get_ad_threshold");
    return get_ad_threshold(a["input_series"], py::arg("prob") = a["prob"]);
}

namespace {

// The scan in numpy's own arithmetic, for edges of another precision (float32 data keeps float32 edges)
// and for histograms too short to split, which numpy's argmax refuses.
py::object otsu_scan_numpy(py::handle counts_obj, py::handle edges_obj) {
    py::module_ n = np();
    py::object counts = glue::borrow(counts_obj);
    py::object edges = glue::borrow(edges_obj);
    py::object none = py::none();
    auto slice = [&](py::object lo, py::object hi, py::object step) { return py::slice(lo, hi, step); };
    // Neighbouring edges are averaged into bin centres, so n + 1 edges give n centres: edges 0, 2,
    // 4, 6 give 1, 3, 5.
    py::object mids = (edges[slice(none, py::int_(-1), none)] + edges[slice(py::int_(1), none, none)]) / py::float_(2.0);
    py::object rev = slice(none, none, py::int_(-1));
    py::object w1 = n.attr("cumsum")(counts);
    // w1 at i counts bins 0 to i, and w2 at i counts bins i to the end, which is why the sum is
    // run over the reversed counts and turned back. Counts 3, 0, 1 give w1 of 3, 3, 4 and w2 of 4,
    // 1, 1.
    py::object w2 = n.attr("cumsum")(counts[rev])[rev];
    py::object weighted = counts * mids;
    py::object errstate = n.attr("errstate")(py::arg("invalid") = "ignore", py::arg("divide") = "ignore");
    py::object v = glue::with_context(errstate, [&](py::handle) {
        py::object m1 = n.attr("cumsum")(weighted) / w1;
        py::object m2 = (n.attr("cumsum")(weighted[rev]) / w2[rev])[rev];
        // Bins up to i are set against bins from i + 1, so the lower class drops its last entry
        // and the upper class its first. A single bin leaves nothing to compare, and argmax then
        // raises.
        py::object head = slice(none, py::int_(-1), none), tail = slice(py::int_(1), none, none);
        py::object diff = m1[head] - m2[tail];
        return py::object(w1[head] * w2[tail] * (diff * diff));
    });
    // The answer is the centre of the lower class's last bin, not an edge. With counts 3, 0, 1 and
    // centres 1, 3, 5 both splits score 3 * 1 * 16 = 48, and argmax takes the first, giving 1.
    return mids[n.attr("argmax")(v)];
}

}  // namespace

py::object otsu_threshold(glue::Args& a) {
    py::handle x = a["x"];
    py::handle bins = a["bins_num"];
    // numpy also accepts a rule name or an array of edges as bins. Those, a bool and a count below
    // 2 go to its own histogram.
    const bool plain_bins = PyLong_CheckExact(bins.ptr()) && glue::compare(bins, py::int_(2), Py_GE);
    bool native_values = false;
    if (glue::is_ndarray(x)) {
        // Integer data may be converted because numpy computes its edges in float64 as well;
        // float32 stays out because its edges keep the lower precision.
        const char kind = glue::borrow<py::array>(x).dtype().kind();
        native_values = is_f64(x) || kind == 'i' || kind == 'u';
    }
    if (plain_bins && native_values) {
        glue::F64Array values = glue::as_f64(x);
        const auto n_bins = static_cast<std::size_t>(glue::as_index(bins));
        try {
            // the histogram holds bins_num + 1 edges: a count past memory is reported against bins_num
            const double threshold = glue::sized_by("bins_num", static_cast<std::int64_t>(n_bins), [&] {
                // The GIL is released for the whole scan, so nothing inside this lambda may touch
                // a Python object; it works on the raw buffer and the copied bin count.
                py::gil_scoped_release release;
                const an::Histogram h = an::histogram_equal(values.data(), static_cast<std::size_t>(values.size()), n_bins);
                return an::otsu_threshold(h.counts.data(), h.edges.data(), n_bins);
            });
            return np_float(threshold);
        } catch (const std::domain_error&) {
            // numpy words the refusal of a range that is not finite
        }
    }
    py::tuple hist = np().attr("histogram")(x, py::arg("bins") = bins);
    if (is_f64(hist[1])) {
        py::array_t<std::int64_t, py::array::c_style | py::array::forcecast> counts(hist[0]);
        glue::F64Array edges = glue::as_f64(hist[1]);
        // A histogram of one bin cannot be split and falls through to the numpy scan, which raises
        // the error.
        if (counts.size() >= 2)
            return np_float(an::otsu_threshold(counts.data(), edges.data(), static_cast<std::size_t>(counts.size())));
    }
    return otsu_scan_numpy(hist[0], hist[1]);
}

// The factor scales the maximum rather than adding a margin: 1.5 moves a maximum of 2 up to 3, but
// a maximum of -2 down to -3.
py::object max_threshold(glue::Args& a) { return np().attr("nanmax")(a["x"]) * glue::borrow(a["factor"]); }

py::object contamination_threshold(glue::Args& a) {
    // Despite its name, confidence_percentile acts as the share above the threshold: 0.25 asks for
    // the 75th percentile, which for 10, 20, 30, 40 interpolates to 32.5.
    py::object q = (py::int_(1) - glue::borrow(a["confidence_percentile"])) * py::int_(100);
    if (auto values = values_without_nan(a["x"]); values && !values->empty() && PyFloat_Check(q.ptr())) {
        const double percent = PyFloat_AS_DOUBLE(q.ptr());
        // A percentile outside 0 to 100, or NaN, fails this test and reaches numpy, which raises
        // its own error.
        if (percent >= 0.0 && percent <= 100.0) return np_float(an::percentile_linear(*values, percent));
    }
    return np().attr("nanpercentile")(a["x"], q);
}

py::object adaptive_contamination_threshold(glue::Args& a) {
    py::object values = drop_nan(a["x"]);
    // The share is taken of the values left after NaN is dropped: 100 readings with 20 NaN and a
    // share of 0.05 allow 4 removals.
    py::object max_outliers = glue::builtin("int")(py::int_(py::len(values)) * glue::borrow(a["confidence_score"]));
    return a.self().attr("_get_anomaly_threshold_based_on_grubbs")(values, 0.05, max_outliers);
}

py::object qfunction_threshold(glue::Args& a) {
    py::object quantile = global("erfcinv")(py::float_(2.0) * glue::borrow(a["confidence_score"])) *
                          global("math").attr("sqrt")(2);
    if (auto values = values_without_nan(a["x"]); values && !values->empty() && PyFloat_Check(quantile.ptr())) {
        // The sums follow the installed numpy's own order of addition, because a different order
        // can change the last digits. The variance divides by n, as nanstd does below.
        const vtl::MeanVar mv = vtl::mean_var(values->data(), values->size(), numpy_sum_block());
        return np_float(mv.mean + PyFloat_AS_DOUBLE(quantile.ptr()) * std::sqrt(mv.var));
    }
    py::object values = drop_nan(a["x"]);
    py::object m = np().attr("nanmean")(values);
    py::object s = np().attr("nanstd")(values);
    return m + quantile * s;
}

py::object medianabsolutedev_threshold(glue::Args& a) {
    py::object threshold = glue::borrow(a["threshold"]);
    const auto t = plain_number(threshold);
    if (auto values = values_without_nan(a["x"]); values && !values->empty() && t) {
        // values is a private copy, so the median may reorder it freely. It has to be taken before
        // the next line overwrites the readings with their distances from it.
        const double med = an::median_inplace(*values);
        for (double& v : *values) v = std::fabs(v - med);
        const double mad = an::median_inplace(*values) / 1.0;
        // For 1, 2, 3, 4, 9 the median is 3, the distances are 2, 1, 0, 1, 6 and their median is
        // 1; a threshold setting of 3 gives 3 + 3 / 0.6745, about 7.45.
        return np_float(med + *t * mad / 0.6745);
    }
    py::object values = drop_nan(a["x"]);
    py::object med = np().attr("median")(values);
    py::object mad = global("median_abs_deviation")(values);
    return med + threshold * mad / py::float_(0.6745);
}

py::object std_threshold(glue::Args& a) {
    py::object threshold = glue::borrow(a["threshold"]);
    const auto t = plain_number(threshold);
    // A setting of another type, such as a numpy float32, or a series with nothing left after NaN
    // removal goes to numpy below. There an empty series yields NaN with a warning.
    if (auto values = values_without_nan(a["x"]); values && !values->empty() && t) {
        const vtl::MeanVar mv = vtl::mean_var(values->data(), values->size(), numpy_sum_block());
        return np_float(mv.mean + *t * std::sqrt(mv.var));
    }
    py::object values = drop_nan(a["x"]);
    return np().attr("mean")(values) + threshold * np().attr("std")(values);
}

}  // namespace vtl::mod::anomaly_flow
