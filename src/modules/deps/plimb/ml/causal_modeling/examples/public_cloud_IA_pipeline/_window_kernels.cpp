// Native kernels of the alert-window search, importable without the search's model libraries:
// the RBF-kernel MMD between bags of vectors (the form the search's distance library offers),
// the location of a time window and the scan of one partition's time array.
#include "glue.hpp"
#include "window_bags.hpp"
#include "window_search.hpp"

#include <cmath>
#include <optional>
#include <stdexcept>

namespace vtl::mod::_window_kernels {

namespace py = pybind11;

namespace {

namespace ws = vtl::window_search;

// Accepts a bare number as well as a sequence: a scalar converts to a 0-D array of size 1, so
// gammas=0.5 becomes the one-element vector {0.5} and the result still has a leading gamma axis of
// length 1. The values are copied, so the vector can be read after the GIL is released.
std::vector<double> as_vector(py::handle values) {
    glue::F64Array arr = glue::as_f64(values);
    if (arr.ndim() > 1) glue::raise(PyExc_ValueError, "'gammas' must be a number or a 1-D sequence of numbers. Got a " +
                                                          std::to_string(arr.ndim()) + "-D array instead.");
    return std::vector<double>(arr.data(), arr.data() + arr.size());
}

// Unlike as_vector, this refuses a scalar as well, since a single number is no time axis. Only the
// number of dimensions is tested here; length and ascending order are left to the callers and to
// the window_search code.
std::vector<double> as_times(py::handle times) {
    glue::F64Array arr = glue::as_f64(times);
    if (arr.ndim() != 1) glue::raise(PyExc_ValueError, "'times' must be a 1-D array of times. Got a " +
                                                            std::to_string(arr.ndim()) + "-D array instead.");
    return std::vector<double>(arr.data(), arr.data() + arr.size());
}

// Python's None becomes an empty optional, a state distinct from a tolerance of 0. Leaving the
// argument out is not the same as passing None: the module definition then supplies 0.3.
std::optional<double> as_tolerance(py::handle tol) {
    if (tol.is_none()) return std::nullopt;
    return glue::number_argument(tol, "win_len_tol");
}

// rbf_mmd(X, Y, gammas, squared=False, n_jobs=1, ret_X_diag=False)
py::object rbf_mmd(glue::Args& a) {
    if (glue::truthy(a["ret_X_diag"]))
        glue::raise(PyExc_ValueError, "ret_X_diag=True is not supported: the kernel returns the distances only.");
    // Bags and gammas are converted while the GIL is held, and xs and ys stay alive to the end of
    // the function because their .bags are read, and later counted, after the conversion.
    window_bags::BagList xs = window_bags::as_bags(a["X"], "X");
    window_bags::BagList ys = window_bags::as_bags(a["Y"], "Y");
    const std::vector<double> gammas = as_vector(a["gammas"]);
    const bool squared = glue::truthy(a["squared"]);
    std::vector<double> out;
    {
        // Up to the closing brace no Python object may be touched, as other Python threads can run
        // meanwhile. The catch block takes the GIL back before glue::raise because setting a
        // Python error requires it.
        py::gil_scoped_release release;
        try {
            out = ws::rbf_mmd2(xs.bags, ys.bags, gammas);
        } catch (const std::invalid_argument& e) {
            py::gil_scoped_acquire acquire;
            glue::raise(PyExc_ValueError, e.what());
        }
        // Rounding can leave a tiny negative estimate such as -1e-17, whose square root would be
        // NaN; the clip turns it into 0. Squared results are returned as computed, so they may
        // still hold such a value.
        if (!squared)
            for (double& v : out) v = std::sqrt(std::max(v, 0.0));
    }
    // The flat result is read with the gamma index first, then X, then Y: 2 gammas, 3 bags in X
    // and 4 in Y need 24 values in out.
    const auto shape = std::vector<py::ssize_t>{static_cast<py::ssize_t>(gammas.size()),
                                                static_cast<py::ssize_t>(xs.bags.size()),
                                                static_cast<py::ssize_t>(ys.bags.size())};
    return glue::make_f64(shape, out.data());
}

py::object locate_window(glue::Args& a) {
    const std::vector<double> times = as_times(a["times"]);
    if (times.size() < 2) glue::raise(PyExc_ValueError, "'times' needs at least two elements. Got " + std::to_string(times.size()) + " instead.");
    const ws::Located found = ws::locate_window(times, glue::number_argument(a["end_time"], "end_time"),
                                                glue::number_argument(a["win_len"], "win_len"),
                                                as_tolerance(a["win_len_tol"]));
    // Every status other than found gives the same (None, None), so the caller cannot tell the
    // reasons apart. scan_partition below does raise for too few or misordered times.
    if (found.status != ws::LocateStatus::found) return py::make_tuple(py::none(), py::none());
    return py::make_tuple(found.start, found.end);
}

py::object scan_partition(glue::Args& a) {
    const std::vector<double> times = as_times(a["times"]);
    const ws::ScanSettings settings{glue::number_argument(a["window_len"], "window_len"),
                                    glue::number_argument(a["query_start"], "query_start"),
                                    glue::number_argument(a["query_end"], "query_end"), glue::index_argument(a["step"], "step"),
                                    as_tolerance(a["win_len_tol"])};
    if (settings.step < 1) glue::raise(PyExc_ValueError, "'step' must be at least 1. Got " + std::to_string(settings.step) + " instead.");
    py::list out;
    // Windows keep the order of the events. An out-of-tolerance event is skipped and the scan goes
    // on, while a too-short or misordered event raises and discards the windows gathered so far.
    for (const ws::ScanEvent& ev : ws::scan_partition(times, settings)) {
        switch (ev.kind) {
            case ws::ScanEventKind::window: out.append(py::make_tuple(ev.start, ev.end)); break;
            case ws::ScanEventKind::out_of_tolerance: break;
            // This case and the next have no break: they rely on glue::raise leaving the function
            // by an exception. For a misordered event, start holds the position of the offending
            // pair, not a window index.
            case ws::ScanEventKind::too_short:
                glue::raise(PyExc_ValueError, "'times' needs at least two elements to locate a window.");
            case ws::ScanEventKind::misordered:
                glue::raise(PyExc_ValueError, "'times' must be ascending. Got a descending pair at position " +
                                                  std::to_string(ev.start) + ".");
        }
    }
    return out;
}

}  // namespace

}  // namespace vtl::mod::_window_kernels

