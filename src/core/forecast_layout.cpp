/*
 * Builds and fills the flat row-major buffers around a windowed forecast, with every index
 * computed by hand from row, width and block counts. The two block functions split rows into runs
 * of t and work on complete runs only. The NaN helpers edit or count in place, so their order
 * matters: infinities count as NaN only once infinite_to_nan has run, and nan_to_zero leaves
 * nothing to count. shift_window assembles its result front to back and relies on put_values for
 * the overrides.
 */
#include "forecast_layout.hpp"

#include <cmath>
#include <stdexcept>
#include <string>

namespace vtl::forecast_layout {

std::vector<double> target_slot_columns(std::size_t rows, std::size_t t) {
    std::vector<double> out(rows * t, 0.0);
    if (t == 0) return out;
    // Integer division leaves an incomplete last block all zero: rows = 5, t = 2 gives 2 blocks,
    // ones at flat indexes 0, 3, 4 and 7, and zeros in row 4.
    const std::size_t blocks = rows / t;
    for (std::size_t c = 0; c < blocks; ++c)
        for (std::size_t j = 0; j < t; ++j) out[(c * t + j) * t + j] = 1.0;
    return out;
}

std::vector<double> regroup_target_blocks(const double* y, std::size_t rows, std::size_t k, std::size_t t) {
    if (t == 0) throw std::domain_error("float division by zero");
    const std::size_t blocks = rows / t;
    std::vector<double> out(blocks * k * t);
    for (std::size_t c = 0; c < blocks; ++c) {
        double* dst = out.data() + c * k * t;
        for (std::size_t j = 0; j < t; ++j) {
            const double* src = y + (c * t + j) * k;
            // Transposes the block: with t = 3, column h = 1 of row j = 1 lands at dst[4].
            for (std::size_t h = 0; h < k; ++h) dst[h * t + j] = src[h];
        }
    }
    return out;
}

void infinite_to_nan(double* data, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i)
        if (std::isinf(data[i])) data[i] = std::nan("");
}

void nan_to_zero(double* data, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i)
        if (std::isnan(data[i])) data[i] = 0.0;
}

std::size_t count_nan(const double* data, std::size_t n) {
    std::size_t count = 0;
    for (std::size_t i = 0; i < n; ++i) count += std::isnan(data[i]) ? 1 : 0;
    return count;
}

void put_values(double* row, std::size_t width, std::span<const std::int64_t> positions,
                std::span<const double> values) {
    // Returns before any position is checked, and keeps the modulo below from dividing by zero.
    if (values.empty()) return;
    const auto w = static_cast<std::int64_t>(width);
    for (std::size_t i = 0; i < positions.size(); ++i) {
        std::int64_t p = positions[i];
        // Checked before the negative shift, so for width 4 the accepted range is -4 to 3.
        // Positions handled before a bad one stay written.
        if (p < -w || p >= w)
            throw std::out_of_range("position " + std::to_string(p) + " is outside a row of " + std::to_string(width));
        if (p < 0) p += w;
        row[p] = values[i % values.size()];
    }
}

std::vector<double> shift_window(const double* x, std::size_t width, std::size_t keep_from, std::size_t keep_to,
                                 std::span<const double> base, std::span<const std::int64_t> positions,
                                 std::span<const double> values, std::span<const double> tail) {
    // An empty or reversed range keeps no rows instead of wrapping the unsigned subtraction.
    const std::size_t kept = keep_to > keep_from ? keep_to - keep_from : 0;
    if (!base.empty() && base.size() != width)
        throw std::invalid_argument("the completed row has " + std::to_string(base.size()) + " values, not " +
                                    std::to_string(width));
    std::vector<double> out((kept + 1) * width + tail.size(), 0.0);
    for (std::size_t i = 0; i < kept * width; ++i) out[i] = x[keep_from * width + i];
    double* row = out.data() + kept * width;
    for (std::size_t i = 0; i < base.size(); ++i) row[i] = base[i];
    // Must follow the copy of base, so that the given values override it; a repeated position
    // keeps its last value.
    put_values(row, width, positions, values);
    for (std::size_t i = 0; i < tail.size(); ++i) out[(kept + 1) * width + i] = tail[i];
    return out;
}

}  // namespace vtl::forecast_layout
