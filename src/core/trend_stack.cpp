/*
 * Numeric kernels for forecasting a series as a trend plus a residual that is predicted from its
 * own recent values. Training goes through build_lag_table, which turns the residual into feature
 * rows, and guard_near_zero, which then adjusts that table in place. Forecasting goes through
 * forecast_path for a single origin, whose Path feeds path_values and path_bounds, or through
 * sliding_forecasts for many origins at once. Both feed predicted residuals back in as lags and
 * reach the component models through callbacks. NaN marks a missing value throughout, and the
 * functions keep no state between calls.
 */
#include "trend_stack.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

namespace vtl::trend_stack {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Adds strictly from left to right, unlike pairwise_sum, so the rounding depends on the element
// order. Zero elements give 0.0.
double dot(const double* a, const double* b, std::size_t n) {
    double s = 0.0;
    for (std::size_t i = 0; i < n; ++i) s += a[i] * b[i];
    return s;
}

}  // namespace


// NaN and infinite entries are skipped, so one bad value does not spoil the scale. Empty or
// all-zero input gives 1.0, which keeps the result usable as a divisor.
double unit_of(std::span<const double> v) {
    double largest = 0.0;
    for (double x : v)
        if (std::isfinite(x)) largest = std::max(largest, std::fabs(x));
    if (largest == 0.0) return 1.0;
    int exponent = 0;
    // frexp writes largest as m * 2^exponent with m in [0.5, 1), so 2^(exponent - 1) is the power
    // of two at or below it. For 6.0 = 0.75 * 2^3 the result is 4.0.
    std::frexp(largest, &exponent);
    return std::ldexp(1.0, exponent - 1);
}

double spread(std::span<const double> v, std::int64_t divisor) {
    if (divisor == 0) throw std::domain_error("float division");
    // Squared on a power-of-two scale near their magnitude, so that values near the ends of the
    // float64 range neither overflow nor underflow; scaling by a power of two is exact, so the
    // result is the plain formula's wherever that one is finite and normal.
    const double unit = unit_of(v);
    std::vector<double> squares(v.size());
    for (std::size_t i = 0; i < v.size(); ++i) {
        // Finite values end up below 2 in magnitude, so their squares stay below 4. For {3, 4}
        // with divisor 2 the unit is 4, the squares are 0.5625 and 1, and sqrt(0.78125) * 4 gives
        // about 3.536, which is sqrt(12.5).
        const double x = v[i] / unit;
        squares[i] = x * x;
    }
    return std::sqrt((1.0 / static_cast<double>(divisor)) * pairwise_sum(squares.data(), squares.size())) * unit;
}

// Cells whose source falls outside the input keep the NaN they were filled with. {5, 6, 7} becomes
// {NaN, 5, 6} for k = 1 and {6, 7, NaN} for k = -1.
std::vector<double> shift(std::span<const double> x, std::int64_t k) {
    const auto n = static_cast<std::int64_t>(x.size());
    std::vector<double> out(x.size(), kNaN);
    for (std::int64_t t = 0; t < n; ++t) {
        const std::int64_t src = t - k;
        if (src >= 0 && src < n) out[static_cast<std::size_t>(t)] = x[static_cast<std::size_t>(src)];
    }
    return out;
}

// Works in two passes: the first collects the source rows to keep, the second copies their cells.
// The column-major offset k * rows + r needs the final row count, which is known only after the
// first pass.
Table build_lag_table(std::span<const double> residual, std::size_t lags, const double* exo_next, std::size_t n_exo,
                      bool with_target, const double* require) {
    Table table;
    table.cols = lags + n_exo;
    const std::size_t n = residual.size();
    // With zero lags the loop start lags - 1 would wrap around to the largest size_t.
    if (lags == 0) throw std::invalid_argument("the residual table needs at least one lag");
    if (with_target) table.target.reserve(n);
    table.index.reserve(n);
    // Starting at lags - 1 keeps t - k from going below zero. With 3 lags the first candidate is
    // row 2, which reads residuals 2, 1 and 0.
    for (std::size_t t = lags - 1; t < n; ++t) {
        if (require && std::isnan(require[t])) continue;
        bool missing = false;
        for (std::size_t k = 0; k < lags; ++k) missing |= std::isnan(residual[t - k]);
        for (std::size_t j = 0; j < n_exo; ++j) missing |= std::isnan(exo_next[t * n_exo + j]);
        // The last row has no following residual, so its target is NaN and it is dropped when
        // targets are wanted. Without targets it can stay, as the row that forecasts the step
        // after the data.
        const double target = with_target && t + 1 < n ? residual[t + 1] : kNaN;
        if (missing || (with_target && std::isnan(target))) continue;
        if (with_target) table.target.push_back(target);
        table.index.push_back(static_cast<std::int64_t>(t));
    }
    const std::size_t rows = table.index.size();
    table.rows = rows;
    table.values.resize(rows * table.cols);
    for (std::size_t r = 0; r < rows; ++r) {
        const auto t = static_cast<std::size_t>(table.index[r]);
        for (std::size_t k = 0; k < lags; ++k) table.values[k * rows + r] = residual[t - k];
        for (std::size_t j = 0; j < n_exo; ++j) table.values[(lags + j) * rows + r] = exo_next[t * n_exo + j];
    }
    return table;
}

