// Module-level names for method bodies: the globals a Python module's functions read at call time.
#pragma once

#include "glue.hpp"

#include <initializer_list>

namespace glue {

// Keeps `module` (a strong reference, never released) as the one whose dictionary `global` reads.
// Each extension module links its own copy of this library, so every module has its own.
void bind_globals(py::handle module);

// The module-level name, looked up when the code runs; a missing one is a NameError.
py::object global(const char* name);

// `from <from> import <names>` into the module's globals.
void import_names(py::module_& m, const char* from, std::initializer_list<const char*> names);

// Messages.get_message(*args, message_id=message_id), with `Messages` read from the globals.
py::object catalogue_text(const char* message_id, py::tuple args = py::tuple());

// Raises the catalogue error `message_id`: ValueError for VORNIKTSLIBS0106E (a bad argument value),
// Exception for every other identifier.
[[noreturn]] void raise_message(const char* message_id, py::tuple args = py::tuple());

}  // namespace glue

namespace glue {

// The keyword of scikit-learn's `check_array` that lets NaN and infinite values through:
// `force_all_finite` in the releases that have it, `ensure_all_finite` (its new name) otherwise.
const char* check_array_finite_keyword(py::handle check_array);

}  // namespace glue
