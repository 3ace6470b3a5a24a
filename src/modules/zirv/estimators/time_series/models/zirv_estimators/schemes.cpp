// Value transformation of the feature and target columns (forward) and of predicted target values
// (inverse). The loops over the data run natively in data_transform.cpp.
#include "estimator.hpp"
#include "data_transform.hpp"
#include "numpy_errors.hpp"

#include <cmath>
#include <optional>

namespace vtl::mod::zirv_estimators {

namespace {

namespace dt = vtl::data_transform;

bool is_numpy_value(py::handle obj) {
    py::object np = global("np");
    return py::isinstance(obj, np.attr("ndarray")) || py::isinstance(obj, np.attr("generic"));
}

std::optional<dt::Scheme> scheme_of(py::handle name) {
    if (!py::isinstance<py::str>(name)) return std::nullopt;
    return dt::parse_scheme(name.cast<std::string>());
}

// Rows holding a value <= 0 anywhere, natively for two-dimensional arrays.
std::size_t count_nonpositive_rows(py::handle X) {
    if (glue::is_ndarray(X) && glue::borrow<py::array>(X).ndim() == 2 &&
        glue::borrow<py::array>(X).dtype().kind() != 'O') {
        glue::F64Array arr = glue::as_f64(X);
        const auto rows = static_cast<std::size_t>(arr.shape(0)), cols = static_cast<std::size_t>(arr.shape(1));
        py::gil_scoped_release unlocked;
        return dt::count_nonpositive_rows(arr.data(), rows, cols);
    }
    py::object np = global("np");
    py::object le = glue::rich_compare(X, py::int_(0), Py_LE);
    return np.attr("sum")(np.attr("any")(le, py::arg("axis") = 1)).cast<std::size_t>();
}

// Position of a column in an array `width` columns wide; nullopt when numpy would not take it.
std::optional<std::size_t> column_position(std::int64_t index, std::size_t width) {
    const auto w = static_cast<std::int64_t>(width);
    if (index < -w || index >= w) return std::nullopt;
    return static_cast<std::size_t>(index < 0 ? index + w : index);
}

// Domain errors are not rejected, and numpy's floating-point error policy (np.errstate: warn by
// default, or ignore, raise, call, ...) decides what they do. Replaying the numpy operation on one
// value that meets the same error applies that policy exactly as numpy would.
void report_float_issues(unsigned issues) {
    if (issues == 0) return;
    struct Replay {
        unsigned bit;
        const char* ufunc;
        double a, b;
    };
    // Within one operation in the order numpy meets them: divide by zero, overflow, invalid value.
    static constexpr Replay replays[] = {
        {dt::invalid_sqrt, "sqrt", -1.0, 0.0},
        {dt::divide_by_zero_divide, "divide", 1.0, 0.0},
        {dt::overflow_divide, "divide", 1e308, 1e-10},
        {dt::invalid_divide, "divide", 0.0, 0.0},
        {dt::overflow_subtract, "subtract", 1.7e308, -1.7e308},
        {dt::invalid_subtract, "subtract", INFINITY, INFINITY},
        {dt::overflow_exp, "exp", 1000.0, 0.0},
        {dt::overflow_square, "square", 1e200, 0.0},
        {dt::divide_by_zero_reciprocal, "reciprocal", 0.0, 0.0},
        {dt::overflow_reciprocal, "reciprocal", 1e-320, 0.0},
        {dt::overflow_multiply, "multiply", 1e200, 1e200},
        {dt::overflow_add, "add", 1.7e308, 1.7e308},
    };
    py::object np = global("np");
    for (const Replay& r : replays) {
        if (!(issues & r.bit)) continue;
        py::object ufunc = np.attr(r.ufunc);
        if (py::int_(ufunc.attr("nin")).cast<int>() == 1) ufunc(np.attr("array")(r.a));
        else ufunc(np.attr("array")(r.a), np.attr("array")(r.b));
    }
}

}  // namespace

py::object input_data_transformation(Args& a) {
    py::handle self = a.self();
    py::object X = glue::borrow(a["X"]);
    py::object scheme = self.attr("data_transformation_scheme");
    if (glue::equals(scheme, "auto")) {
        // The choice is a fitted attribute: the parameter stays "auto", so that a clone or a refit on
        // other data chooses afresh. fit clears it; the first rows transformed after that choose.
        if (!py::hasattr(self, "data_transformation_scheme_"))
            self.attr("data_transformation_scheme_") =
                count_nonpositive_rows(given_rows(X)) > 0 ? py::object(py::none()) : py::object(py::str("log"));
        scheme = self.attr("data_transformation_scheme_");
    }
    if (scheme.is_none()) return X;
    // A data frame, a series or a list of rows is read by position, as the same values in an array:
    // fit and predict then transform the same values whichever the caller hands in.
    X = given_rows(X);
    if (!is_numpy_value(X)) return X;
    // An unknown scheme is reported before the array is indexed by its columns.
    const std::optional<dt::Scheme> parsed = scheme_of(scheme);
    if (!parsed) raise_message("VORNIKTSLIBS0042E");

    py::array_t<double> arr = global("np").attr("array")(X, py::arg("dtype") = "float64", py::arg("order") = "C");
    py::list clm_index = glue::builtin("list")(glue::builtin("set")(self.attr("feature_columns") + self.attr("target_columns")));
    // The mean schemes record their columns before the block is read, so an input the columns do
    // not fit leaves the new column list behind with the old means.
    if (dt::uses_means(*parsed)) self.attr("mean_clm_index") = clm_index;
    const std::string too_deep = "too many indices for array: array is " + std::to_string(arr.ndim()) +
                                 "-dimensional, but 2 were indexed";
    if (!glue::is_ndarray(X) || arr.ndim() != 2) glue::raise_column_index_error(X, clm_index, PyExc_IndexError, too_deep);
    const auto rows = static_cast<std::size_t>(arr.shape(0)), cols = static_cast<std::size_t>(arr.shape(1));
    std::vector<std::size_t> columns;
    for (std::int64_t c : index_list(clm_index)) {
        const std::optional<std::size_t> position = column_position(c, cols);
        if (!position) glue::raise_column_index_error(X, clm_index, PyExc_IndexError, "column index out of range");
        columns.push_back(*position);
    }

    // The column means are numpy's own: its summation order (buffering, pairwise blocks) differs
    // between releases, and numpy warns about an empty or overflowing mean itself.
    std::vector<double> means;
    if (dt::uses_means(*parsed)) {
        py::object all = py::reinterpret_steal<py::object>(PySlice_New(nullptr, nullptr, nullptr));
        // Future rows of placeholders that follow the observed rows are left out of the means.
        const ObservedRows observed = observed_rows(self);
        const bool part = observed.stop > 0 && (observed.first > 0 || static_cast<std::size_t>(observed.stop) < rows);
        py::object kept = part ? py::object(slice_rows(arr, py::int_(observed.first), py::int_(observed.stop))) : py::object(arr);
        py::object block_means = global("np").attr("mean")(kept[py::make_tuple(all, clm_index)], py::arg("axis") = 0);
        means = block_means.cast<std::vector<double>>();
    }
    unsigned issues = 0;
    {
        py::gil_scoped_release unlocked;
        means = dt::transform_columns(arr.mutable_data(), rows, cols, columns, *parsed, std::move(means), issues);
    }
    report_float_issues(issues);
    if (dt::uses_means(*parsed)) {
        // The attributes say what the last call used; this call's inverse reads its own means.
        py::object stored = glue::make_f64({static_cast<py::ssize_t>(means.size())}, means.data());
        self.attr("mean_clm") = stored;
        remember_means(self, clm_index, stored);
    }
    return arr;
}

py::object output_data_transformation(Args& a) {
    py::handle self = a.self();
    py::object y = glue::borrow(a["y"]);
    py::object scheme = scheme_in_force(self);
    if (scheme.is_none() || !is_numpy_value(y)) return y;
    const std::optional<dt::Scheme> parsed = scheme_of(scheme);
    if (!parsed) return y;

    py::array_t<double> arr = global("np").attr("array")(y, py::arg("dtype") = "float64", py::arg("order") = "C");
    std::vector<double> target_means;
    if (dt::uses_means(*parsed)) {
        const auto [mean_clm, mean_index] = call_means(self);
        py::object targets = self.attr("target_columns");
        for (py::handle column : targets)
            target_means.push_back(mean_clm[mean_index.attr("index")(column)].cast<double>());
        const auto t = target_means.size();
        if (t > 1 && arr.size() % static_cast<py::ssize_t>(t) != 0)
            glue::raise_reshape_error(arr, py::make_tuple(-1, t), PyExc_ValueError,
                                      "the values do not come in groups of one per target");
    }
    unsigned issues = 0;
    {
        py::gil_scoped_release unlocked;
        dt::inverse_transform_values(arr.mutable_data(), static_cast<std::size_t>(arr.size()), *parsed, target_means,
                                     issues);
    }
    report_float_issues(issues);
    // Whole-array numpy operations on a single value (a numpy scalar or a zero-dimensional array)
    // give a numpy scalar; the vectorized inverse log gives a zero-dimensional array.
    if (arr.ndim() == 0 && *parsed != dt::Scheme::log) return arr[py::tuple()];
    return arr;
}

}  // namespace vtl::mod::zirv_estimators
