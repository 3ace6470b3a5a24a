#include "partial_correlation.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

namespace vtl::partial_correlation {

namespace {

// A pivot this small relative to its column's own sum of squares means the column is (numerically)
// a linear combination of the columns eliminated before it.
constexpr double kRankTolerance = 1e-10;
constexpr int kMaxFractionTerms = 300;
constexpr double kFractionEpsilon = 1e-15;
constexpr double kTiny = 1e-300;
constexpr int kSingleStepExponent = 1000;

// Continued fraction of I_x(a, b) (modified Lentz), valid for x < (a + 1) / (a + b + 2).
double beta_fraction(double a, double b, double x) {
    double c = 1.0;
    double d = 1.0 - (a + b) * x / (a + 1.0);
    if (std::fabs(d) < kTiny) d = kTiny;
    d = 1.0 / d;
    double h = d;
    for (int m = 1; m <= kMaxFractionTerms; ++m) {
        const double m2 = 2.0 * m;
        double num = m * (b - m) * x / ((a + m2 - 1.0) * (a + m2));
        d = 1.0 + num * d;
        if (std::fabs(d) < kTiny) d = kTiny;
        c = 1.0 + num / c;
        if (std::fabs(c) < kTiny) c = kTiny;
        d = 1.0 / d;
        h *= d * c;
        num = -(a + m) * (a + b + m) * x / ((a + m2) * (a + m2 + 1.0));
        d = 1.0 + num * d;
        if (std::fabs(d) < kTiny) d = kTiny;
        c = 1.0 + num / c;
        if (std::fabs(c) < kTiny) c = kTiny;
        d = 1.0 / d;
        const double step = d * c;
        h *= step;
        if (std::fabs(step - 1.0) < kFractionEpsilon) break;
    }
    return h;
}

constexpr std::size_t kLanes = 4;
constexpr std::size_t kColumnBlock = 4;

// out[c] = sum_i a[i] * b[c][i] for c < B. Each product sum runs in kLanes independent partial sums,
// combined at the end: the compiler maps the lanes to vector registers without reordering any
// one sum, and column a is read once for B columns.
template <std::size_t B>
void dot_block(const double* a, const double* const* b, std::size_t n, double* out) {
    double acc[B][kLanes] = {};
    std::size_t i = 0;
    for (; i + kLanes <= n; i += kLanes)
        for (std::size_t c = 0; c < B; ++c)
            for (std::size_t l = 0; l < kLanes; ++l) acc[c][l] += a[i + l] * b[c][i + l];
    for (std::size_t c = 0; c < B; ++c) {
        double s = (acc[c][0] + acc[c][1]) + (acc[c][2] + acc[c][3]);
        for (std::size_t j = i; j < n; ++j) s += a[j] * b[c][j];
        out[c] = s;
    }
}

// Upper triangle (mirrored) of the cross products of the dim columns of `cols`, n values each.
void fill_gram(const double* cols, std::size_t n, std::size_t dim, std::vector<double>& gram) {
    for (std::size_t a = 0; a < dim; ++a) {
        const double* pa = cols + a * n;
        std::size_t b = a;
        const double* pb[kColumnBlock];
        double out[kColumnBlock];
        for (; b + kColumnBlock <= dim; b += kColumnBlock) {
            for (std::size_t c = 0; c < kColumnBlock; ++c) pb[c] = cols + (b + c) * n;
            dot_block<kColumnBlock>(pa, pb, n, out);
            for (std::size_t c = 0; c < kColumnBlock; ++c) gram[a * dim + b + c] = gram[(b + c) * dim + a] = out[c];
        }
        for (; b < dim; ++b) {
            pb[0] = cols + b * n;
            dot_block<1>(pa, pb, n, out);
            gram[a * dim + b] = gram[b * dim + a] = out[0];
        }
    }
}

// v *= 2^-e with e the binary exponent of max |v|, which brings max |v| into [0.5, 1). A power of two
// scales exactly: every sum, product and quotient of the test scales with it and the correlation is
// bit for bit what unscaled data give wherever those neither overflow nor underflow. Columns without
// a finite nonzero magnitude are left alone.
void normalise_magnitude(double* v, std::size_t n) {
    double top = 0.0;
    for (std::size_t i = 0; i < n; ++i) top = std::max(top, std::fabs(v[i]));
    if (!(top > 0.0) || !std::isfinite(top)) return;
    int exponent = 0;
    std::frexp(top, &exponent);
    if (exponent == 0) return;
    // 2^-exponent itself leaves the normal range for magnitudes beyond about 1e307 or below 1e-307
    const int first = exponent / 2, second = exponent - first;
    const double f1 = std::ldexp(1.0, -first), f2 = std::ldexp(1.0, -second);
    if (std::abs(exponent) < kSingleStepExponent) {
        const double f = f1 * f2;
        for (std::size_t i = 0; i < n; ++i) v[i] *= f;
    } else {
        for (std::size_t i = 0; i < n; ++i) v[i] = v[i] * f1 * f2;
    }
}

}  // namespace

double regularized_incomplete_beta(double a, double b, double x) {
    if (std::isnan(x) || std::isnan(a) || std::isnan(b)) return std::numeric_limits<double>::quiet_NaN();
    if (x <= 0.0) return 0.0;
    if (x >= 1.0) return 1.0;
    const double log_front = std::lgamma(a + b) - std::lgamma(a) - std::lgamma(b) + a * std::log(x) + b * std::log1p(-x);
    const double front = std::exp(log_front);
    if (x < (a + 1.0) / (a + b + 2.0)) return front * beta_fraction(a, b, x) / a;
    return 1.0 - front * beta_fraction(b, a, 1.0 - x) / b;
}

double student_t_two_sided_pvalue(double t, double dof) {
    if (std::isnan(t) || !(dof > 0.0)) return std::numeric_limits<double>::quiet_NaN();
    if (std::isinf(t)) return 0.0;
    // P(|T| >= |t|) = I_{dof / (dof + t^2)}(dof / 2, 1 / 2)
    return regularized_incomplete_beta(0.5 * dof, 0.5, dof / (dof + t * t));
}

TestResult test_partial_correlation(const ColumnMatrix& m, std::size_t x, std::size_t y, std::span<const std::size_t> z) {
    const std::size_t n = m.rows;
    const std::size_t k = z.size();
    const std::size_t dim = k + 2;
    std::vector<std::size_t> cols(z.begin(), z.end());
    cols.push_back(x);
    cols.push_back(y);
    for (std::size_t c : cols) {
        if (c >= m.cols)
            throw std::out_of_range("Column " + std::to_string(c) + " is outside the data's " + std::to_string(m.cols) + " columns.");
        // a missing value leaves no variance to measure, which would read as independence
        const double* col = m.data + c * m.rows;
        if (!std::all_of(col, col + n, [](double v) { return std::isfinite(v); }))
            throw std::invalid_argument("Column " + std::to_string(c) + " holds a NaN or an infinity; the test needs finite values.");
    }

    // Centred copies keep the cross products accurate for series far from zero; each is scaled to a
    // largest magnitude near 1 so that squares and products stay inside the double range whatever
    // the unit of measure.
    std::vector<double> centred(dim * n);
    for (std::size_t a = 0; a < dim; ++a) {
        const double* src = m.data + cols[a] * m.rows;
        double* dst = centred.data() + a * n;
        std::copy(src, src + n, dst);
        normalise_magnitude(dst, n);
        // Twice: the first sum rounds at the scale of the offset, which for a large offset and a small
        // spread misses the mean by as much as the spread; what is left then is taken out at its own
        // scale (else it stays a component shared by every column, read as dependence).
        for (int pass = 0; pass < 2; ++pass) {
            double mean = 0.0;
            for (std::size_t i = 0; i < n; ++i) mean += dst[i];
            mean = n ? mean / static_cast<double>(n) : 0.0;
            for (std::size_t i = 0; i < n; ++i) dst[i] -= mean;
        }
        // a column of large offset and small spread is small again once centred
        normalise_magnitude(dst, n);
    }
    std::vector<double> gram(dim * dim);
    fill_gram(centred.data(), n, dim, gram);
    std::vector<double> own(dim);
    for (std::size_t a = 0; a < dim; ++a) own[a] = gram[a * dim + a];

    // Eliminating the conditioning columns leaves the residual cross products of x and y in the
    // trailing 2 x 2 block (the Schur complement of the conditioning block).
    std::size_t rank = 0;
    for (std::size_t p = 0; p < k; ++p) {
        const double pivot = gram[p * dim + p];
        if (!(pivot > kRankTolerance * own[p]) || pivot <= 0.0) continue;
        ++rank;
        for (std::size_t i = p + 1; i < dim; ++i) {
            const double f = gram[i * dim + p] / pivot;
            if (f == 0.0) continue;
            for (std::size_t j = p + 1; j < dim; ++j) gram[i * dim + j] -= f * gram[p * dim + j];
        }
    }
    if (n < rank + 3)
        throw std::invalid_argument("The partial correlation test needs more rows than conditioning columns plus 2: " +
                                    std::to_string(n) + " rows, " + std::to_string(rank) + " independent conditioning columns.");
    const std::size_t dof = n - 2 - rank;
    const std::size_t ix = k, iy = k + 1;
    const double sxx = gram[ix * dim + ix], syy = gram[iy * dim + iy], sxy = gram[ix * dim + iy];
    // a residual with nothing left of its own variance carries no information: no association
    if (!(sxx > kRankTolerance * own[ix]) || !(syy > kRankTolerance * own[iy]) || sxx <= 0.0 || syy <= 0.0)
        return {0.0, 1.0, dof};
    const double r = std::clamp(sxy / std::sqrt(sxx * syy), -1.0, 1.0);
    if (std::fabs(r) >= 1.0) return {r, 0.0, dof};
    const double d = static_cast<double>(dof);
    const double t = r * std::sqrt(d / (1.0 - r * r));
    return {r, student_t_two_sided_pvalue(t, d), dof};
}

}  // namespace vtl::partial_correlation