void guard_near_zero(Table& table, double unit) {
    const double near_zero = kNearZero * unit;
    // The extra slot holds the target's sum and is removed again when the table has no target.
    std::vector<double> sums(table.cols + 1, 0.0);
    for (std::size_t j = 0; j < table.cols; ++j) sums[j] = pairwise_sum(table.column(j), table.rows);
    if (!table.target.empty()) sums[table.cols] = pairwise_sum(table.target.data(), table.target.size());
    else sums.pop_back();
    auto each_cell = [&table](auto&& fn) {
        for (double& v : table.values) fn(v);
        for (double& v : table.target) fn(v);
    };
    // The test is on the total, so it also holds when non-zero columns cancel: column sums of 1
    // and -1 add up to 0.0. Only cells that are exactly zero are changed then.
    if (pairwise_sum(sums.data(), sums.size()) == 0.0) {
        each_cell([near_zero](double& v) {
            if (v == 0.0) v = near_zero;
        });
    }
    // The comparison is strict, so a cell already set to near_zero no longer counts as tiny. An
    // all-zero table is therefore filled by the first guard and left alone by the second.
    auto tiny = [near_zero](double v) { return std::fabs(v) < near_zero; };
    const bool all_tiny = std::all_of(table.values.begin(), table.values.end(), tiny) &&
                          std::all_of(table.target.begin(), table.target.end(), tiny);
    if (all_tiny) {
        each_cell([near_zero](double& v) {
            // The sign is lost here: a tiny negative cell becomes positive near_zero as well.
            if (std::fabs(v) < near_zero) v = near_zero;
        });
    }
}

// ---------------------------------------------------------------------------------------------

std::size_t input_width(const LinearModel& model) {
    const std::size_t k = model.coef.size();
    switch (model.map) {
        case FeatureMap::identity: return k;
        // Each coefficient belongs to a pair of neighbouring columns, so k coefficients need k + 1
        // columns.
        case FeatureMap::difference: return k + 1;
    }
    return k;
}

// For the difference map the differences themselves are tested, because they are what the
// regressor receives. The finite row {1e308, -1e308} fails, since its difference overflows to
// infinity.
bool inputs_finite(const LinearModel& model, const double* row) {
    const std::size_t k = model.coef.size();
    switch (model.map) {
        case FeatureMap::identity:
            for (std::size_t j = 0; j < k; ++j)
                if (!std::isfinite(row[j])) return false;
            return true;
        case FeatureMap::difference:
            // Every column takes part in a difference, so finite differences mean finite inputs too.
            for (std::size_t j = 0; j < k; ++j)
                if (!std::isfinite(row[j] - row[j + 1])) return false;
            return true;
    }
    return false;
}

double predict_row(const LinearModel& model, const double* row) {
    const std::size_t k = model.coef.size();
    switch (model.map) {
        case FeatureMap::identity: return dot(row, model.coef.data(), k) + model.intercept;
        case FeatureMap::difference: {
            double s = 0.0;
            for (std::size_t j = 0; j < k; ++j) s += (row[j] - row[j + 1]) * model.coef[j];
            // The regression predicts the change from the newest value, so row[0] is added back
            // last. Row {5, 3, 2} with coefficients {0.5, 1} and intercept 1 gives (1 + 1) + 1 + 5
            // = 8.
            return (s + model.intercept) + row[0];
        }
    }
    return kNaN;
}

