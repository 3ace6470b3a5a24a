#include "anomaly_thresholds.hpp"

#include "moments.hpp"
#include "pairwise_sum.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace vtl::anomaly {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

}  // namespace

// The middle value, or the mean of the two middle ones.
double median_inplace(std::vector<double>& v) {
    const std::size_t n = v.size();
    if (n == 0) return kNaN;
    for (double x : v)
        if (std::isnan(x)) return kNaN;
    const std::size_t half = n / 2;
    std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(half), v.end());
    const double upper = v[half];
    if (n % 2 == 1) return upper;
    const double lower = *std::max_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(half));
    return (lower + upper) / 2.0;
}

double percentile_linear(std::vector<double>& v, double q) {
    const std::size_t n = v.size();
    if (n == 0) return kNaN;
    const double virtual_index = static_cast<double>(n - 1) * (q / 100.0);
    const double below = std::floor(virtual_index);
    const double gamma = virtual_index - below;
    auto prev = static_cast<std::size_t>(std::max(below, 0.0));
    prev = std::min(prev, n - 1);
    const std::size_t next = std::min(prev + 1, n - 1);
    std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(prev), v.end());
    const double a = v[prev];
    const double b = next == prev ? a : *std::min_element(v.begin() + static_cast<std::ptrdiff_t>(next), v.end());
    const double diff = b - a;
    // numpy takes the blend from the nearer end, which keeps it exact at either one
    return gamma >= 0.5 ? b - diff * (1.0 - gamma) : a + diff * gamma;
}

namespace {

// Column j summed the way numpy's reduction along axis 0 visits it.
template <class Term>
double column_sum(const ScoreMatrix& s, std::size_t j, bool pairwise, std::size_t block, const Term& term) {
    const double* col = s.data + static_cast<std::ptrdiff_t>(j) * s.col_stride;
    if (pairwise) return numpy_sum_of(col, s.rows, s.row_stride, block, term);
    double acc = 0.0;
    for (std::size_t i = 0; i < s.rows; ++i) acc += term(col[static_cast<std::ptrdiff_t>(i) * s.row_stride]);
    return acc;
}

// numpy reduces along axis 0 with the rows as the inner loop when the rows are the faster axis.
bool rows_inner(const ScoreMatrix& s) {
    return s.cols == 1 || std::llabs(s.row_stride) < std::llabs(s.col_stride);
}

}  // namespace

std::size_t builtin_max_index(const double* x, std::size_t n) {
    std::size_t best = 0;
    for (std::size_t i = 1; i < n; ++i)
        if (x[i] > x[best]) best = i;
    return best;
}

GrubbsStat grubbs_stat(const double* x, std::size_t n, std::size_t block) {
    const MeanVar mv = mean_var(x, n, block);
    // np.argmax: the first NaN, else the first of the largest
    std::size_t arg = 0;
    double arg_value = std::fabs(x[0] - mv.mean);
    const double first = arg_value;
    double builtin_max = first;
    bool nan_seen = std::isnan(arg_value);
    for (std::size_t i = 1; i < n; ++i) {
        const double d = std::fabs(x[i] - mv.mean);
        if (d > builtin_max) builtin_max = d;
        if (!nan_seen && (d > arg_value || std::isnan(d))) {
            arg = i;
            arg_value = d;
            nan_seen = std::isnan(d);
        }
    }
    return {builtin_max / std::sqrt(mv.var), arg};
}

double grubbs_critical_value(std::size_t n, double alpha, const TQuantile& t_ppf) {
    const double size = static_cast<double>(n);
    const double t = t_ppf(1.0 - alpha / (2.0 * size), size - 2.0);
    const double t2 = t * t;
    const double numerator = (size - 1.0) * std::sqrt(t2);
    const double denominator = std::sqrt(size) * std::sqrt((size - 2.0) + t2);
    return numerator / denominator;
}

