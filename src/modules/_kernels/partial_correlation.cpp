// vornik_ts_libs._kernels.partial_correlation: the partial-correlation test kernel behind the
// conditional-independence test the CSEL selector uses.
#include "glue.hpp"
#include "partial_correlation.hpp"

#include <stdexcept>

namespace vtl::mod::partial_correlation {

namespace py = pybind11;

namespace {

namespace pc = vtl::partial_correlation;

using ColumnArray = py::array_t<double, py::array::f_style | py::array::forcecast>;

std::size_t column_index(py::handle obj, std::size_t cols) {
    const std::int64_t c = glue::as_index(obj);
    if (c < 0 || static_cast<std::size_t>(c) >= cols)
        glue::raise(PyExc_IndexError, "Column " + std::to_string(c) + " is outside the data's " + std::to_string(cols) + " columns.");
    return static_cast<std::size_t>(c);
}

py::object partial_correlation(glue::Args& a) {
    // the converting constructor keeps numpy's own error for data it cannot read as numbers
    ColumnArray arr(glue::borrow(a["data"]));
    if (arr.ndim() != 2)
        glue::raise(PyExc_ValueError, "The data must be a 2-dimensional array (rows x columns). Got " + std::to_string(arr.ndim()) + " dimension(s) instead.");
    const auto rows = static_cast<std::size_t>(arr.shape(0)), cols = static_cast<std::size_t>(arr.shape(1));
    const std::size_t x = column_index(a["x"], cols), y = column_index(a["y"], cols);
    // A repeated z column adds nothing to condition on (it would be skipped as dependent), and the
    // kernel's work and memory grow with the square of the z count: keep each column once.
    std::vector<std::size_t> z;
    std::vector<bool> seen(cols, false);
    for (py::handle c : a["z"]) {
        const std::size_t col = column_index(c, cols);
        if (!seen[col]) z.push_back(col);
        seen[col] = true;
    }
    pc::TestResult res{};
    try {
        py::gil_scoped_release nogil;
        res = pc::test_partial_correlation({arr.data(), rows, cols}, x, y, z);
    } catch (const std::invalid_argument& e) {
        glue::raise(PyExc_ValueError, e.what());
    }
    return py::make_tuple(res.statistic, res.pvalue);
}

}  // namespace

}  // namespace vtl::mod::partial_correlation

VTL_MODULE(partial_correlation, "vornik_ts_libs._kernels.partial_correlation", m) {
    using namespace vtl::mod::partial_correlation;
    glue::def(m, "partial_correlation", {"data", "x", "y", {"z", py::tuple()}}, partial_correlation,
              "Partial correlation of columns `x` and `y` of `data` given the columns `z`.\n\n"
              "Returns (statistic, pvalue): the correlation of the least-squares residuals of both\n"
              "columns on the `z` columns (with an intercept), and the two-sided p-value of the Student t\n"
              "test of zero partial correlation. Linearly dependent `z` columns are skipped.");
}
