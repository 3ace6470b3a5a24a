// Checks on fitted state and on the sizes callers ask for, reported in the caller's terms.
#include "glue.hpp"

#include <cmath>
#include <cstdint>

namespace glue {

// The name is read from the instance's own type, so a subclass is reported under its own name.
// Without an error_type the scikit-learn class is used, and it is imported here so that the import
// is needed only on failure.
void raise_not_fitted(py::handle self, py::handle error_type) {
    const std::string cls = py::str(py::type::handle_of(self).attr("__name__"));
    py::object type = error_type ? py::reinterpret_borrow<py::object>(error_type)
                                 : py::module_::import("sklearn.exceptions").attr("NotFittedError");
    raise_obj(type.ptr(), py::str("This " + cls + " instance is not fitted yet. Call 'fit' with appropriate "
                                        "arguments before using this estimator."));
}

// Stops at the first missing name. The attribute test swallows exceptions, so a property whose
// getter raises counts as missing.
void require_fitted(py::handle self, std::initializer_list<const char*> attributes) {
    for (const char* name : attributes)
        if (!py::hasattr(self, name)) raise_not_fitted(self);
}

Method fitted_when_set(std::vector<std::string> attributes) {
    // The lambda below keeps its own copy of the names because it outlives this call. With an
    // empty list the answer is True.
    return method(
        "__sklearn_is_fitted__", {"self"},
        [attributes = std::move(attributes)](Args& a) -> py::object {
            for (const std::string& name : attributes)
                if (!py::hasattr(a.self(), name.c_str())) return py::bool_(false);
            return py::bool_(true);
        },
        "Whether fit has run: scikit-learn's check_is_fitted asks this.");
}

Method fitted_through(std::string attribute) {
    return method(
        "__sklearn_is_fitted__", {"self"},
        [attribute = std::move(attribute)](Args& a) -> py::object {
            if (!py::hasattr(a.self(), attribute.c_str())) return py::bool_(false);
            py::module_ validation = py::module_::import("sklearn.utils.validation");
            try {
                validation.attr("check_is_fitted")(a.self().attr(attribute.c_str()));
            } catch (py::error_already_set& e) {
                // Just the not-fitted error means False. Other failures, such as the TypeError
                // raised for an object that is not an estimator, pass through to the caller.
                if (!e.matches(py::module_::import("sklearn.exceptions").attr("NotFittedError"))) throw;
                return py::bool_(false);
            }
            return py::bool_(true);
        },
        "Whether the estimator that fit fits in place is fitted: scikit-learn's check_is_fitted asks this.");
}

namespace {

[[noreturn]] void raise_bad_attribute(py::handle self, const char* name, const char* expected, py::handle value) {
    const std::string cls = py::str(py::type::handle_of(self).attr("__name__"));
    raise(PyExc_TypeError, "The fitted attribute '" + std::string(name) + "' of this " + cls + " must be " + expected +
                               ". Got " + std::string(py::repr(value)) + " instead; fit the model again to restore it.");
}

// Converts by Python's float() rules and clears the error on failure, so that the caller can raise
// its own message with no exception pending.
bool read_number(py::handle value, double& out) {
    PyObject* f = PyNumber_Float(value.ptr());
    if (!f) {
        PyErr_Clear();
        return false;
    }
    out = PyFloat_AS_DOUBLE(f);
    Py_DECREF(f);
    return true;
}

}  // namespace

double fitted_number(py::handle self, const char* name) {
    py::object value = self.attr(name);
    double out = 0.0;
    // Text is refused before the conversion because float() rules would parse the string "1.5" as
    // 1.5.
    if (PyUnicode_Check(value.ptr()) || PyBytes_Check(value.ptr()) || !read_number(value, out))
        raise_bad_attribute(self, name, "a number", value);
    return out;
}

std::vector<double> fitted_numbers(py::handle self, const char* name) {
    py::object value = self.attr(name);
    std::vector<double> out;
    PyObject* it = PyObject_GetIter(value.ptr());
    if (!it) {
        PyErr_Clear();
        raise_bad_attribute(self, name, "a sequence of numbers", value);
    }
    // From here iter owns the iterator and it is a borrowed alias, so the reference is also
    // dropped when an item is rejected by an exception.
    py::object iter = py::reinterpret_steal<py::object>(it);
    while (PyObject* raw = PyIter_Next(it)) {
        py::object item = py::reinterpret_steal<py::object>(raw);
        double v = 0.0;
        if (PyUnicode_Check(raw) || PyBytes_Check(raw) || !read_number(item, v))
            raise_bad_attribute(self, name, "a sequence of numbers", value);
        out.push_back(v);
    }
    // PyIter_Next returns null both at the end and on an error in the iterator; only the pending
    // exception tells them apart.
    if (PyErr_Occurred()) throw py::error_already_set();
    return out;
}

std::int64_t fitted_index(py::handle self, const char* name) {
    py::object value = self.attr(name);
    if (PyFloat_Check(value.ptr())) {
        const double v = PyFloat_AS_DOUBLE(value.ptr());
        // Whole floats are accepted: 3.0 gives 3, while 3.5 falls through to PyNumber_Index, which
        // refuses floats. The bound lies just under 2^63, about 9.223e18, so the cast cannot
        // overflow; NaN and infinities fail isfinite.
        if (std::isfinite(v) && v == std::floor(v) && std::fabs(v) < 9.2e18) return static_cast<std::int64_t>(v);
    }
    PyObject* index = PyNumber_Index(value.ptr());
    if (!index) {
        PyErr_Clear();
        raise_bad_attribute(self, name, "an integer", value);
    }
    int overflow = 0;
    // An integer past 64 bits sets the flag without raising a Python exception, so no error needs
    // clearing before the message below.
    const long long v = PyLong_AsLongLongAndOverflow(index, &overflow);
    Py_DECREF(index);
    if (overflow != 0) raise_bad_attribute(self, name, "an integer of at most 64 bits", value);
    return v;
}

namespace {

std::string given_text(py::handle value) {
    // Gives the value and its type, as in 3.5 (float), so a value of the wrong type is
    // recognisable even when its repr looks right.
    return std::string(py::repr(value)) + " (" + std::string(py::str(py::type::handle_of(value).attr("__name__"))) + ")";
}

}  // namespace

double number_argument(py::handle value, const char* argument) {
    double out = 0.0;
    if (PyUnicode_Check(value.ptr()) || PyBytes_Check(value.ptr()))
        raise(PyExc_TypeError, "The '" + std::string(argument) + "' argument must be a number. Got " + given_text(value) +
                                   " instead.");
    PyObject* f = PyNumber_Float(value.ptr());
    if (!f) {
        // The kind of error must be read before it is cleared. An integer such as 10**400 is a
        // number but overflows a double, so it becomes a ValueError; a value that is no number
        // becomes a TypeError.
        const bool overflow = PyErr_ExceptionMatches(PyExc_OverflowError);
        PyErr_Clear();
        raise(overflow ? PyExc_ValueError : PyExc_TypeError,
              "The '" + std::string(argument) + "' argument must be a number" + (overflow ? " within float64's range" : "") +
                  ". Got " + given_text(value) + " instead.");
    }
    out = PyFloat_AS_DOUBLE(f);
    Py_DECREF(f);
    return out;
}

std::int64_t index_argument(py::handle value, const char* argument) {
    // Stricter than fitted_index: a float is refused even when it is whole, so 3.0 raises a
    // TypeError here.
    PyObject* index = PyNumber_Index(value.ptr());
    if (!index) {
        PyErr_Clear();
        raise(PyExc_TypeError, "The '" + std::string(argument) + "' argument must be an integer. Got " + given_text(value) +
                                   " instead.");
    }
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(index, &overflow);
    Py_DECREF(index);
    if (overflow != 0)
        raise(PyExc_ValueError, "The '" + std::string(argument) + "' argument must be an integer of at most 64 bits. Got " +
                                    std::string(py::repr(value)) + " instead.");
    return v;
}

void raise_too_large(const std::string& argument, std::int64_t value, bool memory) {
    const std::string text = "'" + argument + "' = " + std::to_string(value) +
                             " asks for more values than memory can hold; use a smaller '" + argument + "'.";
    raise(memory ? PyExc_MemoryError : PyExc_ValueError, text);
}

std::size_t checked_size(const std::string& argument, std::int64_t count, std::size_t per_item) {
    // Zero and negative counts ask for nothing. Returning early also keeps a negative count from
    // turning into a huge unsigned number in the cast below.
    if (count <= 0) return 0;
    constexpr auto kMaxElements = static_cast<std::size_t>(PTRDIFF_MAX) / sizeof(double);
    std::size_t total = 0;
    // Two limits apply: the product must fit size_t, and its size in doubles must fit ptrdiff_t.
    // With 64-bit sizes, 2^40 times 2^30 fails the first; 2^31 times 2^31 is 2^62, which passes
    // the first but exceeds the second, just under 2^60.
    if (__builtin_mul_overflow(static_cast<std::size_t>(count), per_item, &total) || total > kMaxElements)
        raise_too_large(argument, count, false);
    return total;
}

}  // namespace glue
