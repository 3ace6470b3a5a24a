// Internal to the glue: the parameter table behind one function object.
#pragma once

#include "glue.hpp"

namespace glue {

struct FunctionTable {
    std::string name, qualname, module, doc;
    Params params;
    Body body;
    py::object owner;  // the defining class, for super()
    py::object returns;  // return annotation; null handle: none
    std::size_t n_positional = 0;
    std::size_t n_positional_defaults = 0;
    int var_positional = -1;
    int var_keyword = -1;

    // Index of the named positional-or-keyword or keyword-only parameter, or -1.
    int find(PyObject* key) const;
};

FunctionTable* new_table(std::string name, std::string qualname, std::string module, Params params, Body body,
                       std::string doc);
// Takes ownership of `table`.
py::object make_function(FunctionTable* table);

}  // namespace glue
