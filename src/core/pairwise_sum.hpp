// numpy's pairwise summation, so that sums computed natively equal numpy's to the last bit. numpy
// sums a contiguous run in one piece up to its buffer size (8192 values) on every release, and longer
// runs in one piece on numpy 2; numpy 1 sums longer runs one buffer at a time (numpy_sum's `block`).
// Buffered reductions across columns are cut differently from release to release: there the results
// agree to rounding only, so results that must be numpy's own are asked of numpy.
#pragma once

#include <algorithm>
#include <cstddef>

namespace vtl {

// Values up to this many are summed with eight running sums; longer runs are halved.
constexpr std::size_t kPairwiseBlock = 128;

// Sum of term(a[i]) over n values `stride` apart in numpy's pairwise order (np.sum over a run of
// values): eight running sums over blocks of up to 128 values, halves (cut at a multiple of eight)
// summed separately above that. The terms are summed as they are computed, never stored.
template <class Term>
double pairwise_sum_of(const double* a, std::size_t n, std::ptrdiff_t stride, const Term& term) {
    const auto at = [&](std::size_t i) { return term(a[static_cast<std::ptrdiff_t>(i) * stride]); };
    if (n < 8) {
        double res = 0.0;
        for (std::size_t i = 0; i < n; ++i) res += at(i);
        return res;
    }
    if (n <= kPairwiseBlock) {
        double r[8];
        for (std::size_t j = 0; j < 8; ++j) r[j] = at(j);
        std::size_t i = 8;
        for (; i < n - (n % 8); i += 8)
            for (std::size_t j = 0; j < 8; ++j) r[j] += at(i + j);
        double res = ((r[0] + r[1]) + (r[2] + r[3])) + ((r[4] + r[5]) + (r[6] + r[7]));
        for (; i < n; ++i) res += at(i);
        return res;
    }
    std::size_t n2 = n / 2;
    n2 -= n2 % 8;
    return pairwise_sum_of(a, n2, stride, term) +
           pairwise_sum_of(a + static_cast<std::ptrdiff_t>(n2) * stride, n - n2, stride, term);
}

// np.sum of n values `stride` apart, summed as one run.
double pairwise_sum(const double* a, std::size_t n, std::size_t stride = 1);

// pairwise_sum_of in blocks of `block` values added one after another (numpy 1's buffered order);
// `block` 0 sums the whole run at once (numpy 2).
template <class Term>
double numpy_sum_of(const double* a, std::size_t n, std::ptrdiff_t stride, std::size_t block, const Term& term) {
    if (block == 0 || n <= block) return pairwise_sum_of(a, n, stride, term);
    double acc = 0.0;
    for (std::size_t start = 0; start < n; start += block)
        acc += pairwise_sum_of(a + static_cast<std::ptrdiff_t>(start) * stride, std::min(block, n - start), stride, term);
    return acc;
}

// np.sum of n values `stride` apart in the order of numpy_sum_of.
double numpy_sum(const double* x, std::size_t n, std::size_t block, std::size_t stride = 1);

}  // namespace vtl
