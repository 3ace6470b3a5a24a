// A small estimator built with the shared class machinery, so the test suite can check what every
// estimator relies on: clone, get_params/set_params, repr, pickling, joblib workers, Python
// subclasses with super(), and signatures with object defaults; and the checked reader of plain-data
// pickle files on its own.
#include "glue.hpp"
#include "plain_pickle.hpp"
#include "statements.hpp"

#include <stdexcept>

namespace {

namespace py = pybind11;

py::object demo_init(glue::Args& a) {
    py::handle self = a.self();
    for (const char* name : {"alpha", "columns", "base_model", "verbose"}) self.attr(name) = a[name];
    return py::none();
}

// mean_ = column means of X scaled by alpha, computed natively.
py::object demo_fit(glue::Args& a) {
    py::handle self = a.self();
    glue::F64Array X = glue::as_f64(a["X"]);
    if (X.ndim() != 2) glue::raise(PyExc_ValueError, "X must be two-dimensional. Got " + std::to_string(X.ndim()) + " dimension(s) instead.");
    const double alpha = self.attr("alpha").cast<double>();
    const auto rows = X.shape(0), cols = X.shape(1);
    std::vector<double> means(static_cast<std::size_t>(cols), 0.0);
    auto x = X.unchecked<2>();
    for (py::ssize_t i = 0; i < rows; ++i)
        for (py::ssize_t j = 0; j < cols; ++j) means[static_cast<std::size_t>(j)] += x(i, j);
    for (double& v : means) v = rows ? alpha * v / static_cast<double>(rows) : 0.0;
    self.attr("mean_") = glue::make_f64({cols}, means.data());
    glue::logger("vornik_ts_libs._testing.glue_demo").attr("info")("fitted on %d rows", rows);
    return glue::self_of(a);
}

py::object demo_predict(glue::Args& a) {
    py::handle self = a.self();
    if (!py::hasattr(self, "mean_")) glue::raise(PyExc_AttributeError, "'DemoEstimator' object has no attribute 'mean_'");
    glue::F64Array X = glue::as_f64(a["X"]);
    glue::F64Array mean = glue::as_f64(self.attr("mean_"));
    const auto rows = X.shape(0);
    std::vector<double> out(static_cast<std::size_t>(rows), mean.at(0));
    return glue::make_f64({rows}, out.data());
}

// Returns the values each scaled by alpha; the default list is one object shared by every call.
py::object demo_scale(glue::Args& a) {
    py::list out;
    const double alpha = a.self().attr("alpha").cast<double>();
    for (py::handle v : a["values"]) out.append(py::float_(alpha * v.cast<double>()));
    return out;
}

py::object demo_describe(glue::Args& a) {
    glue::check_assert(a["n"].cast<long>() >= 0, "n must not be negative");
    if (a["n"].cast<long>() > 100) glue::warn(PyExc_UserWarning, "large n", 1);
    return py::str("{} {}").format(a.self().attr("alpha"), a.varkw());
}

py::object demo_make(glue::Args& a) { return a[0](py::arg("alpha") = a["alpha"]); }

// Hands its bound arguments back in parameter order, so tests can compare binding with Python's.
py::object bound_arguments(glue::Args& a, std::initializer_list<const char*> names) {
    py::list out;
    for (const char* name : names) out.append(a[name]);
    return py::tuple(out);
}

// How a demo block ends: normally, with a Python error, or with a C++ exception.
py::object end_block(py::handle how) {
    if (glue::equals(how, "python")) glue::raise(PyExc_ValueError, "python error in the block");
    if (glue::equals(how, "native")) throw std::out_of_range("native error in the block");
    if (!glue::equals(how, "return")) return glue::borrow(how)();
    return py::str("block result");
}

// The value of `compute()` from its first call, shared by every later call of this function.
glue::Once<py::object> first_value;

}  // namespace

