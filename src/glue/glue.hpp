// The one header every binding file includes first: pybind11 plus the shared Python-facing helpers.
//
// Modules built on this header define ordinary Python classes (Python bases, instance __dict__,
// picklable by module.qualname, subclassable with super()) and functions whose signatures
// `inspect.signature` reads. Each method is a C++ body behind one argument-binding trampoline.
//
// A module writes each Python statement one way (tests/test_house_map.py keeps the others out):
//   f(k=v)                  f(py::arg("k") = v): every keyword name written at the call;
//   f(**kwargs)             f(**dict) only for keywords assembled at run time (a caller's **kwargs
//                           forwarded, names chosen by a condition, a variable or a merge);
//   raise X from e          glue::raise_from(X, e) / glue::raise_from(type, text, e);
//   raise X (in a handler)  glue::raise_in_handler(X, e), which keeps e as the context;
//   raise X from None       glue::raise_from_none;
//   with cm as v            glue::with_context (statements.hpp);
//   try/except Exception    glue::except_exception (statements.hpp), which hands a C++ exception to
//                           the handler as the Python error it becomes; where only Python errors are
//                           handled, `catch (py::error_already_set& e)` opening with
//                           `if (!glue::is_exception(e)) throw;`, and in a `catch (...)` that turns
//                           any failure into a result, glue::rethrow_interrupts();
//   a < b, a == b           glue::compare(a, b, Py_LT), glue::equals(a, b) for a truth value,
//                           glue::rich_compare(a, b, op) for the operator's own result (arrays);
//   return self             glue::self_of(a);
//   a local from a handle   glue::borrow(h) (glue::borrow<py::array>(h) for a pybind11 type);
//   a function object       glue::function_object (function_object.hpp).
#pragma once

#include <pybind11/pybind11.h>
#include <pybind11/numpy.h>
#include <pybind11/stl.h>
#include <pybind11/gil_safe_call_once.h>

#include <functional>
#include <cstdint>
#include <initializer_list>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

namespace glue {

namespace py = pybind11;

// ---------------------------------------------------------------------------------------------
// Parameters and bound arguments

enum class ParamKind { positional, keyword_only, var_positional, var_keyword };

// One parameter of a function or method. A default, when given, is evaluated once when the
// parameter table is built (at module load) and shared by every call, as Python does.
struct Param {
    std::string name;
    ParamKind kind = ParamKind::positional;
    py::object default_value;  // null handle: required
    py::object annotation;     // null handle: none; shown by inspect.signature only

    Param(const char* n) : name(n) {}  // NOLINT(google-explicit-constructor): tables read better
    Param(const char* n, py::object def) : name(n), default_value(std::move(def)) {}
    Param(std::string n, ParamKind k, py::object def) : name(std::move(n)), kind(k), default_value(std::move(def)) {}
    bool has_default() const { return static_cast<bool>(default_value); }
};

// The parameter with an annotation, as `name: annotation` in a Python signature.
Param annotated(Param p, py::object annotation);
// A keyword-only parameter (after `*` in a Python signature).
Param kwonly(const char* name, py::object def = py::object());
// `*args` and `**kwargs`.
Param var_args(const char* name = "args");
Param var_kwargs(const char* name = "kwargs");

using Params = std::vector<Param>;

// The arguments of one call, bound to the parameter table. Handles are borrowed for the call.
class Args {
public:
    Args(const Params& params, std::vector<PyObject*>& slots, py::tuple varargs, py::dict varkw)
        : params_(params), slots_(slots), varargs_(std::move(varargs)), varkw_(std::move(varkw)) {}

