// Classes created the way a `class` statement creates them, so that Python bases, metaclasses
// (ABCMeta included), __init_subclass__ and sklearn's creation-time wrapping all behave as usual.
#include "glue.hpp"
#include "function.hpp"

namespace glue {

namespace {

Method make_method(const char* name, MethodKind kind, Params params, Body body, const char* doc) {
    Method m;
    m.name = name;
    m.kind = kind;
    m.params = std::move(params);
    m.body = std::move(body);
    m.doc = doc;
    return m;
}

}  // namespace

Method method(const char* name, Params params, Body body, const char* doc) {
    return make_method(name, MethodKind::instance, std::move(params), std::move(body), doc);
}
Method classmethod(const char* name, Params params, Body body, const char* doc) {
    return make_method(name, MethodKind::class_method, std::move(params), std::move(body), doc);
}
Method staticmethod(const char* name, Params params, Body body, const char* doc) {
    return make_method(name, MethodKind::static_method, std::move(params), std::move(body), doc);
}
Method property(const char* name, Body getter, Body setter, const char* doc) {
    // The getter takes self alone. An empty setter is how make_class knows to leave the property
    // read-only.
    Method m = make_method(name, MethodKind::property, Params{"self"}, std::move(getter), doc);
    m.setter = std::move(setter);
    return m;
}

Method returning(Method m, py::object annotation) {
    m.returns = std::move(annotation);
    return m;
}

py::object make_class(py::module_& m, ClassDef def) {
    const std::string module = py::str(m.attr("__name__"));
    py::module_ types = py::module_::import("types");
    // Bases that are not classes are replaced through their __mro_entries__. The same tuple comes
    // back when nothing was replaced, which the identity test for __orig_bases__ below relies on.
    py::object bases = types.attr("resolve_bases")(def.bases);
    // Picks the most derived metaclass, runs its __prepare__ to get the namespace, and returns the
    // keywords with metaclass removed, ready to pass on.
    py::tuple prepared = types.attr("prepare_class")(def.name, bases, def.keywords);
    py::object metaclass = prepared[0];
    py::object ns = prepared[1];
    py::dict kwds = prepared[2];

    ns["__module__"] = module;
    ns["__qualname__"] = def.name;
    if (!def.doc.empty()) ns["__doc__"] = def.doc;
    if (!bases.is(def.bases)) ns["__orig_bases__"] = def.bases;
    // Written after the docstring and before the methods, so an attribute named __doc__ replaces
    // def.doc, and a method replaces an attribute of the same name.
    for (auto item : def.attributes) ns[item.first] = item.second;

    // Despite the name, these pointers are borrowed: each table belongs to its function object,
    // which the namespace keeps alive until the owner is filled in.
    std::vector<FunctionTable*> owned;
    for (Method& meth : def.methods) {
        const std::string qual = def.name + "." + meth.name;
        // Name and doc are copied because they are read again below; parameters and body are moved
        // and must not be used after this.
        FunctionTable* fs = new_table(meth.name, qual, module, std::move(meth.params), std::move(meth.body), meth.doc);
        fs->returns = std::move(meth.returns);
        py::object fn = make_function(fs);
        owned.push_back(fs);
        switch (meth.kind) {
            case MethodKind::instance: ns[meth.name.c_str()] = fn; break;
            // Called like the decorators, so the wrappers carry the function's name, doc and __wrapped__.
            case MethodKind::class_method: ns[meth.name.c_str()] = builtin("classmethod")(fn); break;
            case MethodKind::static_method: ns[meth.name.c_str()] = builtin("staticmethod")(fn); break;
            case MethodKind::property: {
                py::object fset = py::none();
                if (meth.setter) {
                    FunctionTable* ss = new_table(meth.name, qual, module, Params{"self", "value"},
                                                std::move(meth.setter), "");
                    fset = make_function(ss);
                    owned.push_back(ss);
                }
                py::object doc = meth.doc.empty() ? py::object(py::none()) : py::object(py::str(meth.doc));
                ns[meth.name.c_str()] = builtin("property")(fn, fset, py::none(), doc);
                break;
            }
        }
    }
    // Creating the class runs __set_name__ and __init_subclass__ hooks. A method called from them
    // runs without an owner, since the class object does not exist until this call returns.
    py::object cls = metaclass(def.name, bases, ns, **kwds);
    for (FunctionTable* fs : owned) fs->owner = cls;
    m.attr(def.name.c_str()) = cls;
    return cls;
}

py::object super(py::handle cls, py::handle self) { return builtin("super")(cls, self); }

// The owner is the class that defined the method, not the type of self. With type(self), a call on
// a subclass instance would find the same method again and recurse without end.
py::object super(const Args& a) { return super(a.owner(), a.self()); }

}  // namespace glue
