// One step of the adam optimiser over a parameter array, worked as the numpy expressions of
// scikit-learn's network compute it (each product, sum, root and quotient rounded in the same
// order), so that the parameters come out bit for bit the same in one pass over memory.
#pragma once

#include <cstddef>

namespace vtl::adam {

struct Step {
    double rate;     // the bias-corrected learning rate of this step
    double beta_1;
    double beta_2;
    double epsilon;
    double alpha;    // L2 penalty folded into a weight gradient
    double batch;    // rows of the batch the gradient was summed over
};

// For a weight array (`weights_gradient`) the gradient is first finished as
// (grad + alpha * param) / batch, the penalty read from the parameter before its update; an
// intercept's gradient is taken as it is. Then m = beta_1 * m + (1 - beta_1) * g,
// v = beta_2 * v + (1 - beta_2) * g**2 and param += (-rate * m) / (sqrt(v) + epsilon).
void update_params(double* param, const double* grad, double* m, double* v, std::size_t n, const Step& step,
                   bool weights_gradient);

}  // namespace vtl::adam
