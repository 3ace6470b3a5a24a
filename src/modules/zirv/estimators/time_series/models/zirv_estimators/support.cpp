// Catalogue errors and the small helpers every topic file shares.
#include "estimator.hpp"
#include "../../../../../column_positions.hpp"
#include "../../../../../forecast_inputs.hpp"
#include "../../../../../messages.hpp"
#include "pyops.hpp"

namespace vtl::mod::zirv_estimators {

void raise_message(const char* message_id, py::tuple args) {
    // The error class is plain Exception, so a caller's handler for ValueError or another narrower
    // class does not catch these catalogue errors.
    vtl::mod::raise_message(PyExc_Exception, message_id, std::move(args));
}

py::object slice_rows(py::handle X, py::object start, py::object stop) { return glue::rows(X, start, stop); }

// Wraps the C++ integer as a Python int to reach the object overload above, leaving stop at its
// declared default.
py::object slice_rows(py::handle X, std::int64_t start) { return slice_rows(X, py::int_(start)); }

// Order and duplicates are kept, and an empty sequence gives an empty vector.
std::vector<std::int64_t> index_list(py::handle seq) {
    std::vector<std::int64_t> out;
    for (py::handle item : seq) out.push_back(as_index(item));
    return out;
}

std::size_t n_targets(py::handle self) { return py::len(self.attr("target_columns")); }

py::object to_target_rows(py::handle self, py::handle values) {
    const auto t = static_cast<py::ssize_t>(n_targets(self));
    // The -1 lets numpy work out the row count: 12 values with 3 targets become 4 rows of 3. A
    // value count that is not a multiple of the target count raises numpy's ValueError.
    return global("np").attr("reshape")(values, py::make_tuple(-1, t));
}

py::object max_lookback(py::handle self) { return global("get_max_lookback")(self.attr("lookback_win")); }

// An empty look-ahead list still differs from None, so it takes the get_max_lookback branch; with
// None, lookback_win is returned as it stands.
py::object max_lookback_or_window(py::handle self) {
    py::object la = self.attr("look_ahead_fcolumns");
    return glue::compare(la, py::none(), Py_NE) ? max_lookback(self) : py::object(self.attr("lookback_win"));
}

// None becomes an empty list, so callers can iterate or count without a null check. Anything else
// is copied into a new list.
py::list look_ahead_columns(py::handle self) {
    py::object la = self.attr("look_ahead_fcolumns");
    return la.is_none() ? py::list() : py::list(la);
}

// True for multistep_prediction_win 1 with pred_win 24; false for 1 with 1, and false for 4 with
// 24.
bool forecasts_whole_horizon(py::handle self) {
    return glue::equals(self.attr("multistep_prediction_win"), py::int_(1)) &&
           glue::compare(self.attr("pred_win"), py::int_(1), Py_GT);
}

bool sliding_flag_set(py::handle self) {
    // Only the presence of the call setting is tested here, not the value it carries.
    if (call_setting(self, Setting::sliding)) return true;
    // set on the copies a recursive sliding run hands to its workers
    constexpr const char* flag = "is_recursive_multi_step_sliding";
    return py::hasattr(self, flag) && glue::equals(self.attr(flag), py::bool_(true));
}

void require_column_positions(py::handle self) {
    for (const char* name : {"feature_columns", "target_columns", "look_ahead_fcolumns"})
        vtl::mod::require_column_positions(self.attr(name), name);
}

void require_fitted(py::handle self) {
    // The hasattr tests must come first: reading a missing transformer_steps would raise
    // AttributeError instead of the not-fitted error.
    if (!py::hasattr(self, "estimator") || !py::hasattr(self, "transformer_steps") ||
        self.attr("transformer_steps").is_none())
        glue::raise_not_fitted(self);
}

namespace {

// numpy's refusal of an allocation (MemoryError, or ValueError past the largest array) restated
// against the attribute whose count asked for it, with numpy's error kept as the cause.
template <typename F>
py::object allocate_for(const char* argument, py::handle count, F&& allocate) {
    try {
        return allocate();
    } catch (py::error_already_set& e) {
        // Records which error numpy raised, since the class is kept when the message is rewritten.
        const bool memory = e.matches(PyExc_MemoryError);
        // numpy's other value errors (a negative count, say) are the caller's to read as they are.
        const bool too_big = e.matches(PyExc_ValueError) && PyLong_Check(count.ptr()) && glue::compare(count, py::int_(0), Py_GT);
        // A count of -5 fails the greater-than-zero test, so numpy's own error carries on
        // unchanged, as does any error of another class.
        if (!memory && !too_big) throw;
        const std::string text = "'" + std::string(argument) + "' = " + std::string(py::str(count)) +
                                 " asks for more rows than memory can hold; use a smaller '" + argument + "'.";
        glue::raise_from(memory ? PyExc_MemoryError : PyExc_ValueError, text, e);
    }
}

}  // namespace

// Returns a new array with the zero rows after X's own: a 100 x 5 X with rows = 12 gives 112 x 5.
// The 0.0 fill makes the added block floating point, so an integer X comes back as floats.
py::object append_zero_rows(py::handle X, py::handle rows, const char* argument) {
    py::object np = global("np");
    py::object width = X.attr("shape")[py::int_(1)];
    py::object dummy = allocate_for(argument, rows, [&] { return np.attr("full")(py::make_tuple(rows, width), 0.0); });
    return np.attr("concatenate")(py::make_tuple(X, dummy));
}

py::object reserve_forecast(py::handle self, std::int64_t steps, const char* argument) {
    py::object np = global("np");
    const auto t = static_cast<py::ssize_t>(n_targets(self));
    // np.empty leaves the memory uninitialised, so every row must be written before it is read.
    return allocate_for(argument, py::int_(steps), [&] { return np.attr("empty")(py::make_tuple(steps, t)); });
}

py::object with_observed_rows(py::handle self, std::int64_t rows, const std::function<py::object()>& run,
                              std::int64_t first) {
    // Both ends opened together, so that a nested call's range never mixes with an outer one's.
    CallState from(self, Setting::observed_from, first);
    // The stored value is an end position, not a count: first = 10 with rows = 5 stores 10 and 15.
    // Both guards are named locals so that they outlive run(); unnamed temporaries would be gone
    // before it started.
    CallState stop(self, Setting::observed_rows, first + rows);
    return run();
}

// With neither setting in force this gives 0 and 0, an empty range.
ObservedRows observed_rows(py::handle self) {
    return {call_setting(self, Setting::observed_from).value_or(0), call_setting(self, Setting::observed_rows).value_or(0)};
}

py::object given_rows(py::handle X) {
    return vtl::mod::rows_by_position(X, "drop it from X, and count the positions of feature_columns and target_columns "
                                         "without it.");
}

py::object given_table(py::handle X) {
    py::object rows = given_rows(X);
    // Anything given_rows returns that is not an ndarray skips the matrix and dimension checks
    // below.
    if (!glue::is_ndarray(rows)) return rows;
    // A matrix reads as the table it holds; fit and predict then see the same plain array.
    if (py::isinstance(rows, global("np").attr("matrix"))) rows = global("np").attr("asarray")(rows);
    // A one-dimensional array of shape (5,) is refused here rather than guessed to be one row or
    // one column.
    if (py::len(rows.attr("shape")) != 2)
        glue::raise(PyExc_ValueError, "X must be a 2-D array of rows by columns. Got an array of shape " +
                                          std::string(py::str(rows.attr("shape"))) + " instead.");
    return rows;
}

// Look-ahead columns go through look_ahead_columns, so an estimator with None set passes an empty
// list.
py::object checked_future_values(py::handle self, py::handle supporting, std::int64_t rows, const std::string& meaning) {
    return vtl::mod::future_values(supporting, {rows, meaning, look_ahead_columns(self)});
}

py::object scheme_in_force(py::handle self) {
    py::object scheme = self.attr("data_transformation_scheme");
    // "auto" is replaced by the underscored attribute once that exists; until then "auto" itself
    // is returned. An explicit scheme wins even if the underscored attribute is present.
    if (glue::equals(scheme, "auto") && py::hasattr(self, "data_transformation_scheme_"))
        return self.attr("data_transformation_scheme_");
    return scheme;
}

// data must point to at least rows * cols doubles, so a 3 x 2 matrix needs 6. The casts are there
// because numpy shapes are signed.
py::array_t<double> f64_matrix(std::size_t rows, std::size_t cols, const double* data) {
    return glue::make_f64({static_cast<py::ssize_t>(rows), static_cast<py::ssize_t>(cols)}, data);
}

}  // namespace vtl::mod::zirv_estimators
