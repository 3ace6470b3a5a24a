#include "namespace.hpp"

namespace glue {

void bind_from(py::module_& m, const char* from, std::initializer_list<const char*> names) {
    py::module_ source = py::module_::import(from);
    for (const char* name : names) {
        PyObject* value = PyObject_GetAttrString(source.ptr(), name);
        if (!value) {
            if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
            PyErr_Clear();
            py::object file = py::getattr(source, "__file__", py::none());
            const std::string where = file.is_none() ? "unknown location" : std::string(py::str(file));
            raise(PyExc_ImportError, std::string("cannot import name '") + name + "' from '" + from + "' (" + where + ")");
        }
        m.attr(name) = py::reinterpret_steal<py::object>(value);
    }
}

py::object lookup_global(py::handle globals, const char* name) {
    PyObject* value = PyDict_GetItemString(globals.ptr(), name);  // borrowed
    if (value) return py::reinterpret_borrow<py::object>(value);
    PyObject* builtins = PyEval_GetBuiltins();  // borrowed
    value = builtins ? PyDict_GetItemString(builtins, name) : nullptr;
    if (value) return py::reinterpret_borrow<py::object>(value);
    raise(PyExc_NameError, std::string("name '") + name + "' is not defined");
}

}  // namespace glue
