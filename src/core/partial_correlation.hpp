// Partial correlation of two columns of a data matrix given a set of conditioning columns, with
// the two-sided p-value of the Student t test of zero partial correlation.
#pragma once

#include <cstddef>
#include <span>

namespace vtl::partial_correlation {

struct TestResult {
    double statistic;  // partial correlation, in [-1, 1]
    double pvalue;
    std::size_t dof;   // rows - 2 - rank of the conditioning columns
};

// Column-major matrix: column c holds rows values starting at data + c * rows.
struct ColumnMatrix {
    const double* data;
    std::size_t rows;
    std::size_t cols;
};

// corr(x - Z b_x, y - Z b_y) with least-squares b over the columns z (plus an intercept). Conditioning
// columns that are linear combinations of earlier ones are skipped. Each column is first rescaled by a
// power of two, so the result does not depend on the columns' units. Throws std::out_of_range for a
// column outside the matrix and std::invalid_argument when no degrees of freedom are left.
TestResult test_partial_correlation(const ColumnMatrix& m, std::size_t x, std::size_t y, std::span<const std::size_t> z);

// P(|T| >= |t|) for Student's t with dof degrees of freedom.
double student_t_two_sided_pvalue(double t, double dof);

// I_x(a, b), the regularised incomplete beta function.
double regularized_incomplete_beta(double a, double b, double x);

}  // namespace vtl::partial_correlation
