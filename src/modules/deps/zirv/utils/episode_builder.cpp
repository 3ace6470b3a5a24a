// vornik_ts_libs.deps.zirv.utils.episode_builder: long sensor readings grouped into an episode table.
#include "glue.hpp"
#include "module_globals.hpp"

namespace vtl::mod::episode_builder {

namespace py = pybind11;
using glue::global;

namespace {


constexpr const char* kDoc =
    "Convert a data frame of sensor readings into a table with one row per episode.\n\n"
    "Parameters\n----------\n"
    "input_df : pandas.DataFrame\n    The data frame to be converted.\n"
    "episode_id : str (required)\n    Column name holding the distinct id of each episode.\n"
    "sensor_columns : list of str (required)\n    Column names of the sensor variables.\n"
    "time_column : str (required)\n    Column name of the time column or of the time-sequence column.\n"
    "episode_data_type : int, default 0\n"
    "    Type of the \"episode_data\" column: 0 a pandas DataFrame, 1 a dict. Use 1 (dict) when the table\n"
    "    is used for root-cause analysis through a deployed scoring service.\n\n"
    "Returns\n-------\npandas.DataFrame\n    The episode id column and \"episode_data\", sorted by episode id.\n";

// Groups the rows by id, cuts each group down to the wanted columns, and puts each result into one
// cell of a new table. The input frame itself is not changed.
py::object generate_episode_data(glue::Args& a) {
    py::handle input_df = a["input_df"], episode_id = a["episode_id"], data_type = a["episode_data_type"];
    // the table holds the episodes under that name: the ids would be written over
    if (glue::equals(episode_id, "episode_data"))
        glue::raise(PyExc_ValueError, "The episode id column is named 'episode_data', the name of the table's column "
                                      "of episodes, which would replace the ids. Rename the id column and try again.");
    // Appended to together, so ids[i] is always the id of episodes[i]. The table built below
    // depends on this pairing.
    py::list ids, episodes;
    py::object sensors = a["sensor_columns"].is_none() ? py::object(py::list()) : glue::borrow(a["sensor_columns"]);
    py::object columns = sensors;
    if (!a["time_column"].is_none()) {
        py::list head;
        head.append(a["time_column"]);
        // The time column goes first: "t" with ["a", "b"] gives ["t", "a", "b"]. The addition
        // makes a new list, so the caller's is left alone, and it requires sensor_columns to be a
        // list, not a tuple.
        columns = py::object(head) + sensors;
    }
    // An unused category of a categorical id is no episode: pandas 2 would group it as an empty one
    for (py::handle item : input_df.attr("groupby")(episode_id, py::arg("observed") = true)) {
        // Each item is an (id, sub-frame) pair. By default groupby drops rows whose id is missing,
        // so they appear in no episode.
        py::tuple pair = glue::borrow<py::tuple>(item);
        ids.append(pair[0]);
        py::object readings = pair[1][columns];
        if (glue::equals(data_type, py::int_(1))) {
            // The default layout is column, then row label, then value, as in {"t": {7: 0.5}}. The
            // labels are those of the input frame and do not restart at 0 for each episode.
            readings = readings.attr("to_dict")();
        } else if (!glue::equals(data_type, py::int_(0))) {
            glue::raise(PyExc_Exception, "`episode_data_type` value is invalid. Provide value of either 0 or 1.");
        }
        episodes.append(readings);
    }
    py::object pd = global("pd");
    // A list of scalar ids gives one column labelled 0, which is renamed next. The new label goes
    // in as a one-element list because pandas does not accept a bare string for the columns.
    py::object table = pd.attr("DataFrame")(ids);
    py::list label;
    label.append(episode_id);
    table.attr("columns") = label;
    // filled cell by cell: a list of frames handed to pandas whole would be read as a 3-D block
    py::object cells = py::module_::import("numpy").attr("empty")(py::len(episodes), py::arg("dtype") = "object");
    for (std::size_t i = 0; i < py::len(episodes); ++i) cells[py::int_(i)] = episodes[i];
    // A NumPy array carries no index, so cells are matched to ids by position.
    table["episode_data"] = cells;
    // Sorting moves ids and episodes together, and resetting the index numbers the rows from 0
    // again.
    return table.attr("sort_values")(py::arg("by") = episode_id, py::arg("ascending") = true).attr("reset_index")(py::arg("drop") = true);
}

}  // namespace

}  // namespace vtl::mod::episode_builder

VTL_MODULE(episode_builder, "vornik_ts_libs.deps.zirv.utils.episode_builder", m) {
    using namespace vtl::mod::episode_builder;
    glue::import_serially({"pandas"});
    // Has to be bound on the module, because generate_episode_data() looks up pd there on each
    // call.
    m.attr("pd") = py::module_::import("pandas");
    glue::def(m, "generate_episode_data",
              {"input_df", {"episode_id", py::none()}, {"sensor_columns", py::none()}, {"time_column", py::none()},
               {"episode_data_type", py::int_(0)}},
              generate_episode_data, kDoc);
}
