// Python statements whose failures callers see with the interpreter's own types and texts.
#pragma once

#include "glue.hpp"

#include <type_traits>

namespace glue {

// How an unpacking that finds too few values words its ValueError: the running interpreter's
// "not enough values to unpack (expected 2, got 1)", or the older "need more than 1 value to
// unpack" that some modules' messages keep.
enum class TooFew { not_enough_values, need_more_than };

// `a, b, ... = obj` with `count` targets: the values, read as the interpreter reads them (the
// iterator is left at the first value past `count`), or ValueError "too many values to unpack
// (expected 2)" / the `too_few` wording.
std::vector<py::object> unpack(py::handle obj, std::size_t count, TooFew too_few = TooFew::not_enough_values);
// `first, second = obj`
std::pair<py::object, py::object> unpack_pair(py::handle obj, TooFew too_few = TooFew::not_enough_values);

// Reading the local `name` that no branch bound: UnboundLocalError
// "local variable 'name' referenced before assignment".
[[noreturn]] void raise_unbound_local(const char* name);

// `len(obj)` as a Python int.
py::object len_of(py::handle obj);

// Inside a catch block: the exception being handled, as the Python error its caller sees (a C++
// exception translated the way the function boundary translates it).
py::error_already_set current_error();

// The entered half of a `with` statement, driven by with_context below.
class ContextBlock {
public:
    // Looks __enter__ and __exit__ up on the type, as the statement does (TypeError in the
    // interpreter's words when one is missing), then calls __enter__.
    explicit ContextBlock(py::handle cm);
    const py::object& value() const { return value_; }
    // __exit__(None, None, None) after a block that completed.
    void exit_clean();
    // __exit__(type, value, traceback) for the error leaving the block; true when __exit__ suppresses
    // it. An error raised by __exit__ itself propagates with the block's error as its context.
    bool exit_with(py::error_already_set& error);

private:
    py::object exit_;
    py::object value_;
};

// `with cm as value: body(value)`. __exit__ runs on every way out of the body, a C++ exception
// included (it sees the Python error that exception becomes); the error then propagates unchanged,
// unless __exit__ returns true, when the block yields None. A body that returns nothing yields None.
template <typename Body>
py::object with_context(py::handle cm, Body&& body) {
    ContextBlock block(cm);
    py::object result;
    try {
        if constexpr (std::is_void_v<decltype(body(block.value()))>) {
            body(block.value());
            result = py::none();
        } else {
            result = body(block.value());
        }
    } catch (...) {
        py::error_already_set error = current_error();
        if (!block.exit_with(error)) throw;
        return py::none();
    }
    block.exit_clean();
    return result;
}

// `try: return body() / except Exception as error: return handler(error)`. KeyboardInterrupt,
// SystemExit and the other exceptions outside Exception pass through untouched, as they pass through
// Python's handler; a C++ exception reaches the handler as the Python error it becomes. Inside a
// plain `catch (...)`, rethrow_interrupts() gives the same pass-through.
template <typename Body, typename Handler>
auto except_exception(Body&& body, Handler&& handler) -> decltype(body()) {
    try {
        return body();
    } catch (...) {
        py::error_already_set error = current_error();
        if (!is_exception(error)) throw;
        return handler(error);
    }
}

}  // namespace glue
