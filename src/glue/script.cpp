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

void write_replacing(py::handle target, const char* mode, bool keep_mode, const std::function<void(py::handle)>& write) {
    py::module_ os = py::module_::import("os");
    py::object os_path = os.attr("path");
    py::object name = py::str(".{}.{}.part").format(os_path.attr("basename")(target),
                                                    py::module_::import("uuid").attr("uuid4")().attr("hex"));
    py::object partial = os_path.attr("join")(os_path.attr("dirname")(target), name);
    py::object fd = os.attr("open")(partial, os.attr("O_WRONLY") | os.attr("O_CREAT") | os.attr("O_EXCL"), 0666);
    try {
        py::object file = os.attr("fdopen")(fd, mode);
        try {
            write(file);
        } catch (py::error_already_set&) {
            file.attr("close")();
            throw;
        }
        file.attr("close")();
        if (keep_mode && truthy(os_path.attr("exists")(target)))
            os.attr("chmod")(partial, py::module_::import("stat").attr("S_IMODE")(os.attr("stat")(target).attr("st_mode")));
        os.attr("replace")(partial, target);
    } catch (py::error_already_set&) {
        try {
            os.attr("remove")(partial);
        } catch (py::error_already_set&) {
        }
        throw;
    }
}

}  // namespace glue