    py::handle operator[](std::size_t i) const { return slots_.at(i); }
    py::handle operator[](int i) const { return slots_.at(static_cast<std::size_t>(i)); }
    py::handle operator[](const char* name) const;
    py::handle self() const { return slots_.at(0); }
    const py::tuple& varargs() const { return varargs_; }
    const py::dict& varkw() const { return varkw_; }
    // The class whose body defined this method (Python's __class__ cell), for super().
    py::handle owner() const { return owner_; }
    void set_owner(py::handle o) { owner_ = o; }

private:
    const Params& params_;
    std::vector<PyObject*>& slots_;
    py::tuple varargs_;
    py::dict varkw_;
    py::handle owner_;
};

using Body = std::function<py::object(Args&)>;

// An owned reference to the object `h` refers to (a borrowed argument kept past the call, returned or
// called), as the pybind11 type T, which is taken on trust as pybind11's reinterpret_borrow takes it.
template <typename T = py::object>
T borrow(py::handle h) {
    return py::reinterpret_borrow<T>(h);
}
// `return self`: the call's self as an owned reference; also the whole body of a method that only
// returns self.
py::object self_of(Args& a);

// ---------------------------------------------------------------------------------------------
// Functions and classes

// A module-level function `name` with the given parameters, body and docstring.
void def(py::module_& m, const char* name, Params params, Body body, const char* doc = "");

enum class MethodKind { instance, class_method, static_method, property };

struct Method {
    std::string name;
    MethodKind kind = MethodKind::instance;
    Params params;  // includes self / cls, as in Python
    Body body;
    std::string doc;
    Body setter;  // properties only; may be empty
    py::object returns;  // return annotation shown by inspect.signature; null handle: none
};

Method method(const char* name, Params params, Body body, const char* doc = "");
Method classmethod(const char* name, Params params, Body body, const char* doc = "");
Method staticmethod(const char* name, Params params, Body body, const char* doc = "");
Method property(const char* name, Body getter, Body setter = Body(), const char* doc = "");
// The method with a return annotation, as `def name(...) -> annotation` in Python.
Method returning(Method m, py::object annotation);

struct ClassDef {
    std::string name;
    py::tuple bases;
    std::string doc;
    std::vector<Method> methods;
    py::dict attributes;  // class-level constants, set in the namespace before creation
    py::dict keywords;    // class keywords (metaclass=..., others)
};

// Creates the class the way a `class` statement does (metaclass taken from the bases, namespace
// filled before creation), stores it on the module and returns it.
py::object make_class(py::module_& m, ClassDef def);

// super(cls, self)
py::object super(py::handle cls, py::handle self);
// super() in the body of the method `a` is bound for: its defining class and its self.
py::object super(const Args& a);

// ---------------------------------------------------------------------------------------------
// Errors, warnings, logging

// Sets the Python error and throws, so the trampoline hands it to the caller unchanged.
[[noreturn]] void raise(PyObject* type, const std::string& message);
[[noreturn]] void raise_obj(PyObject* type, py::handle value);
// `raise type(message) from None`: no cause, and no context shown.
[[noreturn]] void raise_from_none(PyObject* type, const std::string& message);
// `raise error from cause` in the handler of `cause`: __cause__ and __context__ are the cause (with its
// traceback) and __suppress_context__ is set, so the traceback shows "The above exception was the
// direct cause of the following exception". `error` is an exception instance.
[[noreturn]] void raise_from(py::handle error, const py::error_already_set& cause);
// `raise type(message) from cause`
[[noreturn]] void raise_from(PyObject* type, const std::string& message, const py::error_already_set& cause);
// `raise error` (no `from`) while `handled` is being handled: only __context__ is set, and the
// traceback shows "During handling of the above exception, another exception occurred".
[[noreturn]] void raise_in_handler(py::handle error, const py::error_already_set& handled);
// warnings.warn(message, category, stacklevel); throws when warnings are turned into errors.
void warn(PyObject* category, const std::string& message, int stacklevel = 1);
// Whether a caught Python error is one `except Exception` handles: false for KeyboardInterrupt,
// SystemExit, GeneratorExit and the other BaseExceptions outside Exception, which a handler that
// catches only Python errors rethrows: `catch (py::error_already_set& e) { if (!glue::is_exception(e))
// throw; ... }`.
inline bool is_exception(const py::error_already_set& e) { return e.matches(PyExc_Exception); }
// Inside `catch (...)` that turns failures into a result: rethrows the exception being handled when
// it is a Python BaseException outside Exception (KeyboardInterrupt, SystemExit), which like
// Python's `except Exception` such a handler must not swallow.
void rethrow_interrupts();
// True while Python runs without -O, that is while `assert` statements are executed.
bool assertions_enabled();
// The checks Python code writes as `assert cond, message`.
void check_assert(bool condition, const std::string& message = "");
// `type(message)` raised with `note` added (BaseException.add_note): the traceback shows the note under
// the message, for a fixed message that cannot say what was given and what is accepted.
[[noreturn]] void raise_with_note(PyObject* type, const std::string& message, const std::string& note);
// logging.getLogger(name)
py::object logger(const std::string& name);

// ---------------------------------------------------------------------------------------------
// Values computed once

// A value computed by the first call of get() and shared by every later call, for values read from
// Python (a library's version-dependent behaviour, a keyword's spelling). A function-local static must
// not hold such a value: Python may let another thread run inside the computation, and that thread
// then blocks on the static's guard while holding the GIL the first one waits for. A thread waiting
// here for another's computation releases the GIL. Define one at namespace scope; a failed
// computation leaves it unset, to be tried again by the next call.
template <typename T>
class Once {
public:
    constexpr Once() = default;
    template <typename F>
    const T& get(F&& compute) {
        return store_.call_once_and_store_result(std::forward<F>(compute)).get_stored();
    }

private:
    py::gil_safe_call_once_and_store<T> store_;
};

// ---------------------------------------------------------------------------------------------
// Python operators with the interpreter's own semantics (and its own errors)

// bool(obj)
bool truthy(py::handle obj);
// `a <op> b` tested for truth, op one of Py_EQ, Py_NE, Py_LT, Py_LE, Py_GT, Py_GE. Like the operator
// (and unlike PyObject_RichCompareBool) an object is not taken as equal to itself.
bool compare(py::handle a, py::handle b, int op);
// `a <op> b` as the operator returns it (for arrays, the array of element-wise outcomes).
py::object rich_compare(py::handle a, py::handle b, int op);
// `a == b` tested for truth (compare with Py_EQ).
bool equals(py::handle a, py::handle b);
// `a == "text"` tested for truth.
bool equals(py::handle a, const char* text);
// operator.index(obj): TypeError for a non-integer, OverflowError beyond 64 bits.
std::int64_t as_index(py::handle obj);

// ---------------------------------------------------------------------------------------------
// Conversion

using F64Array = py::array_t<double, py::array::c_style | py::array::forcecast>;
// numpy.asarray(obj, dtype=float64) as a C-contiguous array (a data frame or series included).
F64Array as_f64(py::handle obj);
bool is_dataframe(py::handle obj);
bool is_series(py::handle obj);
bool is_ndarray(py::handle obj);
// A data frame or series read by position: numpy.asarray of it (pandas' nullable numbers as float64,
// missing entries NaN); any other object as it is.
py::object frame_values(py::handle obj);
// A numpy array (or subclass) of native-order float64 elements. Comparing dtype objects by identity
// is not enough: an unpickled array (a fitted model's, a joblib worker's result) has a dtype object of
// its own that equals float64.
bool is_f64_array(py::handle obj);
// A new float64 array of the given shape that owns a copy of `data`.
py::array_t<double> make_f64(const std::vector<py::ssize_t>& shape, const double* data);
py::module_ numpy();
py::module_ pandas();

// ---------------------------------------------------------------------------------------------
// Module loading

using ModuleBody = void (*)(py::module_&);

// The PyInit body shared by every module: one interpreter per process, no second initialisation,
// a warning when the running interpreter is not the one the module was built for, and the
// module's top level run with its errors reported against the module's initialisation.
PyObject* module_init(const char* full_name, ModuleBody body, const char* source);

// Imports the named modules one thread at a time across the process (every extension module calls
// the same Python lock, vornik_ts_libs._lazy.import_serially, which says why waiting for it cannot
// deadlock). Every module calls this before its other imports, naming the third-party modules its
// top level imports: two threads first-importing parts of one such package at once can get a
// partially initialised module from the import system.
void import_serially(std::initializer_list<const char*> names);
// Resolves builtins the module's top level relies on; a missing one raises NameError.
void require_builtins(std::initializer_list<const char*> names);
// The builtin `name` as code reads it when no global of that name exists; a missing one is the
// interpreter's NameError.
py::object builtin(const char* name);

}  // namespace glue

