// Modules that expose an estimator class to the component framework: one wrapper class per module
// (framework bases, the wrapped class in `_WRAPPED_CLASS`, the module docstring shared with the
// class, registration through `block` or `workflow`).
#pragma once

#include "glue.hpp"

namespace glue {

struct WrapperDef {
    std::string name;
    std::vector<std::string> bases;  // module globals, in order
    std::string wrapped;             // module global holding the wrapped class
    py::dict attributes;             // class attributes after `_WRAPPED_CLASS`, in order
    std::vector<Method> methods;
    std::string decorator;           // module global "block" or "workflow"; empty: not registered
    std::string id, display_name;
};

// Version every wrapper registers with.
inline constexpr const char* kComponentVersion = "0.0.1";

// Creates the class (its docstring is the module's), registers it when a decorator is named and
// binds the decorator's result on the module under the class name. Returns what was bound.
py::object define_wrapper(py::module_& m, WrapperDef def);

}  // namespace glue
