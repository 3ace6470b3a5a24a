#include "window_metrics.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace vtl::window_metrics {

namespace {

// First index of `steps` at or above `lo`.
std::size_t lower_index(const Steps& steps, std::int64_t lo) {
    return static_cast<std::size_t>(std::lower_bound(steps.begin(), steps.end(), lo) - steps.begin());
}

// lower_index for a run of queries: while the queries do not decrease (windows of ascending events)
// a cursor walks forward, so a whole run costs one pass; a smaller query falls back to a search.
class FirstAtOrAbove {
public:
    explicit FirstAtOrAbove(const Steps& steps) : steps_(steps) {}
    std::size_t operator()(std::int64_t lo) {
        if (lo < last_) {
            cursor_ = lower_index(steps_, lo);
        } else {
            while (cursor_ < steps_.size() && steps_[cursor_] < lo) ++cursor_;
        }
        last_ = lo;
        return cursor_;
    }

private:
    const Steps& steps_;
    std::size_t cursor_ = 0;
    std::int64_t last_ = std::numeric_limits<std::int64_t>::min();
};

}  // namespace

Intervals merge_intervals(Intervals intervals) {
    std::erase_if(intervals, [](const Interval& iv) { return iv.hi < iv.lo; });
    const auto by_lo = [](const Interval& a, const Interval& b) { return a.lo < b.lo; };
    // Windows of ascending events arrive sorted already; sorting is only a fallback.
    if (!std::is_sorted(intervals.begin(), intervals.end(), by_lo)) std::sort(intervals.begin(), intervals.end(), by_lo);
    Intervals merged;
    merged.reserve(intervals.size());
    for (const Interval& iv : intervals) {
        if (!merged.empty() && iv.lo <= merged.back().hi + 1) {
            merged.back().hi = std::max(merged.back().hi, iv.hi);
        } else {
            merged.push_back(iv);
        }
    }
    return merged;
}

std::int64_t count_steps(const Intervals& merged) {
    std::int64_t n = 0;
    for (const Interval& iv : merged) n += iv.hi - iv.lo + 1;
    return n;
}

std::int64_t count_shared_steps(const Intervals& a, const Intervals& b) {
    std::int64_t n = 0;
    std::size_t i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        const std::int64_t lo = std::max(a[i].lo, b[j].lo);
        const std::int64_t hi = std::min(a[i].hi, b[j].hi);
        if (lo <= hi) n += hi - lo + 1;
        if (a[i].hi < b[j].hi) ++i; else ++j;
    }
    return n;
}

std::int64_t count_covered(const Steps& steps, const Intervals& merged) {
    std::int64_t n = 0;
    std::size_t k = 0;
    for (const std::int64_t s : steps) {
        while (k < merged.size() && merged[k].hi < s) ++k;
        if (k == merged.size()) break;
        if (merged[k].lo <= s) ++n;
    }
    return n;
}

Steps find_missed_failures(const Steps& failures, const Intervals& detection, const Steps& alarms) {
    Steps missed;
    FirstAtOrAbove alarm_at(alarms);
    for (std::size_t i = 0; i < failures.size(); ++i) {
        const Interval& iv = detection[i];
        const std::size_t k = alarm_at(iv.lo);
        const bool detected = iv.lo <= iv.hi && k < alarms.size() && alarms[k] <= iv.hi;
        if (!detected) missed.push_back(failures[i]);
    }
    // Duplicate failure steps cannot occur (positions are unique), so the list is already a set.
    return missed;
}

double change_point_weight(std::int64_t x) {
    constexpr std::int64_t kExpOverflow = 710;  // exp(710.0) exceeds the largest double
    if (-x >= kExpOverflow) return -1.0;
    return 2.0 * (1.0 / (1.0 + std::exp(-static_cast<double>(x)))) - 1.0;
}

std::vector<double> change_point_weights(const Steps& alarms, const Steps& failures, const Intervals& failure_windows,
                                         const Intervals& forward, const Intervals& backward) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const std::size_t n = alarms.size();
    // Alarms after the first one inside any failure window are set aside; a difference array
    // marks the alarm index ranges in one pass.
    std::vector<std::int32_t> marks(n + 1, 0);
    FirstAtOrAbove window_start(alarms), window_end(alarms);
    for (std::size_t i = 0; i < failures.size(); ++i) {
        const Interval& iv = failure_windows[i];
        if (iv.hi < iv.lo) continue;
        const std::size_t first = window_start(iv.lo);
        const std::size_t end = window_end(iv.hi + 1);
        if (end > first + 1) {
            marks[first + 1] += 1;
            marks[end] -= 1;
        }
    }
    std::vector<double> weights(n, nan);
    FirstAtOrAbove forward_failure(failures), backward_failure(failures);
    std::int32_t depth = 0;
    for (std::size_t i = 0; i < n; ++i) {
        depth += marks[i];
        const std::int64_t p = alarms[i];
        const Interval& fw = forward[i];
        const Interval& bw = backward[i];
        // Both searches run for every alarm so that their cursors keep moving forward.
        const std::size_t kf = forward_failure(fw.lo);
        const std::size_t kb = backward_failure(bw.lo);
        if (depth > 0) continue;
        if (fw.lo <= fw.hi && kf < failures.size() && failures[kf] <= fw.hi) {
            weights[i] = change_point_weight(failures[kf] - p);
        } else if (bw.lo <= bw.hi && kb < failures.size() && failures[kb] <= bw.hi) {
            weights[i] = change_point_weight(failures[kb] - p);
        }
    }
    return weights;
}

}  // namespace vtl::window_metrics
