/*
 * Packs a name, bases, docstring and methods into a ClassDef for make_class, which creates and
 * binds the class.
 */
#include "class_def.hpp"

namespace glue {

py::object define_class(py::module_& m, const char* name, py::tuple bases, const char* doc, std::vector<Method> methods) {
    ClassDef def;
    def.name = name;
    def.bases = std::move(bases);
    def.doc = doc;
    def.methods = std::move(methods);
    return make_class(m, std::move(def));
}

}  // namespace glue
