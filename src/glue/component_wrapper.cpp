#include "component_wrapper.hpp"

namespace glue {

py::object import_from(py::module_& m, const char* module, const char* name, const char* alias) {
    py::object builtins_import = py::module_::import("builtins").attr("__import__");
    // The fromlist form imports a submodule of that name when the package lacks the attribute.
    py::object source = builtins_import(module, m.attr("__dict__"), py::none(), py::make_tuple(name), 0);
    if (!py::hasattr(source, name)) {
        py::object file = py::getattr(source, "__file__", py::none());
        std::string text = std::string("cannot import name '") + name + "' from '" + module + "'";
        text += file.is_none() ? std::string(" (unknown location)") : " (" + std::string(py::str(file)) + ")";
        py::object error = py::reinterpret_borrow<py::object>(PyExc_ImportError)(
            text, py::arg("name") = module, py::arg("path") = file);
        PyErr_SetObject(PyExc_ImportError, error.ptr());
        throw py::error_already_set();
    }
    py::object value = source.attr(name);
    m.attr(alias ? alias : name) = value;
    return value;
}

py::object define_wrapper(py::module_& m, WrapperDef def) {
    ClassDef cls;
    cls.name = def.name;
    py::list bases;
    for (const std::string& base : def.bases) bases.append(m.attr(base.c_str()));
    cls.bases = py::tuple(bases);
    // The class body's first statement is `__doc__ = <module docstring>`: one text object for both.
    cls.attributes["__doc__"] = m.attr("__doc__");
    cls.attributes["_WRAPPED_CLASS"] = m.attr(def.wrapped.c_str());
    for (auto item : def.attributes) cls.attributes[item.first] = item.second;
    cls.methods = std::move(def.methods);
    py::object created = make_class(m, std::move(cls));
    if (!def.decorator.empty()) {
        py::object decorate = m.attr(def.decorator.c_str())(def.id, def.display_name, kComponentVersion);
        created = decorate(created);
        m.attr(def.name.c_str()) = created;
    }
    return created;
}

}  // namespace glue
