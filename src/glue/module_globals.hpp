// Module-level names for method bodies: the globals a Python module's functions read at call time,
// and the `from X import name` statements of a module's top level.
#pragma once

#include "glue.hpp"

#include <initializer_list>

namespace glue {

// Keeps `module` (a strong reference, never released) as the one whose dictionary `global` reads.
// Each extension module links its own copy of this library, so every module has its own; the
// loading rules (module_init) bind the module before its top level runs.
void bind_globals(py::handle module);

// The module-level name, looked up when the code runs (the module's dictionary, then builtins); a
// missing one is a NameError. Rebinding the name on the module changes later calls, and the module
// need not stay in sys.modules.
py::object global(const char* name);

// `global name; name = value` in a function body.
void set_global(const char* name, py::handle value);

// `from <module> import <name>`, as the statement runs it: the module is imported with `name` in its
// from-list (so a package's submodule of that name is imported when the package lacks the
// attribute), then the name is read. A missing name is the interpreter's ImportError, text
// "cannot import name 'n' from 'X' (path)" with its `name` and `path` attributes.
py::object from_import(const char* module, const char* name);

// `from <module> import <names>` at the module's top level: each name bound on `m`, in order.
void import_names(py::module_& m, const char* module, std::initializer_list<const char*> names);

}  // namespace glue

namespace glue {

// The keyword of scikit-learn's `check_array` that lets NaN and infinite values through:
// `force_all_finite` in the releases that have it, `ensure_all_finite` (its new name) otherwise.
const char* check_array_finite_keyword(py::handle check_array);

}  // namespace glue
