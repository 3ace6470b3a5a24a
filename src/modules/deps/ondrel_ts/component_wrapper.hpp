// Modules that expose an estimator class to the component framework: one wrapper class per module
// (framework bases, the wrapped class in `_WRAPPED_CLASS`, the module docstring shared with the
// class, registration through `block` or `workflow`). Shared by the framework's modules below this
// folder.
#pragma once

#include "glue.hpp"

namespace vtl::mod::components {

namespace py = pybind11;

struct WrapperDef {
    std::string name;
    std::vector<std::string> bases;  // module globals, in order
    std::string wrapped;             // module global holding the wrapped class
    py::dict attributes;             // class attributes after `_WRAPPED_CLASS`, in order
    std::vector<glue::Method> methods;
    std::string decorator;           // module global "block" or "workflow"; empty: not registered
    std::string id, display_name;
};

// Version every wrapper registers with.
inline constexpr const char* kComponentVersion = "0.0.1";

// Creates the class (its docstring is the module's), registers it when a decorator is named and
// binds the decorator's result on the module under the class name. Returns what was bound.
inline py::object define_wrapper(py::module_& m, WrapperDef def) {
    glue::ClassDef cls;
    cls.name = def.name;
    py::list bases;
    for (const std::string& base : def.bases) bases.append(m.attr(base.c_str()));
    cls.bases = py::tuple(bases);
    // The class body's first statement is `__doc__ = <module docstring>`: one text object for both.
    cls.attributes["__doc__"] = m.attr("__doc__");
    cls.attributes["_WRAPPED_CLASS"] = m.attr(def.wrapped.c_str());
    for (auto item : def.attributes) cls.attributes[item.first] = item.second;
    cls.methods = std::move(def.methods);
    py::object created = glue::make_class(m, std::move(cls));
    if (!def.decorator.empty()) {
        py::object decorate = m.attr(def.decorator.c_str())(def.id, def.display_name, kComponentVersion);
        created = decorate(created);
        m.attr(def.name.c_str()) = created;
    }
    return created;
}

}  // namespace vtl::mod::components
