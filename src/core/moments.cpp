/*
 * Takes two passes over the values: the second sums squared deviations from the mean found by the
 * first, both with the same block and thus the same rounding order.
 */
#include "moments.hpp"

#include "pairwise_sum.hpp"

namespace vtl {

double mean(const double* x, std::size_t n, std::size_t block) {
    return numpy_sum_of(x, n, 1, block, [](double v) { return v; }) / static_cast<double>(n);
}

MeanVar mean_var(const double* x, std::size_t n, std::size_t block) {
    const double m = mean(x, n, block);
    const double sq = numpy_sum_of(x, n, 1, block, [m](double v) {
        const double d = v - m;
        return d * d;
    });
    return {m, sq / static_cast<double>(n)};
}

}  // namespace vtl
