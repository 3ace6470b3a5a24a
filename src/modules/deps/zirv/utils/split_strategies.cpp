// Cross-validation folds as explicit lists of (training rows, test rows), ready to pass as `cv`.
//
// Each function imports its splitter when called, so the module loads without scikit-learn.
// Time-based folds split the distinct time values, not the rows, and map each fold back to the
// rows in one pass: rows sharing a time stay on one side and every training time precedes
// every test time.
#include "glue.hpp"
#include "module_globals.hpp"
#include "split_rows.hpp"

#include <algorithm>
#include <cstdint>
#include <string>
#include <limits>
#include <optional>
#include <vector>

namespace vtl::mod::split_strategies {

namespace py = pybind11;

namespace {

namespace sp = vtl::splits;

constexpr const char* kDoc =
    "\n    Args:\n"
    "        n_splits (int): Similar to K in KFold cross validation analysis\n"
    "        X: Pandas dataframe for train\n"
    "        y: list for test\n"
    "        groups (int): asset id or group id for each sample of X\n"
    "\n    Returns:\n"
    "        An cross validatoin object that can be passed to zirv/sklearn pipeline.\n    ";

constexpr int kDefaultSplits = 5;

py::object splitter(const char* name, py::handle n_splits) {
    return py::module_::import("sklearn.model_selection").attr(name)(py::arg("n_splits") = n_splits);
}

py::list get_assets_based_cv(py::handle X, py::handle y, py::handle groups, py::handle n_splits) {
    return py::list(splitter("GroupKFold", n_splits).attr("split")(X, y, groups));
}

py::list get_stratified_kfold_cv(py::handle X, py::handle y, py::handle n_splits) {
    return py::list(splitter("StratifiedKFold", n_splits).attr("split")(X, y));
}

py::array_t<std::int64_t> to_array(const std::vector<std::int64_t>& rows) {
    return py::array_t<std::int64_t>(static_cast<py::ssize_t>(rows.size()), rows.data());
}

py::list to_folds(const std::vector<sp::FoldRows>& folds) {
    py::list out;
    for (const auto& f : folds) out.append(py::make_tuple(to_array(f.train), to_array(f.test)));
    return out;
}

// The four bounds of every fold, in the order train_lo, train_hi, test_lo, test_hi.
using BoundObjects = std::vector<py::object>;

template <typename T>
py::list select_native(const py::array& values, const py::array& bounds, std::optional<T> missing) {
    py::array_t<T, py::array::c_style> v(values), b(bounds);  // a failed copy raises its own error
    const T* bp = b.data();
    std::vector<sp::FoldBounds<T>> folds;
    for (py::ssize_t k = 0; k + 3 < b.size(); k += 4) folds.push_back({bp[k], bp[k + 1], bp[k + 2], bp[k + 3]});
    return to_folds(sp::select_fold_rows<T>(v.data(), static_cast<std::size_t>(v.size()), folds, missing));
}

// numpy kinds whose values are compared natively: integers, floats up to 64 bits, dates and durations
bool native_kind(const py::dtype& dt, bool with_times) {
    const char kind = dt.kind();
    if (kind == 'i' || kind == 'u') return true;
    if (kind == 'f') return dt.itemsize() <= 8;
    return with_times && (kind == 'M' || kind == 'm');
}

// Numbers and numpy times are compared natively; the result is that of numpy's own comparison.
std::optional<py::list> select_numeric(py::handle time_index, const BoundObjects& bound_objects) {
    py::module_ np = glue::numpy();
    const bool series = glue::is_series(time_index);
    if (!series && !glue::is_ndarray(time_index)) return std::nullopt;
    if (series && !py::isinstance(time_index.attr("dtype"), np.attr("dtype"))) return std::nullopt;  // extension dtypes
    py::array values = np.attr("asarray")(time_index);
    if (values.ndim() != 1) return std::nullopt;
    const py::dtype dt = values.dtype();
    if (!native_kind(dt, true)) return std::nullopt;
    py::list bound_list;
    for (const auto& o : bound_objects) bound_list.append(o);
    // the bounds are times of the same data, so they convert to its type exactly
    py::object bounds = np.attr("asarray")(bound_list, dt);
    auto as = [](const py::object& a, const char* type) -> py::array {
        return a.attr("astype")(type, py::arg("copy") = false);
    };
    switch (dt.kind()) {
        case 'f': return select_native<double>(as(values, "float64"), as(bounds, "float64"), std::nullopt);
        case 'i': return select_native<std::int64_t>(as(values, "int64"), as(bounds, "int64"), std::nullopt);
        case 'u': return select_native<std::uint64_t>(as(values, "uint64"), as(bounds, "uint64"), std::nullopt);
        default:
            // NaT is the smallest int64; like numpy, it compares false with everything
            return select_native<std::int64_t>(values.attr("view")("int64"), bounds.attr("view")("int64"),
                                               std::numeric_limits<std::int64_t>::min());
    }
}

// Any other numpy array holds objects: the interpreter's own comparisons, element by element, as
// numpy applies them to an object array.
std::optional<py::list> select_objects(py::handle time_index, const BoundObjects& bounds) {
    if (!glue::is_ndarray(time_index)) return std::nullopt;
    py::array values = glue::borrow<py::array>(time_index);
    if (values.ndim() != 1 || values.dtype().kind() != 'O') return std::nullopt;
    const std::size_t n_folds = bounds.size() / 4;
    std::vector<sp::FoldRows> folds(n_folds);
    const py::list items = values.attr("tolist")();  // an object array's elements, unconverted
    const auto n = static_cast<py::ssize_t>(items.size());
    for (py::ssize_t i = 0; i < n; ++i) {
        py::handle v = items[static_cast<std::size_t>(i)];
        for (std::size_t f = 0; f < n_folds; ++f) {
            const py::object* b = &bounds[4 * f];
            if (glue::compare(v, b[0], Py_GE) && glue::compare(v, b[1], Py_LE)) folds[f].train.push_back(i);
            if (glue::compare(v, b[2], Py_GE) && glue::compare(v, b[3], Py_LE)) folds[f].test.push_back(i);
        }
    }
    return to_folds(folds);
}

// Everything else (data-frame series of objects or extension types): the library's own operators.
py::list select_with_operators(py::handle time_index, const BoundObjects& bounds) {
    py::module_ np = glue::numpy();
    py::object t = glue::borrow(time_index);
    auto where = [&](const py::object& bound, int op) -> py::object {
        return np.attr("where")(glue::rich_compare(t, bound, op))[py::int_(0)];
    };
    auto rows = [&](const py::object& lo, const py::object& hi) -> py::object {
        return np.attr("intersect1d")(where(lo, Py_GE), where(hi, Py_LE));
    };
    py::list out;
    for (std::size_t k = 0; k + 3 < bounds.size(); k += 4)
        out.append(py::make_tuple(rows(bounds[k], bounds[k + 1]), rows(bounds[k + 2], bounds[k + 3])));
    return out;
}

// The distinct times, ascending: numpy.array(list(set(time_index))), sorted. A set keeps every NaN
// (and every NaT) element of an array, since each is unequal to the others, and sorting puts them
// last; numpy's unique finds the rest without boxing every row. Series of dates go through the set,
// where pandas' one NaT object counts once.
py::object sorted_distinct_times(py::handle time_index) {
    py::module_ np = glue::numpy();
    const bool array = glue::is_ndarray(time_index);
    if (array || glue::is_series(time_index)) {
        py::object dtype = time_index.attr("dtype");
        if (py::isinstance(dtype, np.attr("dtype")) && native_kind(glue::borrow<py::dtype>(dtype), array)) {
            py::array values = np.attr("asarray")(time_index);
            if (values.ndim() == 1) {
                const char kind = values.dtype().kind();
                py::object missing = kind == 'f' ? np.attr("isnan")(values)
                                     : (kind == 'M' || kind == 'm') ? np.attr("isnat")(values)
                                                                     : np.attr("zeros")(values.shape(0), "bool");
                py::object present = values[missing.attr("__invert__")()];
                return np.attr("concatenate")(py::make_tuple(np.attr("unique")(present), values[missing]));
            }
        }
    }
    PyObject* distinct = PySet_New(time_index.ptr());
    if (!distinct) throw py::error_already_set();
    py::object times = np.attr("array")(py::list(py::reinterpret_steal<py::object>(distinct)));
    times.attr("sort")();
    return times;
}

// A missing time sorts as the latest one, so a fold bounded by it would select no rows at all; such
// rows are refused by position, as the data frame's index may not say where they are.
void require_present_times(py::handle time_index) {
    py::module_ np = glue::numpy();
    py::object values = glue::borrow(time_index);
    if (!glue::is_series(values) && !glue::is_ndarray(values)) {
        PyObject* items = PySequence_List(values.ptr());
        if (!items) throw py::error_already_set();
        values = np.attr("array")(py::reinterpret_steal<py::object>(items), py::arg("dtype") = "object");
    }
    py::object missing = np.attr("flatnonzero")(np.attr("asarray")(glue::pandas().attr("isna")(values)));
    const auto count = py::len(missing);
    if (count == 0) return;
    constexpr std::size_t kShown = 10;
    std::string positions;
    for (std::size_t i = 0; i < std::min(count, kShown); ++i)
        positions += (i ? ", " : "") + std::string(py::str(missing[py::int_(i)]));
    if (count > kShown) positions += ", ... (" + std::to_string(count) + " in all)";
    glue::raise(PyExc_ValueError, "The 'time_index' argument holds missing times (NaN, NaT or None) at position(s) " +
                                      positions + ": every row needs a time to be placed in a fold. Drop or fill "
                                      "those rows first.");
}

py::list get_time_based_cv(py::handle time_index, py::handle n_splits) {
    py::module_ np = glue::numpy();
    py::object time_series_split = glue::from_import("sklearn.model_selection", "TimeSeriesSplit");

    require_present_times(time_index);
    py::object times = sorted_distinct_times(time_index);

    py::list position_folds = py::list(time_series_split(py::arg("n_splits") = n_splits).attr("split")(times));
    BoundObjects bounds;
    for (py::handle fold : position_folds) {
        for (int part = 0; part < 2; ++part) {
            py::object positions = fold[py::int_(part)];
            bounds.push_back(times[positions.attr("min")()]);
            bounds.push_back(times[positions.attr("max")()]);
        }
    }
    // a plain sequence (a list of times, say) is compared as the array it makes
    py::object values = glue::borrow(time_index);
    if (!glue::is_series(values) && !glue::is_ndarray(values)) values = np.attr("asarray")(values);
    if (auto folds = select_numeric(values, bounds)) return *folds;
    if (auto folds = select_objects(values, bounds)) return *folds;
    return select_with_operators(values, bounds);
}

}  // namespace

}  // namespace vtl::mod::split_strategies

VTL_MODULE(split_strategies, "vornik_ts_libs.deps.zirv.utils.split_strategies", m) {
    using namespace vtl::mod::split_strategies;
    const py::object five = py::int_(kDefaultSplits);
    glue::def(m, "get_assets_based_CV", {"X", "y", "groups", {"n_splits", five}},
              [](glue::Args& a) -> py::object { return get_assets_based_cv(a[0], a[1], a[2], a[3]); }, kDoc);
    glue::def(m, "get_time_based_CV", {"X", "y", "time_index", {"n_splits", five}},
              [](glue::Args& a) -> py::object { return get_time_based_cv(a[2], a[3]); }, kDoc);
    glue::def(m, "get_stratified_KFold_CV", {"X", "y", {"n_splits", five}},
              [](glue::Args& a) -> py::object { return get_stratified_kfold_cv(a[0], a[1], a[2]); }, kDoc);
}
