// A small callable type for every function and method the modules define.
//
// Builtin functions cannot carry a `__signature__` with non-literal defaults and cannot bind like
// Python functions, so this type does both: `tp_descr_get` binds like a function (bound methods
// are ordinary `types.MethodType` objects, which pickle and introspect as usual), the signature is
// built once from the parameter table, and one trampoline binds arguments by name with the
// interpreter's own TypeError texts.
#include "glue.hpp"
#include "function.hpp"

#include <pybind11/detail/exception_translation.h>

#include <cstddef>
#include <string_view>

namespace glue {

namespace {

// The object owns its table, which function_dealloc deletes. The signature stays null until it is
// first asked for. The vectorcall, dict and weakrefs fields are found by the interpreter through
// the offsets given in function_type, so they must keep the types CPython expects there.
struct FunctionObject {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    FunctionTable* table;
    PyObject* signature;
    PyObject* dict;
    PyObject* weakrefs;
};

std::string quoted(const std::string& s) { return "'" + s + "'"; }

// CPython's format for the names in a "missing N required ... arguments" message.
std::string join_missing(const std::vector<std::string>& names) {
    // Needs at least one name, since n - 2 would wrap around for an empty list; the caller checks
    // this. Three names give 'a', 'b', and 'c', with a comma before the "and".
    const std::size_t n = names.size();
    if (n == 1) return quoted(names[0]);
    if (n == 2) return quoted(names[0]) + " and " + quoted(names[1]);
    std::string out;
    for (std::size_t i = 0; i + 2 < n; ++i) out += quoted(names[i]) + ", ";
    out += quoted(names[n - 2]) + ", and " + quoted(names[n - 1]);
    return out;
}

PyObject* fail_type_error(const std::string& message) {
    PyErr_SetString(PyExc_TypeError, message.c_str());
    return nullptr;
}

PyObject* too_many_positional(const FunctionTable& s, Py_ssize_t given, Py_ssize_t kwonly_given) {
    // Plain strings, not a string stream: once some libraries are loaded (TensorFlow's, for one), a
    // stream's first number fails and the message would stop short of it.
    const auto argcount = static_cast<Py_ssize_t>(s.n_positional);
    // With three positional parameters, one of them defaulted, and five values given, the text is
    // "f() takes from 2 to 3 positional arguments but 5 were given". For a bound method the counts
    // include self.
    const auto defcount = static_cast<Py_ssize_t>(s.n_positional_defaults);
    bool plural;
    std::string msg = s.qualname + "() takes ";
    if (defcount) {
        plural = true;
        msg += "from " + std::to_string(argcount - defcount) + " to " + std::to_string(argcount);
    } else {
        plural = argcount != 1;
        msg += std::to_string(argcount);
    }
    msg += std::string(" positional argument") + (plural ? "s" : "") + " but " + std::to_string(given);
    // Keyword-only values are mentioned just when some were passed, as in "f() takes 1 positional
    // argument but 2 positional arguments (and 1 keyword-only argument) were given".
    if (kwonly_given) {
        msg += std::string(" positional argument") + (given != 1 ? "s" : "") + " (and " + std::to_string(kwonly_given) +
               " keyword-only argument" + (kwonly_given != 1 ? "s" : "") + ")";
    }
    msg += std::string(" ") + ((given == 1 && !kwonly_given) ? "was" : "were") + " given";
    return fail_type_error(msg);
}

// A value a body read as a C++ type that it is not (pybind11's cast_error): the call's own TypeError,
// naming the function and the arguments of the type pybind11 reports, rather than pybind11's text.
PyObject* fail_cast(const FunctionTable& s, const std::vector<PyObject*>& slots, std::string_view what) {
    constexpr std::string_view from = "of type ", to = " to C++";
    std::string given;
    // The type's repr, such as <class 'str'>, is cut out of pybind11's message. If the wording
    // does not match, given stays empty, no argument is named, and the general advice is used.
    const auto at = what.find(from);
    if (at != std::string_view::npos) {
        const auto start = at + from.size();
        given = std::string(what.substr(start, what.find(to, start) - start));
    }
    std::string named;
    for (std::size_t i = 0; i < s.params.size() && i < slots.size(); ++i) {
        const Param& p = s.params[i];
        if (!slots[i] || p.name == "self" || p.name == "cls") continue;
        // An argument is named when its type has the same repr as the reported one, so several may
        // be listed: the exception does not say which one the body was reading.
        if (given.empty() || py::repr(reinterpret_cast<PyObject*>(Py_TYPE(slots[i]))).cast<std::string>() != given) continue;
        named += (named.empty() ? "" : ", ") + quoted(p.name);
    }
    std::string message = s.qualname + "() got a value it cannot read as the number or text it needs" +
                          (given.empty() ? std::string() : " (a value of type " + given + ")");
    message += named.empty() ? ": check the types and ranges of its arguments and settings."
                             : ": check " + named + " (a number of another type, or an integer past 64 bits, say).";
    return fail_type_error(message);
}

// The border between C++ and the interpreter: exceptions of the body must end here as a pending
// Python error and a null return, because they may not unwind through C frames.
PyObject* call_body(FunctionTable& s, std::vector<PyObject*>& slots, py::tuple varargs, py::dict varkw) {
    try {
        Args args(s.params, slots, std::move(varargs), std::move(varkw));
        if (s.owner) args.set_owner(s.owner);
        py::object result = s.body(args);
        // A body may return an empty object to mean None. A null pointer with no error set would
        // make the interpreter raise a SystemError.
        if (!result) return Py_NewRef(Py_None);
        return result.release().ptr();
    } catch (py::error_already_set& e) {
        e.restore();
    } catch (const py::cast_error& e) {
        return fail_cast(s, slots, e.what());
    } catch (...) {
        // Rethrows the current exception inside pybind11's registered translators, so it works
        // only from within a catch block.
        py::detail::try_translate_exceptions();
    }
    return nullptr;
}

PyObject* function_vectorcall(PyObject* callable, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    auto* self = reinterpret_cast<FunctionObject*>(callable);
    FunctionTable& s = *self->table;
    // The raw count may carry a flag bit that belongs to the calling convention; the macro strips
    // it.
    const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    const auto n_positional = static_cast<Py_ssize_t>(s.n_positional);

    // The interpreter's order: positionals into their slots, keywords (unexpected, repeated), then the
    // count of positionals, then missing positionals before missing keyword-only ones.
    std::vector<PyObject*> slots(s.params.size(), nullptr);
    const Py_ssize_t n_direct = nargs < n_positional ? nargs : n_positional;
    // Writing argument i to slot i works because new_table insists that the positional parameters
    // come first.
    for (Py_ssize_t i = 0; i < n_direct; ++i) slots[static_cast<std::size_t>(i)] = args[i];

    py::tuple varargs;
    if (s.var_positional >= 0) {
        // The surplus is shifted to start at 0: for f(a, *rest) called with three values, args[1]
        // and args[2] become items 0 and 1. PyTuple_SET_ITEM takes over a reference, hence the new
        // one for each item.
        varargs = py::tuple(nargs > n_positional ? nargs - n_positional : 0);
        for (Py_ssize_t i = n_positional; i < nargs; ++i)
            PyTuple_SET_ITEM(varargs.ptr(), i - n_positional, Py_NewRef(args[i]));
    }

    py::dict varkw;
    if (s.var_keyword >= 0) varkw = py::dict();
    for (Py_ssize_t k = 0; k < nkw; ++k) {
        PyObject* key = PyTuple_GET_ITEM(kwnames, k);
        // Keyword values follow the positional ones in the same array, so with two positionals the
        // first keyword's value is args[2].
        PyObject* value = args[nargs + k];
        const int idx = s.find(key);
        if (idx < 0) {
            if (s.var_keyword >= 0) {
                if (PyDict_SetItem(varkw.ptr(), key, value) < 0) return nullptr;
                continue;
            }
            PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%S'", s.qualname.c_str(), key);
            return nullptr;
        }
        auto& slot = slots[static_cast<std::size_t>(idx)];
        // A filled slot means the parameter already has its value, as with f(1, a=2) when a is the
        // first parameter.
        if (slot) {
            PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%S'", s.qualname.c_str(), key);
            return nullptr;
        }
        slot = value;
    }

    if (nargs > n_positional && s.var_positional < 0) {
        Py_ssize_t kwonly_given = 0;
        for (std::size_t i = 0; i < s.params.size(); ++i)
            if (slots[i] && s.params[i].kind == ParamKind::keyword_only) ++kwonly_given;
        return too_many_positional(s, nargs, kwonly_given);
    }

    std::vector<std::string> missing_pos, missing_kw;
    for (std::size_t i = 0; i < s.params.size(); ++i) {
        const Param& p = s.params[i];
        // The slots for the collected extras are still empty at this point and are filled after
        // the check, so they must not be reported as missing.
        if (slots[i] || p.kind == ParamKind::var_positional || p.kind == ParamKind::var_keyword) continue;
        if (p.has_default()) {
            // The default object itself is passed, not a copy, so a mutable default is shared
            // between calls, as in Python.
            slots[i] = p.default_value.ptr();
        } else if (p.kind == ParamKind::positional) {
            missing_pos.push_back(p.name);
        } else {
            missing_kw.push_back(p.name);
        }
    }
    if (!missing_pos.empty() || !missing_kw.empty()) {
        const bool pos = !missing_pos.empty();
        const auto& names = pos ? missing_pos : missing_kw;
        return fail_type_error(s.qualname + "() missing " + std::to_string(names.size()) + " required " +
                               (pos ? "positional" : "keyword-only") + " argument" + (names.size() == 1 ? "" : "s") +
                               ": " + join_missing(names));
    }
    // The pointers are stored before the moves below, which empty these variables. The objects
    // themselves stay the same, so the slots remain valid while call_body holds them.
    if (s.var_positional >= 0) slots[static_cast<std::size_t>(s.var_positional)] = varargs.ptr();
    if (s.var_keyword >= 0) slots[static_cast<std::size_t>(s.var_keyword)] = varkw.ptr();
    return call_body(s, slots, std::move(varargs), std::move(varkw));
}

void function_dealloc(PyObject* obj) {
    auto* self = reinterpret_cast<FunctionObject*>(obj);
    // Weak references are cleared first, so that their callbacks run before the table and the
    // other fields are released.
    if (self->weakrefs) PyObject_ClearWeakRefs(obj);
    delete self->table;
    Py_CLEAR(self->signature);
    Py_CLEAR(self->dict);
    Py_TYPE(obj)->tp_free(obj);
}

PyObject* function_descr_get(PyObject* self, PyObject* obj, PyObject* /*type*/) {
    // Access through the class passes no instance and gives back the plain function. Otherwise a
    // bound method is made, which passes the instance as the first positional argument.
    if (obj == nullptr || obj == Py_None) return Py_NewRef(self);
    return PyMethod_New(self, obj);
}

PyObject* function_repr(PyObject* obj) {
    auto* self = reinterpret_cast<FunctionObject*>(obj);
    return PyUnicode_FromFormat("<function %s at %p>", self->table->qualname.c_str(), obj);
}

PyObject* build_signature(const FunctionTable& s) {
    py::module_ inspect = py::module_::import("inspect");
    py::object Parameter = inspect.attr("Parameter");
    py::list parameters;
    for (const Param& p : s.params) {
        const char* kind = "POSITIONAL_OR_KEYWORD";
        if (p.kind == ParamKind::keyword_only) kind = "KEYWORD_ONLY";
        if (p.kind == ParamKind::var_positional) kind = "VAR_POSITIONAL";
        if (p.kind == ParamKind::var_keyword) kind = "VAR_KEYWORD";
        py::dict options;
        if (p.has_default()) options["default"] = p.default_value;
        if (p.annotation) options["annotation"] = p.annotation;
        parameters.append(Parameter(p.name, Parameter.attr(kind), **options));
    }
    // The return annotation is passed only when there is one; None would be a real annotation to
    // inspect, not the absence of one.
    py::object signature = s.returns ? inspect.attr("Signature")(parameters, py::arg("return_annotation") = s.returns)
                                     : inspect.attr("Signature")(parameters);
    return signature.release().ptr();
}

PyObject* get_signature(PyObject* obj, void*) {
    auto* self = reinterpret_cast<FunctionObject*>(obj);
    // Built on first access and then kept, so inspect is imported only when a signature is wanted.
    // If building fails the field stays null and the next access tries again.
    if (!self->signature) {
        try {
            self->signature = build_signature(*self->table);
        } catch (py::error_already_set& e) {
            e.restore();
            return nullptr;
        }
    }
    return Py_NewRef(self->signature);
}

PyObject* str_or_none(const std::string& s) {
    // Makes a str even from empty text; the None for an empty docstring comes from get_doc. The
    // length is passed so that an embedded null character does not cut the text short.
    return PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size()));
}

