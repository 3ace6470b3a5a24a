#include "outlier_stats.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "pairwise_sum.hpp"

namespace vtl::outlier_stats {

std::vector<double> nanmin_members(const double* stack, std::size_t members, std::size_t size, bool& all_nan) {
    // np.fmin.reduce: a NaN operand gives way to the other one
    std::vector<double> out(stack, stack + size);
    for (std::size_t m = 1; m < members; ++m) {
        const double* row = stack + m * size;
        for (std::size_t j = 0; j < size; ++j) out[j] = std::fmin(out[j], row[j]);
    }
    all_nan = std::any_of(out.begin(), out.end(), [](double v) { return std::isnan(v); });
    return out;
}

double mean(const double* values, std::size_t n) {
    return pairwise_sum(values, n) / static_cast<double>(n);
}

double variance(const double* values, std::size_t n) {
    const double m = mean(values, n);
    std::vector<double> sq(n);
    for (std::size_t i = 0; i < n; ++i) {
        const double d = values[i] - m;
        sq[i] = d * d;
    }
    return pairwise_sum(sq.data(), n) / static_cast<double>(n);
}

TailMoments tail_moments(const double* scores, std::size_t n, std::size_t samps) {
    std::vector<double> sorted(scores, scores + n);
    std::sort(sorted.begin(), sorted.end(), [](double a, double b) {
        if (std::isnan(a)) return false;
        return std::isnan(b) || a < b;
    });
    const std::size_t k = std::min(samps, n);
    const double* low = sorted.data();
    const double* high = sorted.data() + (n - k);
    return {mean(high, k), mean(low, k), variance(high, k), variance(low, k)};
}

double tail_t_statistic(double mean_high, double mean_low, double var_high, double var_low, double samps, double eps) {
    return (mean_high - mean_low) / std::sqrt(eps + (1.0 / samps) * (var_high + var_low));
}

}  // namespace vtl::outlier_stats
