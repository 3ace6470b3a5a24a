// Shared between the files of the anomaly job runner module.
#pragma once

#include "glue.hpp"
#include "module_globals.hpp"
#include "statements.hpp"

#include <initializer_list>
#include <utility>

namespace vtl::mod::anomaly_job_runner {

namespace py = pybind11;
using glue::global;

// A new failure record {"error": text}.
py::dict failure(py::handle text);
// "{}".format(value)
py::str text_of(py::handle value);
// Prints the traceback of `e` to standard output, as traceback.print_exc(file=sys.stdout) does inside
// an `except` block.
void print_traceback(py::error_already_set& e);
// The member `name` of the enumeration class `enum_name`.
py::object member(const char* enum_name, const char* name);
// Position of `label` in `labels` (list.index: ValueError when absent).
py::object position(py::handle labels, py::handle label);
py::list positions(py::handle labels, py::handle wanted);
// The job's logger (named after the module).
py::object job_logger();

// Runners and the job (runners.cpp, job.cpp).
py::object run_deepresid(glue::Args& a);
py::object run_windowad(glue::Args& a);
py::object run_relationshipad(glue::Args& a);
py::object run_reconstructad(glue::Args& a);
py::object sklearn_str_repr(glue::Args& a);
py::object job_wrapper(glue::Args& a);
py::object job_file_entry(glue::Args& a);
py::object command_line(glue::Args& a);

}  // namespace vtl::mod::anomaly_job_runner
