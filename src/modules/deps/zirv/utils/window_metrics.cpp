// Window-tolerant metrics of an alarm sequence against a failure sequence.
//
// An event is an element that compares equal to 1. Sequences of plain numbers (lists, tuples,
// numeric numpy arrays and series) are read natively; anything else is walked with the
// interpreter's own iteration and comparison, so odd inputs fail exactly as Python code would.
#include "glue.hpp"
#include "window_metrics.hpp"

#include <cmath>
#include <complex>
#include <cstring>
#include <limits>

namespace vtl::mod::window_metrics {

namespace py = pybind11;

namespace {

namespace wm = vtl::window_metrics;
using wm::Interval;
using wm::Intervals;
using wm::Steps;

// Window arithmetic beyond this magnitude clips the same way, so huge windows are clamped to it.
constexpr std::int64_t kWindowClamp = std::int64_t{1} << 40;

std::int64_t clamp_to_i64(PyObject* index_value) {
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(index_value, &overflow);
    if (overflow > 0) return kWindowClamp;
    if (overflow < 0) return -kWindowClamp;
    if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
    return std::clamp<std::int64_t>(v, -kWindowClamp, kWindowClamp);
}

// ---------------------------------------------------------------------------------------------
// Event extraction

// `value == 1` as numpy compares an element of each type with the integer 1.
template <typename T>
bool equals_one(T value) {
    return value == static_cast<T>(1);
}
template <typename T>
bool equals_one(std::complex<T> value) {
    return value.real() == static_cast<T>(1) && value.imag() == static_cast<T>(0);
}
// numpy shows any non-zero byte of a boolean array as True, and True == 1.
struct BoolByte {
    std::uint8_t byte;
};
template <>
bool equals_one(BoolByte value) {
    return value.byte != 0;
}

template <typename T>
void scan_buffer(const char* data, py::ssize_t n, py::ssize_t stride, Steps& out) {
    if (stride == static_cast<py::ssize_t>(sizeof(T))) {
        // Events are sparse: blocks are tested with a branch-free (vectorisable) any-of first.
        constexpr py::ssize_t kBlock = 16;
        const T* values = reinterpret_cast<const T*>(data);
        py::ssize_t i = 0;
        for (; i + kBlock <= n; i += kBlock) {
            bool any = false;
            for (py::ssize_t k = 0; k < kBlock; ++k) any |= equals_one(values[i + k]);
            if (!any) continue;
            // Branch-free compaction: every position is written, only events advance the count.
            std::size_t count = out.size();
            out.resize(count + kBlock);
            for (py::ssize_t k = 0; k < kBlock; ++k) {
                out[count] = i + k;
                count += equals_one(values[i + k]);
            }
            out.resize(count);
        }
        for (; i < n; ++i)
            if (equals_one(values[i])) out.push_back(i);
        return;
    }
    for (py::ssize_t i = 0; i < n; ++i) {
        T value;
        std::memcpy(&value, data + i * stride, sizeof(T));
        if (equals_one(value)) out.push_back(i);
    }
}

// Reads a 1-D numeric array natively; false when the array needs the generic walk. Numeric types
// without a native reading here (half floats, the other byte order) are cast once by numpy to one
// that has it, which keeps every value and so every comparison with 1.
bool scan_array(const py::array& arr, Steps& out) {
    if (arr.ndim() != 1) return false;
    py::dtype dt = arr.dtype();
    const char kind = dt.kind();
    if (std::strchr("biufc", kind) == nullptr) return false;
    if (!dt.attr("isnative").cast<bool>()) {
        py::array native = arr.attr("astype")(dt.attr("newbyteorder")("="));
        return scan_array(native, out);
    }
    const auto size = dt.itemsize();
    if (kind == 'f' && size == 2) {
        py::array widened = arr.attr("astype")(glue::numpy().attr("float32"));
        return scan_array(widened, out);
    }
    const char* data = static_cast<const char*>(arr.data());
    const py::ssize_t n = arr.shape(0);
    const py::ssize_t stride = arr.strides(0);
    switch (kind) {
        case 'b': scan_buffer<BoolByte>(data, n, stride, out); return true;
        case 'i':
            if (size == 1) scan_buffer<std::int8_t>(data, n, stride, out);
            else if (size == 2) scan_buffer<std::int16_t>(data, n, stride, out);
            else if (size == 4) scan_buffer<std::int32_t>(data, n, stride, out);
            else if (size == 8) scan_buffer<std::int64_t>(data, n, stride, out);
            else return false;
            return true;
        case 'u':
            if (size == 1) scan_buffer<std::uint8_t>(data, n, stride, out);
            else if (size == 2) scan_buffer<std::uint16_t>(data, n, stride, out);
            else if (size == 4) scan_buffer<std::uint32_t>(data, n, stride, out);
            else if (size == 8) scan_buffer<std::uint64_t>(data, n, stride, out);
            else return false;
            return true;
        case 'f':
            if (size == 4) scan_buffer<float>(data, n, stride, out);
            else if (size == 8) scan_buffer<double>(data, n, stride, out);
            else if (size == sizeof(long double)) scan_buffer<long double>(data, n, stride, out);
            else return false;
            return true;
        case 'c':
            if (size == 8) scan_buffer<std::complex<float>>(data, n, stride, out);
            else if (size == 16) scan_buffer<std::complex<double>>(data, n, stride, out);
            else return false;
            return true;
        default: return false;
    }
}

// A pandas series read natively: numpy-typed values as they are; a nullable numeric series (Int64,
// Float64, boolean) with no missing value through one cast to its numpy type. A missing value is
// left to the walk, whose truth test of `NA == 1` raises as Python code would.
bool scan_series(py::handle seq, Steps& out) {
    py::object dtype = seq.attr("dtype");
    py::object values;
    if (py::isinstance(dtype, glue::numpy().attr("dtype"))) {
        values = seq.attr("to_numpy")();
    } else if (py::hasattr(dtype, "numpy_dtype") && py::hasattr(seq, "hasnans") && !glue::truthy(seq.attr("hasnans"))) {
        values = seq.attr("to_numpy")(py::arg("dtype") = dtype.attr("numpy_dtype"));
    } else {
        return false;
    }
    if (!py::isinstance<py::array>(values)) return false;
    return scan_array(glue::borrow<py::array>(values), out);
}

// Answers `item == 1` for the exact builtin number types without calling into the interpreter;
// -1 means the generic comparison is needed.
int builtin_is_one(PyObject* item, PyObject* one, PyObject* zero) {
    // CPython hands out one cached object for every small int, so 0/1 data is mostly identity tests
    if (item == one) return 1;
    if (item == zero) return 0;
    PyTypeObject* type = Py_TYPE(item);
    if (type == &PyLong_Type) {
        // CPython 3.11 layout: a value of 1 has one positive digit equal to 1
        return Py_SIZE(item) == 1 && reinterpret_cast<PyLongObject*>(item)->ob_digit[0] == 1;
    }
    if (type == &PyBool_Type) return item == Py_True;
    if (type == &PyFloat_Type) return PyFloat_AS_DOUBLE(item) == 1.0;
    return -1;
}

// `item == 1`, tested for truth, as the interpreter evaluates it.
bool is_event(PyObject* item, PyObject* one, PyObject* zero) {
    const int fast = builtin_is_one(item, one, zero);
    if (fast >= 0) return fast == 1;
    py::object keep = glue::borrow(item);  // __eq__ may drop the container's reference
    return glue::compare(keep, one, Py_EQ);
}

Steps extract_events(py::handle seq) {
    Steps out;
    PyObject* obj = seq.ptr();
    py::object one = py::reinterpret_steal<py::object>(PyLong_FromLong(1));
    py::object zero = py::reinterpret_steal<py::object>(PyLong_FromLong(0));
    if (PyList_CheckExact(obj)) {
        // Cached 0 and 1 objects are settled by identity in a tight loop; anything else takes the full
        // test, after which the size and item array are re-read, as a for loop does, in case an
        // element's __eq__ edited the list.
        PyObject* const one_ptr = one.ptr();
        PyObject* const zero_ptr = zero.ptr();
        Py_ssize_t i = 0;
        while (i < PyList_GET_SIZE(obj)) {
            PyObject** items = reinterpret_cast<PyListObject*>(obj)->ob_item;
            const Py_ssize_t n = PyList_GET_SIZE(obj);
            for (; i < n; ++i) {
                PyObject* item = items[i];
                if (item == zero_ptr) continue;
                if (item == one_ptr) {
                    out.push_back(i);
                    continue;
                }
                break;
            }
            if (i >= n) break;
            if (is_event(PyList_GET_ITEM(obj, i), one_ptr, zero_ptr)) out.push_back(i);
            ++i;
        }
        return out;
    }
    if (PyTuple_CheckExact(obj)) {
        const Py_ssize_t n = PyTuple_GET_SIZE(obj);
        for (Py_ssize_t i = 0; i < n; ++i)
            if (is_event(PyTuple_GET_ITEM(obj, i), one.ptr(), zero.ptr())) out.push_back(i);
        return out;
    }
    // Only the exact types are read natively: a subclass (a masked array, say) may iterate differently.
    if (Py_TYPE(obj) == py::detail::npy_api::get().PyArray_Type_ &&
        scan_array(glue::borrow<py::array>(seq), out))
        return out;
    if (glue::is_series(seq) && py::type::handle_of(seq).is(glue::pandas().attr("Series"))) {
        if (scan_series(seq, out)) return out;
        out.clear();
    }
    PyObject* it = PyObject_GetIter(obj);
    if (!it) throw py::error_already_set();
    py::object iter = py::reinterpret_steal<py::object>(it);
    std::int64_t pos = 0;
    while (PyObject* raw = PyIter_Next(it)) {
        py::object item = py::reinterpret_steal<py::object>(raw);
        if (is_event(raw, one.ptr(), zero.ptr())) out.push_back(pos);
        ++pos;
    }
    if (PyErr_Occurred()) throw py::error_already_set();
    return out;
}

// len(seq), taken only when a window first needs it.
class LazyLength {
public:
    explicit LazyLength(py::handle seq) : seq_(seq) {}
    std::int64_t get() {
        if (value_ < 0) {
            const Py_ssize_t n = PyObject_Length(seq_.ptr());
            if (n < 0) throw py::error_already_set();
            value_ = n;
        }
        return value_;
    }

private:
    py::handle seq_;
    std::int64_t value_ = -1;
};

// ---------------------------------------------------------------------------------------------
// Window bounds
//
// An integer window is clipped in native arithmetic. Any other window object goes through the
// interpreter's arithmetic, max/min and range() index conversion in the order a Python expression
// evaluates them (both bounds, the length included, before range() converts either), so a bound that
// is not an integer fails with range()'s own TypeError, and only where it is not replaced by a clip.
class Window {
public:
    explicit Window(py::handle w) : obj_(glue::borrow(w)) {
        // Subclasses may redefine the arithmetic; numpy's own integer types are static types.
        PyTypeObject* type = Py_TYPE(w.ptr());
        native_ = PyLong_CheckExact(w.ptr()) || PyBool_Check(w.ptr()) ||
                  (!(type->tp_flags & Py_TPFLAGS_HEAPTYPE) && py::isinstance(w, glue::numpy().attr("integer")));
        if (native_) {
            py::object index = py::reinterpret_steal<py::object>(PyNumber_Index(w.ptr()));
            if (!index) throw py::error_already_set();
            w_ = clamp_to_i64(index.ptr());
        }
    }