GrubbsResult grubbs_threshold(const double* x, std::size_t n, double alpha, std::int64_t max_outliers,
                              const TQuantile& t_ppf, std::size_t block) {
    if (n == 0) throw std::invalid_argument("grubbs_threshold needs at least one value");
    std::vector<double> values(x, x + n);
    std::vector<std::size_t> origin(n);
    for (std::size_t i = 0; i < n; ++i) origin[i] = i;
    std::size_t removed = 0;
    for (std::int64_t pass = 0; pass < max_outliers; ++pass) {
        const double gc = grubbs_critical_value(values.size(), alpha, t_ppf);
        const GrubbsStat gs = grubbs_stat(values.data(), values.size(), block);
        if (!(gs.g > gc)) break;
        values.erase(values.begin() + static_cast<std::ptrdiff_t>(gs.index));
        origin.erase(origin.begin() + static_cast<std::ptrdiff_t>(gs.index));
        ++removed;
    }
    return {origin[builtin_max_index(values.data(), values.size())], removed};
}

namespace {

struct MinMax {
    double lo, hi;
    bool any_nan;
};

// Smallest and largest value and whether a NaN occurs, with several independent lanes so that the
// comparisons do not wait on one another.
MinMax min_max(const double* x, std::size_t n) {
    std::size_t i = 0;
    double lo = x[0], hi = x[0];
    bool any_nan = false;
#if defined(__SSE2__)
    __m128d lo4[4], hi4[4], nan4 = _mm_setzero_pd();
    for (auto& v : lo4) v = _mm_set1_pd(x[0]);
    for (auto& v : hi4) v = _mm_set1_pd(x[0]);
    for (; i + 8 <= n; i += 8) {
        for (std::size_t l = 0; l < 4; ++l) {
            const __m128d v = _mm_loadu_pd(x + i + 2 * l);
            nan4 = _mm_or_pd(nan4, _mm_cmpunord_pd(v, v));
            lo4[l] = _mm_min_pd(lo4[l], v);
            hi4[l] = _mm_max_pd(hi4[l], v);
        }
    }
    any_nan = _mm_movemask_pd(nan4) != 0;
    double lanes[2];
    for (std::size_t l = 0; l < 4; ++l) {
        _mm_storeu_pd(lanes, lo4[l]);
        lo = std::min({lo, lanes[0], lanes[1]});
        _mm_storeu_pd(lanes, hi4[l]);
        hi = std::max({hi, lanes[0], lanes[1]});
    }
#endif
    for (; i < n; ++i) {
        const double v = x[i];
        any_nan |= v != v;
        lo = v < lo ? v : lo;
        hi = v > hi ? v : hi;
    }
    return {lo, hi, any_nan};
}

}  // namespace

