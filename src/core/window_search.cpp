/*
 * Finds windows of a given time length in a list of time stamps, and measures the distance between
 * bags of rows under Gaussian kernels. The two halves share no state. In the first, scan_partition
 * steps through possible end times, has locate_window turn each into a pair of indices, and
 * reports windows and problems in one ordered event list. In the second, rbf_mmd2 checks its
 * input, then combines the mean kernel value within each bag with the mean across each pair of
 * bags.
 */
#include "window_search.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

namespace vtl::window_search {

// Scans the whole span, so the times need not be sorted, but there must be at least one. The
// strict comparison keeps the earlier index on a tie: target 1.5 in {0, 1, 2} gives index 1.
std::size_t nearest_index(std::span<const double> times, double target) {
    std::size_t best = 0;
    double best_diff = std::abs(times[0] - target);
    for (std::size_t i = 1; i < times.size(); ++i) {
        const double d = std::abs(times[i] - target);
        if (d < best_diff) {
            best_diff = d;
            best = i;
        }
    }
    return best;
}

// The returned indices are relative to the span passed in, so a caller that passes a part has to
// add its offset.
Located locate_window(std::span<const double> times, double end_time, double win_len, std::optional<double> tol) {
    const std::size_t end = nearest_index(times, end_time);
    const std::size_t start = nearest_index(times, end_time - win_len);
    // Both ends can snap to the same stamp when the samples are sparser than the window is long.
    if (start >= end) return {LocateStatus::empty};
    if (tol) {
        // Snapping can stretch or shrink the window. With win_len 10 and tol 0.1, an actual length
        // of 11.5 gives 1.15, which is above 1.1 and is refused.
        const double rel_len = (times[end] - times[start]) / win_len;
        if (rel_len > 1.0 + *tol || rel_len < 1.0 - *tol) return {LocateStatus::out_of_tolerance};
    }
    return {LocateStatus::found, static_cast<std::int64_t>(start), static_cast<std::int64_t>(end)};
}

// Looks at the first two stamps only, so the span must hold at least two. A stamp of zero or below
// does not count as out of order.
bool misordered(std::span<const double> times) { return times[1] < times[0] && times[0] > 0.0 && times[1] > 0.0; }

// Until a window is held, the search covers the whole partition; after that it runs from the held
// start to the current position. Held bounds are indices into times, and -1 means none is held.
std::vector<ScanEvent> scan_partition(std::span<const double> times, const ScanSettings& settings) {
    // A step of zero or less would keep p from ever reaching the end.
    if (settings.step < 1) throw std::invalid_argument("scan step must be at least 1");
    std::vector<ScanEvent> events;
    const auto n = static_cast<std::int64_t>(times.size());
    if (n == 0) return events;
    const double first = times[0];
    const double len = settings.win_len;
    const double ts = settings.query_start, te = settings.query_end;
    bool tol_reported = false;
    std::int64_t held_start = -1, held_end = -1;
    // Numbers the scan positions, including skipped ones, because the loop header advances it even
    // after a continue.
    std::int64_t count = 0;

    // Locates on times[offset..last]; false when the scan has to stop (events says why).
    auto locate = [&](std::int64_t offset, std::int64_t last, double t, Located& out) {
        // last is inclusive, hence the + 1.
        std::span<const double> part = times.subspan(static_cast<std::size_t>(offset), static_cast<std::size_t>(last - offset + 1));
        // This check has to come first, since misordered reads two elements.
        if (part.size() < 2) {
            events.push_back({ScanEventKind::too_short, count});
            return false;
        }
        if (misordered(part)) {
            events.push_back({ScanEventKind::misordered, count, offset, offset + 1});
            return false;
        }
        out = locate_window(part, t, len, settings.tol);
        // Only the first such window of a scan is reported. The scan goes on, and the caller sees
        // the status in out.
        if (out.status == LocateStatus::out_of_tolerance && !tol_reported) {
            tol_reported = true;
            events.push_back({ScanEventKind::out_of_tolerance, count, -1, -1, t});
        }
        return true;
    };

    for (std::int64_t p = 0; p < n; p += settings.step, ++count) {
        const double t = times[static_cast<std::size_t>(p)];
        if (t == 0.0) continue;
        // The window would begin before the first stamp.
        if (t - len < first) continue;
        // Skips windows that start or end inside the query range, limits included. For a query of
        // 100 to 110 and a length of 10, end times from 100 to 120 are skipped.
        if ((t - len >= ts && t - len <= te) || (t >= ts && t <= te)) continue;
        Located found{LocateStatus::empty};
        if (held_start < 0) {
            if (!locate(0, n - 1, t, found)) return events;
            if (found.status == LocateStatus::found) {
                held_start = found.start;
                held_end = found.end;
            } else {
                held_start = held_end = -1;
            }
        } else {
            if (!locate(held_start, p, t, found)) return events;
            // The held window stays in place, so the next position searches from the same start.
            if (found.status != LocateStatus::found) continue;
            // Converts back to indices of the full partition. Both are computed before held_start
            // changes: with 4 held, a result of 1 and 6 means 5 and 10.
            const std::int64_t s = found.start + held_start, e = found.end + held_start;
            // Neighbouring end times can snap to the same stamps; the window is then reported only
            // once.
            if (s == held_start && e == held_end) continue;
            held_start = s;
            held_end = e;
        }
        // A window of fewer than three samples is not reported, but it stays held and sets where
        // the next search starts.
        if (held_end - held_start < 2) continue;
        events.push_back({ScanEventKind::window, count, held_start, held_end});
    }
    return events;
}

namespace {

double squared_distance(const double* a, const double* b, std::size_t cols) {
    double s = 0.0;
    for (std::size_t k = 0; k < cols; ++k) {
        const double d = a[k] - b[k];
        s += d * d;
    }
    return s;
}

}  // namespace

// Visits only pairs with j > i and computes each distance once for all gammas. Two rows at squared
// distance 1 with gamma 1 give (2 * 0.368 + 2) / 4, about 0.684. The bag must have at least one
// row, or the final division is 0 / 0.
std::vector<double> rbf_self_means(const Bag& bag, std::span<const double> gammas) {
    std::vector<double> sums(gammas.size(), 0.0);
    // k(a, a) = 1 for every row; the off-diagonal pairs count twice.
    for (std::size_t i = 0; i < bag.rows; ++i) {
        const double* a = bag.data + i * bag.cols;
        for (std::size_t j = i + 1; j < bag.rows; ++j) {
            const double d = squared_distance(a, bag.data + j * bag.cols, bag.cols);
            for (std::size_t g = 0; g < gammas.size(); ++g) sums[g] += 2.0 * std::exp(-gammas[g] * d);
        }
    }
    // Multiplied as doubles, so a large row count cannot wrap around.
    const double pairs = static_cast<double>(bag.rows) * static_cast<double>(bag.rows);
    for (double& s : sums) s = (s + static_cast<double>(bag.rows)) / pairs;
    return sums;
}

std::vector<double> rbf_cross_means(const Bag& a, const Bag& b, std::span<const double> gammas) {
    std::vector<double> sums(gammas.size(), 0.0);
    for (std::size_t i = 0; i < a.rows; ++i) {
        const double* x = a.data + i * a.cols;
        for (std::size_t j = 0; j < b.rows; ++j) {
            const double d = squared_distance(x, b.data + j * b.cols, a.cols);
            for (std::size_t g = 0; g < gammas.size(); ++g) sums[g] += std::exp(-gammas[g] * d);
        }
    }
    const double pairs = static_cast<double>(a.rows) * static_cast<double>(b.rows);
    for (double& s : sums) s /= pairs;
    return sums;
}

// The test is written as !(g >= 0.0) so that NaN, which fails every comparison, is refused too.
void check_kernel_widths(std::span<const double> gammas) {
    // a negative width turns the kernel into a growing exponential: distances overflow or go negative
    for (double g : gammas)
        if (!(g >= 0.0) || !std::isfinite(g))
            throw std::invalid_argument("Every kernel width (gamma) must be a finite number of at least 0. Got " +
                                        std::to_string(g) + " instead.");
}

// Each cell is mean k(x, x') + mean k(y, y') - 2 * mean k(x, y). The self means include each row
// paired with itself, so two identical bags give zero up to rounding.
std::vector<double> rbf_mmd2(const std::vector<Bag>& xs, const std::vector<Bag>& ys, std::span<const double> gammas) {
    const std::size_t ng = gammas.size(), nx = xs.size(), ny = ys.size();
    // The first bag sets the width for all others, on both sides. With no bags at all the checks
    // pass and the result is empty.
    const std::size_t width = nx ? xs[0].cols : (ny ? ys[0].cols : 0);
    for (const auto* bags : {&xs, &ys}) {
        for (const Bag& b : *bags) {
            if (b.rows == 0) throw std::invalid_argument("Every bag needs at least one row. Got an empty bag instead.");
            if (b.cols != width)
                throw std::invalid_argument("Every bag must have the same number of columns. Got " + std::to_string(width) +
                                            " and " + std::to_string(b.cols) + " instead.");
            // one missing value would make every distance of its bag NaN
            if (!std::all_of(b.data, b.data + b.rows * b.cols, [](double v) { return std::isfinite(v); }))
                throw std::invalid_argument("Every bag must hold finite values. Got a bag with a NaN or an infinity instead.");
        }
    }
    check_kernel_widths(gammas);
    // Self means depend on one bag only, so they are computed once per bag and reused for every
    // pair.
    std::vector<std::vector<double>> x_self(nx), y_self(ny);
    for (std::size_t i = 0; i < nx; ++i) x_self[i] = rbf_self_means(xs[i], gammas);
    for (std::size_t j = 0; j < ny; ++j) y_self[j] = rbf_self_means(ys[j], gammas);
    std::size_t cells = 0;
    // Checked before the allocation, since a wrapped product would give a table too small for the
    // writes below.
    if (__builtin_mul_overflow(ng, nx, &cells) || __builtin_mul_overflow(cells, ny, &cells))
        throw std::length_error("the distance table of " + std::to_string(ng) + " kernel widths x " + std::to_string(nx) + " x " +
                                std::to_string(ny) + " bags is larger than memory can hold");
    std::vector<double> out(cells);
    for (std::size_t i = 0; i < nx; ++i) {
        for (std::size_t j = 0; j < ny; ++j) {
            const std::vector<double> cross = rbf_cross_means(xs[i], ys[j], gammas);
            // The layout is gamma, then x bag, then y bag, with the last running fastest. For nx =
            // 2 and ny = 3, the cell g = 1, i = 0, j = 2 is at (1 * 2 + 0) * 3 + 2 = 8.
            for (std::size_t g = 0; g < ng; ++g) out[(g * nx + i) * ny + j] = x_self[i][g] + y_self[j][g] - 2.0 * cross[g];
        }
    }
    return out;
}

}  // namespace vtl::window_search
