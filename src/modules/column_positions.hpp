// The forecasters' column arguments (`feature_columns`, `target_columns`, ...) are column positions;
// shared by the forecasting modules below this folder.
#pragma once

#include "glue.hpp"

#include <string>

namespace vtl::mod {

namespace py = pybind11;

// Refuses column names where column positions are expected: `columns` (a column list argument, or
// None) must not be a name or hold one, nor be an iterator (which would be used up by looking).
// ValueError naming `argument`; anything else passes, and an error raised by iterating propagates.
inline void require_column_positions(py::handle columns, const char* argument) {
    if (columns.is_none()) return;
    auto is_name = [](py::handle v) { return PyUnicode_Check(v.ptr()) || PyBytes_Check(v.ptr()); };
    bool named = is_name(columns);
    if (!named) {
        PyObject* it = PyObject_GetIter(columns.ptr());
        if (!it) {
            if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
            PyErr_Clear();  // not a list: the code that reads it reports that
            return;
        }
        py::object iter = py::reinterpret_steal<py::object>(it);
        // the columns are read more than once: an iterator would give them to the first reading only
        if (it == columns.ptr())
            glue::raise(PyExc_ValueError, "Columns are given by position: '" + std::string(argument) +
                                            "' must list integer column indices (0 for the first column) in a list, not "
                                            "an iterator, which gives them once only. Got " +
                                            std::string(py::repr(columns)) + " instead.");
        while (PyObject* raw = PyIter_Next(it)) {
            py::object item = py::reinterpret_steal<py::object>(raw);
            if (is_name(item)) named = true;
        }
        if (PyErr_Occurred()) throw py::error_already_set();
    }
    if (named)
        glue::raise(PyExc_ValueError, "Columns are given by position: '" + std::string(argument) +
                                    "' must list integer column indices (0 for the first column), not column names. "
                                    "Got " + std::string(py::repr(columns)) + " instead.");
}

}  // namespace vtl::mod