Histogram histogram_equal(const double* x, std::size_t n, std::size_t bins) {
    double first = 0.0, last = 1.0;
    if (n > 0) {
        const MinMax mm = min_max(x, n);
        first = mm.any_nan ? kNaN : mm.lo;
        last = mm.any_nan ? kNaN : mm.hi;
    }
    if (!std::isfinite(first) || !std::isfinite(last)) throw std::domain_error("histogram range is not finite");
    if (first == last) {
        first -= 0.5;
        last += 0.5;
    }
    Histogram h;
    h.edges.resize(bins + 1);
    // np.linspace(first, last, bins + 1)
    const double div = static_cast<double>(bins);
    const double delta = last - first;
    const double step = delta / div;
    for (std::size_t i = 0; i <= bins; ++i) {
        const double k = static_cast<double>(i);
        h.edges[i] = (step == 0.0 ? (k / div) * delta : k * step) + first;
    }
    h.edges[bins] = last;

    // numpy guesses the bin as (v - first) / (last - first) * bins and, as that can be one bin off next
    // to an edge, moves it by comparing v with the edges. A guess from the reciprocal that lies well
    // inside its bin (farther from either end than the rounding of the edges and of the guess can
    // reach) is that bin; the others take numpy's own steps.
    // numpy refuses a range whose width overflows, and (numpy 2) edges that rounding leaves equal: it
    // decides those, not a guess of bins that NaN or repeated edges would make
    const double denom = last - first;
    if (!std::isfinite(denom)) throw std::domain_error("histogram range width is not finite");
    for (std::size_t i = 0; i < bins; ++i)
        if (!(h.edges[i] < h.edges[i + 1])) throw std::domain_error("histogram edges are not increasing");
    const double scale = div / denom;
    const double reach = 8.0 * std::numeric_limits<double>::epsilon() * (std::max(std::fabs(first), std::fabs(last)) * scale + div);
    const double margin = std::max(reach, 1e-9);
    const auto top = static_cast<std::int64_t>(bins) - 1;
    const double* edges = h.edges.data();
    constexpr std::size_t kLanes = 4;  // separate counters keep repeats of one bin from stalling
    std::vector<std::int64_t> lanes(kLanes * bins, 0);
    auto bin_of = [&](double v) {
        const double t = (v - first) * scale;
        auto idx = static_cast<std::int64_t>(t);
        const double frac = t - static_cast<double>(idx);
        if (frac > margin && frac < 1.0 - margin && idx < top) return static_cast<std::size_t>(idx);
        // A value outside the range measured in the first pass (the caller's buffer written by another
        // thread in between, say) counts in an end bin: it must not index outside the counters.
        idx = static_cast<std::int64_t>(((v - first) / denom) * div);
        idx = idx > top ? top : (idx < 0 ? 0 : idx);
        idx -= (idx > 0) & (v < edges[idx]);
        idx += (idx != top) & (v >= edges[idx + 1]);
        return static_cast<std::size_t>(idx);
    };
    std::size_t i = 0;
#if defined(__SSE2__)
    // two guesses at a time while the bin numbers fit the 32-bit conversion
    if (bins < (std::size_t{1} << 30)) {
        const __m128d v_first = _mm_set1_pd(first), v_scale = _mm_set1_pd(scale);
        const __m128d v_low = _mm_set1_pd(margin), v_high = _mm_set1_pd(1.0 - margin);
        const __m128d v_top = _mm_set1_pd(static_cast<double>(top));
        for (; i + kLanes <= n; i += kLanes) {
            for (std::size_t pair = 0; pair < kLanes; pair += 2) {
                const __m128d t = _mm_mul_pd(_mm_sub_pd(_mm_loadu_pd(x + i + pair), v_first), v_scale);
                const __m128i idx = _mm_cvttpd_epi32(t);
                const __m128d whole = _mm_cvtepi32_pd(idx);
                const __m128d frac = _mm_sub_pd(t, whole);
                const __m128d inside = _mm_and_pd(_mm_and_pd(_mm_cmpgt_pd(frac, v_low), _mm_cmplt_pd(frac, v_high)),
                                                  _mm_cmplt_pd(whole, v_top));
                if (_mm_movemask_pd(inside) == 3) {
                    ++lanes[pair * bins + static_cast<std::size_t>(_mm_cvtsi128_si32(idx))];
                    ++lanes[(pair + 1) * bins + static_cast<std::size_t>(_mm_cvtsi128_si32(_mm_shuffle_epi32(idx, 1)))];
                } else {
                    ++lanes[pair * bins + bin_of(x[i + pair])];
                    ++lanes[(pair + 1) * bins + bin_of(x[i + pair + 1])];
                }
            }
        }
    }
#endif
    for (; i + kLanes <= n; i += kLanes)
        for (std::size_t l = 0; l < kLanes; ++l) ++lanes[l * bins + bin_of(x[i + l])];
    for (; i < n; ++i) ++lanes[bin_of(x[i])];
    h.counts.assign(bins, 0);
    for (std::size_t l = 0; l < kLanes; ++l)
        for (std::size_t b = 0; b < bins; ++b) h.counts[b] += lanes[l * bins + b];
    return h;
}

