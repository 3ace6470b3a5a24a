// Internal to the _forecaster module: the method bodies of Forecaster, one source file per topic,
// registered together in module.cpp.
#pragma once

#include "glue.hpp"
#include "module_globals.hpp"
#include "pyops.hpp"
#include "statements.hpp"

namespace vtl::mod::_forecaster {

namespace py = pybind11;
using glue::Args;
using glue::global;
using glue::truthy;

inline constexpr const char* kModule = "vornik_ts_libs.deps.zirv.time_series.pipeline._forecaster";
// Set while a fit is under way and left when it fails part-way: the forecaster then reads as unfitted.
inline constexpr const char* kRefusedFit = "_fit_refused";

// The object of the last step.
py::object model_of(py::handle self);
// The last step derives from StateSpaceEstimator: a model that windows its own input.
bool is_state_space(py::handle model);
// get_max_lookback(lookback_win)
py::object max_lookback(py::handle self);
// X with `count` rows of 0.0 appended.
py::object append_zero_rows(py::handle X, py::handle count);
// "output_type" is one of the model's parameters (deep-learning models that shape their own output).
bool has_output_type(py::handle model);

// module.cpp
py::object init(Args& a);
py::object set_scoring(Args& a);
py::object check_X(Args& a);
py::object set_steps_for_fit(Args& a);

// fitting.cpp
py::object store_lookback_history_X(Args& a);
py::object add_lookback_history_to_X(Args& a);
py::object forward_fit_data_transformation(Args& a);
py::object forward_data_transformation(Args& a);
py::object get_fit_X_y(Args& a);
py::object fit(Args& a);
// NotFittedError while the last fit failed part-way.
void require_whole_fit(py::handle self);
py::object is_fitted(Args& a);

// prediction.cpp
py::object add_exogenous_to_X(Args& a);
py::object inverse_data_transformation(Args& a);
py::object get_predict_X(Args& a);
py::object predict(Args& a);
py::object predict_interval(Args& a);
py::object score(Args& a);

}  // namespace vtl::mod::_forecaster
