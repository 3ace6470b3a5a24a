#include "statements.hpp"

#include <string>

namespace glue {

std::vector<py::object> unpack(py::handle obj, std::size_t count) {
    py::iterator it = py::iter(obj);
    std::vector<py::object> values;
    values.reserve(count);
    for (py::handle item : it) {
        if (values.size() == count) {
            raise(PyExc_ValueError, "too many values to unpack (expected " + std::to_string(count) + ")");
        }
        values.push_back(py::reinterpret_borrow<py::object>(item));
    }
    if (values.size() < count) {
        const std::size_t got = values.size();
        raise(PyExc_ValueError, "need more than " + std::to_string(got) + " value" + (got == 1 ? "" : "s") + " to unpack");
    }
    return values;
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
