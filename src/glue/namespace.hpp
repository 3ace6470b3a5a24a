// Module namespaces: `from module import name` at load, and name lookups at call time.
#pragma once

#include "glue.hpp"

namespace glue {

// `from <from> import <names...>` into the module's namespace, with the interpreter's ImportError
// when a name is missing.
void bind_from(py::module_& m, const char* from, std::initializer_list<const char*> names);

// A global name as a function body reads it when it runs: the module's namespace, then builtins,
// else the interpreter's NameError. Rebinding the name on the module changes later calls.
py::object lookup_global(py::handle globals, const char* name);

}  // namespace glue
