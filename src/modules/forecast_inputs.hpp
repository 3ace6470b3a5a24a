// The forecasters' series inputs: the rows of X read by position, and the known future values of
// their look-ahead columns (`supporting_features`) checked before they fill the future rows. Shared
// by the forecasting modules below this folder, so that every road reads the same values or refuses
// them in the same words.
#pragma once

#include "glue.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <utility>

namespace vtl::mod {

namespace py = pybind11;

namespace detail {

inline std::string shape_text(py::handle arr) { return py::str(arr.attr("shape")); }

// The first time-stamp (or time-span) column of a frame: its label and position; none: position -1.
inline std::pair<py::object, std::int64_t> time_stamp_column(py::handle frame) {
    py::object period = py::module_::import("pandas").attr("PeriodDtype");
    py::object columns = frame.attr("columns");
    py::object dtypes = frame.attr("dtypes");
    const auto n = static_cast<std::int64_t>(py::len(columns));
    for (std::int64_t c = 0; c < n; ++c) {
        py::object dtype = dtypes.attr("iloc")[py::int_(c)];
        // datetime64 (with or without a time zone) and timedelta64 are kinds "M" and "m"
        const std::string kind = py::str(dtype.attr("kind"));
        if (kind == "M" || kind == "m" || py::isinstance(dtype, period)) return {columns[py::int_(c)], c};
    }
    return {py::none(), -1};
}

// A list or tuple whose items are rows (lists, tuples or arrays) of different lengths, or rows mixed with
// single values: what tells the rows apart, e.g. "row 0 has 2 values, row 1 has 1 value"; empty when it is a
// table (or no list of rows at all). numpy of this release builds such a list into an array of objects
// with only a warning, so the lengths are read before it sees them.
inline std::string ragged_rows(py::handle X) {
    py::sequence items = glue::borrow<py::sequence>(X);
    const auto n = static_cast<std::int64_t>(py::len(items));
    auto length = [&](py::handle item) -> std::int64_t {
        const bool row = PyList_Check(item.ptr()) || PyTuple_Check(item.ptr()) ||
                         (glue::is_ndarray(item) && py::len(item.attr("shape")) > 0);
        return row ? static_cast<std::int64_t>(py::len(item)) : -1;
    };
    auto told = [](std::int64_t r, std::int64_t len) {
        return "row " + std::to_string(r) + (len < 0 ? std::string(" is a single value") : " has " + std::to_string(len) +
                                                                                              (len == 1 ? " value" : " values"));
    };
    if (n == 0) return "";
    const std::int64_t first = length(items[0]);
    for (std::int64_t r = 1; r < n; ++r) {
        const std::int64_t len = length(items[r]);
        if (len != first && (first >= 0 || len >= 0)) return told(0, first) + ", " + told(r, len);
    }
    return "";
}

}  // namespace detail

// `frame`'s first column of time stamps (datetime, timedelta or period), refused by its name and position
// as a column of `argument`, ending with `remedy` (what the caller does instead).
inline void refuse_time_stamp_column(py::handle frame, const std::string& argument, const std::string& remedy) {
    auto [label, position] = detail::time_stamp_column(frame);
    if (position >= 0)
        glue::raise(PyExc_TypeError, argument + "'s column " + std::string(py::repr(label)) + " (position " +
                                         std::to_string(position) + ") holds time stamps, which are not values a model "
                                         "can read: " + remedy);
}

// X as the rows a forecaster reads by position: a list or tuple of rows as the array it holds, a data
// frame as its values, a series as one column; None, arrays and anything else as they are. A frame
// with a column of time stamps is refused by the column's name and position, ending with `remedy`
// (what the caller does instead: drop it); with no remedy, time stamps are kept as objects for a
// forecaster that reads them from its time column.
inline py::object rows_by_position(py::handle X, const std::string& remedy = "") {
    py::object np = glue::numpy();
    if (glue::is_dataframe(X)) {
        if (!remedy.empty()) refuse_time_stamp_column(X, "X", remedy);
        return glue::frame_values(X);
    }
    if (glue::is_series(X)) return glue::frame_values(X).attr("reshape")(-1, 1);
    if (PyList_Check(X.ptr()) || PyTuple_Check(X.ptr())) {
        const std::string not_a_table = "X must be rows of equal length (one value per column); a list or tuple of rows "
                                        "of different lengths is not a table. ";
        const std::string ragged = detail::ragged_rows(X);
        if (!ragged.empty()) glue::raise(PyExc_ValueError, not_a_table + "Here " + ragged + ".");
        try {
            return np.attr("asarray")(X);
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_ValueError)) throw;
            glue::raise_from(PyExc_ValueError, not_a_table + std::string(py::str(e.value())), e);
        }
    }
    return glue::borrow(X);
}

// A forecast with look-ahead columns [`columns`] given neither their future values nor a stored history
// to take their means from: names both roads, with the `rows` future rows the values need.
[[noreturn]] inline void refuse_missing_future_values(py::handle columns, std::int64_t rows) {
    glue::raise(PyExc_ValueError,
                "The look-ahead columns " + std::string(py::repr(columns)) + " need their future values: pass them as "
                "supporting_features (" + std::to_string(rows) + (rows == 1 ? " row" : " rows") + ", one per forecast row, "
                "with one column per look-ahead column), or fit with store_lookback_history=True to use their means over "
                "the stored history.");
}

