// The forecasters' fits sum their columns' values over the rows (column means, centring, least
// squares). A column whose largest magnitude times the row count passes float64's range comes out as
// infinities and NaN further on, where the error no longer names the column; the fits refuse such
// columns by name first. Shared by the forecasting modules below this folder.
#pragma once

#include "glue.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <string>

namespace vtl::mod {

namespace py = pybind11;

// Collects the columns of one fit's `rows` rows whose values its sums cannot hold.
class OverflowingColumns {
public:
    explicit OverflowingColumns(std::size_t rows)
        : rows_(rows), limit_(std::numeric_limits<double>::max() / (8.0 * static_cast<double>(rows))) {}

    // Notes the column `label` (a frame's label, or the position) when a finite value of its `n`
    // values lies beyond the limit.
    void check(py::object label, const double* values, std::size_t n) {
        double column_largest = 0.0;
        for (std::size_t i = 0; i < n; ++i)
            if (std::isfinite(values[i])) column_largest = std::max(column_largest, std::fabs(values[i]));
        if (column_largest <= limit_) return;
        names_.append(std::move(label));
        largest_ = std::max(largest_, column_largest);
    }

    // ValueError naming the noted columns, their magnitude and the limit; `remedy` ends the text.
    void refuse_any(const char* remedy) const {
        if (py::len(names_) == 0) return;
        glue::raise(PyExc_ValueError,
                    py::str("The values of X's columns {} reach a magnitude of {:.6g}: over {} rows the fit's sums would "
                            "overflow float64. The largest magnitude accepted for {} rows is {:.6g}; rescale those "
                            "columns, for example to other units, {}")
                        .format(names_, largest_, rows_, rows_, limit_, remedy)
                        .cast<std::string>());
    }

private:
    std::size_t rows_;
    double limit_;
    py::list names_;
    double largest_ = 0.0;
};

}  // namespace vtl::mod
