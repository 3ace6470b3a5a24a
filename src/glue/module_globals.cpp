#include "module_globals.hpp"
#include "namespace.hpp"

#include <cstring>
#include <string>

namespace glue {

namespace {
// Never released: classes and functions read their globals here for as long as they can be
// called, even after the module has left sys.modules.
PyObject* g_module = nullptr;
}  // namespace

void bind_globals(py::handle module) {
    Py_XDECREF(g_module);
    g_module = module.inc_ref().ptr();
}

py::object global(const char* name) {
    if (!g_module) raise(PyExc_NameError, std::string("name '") + name + "' is not defined");
    return lookup_global(PyModule_GetDict(g_module), name);
}

void import_names(py::module_& m, const char* from, std::initializer_list<const char*> names) {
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

py::object catalogue_text(const char* message_id, py::tuple args) {
    py::dict kwargs;
    kwargs["message_id"] = message_id;
    return global("Messages").attr("get_message")(*args, **kwargs);
}

void raise_message(const char* message_id, py::tuple args) {
    py::object text = catalogue_text(message_id, std::move(args));
    PyObject* type = std::strcmp(message_id, "VORNIKTSLIBS0106E") == 0 ? PyExc_ValueError : PyExc_Exception;
    raise_obj(type, text);
}

}  // namespace glue

namespace glue {

const char* check_array_finite_keyword(py::handle check_array) {
    py::object params = py::module_::import("inspect").attr("signature")(check_array).attr("parameters");
    return params.contains("force_all_finite") ? "force_all_finite" : "ensure_all_finite";
}

}  // namespace glue
