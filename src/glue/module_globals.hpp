// A module's global names, read at call time the way Python code reads a global: rebinding a name
// on the module (a test's monkeypatch, a caller's replacement) is seen by the next call.
#pragma once

#include "glue.hpp"

namespace glue {

class ModuleGlobals {
public:
    // Keeps a reference to the module for the life of the process (static storage must not release
    // Python objects after the interpreter has gone).
    void bind(py::handle module) {
        Py_XDECREF(module_);
        module_ = module.inc_ref().ptr();
    }
    py::handle module() const { return module_; }
    // `name` as the module's code sees it; NameError when the module has no such global.
    py::object operator()(const char* name) const {
        PyObject* value = PyDict_GetItemString(PyModule_GetDict(module_), name);  // borrowed
        if (!value) raise(PyExc_NameError, std::string("name '") + name + "' is not defined");
        return py::reinterpret_borrow<py::object>(value);
    }

private:
    PyObject* module_ = nullptr;
};

// Raises `type(message)` with no cause and no context shown, as `raise type(message) from None`.
[[noreturn]] inline void raise_from_none(PyObject* type, const std::string& message) {
    py::object error = py::reinterpret_borrow<py::object>(type)(message);
    PyException_SetCause(error.ptr(), Py_NewRef(Py_None));  // also sets __suppress_context__
    PyErr_SetObject(type, error.ptr());
    throw py::error_already_set();
}

}  // namespace glue
