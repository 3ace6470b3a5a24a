// Statistics of anomaly detectors: member residual combination and the separation of score tails.
#pragma once

#include <cstddef>
#include <vector>

namespace vtl::outlier_stats {

// np.nanmin(np.array(members), axis=0) for `members` arrays of `size` values each: per position the
// smallest number over the members, NaN where every member is NaN. Writes `out` (size values) and
// returns whether such an all-NaN position exists.
bool nanmin_members(const std::vector<const double*>& members, std::size_t size, double* out);

// Whether `values` (rows of `width` values each) hold a NaN outside their leading rows that are NaN
// throughout, or are NaN throughout (rows > 0).
bool nan_past_leading_gap(const double* values, std::size_t rows, std::size_t width);

// Means and variances of the `samps` largest ("high") and `samps` smallest ("low") scores, the
// groups taken in ascending order with NaN sorted last, as numpy's argsort places them.
struct TailMoments {
    double mean_high;
    double mean_low;
    double var_high;
    double var_low;
};
TailMoments tail_moments(const double* scores, std::size_t n, std::size_t samps);

// (mean_high - mean_low) / sqrt(eps + (1 / samps) * (var_high + var_low)): a two-sample t statistic
// of the high group against the low group; eps keeps the root defined for constant groups.
double tail_t_statistic(double mean_high, double mean_low, double var_high, double var_low, double samps, double eps);

}  // namespace vtl::outlier_stats
