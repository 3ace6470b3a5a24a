/*
 * Applies a value transformation to chosen matrix columns in place and undoes it on flat arrays.
 * Schemes that use means run in their own loops inside transform_columns and
 * inverse_transform_values; the rest go through with_forward and with_inverse, which hand a
 * per-element function to the loop. Arithmetic trouble never stops the work: the bits are ORed
 * into the caller's issues, which is not cleared here. An inverse needs the scheme used forward
 * and, for mean schemes, the target means as adjusted by the forward call.
 */
#include "data_transform.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace vtl::data_transform {

namespace {

// The forward form is 2 * sqrt(x + 0.375) and the inverse y * y / 4 - 0.375, so the three
// constants must change together. For x = 0.625 the forward value is 2, and 4 / 4 - 0.375 gives
// 0.625 back.
constexpr double kAnscombeShift = 0.375;
constexpr double kAnscombeScale = 2.0;
constexpr double kAnscombeInverseDivisor = 4.0;
// Keeps artanh finite at |x| >= 1.
constexpr double kFisherClip = 0.99999999;

bool divides(Scheme s) { return s == Scheme::mean_division || s == Scheme::mean_division_log; }
bool logs_after_mean(Scheme s) { return s == Scheme::mean_division_log || s == Scheme::mean_substraction_log; }

double clip_fisher(double x) {
    // comparisons keep NaN as NaN, as numpy.clip does
    return x < -kFisherClip ? -kFisherClip : (x > kFisherClip ? kFisherClip : x);
}

// An infinite result from finite operands: the operation overflowed.
bool overflowed(double result, double operand) { return std::isinf(result) && std::isfinite(operand); }

// Calls body with the scheme's element function, so the scheme is chosen once per call, not per value.
template <typename Body>
void with_forward(Scheme s, unsigned& issues, Body&& body) {
    // The mean schemes would fall to the default and pass values through unchanged, so callers
    // handle them before coming here.
    switch (s) {
        case Scheme::log: return body([](double x) { return signed_log(x); });
        case Scheme::sqrt:
            return body([&issues](double x) {
                // NaN fails this comparison, so a NaN input stays NaN without setting a bit.
                if (x < 0) issues |= invalid_sqrt;
                return std::sqrt(x);
            });
        case Scheme::reciprocal:
            return body([&issues](double x) {
                const double d = x + 1.0;
                const double r = 1.0 / d;
                // Zero is tested first because 1 / 0 is also an infinity from a finite operand and
                // would otherwise count as overflow. It happens at x = -1.
                if (d == 0.0) issues |= divide_by_zero_divide;
                else if (overflowed(r, d)) issues |= overflow_divide;
                return r;
            });
        case Scheme::anscombe:
            return body([&issues](double x) {
                const double shifted = x + kAnscombeShift;
                if (shifted < 0) issues |= invalid_sqrt;
                return kAnscombeScale * std::sqrt(shifted);
            });
        case Scheme::fisher: return body([](double x) { return std::atanh(clip_fisher(x)); });
        default: return body([](double x) { return x; });
    }
}

// Sets the overflow bit for a finite y such as 1000, whose exponential exceeds a double; an
// infinite y gives an infinity without a bit.
double inverse_log_noting(double y, unsigned& issues) {
    const double r = inverse_signed_log(y);
    if (overflowed(r, y)) issues |= overflow_exp;
    return r;
}

template <typename Body>
void with_inverse(Scheme s, unsigned& issues, Body&& body) {
    switch (s) {
        case Scheme::log: return body([&issues](double y) { return inverse_log_noting(y, issues); });
        case Scheme::sqrt:
            return body([&issues](double y) {
                // The sign of y is lost: -2 and 2 both give 4.
                const double r = y * y;
                if (overflowed(r, y)) issues |= overflow_square;
                return r;
            });
        case Scheme::reciprocal:
            return body([&issues](double y) {
                const double r = 1.0 / y;
                if (y == 0.0) issues |= divide_by_zero_reciprocal;
                else if (overflowed(r, y)) issues |= overflow_reciprocal;
                return r - 1.0;
            });
        case Scheme::anscombe:
            return body([&issues](double y) {
                const double sq = y * y;
                if (overflowed(sq, y)) issues |= overflow_square;
                return sq / kAnscombeInverseDivisor - kAnscombeShift;
            });
        case Scheme::fisher: return body([](double y) { return std::tanh(y); });
        default: return body([](double y) { return y; });
    }
}


}  // namespace

// For sqrt, the band -1 to 2 has end images 1 and 4, yet 0 inside it maps to 0. For reciprocal,
// the band -1 to 1 has end images -2 and 0, yet 0.1 maps to 9.
InverseShape inverse_shape(Scheme scheme) {
    switch (scheme) {
        case Scheme::sqrt:
        case Scheme::anscombe: return InverseShape::turns_at_zero;
        case Scheme::reciprocal: return InverseShape::pole_at_zero;
        default: return InverseShape::monotone;
    }
}

std::optional<Scheme> parse_scheme(std::string_view name) {
    if (name == "log") return Scheme::log;
    if (name == "mean_division") return Scheme::mean_division;
    if (name == "mean_substraction") return Scheme::mean_substraction;
    if (name == "mean_division_log") return Scheme::mean_division_log;
    if (name == "mean_substraction_log") return Scheme::mean_substraction_log;
    if (name == "sqrt") return Scheme::sqrt;
    if (name == "reciprocal") return Scheme::reciprocal;
    if (name == "anscombe") return Scheme::anscombe;
    if (name == "fisher") return Scheme::fisher;
    return std::nullopt;
}