double otsu_threshold(const std::int64_t* counts, const double* edges, std::size_t bins) {
    if (bins < 2) throw std::invalid_argument("otsu_threshold needs at least two bins");
    std::vector<double> mids(bins), m1(bins), m2(bins);
    std::vector<std::int64_t> w1(bins), w2(bins);
    for (std::size_t i = 0; i < bins; ++i) mids[i] = (edges[i] + edges[i + 1]) / 2.0;
    std::int64_t cw = 0;
    double cm = 0.0;
    for (std::size_t i = 0; i < bins; ++i) {
        cw += counts[i];
        cm += static_cast<double>(counts[i]) * mids[i];
        w1[i] = cw;
        m1[i] = cm / static_cast<double>(cw);
    }
    cw = 0;
    cm = 0.0;
    for (std::size_t r = bins; r-- > 0;) {
        cw += counts[r];
        cm += static_cast<double>(counts[r]) * mids[r];
        w2[r] = cw;
        m2[r] = cm / static_cast<double>(cw);
    }
    std::size_t best = 0;
    double best_v = 0.0;
    for (std::size_t i = 0; i + 1 < bins; ++i) {
        const double diff = m1[i] - m2[i + 1];
        const double v = static_cast<double>(w1[i] * w2[i + 1]) * (diff * diff);
        if (std::isnan(v)) {
            best = i;
            break;
        }
        if (i == 0 || v > best_v) {
            best = i;
            best_v = v;
        }
    }
    return mids[best];
}

void column_nan_mean_std(const ScoreMatrix& s, double* mean, double* std, std::size_t block) {
    const bool pairwise = rows_inner(s);
    for (std::size_t j = 0; j < s.cols; ++j) {
        std::size_t count = 0;
        const double* col = s.data + static_cast<std::ptrdiff_t>(j) * s.col_stride;
        for (std::size_t i = 0; i < s.rows; ++i) count += !std::isnan(col[static_cast<std::ptrdiff_t>(i) * s.row_stride]);
        const double cnt = static_cast<double>(count);
        const double total = column_sum(s, j, pairwise, block, [](double v) { return std::isnan(v) ? 0.0 : v; });
        const double avg = total / cnt;
        const double sq = column_sum(s, j, pairwise, block, [avg](double v) {
            if (std::isnan(v)) return 0.0;
            const double d = v - avg;
            return d * d;
        });
        mean[j] = avg;
        std[j] = std::sqrt(sq / cnt);
    }
}

void column_median_squared_mad(const ScoreMatrix& s, double* median, double* squared_mad) {
    std::vector<double> buf(s.rows);
    for (std::size_t j = 0; j < s.cols; ++j) {
        const double* col = s.data + static_cast<std::ptrdiff_t>(j) * s.col_stride;
        for (std::size_t i = 0; i < s.rows; ++i) buf[i] = col[static_cast<std::ptrdiff_t>(i) * s.row_stride];
        median[j] = median_inplace(buf);
    }
    // np.sum(..., axis=-1) runs pairwise along a row when the columns are the faster axis
    const bool pairwise = s.rows == 1 || std::llabs(s.col_stride) < std::llabs(s.row_stride);
    std::vector<double> row(s.cols);
    std::vector<double> sums(s.rows);
    for (std::size_t i = 0; i < s.rows; ++i) {
        const double* r = s.data + static_cast<std::ptrdiff_t>(i) * s.row_stride;
        for (std::size_t j = 0; j < s.cols; ++j) {
            const double d = r[static_cast<std::ptrdiff_t>(j) * s.col_stride] - median[j];
            row[j] = d * d;
        }
        if (pairwise) {
            sums[i] = pairwise_sum(row.data(), s.cols);
        } else {
            double acc = 0.0;
            for (double v : row) acc += v;
            sums[i] = acc;
        }
    }
    *squared_mad = median_inplace(sums);
}

void gaussian_quadratic(const double* x, std::size_t n, std::size_t d, const double* loc, const double* precision,
                        double* out) {
    std::vector<double> dev(d), pd(d);
    for (std::size_t i = 0; i < n; ++i) {
        const double* row = x + i * d;
        for (std::size_t a = 0; a < d; ++a) dev[a] = row[a] - loc[a];
        // (d_i P) then its product with d_i, as np.dot(D, P) * D summed over the row
        for (std::size_t b = 0; b < d; ++b) {
            double acc = 0.0;
            for (std::size_t a = 0; a < d; ++a) acc += dev[a] * precision[a * d + b];
            pd[b] = acc;
        }
        double q = 0.0;
        for (std::size_t b = 0; b < d; ++b) q += pd[b] * dev[b];
        out[i] = q;
    }
}

}  // namespace vtl::anomaly
