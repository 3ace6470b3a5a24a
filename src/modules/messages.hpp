// The message catalogue (`vornik_ts_libs.utils.messages`): texts by message identifier, read through
// the module global `Messages`. Shared by the modules below this folder that report catalogue texts.
#pragma once

#include "glue.hpp"
#include "module_globals.hpp"

namespace vtl::mod {

namespace py = pybind11;

// Messages.get_message(*args, message_id=message_id), with `Messages` read from the globals.
inline py::object catalogue_text(const char* message_id, py::tuple args = py::tuple()) {
    return glue::global("Messages").attr("get_message")(*args, py::arg("message_id") = message_id);
}

// Raises `type` (each module decides which identifiers are which error) with the catalogue text of
// `message_id`.
[[noreturn]] inline void raise_message(PyObject* type, const char* message_id, py::tuple args = py::tuple()) {
    glue::raise_obj(type, catalogue_text(message_id, std::move(args)));
}

}  // namespace vtl::mod