// What one road expects of `supporting_features`.
struct FutureValuesShape {
    std::int64_t rows;               // future rows: one row of values each; negative: any number
    std::string rows_meaning;        // why that many, e.g. "one per forecast row, pred_win = 3"
    py::object columns;              // the look-ahead columns, one column of values each
    bool more_rows_allowed = false;  // extra rows are ignored (the road reads the first `rows`)
    bool missing_allowed = false;    // NaN marks a value the road fills in itself
    const char* column_kind = "look-ahead column";
};

// supporting_features as a float64 array of `want.rows` (or more, where allowed) rows by one column per
// look-ahead (or exogenous) column. A list, tuple, series, frame or numpy matrix reads as the values it holds; a
// one-dimensional block is one column. Refused, naming supporting_features: values that are not
// numbers (TypeError), another shape, and missing or infinite values, by their rows (ValueError).
inline py::object future_values(py::handle supporting, const FutureValuesShape& want) {
    py::object np = glue::numpy();
    const std::string argument = "supporting_features";
    py::object given = glue::borrow(supporting);
    // A matrix is always two-dimensional: its one row is read as one column's values, as a list is,
    // unless the look-ahead columns are one row's width.
    if (py::isinstance(given, np.attr("matrix"))) {
        given = np.attr("asarray")(given);
        const auto width = static_cast<std::int64_t>(py::len(want.columns));
        if (glue::as_index(given.attr("shape")[py::int_(0)]) == 1 && glue::as_index(given.attr("shape")[py::int_(1)]) != width)
            given = given.attr("reshape")(-1);
    }
    // numpy reads time stamps as numbers (nanoseconds, or days): refused by their column as X's are.
    const std::string remedy = "give the future values of the " + std::string(want.column_kind) + "s " +
                               std::string(py::repr(want.columns)) + " as numbers.";
    if (glue::is_series(given)) refuse_time_stamp_column(given.attr("to_frame")(), argument, remedy);
    else if (glue::is_dataframe(given)) refuse_time_stamp_column(given, argument, remedy);
    else if (glue::is_ndarray(given)) {
        const std::string kind = py::str(given.attr("dtype").attr("kind"));
        if (kind == "M" || kind == "m")
            glue::raise(PyExc_TypeError, argument + " holds time stamps (dtype " + std::string(py::str(given.attr("dtype"))) +
                                             "), which are not values a model can read: " + remedy);
    }
    py::object values;
    try {
        values = np.attr("asarray")(glue::frame_values(given), py::arg("dtype") = "float64");
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_TypeError) && !e.matches(PyExc_ValueError)) throw;
        glue::raise_from(PyExc_TypeError, argument + " must hold numbers: the future values of the " + want.column_kind + "s " +
                                              std::string(py::repr(want.columns)) + ". Its values could not be read as "
                                              "numbers (" + std::string(py::str(e.value())) + ").", e);
    }
    const std::string given_shape = detail::shape_text(values);
    if (py::len(values.attr("shape")) == 1) values = values.attr("reshape")(-1, 1);
    const auto columns = static_cast<std::int64_t>(py::len(want.columns));
    const bool any_rows = want.rows < 0;
    const std::string expected = "(" + (any_rows ? std::string("rows") : std::to_string(want.rows)) + ", " +
                                 std::to_string(columns) + ")";
    py::tuple shape = values.attr("shape");
    const bool rows_fit = py::len(shape) == 2 && (any_rows || (want.more_rows_allowed ? glue::as_index(shape[0]) >= want.rows
                                                                                       : glue::as_index(shape[0]) == want.rows));
    const std::string rows_text = any_rows ? std::string("any number of rows")
                                           : std::to_string(want.rows) + (want.rows == 1 ? " row" : " rows");
    if (!rows_fit || glue::as_index(shape[1]) != columns)
        glue::raise(PyExc_ValueError,
                    argument + " must have shape " + expected + (want.more_rows_allowed ? " or more rows" : "") + ": " +
                        rows_text + " (" + want.rows_meaning + ") by one column per " + want.column_kind + " " +
                        std::string(py::repr(want.columns)) +
                        " (a one-dimensional block is one column). Got shape " + given_shape + " instead.");
    glue::F64Array block = glue::as_f64(values);
    // Rows past the ones a road reads are not checked either.
    const auto n = static_cast<std::size_t>(want.more_rows_allowed && !any_rows ? std::min<py::ssize_t>(block.shape(0), want.rows)
                                                                                : block.shape(0));
    const auto width = static_cast<std::size_t>(block.shape(1));
    py::list bad_rows;
    bool infinite = false;
    for (std::size_t r = 0; r < n; ++r) {
        bool bad = false;
        for (std::size_t c = 0; c < width; ++c) {
            const double v = block.at(r, c);
            if (std::isinf(v)) bad = infinite = true;
            else if (std::isnan(v) && !want.missing_allowed) bad = true;
        }
        if (bad) bad_rows.append(py::int_(r));
    }
    if (py::len(bad_rows) > 0)
        glue::raise(PyExc_ValueError,
                    argument + " holds " + (want.missing_allowed ? "infinite values" : infinite ? "missing or infinite values"
                                                                                                  : "missing values (NaN)") +
                        " in rows " + std::string(py::repr(bad_rows)) + " (counted from 0): every future row needs a finite "
                        "value for each " + want.column_kind + " " + std::string(py::repr(want.columns)) + ".");
    return values;
}

}  // namespace vtl::mod
