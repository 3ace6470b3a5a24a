// The forecasters' column arguments (`feature_columns`, `target_columns`, ...) are column positions;
// shared by the forecasting modules below this folder.
#pragma once

#include "glue.hpp"

#include <string>

namespace vtl::mod {

namespace py = pybind11;

// Refuses column names where column positions are expected: `columns` (a column list argument, or
// None) must not be a name or hold one. ValueError naming `argument`; anything else passes.
inline void require_column_positions(py::handle columns, const char* argument) {
    if (columns.is_none()) return;
    auto is_name = [](py::handle v) { return PyUnicode_Check(v.ptr()) || PyBytes_Check(v.ptr()); };
    bool named = is_name(columns);
    if (!named) {
        PyObject* it = PyObject_GetIter(columns.ptr());
        if (!it) {
            PyErr_Clear();  // not a list: the code that reads it reports that
            return;
        }
        py::object iter = py::reinterpret_steal<py::object>(it);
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
