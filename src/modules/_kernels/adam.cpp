// vornik_ts_libs._kernels.adam: the dense autoencoder's optimiser step, in place.
#include "glue.hpp"
#include "adam.hpp"

#include <string>

namespace vtl::mod::adam {

namespace py = pybind11;

namespace {

// A float64 C-contiguous writable array of `n` values, or a clear error naming `name`.
double* writable(py::handle obj, const char* name, py::ssize_t n) {
    // Anything that is not already a float64 array is refused, never converted: a converted copy
    // would take the update and the caller's own array would stay unchanged.
    if (!py::isinstance<py::array_t<double>>(obj))
        glue::raise(PyExc_TypeError, std::string("The '") + name + "' argument must be a float64 numpy array.");
    auto arr = glue::borrow<py::array>(obj);
    // The kernel gets a bare pointer and a count, with no strides, so the values must lie side by
    // side. A view such as a[::2] is refused here.
    if (arr.dtype().kind() != 'f' || arr.itemsize() != 8 || !(arr.flags() & py::array::c_style) || !arr.writeable())
        glue::raise(PyExc_ValueError, std::string("The '") + name +
                                          "' argument must be a writable C-contiguous float64 array. Got dtype " +
                                          std::string(py::str(arr.dtype())) + " instead.");
    // Only the total count is compared, not the shape: a (2, 3) param goes with an m of shape
    // (6,).
    if (arr.size() != n)
        glue::raise(PyExc_ValueError, std::string("The '") + name + "' argument must hold as many values as 'param' (" +
                                          std::to_string(n) + "). Got " + std::to_string(arr.size()) + " instead.");
    return static_cast<double*>(arr.mutable_data());
}

// Every argument is checked and converted before the kernel runs, so a bad one raises while param,
// m and v still hold their old values.
py::object update_params(glue::Args& a) {
    py::handle param_obj = a["param"];
    // The size is read from param before writable() has checked it, so a non-array has to be
    // turned away first.
    if (!py::isinstance<py::array>(param_obj))
        glue::raise(PyExc_TypeError, "The 'param' argument must be a float64 numpy array.");
    const py::ssize_t n = glue::borrow<py::array>(param_obj).size();
    double* param = writable(param_obj, "param", n);
    const double* grad = writable(a["grad"], "grad", n);
    double* m = writable(a["m"], "m", n);
    double* v = writable(a["v"], "v", n);
    auto number = [&a](const char* name) { return glue::number_argument(a[name], name); };
    // The values fill Step by position, so their order here must follow its fields. Braces
    // evaluate left to right, so with several bad numbers the error is about the first.
    vtl::adam::Step step{number("rate"), number("beta_1"), number("beta_2"), number("epsilon"), number("alpha"), number("batch")};
    const bool weights = glue::truthy(a["weights_gradient"]);
    {
        // The kernel needs only raw pointers and plain numbers by now. The inner scope takes the
        // lock back before py::none() touches a Python object.
        py::gil_scoped_release nogil;
        vtl::adam::update_params(param, grad, m, v, static_cast<std::size_t>(n), step, weights);
    }
    return py::none();
}

}  // namespace

}  // namespace vtl::mod::adam

VTL_MODULE(adam, "vornik_ts_libs._kernels.adam", m) {
    using namespace vtl::mod::adam;
    // With the defaults alpha = 0 and batch = 1, finishing the gradient leaves its value as it
    // was. With grad 2, param 10, alpha 0.1 and batch 4 it becomes (2 + 1) / 4 = 0.75.
    glue::def(m, "update_params",
              {"param", "grad", "m", "v", "rate", "beta_1", "beta_2", "epsilon", {"alpha", py::float_(0.0)},
               {"batch", py::float_(1.0)}, {"weights_gradient", py::bool_(false)}},
              update_params,
              "One adam step on `param` in place, with its moment estimates `m` and `v` (all float64,\n"
              "C-contiguous, of one size).\n\n"
              "With `weights_gradient` the gradient is first finished as (grad + alpha * param) / batch.\n"
              "Then m = beta_1 * m + (1 - beta_1) * g, v = beta_2 * v + (1 - beta_2) * g**2 and\n"
              "param += -rate * m / (sqrt(v) + epsilon), each value rounded as the numpy expressions of\n"
              "scikit-learn's network round it.");
}
