#include "module_globals.hpp"

#include <string>

namespace glue {

namespace {
// Never released: classes and functions read their globals here for as long as they can be
// called, even after the module has left sys.modules.
PyObject* g_module = nullptr;

py::object module_dict() {
    if (!g_module) return py::none();
    return py::reinterpret_borrow<py::object>(PyModule_GetDict(g_module));
}

// True while `module` runs its top level (a circular import reached it).
bool initializing(py::handle module) {
    PyObject* module_spec = PyObject_GetAttrString(module.ptr(), "__spec__");
    if (!module_spec) {
        PyErr_Clear();
        return false;
    }
    PyObject* flag = PyObject_GetAttrString(module_spec, "_initializing");
    Py_DECREF(module_spec);
    if (!flag) {
        PyErr_Clear();
        return false;
    }
    const int result = PyObject_IsTrue(flag);
    Py_DECREF(flag);
    if (result < 0) PyErr_Clear();
    return result > 0;
}

// The ImportError of a `from` import whose module lacks `name`, worded and filled as the
// interpreter does it.
[[noreturn]] void raise_cannot_import(py::handle module, py::handle package_name, const char* name) {
    const std::string quoted_name = py::repr(py::str(name));
    const std::string quoted_module =
        package_name ? std::string(py::repr(package_name)) : std::string("'<unknown module name>'");
    PyObject* path = PyModule_GetFilenameObject(module.ptr());
    if (!path || !PyUnicode_Check(path)) {
        Py_XDECREF(path);
        PyErr_Clear();
        py::str text("cannot import name " + quoted_name + " from " + quoted_module + " (unknown location)");
        PyErr_SetImportError(text.ptr(), package_name.ptr(), nullptr);
        throw py::error_already_set();
    }
    py::object owned_path = py::reinterpret_steal<py::object>(path);
    const std::string where = initializing(module)
                                  ? "partially initialized module " + quoted_module + " (most likely due to a circular import)"
                                  : quoted_module;
    py::str text("cannot import name " + quoted_name + " from " + where + " (" + std::string(py::str(owned_path)) + ")");
    PyErr_SetImportError(text.ptr(), package_name.ptr(), owned_path.ptr());
    throw py::error_already_set();
}

// The value of `name` from the module a from-import imported: its attribute, else the submodule of
// that name already in sys.modules (a circular import in progress), else the ImportError.
py::object import_from(py::handle module, const char* name) {
    PyObject* value = PyObject_GetAttrString(module.ptr(), name);
    if (value) return py::reinterpret_steal<py::object>(value);
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
    PyErr_Clear();
    py::object package_name;
    PyObject* raw_name = PyObject_GetAttrString(module.ptr(), "__name__");
    if (raw_name && PyUnicode_Check(raw_name)) {
        package_name = py::reinterpret_steal<py::object>(raw_name);
    } else {
        Py_XDECREF(raw_name);
        PyErr_Clear();
    }
    if (package_name) {
        const std::string full_name = std::string(py::str(package_name)) + "." + name;
        PyObject* submodule = PyImport_GetModule(py::str(full_name).ptr());
        if (submodule) return py::reinterpret_steal<py::object>(submodule);
        if (PyErr_Occurred()) throw py::error_already_set();
    }
    raise_cannot_import(module, package_name, name);
}

// The module a `from <module> import <names>` statement reads its names from.
py::object import_for_names(const char* module, py::tuple fromlist) {
    py::object globals = module_dict();
    return builtin("__import__")(module, globals, globals, fromlist, 0);
}

}  // namespace

void bind_globals(py::handle module) {
    Py_XDECREF(g_module);
    g_module = module.inc_ref().ptr();
}

py::object global(const char* name) {
    if (!g_module) raise(PyExc_NameError, std::string("name '") + name + "' is not defined");
    PyObject* value = PyDict_GetItemString(PyModule_GetDict(g_module), name);  // borrowed
    if (value) return py::reinterpret_borrow<py::object>(value);
    return builtin(name);
}

void set_global(const char* name, py::handle value) {
    if (!g_module) raise(PyExc_RuntimeError, std::string("no module is bound for the global '") + name + "'");
    if (PyDict_SetItemString(PyModule_GetDict(g_module), name, value.ptr()) < 0) throw py::error_already_set();
}

py::object from_import(const char* module, const char* name) {
    return import_from(import_for_names(module, py::make_tuple(name)), name);
}

void import_names(py::module_& m, const char* module, std::initializer_list<const char*> names) {
    py::list fromlist;
    for (const char* name : names) fromlist.append(name);
    py::object source = import_for_names(module, py::tuple(fromlist));
    for (const char* name : names) m.attr(name) = import_from(source, name);
}

}  // namespace glue

namespace glue {

const char* check_array_finite_keyword(py::handle check_array) {
    py::object params = py::module_::import("inspect").attr("signature")(check_array).attr("parameters");
    return params.contains("force_all_finite") ? "force_all_finite" : "ensure_all_finite";
}

}  // namespace glue
