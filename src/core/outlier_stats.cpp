/*
 * Combines residuals across members, checks for NaN beyond a leading gap, and measures how far
 * apart the two ends of a score distribution lie. For the last, tail_moments sorts a copy of the
 * scores and passes each end to mean_var, and its four results are the leading arguments of
 * tail_t_statistic.
 */
#include "outlier_stats.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "moments.hpp"

namespace vtl::outlier_stats {

bool nanmin_members(const std::vector<const double*>& members, std::size_t size, double* out) {
    // The first member seeds the minimum, so members must not be empty.
    std::copy(members.front(), members.front() + size, out);
    // np.fmin.reduce: a NaN operand gives way to the other one (written out, so that the loop
    // vectorises instead of calling the library's fmin per element)
    for (std::size_t m = 1; m < members.size(); ++m) {
        const double* row = members[m];
        for (std::size_t j = 0; j < size; ++j) {
            const double v = row[j];
            const double o = out[j];
            // o != o holds only for NaN. A NaN v fails v < o, so a number already in out survives
            // it.
            out[j] = (v < o || o != o) ? v : o;
        }
    }
    return std::any_of(out, out + size, [](double v) { return std::isnan(v); });
}

bool nan_past_leading_gap(const double* values, std::size_t rows, std::size_t width) {
    const double* end = values + rows * width;
    const double* p = values;
    while (p != end && std::all_of(p, p + width, [](double v) { return std::isnan(v); })) p += width;
    // No row holds a number; empty input gives false.
    if (p == end) return rows > 0 && width > 0;
    return std::any_of(p, end, [](double v) { return std::isnan(v); });
}

TailMoments tail_moments(const double* scores, std::size_t n, std::size_t samps) {
    std::vector<double> sorted(scores, scores + n);
    std::sort(sorted.begin(), sorted.end(), [](double a, double b) {
        // NaN is never less than anything, which keeps the ordering strict and weak as std::sort
        // requires.
        if (std::isnan(a)) return false;
        return std::isnan(b) || a < b;
    });
    // Capped at n; when 2 * k exceeds n the two groups share scores.
    const std::size_t k = std::min(samps, n);
    const double* low = sorted.data();
    const double* high = sorted.data() + (n - k);
    const MeanVar high_moments = mean_var(high, k);
    const MeanVar low_moments = mean_var(low, k);
    return {high_moments.mean, low_moments.mean, high_moments.var, low_moments.var};
}

double tail_t_statistic(double mean_high, double mean_low, double var_high, double var_low, double samps, double eps) {
    return (mean_high - mean_low) / std::sqrt(eps + (1.0 / samps) * (var_high + var_low));
}

}  // namespace vtl::outlier_stats
