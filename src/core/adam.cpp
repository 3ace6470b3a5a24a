/*
 * Advances a parameter array and its two running moment arrays by one step, one element at a time
 * in a single loop. The moments m and v carry over between calls, so the same arrays must come
 * back for each step.
 */
#include "adam.hpp"

#include <cmath>

namespace vtl::adam {

void update_params(double* param, const double* grad, double* m, double* v, std::size_t n, const Step& step,
                   bool weights_gradient) {
    // the constants as Python folds them before numpy broadcasts them
    const double keep_1 = step.beta_1, new_1 = 1 - step.beta_1;
    const double keep_2 = step.beta_2, new_2 = 1 - step.beta_2;
    const double minus_rate = -step.rate;
    for (std::size_t i = 0; i < n; ++i) {
        double g = grad[i];
        if (weights_gradient) {
            // Reads param[i] before the last line of the loop changes it. With alpha 0.5, param 4,
            // grad 6 and batch 2, g becomes (6 + 2) / 2 = 4.
            const double penalty = step.alpha * param[i];
            g = g + penalty;
            g = g / step.batch;
        }
        const double first = keep_1 * m[i];
        const double first_new = new_1 * g;
        m[i] = first + first_new;
        const double square = g * g;
        const double second = keep_2 * v[i];
        const double second_new = new_2 * square;
        v[i] = second + second_new;
        const double root = std::sqrt(v[i]) + step.epsilon;
        const double scaled = minus_rate * m[i];
        param[i] += scaled / root;
    }
}

}  // namespace vtl::adam
