// Errors, warnings, logging, numpy/pandas conversion and the module-loading rules.
#include "glue.hpp"
#include "module_globals.hpp"

#include <pybind11/detail/exception_translation.h>

#include <cstdint>
#include <cstring>

namespace glue {

// ---------------------------------------------------------------------------------------------
// Errors, warnings, logging

void raise(PyObject* type, const std::string& message) {
    PyErr_SetString(type, message.c_str());
    throw py::error_already_set();
}

void raise_obj(PyObject* type, py::handle value) {
    PyErr_SetObject(type, value.ptr());
    throw py::error_already_set();
}

void raise_from_none(PyObject* type, const std::string& message) {
    py::object error = py::reinterpret_borrow<py::object>(type)(message);
    // as the interpreter raises `from None`: no cause at all (a None stored as the cause is taken for an
    // exception by the interpreter's own printer); this also sets __suppress_context__
    PyException_SetCause(error.ptr(), nullptr);
    raise_obj(type, error);
}

namespace {

// Sets `error` as the pending exception chained to `earlier` the way a raise inside its handler chains
// it. The error is set first: setting it chains it to any exception the caller of the body is handling,
// and the chain the statement makes is written over that.
[[noreturn]] void raise_chained(py::handle error, const py::error_already_set& earlier, bool explicit_cause) {
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr())), error.ptr());
    PyObject* value = earlier.value().ptr();
    // a handled exception carries its traceback, which the chained report prints
    if (earlier.trace()) PyException_SetTraceback(value, earlier.trace().ptr());
    if (explicit_cause) PyException_SetCause(error.ptr(), Py_NewRef(value));  // also sets __suppress_context__
    PyException_SetContext(error.ptr(), Py_NewRef(value));
    throw py::error_already_set();
}

}  // namespace

void raise_from(py::handle error, const py::error_already_set& cause) { raise_chained(error, cause, true); }

void raise_from(PyObject* type, const std::string& message, const py::error_already_set& cause) {
    raise_from(py::reinterpret_borrow<py::object>(type)(message), cause);
}

void raise_in_handler(py::handle error, const py::error_already_set& handled) { raise_chained(error, handled, false); }

void warn(PyObject* category, const std::string& message, int stacklevel) {
    if (PyErr_WarnEx(category, message.c_str(), stacklevel) < 0) throw py::error_already_set();
}

bool assertions_enabled() {
    PyObject* flags = PySys_GetObject("flags");  // borrowed
    if (!flags) return true;
    py::object optimize = py::reinterpret_borrow<py::object>(flags).attr("optimize");
    return optimize.cast<long>() == 0;
}

void check_assert(bool condition, const std::string& message) {
    if (condition || !assertions_enabled()) return;
    if (message.empty()) {
        PyErr_SetNone(PyExc_AssertionError);
        throw py::error_already_set();
    }
    raise(PyExc_AssertionError, message);
}

void raise_with_note(PyObject* type, const std::string& message, const std::string& note) {
    py::object error = py::reinterpret_borrow<py::object>(type)(message);
    error.attr("add_note")(note);
    raise_obj(type, error);
}

py::object logger(const std::string& name) { return py::module_::import("logging").attr("getLogger")(name); }

// ---------------------------------------------------------------------------------------------
// Python operators

