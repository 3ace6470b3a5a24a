// Internal to the glue: the parameter table behind one function object.
#pragma once

#include "glue.hpp"

namespace glue {

struct FunctionSpec {
    std::string name, qualname, module, doc;
    Params params;
    Body body;
    py::object owner;  // the defining class, for super()
    std::size_t n_positional = 0;
    std::size_t n_positional_defaults = 0;
    int var_positional = -1;
    int var_keyword = -1;

    // Index of the named positional-or-keyword or keyword-only parameter, or -1.
    int find(PyObject* key) const;
};

FunctionSpec* new_spec(std::string name, std::string qualname, std::string module, Params params, Body body,
                       std::string doc);
// Takes ownership of `spec`.
py::object make_function(FunctionSpec* spec);

}  // namespace glue
