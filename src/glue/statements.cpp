#include "statements.hpp"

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

}  // namespace glue