// Defines the extension module `full_name` whose last component is `short_name`.
#define VTL_MODULE(short_name, full_name, m)                                           \
    static void vtl_module_body_##short_name(::pybind11::module_& m);                 \
    extern "C" PYBIND11_EXPORT PyObject* PyInit_##short_name() {                       \
        return ::glue::module_init(full_name, &vtl_module_body_##short_name, __FILE__);          \
    }                                                                                  \
    static void vtl_module_body_##short_name(::pybind11::module_& m)

// ---------------------------------------------------------------------------------------------
// Checks on fitted state and on sizes a caller asks for (checks.cpp)

namespace glue {

// sklearn's NotFittedError naming the class of `self`, in sklearn's words; `error_type`, when given,
// is a subclass of it that a class raises to keep an older error type catchable as well.
[[noreturn]] void raise_not_fitted(py::handle self, py::handle error_type = py::handle());
// raise_not_fitted unless `self` has every one of the fitted attributes.
void require_fitted(py::handle self, std::initializer_list<const char*> attributes);
// `__sklearn_is_fitted__` for classes whose fitted state scikit-learn's check_is_fitted cannot see
// (it looks for attribute names ending in "_"). fitted_when_set: fitted once the instance holds every
// one of `attributes`. fitted_through: the fitted state lives in the estimator held in `attribute`
// (fitted in place by fit), so the instance is fitted when that estimator passes check_is_fitted.
Method fitted_when_set(std::vector<std::string> attributes);
Method fitted_through(std::string attribute);
// A fitted attribute read as a float; an attribute that is not a number is reported by name.
double fitted_number(py::handle self, const char* name);
// Each entry of a fitted sequence attribute read as a float, reported by name when one is not.
std::vector<double> fitted_numbers(py::handle self, const char* name);
// An integer fitted attribute (or one integral float), reported by name otherwise.
std::int64_t fitted_index(py::handle self, const char* name);

// An argument read as a C++ number: a value that is not a number (a text included), or an integer
// past 64 bits, is refused naming `argument` (TypeError, ValueError), not with pybind11's cast text.
double number_argument(py::handle value, const char* argument);
std::int64_t index_argument(py::handle value, const char* argument);

// Runs `work`, which allocates in proportion to the count `value` of `argument`: a count past what
// memory can hold is reported against the argument, not as a container's internal error.
[[noreturn]] void raise_too_large(const std::string& argument, std::int64_t value, bool memory);
// The element count `count` x `per_item` of a buffer sized by the caller's `argument` (= `count`; a
// negative count is none): a product past what one array can index is refused with raise_too_large
// before it can wrap around to a small buffer.
std::size_t checked_size(const std::string& argument, std::int64_t count, std::size_t per_item);
template <typename F>
auto sized_by(const std::string& argument, std::int64_t value, F&& work) -> decltype(work()) {
    try {
        return work();
    } catch (const std::length_error&) {
        raise_too_large(argument, value, false);
    } catch (const std::bad_alloc&) {
        raise_too_large(argument, value, true);
    }
}

}  // namespace glue
