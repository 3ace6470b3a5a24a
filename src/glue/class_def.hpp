// The common form of a class definition: a name, bases, a docstring and methods.
#pragma once

#include "glue.hpp"

namespace glue {

// make_class with no class attributes and no class keywords.
py::object define_class(py::module_& m, const char* name, py::tuple bases, const char* doc, std::vector<Method> methods);

}  // namespace glue
