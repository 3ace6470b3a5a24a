/*
 * Computes the Frobenius norm of each block of adjacent columns in one walk over the rows,
 * gathering squares in out and taking roots last.
 */
#include "causal_graph.hpp"

#include <cmath>

namespace vtl::causal_graph {

void block_frobenius_norms(const double* w, std::size_t rows, std::size_t cols, std::size_t n_blocks,
                           std::size_t width, double* out) {
    for (std::size_t j = 0; j < n_blocks; ++j) out[j] = 0.0;
    for (std::size_t r = 0; r < rows; ++r) {
        const double* row = w + r * cols;
        for (std::size_t j = 0; j < n_blocks; ++j) {
            // A row's squares are summed apart before joining out[j], which fixes the rounding
            // order.
            double s = 0.0;
            for (std::size_t c = j * width; c < (j + 1) * width; ++c) s += row[c] * row[c];
            out[j] += s;
        }
    }
    for (std::size_t j = 0; j < n_blocks; ++j) out[j] = std::sqrt(out[j]);
}

}  // namespace vtl::causal_graph
