#include "script.hpp"

namespace glue {

void print(const std::string& text) { builtin("print")(py::str(text)); }

void print_obj(py::handle obj) { builtin("print")(obj); }

std::string percent(const char* fmt, py::handle args) {
    PyObject* out = PyUnicode_Format(py::str(fmt).ptr(), args.ptr());
    if (!out) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(out).cast<std::string>();
}

std::string str_of(py::handle obj) { return py::str(obj).cast<std::string>(); }

std::string special_kind(py::handle st_mode) {
    py::module_ stat = py::module_::import("stat");
    if (truthy(stat.attr("S_ISREG")(st_mode)) || truthy(stat.attr("S_ISDIR")(st_mode))) return "";
    if (truthy(stat.attr("S_ISCHR")(st_mode))) return "a character device";
    if (truthy(stat.attr("S_ISBLK")(st_mode))) return "a block device";
    if (truthy(stat.attr("S_ISFIFO")(st_mode))) return "a FIFO (named pipe)";
    if (truthy(stat.attr("S_ISSOCK")(st_mode))) return "a socket";
    return "a special file";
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

namespace {

py::object resolved(py::handle target) { return py::module_::import("os").attr("path").attr("realpath")(target); }

// os.stat(path) following links, or None when nothing is there (a dangling link included).
py::object stat_or_none(py::handle path) {
    try {
        return py::module_::import("os").attr("stat")(path);
    } catch (py::error_already_set& e) {
        if (e.matches(PyExc_FileNotFoundError) || e.matches(PyExc_NotADirectoryError)) return py::none();
        throw;
    }
}

// Of the type of `target`: a bytes path is joined to its folder, which is bytes too.
py::object hidden_name(py::handle target, const char* suffix) {
    py::module_ os = py::module_::import("os");
    py::object name = py::str(".{}.{}.{}").format(os.attr("fsdecode")(os.attr("path").attr("basename")(target)),
                                                  py::module_::import("uuid").attr("uuid4")().attr("hex"), suffix);
    return py::isinstance<py::bytes>(target) ? os.attr("fsencode")(name) : name;
}

// Inside a catch of `e`: the same OSError, naming `target` instead of the hidden file the failing call
// was given.
[[noreturn]] void raise_naming(py::error_already_set& e, py::handle target) {
    py::object error = py::reinterpret_borrow<py::object>(e.value());
    if (!e.matches(PyExc_OSError) || error.attr("errno").is_none()) throw;
    py::object renamed = py::type::of(error)(error.attr("errno"), error.attr("strerror"), target);
    // as `raise ... from None`: no cause, the hidden file's error not shown as the context (a None
    // stored as the cause is taken for an exception by the interpreter's own printer)
    PyException_SetCause(renamed.ptr(), nullptr);
    raise_obj(reinterpret_cast<PyObject*>(Py_TYPE(renamed.ptr())), renamed);
}

}  // namespace

ReplacingProblem replacing_problem(py::handle target) {
    py::module_ os = py::module_::import("os");
    py::object os_path = os.attr("path");
    const std::string shown = py::repr(target);
    // An empty path resolves to the working directory, which no file can replace.
    if ((py::isinstance<py::str>(target) || py::isinstance<py::bytes>(target)) && py::len(target) == 0)
        return {PyExc_ValueError, "is an empty path: " + shown + ". Give the path of a file."};
    // a trailing separator names a folder: resolving the path would drop it and write a file of the
    // folder's name
    const std::string text = py::str(os.attr("fsdecode")(target));
    if (!text.empty() && text.back() == '/')
        return {PyExc_IsADirectoryError, "ends in a '/', so it names a folder, not a file: " + shown +
                                             ". Give the path of a file."};
    py::object real = resolved(target);
    py::object st = stat_or_none(target);
    if (!st.is_none()) {
        if (truthy(py::module_::import("stat").attr("S_ISDIR")(st.attr("st_mode"))))
            return {PyExc_IsADirectoryError, "names a directory, not a file: " + shown + ". Give the path of a file."};
        const std::string kind = special_kind(st.attr("st_mode"));
        if (!kind.empty())
            return {PyExc_ValueError, "names " + kind + ", not a regular file: " + shown +
                                          ". Writing there would put a plain file in its place; give the path of a "
                                          "regular file or of one to create."};
        if (!truthy(os.attr("access")(target, os.attr("W_OK"), py::arg("effective_ids") = true)))
            return {PyExc_PermissionError, "names a file this process may not write: " + shown +
                                               ". Make it writable or choose another path."};
        for (int fd : {1, 2}) {
            py::object stream;
            try {
                stream = os.attr("fstat")(fd);
            } catch (py::error_already_set& e) {
                if (!e.matches(PyExc_OSError)) throw;
                continue;
            }
            if (equals(stream.attr("st_dev"), st.attr("st_dev")) && equals(stream.attr("st_ino"), st.attr("st_ino")))
                return {PyExc_ValueError, std::string("names the file this process's standard ") +
                                              (fd == 1 ? "output" : "error") + " goes to: " + shown + " (" +
                                              std::string(py::repr(real)) +
                                              "). Replacing it would lose what was written there; give another path."};
        }
    }
    py::object folder = os_path.attr("dirname")(real);
    if (!truthy(os_path.attr("isdir")(folder)))
        return {PyExc_FileNotFoundError, "names a file in a folder that does not exist: " + shown +
                                             ". Create the folder first or choose another path."};
    py::object probe = os_path.attr("join")(folder, hidden_name(real, "probe"));
    try {
        os.attr("close")(os.attr("open")(probe, os.attr("O_WRONLY") | os.attr("O_CREAT") | os.attr("O_EXCL"), 0600));
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_OSError)) throw;
        return {PyExc_PermissionError, "names a file in a folder where this process cannot create a file: " + shown +
                                           " (" + std::string(py::str(e.value())) + "). Choose another path."};
    }
    os.attr("remove")(probe);
    return {};
}

