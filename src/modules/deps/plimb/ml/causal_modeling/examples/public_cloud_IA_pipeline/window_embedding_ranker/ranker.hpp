// Shared declarations of the alert-window embedding search module.
#pragma once

#include "glue.hpp"
#include "function_object.hpp"
#include "module_globals.hpp"
#include "script.hpp"
#include "statements.hpp"

#include <string>

namespace vtl::mod::window_embedding_ranker {

namespace py = pybind11;
using glue::global;

constexpr const char* kModule =
    "vornik_ts_libs.deps.plimb.ml.causal_modeling.examples.public_cloud_IA_pipeline.window_embedding_ranker";
constexpr const char* kKernels =
    "vornik_ts_libs.deps.plimb.ml.causal_modeling.examples.public_cloud_IA_pipeline._window_kernels";
constexpr const char* kAllPartition = "__ALL__";
constexpr std::size_t kMinPartitionSize = 5;  // smaller partitions hold too few windows to rank

bool is_verbose(py::handle self);
// Prints the line when the ranker is verbose.
void say(py::handle self, const std::string& line);
// obj[start:stop] with Python objects (None for an open end).
py::object slice_of(py::handle obj, py::handle start, py::handle stop);
// sorted(items, key=lambda a: a[timefield]["epoch_time"])
py::list sort_by_time(py::handle items, py::handle timefield);
// arr[..., :n]
py::object leading_columns(py::handle arr, py::handle n);
// `with open(path, mode) as f: return body(f)`
py::object with_file(py::handle path, const char* mode, const std::function<py::object(py::handle)>& body);
// No NaN or infinity in a numeric array (integer and boolean arrays always pass).
bool all_finite(py::handle arr);

// Construction, database and cache file.
py::object ranker_init(glue::Args& a);
py::object filter_argdict(glue::Args& a);
py::object load_alerts(glue::Args& a);
py::object setup_query_constraints(glue::Args& a);
py::object init_database(glue::Args& a);
py::object filter_stack_embed_alerts(glue::Args& a);
py::object get_embeddings(glue::Args& a);
py::object get_oh_encodings(glue::Args& a);
py::object get_static_embeddings(glue::Args& a);
py::object dump_emb_db(glue::Args& a);
py::object load_emb_db(glue::Args& a);

// Window location, distance and the searches.
py::object find_window_from_scratch(glue::Args& a);
py::object mmd_v2(glue::Args& a);
py::object search(glue::Args& a);
py::object search_drop_each(glue::Args& a);

// The database-builder command line.
py::object command_line(glue::Args& a);

}  // namespace vtl::mod::window_embedding_ranker
