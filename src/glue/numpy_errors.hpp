// numpy's own errors for input that native code refuses. numpy releases word their errors
// differently, so rather than copying one release's text, the numpy operation that fails on the
// same input is run and its error propagates.
#pragma once

#include "glue.hpp"

#include <string>

namespace glue {

// Raises the error numpy raises for `a[key]` (an index out of range, too few dimensions, a numpy
// scalar); raises `type` with `fallback` where numpy takes the key without an error.
[[noreturn]] void raise_index_error(py::handle a, py::handle key, PyObject* type, const std::string& fallback);

// The same for `a[:, index]`.
[[noreturn]] void raise_column_index_error(py::handle a, py::handle index, PyObject* type, const std::string& fallback);

// Raises the error numpy raises for `a.reshape(shape)`; `type` with `fallback` where numpy reshapes.
[[noreturn]] void raise_reshape_error(py::handle a, py::handle shape, PyObject* type, const std::string& fallback);

}  // namespace glue