    // Failure window of g: range(max(g - w, 0), g + 1)
    Interval failure(std::int64_t g) const {
        if (native_) return {std::max<std::int64_t>(g - w_, 0), g};
        return {to_index(lower(g)), g};
    }
    // Backward window of alarm p: range(max(p - w, 0), p + 1)
    Interval backward(std::int64_t p) const { return failure(p); }
    // Alarm (forward) window of p: range(p, min(p + w + 1, len))
    Interval alarm(std::int64_t p, LazyLength& len) const {
        if (native_) return {p, std::min<std::int64_t>(p + w_ + 1, len.get()) - 1};
        return {p, to_index(upper(p, len)) - 1};
    }
    // Detection window of g: range(max(g - w, 0), min(g + w + 1, len))
    Interval detection(std::int64_t g, LazyLength& len) const {
        if (native_) return {std::max<std::int64_t>(g - w_, 0), std::min<std::int64_t>(g + w_ + 1, len.get()) - 1};
        py::object lo = lower(g);
        py::object hi = upper(g, len);
        const std::int64_t start = to_index(lo);
        return {start, to_index(hi) - 1};
    }

private:
    // max(s - w, 0): keeps s - w unless 0 > s - w
    py::object lower(std::int64_t s) const {
        py::object t = py::int_(s) - obj_;
        py::object zero = py::int_(0);
        return glue::compare(zero, t, Py_GT) ? zero : t;
    }
    // min(s + w + 1, len): keeps s + w + 1 unless len < s + w + 1; the length is taken after the sum
    py::object upper(std::int64_t s, LazyLength& len) const {
        py::object t = (py::int_(s) + obj_) + py::int_(1);
        py::object n = py::int_(len.get());
        return glue::compare(n, t, Py_LT) ? n : t;
    }
    static std::int64_t to_index(const py::object& v) {
        py::object index = py::reinterpret_steal<py::object>(PyNumber_Index(v.ptr()));
        if (!index) throw py::error_already_set();
        return clamp_to_i64(index.ptr());
    }

