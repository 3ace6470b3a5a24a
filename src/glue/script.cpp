#include "script.hpp"
#include "function.hpp"

#include <set>

namespace glue {

void print(const std::string& text) { py::module_::import("builtins").attr("print")(py::str(text)); }

void print_obj(py::handle obj) { py::module_::import("builtins").attr("print")(obj); }

std::string percent(const char* fmt, py::handle args) {
    PyObject* out = PyUnicode_Format(py::str(fmt).ptr(), args.ptr());
    if (!out) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(out).cast<std::string>();
}

std::string str_of(py::handle obj) { return py::str(obj).cast<std::string>(); }

py::object from_import(const char* module, const char* name) {
    py::module_ mod = py::module_::import(module);
    if (py::hasattr(mod, name)) return mod.attr(name);
    std::string where = py::hasattr(mod, "__file__") ? " (" + str_of(mod.attr("__file__")) + ")" : " (unknown location)";
    raise(PyExc_ImportError, std::string("cannot import name '") + name + "' from '" + module + "'" + where);
}

py::object make_callable(const char* name, const std::string& module, Params params, Body body) {
    return make_function(new_table(name, name, module, std::move(params), std::move(body), ""));
}

void add_options(py::handle parser, const std::vector<CliOption>& options) {
    for (const CliOption& o : options) {
        py::dict kw;
        kw["dest"] = o.dest;
        if (o.required) kw["required"] = true;
        if (o.default_value) kw["default"] = o.default_value;
        if (o.metavar) kw["metavar"] = o.metavar;
        if (o.action) kw["action"] = o.action;
        kw["help"] = o.help;
        parser.attr("add_argument")(o.short_flag, o.long_flag, **kw);
    }
}

std::vector<PickleGlobal> data_pickle_globals() {
    std::vector<PickleGlobal> out;
    for (const char* name : {"dict", "list", "set", "frozenset", "tuple", "str", "bytes", "bytearray", "int", "float",
                             "complex", "bool", "slice", "range"})
        out.emplace_back("builtins", name);
    for (const char* name : {"OrderedDict", "defaultdict", "deque", "Counter"}) out.emplace_back("collections", name);
    out.emplace_back("copyreg", "_reconstructor");
    out.emplace_back("numpy", "ndarray");
    out.emplace_back("numpy", "dtype");
    for (const char* core : {"numpy.core", "numpy._core"}) {
        const std::string multiarray = std::string(core) + ".multiarray";
        out.emplace_back(multiarray, "_reconstruct");
        out.emplace_back(multiarray, "scalar");
        out.emplace_back(std::string(core) + ".numeric", "_frombuffer");
    }
    // dtype classes such as numpy.dtypes.Float64DType appear in numpy 2 pickles of dtypes
    for (const char* name : {"Float64DType", "Float32DType", "Int64DType", "Int32DType", "BoolDType", "ObjectDType",
                             "StrDType", "BytesDType", "UInt8DType", "Int8DType", "Int16DType", "UInt16DType",
                             "UInt32DType", "UInt64DType", "Float16DType", "Complex64DType", "Complex128DType"})
        out.emplace_back("numpy.dtypes", name);
    return out;
}

py::object restricted_pickle_load(py::handle file, const std::vector<PickleGlobal>& allowed) {
    py::module_ pickle = py::module_::import("pickle");
    auto admitted = std::make_shared<std::set<PickleGlobal>>(allowed.begin(), allowed.end());
    py::object find_class = make_callable(
        "find_class", "pickle", {"self", "module", "name"}, [admitted](Args& a) -> py::object {
            const std::string module = str_of(a["module"]);
            const std::string name = str_of(a["name"]);
            if (!admitted->count({module, name})) {
                raise_obj(py::module_::import("pickle").attr("UnpicklingError").ptr(),
                          py::str("global '" + module + "." + name +
                                  "' is not allowed in this file: it may hold only plain data"));
            }
            py::object base = py::module_::import("pickle").attr("Unpickler");
            return base.attr("find_class")(a.self(), a["module"], a["name"]);
        });
    py::dict ns;
    ns["find_class"] = find_class;
    py::object cls = py::module_::import("builtins").attr("type")("RestrictedUnpickler",
                                                                  py::make_tuple(pickle.attr("Unpickler")), ns);
    return cls(file).attr("load")();
}

}  // namespace glue
