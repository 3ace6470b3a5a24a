// Anomaly-score statistics and threshold rules computed in numpy's own arithmetic order, so that
// thresholds equal what numpy and scipy give for the same scores.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace vtl::anomaly {

// `block` below is numpy_sum's (pairwise_sum.hpp): numpy 1's buffer size, or 0 for numpy 2's single run.

// Grubbs statistic max|x - mean| / std and the flat position of the first farthest value (np.argmax,
// a NaN deviation counting as the largest). The maximum follows Python's built-in max: the first
// value is kept unless a later one compares greater, so a leading NaN wins and later ones are passed.
struct GrubbsStat {
    double g;
    std::size_t index;
};
GrubbsStat grubbs_stat(const double* x, std::size_t n, std::size_t block);

// Student t quantile at probability p with df degrees of freedom (scipy.stats.t.ppf).
using TQuantile = std::function<double(double p, double df)>;

// Two-sided Grubbs critical value (n - 1)|t| / (sqrt(n) sqrt(n - 2 + t^2)), t the Student quantile at
// 1 - alpha / (2n) with n - 2 degrees of freedom. n must be positive.
double grubbs_critical_value(std::size_t n, double alpha, const TQuantile& t_ppf);

// Position (in `x`) of the largest value left after removing, one per pass and at most `max_outliers`
// times, the value farthest from the mean while its Grubbs statistic exceeds the critical value.
// `removed` counts the passes that removed a value. n must be positive.
struct GrubbsResult {
    std::size_t index;
    std::size_t removed;
};
GrubbsResult grubbs_threshold(const double* x, std::size_t n, double alpha, std::int64_t max_outliers,
                              const TQuantile& t_ppf, std::size_t block);

// Position of the largest value as Python's built-in max finds it (see grubbs_stat). n > 0.
std::size_t builtin_max_index(const double* x, std::size_t n);

// np.histogram(x, bins): equal-width bins spanning min to max (a constant series gets value +- 0.5,
// an empty one 0 to 1). The range must be finite.
struct Histogram {
    std::vector<std::int64_t> counts;
    std::vector<double> edges;
};
Histogram histogram_equal(const double* x, std::size_t n, std::size_t bins);

// Otsu's split of a histogram: the midpoint of the bin after which the between-class variance
// w1 * w2 * (m1 - m2)^2 is largest (first maximum; a NaN, from an empty class, counts as largest).
// Needs at least two bins.
double otsu_threshold(const std::int64_t* counts, const double* edges, std::size_t bins);

// An n x k matrix of scores read through element strides.
struct ScoreMatrix {
    const double* data;
    std::size_t rows;
    std::size_t cols;
    std::ptrdiff_t row_stride;
    std::ptrdiff_t col_stride;
};

// Per column np.nanmean and np.nanstd along axis 0 (NaN ignored, divisor the count). numpy sums a
// column pairwise when it runs along memory (one column, or column-major) and row by row otherwise;
// the same order is used here.
void column_nan_mean_std(const ScoreMatrix& s, double* mean, double* std, std::size_t block);

// Per column np.median along axis 0 (NaN when the column holds one), and the median over the rows of
// the row sums of squared deviations from those medians.
void column_median_squared_mad(const ScoreMatrix& s, double* median, double* squared_mad);

// np.median of the values (reordered in place); NaN when one is NaN or there are none.
double median_inplace(std::vector<double>& v);

// np.percentile(v, q) with linear interpolation, for NaN-free values (reordered in place) and q in
// [0, 100]: the values at floor and ceiling of (n - 1) q / 100, blended as numpy's _lerp blends them.
double percentile_linear(std::vector<double>& v, double q);

// Row i of the result: d_i P d_i^T with d_i = x_i - loc, for an n x d row-major x and d x d row-major P.
void gaussian_quadratic(const double* x, std::size_t n, std::size_t d, const double* loc, const double* precision,
                        double* out);

}  // namespace vtl::anomaly
