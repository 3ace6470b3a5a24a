// Window-tolerant comparison of alarm steps with failure steps.
//
// Every window is an inclusive step interval; an interval whose `hi` is below its `lo` is empty.
// Event positions are ascending. Window bounds are computed by the caller, which knows how the
// caller's window argument clips.
#pragma once

#include <cstdint>
#include <vector>

namespace vtl::window_metrics {

struct Interval {
    std::int64_t lo;
    std::int64_t hi;
};

using Steps = std::vector<std::int64_t>;
using Intervals = std::vector<Interval>;

// Union of the intervals as sorted, disjoint, non-adjacent intervals (empty ones dropped).
Intervals merge_intervals(Intervals intervals);

// Number of steps in a merged union.
std::int64_t count_steps(const Intervals& merged);

// Number of steps in both merged unions.
std::int64_t count_shared_steps(const Intervals& a, const Intervals& b);

// Number of the ascending `steps` that lie in the merged union.
std::int64_t count_covered(const Steps& steps, const Intervals& merged);

// Failures whose detection window (one interval per failure) holds no alarm, ascending.
Steps find_missed_failures(const Steps& failures, const Intervals& detection, const Steps& alarms);

// Weight of a signed lead x (failure step minus alarm step): 2 / (1 + e^-x) - 1, computed in that
// order. Where e^-x overflows (-x >= 710) the formula's limit -1.0 is returned.
double change_point_weight(std::int64_t x);

// One weight per alarm (NaN for set-aside duplicates and false alarms). `failure_windows` holds one
// interval per failure, `forward` and `backward` one per alarm.
std::vector<double> change_point_weights(const Steps& alarms, const Steps& failures, const Intervals& failure_windows,
                                         const Intervals& forward, const Intervals& backward);

}  // namespace vtl::window_metrics