bool uses_means(Scheme s) {
    return s == Scheme::mean_division || s == Scheme::mean_substraction || logs_after_mean(s);
}

namespace {

// ln(1 + x) for x >= 0. Below this magnitude 1 + x keeps too few of x's digits (none at all below
// 1e-16), so small values, as data in small units has, take log1p; larger ones keep the plain form.
constexpr double kPlainLogFrom = 0x1p-16;

// For x = 1e-20 the sum 1 + x rounds to 1 and the plain logarithm would return 0, while log1p
// returns about 1e-20.
double log_one_plus(double x) { return x < kPlainLogFrom ? std::log1p(x) : std::log(1.0 + x); }

// Switches at the same magnitude as log_one_plus, since exp(y) - 1 cancels the digits of a small y
// in the same way.
double exp_minus_one(double y) { return y < kPlainLogFrom ? std::expm1(y) : std::exp(y) - 1.0; }

}  // namespace

// Mirrors the positive branch, so the helper sees only non-negative values. NaN fails the
// comparison, takes the second branch and stays NaN.
double signed_log(double x) { return x >= 0 ? log_one_plus(x) : -log_one_plus(-x); }

double inverse_signed_log(double y) { return y >= 0 ? exp_minus_one(y) : -exp_minus_one(-y); }

std::size_t count_nonpositive_rows(const double* data, std::size_t rows, std::size_t cols) {
    std::size_t count = 0;
    for (std::size_t i = 0; i < rows; ++i) {
        const double* row = data + i * cols;
        for (std::size_t j = 0; j < cols; ++j) {
            if (row[j] <= 0.0) {
                ++count;
                // Leaves the row after its first hit, so a row holding 0 and -3 counts once.
                break;
            }
        }
    }
    return count;
}

std::vector<double> transform_columns(double* data, std::size_t rows, std::size_t cols,
                                      std::span<const std::size_t> columns, Scheme scheme, std::vector<double> means,
                                      unsigned& issues) {
    // All indices are checked before the first write, so a bad one throws with the data untouched.
    for (std::size_t c : columns)
        if (c >= cols) throw std::out_of_range("column index out of range");
    // Entries that name a column already listed (a negative index and its positive twin) are
    // written once, as numpy's X[:, cols] = f(X[:, cols]) does.
    std::vector<std::size_t> once;  // positions k in `columns` of the first mention of each column
    {
        std::vector<bool> seen(cols, false);
        for (std::size_t k = 0; k < columns.size(); ++k)
            if (!seen[columns[k]]) {
                seen[columns[k]] = true;
                // Stores the position k, not the column number, because means is indexed by
                // position. Columns 2, 0, 2 give positions 0 and 1, and the mean at position 2
                // goes unused.
                once.push_back(k);
            }
    }
    if (uses_means(scheme)) {
        if (means.size() != columns.size()) throw std::invalid_argument("one mean per listed column is needed");
        const bool div = divides(scheme);
        // The replacement is made in the returned vector, so an inverse given these means
        // multiplies by the same 1.0 that was divided by here.
        if (div)
            for (double& m : means)
                if (m == 0.0) m = 1.0;
        const bool log_after = logs_after_mean(scheme);
        for (std::size_t i = 0; i < rows; ++i) {
            double* row = data + i * cols;
            for (std::size_t k : once) {
                const double x = row[columns[k]], m = means[k];
                const double v = div ? x / m : x - m;
                // Only a NaN born in this operation sets a bit, as with an infinity divided by an
                // infinity; one already in the value or the mean passes silently.
                if (std::isnan(v) && !std::isnan(x) && !std::isnan(m)) issues |= div ? invalid_divide : invalid_subtract;
                else if (std::isinf(v) && std::isfinite(x) && std::isfinite(m))
                    issues |= div ? overflow_divide : overflow_subtract;
                row[columns[k]] = log_after ? signed_log(v) : v;
            }
        }
        return means;
    }
    with_forward(scheme, issues, [&](auto f) {
        // The listed positions name distinct columns in range, so a count equal to cols means the
        // whole matrix is covered. One flat loop then does, as f is the same for each column.
        if (once.size() == cols) {
            const std::size_t n = rows * cols;
            for (std::size_t i = 0; i < n; ++i) data[i] = f(data[i]);
            return;
        }
        for (std::size_t i = 0; i < rows; ++i) {
            double* row = data + i * cols;
            for (std::size_t k : once) row[columns[k]] = f(row[columns[k]]);
        }
    });
    return means;
}

void inverse_transform_values(double* data, std::size_t n, Scheme scheme, std::span<const double> target_means,
                              unsigned& issues) {
    if (!uses_means(scheme)) {
        with_inverse(scheme, issues, [&](auto f) {
            for (std::size_t i = 0; i < n; ++i) data[i] = f(data[i]);
        });
        return;
    }
    // An empty span would make the modulo below divide by zero.
    if (target_means.empty()) throw std::invalid_argument("no target means to scale back with");
    const bool log_after = logs_after_mean(scheme);
    const bool div = divides(scheme);
    const std::size_t t = target_means.size();
    for (std::size_t i = 0; i < n; ++i) {
        // Undoes the steps in reverse order: the logarithm was applied after the mean, so it is
        // removed before the mean is put back.
        const double v = log_after ? inverse_log_noting(data[i], issues) : data[i];
        // With two targets, values 0, 2 and 4 take the first mean and 1, 3 and 5 the second, so
        // data must start at a group boundary.
        const double m = target_means[i % t];
        const double r = div ? v * m : v + m;
        if (std::isinf(r) && std::isfinite(v) && std::isfinite(m)) issues |= div ? overflow_multiply : overflow_add;
        data[i] = r;
    }
}

}  // namespace vtl::data_transform