    py::object obj_;
    bool native_ = false;
    std::int64_t w_ = 0;
};

Intervals failure_windows(const Steps& failures, const Window& w) {
    Intervals out;
    out.reserve(failures.size());
    for (const std::int64_t g : failures) out.push_back(w.failure(g));
    return out;
}

Intervals alarm_windows(const Steps& alarms, const Window& w, LazyLength& predicted_len) {
    Intervals out;
    out.reserve(alarms.size());
    for (const std::int64_t p : alarms) out.push_back(w.alarm(p, predicted_len));
    return out;
}

// ---------------------------------------------------------------------------------------------
// The seven functions

py::object nan_object() { return glue::numpy().attr("nan"); }

py::object window_accuracy(py::handle predicted, py::handle ground_truth, py::handle window) {
    const Steps alarms = extract_events(predicted);
    const Steps failures = extract_events(ground_truth);
    const Window w(window);
    LazyLength predicted_len(predicted);
    const Intervals covered_failures = wm::merge_intervals(failure_windows(failures, w));
    const Intervals covered_alarms = wm::merge_intervals(alarm_windows(alarms, w, predicted_len));
    const std::int64_t shared = wm::count_shared_steps(covered_failures, covered_alarms);
    const std::int64_t either = wm::count_steps(covered_failures) + wm::count_steps(covered_alarms) - shared;
    if (either == 0) return nan_object();
    return py::float_(static_cast<double>(shared) * 1.0 / static_cast<double>(either));
}

py::object window_precision(py::handle predicted, py::handle ground_truth, py::handle window) {
    const Steps alarms = extract_events(predicted);
    if (alarms.empty()) return nan_object();
    const Steps failures = extract_events(ground_truth);
    const Window w(window);
    const Intervals covered_failures = wm::merge_intervals(failure_windows(failures, w));
    const std::int64_t hits = wm::count_covered(alarms, covered_failures);
    return py::float_(static_cast<double>(hits) / static_cast<double>(alarms.size()));
}

py::object window_recall(py::handle predicted, py::handle ground_truth, py::handle window) {
    const Steps alarms = extract_events(predicted);
    const Steps failures = extract_events(ground_truth);
    if (failures.empty()) return nan_object();
    const Window w(window);
    LazyLength predicted_len(predicted);
    const Intervals covered_alarms = wm::merge_intervals(alarm_windows(alarms, w, predicted_len));
    const std::int64_t hits = wm::count_covered(failures, covered_alarms);
    return py::float_(static_cast<double>(hits) / static_cast<double>(failures.size()));
}

py::object window_f1(py::handle predicted, py::handle ground_truth, py::handle window) {
    const double precision = window_precision(predicted, ground_truth, window).cast<double>();
    const double recall = window_recall(predicted, ground_truth, window).cast<double>();
    if (precision + recall > 0) return py::float_(2.0 * (precision * recall) / (precision + recall));
    if (precision + recall == 0 || precision == 0 || recall == 0) return py::int_(0);
    return nan_object();
}

Steps missed_failures(py::handle predicted, py::handle ground_truth, py::handle window) {
    const Steps alarms = extract_events(predicted);
    const Steps failures = extract_events(ground_truth);
    const Window w(window);
    LazyLength truth_len(ground_truth);
    Intervals detection;
    detection.reserve(failures.size());
    for (const std::int64_t g : failures) detection.push_back(w.detection(g, truth_len));
    return wm::find_missed_failures(failures, detection, alarms);
}

std::vector<double> change_point_weights(py::handle predicted, py::handle ground_truth, py::handle window) {
    const Steps alarms = extract_events(predicted);
    const Steps failures = extract_events(ground_truth);
    const Window w(window);
    LazyLength predicted_len(predicted);
    const Intervals per_failure = failure_windows(failures, w);
    const Intervals forward = alarm_windows(alarms, w, predicted_len);
    Intervals backward;
    backward.reserve(alarms.size());
    for (const std::int64_t p : alarms) backward.push_back(w.backward(p));
    return wm::change_point_weights(alarms, failures, per_failure, forward, backward);
}

py::list to_list(const Steps& steps) {
    py::list out(steps.size());
    for (std::size_t i = 0; i < steps.size(); ++i) out[i] = py::int_(steps[i]);
    return out;
}

py::list weights_to_list(const std::vector<double>& weights) {
    py::object nan = nan_object();
    py::list out(weights.size());
    for (std::size_t i = 0; i < weights.size(); ++i) {
        if (std::isnan(weights[i])) out[i] = nan;
        else out[i] = py::float_(weights[i]);
    }
    return out;
}

py::object anomaly_score(py::handle predicted, py::handle ground_truth, py::handle window, py::handle importance) {
    const std::vector<double> weights = change_point_weights(predicted, ground_truth, window);
    const Steps missed = missed_failures(predicted, ground_truth, window);
    py::module_ np = glue::numpy();
    // numpy's own nansum keeps the sum bit-identical to summing the weight list in Python code.
    py::object total = np.attr("nansum")(glue::make_f64({static_cast<py::ssize_t>(weights.size())}, weights.data()));
    py::object penalty = py::int_(-static_cast<std::int64_t>(missed.size())) * glue::borrow(importance);
    return total + penalty;
}

constexpr const char* kArgsDoc =
    "\n    Args:\n"
    "        predicted : list of prediction\n"
    "        ground_truth : list of ground truth\n"
    "        window : the length of window for testing\n";

std::string metric_doc(const char* title) { return std::string(title) + kArgsDoc; }

}  // namespace

}  // namespace vtl::mod::window_metrics