// The argument names listed here are the keys the kernels look up with a["..."], so a rename must
// be made in both places.
VTL_MODULE(_window_kernels, "vornik_ts_libs.deps.plimb.ml.causal_modeling.examples.public_cloud_IA_pipeline._window_kernels", m) {
    using namespace vtl::mod::_window_kernels;
    m.attr("__doc__") = "Native kernels of the alert-window search.";
    glue::def(m, "rbf_mmd",
              {"X", "Y", "gammas", {"squared", py::bool_(false)}, {"n_jobs", py::int_(1)}, {"ret_X_diag", py::bool_(false)}},
              rbf_mmd,
              
              "Maximum mean discrepancy between every bag of X and every bag of Y under the RBF kernel\n"
              "k(a, b) = exp(-gamma * |a - b|^2), biased estimator (diagonal pairs included).\n\n"
              "Returns an array of shape (len(gammas), len(X), len(Y)): squared values when `squared`,\n"
              "otherwise their square roots (negative rounding residue clipped at 0). `n_jobs` is\n"
              "accepted for compatibility; the kernel runs in the calling thread without the GIL.");
    glue::def(m, "locate_window", {"times", "end_time", "win_len", {"win_len_tol", py::float_(0.3)}}, locate_window,
              "Indexes (start, end) of the window of length `win_len` ending nearest to `end_time` in the\n"
              "ascending `times`, or (None, None) when none fits the relative length tolerance.");
    glue::def(m, "scan_partition",
              {"times", "window_len", "query_start", "query_end", {"step", py::int_(1)}, {"win_len_tol", py::float_(0.3)}},
              scan_partition,
              "Windows (start, end) that a search ranks in one partition's ascending `times`, in scan order.");
}
