// A function object made outside a class statement: a member that Python code would decorate before
// the class is created (a decorator applied under `classmethod`, for instance), or a function stored
// nowhere (a sort key, a hook of a helper class, a stand-in that pickle finds by name).
#pragma once

#include "glue.hpp"

namespace glue {

// The function `qualname` (its last dotted component is its __name__) of the module named `module`.
// `returns`, when given, is its return annotation. super() is not available in its body.
py::object function_object(const std::string& module, const std::string& qualname, Params params, Body body,
                           const char* doc = "", py::object returns = py::object());
// The same in module `m`.
py::object function_object(py::module_& m, const std::string& qualname, Params params, Body body,
                           const char* doc = "", py::object returns = py::object());

}  // namespace glue
