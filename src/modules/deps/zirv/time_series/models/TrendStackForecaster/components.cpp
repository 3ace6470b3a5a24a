// The trend models, the residual wrappers and the Fourier term estimator, plus the evaluators that
// read a fitted component into its native form.
#include "shared.hpp"

#include <cstring>

namespace vtl::mod::TrendStackForecaster {

namespace {

constexpr const char* kColumnSettings[] = {"time_column", "feature_columns", "target_columns"};

void store(glue::Args& a, std::initializer_list<const char*> names) {
    for (const char* name : names) a.self().attr(name) = a[name];
}

void store_column_settings(glue::Args& a) {
    for (const char* name : kColumnSettings) a.self().attr(name) = a[name];
}

bool exact_type(py::handle obj, py::handle cls) {
    return obj && cls && reinterpret_cast<PyObject*>(Py_TYPE(obj.ptr())) == cls.ptr();
}

std::vector<double> read_vector(py::handle arr) {
    auto a = glue::borrow<py::array_t<double>>(arr);
    std::vector<double> out(static_cast<std::size_t>(a.size()));
    auto view = a.unchecked<1>();
    for (py::ssize_t i = 0; i < a.size(); ++i) out[static_cast<std::size_t>(i)] = view(i);
    return out;
}

bool is_f64_vector(py::handle obj) {
    return glue::is_f64_array(obj) && glue::borrow<py::array>(obj).ndim() == 1;
}

// coef_ and intercept_ of a fitted scikit-learn LinearRegression (exact type, one output).
std::optional<ts::LinearModel> read_linear(py::handle model) {
    if (!exact_type(model, objects().linear_regression)) return std::nullopt;
    py::object coef = py::getattr(model, "coef_", py::none());
    py::object intercept = py::getattr(model, "intercept_", py::none());
    if (!is_f64_vector(coef) || !PyFloat_Check(intercept.ptr())) return std::nullopt;
    ts::LinearModel out;
    out.coef = read_vector(coef);
    out.intercept = intercept.cast<double>();
    return out;
}

// A C-contiguous view (or copy) of a two-dimensional float64 numpy array, nothing otherwise. Other
// element types keep numpy's own arithmetic, which refuses booleans and strings and keeps complex
// parts for the inner model to refuse.
std::optional<glue::F64Array> matrix_f64(py::handle x) {
    if (!glue::is_ndarray(x)) return std::nullopt;
    auto arr = glue::borrow<py::array>(x);
    if (arr.ndim() != 2 || !glue::is_f64_array(arr)) return std::nullopt;
    return glue::as_f64(x);
}

}  // namespace

ModuleObjects& objects() {
    static auto* objs = new ModuleObjects();  // lives until the process ends, with the module
    return *objs;
}

std::vector<double> ravel_f64(py::handle values, std::size_t n, const char* what) {
    glue::F64Array arr = glue::as_f64(values);
    if (static_cast<std::size_t>(arr.size()) != n) {
        glue::raise(PyExc_ValueError, std::string("The ") + what + " returned " + std::to_string(arr.size()) +
                                          " values for " + std::to_string(n) + " rows; one value per row is needed.");
    }
    std::vector<double> out(n);
    if (n) std::memcpy(out.data(), arr.data(), n * sizeof(double));
    return out;
}

// ---------------------------------------------------------------------------------------------
// Evaluators

TrendEval::TrendEval(py::handle model) : model_(glue::borrow(model)) {
    const ModuleObjects& o = objects();
    if (exact_type(model, o.trend_estimator)) {
        auto lin = read_linear(py::getattr(model, "base_model", py::none()));
        if (lin && lin->coef.size() == 1) curve_ = ts::TrendCurve{ts::TrendShape::line, {lin->coef[0], lin->intercept}};
    } else if (exact_type(model, o.poly_estimator)) {
        py::object poly = py::getattr(model, "base_model_", py::none());
        if (exact_type(poly, o.poly1d)) {
            py::object coeffs = poly.attr("coeffs");
            if (is_f64_vector(coeffs)) curve_ = ts::TrendCurve{ts::TrendShape::polynomial, read_vector(coeffs)};
        }
    } else if (exact_type(model, o.mean_estimator)) {
        py::object z = py::getattr(model, "z", py::none());
        if (PyFloat_Check(z.ptr())) curve_ = ts::TrendCurve{ts::TrendShape::constant, {z.cast<double>()}};
    }
}

void TrendEval::operator()(const std::int64_t* t, std::size_t n, double* out) const {
    if (curve_) {
        for (std::size_t i = 0; i < n; ++i) out[i] = ts::evaluate(*curve_, static_cast<double>(t[i]));
        return;
    }
    py::array_t<std::int64_t> times({static_cast<py::ssize_t>(n), py::ssize_t{1}});
    if (n) std::memcpy(times.mutable_data(), t, n * sizeof(std::int64_t));
    std::vector<double> values = ravel_f64(model_.attr("predict")(times), n, "trend model");
    std::copy(values.begin(), values.end(), out);
}

double TrendEval::at(std::int64_t t) const {
    double out = 0.0;
    (*this)(&t, 1, &out);
    return out;
}

ResidualEval::ResidualEval(py::handle model, std::size_t width) : model_(glue::borrow(model)) {
    const ModuleObjects& o = objects();
    std::optional<ts::LinearModel> lin;
    if (exact_type(model, o.linear_regression)) {
        lin = read_linear(model);
    } else if (exact_type(model, o.difference_regressor)) {
        lin = read_linear(py::getattr(model, "model", py::none()));
        if (lin) lin->map = ts::FeatureMap::difference;
    }
    // The row-mean regressor stays on its own predict: its appended mean is a combination of the
    // other features, so its fitted coefficients can be huge and cancel, and only the evaluation it
    // was fitted for gives its predictions.
    // A width the model was not fitted on goes to its own predict, which reports it.
    if (lin && !lin->coef.empty() && ts::input_width(*lin) == width) linear_ = std::move(lin);
}

bool ResidualEval::native_rows(const double* x, std::size_t rows, std::size_t cols) const {
    if (!linear_) return false;
    for (std::size_t i = 0; i < rows; ++i)
        if (!ts::inputs_finite(*linear_, x + i * cols)) return false;
    return true;
}

// Rows the model's own predict would refuse go to it, so that its error reaches the caller; the
// recursions may call this with the interpreter lock released.
void ResidualEval::block(const double* x, std::size_t rows, std::size_t cols, double* out) const {
    if (native_rows(x, rows, cols)) {
        ts::predict_rows(*linear_, x, rows, out);
        return;
    }
    py::gil_scoped_acquire gil;
    py::array_t<double> arr({static_cast<py::ssize_t>(rows), static_cast<py::ssize_t>(cols)});
    if (rows > 0 && cols > 0) std::memcpy(arr.mutable_data(), x, rows * cols * sizeof(double));
    std::vector<double> values = ravel_f64(model_.attr("predict")(arr), rows, "residual model");
    std::copy(values.begin(), values.end(), out);
}

double ResidualEval::row(const double* x, std::size_t cols) const {
    if (native_rows(x, 1, cols)) return ts::predict_row(*linear_, x);
    py::gil_scoped_acquire gil;
    py::array_t<double> arr({py::ssize_t{1}, static_cast<py::ssize_t>(cols)});
    if (cols) std::memcpy(arr.mutable_data(), x, cols * sizeof(double));
    glue::F64Array r = glue::as_f64(model_.attr("predict")(arr));
    if (r.size() < 1) glue::raise(PyExc_ValueError, "The residual model returned no value for a row.");
    return r.data()[0];
}

// ---------------------------------------------------------------------------------------------
// MeanEstimator

py::object mean_init(glue::Args& a) {
    store_column_settings(a);
    return py::none();
}

// z = mean of the signal when it is given, else of x: the trend of a signal is its own mean level.
py::object mean_fit(glue::Args& a) {
    py::module_ np = glue::numpy();
    py::handle source = a["y"].is_none() ? a["x"] : a["y"];
    a.self().attr("z") = np.attr("mean")(np.attr("asarray")(source));
    return glue::self_of(a);
}

py::object mean_predict(glue::Args& a) {
    glue::require_fitted(a.self(), {"z"});
    py::object z = a.self().attr("z");
    return glue::numpy().attr("zeros")(py::len(a["x"])) + z;
}

// ---------------------------------------------------------------------------------------------
// PolyEstimator

py::object poly_init(glue::Args& a) {
    store_column_settings(a);
    store(a, {"degree"});
    return py::none();
}

py::object poly_fit(glue::Args& a) {
    py::module_ np = glue::numpy();
    py::object points = a["x"].attr("flatten")().attr("tolist")();
    py::object coeffs = np.attr("polyfit")(points, a["y"], a.self().attr("degree"));
    a.self().attr("base_model_") = np.attr("poly1d")(coeffs);
    return glue::self_of(a);
}

py::object poly_predict(glue::Args& a) {
    glue::require_fitted(a.self(), {"base_model_"});
    py::object poly = a.self().attr("base_model_");
    return poly(a["x"].attr("flatten")().attr("tolist")());
}

// ---------------------------------------------------------------------------------------------
// TrendEstimator and the residual wrappers: a default regressor is built per instance.

glue::Body trend_init(py::object default_model) {
    return [default_model](glue::Args& a) -> py::object {
        store_column_settings(a);
        py::handle model = a["base_model"];
        a.self().attr("base_model") = model.is(default_model) ? global("LinearRegression")() : glue::borrow(model);
        return py::none();
    };
}

py::object trend_fit(glue::Args& a) {
    a.self().attr("base_model").attr("fit")(a["x"], a["y"]);
    return glue::self_of(a);
}

py::object trend_predict(glue::Args& a) { return a.self().attr("base_model").attr("predict")(a["x"]); }

glue::Body wrapper_init(py::object default_model) {
    return [default_model](glue::Args& a) -> py::object {
        store_column_settings(a);
        py::handle model = a["model"];
        a.self().attr("model") = model.is(default_model) ? global("LinearRegression")() : glue::borrow(model);
        return py::none();
    };
}

namespace {

py::object first_column(py::handle x) {
    return x[py::make_tuple(py::slice(py::none(), py::none(), py::none()), 0)];
}

// Copy of x with column j replaced by x_j - x_(j+1) for every j < c - 1, the last column dropped.
py::object differenced_features(py::handle x) {
    // Indexing first gives non-array inputs the error Python code would raise.
    py::object probe = first_column(x);
    (void)probe;
    std::optional<glue::F64Array> m = matrix_f64(x);
    if (!m) {
        // Other arrays that take [:, j] go through numpy's own operations, and the inner model
        // refuses what it cannot fit.
        py::object copy = x.attr("copy")();
        const auto cols = py::cast<py::ssize_t>(x.attr("shape")[py::int_(1)]);
        const py::slice all{py::none(), py::none(), py::none()};
        for (py::ssize_t j = 1; j < cols; ++j)
            copy[py::make_tuple(all, j - 1)] = copy[py::make_tuple(all, j - 1)] - copy[py::make_tuple(all, j)];
        return copy[py::make_tuple(all, py::slice(py::none(), py::int_(-1), py::none()))];
    }
    const auto rows = m->shape(0), cols = m->shape(1);
    const py::ssize_t kept = cols > 0 ? cols - 1 : 0;
    py::array_t<double> out({rows, kept});
    auto in = m->unchecked<2>();
    auto o = out.mutable_unchecked<2>();
    for (py::ssize_t i = 0; i < rows; ++i)
        for (py::ssize_t j = 0; j < kept; ++j) o(i, j) = in(i, j) - in(i, j + 1);
    return out;
}

// [x, mean of each row] as a new array. The native row sums follow numpy's pairwise order, which numpy
// keeps only when a row's values lie together in memory and fit its buffer (longer rows are summed
// a buffer at a time by some releases); other rows take numpy's own mean.
py::object widened_features(py::handle x) {
    // A row without values is left to numpy too, which warns about its empty mean.
    const bool c_order = glue::is_ndarray(x) && (glue::borrow<py::array>(x).flags() & py::array::c_style);
    std::optional<glue::F64Array> m = c_order ? matrix_f64(x) : std::nullopt;
    if (m && (m->shape(1) == 0 || m->shape(1) > glue::numpy().attr("getbufsize")().cast<py::ssize_t>())) m.reset();
    if (!m) {
        py::module_ np = glue::numpy();
        py::object means = np.attr("mean")(x, py::arg("axis") = 1).attr("reshape")(-1, 1);
        return np.attr("hstack")(py::make_tuple(x, means));
    }
    const auto rows = m->shape(0), cols = m->shape(1);
    py::array_t<double> out({rows, cols + 1});
    auto o = out.mutable_unchecked<2>();
    const double* data = m->data();
    for (py::ssize_t i = 0; i < rows; ++i) {
        const double* row = data + i * cols;
        for (py::ssize_t j = 0; j < cols; ++j) o(i, j) = row[j];
        o(i, cols) = ts::pairwise_sum(row, static_cast<std::size_t>(cols)) / static_cast<double>(cols);
    }
    return out;
}

}  // namespace

// The first column of x shaped for element-by-element arithmetic with `values`: a column vector
// beside a target or forecast of one column per row, which a flat vector would broadcast over into
// a square.
py::object first_column_like(py::handle x, py::handle values) {
    py::object column = first_column(x);
    py::module_ np = glue::numpy();
    if (glue::equals(np.attr("ndim")(values), py::int_(2)) && glue::equals(np.attr("ndim")(column), py::int_(1)))
        column = column.attr("reshape")(-1, 1);
    return column;
}

py::object difference_fit(glue::Args& a) {
    py::object target = a["y"] - first_column_like(a["x"], a["y"]);
    a.self().attr("model").attr("fit")(differenced_features(a["x"]), target);
    return glue::self_of(a);
}

py::object difference_predict(glue::Args& a) {
    py::object inner = a.self().attr("model").attr("predict")(differenced_features(a["x"]));
    return inner + first_column_like(a["x"], inner);
}

py::object row_mean_fit(glue::Args& a) {
    a.self().attr("model").attr("fit")(widened_features(a["x"]), a["y"]);
    return glue::self_of(a);
}

py::object row_mean_predict(glue::Args& a) {
    return a.self().attr("model").attr("predict")(widened_features(a["x"]));
}

// ---------------------------------------------------------------------------------------------
// FourierTermEstimator

py::object fourier_init(glue::Args& a) {
    store(a, {"period"});
    store_column_settings(a);
    store(a, {"terms"});
    return py::none();
}

py::object fourier_fit(glue::Args& a) {
    py::handle self = a.self();
    py::module_ np = glue::numpy();
    if (glue::compare(self.attr("terms"), self.attr("period"), Py_GT)) self.attr("terms") = self.attr("period");
    py::object frequencies = (np.attr("arange")(self.attr("terms")) + py::int_(1)) / self.attr("period");
    self.attr("p_") = np.attr("asarray")(frequencies, py::arg("dtype") = np.attr("float64"));
    self.attr("total_dims_") = py::int_(2) * py::len(self.attr("p_"));
    self.attr("feature_names_") = self.attr("_get_feature_names")();
    return glue::self_of(a);
}

py::object fourier_feature_names(glue::Args& a) {
    py::handle self = a.self();
    const auto total = self.attr("total_dims_").cast<long long>();
    const std::string period = py::str(self.attr("period"));
    py::list names;
    for (long long i = 0; i < total; ++i)
        names.append(py::str("Four_" + std::string(i % 2 == 0 ? "S" : "C") + period + "-" + std::to_string(i / 2)));
    return names;
}

py::object fourier_predict(glue::Args& a) {
    py::module_ np = glue::numpy();
    py::handle x = a["x"];
    py::list columns;
    const py::object two_pi = py::float_(3.141592653589793) * py::int_(2);
    for (py::handle f : a.self().attr("p_")) {
        py::object angle = two_pi * f * x;
        columns.append(np.attr("sin")(angle));
        columns.append(np.attr("cos")(angle));
    }
    return np.attr("asarray")(columns).attr("T");
}

}  // namespace vtl::mod::TrendStackForecaster
