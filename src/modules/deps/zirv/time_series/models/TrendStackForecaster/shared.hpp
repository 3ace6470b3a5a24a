// What the trend-stack module's source files share: objects the module binds at load and the
// evaluators that run a component model natively when it is one of the plain forms, and through
// its Python `predict` otherwise.
#pragma once

#include "glue.hpp"
#include "module_globals.hpp"
#include "trend_stack.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vtl::mod::TrendStackForecaster {

namespace py = pybind11;
namespace ts = vtl::trend_stack;
using glue::global;

// Objects the module binds at load; kept alive for the life of the process.
struct ModuleObjects {
    py::handle linear_regression;  // sklearn's LinearRegression, for the exact-type test of the fast paths
    py::handle poly1d;
    py::handle mean_estimator, poly_estimator, trend_estimator;
    py::handle difference_regressor, mean_regressor;
};
ModuleObjects& objects();

// Trend values at integer time indices.
class TrendEval {
public:
    explicit TrendEval(py::handle model);
    bool native() const { return curve_.has_value(); }
    void operator()(const std::int64_t* t, std::size_t n, double* out) const;
    double at(std::int64_t t) const;

private:
    py::object model_;
    std::optional<ts::TrendCurve> curve_;
};

// Residual predictions for rows of `width` features.
class ResidualEval {
public:
    ResidualEval(py::handle model, std::size_t width);
    bool native() const { return linear_.has_value(); }
    void block(const double* x, std::size_t rows, std::size_t cols, double* out) const;
    double row(const double* x, std::size_t cols) const;

private:
    bool native_rows(const double* x, std::size_t rows, std::size_t cols) const;
    py::object model_;
    std::optional<ts::LinearModel> linear_;
};

// Float64 values of a Python result, raveled, checked to hold `n` values.
std::vector<double> ravel_f64(py::handle values, std::size_t n, const char* what);

// Method bodies of the component estimators (components.cpp).
py::object mean_init(glue::Args& a);
py::object mean_fit(glue::Args& a);
py::object mean_predict(glue::Args& a);
py::object poly_init(glue::Args& a);
py::object poly_fit(glue::Args& a);
py::object poly_predict(glue::Args& a);
glue::Body trend_init(py::object default_model);
py::object trend_fit(glue::Args& a);
py::object trend_predict(glue::Args& a);
py::object fourier_init(glue::Args& a);
py::object fourier_fit(glue::Args& a);
py::object fourier_predict(glue::Args& a);
py::object fourier_feature_names(glue::Args& a);
glue::Body wrapper_init(py::object default_model);
py::object difference_fit(glue::Args& a);
py::object difference_predict(glue::Args& a);
py::object row_mean_fit(glue::Args& a);
py::object row_mean_predict(glue::Args& a);

// Method bodies of TrendStackForecaster (forecaster.cpp).
py::object forecaster_init(glue::Args& a);
py::object forecaster_pre_fit_initialize(glue::Args& a);
py::object forecaster_add_time_column(glue::Args& a);
py::object forecaster_store_exogenous_mean(glue::Args& a);
py::object forecaster_fit(glue::Args& a);
py::object forecaster_predict(glue::Args& a);
py::object forecaster_prepare_predict_X(glue::Args& a);
py::object forecaster_predict_sliding_window(glue::Args& a);
py::object forecaster_predict_multi_step_sliding_window(glue::Args& a);
py::object forecaster_predict_interval(glue::Args& a);
py::object forecaster_update_multiple_observations(glue::Args& a);
py::object forecaster_update_single_observation(glue::Args& a);
py::object forecaster_setstate(glue::Args& a);

}  // namespace vtl::mod::TrendStackForecaster
