/*
 * Looks a name up in two dictionaries in turn and returns it as a strong reference.
 */
#include "namespace.hpp"

namespace glue {

py::object lookup_global(py::handle globals, const char* name) {
    // A miss sets no Python exception, so the builtins can be tried next.
    PyObject* value = PyDict_GetItemString(globals.ptr(), name);  // borrowed
    if (value) return py::reinterpret_borrow<py::object>(value);
    PyObject* builtins = PyEval_GetBuiltins();  // borrowed
    value = builtins ? PyDict_GetItemString(builtins, name) : nullptr;
    if (value) return py::reinterpret_borrow<py::object>(value);
    raise(PyExc_NameError, std::string("name '") + name + "' is not defined");
}

}  // namespace glue