VTL_MODULE(window_metrics, "vornik_ts_libs.deps.zirv.utils.window_metrics", m) {
    using namespace vtl::mod::window_metrics;
    glue::require_builtins({"range", "enumerate", "min"});
    glue::import_serially({"numpy"});
    m.attr("math") = py::module_::import("math");
    m.attr("np") = py::module_::import("numpy");

    const glue::Params three{"predicted", "ground_truth", "window"};
    static const std::string accuracy_doc = metric_doc("Get the Accuracy :");
    static const std::string precision_doc = metric_doc("Get the Precision :");
    static const std::string recall_doc = metric_doc("Get the Recall :");
    static const std::string f1_doc = metric_doc("Get the f1 score :");
    static const std::string score_doc =
        metric_doc("Get the Anomaly Score :") + "        false_negative_importance : as name suggests, value between 0-1\n";

    glue::def(m, "get_window_accuracy", three,
              [](glue::Args& a) { return window_accuracy(a[0], a[1], a[2]); }, accuracy_doc.c_str());
    glue::def(m, "get_window_precision", three,
              [](glue::Args& a) { return window_precision(a[0], a[1], a[2]); }, precision_doc.c_str());
    glue::def(m, "get_window_recall", three,
              [](glue::Args& a) { return window_recall(a[0], a[1], a[2]); }, recall_doc.c_str());
    glue::def(m, "get_window_f1_score", three,
              [](glue::Args& a) { return window_f1(a[0], a[1], a[2]); }, f1_doc.c_str());
    glue::def(m, "get_missed_failures", three,
              [](glue::Args& a) -> py::object { return to_list(missed_failures(a[0], a[1], a[2])); },
              "Internal Helper function to get the failures that are missed");
    glue::def(m, "get_change_point_weight", three,
              [](glue::Args& a) -> py::object { return weights_to_list(change_point_weights(a[0], a[1], a[2])); },
              "Internal Helper function to detect the weight");
    glue::def(m, "anomaly_score",
              {"predicted", "ground_truth", "window", {"false_negative_importance", py::float_(0.1)}},
              [](glue::Args& a) { return anomaly_score(a[0], a[1], a[2], a[3]); }, score_doc.c_str());
}
