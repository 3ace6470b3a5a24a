// Python statements whose failures callers see with the interpreter's own types and texts.
#pragma once

#include "glue.hpp"

namespace glue {

// How an unpacking that finds too few values words its ValueError: the running interpreter's
// "not enough values to unpack (expected 2, got 1)", or the older "need more than 1 value to
// unpack" that some modules' messages keep.
enum class TooFew { not_enough_values, need_more_than };

// `a, b, ... = obj` with `count` targets: the values, read as the interpreter reads them (the
// iterator is left at the first value past `count`), or ValueError "too many values to unpack
// (expected 2)" / the `too_few` wording.
std::vector<py::object> unpack(py::handle obj, std::size_t count, TooFew too_few = TooFew::not_enough_values);
// `first, second = obj`
std::pair<py::object, py::object> unpack_pair(py::handle obj, TooFew too_few = TooFew::not_enough_values);

// Reading the local `name` that no branch bound: UnboundLocalError
// "local variable 'name' referenced before assignment".
[[noreturn]] void raise_unbound_local(const char* name);

// `len(obj)` as a Python int.
py::object len_of(py::handle obj);

}  // namespace glue
