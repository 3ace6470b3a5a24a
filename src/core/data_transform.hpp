// Value transformation schemes applied to the feature and target columns of a series before
// windowing, and their inverses applied to predicted values.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace vtl::data_transform {

enum class Scheme {
    log,
    mean_division,
    mean_substraction,
    mean_division_log,
    mean_substraction_log,
    sqrt,
    reciprocal,
    anscombe,
    fisher,
};

// The scheme of a name (exact, case-sensitive), or nothing for an unknown name.
std::optional<Scheme> parse_scheme(std::string_view name);

// True for the four schemes that scale by per-column means.
bool uses_means(Scheme scheme);

// Number of rows of a row-major matrix holding at least one value <= 0 (NaN is not <= 0).
std::size_t count_nonpositive_rows(const double* data, std::size_t rows, std::size_t cols);

// Floating-point errors met by a transformation, by the numpy operation whose result they are:
// a value outside a function's domain is not rejected (it gives NaN or an infinity), but the
// caller reports it the way numpy reports the same error.
enum FloatIssue : unsigned {
    invalid_sqrt = 1u << 0,          // square root of a negative value
    divide_by_zero_divide = 1u << 1,  // 1 / 0
    overflow_divide = 1u << 2,        // a finite quotient too large for a double
    overflow_exp = 1u << 3,
    overflow_square = 1u << 4,
    divide_by_zero_reciprocal = 1u << 5,
    overflow_reciprocal = 1u << 6,
    overflow_multiply = 1u << 7,
    overflow_add = 1u << 8,
    invalid_divide = 1u << 9,  // 0 / 0 or an infinity divided by an infinity
    overflow_subtract = 1u << 10,
    invalid_subtract = 1u << 11,  // an infinity minus itself
};

// Forward transformation in place of the listed columns of a row-major matrix. The mean schemes
// take `means`, the mean of each listed column, and return them as used (a zero mean becomes 1.0
// for the division schemes); the other schemes ignore `means` and return an empty vector. Column
// indices must be in range; a column listed twice is transformed once. Adds the FloatIssue bits
// met to `issues`.
std::vector<double> transform_columns(double* data, std::size_t rows, std::size_t cols,
                                      std::span<const std::size_t> columns, Scheme scheme, std::vector<double> means,
                                      unsigned& issues);

// Inverse transformation in place of n values. For the mean schemes value i is combined with
// target_means[i % target_means.size()] (values come in groups of one value per target). Adds
// the FloatIssue bits met to `issues`.
void inverse_transform_values(double* data, std::size_t n, Scheme scheme, std::span<const double> target_means,
                              unsigned& issues);

// How the inverse of a scheme maps a band of transformed values back. It is monotone for most
// schemes, so a band maps to the band between its two ends' images (in reverse order where the
// inverse decreases). The square schemes (sqrt, anscombe) turn at 0 in the transformed scale, where
// they take their least value, and reciprocal has its pole there: a band that holds 0 strictly
// inside maps to more than its ends, from that least value up to the larger end, or to every value.
enum class InverseShape { monotone, turns_at_zero, pole_at_zero };
InverseShape inverse_shape(Scheme scheme);

// Forward and inverse signed log of one value: ln(1 + x) for x >= 0, -ln(1 - x) below.
double signed_log(double x);
double inverse_signed_log(double y);

}  // namespace vtl::data_transform
