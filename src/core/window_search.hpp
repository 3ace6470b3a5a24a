// Alert-window search: nearest-element location of time windows, the per-position scan of a
// partition's ascending time array, and the RBF-kernel maximum mean discrepancy between bags.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace vtl::window_search {

// argmin |times[i] - target|; among equal differences the lowest index wins.
std::size_t nearest_index(std::span<const double> times, double target);

enum class LocateStatus { found, empty, out_of_tolerance };

struct Located {
    LocateStatus status;
    std::int64_t start = -1;
    std::int64_t end = -1;
};

// The window of length `win_len` ending nearest to `end_time`: start and end are the elements
// nearest to end_time - win_len and end_time. Empty when start >= end; out of tolerance when the
// found span over win_len leaves [1 - tol, 1 + tol]. `times` holds at least two elements.
Located locate_window(std::span<const double> times, double end_time, double win_len, std::optional<double> tol);

// times[1] < times[0] with both positive: the caller's ordering refusal.
bool misordered(std::span<const double> times);

enum class ScanEventKind { window, out_of_tolerance, too_short, misordered };

// One happening of the scan, in scan order. `count` is the 0-based count of the visited position.
struct ScanEvent {
    ScanEventKind kind;
    std::int64_t count;
    std::int64_t start = -1;  // window: rows start..end, both included
    std::int64_t end = -1;
    double time = 0.0;        // out_of_tolerance: the end time that failed
};

struct ScanSettings {
    double win_len;
    double query_start;  // ts and te of the query window, both included
    double query_end;
    std::int64_t step;   // step between visited positions, >= 1
    std::optional<double> tol;
};

// Visits positions 0, step, 2 step, ... of the ascending `times` and reports every window to
// rank: zero times, windows that would begin before times[0] and windows that touch the query
// span are skipped; a held window is re-located on the slice from its start to the position and
// a window equal to the one held is not reported twice; windows of fewer than 3 rows are skipped.
// Only the first out-of-tolerance failure is reported; a too-short or misordered array ends the scan.
std::vector<ScanEvent> scan_partition(std::span<const double> times, const ScanSettings& settings);

// Row-major matrix view: `rows` x `cols` doubles.
struct Bag {
    const double* data;
    std::size_t rows;
    std::size_t cols;
};

// Squared MMD with the biased estimator, for every gamma, x bag and y bag:
//   mean_{a,a' in X} k(a,a') + mean_{b,b' in Y} k(b,b') - 2 mean_{a in X, b in Y} k(a,b),
//   k(a, b) = exp(-gamma |a - b|^2); output laid out [gamma][x][y].
std::vector<double> rbf_mmd2(const std::vector<Bag>& xs, const std::vector<Bag>& ys, std::span<const double> gammas);

// Throws std::invalid_argument unless every kernel width is finite and at least 0.
void check_kernel_widths(std::span<const double> gammas);

// Mean kernel value within one bag, for every gamma (diagonal pairs included).
std::vector<double> rbf_self_means(const Bag& bag, std::span<const double> gammas);

// Mean kernel value between two bags, for every gamma.
std::vector<double> rbf_cross_means(const Bag& a, const Bag& b, std::span<const double> gammas);

}  // namespace vtl::window_search
