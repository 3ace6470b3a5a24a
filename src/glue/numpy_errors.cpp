/*
 * The refused operation is run again, so numpy's exception leaves as a C++ throw before the
 * fallback raise is reached.
 */
#include "numpy_errors.hpp"

namespace glue {

void raise_index_error(py::handle a, py::handle key, PyObject* type, const std::string& fallback) {
    py::object taken = a[key];  // an accessor reads only when converted
    raise(type, fallback);
}

void raise_column_index_error(py::handle a, py::handle index, PyObject* type, const std::string& fallback) {
    // Three nulls make slice(None, None, None), the `:` in `a[:, index]`; the new reference is
    // owned here.
    py::object all = py::reinterpret_steal<py::object>(PySlice_New(nullptr, nullptr, nullptr));
    raise_index_error(a, py::make_tuple(all, index), type, fallback);
}

void raise_reshape_error(py::handle a, py::handle shape, PyObject* type, const std::string& fallback) {
    a.attr("reshape")(shape);
    raise(type, fallback);
}

}  // namespace glue
