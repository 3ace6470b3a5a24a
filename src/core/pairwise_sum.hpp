// numpy's pairwise summation of one contiguous run, so that sums computed natively equal numpy's to
// the last bit where numpy sums the run in one piece: runs up to its buffer size (8192 values) on
// every release, and longer contiguous runs on numpy 2. numpy 1 sums longer runs one buffer at a
// time, and buffered reductions across columns are cut differently from release to release: there
// the results agree to rounding only, so results that must be numpy's own are asked of numpy.
#pragma once

#include <cstddef>

namespace vtl {

// Values up to this many are summed with eight running sums; longer runs are halved.
constexpr std::size_t kPairwiseBlock = 128;

// Sum of n values `stride` apart in numpy's pairwise order (np.sum over a run of values): eight
// running sums over blocks of up to 128 values, halves (cut at a multiple of eight) summed
// separately above that.
double pairwise_sum(const double* a, std::size_t n, std::size_t stride = 1);

}  // namespace vtl
