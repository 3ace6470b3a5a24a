/*
 * Runs Python's own indexing and arithmetic through the C API, with steal turning each returned
 * pointer into an owned object or a thrown Python error.
 */
#include "pyops.hpp"

#include <string>

namespace glue {

py::object steal(PyObject* obj) {
    // Null must come with a Python error already set, which this exception picks up.
    if (!obj) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(obj);
}

py::object slice(py::handle start, py::handle stop) { return steal(PySlice_New(start.ptr(), stop.ptr(), nullptr)); }
py::object getitem(py::handle obj, py::handle key) { return steal(PyObject_GetItem(obj.ptr(), key.ptr())); }
py::object rows(py::handle obj, py::handle start, py::handle stop) { return getitem(obj, slice(start, stop)); }
py::object columns(py::handle obj, py::handle cols) {
    return getitem(obj, py::make_tuple(slice(py::none(), py::none()), cols));
}
py::object n_rows(py::handle obj) { return obj.attr("shape")[py::int_(0)]; }

py::object last_rows(py::handle obj, py::handle m) {
    // Counted from the front because obj[-0:] would give every row when m is 0.
    py::object start = subtract(n_rows(obj), m);
    // With 3 rows and m = 5, start is -2, which unclamped would select only the last 2 rows.
    if (compare(start, py::int_(0), Py_LT)) start = py::int_(0);
    return rows(obj, start, py::none());
}

py::object true_divide(py::handle a, py::handle b) { return steal(PyNumber_TrueDivide(a.ptr(), b.ptr())); }
py::object multiply(py::handle a, py::handle b) { return steal(PyNumber_Multiply(a.ptr(), b.ptr())); }
py::object add(py::handle a, py::handle b) { return steal(PyNumber_Add(a.ptr(), b.ptr())); }
py::object subtract(py::handle a, py::handle b) { return steal(PyNumber_Subtract(a.ptr(), b.ptr())); }

}  // namespace glue
