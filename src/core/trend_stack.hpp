// Kernels of the trend-plus-autoregressive-residual forecaster.
//
// A series is split into a trend (a function of the row number) and the residual r(t) = y(t) - trend(t).
// The residual model maps one feature row [r(t), r(t-1), ..., r(t-L+1), next-step exogenous values...]
// to r(t+1). The component models are either read into the small native forms below, or reached
// through the callbacks, which the caller may route to any Python model.
#pragma once

#include "pairwise_sum.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

namespace vtl::trend_stack {

// Cells below this magnitude are treated as "no signal" by the training-table guards.
constexpr double kNearZero = 1e-10;

using vtl::pairwise_sum;

// sqrt((1.0 / divisor) * sum(v^2)); the caller refuses a zero divisor. A negative divisor gives NaN.
double spread(std::span<const double> v, std::int64_t divisor);

// out[t] = x[t - k] (NaN for t < k); a negative k shifts up.
std::vector<double> shift(std::span<const double> x, std::int64_t k);

// Column-major feature table (as a frame lays out its values, so models fitted on it round as they
// would on the frame), its target column when it has one, and the source row of every kept row.
struct Table {
    std::size_t rows = 0;
    std::size_t cols = 0;
    std::vector<double> values;
    std::vector<double> target;
    std::vector<std::int64_t> index;
    const double* column(std::size_t j) const { return values.data() + j * rows; }
};

// Rows t = [r(t), r(t-1), ..., r(t-lags+1), exo_next(t, 0..n_exo-1)] (target r(t+1) when with_target), keeping
// only rows without NaN. `exo_next` is row-major n x n_exo (may be null when n_exo is 0); rows whose
// `require[t]` is NaN are dropped too when `require` is given.
Table build_lag_table(std::span<const double> residual, std::size_t lags, const double* exo_next, std::size_t n_exo,
                      bool with_target, const double* require = nullptr);

// The power of two at or below the largest finite magnitude in v (1.0 when there is none).
double unit_of(std::span<const double> v);

// The two training-table guards over features and target: when the column sums add up to exactly 0.0,
// exact zeros become kNearZero * unit; when every cell is below that in magnitude, all become it.
// `unit` is the series' own scale when it is below 1 (unit_of), so that a series in small units is
// not taken for "no signal"; 1.0 otherwise.
void guard_near_zero(Table& table, double unit = 1.0);

// ---------------------------------------------------------------------------------------------
// Native forms of the component models

enum class FeatureMap {
    identity,    // y = x . coef + b
    difference,  // y = (d . coef + b) + x0, d_j = x_j - x_(j+1) for j < c - 1
};

struct LinearModel {
    FeatureMap map = FeatureMap::identity;
    std::vector<double> coef;
    double intercept = 0.0;
};

// Number of input columns the model accepts.
std::size_t input_width(const LinearModel& model);
// Whether every value the model's own regressor would be given for this row is finite; a
// scikit-learn regressor refuses rows that are not, and only its own predict reports that.
bool inputs_finite(const LinearModel& model, const double* row);
double predict_row(const LinearModel& model, const double* row);
void predict_rows(const LinearModel& model, const double* x, std::size_t rows, double* out);

enum class TrendShape { line, polynomial, constant };

struct TrendCurve {
    TrendShape shape = TrendShape::line;
    // line: {slope, intercept}; polynomial: coefficients, highest power first (Horner); constant: {z}
    std::vector<double> coef;
};

double evaluate(const TrendCurve& curve, double t);

// ---------------------------------------------------------------------------------------------
// Recursions

// One residual prediction for one feature row of `cols` values.
using RowPredictor = std::function<double(const double* row, std::size_t cols)>;
// Residual predictions for a row-major block of feature rows.
using BlockPredictor = std::function<void(const double* x, std::size_t rows, std::size_t cols, double* out)>;
// Trend values at integer time indices.
using TrendAt = std::function<void(const std::int64_t* t, std::size_t n, double* out)>;

struct Path {
    std::vector<double> residual;
    std::vector<double> trend;
};

// Recursive forecast from `lags` (newest first) at time `origin`: step i feeds [lags..., exo row i]
// to the residual model, takes the trend at origin + i + 1, then pushes the predicted residual in
// front of the lags and drops the oldest. `exo` is row-major steps x n_exo (may be null for 0).
Path forecast_path(std::vector<double> lags, const double* exo, std::size_t n_exo, std::int64_t origin,
                   std::size_t steps, const RowPredictor& residual_model, const TrendAt& trend_model);

// out[i] = r[i] + t[i]
std::vector<double> path_values(const Path& path);
// Row-major steps x 2: [(r - hr) + (t - ht), (r + hr) + (t + ht)]
std::vector<double> path_bounds(const Path& path, double half_residual, double half_trend);

// Python-style slice bounds [start, stop) of a sequence of `length` items.
struct SliceBounds {
    std::size_t begin = 0;
    std::size_t end = 0;
};
SliceBounds python_slice(std::int64_t length, std::int64_t start, bool has_stop, std::int64_t stop);

struct SlidingResult {
    std::size_t rows = 0;
    std::size_t cols = 0;  // the horizon
    std::vector<double> values;  // row-major
};

// Forecasts made one step before every observation of an extended series, for `horizon` steps:
// row j holds the forecasts of observations t, t+1, ..., t+horizon-1 from origin t-1. `residual` and
// `trend` cover all N rows; `exo_next` is N x n_exo (NaN where missing) or null. Only the rows the
// caller keeps (the last `n_new` forecast origins, less horizon - 1) are carried past the first step.
SlidingResult sliding_forecasts(std::span<const double> residual, std::span<const double> trend, const double* exo_next,
                                std::size_t n_exo, std::size_t lags, std::int64_t horizon, std::int64_t n_new,
                                const BlockPredictor& residual_model, const TrendAt& trend_model);

}  // namespace vtl::trend_stack
