/*
 * Builds a standalone function object by filling a parameter table and handing it to
 * make_function; the module-object overload only reads `__name__` and forwards.
 */
#include "function_object.hpp"

#include "function.hpp"

namespace glue {

py::object function_object(const std::string& module, const std::string& qualname, Params params, Body body,
                           const char* doc, py::object returns) {
    // "Outer.run" has its last dot at 5, giving "run"; an undotted qualname is used whole.
    const auto dot = qualname.rfind('.');
    std::string name = dot == std::string::npos ? qualname : qualname.substr(dot + 1);
    FunctionTable* table = new_table(std::move(name), qualname, module, std::move(params), std::move(body), doc);
    // new_table takes no annotation, so it is set here, before make_function takes ownership of
    // the table.
    table->returns = std::move(returns);
    return make_function(table);
}

py::object function_object(py::module_& m, const std::string& qualname, Params params, Body body, const char* doc,
                           py::object returns) {
    return function_object(std::string(py::str(m.attr("__name__"))), qualname, std::move(params), std::move(body), doc,
                           std::move(returns));
}

}  // namespace glue
