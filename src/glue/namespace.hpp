// Global name lookups at call time (see also module_globals.hpp).
#pragma once

#include "glue.hpp"

namespace glue {

// A global name as a function body reads it when it runs: the module's namespace, then builtins,
// else the interpreter's NameError. Rebinding the name on the module changes later calls.
py::object lookup_global(py::handle globals, const char* name);

}  // namespace glue
