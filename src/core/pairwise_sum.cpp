/*
 * Wraps the header's summation templates with an identity term, converting the unsigned stride to
 * the signed type they index with.
 */
#include "pairwise_sum.hpp"

namespace vtl {

namespace {

constexpr auto kValue = [](double v) { return v; };

}  // namespace

double pairwise_sum(const double* a, std::size_t n, std::size_t stride) {
    return pairwise_sum_of(a, n, static_cast<std::ptrdiff_t>(stride), kValue);
}

double numpy_sum(const double* x, std::size_t n, std::size_t block, std::size_t stride) {
    return numpy_sum_of(x, n, static_cast<std::ptrdiff_t>(stride), block, kValue);
}

}  // namespace vtl
