#include "anomaly_thresholds.hpp"

#include "pairwise_sum.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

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

namespace {

// Column j summed the way numpy's reduction along axis 0 visits it.
double column_sum(const ScoreMatrix& s, std::size_t j, bool pairwise, std::vector<double>& buf,
                  const std::function<double(double)>& term) {
    const double* col = s.data + static_cast<std::ptrdiff_t>(j) * s.col_stride;
    if (pairwise) {
        buf.resize(s.rows);
        for (std::size_t i = 0; i < s.rows; ++i) buf[i] = term(col[static_cast<std::ptrdiff_t>(i) * s.row_stride]);
        return pairwise_sum(buf.data(), s.rows);
    }
    double acc = 0.0;
    for (std::size_t i = 0; i < s.rows; ++i) acc += term(col[static_cast<std::ptrdiff_t>(i) * s.row_stride]);
    return acc;
}

// numpy reduces along axis 0 with the rows as the inner loop when the rows are the faster axis.
bool rows_inner(const ScoreMatrix& s) {
    return s.cols == 1 || std::llabs(s.row_stride) < std::llabs(s.col_stride);
}

}  // namespace

MeanStd mean_std(const double* x, std::size_t n) {
    const double count = static_cast<double>(n);
    const double mean = pairwise_sum(x, n) / count;
    std::vector<double> sq(n);
    for (std::size_t i = 0; i < n; ++i) {
        const double d = x[i] - mean;
        sq[i] = d * d;
    }
    return {mean, std::sqrt(pairwise_sum(sq.data(), n) / count)};
}

std::size_t builtin_max_index(const double* x, std::size_t n) {
    std::size_t best = 0;
    for (std::size_t i = 1; i < n; ++i)
        if (x[i] > x[best]) best = i;
    return best;
}

GrubbsStat grubbs_stat(const double* x, std::size_t n) {
    const MeanStd ms = mean_std(x, n);
    // np.argmax: the first NaN, else the first of the largest
    std::size_t arg = 0;
    double arg_value = std::fabs(x[0] - ms.mean);
    const double first = arg_value;
    double builtin_max = first;
    bool nan_seen = std::isnan(arg_value);
    for (std::size_t i = 1; i < n; ++i) {
        const double d = std::fabs(x[i] - ms.mean);
        if (d > builtin_max) builtin_max = d;
        if (!nan_seen && (d > arg_value || std::isnan(d))) {
            arg = i;
            arg_value = d;
            nan_seen = std::isnan(d);
        }
    }
    return {builtin_max / ms.std, arg};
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
                              const TQuantile& t_ppf) {
    if (n == 0) throw std::invalid_argument("grubbs_threshold needs at least one value");
    std::vector<double> values(x, x + n);
    std::vector<std::size_t> origin(n);
    for (std::size_t i = 0; i < n; ++i) origin[i] = i;
    std::size_t removed = 0;
    for (std::int64_t pass = 0; pass < max_outliers; ++pass) {
        const double gc = grubbs_critical_value(values.size(), alpha, t_ppf);
        const GrubbsStat gs = grubbs_stat(values.data(), values.size());
        if (!(gs.g > gc)) break;
        values.erase(values.begin() + static_cast<std::ptrdiff_t>(gs.index));
        origin.erase(origin.begin() + static_cast<std::ptrdiff_t>(gs.index));
        ++removed;
    }
    return {origin[builtin_max_index(values.data(), values.size())], removed};
}

Histogram histogram_equal(const double* x, std::size_t n, std::size_t bins) {
    double first = 0.0, last = 1.0;
    if (n > 0) {
        first = last = x[0];
        for (std::size_t i = 1; i < n; ++i) {
            // a NaN makes numpy's min and max NaN
            if (std::isnan(x[i]) || std::isnan(first)) {
                first = last = kNaN;
                break;
            }
            first = std::min(first, x[i]);
            last = std::max(last, x[i]);
        }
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

    h.counts.assign(bins, 0);
    const double denom = last - first;
    const auto nbins = static_cast<std::ptrdiff_t>(bins);
    for (std::size_t i = 0; i < n; ++i) {
        const double v = x[i];
        auto idx = static_cast<std::ptrdiff_t>(((v - first) / denom) * div);
        if (idx == nbins) --idx;
        // the division can land one bin off near an edge; the edges decide
        if (v < h.edges[static_cast<std::size_t>(idx)]) --idx;
        if (idx != nbins - 1 && v >= h.edges[static_cast<std::size_t>(idx) + 1]) ++idx;
        ++h.counts[static_cast<std::size_t>(idx)];
    }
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

void column_nan_mean_std(const ScoreMatrix& s, double* mean, double* std) {
    const bool pairwise = rows_inner(s);
    std::vector<double> buf;
    for (std::size_t j = 0; j < s.cols; ++j) {
        std::size_t count = 0;
        const double* col = s.data + static_cast<std::ptrdiff_t>(j) * s.col_stride;
        for (std::size_t i = 0; i < s.rows; ++i) count += !std::isnan(col[static_cast<std::ptrdiff_t>(i) * s.row_stride]);
        const double cnt = static_cast<double>(count);
        const double total = column_sum(s, j, pairwise, buf, [](double v) { return std::isnan(v) ? 0.0 : v; });
        const double avg = total / cnt;
        const double sq = column_sum(s, j, pairwise, buf, [avg](double v) {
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