// x is row-major with input_width(model) values per row and no padding; a block built with another
// width would be read at the wrong offsets.
void predict_rows(const LinearModel& model, const double* x, std::size_t rows, double* out) {
    const std::size_t c = input_width(model);
    for (std::size_t i = 0; i < rows; ++i) out[i] = predict_row(model, x + i * c);
}

// A line needs two coefficients and a constant needs one; the sizes are not checked here. An empty
// polynomial evaluates to 0.0.
double evaluate(const TrendCurve& curve, double t) {
    switch (curve.shape) {
        case TrendShape::line: return t * curve.coef[0] + curve.coef[1];
        case TrendShape::polynomial: {
            // np.polyval: y = 0; y = y * t + p for each coefficient
            double y = 0.0;
            // Coefficients {2, 3, 1} at t = 2 take y through 2, 7 and 15, which is 2 * 4 + 3 * 2 +
            // 1.
            for (double p : curve.coef) y = y * t + p;
            return y;
        }
        // Adding 0.0 turns a coefficient of -0.0 into +0.0 and leaves other values as they are.
        case TrendShape::constant: return 0.0 + curve.coef[0];
    }
    return kNaN;
}

// ---------------------------------------------------------------------------------------------

Path forecast_path(std::vector<double> lags, const double* exo, std::size_t n_exo, std::int64_t origin,
                   std::size_t steps, const RowPredictor& residual_model, const TrendAt& trend_model) {
    Path path;
    path.residual.resize(steps);
    path.trend.resize(steps);
    const std::size_t n_lags = lags.size();
    std::vector<double> row(n_lags + n_exo);
    for (std::size_t i = 0; i < steps; ++i) {
        std::copy(lags.begin(), lags.end(), row.begin());
        for (std::size_t j = 0; j < n_exo; ++j) row[n_lags + j] = exo[i * n_exo + j];
        const double r = residual_model(row.data(), row.size());
        const std::int64_t t = origin + static_cast<std::int64_t>(i) + 1;
        double trend = 0.0;
        trend_model(&t, 1, &trend);
        path.residual[i] = r;
        path.trend[i] = trend;
        if (n_lags > 0) {
            // The ranges overlap, so the copy has to run from the back or the newest lag would
            // overwrite the others. Lags {3, 2, 1} with a prediction of 4 become {4, 3, 2}. The
            // check above keeps end() - 1 valid when there are no lags.
            std::copy_backward(lags.begin(), lags.end() - 1, lags.end());
            lags[0] = r;
        }
    }
    return path;
}

std::vector<double> path_values(const Path& path) {
    std::vector<double> out(path.residual.size());
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = path.residual[i] + path.trend[i];
    return out;
}

// The two half widths add up in full, as if both errors went the same way. Residual 1 +- 0.5 with
// trend 10 +- 2 gives the pair 8.5 and 13.5.
std::vector<double> path_bounds(const Path& path, double half_residual, double half_trend) {
    std::vector<double> out(path.residual.size() * 2);
    for (std::size_t i = 0; i < path.residual.size(); ++i) {
        const double r = path.residual[i], t = path.trend[i];
        out[2 * i] = (r - half_residual) + (t - half_trend);
        out[2 * i + 1] = (r + half_residual) + (t + half_trend);
    }
    return out;
}

// Negative positions count from the end and are then clamped into [0, length]. For length 5, start
// -2 without a stop gives [3, 5), with stop -1 it gives [3, 4), and start -9 is clamped to 0.
SliceBounds python_slice(std::int64_t length, std::int64_t start, bool has_stop, std::int64_t stop) {
    auto clip = [length](std::int64_t v) {
        if (v < 0) v += length;
        return std::clamp<std::int64_t>(v, 0, length);
    };
    const std::int64_t b = clip(start);
    const std::int64_t e = has_stop ? clip(stop) : length;
    SliceBounds out;
    out.begin = static_cast<std::size_t>(b);
    // A stop before the start becomes an empty slice at b, so end - begin cannot wrap around in
    // unsigned arithmetic.
    out.end = static_cast<std::size_t>(std::max(b, e));
    return out;
}