bool same_file(py::handle first, py::handle second) {
    py::module_ os = py::module_::import("os");
    auto is_path = [&](py::handle p) {
        return py::isinstance<py::str>(p) || py::isinstance<py::bytes>(p) || py::isinstance(p, os.attr("PathLike"));
    };
    if (!is_path(first) || !is_path(second)) return false;
    py::object os_path = os.attr("path");
    return truthy(os_path.attr("exists")(first)) && truthy(os_path.attr("exists")(second)) &&
           truthy(os_path.attr("samefile")(first, second));
}

namespace {

// Copies the finished hidden file `partial` into `target` in place (the file keeps its inode, so its
// owner and its other hard links), then removes `partial`.
void copy_in_place(py::handle partial, py::handle target) {
    py::module_ shutil = py::module_::import("shutil");
    py::object source = builtin("open")(partial, "rb");
    try {
        py::object destination;
        try {
            destination = builtin("open")(target, "r+b");
        } catch (py::error_already_set& e) {
            raise_naming(e, target);
        }
        try {
            destination.attr("truncate")(0);
            shutil.attr("copyfileobj")(source, destination);
            destination.attr("close")();
        } catch (py::error_already_set& e) {
            try {
                destination.attr("close")();
            } catch (py::error_already_set&) {
            }
            raise_naming(e, target);
        }
    } catch (...) {
        source.attr("close")();
        throw;
    }
    source.attr("close")();
    py::module_::import("os").attr("remove")(partial);
}

}  // namespace

void write_replacing(py::handle given, const char* mode, const std::function<void(py::handle)>& write) {
    py::module_ os = py::module_::import("os");
    py::object os_path = os.attr("path");
    // resolving the path would drop a trailing separator and put a file of the folder's name
    const std::string text = py::str(os.attr("fsdecode")(given));
    if (!text.empty() && text.back() == '/')
        raise(PyExc_IsADirectoryError, "Refusing to write " + std::string(py::repr(given)) +
                                           ": it ends in a '/', so it names a folder, not a file.");
    py::object target = resolved(given);
    py::object existing = stat_or_none(target);
    if (!existing.is_none()) {
        const std::string kind = special_kind(existing.attr("st_mode"));
        if (!kind.empty())
            raise(PyExc_ValueError, "Refusing to replace " + std::string(py::repr(given)) + ": it names " + kind +
                                        ", not a regular file.");
        // What open(target, "w") would refuse is refused: a replacement is no way around a file's mode.
        if (!truthy(os.attr("access")(target, os.attr("W_OK"), py::arg("effective_ids") = true)))
            raise_obj(PyExc_PermissionError, py::handle(PyExc_PermissionError)(
                                                 py::module_::import("errno").attr("EACCES"), "Permission denied", target));
    }
    py::object partial = os_path.attr("join")(os_path.attr("dirname")(target), hidden_name(target, "part"));
    // An existing file's permissions from the start: a 0600 file is never readable by others while
    // its replacement is written.
    py::object created_mode = existing.is_none() ? py::object(py::int_(0666))
                                                 : py::module_::import("stat").attr("S_IMODE")(existing.attr("st_mode"));
    py::object fd;
    try {
        fd = os.attr("open")(partial, os.attr("O_WRONLY") | os.attr("O_CREAT") | os.attr("O_EXCL"), created_mode);
    } catch (py::error_already_set& e) {
        raise_naming(e, target);
    }
    try {
        py::object file = os.attr("fdopen")(fd, mode);
        try {
            write(file);
        } catch (py::error_already_set& e) {
            try {
                file.attr("close")();
            } catch (py::error_already_set&) {
            }
            raise_naming(e, target);  // a full disk names the file the caller asked for
        } catch (...) {
            file.attr("close")();
            throw;
        }
        try {
            file.attr("close")();
        } catch (py::error_already_set& e) {
            raise_naming(e, target);
        }
        if (!existing.is_none()) {
            // A file with other hard links, or one whose owner the new file cannot take, is written in
            // place once its content is complete: renaming would part it from its links, or hand it to
            // this process's user.
            bool in_place = existing.attr("st_nlink").cast<long>() > 1;
            py::object fresh = os.attr("stat")(partial);
            if (!in_place && (!equals(fresh.attr("st_uid"), existing.attr("st_uid")) ||
                              !equals(fresh.attr("st_gid"), existing.attr("st_gid")))) {
                try {
                    os.attr("chown")(partial, existing.attr("st_uid"), existing.attr("st_gid"));
                } catch (py::error_already_set& e) {
                    if (!e.matches(PyExc_PermissionError)) throw;
                    in_place = true;
                }
            }
            if (in_place) {
                copy_in_place(partial, target);
                return;
            }
            os.attr("chmod")(partial, created_mode);  // the umask narrowed it; chown may have cleared set-id bits
        }
        try {
            os.attr("replace")(partial, target);
        } catch (py::error_already_set& e) {
            raise_naming(e, target);
        }
    } catch (...) {
        try {
            os.attr("remove")(partial);
        } catch (py::error_already_set&) {
        }
        throw;
    }
}

}  // namespace glue
