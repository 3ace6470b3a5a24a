#include "statements.hpp"

#include <pybind11/detail/exception_translation.h>

#include <string>

namespace glue {

namespace {

[[noreturn]] void raise_too_few(std::size_t count, std::size_t got, TooFew too_few) {
    if (too_few == TooFew::need_more_than)
        raise(PyExc_ValueError, "need more than " + std::to_string(got) + " value" + (got == 1 ? "" : "s") + " to unpack");
    raise(PyExc_ValueError,
          "not enough values to unpack (expected " + std::to_string(count) + ", got " + std::to_string(got) + ")");
}

}  // namespace

std::vector<py::object> unpack(py::handle obj, std::size_t count, TooFew too_few) {
    py::object iterator = py::reinterpret_steal<py::object>(PyObject_GetIter(obj.ptr()));
    if (!iterator) throw py::error_already_set();
    std::vector<py::object> values;
    values.reserve(count);
    // One value past `count` is read, never more: the rest of the iterator stays unconsumed.
    while (values.size() <= count) {
        PyObject* next = PyIter_Next(iterator.ptr());
        if (!next) {
            if (PyErr_Occurred()) throw py::error_already_set();
            break;
        }
        py::object value = py::reinterpret_steal<py::object>(next);
        if (values.size() == count) raise(PyExc_ValueError, "too many values to unpack (expected " + std::to_string(count) + ")");
        values.push_back(std::move(value));
    }
    if (values.size() < count) raise_too_few(count, values.size(), too_few);
    return values;
}

std::pair<py::object, py::object> unpack_pair(py::handle obj, TooFew too_few) {
    std::vector<py::object> values = unpack(obj, 2, too_few);
    return {std::move(values[0]), std::move(values[1])};
}

void raise_unbound_local(const char* name) {
    raise(PyExc_UnboundLocalError, std::string("local variable '") + name + "' referenced before assignment");
}

py::object len_of(py::handle obj) {
    const Py_ssize_t n = PyObject_Length(obj.ptr());
    if (n < 0) throw py::error_already_set();
    return py::int_(n);
}

py::error_already_set current_error() {
    try {
        throw;
    } catch (py::error_already_set& e) {
        return e;
    } catch (...) {
        py::detail::try_translate_exceptions();
        return py::error_already_set();
    }
}

namespace {

// The special method `name` of `obj`'s type bound to `obj`, or a null handle: the lookup the
// interpreter does for a statement's protocol methods (an instance attribute does not count).
py::object lookup_special(py::handle obj, const char* name) {
    PyObject* found = _PyType_Lookup(Py_TYPE(obj.ptr()), py::str(name).ptr());  // borrowed
    if (!found) return py::object();
    descrgetfunc get = Py_TYPE(found)->tp_descr_get;
    if (!get) return py::reinterpret_borrow<py::object>(found);
    PyObject* bound = get(found, obj.ptr(), reinterpret_cast<PyObject*>(Py_TYPE(obj.ptr())));
    if (!bound) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(bound);
}

[[noreturn]] void raise_not_a_context(py::handle cm, const char* missed) {
    raise(PyExc_TypeError, "'" + std::string(Py_TYPE(cm.ptr())->tp_name) +
                               "' object does not support the context manager protocol" + missed);
}

py::object or_none(const py::object& o) { return o ? o : py::object(py::none()); }

}  // namespace

ContextBlock::ContextBlock(py::handle cm) {
    py::object enter = lookup_special(cm, "__enter__");
    if (!enter) raise_not_a_context(cm, "");
    exit_ = lookup_special(cm, "__exit__");
    if (!exit_) raise_not_a_context(cm, " (missed __exit__ method)");
    value_ = enter();
}

void ContextBlock::exit_clean() { exit_(py::none(), py::none(), py::none()); }

bool ContextBlock::exit_with(py::error_already_set& error) {
    // An error raised from native code may not carry a traceback yet.
    try {
        return truthy(exit_(or_none(error.type()), or_none(error.value()), or_none(error.trace())));
    } catch (py::error_already_set& raised) {
        // Python runs __exit__ while the block's error is being handled, so a new error keeps it as context.
        const py::object& value = raised.value();
        if (value && error.value() && !value.is(error.value()) &&
            !py::reinterpret_steal<py::object>(PyException_GetContext(value.ptr())))
            PyException_SetContext(value.ptr(), error.value().inc_ref().ptr());
        throw;
    }
}

}  // namespace glue
