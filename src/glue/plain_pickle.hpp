// Reading pickle files that may hold plain data only: builtin containers and scalars, numpy arrays
// and scalars of plain element types, and the few classes a caller admits.
#pragma once

#include "glue.hpp"

#include <string>
#include <utility>
#include <vector>

namespace glue {

// (module, name) of a global that a restricted unpickler admits.
using PickleGlobal = std::pair<std::string, std::string>;

// The globals of plain Python data: builtin containers and scalars, collections' containers and
// copyreg's object rebuilder. None of them allocates by a size read from the file.
std::vector<PickleGlobal> data_pickle_globals();

// pickle.load(file) for a file that may hold plain data only; `what` names the file in messages
// ("the embedding-database cache file 'x.pkl'").
//
// Besides the `allowed` globals it admits numpy arrays and numpy scalars, rebuilt only through
// numpy's own reconstruction path and only after their parts were checked: element types of
// plain numbers, booleans and fixed-width strings, or the object type whose elements are loaded
// under the same rules (no fields, sub-arrays, void or date types, no dtype state other than the
// one numpy writes for such a type), and payloads whose size agrees with the shape. numpy's array
// constructor itself is never called, so no memory is allocated by a size the file names.
// Anything else raises pickle.UnpicklingError naming the file; file-system errors propagate.
py::object restricted_pickle_load(py::handle file, const std::vector<PickleGlobal>& allowed, const std::string& what);

// restricted_pickle_load of the file at `path` (str, bytes or path-like), which must be a regular
// file: a FIFO, a device or a socket is refused with ValueError before anything is read (a FIFO
// without waiting for a writer). File-system errors propagate as open() raises them.
py::object load_plain_data_file(py::handle path, const std::vector<PickleGlobal>& allowed, const std::string& what);

}  // namespace glue
