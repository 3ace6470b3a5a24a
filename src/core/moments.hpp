// Mean and variance of a run of values in numpy's summation order (see pairwise_sum.hpp), so that
// they equal np.mean and np.var to the last bit.
#pragma once

#include <cstddef>

namespace vtl {

// np.mean of n contiguous values: their numpy_sum over n (NaN for none). `block` as for numpy_sum.
double mean(const double* x, std::size_t n, std::size_t block = 0);

// np.mean and np.var (divisor n) of n contiguous values; np.std is the root of `var`.
struct MeanVar {
    double mean;
    double var;
};
MeanVar mean_var(const double* x, std::size_t n, std::size_t block = 0);

}  // namespace vtl
