// Python statements whose failures callers see with the interpreter's own types and texts.
#pragma once

#include "glue.hpp"

namespace glue {

// `a, b, ... = obj` with `count` targets: the values, or ValueError "need more than 1 value to unpack"
// / "too many values to unpack (expected 2)".
std::vector<py::object> unpack(py::handle obj, std::size_t count);

// Reading the local `name` that no branch bound: UnboundLocalError
// "local variable 'name' referenced before assignment".
[[noreturn]] void raise_unbound_local(const char* name);

// `len(obj)` as a Python int.
py::object len_of(py::handle obj);

}  // namespace glue
