// Indexing and arithmetic on Python objects with the interpreter's own semantics and errors, for
// method bodies that work on arrays the way Python code would (`X[a:b]`, `X[:, cols]`, `a / b`).
#pragma once

#include "glue.hpp"

namespace glue {

// Takes ownership of a new reference returned by the C API; a null one raises the pending error.
py::object steal(PyObject* obj);

// slice(start, stop)
py::object slice(py::handle start, py::handle stop);
// obj[key]
py::object getitem(py::handle obj, py::handle key);
// obj[start:stop]
py::object rows(py::handle obj, py::handle start, py::handle stop);
// obj[:, cols]
py::object columns(py::handle obj, py::handle cols);
// obj.shape[0]
py::object n_rows(py::handle obj);
// The last m rows, obj[len - m:] (none when m is 0, all when m exceeds the row count).
py::object last_rows(py::handle obj, py::handle m);

// a / b, a * b, a + b, a - b
py::object true_divide(py::handle a, py::handle b);
py::object multiply(py::handle a, py::handle b);
py::object add(py::handle a, py::handle b);
py::object subtract(py::handle a, py::handle b);

}  // namespace glue
