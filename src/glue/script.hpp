// Helpers for module code that behaves like a Python script: printing, `%` formatting, files written
// through a replacement, command-line options.
#pragma once

#include "glue.hpp"
#include "statements.hpp"

#include <string>
#include <vector>

namespace glue {

// print(text) through the builtin, so redirected sys.stdout is honoured.
void print(const std::string& text);
// print(obj) of any object (its str()).
void print_obj(py::handle obj);
// fmt % args, formatted by the interpreter.
std::string percent(const char* fmt, py::handle args);
// str(obj)
std::string str_of(py::handle obj);
// The kind of a file that is neither a regular file nor a directory ("a FIFO (named pipe)", "a
// character device", ...), for a message; empty for those two. `st_mode` as os.stat gives it.
std::string special_kind(py::handle st_mode);

// Writes the file `target` through a hidden file beside it that `write(file)` fills (opened with
// `mode`, "w" or "wb") and that replaces the target only once it is closed, so a failed write never
// leaves a partial file under the target's name; on failure the hidden file is removed and the error
// propagates. Links are followed as open() follows them, so the file a link names is replaced, not the
// link. It is created as open() creates a file (0o666 before the umask); an existing target keeps its
// permissions and its owner. An existing target with other hard links, or whose owner this process
// cannot give the new file, is written in place once the hidden file is complete (a failure while
// copying it in then leaves the target part-written). A target that exists and is not a regular file
// (a device, a FIFO) is refused with ValueError: renaming over it would put a plain file in its place;
// one that open(target, "w") would refuse is refused with the same PermissionError. An OSError while
// writing (a full disk) names the target.
void write_replacing(py::handle target, const char* mode, const std::function<void(py::handle)>& write);

// Why write_replacing cannot put a file at `target`, found before the work whose result it is to take:
// an empty path, a directory, an existing file that is not a regular file, that this process may not
// write or that this process's standard output or error goes to, a folder that does not exist or where no file can be created (tried with a hidden
// file that is removed at once). `reason` reads after "The '<argument>' argument "; null `type` when
// the path is usable.
struct ReplacingProblem {
    PyObject* type = nullptr;
    std::string reason;
};
ReplacingProblem replacing_problem(py::handle target);

// Whether two paths (str, bytes or path-like; anything else is no path) name one existing file, also
// through links: an output given the name of an input would replace it.
bool same_file(py::handle first, py::handle second);

// One `parser.add_argument(short_flag, long_flag, dest=..., ...)` of a command line.
struct CliOption {
    const char* short_flag;
    const char* long_flag;
    const char* dest;
    bool required;
    py::object default_value;  // null handle: no default keyword
    const char* metavar;       // nullptr: the parser's own display
    const char* action;        // nullptr: the option takes a value
    std::string help;
};
// Adds the options to an argparse parser, in order.
void add_options(py::handle parser, const std::vector<CliOption>& options);

}  // namespace glue