bool truthy(py::handle obj) {
    const int r = PyObject_IsTrue(obj.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

py::object rich_compare(py::handle a, py::handle b, int op) {
    PyObject* result = PyObject_RichCompare(a.ptr(), b.ptr(), op);
    if (!result) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(result);
}

bool compare(py::handle a, py::handle b, int op) { return truthy(rich_compare(a, b, op)); }

bool equals(py::handle a, py::handle b) { return compare(a, b, Py_EQ); }

bool equals(py::handle a, const char* text) { return compare(a, py::str(text), Py_EQ); }

void rethrow_interrupts() {
    try {
        throw;
    } catch (py::error_already_set& e) {
        if (!is_exception(e)) throw;
    } catch (...) {
    }
}

std::int64_t as_index(py::handle obj) {
    PyObject* idx = PyNumber_Index(obj.ptr());
    if (!idx) throw py::error_already_set();
    const long long v = PyLong_AsLongLong(idx);
    Py_DECREF(idx);
    if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
    return v;
}

// ---------------------------------------------------------------------------------------------
// Conversion

py::module_ numpy() { return py::module_::import("numpy"); }
py::module_ pandas() { return py::module_::import("pandas"); }

namespace {
bool has_type_named(py::handle obj, const char* module, const char* name) {
    // Walks the MRO by name so that pandas is never imported just to answer "no".
    for (py::handle base : py::reinterpret_borrow<py::tuple>(Py_TYPE(obj.ptr())->tp_mro)) {
        auto* t = reinterpret_cast<PyTypeObject*>(base.ptr());
        const char* tp_name = t->tp_name;
        const char* dot = std::strrchr(tp_name, '.');
        const char* short_name = dot ? dot + 1 : tp_name;
        if (std::strcmp(short_name, name) != 0) continue;
        py::object mod = py::reinterpret_borrow<py::object>(base).attr("__module__");
        std::string m = py::str(mod);
        if (m.rfind(module, 0) == 0) return true;
    }
    return false;
}
}  // namespace

bool is_dataframe(py::handle obj) { return has_type_named(obj, "pandas", "DataFrame"); }
bool is_series(py::handle obj) { return has_type_named(obj, "pandas", "Series"); }
bool is_ndarray(py::handle obj) { return py::isinstance<py::array>(obj); }

namespace {
// Every column of pandas' numbers and at least one nullable (Int64, Float64, boolean...): numpy can
// hold its missing entries (pd.NA) only as objects, which no reader of numbers takes.
bool nullable_numbers(py::handle obj) {
    py::module_ types = py::module_::import("pandas.api.types");
    py::object extension = py::module_::import("pandas.api.extensions").attr("ExtensionDtype");
    py::list dtypes = is_dataframe(obj) ? py::list(obj.attr("dtypes").attr("tolist")()) : py::list();
    if (!is_dataframe(obj)) dtypes.append(obj.attr("dtype"));
    bool nullable = false;
    for (py::handle dtype : dtypes) {
        if (!truthy(types.attr("is_numeric_dtype")(dtype))) return false;
        nullable = nullable || py::isinstance(dtype, extension);
    }
    return nullable;
}
}  // namespace

py::object frame_values(py::handle obj) {
    if (!is_dataframe(obj) && !is_series(obj)) return py::reinterpret_borrow<py::object>(obj);
    // missing entries as NaN: such a frame reads as the float frame of the same values
    if (nullable_numbers(obj))
        return obj.attr("to_numpy")(py::arg("dtype") = "float64", py::arg("na_value") = numpy().attr("nan"));
    return numpy().attr("asarray")(obj);
}

bool is_f64_array(py::handle obj) { return py::array_t<double>::check_(obj); }

F64Array as_f64(py::handle obj) {
    py::object arr = numpy().attr("asarray")(frame_values(obj), py::arg("dtype") = "float64");
    // Not F64Array::ensure: it clears a failed copy's MemoryError and hands back an empty handle.
    return F64Array(arr);
}

py::array_t<double> make_f64(const std::vector<py::ssize_t>& shape, const double* data) {
    py::array_t<double> out(shape);
    if (out.size() > 0) std::memcpy(out.mutable_data(), data, static_cast<std::size_t>(out.size()) * sizeof(double));
    return out;
}

// ---------------------------------------------------------------------------------------------
// Module loading
//
// Every extension module links its own copy of this library, so these statics are per module.

namespace {

PyModuleDef g_def;
PyModuleDef_Slot g_slots[3];
std::string g_full_name;
std::string g_source;
ModuleBody g_body = nullptr;
std::int64_t g_interpreter_id = -1;
bool g_initialised = false;
// The module object of the full dotted name once its top level has run, and its `__spec__`.
PyObject* g_module = nullptr;
PyObject* g_spec = nullptr;

constexpr int kBuiltMajor = PY_MAJOR_VERSION;
constexpr int kBuiltMinor = PY_MINOR_VERSION;

constexpr const char* kOneInterpreter =
    "Interpreter change detected - this module can only be loaded into one interpreter per process.";

PyObject* module_create(PyObject* import_spec, PyModuleDef*) {
    PyInterpreterState* interp = PyThreadState_Get()->interp;
    // Only the main interpreter: the binding library's shared state is set up once per process, and
    // a sub-interpreter that gets there first (or later) hangs in that set-up.
    if (interp != PyInterpreterState_Main()) {
        PyErr_SetString(PyExc_ImportError, kOneInterpreter);
        return nullptr;
    }
    const std::int64_t id = PyInterpreterState_GetID(interp);
    if (id == -1) return nullptr;
    if (g_interpreter_id == -1) {
        g_interpreter_id = id;
    } else if (g_interpreter_id != id) {
        PyErr_SetString(PyExc_ImportError, kOneInterpreter);
        return nullptr;
    }
    PyObject* name = PyObject_GetAttrString(import_spec, "name");
    if (!name) return nullptr;
    const char* requested = PyUnicode_AsUTF8(name);
    if (!requested) {
        Py_DECREF(name);
        return nullptr;
    }
    if (g_full_name != requested) {
        // The same file reached under another name (a bare name through a search-path entry that
        // points into the package): that import is the module of the full dotted name, whose
        // top level runs once.
        Py_DECREF(name);
        return PyImport_ImportModule(g_full_name.c_str());
    }
    PyObject* module = PyModule_NewObject(name);
    Py_DECREF(name);
    return module;
}

void check_interpreter_version() {
    const unsigned long running = Py_Version;
    const int major = static_cast<int>((running >> 24) & 0xff);
    const int minor = static_cast<int>((running >> 16) & 0xff);
    if (major == kBuiltMajor && minor == kBuiltMinor) return;
    const std::string msg = "module '" + g_full_name + "' was built for Python " + std::to_string(kBuiltMajor) + "." +
                            std::to_string(kBuiltMinor) + " but runs on Python " + std::to_string(major) + "." +
                            std::to_string(minor);
    warn(PyExc_RuntimeWarning, msg, 1);
}

int module_exec(PyObject* module) {
    if (g_initialised && module == g_module) {
        // Loaded again under another name: the import system has just given the module that
        // name's `__spec__`; it keeps its own.
        return g_spec ? PyObject_SetAttrString(module, "__spec__", g_spec) : 0;
    }
    if (g_initialised) {
        const std::string msg =
            "Module '" + g_full_name + "' has already been imported. Re-initialisation is not supported.";
        PyErr_SetString(PyExc_RuntimeError, msg.c_str());
        return -1;
    }
    g_initialised = true;
    try {
        py::detail::get_internals();
        check_interpreter_version();
        py::module_ m = py::reinterpret_borrow<py::module_>(module);
        g_spec = PyObject_GetAttrString(module, "__spec__");
        if (!g_spec) PyErr_Clear();
        // kept, so that the pointer compared above never names a freed object once the module has
        // left sys.modules
        g_module = Py_NewRef(module);
        bind_globals(m);
        g_body(m);
        return 0;
    } catch (py::error_already_set& e) {
        e.restore();
    } catch (...) {
        py::detail::try_translate_exceptions();
    }
    // A failed load leaves nothing behind, so a later import (say, after installing a missing
    // dependency) runs the module's top level from the start.
    g_initialised = false;
    Py_CLEAR(g_module);
    Py_CLEAR(g_spec);
    const std::string where = "init " + g_full_name;
    _PyTraceback_Add(where.c_str(), g_source.c_str(), 1);
    return -1;
}

}  // namespace

void import_serially(std::initializer_list<const char*> names) {
    py::tuple args(names.size());
    std::size_t i = 0;
    for (const char* name : names) args[i++] = py::str(name);
    py::module_::import("vornik_ts_libs._lazy").attr("import_serially")(*args);
}

PyObject* module_init(const char* full_name, ModuleBody body, const char* source) {
    if (g_body) return PyModuleDef_Init(&g_def);
    g_full_name = full_name;
    g_body = body;
    const char* slash = std::strrchr(source, '/');
    g_source = slash ? slash + 1 : source;
    g_slots[0] = {Py_mod_create, reinterpret_cast<void*>(module_create)};
    g_slots[1] = {Py_mod_exec, reinterpret_cast<void*>(module_exec)};
    g_slots[2] = {0, nullptr};
    g_def = PyModuleDef{PyModuleDef_HEAD_INIT, g_full_name.c_str(), nullptr, 0, nullptr, g_slots,
                        nullptr, nullptr, nullptr};
    return PyModuleDef_Init(&g_def);
}

void require_builtins(std::initializer_list<const char*> names) {
    for (const char* name : names) builtin(name);
}

py::object builtin(const char* name) {
    PyObject* builtins = PyEval_GetBuiltins();  // borrowed: the running frame's, else the interpreter's
    PyObject* value = builtins ? PyDict_GetItemString(builtins, name) : nullptr;  // borrowed
    if (!value) raise(PyExc_NameError, std::string("name '") + name + "' is not defined");
    return py::reinterpret_borrow<py::object>(value);
}

}  // namespace glue