// Works in three stages: mark the usable rows, search backwards for enough origins with a valid
// first forecast, then advance the kept origins together one step at a time. Batching keeps the
// number of model calls low.
SlidingResult sliding_forecasts(std::span<const double> residual, std::span<const double> trend, const double* exo_next,
                                std::size_t n_exo, std::size_t lags, std::int64_t horizon, std::int64_t n_new,
                                const BlockPredictor& residual_model, const TrendAt& trend_model) {
    const std::size_t n = residual.size();
    const std::size_t width = lags + n_exo;
    if (lags == 0) throw std::invalid_argument("the sliding forecasts need at least one lag");

    // Rows whose lags and trend are present (observed), and those whose next-step exogenous values
    // are present too (complete: the residual model can read them).
    std::vector<char> observed(n, 0), complete(n, 0);
    std::size_t run = 0;
    for (std::size_t t = 0; t < n; ++t) {
        // run counts the unbroken residuals ending at t, so run >= lags means the whole lag window
        // is present without rescanning it.
        run = std::isnan(residual[t]) ? 0 : run + 1;
        bool ok = run >= lags && !std::isnan(trend[t]);
        observed[t] = ok ? 1 : 0;
        for (std::size_t j = 0; j < n_exo && ok; ++j) ok = !std::isnan(exo_next[t * n_exo + j]);
        complete[t] = ok ? 1 : 0;
    }
    auto fill_features = [&](std::size_t t, double* out) {
        for (std::size_t k = 0; k < lags; ++k) out[k] = residual[t - k];
        for (std::size_t j = 0; j < n_exo; ++j) out[lags + j] = exo_next[t * n_exo + j];
    };

    // The forecast of observation t comes from the row of t - 1; a row whose predecessor is missing
    // has no forecast rather than one from an older origin. The newest row has no next-step
    // exogenous values yet, and needs none to be forecast from its predecessor. Rows are forecast
    // only as far back as the result reaches (all of them when the caller's slice starts at the
    // beginning).
    const bool tail_only = n_new > 0 && horizon >= 1;
    // These are origins before the newest horizon - 1 are cut off. With n_new = 10 and horizon =
    // 3, up to 10 are collected and up to 8 are kept.
    const std::size_t wanted = tail_only ? static_cast<std::size_t>(n_new) : n;
    std::vector<double> first(n, kNaN);
    std::vector<char> predicted_row(n, 0);
    std::vector<std::size_t> origins;  // descending while collected
    std::vector<double> first_values;
    std::size_t next = n;  // rows >= next have been considered as origins
    std::vector<std::size_t> batch, rows_to_predict;
    std::vector<double> block, block_out;
    // A candidate whose forecast turns out NaN leaves the list short, so another pass looks
    // further back. Row 0 has no predecessor, hence the stop at next == 1. Each pass lowers next,
    // which ends the loop.
    while (origins.size() < wanted && next > 1) {
        batch.clear();
        const std::size_t need = wanted - origins.size();
        for (; next > 1 && batch.size() < need; --next) {
            const std::size_t t = next - 1;
            if (observed[t] && complete[t - 1]) batch.push_back(t);
        }
        rows_to_predict.clear();
        for (std::size_t t : batch)
            for (std::size_t r : {t, t - 1})
                if (complete[r] && !predicted_row[r]) {
                    predicted_row[r] = 1;
                    rows_to_predict.push_back(r);
                }
        if (!rows_to_predict.empty()) {
            block.resize(rows_to_predict.size() * width);
            block_out.resize(rows_to_predict.size());
            for (std::size_t i = 0; i < rows_to_predict.size(); ++i) fill_features(rows_to_predict[i], block.data() + i * width);
            residual_model(block.data(), rows_to_predict.size(), width, block_out.data());
            for (std::size_t i = 0; i < rows_to_predict.size(); ++i) first[rows_to_predict[i]] = block_out[i];
        }
        for (std::size_t t : batch) {
            const double y0 = first[t - 1] + trend[t];
            // Row t - 1 supplies the forecast, but a complete row t must also have a prediction of
            // its own that is not NaN, or it is dropped as an origin.
            if ((complete[t] && std::isnan(first[t])) || std::isnan(first[t - 1]) || std::isnan(y0)) continue;
            if (origins.size() < wanted) {
                origins.push_back(t);
                first_values.push_back(y0);
            }
        }
    }
    // Origins were collected newest first; the slice below and the result rows need ascending
    // order. Both lists are reversed so that they stay paired.
    std::reverse(origins.begin(), origins.end());
    std::reverse(first_values.begin(), first_values.end());

    // Python slice of the forecast rows: [-n_new:] for one step, [-n_new:-(horizon - 1)] otherwise.
    const auto length = static_cast<std::int64_t>(origins.size());
    SliceBounds kept;
    if (tail_only) {
        const std::size_t drop = static_cast<std::size_t>(horizon - 1);
        // The list already starts at the n_new-th newest origin or later, so only its end needs
        // trimming.
        kept.begin = 0;
        kept.end = origins.size() > drop ? origins.size() - drop : 0;
    } else {
        // With n_new = 0 the start is 0, so the slice begins at the first origin. That is why the
        // search above does not stop early in this case.
        kept = horizon == 1 ? python_slice(length, -n_new, false, 0) : python_slice(length, -n_new, true, -(horizon - 1));
    }
    SlidingResult out;
    out.rows = kept.end - kept.begin;
    out.cols = horizon > 1 ? static_cast<std::size_t>(horizon) : 1;
    out.values.assign(out.rows * out.cols, kNaN);
    if (out.rows == 0) return out;

    std::vector<double> state(out.rows * width);  // [Trend_Res, lag 1, ..., lag L-1, exo...] per row
    std::vector<double> value(out.rows), trend_prev(out.rows);
    std::vector<std::int64_t> time(out.rows);
    for (std::size_t s = 0; s < out.rows; ++s) {
        const std::size_t row = origins[kept.begin + s];
        fill_features(row, state.data() + s * width);
        value[s] = first_values[kept.begin + s];
        trend_prev[s] = trend[row];
        time[s] = static_cast<std::int64_t>(row);
        out.values[s * out.cols] = value[s];
    }

    std::vector<double> predicted(out.rows), trend_now(out.rows);
    for (std::int64_t i = 1; i < horizon; ++i) {
        for (std::size_t s = 0; s < out.rows; ++s) {
            // The previous step's forecast stands in for the observation; the exogenous values are
            // the known ones of the step's own row.
            state[s * width] = value[s] - trend_prev[s];
            const std::size_t row = static_cast<std::size_t>(time[s]);
            // Rows past the end of the data have no exogenous values; the NaN marks the state as a
            // gap. Without exogenous columns the recursion can run beyond the data.
            for (std::size_t j = 0; j < n_exo; ++j) state[s * width + lags + j] = row < n ? exo_next[row * n_exo + j] : kNaN;
            // Advanced after the exogenous lookup and before the trend call: the features belong
            // to the step's row, the trend to the step after it.
            time[s] += 1;
        }
        // A state holding a gap (a missing exogenous value of the step's row, or a forecast already
        // missing) has no forecast, as a gap's row has none at the first step; the model sees only
        // the complete ones.
        std::vector<std::size_t> whole;
        for (std::size_t s = 0; s < out.rows; ++s) {
            const double* v = state.data() + s * width;
            if (std::none_of(v, v + width, [](double x) { return std::isnan(x); })) whole.push_back(s);
        }
        // Clears the previous step's predictions, so a row skipped below gets NaN instead of an
        // old value. That NaN goes into value and the next state, so the rest of the row stays
        // NaN.
        std::fill(predicted.begin(), predicted.end(), kNaN);
        if (whole.size() == out.rows) {
            residual_model(state.data(), out.rows, width, predicted.data());
        } else if (!whole.empty()) {
            std::vector<double> packed(whole.size() * width), packed_out(whole.size());
            for (std::size_t i = 0; i < whole.size(); ++i)
                std::copy_n(state.data() + whole[i] * width, width, packed.data() + i * width);
            residual_model(packed.data(), whole.size(), width, packed_out.data());
            // packed_out follows the order of whole, so each prediction has to be put back at its
            // original row.
            for (std::size_t i = 0; i < whole.size(); ++i) predicted[whole[i]] = packed_out[i];
        }
        trend_model(time.data(), out.rows, trend_now.data());
        for (std::size_t s = 0; s < out.rows; ++s) {
            value[s] = predicted[s] + trend_now[s];
            out.values[s * out.cols + static_cast<std::size_t>(i)] = value[s];
            trend_prev[s] = trend_now[s];
            double* v = state.data() + s * width;
            // Runs from the oldest lag down so that no value is overwritten before it is moved.
            // Slot 0 is left as it is, because the next step replaces it. With one lag there is
            // nothing to move.
            for (std::size_t k = lags - 1; k >= 2; --k) v[k] = v[k - 1];
            if (lags >= 2) v[1] = v[0];
        }
    }
    return out;
}

}  // namespace vtl::trend_stack
