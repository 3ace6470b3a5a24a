/*
 * Builds a wrapper class from names looked up in its module, so the bases, the wrapped class and
 * any decorator must already be bound there when define_wrapper runs.
 */
#include "component_wrapper.hpp"

namespace glue {

py::object define_wrapper(py::module_& m, WrapperDef def) {
    ClassDef cls;
    cls.name = def.name;
    py::list bases;
    for (const std::string& base : def.bases) bases.append(m.attr(base.c_str()));
    cls.bases = py::tuple(bases);
    // The class body's first statement is `__doc__ = <module docstring>`: one text object for both.
    cls.attributes["__doc__"] = m.attr("__doc__");
    cls.attributes["_WRAPPED_CLASS"] = m.attr(def.wrapped.c_str());
    for (auto item : def.attributes) cls.attributes[item.first] = item.second;
    cls.methods = std::move(def.methods);
    py::object created = make_class(m, std::move(cls));
    // make_class has already bound the undecorated class, so the name is bound again to whatever
    // the decorator returns.
    if (!def.decorator.empty()) {
        py::object decorate = m.attr(def.decorator.c_str())(def.id, def.display_name, kComponentVersion);
        created = decorate(created);
        m.attr(def.name.c_str()) = created;
    }
    return created;
}

}  // namespace glue
