#include "script.hpp"
#include "function.hpp"

namespace glue {

void print(const std::string& text) { builtin("print")(py::str(text)); }

void print_obj(py::handle obj) { builtin("print")(obj); }

std::string percent(const char* fmt, py::handle args) {
    PyObject* out = PyUnicode_Format(py::str(fmt).ptr(), args.ptr());
    if (!out) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(out).cast<std::string>();
}

std::string str_of(py::handle obj) { return py::str(obj).cast<std::string>(); }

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

}  // namespace glue
