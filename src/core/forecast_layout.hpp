// Row layouts of windowed forecasts: target-slot columns, regrouping of target-stacked
// predictions into step-major order, padding, and the rows a recursive forecast appends.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace vtl::forecast_layout {

// One-hot target slots: a rows x t matrix with a 1 at (c*t + j, j) for every complete block c.
std::vector<double> target_slot_columns(std::size_t rows, std::size_t t);

// Block regrouping of a rows x k matrix whose row c*t + j holds target j of window c: output row c
// holds y[c*t + j, h] at position h*t + j (numpy: y[c*t:(c+1)*t].T.ravel()). Trailing rows that
// do not fill a block are dropped. Returns (rows / t) x (k*t) values.
std::vector<double> regroup_target_blocks(const double* y, std::size_t rows, std::size_t k, std::size_t t);

// Replaces +-inf by NaN in place.
void infinite_to_nan(double* data, std::size_t n);

// Replaces NaN by 0.0 in place.
void nan_to_zero(double* data, std::size_t n);

// Number of NaN values.
std::size_t count_nan(const double* data, std::size_t n);

// numpy.put(row, positions, values) on one row of `width` values: negative positions count from
// the end; values repeat when there are fewer values than positions. Throws std::out_of_range.
void put_values(double* row, std::size_t width, std::span<const std::int64_t> positions,
                std::span<const double> values);

// The next window of a recursive forecast: rows keep_from .. keep_to - 1 of a row-major matrix, then
// the completed row (`base`, or zeros when `base` is empty) with `values` put at `positions`, then the
// rows of `tail` (row-major, `width` values a row).
std::vector<double> shift_window(const double* x, std::size_t width, std::size_t keep_from, std::size_t keep_to,
                                 std::span<const double> base, std::span<const std::int64_t> positions,
                                 std::span<const double> values, std::span<const double> tail);

}  // namespace vtl::forecast_layout
