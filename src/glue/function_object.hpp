// A function object made outside a class statement, for members that Python code would decorate
// before the class is created (a decorator applied under `classmethod`, for instance).
#pragma once

#include "glue.hpp"

namespace glue {

// The function `qualname` (its last dotted component is its __name__) of module `m`. `returns`,
// when given, is its return annotation. super() is not available in its body.
py::object function_object(py::module_& m, const std::string& qualname, Params params, Body body,
                           const char* doc = "", py::object returns = py::object());

}  // namespace glue