VTL_MODULE(glue_demo, "vornik_ts_libs._testing.glue_demo", m) {
    glue::import_serially({"sklearn.base", "sklearn.linear_model"});
    py::object BaseEstimator = py::module_::import("sklearn.base").attr("BaseEstimator");
    py::object LinearRegression = py::module_::import("sklearn.linear_model").attr("LinearRegression");

    glue::ClassDef def;
    def.name = "DemoEstimator";
    def.bases = py::make_tuple(BaseEstimator);
    def.doc = "Mean estimator used to exercise the shared class machinery.";
    def.methods = {
        glue::method("__init__",
                     {"self", {"alpha", py::float_(1.0)}, {"columns", py::list(py::make_tuple(0))},
                      {"base_model", LinearRegression()}, glue::kwonly("verbose", py::bool_(false))},
                     demo_init),
        glue::method("fit", {"self", "X", {"y", py::none()}}, demo_fit, "Fit the column means."),
        glue::method("predict", {"self", "X"}, demo_predict),
        glue::method("scale", {"self", {"values", py::list(py::make_tuple(1, 2))}}, demo_scale),
        glue::method("describe", {"self", {"n", py::int_(0)}, glue::var_kwargs()}, demo_describe),
        glue::classmethod("make", {"cls", {"alpha", py::float_(2.0)}}, demo_make),
        glue::property("alpha_squared", [](glue::Args& a) -> py::object {
            const double v = a.self().attr("alpha").cast<double>();
            return py::float_(v * v);
        }),
    };
    glue::make_class(m, std::move(def));

    glue::def(m, "every_kind",
              {"a", {"b", py::int_(2)}, glue::var_args(), glue::kwonly("c"), glue::kwonly("d", py::int_(4)),
               glue::var_kwargs()},
              [](glue::Args& a) { return bound_arguments(a, {"a", "b", "args", "c", "d", "kwargs"}); });
    glue::def(m, "with_block", {"cm", "how"}, [](glue::Args& a) {
        return glue::with_context(a["cm"], [&](py::handle) { return end_block(a["how"]); });
    });
    glue::def(m, "except_exception", {"how"}, [](glue::Args& a) {
        return glue::except_exception([&] { return end_block(a["how"]); }, [](py::error_already_set& e) {
            return py::object(py::make_tuple("caught", e.value()));
        });
    });
    // The handler that takes Python errors only: a C++ exception leaves the block untouched.
    glue::def(m, "except_python_exception", {"how"}, [](glue::Args& a) -> py::object {
        try {
            return end_block(a["how"]);
        } catch (py::error_already_set& e) {
            if (!glue::is_exception(e)) throw;
            return py::make_tuple("caught", e.value());
        }
    });
    // `raise RuntimeError(...) from error` or, without the explicit cause, a plain raise in the
    // handler of the block's error.
    glue::def(m, "raise_in_handler", {"how", "explicit_cause"}, [](glue::Args& a) -> py::object {
        try {
            end_block(a["how"]);
        } catch (...) {
            py::error_already_set error = glue::current_error();
            if (glue::truthy(a["explicit_cause"])) glue::raise_from(PyExc_RuntimeError, "raised in the handler", error);
            glue::raise_in_handler(glue::borrow(PyExc_RuntimeError)("raised in the handler"), error);
        }
        return py::none();
    });
    glue::def(m, "computed_once", {"compute"}, [](glue::Args& a) {
        return first_value.get([&] { return glue::borrow(a["compute"])(); });
    });
    glue::def(m, "keyword_only",
              {"a", glue::kwonly("b"), glue::kwonly("c", py::int_(3))},
              [](glue::Args& a) { return bound_arguments(a, {"a", "b", "c"}); });
    // The checked reader of plain-data pickle files, admitting the plain data globals only.
    glue::def(m, "load_plain_data", {"path"}, [](glue::Args& a) {
        return glue::load_plain_data_file(a["path"], glue::data_pickle_globals(), "the file " + std::string(py::repr(a["path"])));
    });
}