PyObject* get_name(PyObject* obj, void*) { return str_or_none(reinterpret_cast<FunctionObject*>(obj)->table->name); }
PyObject* get_qualname(PyObject* obj, void*) { return str_or_none(reinterpret_cast<FunctionObject*>(obj)->table->qualname); }
PyObject* get_module(PyObject* obj, void*) { return str_or_none(reinterpret_cast<FunctionObject*>(obj)->table->module); }
PyObject* get_doc(PyObject* obj, void*) {
    const auto& doc = reinterpret_cast<FunctionObject*>(obj)->table->doc;
    if (doc.empty()) return Py_NewRef(Py_None);
    return str_or_none(doc);
}

// A string result tells pickle to store a reference by name. It is looked up by qualified name in
// the function's __module__ when loading, so the body is never serialised.
PyObject* function_reduce(PyObject* obj, PyObject*) { return get_qualname(obj, nullptr); }

// The type keeps pointers into this table and the next, so both must have static lifetime and end
// with a null entry. Entries without a setter are read-only from Python.
PyGetSetDef function_getset[] = {
    {"__name__", get_name, nullptr, nullptr, nullptr},
    {"__qualname__", get_qualname, nullptr, nullptr, nullptr},
    {"__module__", get_module, nullptr, nullptr, nullptr},
    {"__doc__", get_doc, nullptr, nullptr, nullptr},
    {"__signature__", get_signature, nullptr, nullptr, nullptr},
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef function_methods[] = {
    {"__reduce__", function_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyTypeObject* function_type() {
    // One type per extension module: each module links its own copy of this library.
    static PyTypeObject type = [] {
        PyTypeObject t{};
        t.ob_base.ob_base.ob_refcnt = 1;
        t.tp_name = "vornik_ts_libs.function";
        t.tp_basicsize = sizeof(FunctionObject);
        t.tp_dealloc = function_dealloc;
        t.tp_vectorcall_offset = offsetof(FunctionObject, vectorcall);
        t.tp_repr = function_repr;
        t.tp_call = PyVectorcall_Call;
        t.tp_getattro = PyObject_GenericGetAttr;
        // The method-descriptor flag lets the interpreter skip the bound method and pass self as
        // the first positional argument. That is valid only while function_descr_get binds in the
        // same way.
        t.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_METHOD_DESCRIPTOR;
        t.tp_methods = function_methods;
        t.tp_getset = function_getset;
        t.tp_descr_get = function_descr_get;
        t.tp_dictoffset = offsetof(FunctionObject, dict);
        t.tp_weaklistoffset = offsetof(FunctionObject, weakrefs);
        return t;
    }();
    // PyType_Ready fills in the inherited slots, tp_free among them, and must succeed before the
    // first object is created. If it fails, the flag stays unset and a later call tries again.
    if (!(type.tp_flags & Py_TPFLAGS_READY)) {
        if (PyType_Ready(&type) < 0) throw py::error_already_set();
    }
    return &type;
}

}  // namespace

int FunctionTable::find(PyObject* key) const {
    // A name that has no UTF-8 form (lone surrogates) matches no parameter.
    Py_ssize_t size = 0;
    const char* k = PyUnicode_AsUTF8AndSize(key, &size);
    if (!k) {
        PyErr_Clear();
        return -1;
    }
    const std::string_view name(k, static_cast<std::size_t>(size));
    for (std::size_t i = 0; i < params.size(); ++i) {
        const Param& p = params[i];
        // The names of the * and ** parameters do not match: a keyword spelled like one of them
        // goes into the ** dict if there is one, and is otherwise unexpected.
        if ((p.kind == ParamKind::positional || p.kind == ParamKind::keyword_only) && p.name == name)
            return static_cast<int>(i);
    }
    return -1;
}

FunctionTable* new_table(std::string name, std::string qualname, std::string module, Params params, Body body,
                       std::string doc) {
    auto* s = new FunctionTable;
    s->name = std::move(name);
    s->qualname = std::move(qualname);
    s->module = std::move(module);
    s->doc = std::move(doc);
    s->body = std::move(body);
    s->params = std::move(params);
    bool seen_default = false;
    for (std::size_t i = 0; i < s->params.size(); ++i) {
        const Param& p = s->params[i];
        switch (p.kind) {
            case ParamKind::positional:
                // The second test catches gaps. For a, keyword-only b, then positional c, the
                // index at c is 2 but just one positional has been counted, so the definition is
                // refused.
                if (s->var_positional >= 0 || s->n_positional != i)
                    throw std::logic_error("positional parameter '" + p.name + "' after * or keyword-only in " + s->qualname);
                ++s->n_positional;
                if (p.has_default()) {
                    seen_default = true;
                    ++s->n_positional_defaults;
                } else if (seen_default) {
                    throw std::logic_error("non-default parameter '" + p.name + "' follows a default in " + s->qualname);
                }
                break;
            // A keyword-only parameter may be required even after defaulted ones, so the default
            // rule is not applied here.
            case ParamKind::keyword_only: break;
            case ParamKind::var_positional: s->var_positional = static_cast<int>(i); break;
            case ParamKind::var_keyword: s->var_keyword = static_cast<int>(i); break;
        }
    }
    return s;
}

// Takes ownership of the table: it is deleted here if allocation fails, and otherwise by
// function_dealloc together with the object.
py::object make_function(FunctionTable* table) {
    PyTypeObject* type = function_type();
    auto* obj = PyObject_New(FunctionObject, type);
    if (!obj) {
        delete table;
        throw py::error_already_set();
    }
    // PyObject_New sets up just the object header, so each remaining field must be assigned before
    // the object can be used or destroyed.
    obj->vectorcall = function_vectorcall;
    obj->table = table;
    obj->signature = nullptr;
    obj->dict = nullptr;
    obj->weakrefs = nullptr;
    return py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(obj));
}

// Takes and returns the parameter by value, so it can be wrapped around an entry while a parameter
// list is being written.
Param annotated(Param p, py::object annotation) {
    p.annotation = std::move(annotation);
    return p;
}

Param kwonly(const char* name, py::object def) { return Param(name, ParamKind::keyword_only, std::move(def)); }
Param var_args(const char* name) { return Param(name, ParamKind::var_positional, py::object()); }
Param var_kwargs(const char* name) { return Param(name, ParamKind::var_keyword, py::object()); }

// A linear search by parameter name. Binding has filled the slots before a body runs, so an
// omitted argument reads as its default. A name that is not in the table throws, and call_body
// turns that into a Python exception.
py::handle Args::operator[](const char* name) const {
    for (std::size_t i = 0; i < params_.size(); ++i)
        if (params_[i].name == name) return slots_[i];
    throw std::logic_error(std::string("no parameter named '") + name + "'");
}

py::object self_of(Args& a) { return borrow(a.self()); }

void def(py::module_& m, const char* name, Params params, Body body, const char* doc) {
    const std::string module = py::str(m.attr("__name__"));
    // A module-level function has no enclosing class, so its qualified name equals its name;
    // pickling by reference depends on it being bound under that same name.
    m.attr(name) = make_function(new_table(name, name, module, std::move(params), std::move(body), doc));
}

}  // namespace glue
