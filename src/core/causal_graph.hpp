// Causal-influence weights read from a learnt input-weight matrix.
#pragma once

#include <cstddef>

namespace vtl::causal_graph {

// out[j] = ||W[:, j*width:(j+1)*width]||_F for j < n_blocks, W row-major rows x cols with
// cols >= n_blocks * width.
void block_frobenius_norms(const double* w, std::size_t rows, std::size_t cols, std::size_t n_blocks,
                           std::size_t width, double* out);

}  // namespace vtl::causal_graph
