// Internal to the zirv_estimators module: shared helpers and the method bodies of the estimator
// classes, one source file per topic, registered together in module.cpp.
#pragma once

#include "glue.hpp"
#include "module_globals.hpp"
#include "statements.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <utility>
#include <string>
#include <vector>

namespace vtl::mod::zirv_estimators {

namespace py = pybind11;
using glue::Args;
using glue::global;

// ---------------------------------------------------------------------------------------------
// Catalogue errors

// Raises the catalogue error `message_id` with the text Messages.get_message(*args, message_id=...):
// every identifier these estimators raise is a plain Exception.
[[noreturn]] void raise_message(const char* message_id, py::tuple args = py::tuple());

// ---------------------------------------------------------------------------------------------
// Small Python-semantics helpers

using glue::as_index;
using glue::truthy;
// X[start:stop] with Python slicing rules; None leaves that end open.
py::object slice_rows(py::handle X, py::object start, py::object stop = py::none());
py::object slice_rows(py::handle X, std::int64_t start);
// Integer entries of a sequence of column indices.
std::vector<std::int64_t> index_list(py::handle seq);
// len(target_columns)
std::size_t n_targets(py::handle self);
// np.reshape(values, (-1, t)) with t the number of targets.
py::object to_target_rows(py::handle self, py::handle values);
// get_max_lookback(lookback_win)
py::object max_lookback(py::handle self);
// get_max_lookback(lookback_win) when look_ahead_fcolumns != None, else lookback_win itself.
py::object max_lookback_or_window(py::handle self);
// look_ahead_fcolumns as a list; empty when None (estimators restored from older pickles).
py::list look_ahead_columns(py::handle self);
// One forecast of a model that predicts several rows per window (pred_win > 1, one step): its one
// window needs all pred_win future rows after the observations.
bool forecasts_whole_horizon(py::handle self);
// True while predict_multi_step_sliding_window runs its recursive windows: each predict call inside
// that run forecasts one step.
bool sliding_flag_set(py::handle self);
// Column names given where column positions are expected are refused, naming the argument.
void require_column_positions(py::handle self);
// NotFittedError naming the class until a fit has set the window steps and the final estimator.
void require_fitted(py::handle self);
// np.full((rows, X.shape[1]), 0.0) appended below X, with `rows` taken from the attribute `argument`:
// a count beyond what memory can hold is reported against that attribute.
py::object append_zero_rows(py::handle X, py::handle rows, const char* argument);
// Reserves the forecast of `steps` steps of t values before a recursive loop runs them, so a count
// that cannot be held fails at once, by the attribute's name, instead of after hours of steps.
py::object reserve_forecast(py::handle self, std::int64_t steps, const char* argument);

// X followed by `rows` future rows that hold the given look-ahead values (one row per future row, one
// column per look-ahead column; a one-dimensional block is one column) and 0.0 in every other cell,
// as predict lays out the rows it forecasts.
py::object append_future_rows(py::handle self, py::handle X, py::handle supporting, std::int64_t rows);

// Runs `run` with the mean schemes taking their means over rows `first` .. `first + rows - 1` of what
// they transform: the rows after them are future rows whose cells are placeholders, the rows before
// them history that a forecast from the last look-back rows does not read. The setting in force before
// is restored afterwards, also when `run` raises.
py::object with_observed_rows(py::handle self, std::int64_t rows, const std::function<py::object()>& run,
                              std::int64_t first = 0);
// The rows the mean schemes take their means over, [first, stop); stop 0 for all rows.
struct ObservedRows {
    std::int64_t first = 0, stop = 0;
};
ObservedRows observed_rows(py::handle self);

// X as the rows the estimator reads by position (a list of rows as its array, a frame's values, a
// series as one column); a frame's column of time stamps is refused by name.
py::object given_rows(py::handle X);
// X as fit and every prediction read it: given_rows, a numpy matrix as its array, and anything but rows
// by columns refused naming X.
py::object given_table(py::handle X);
// supporting_features checked as the future values of the look-ahead columns for `rows` future rows
// (`meaning` says why that many), as a float64 array of one column per look-ahead column.
py::object checked_future_values(py::handle self, py::handle supporting, std::int64_t rows, const std::string& meaning);
// The transformation scheme in force: the fitted choice of "auto" (data_transformation_scheme_), else
// the parameter as given.
py::object scheme_in_force(py::handle self);

// ---------------------------------------------------------------------------------------------
// Per-call state (call_state.cpp): kept by the calling thread for the estimator `self` while a scope
// of it is open, and seen by the nested calls in that thread; other threads see none of it.

// observed_from and observed_rows: the first row and the end of the rows the mean schemes read.
enum class Setting { call, observed_from, observed_rows, sliding, recursive_count };

// Opens, for the life of the object, a call frame (Setting::call: it holds the means of the call's
// forward transformation) or a setting with its value.
class CallState {
public:
    CallState(py::handle self, Setting kind, std::int64_t value = 0);
    ~CallState();
    CallState(const CallState&) = delete;
    CallState& operator=(const CallState&) = delete;
};
// The value of the innermost open setting of `kind`, or nullopt when none is open in this thread.
std::optional<std::int64_t> call_setting(py::handle self, Setting kind);
// Changes the value of the innermost open setting of `kind` (none open: nothing).
void change_call_setting(py::handle self, Setting kind, std::int64_t value);
// Keeps the forward transformation's means in the innermost open call frame, if any.
void remember_means(py::handle self, py::handle columns, py::handle means);
// (means, columns) of the innermost call frame that holds them; else the attributes mean_clm and
// mean_clm_index, which every forward transformation also sets.
std::pair<py::object, py::object> call_means(py::handle self);

// np.zeros((rows, cols)) / a contiguous float64 array of a row-major buffer.
py::array_t<double> f64_matrix(std::size_t rows, std::size_t cols, const double* data);

// ---------------------------------------------------------------------------------------------
// Method bodies of ZIRVTimeSeriesEstimator

// parameters.cpp
py::object init(Args& a);
py::object get_named_steps(Args& a);
py::object set_scoring(Args& a);
py::object set_cross_validation(Args& a);
py::object adjust_indices(Args& a);
py::object validate_steps(Args& a);
py::object init_transformer_and_estimator(Args& a);
py::object to_str(Args& a);
py::object get_params(Args& a);
py::object set_params(Args& a);
py::object reset_fc_cols_and_lookback(Args& a);
py::object is_exogenous_pipeline(Args& a);
py::object is_future_exogenous_pipeline(Args& a);
py::object setstate(Args& a);

// fitting.cpp
py::object multi_variate_col_encoder(Args& a);
// Whether this class's own transformer chain makes the windows, not a `method` a subclass or the
// instance replaces.
bool makes_own_windows(py::handle self, const char* method);
// The layout a final model reads its windows in when this class makes them (see window_fits), or None.
py::object own_window_layout(py::handle self, const char* method);
py::object data_fit_transform(Args& a);
py::object data_transform(Args& a);
py::object store_lookback_history_X(Args& a);
py::object add_lookback_history_to_X(Args& a);
py::object display_transformations(Args& a);
py::object fit(Args& a);
py::object sklearn_is_fitted(Args& a);  // __sklearn_is_fitted__

// schemes.cpp
py::object input_data_transformation(Args& a);
py::object output_data_transformation(Args& a);

// forecast.cpp
py::object predict(Args& a);
py::object predict_core(Args& a);  // _predict
py::object add_exogenous_to_X(Args& a);
py::object transformer_helper(Args& a);
// Block regrouping of target-stacked predictions into step-major rows.
py::object regroup_blocks(py::handle self, py::handle y_pred);
// Whether the window step stacks its targets' blocks, which forecasts and interval bounds alike are
// regrouped from: the stacked steps, and their exogenous variants where look-ahead columns are set.
bool stacks_target_blocks(py::handle self, py::handle step);

// multistep.cpp
py::object predict_sliding_window(Args& a);
py::object recursive_predict_helper(Args& a);
py::object predit_recursive_multi_step(Args& a);
py::object parallel_multi_step_sliding_window(Args& a);
py::object multioutput_multi_step_sliding_window(Args& a);
py::object predict_multi_step_sliding_window(Args& a);

// intervals.cpp
py::object recursive_predict_proba_helper(Args& a);
py::object predict_proba(Args& a);
py::object score(Args& a);

// ensemblers.cpp: registers the three flatten-and-ensemble classes.
void register_ensemblers(py::module_& m, py::handle base);

}  // namespace vtl::mod::zirv_estimators
