// vornik_ts_libs.deps.plimb.ml.causal_modeling.algorithms.strand: the STRAND causal learner (one
// recurrent network per node, whose input weights give the weighted causal graph) and the adapter
// that turns its training data into (node, feature) columns.
#include "glue.hpp"
#include "module_globals.hpp"
#include "class_def.hpp"
#include "statements.hpp"
#include "script.hpp"
#include "causal_graph.hpp"

#include <map>
#include <string>
#include <vector>

namespace vtl::mod::strand {

namespace py = pybind11;
using glue::global;

namespace {

// Python bindings for a causal learner that trains one recurrent network per node and reads the
// causal graph off the networks' input weights. Fit passes its data through the adapter, checks
// column layout and settings, trains the nodes one after another and stores dictionaries keyed by
// node name on the learner. The graph needs only the stored weights; prediction deviations run the
// networks that load_models rebuilds from files, which itself relies on the node list and device
// set by fit. The order of nodename_list ties it all together: node k owns the k-th block of
// feature columns and row k of the graph.
constexpr const char* kModuleName = "vornik_ts_libs.deps.plimb.ml.causal_modeling.algorithms.strand";

// Builds a new list on each call, so no two indexes share one list of level names.
py::list level_names() { return py::list(py::make_tuple("nodes", "features")); }

// `constructor` is the name of a pandas factory method, so one helper serves from_product,
// from_tuples and from_arrays and gives each result the same two level names.
py::object multi_index(const char* constructor, py::handle labels) {
    return global("pd").attr("MultiIndex").attr(constructor)(labels, py::arg("names") = level_names());
}

// ---------------------------------------------------------------------------------------------
// STRANDInputDatatypeAdapter

py::object frame_from(py::handle data, py::handle rows, py::handle columns) {
    // Rows are numbered 0 to rows-1, so the time order is simply the row order of the array.
    py::list index(glue::builtin("range")(rows));
    return global("pd").attr("DataFrame")(data, py::arg("index") = index, py::arg("columns") = columns);
}

// Each labels_kind has its own branch that turns `labels` into a two-level column index and
// returns at once. The branches are tried in order, and a kind that matches none of them falls
// through to the raise at the end.
py::object adapter_from_array(glue::Args& a) {
    py::handle data = a["data"], labels = a["labels"], kind = a["labels_kind"];
    // Unpacks the shape into exactly two values, so an array that is not 2-D is refused here. It
    // is a lambda because the branches call it at different points, which decides whether a label
    // error or a shape error is reported first.
    auto shape = [&data]() { return glue::unpack(data.attr("shape"), 2, glue::TooFew::need_more_than); };
    auto is_kind = [&kind](const char* text) { return glue::equals(kind, text); };

    // `labels` holds the node names and the feature names, and the features vary fastest. [["a",
    // "b"], ["x", "y", "z"]] needs 2 * 3 = 6 columns, labelled (a, x), (a, y), (a, z), (b, x), (b,
    // y), (b, z).
    if (is_kind("product")) {
        glue::check_assert(glue::equals(glue::len_of(labels), py::int_(2)));
        py::object n_nodes = glue::len_of(labels[py::int_(0)]);
        py::object n_features = glue::len_of(labels[py::int_(1)]);
        auto rc = shape();
        glue::check_assert(glue::equals(n_nodes * n_features, rc[1]));
        return frame_from(data, rc[0], multi_index("from_product", labels));
    }
    // `labels` holds one (node, feature) pair per column. The length of each pair is checked
    // before pandas sees the labels, and the number of pairs is compared with the column count
    // afterwards.
    if (is_kind("tuples")) {
        bool pairs = true;
        for (py::handle label : labels) {
            if (!glue::equals(glue::len_of(label), py::int_(2))) {
                pairs = false;
                break;
            }
        }
        glue::check_assert(pairs);
        py::object columns = multi_index("from_tuples", labels);
        auto rc = shape();
        glue::check_assert(glue::equals(glue::len_of(labels), rc[1]));
        return frame_from(data, rc[0], columns);
    }
    // `labels` holds two parallel lists, the node and the feature of each column: [["a", "a"],
    // ["x", "y"]] stands for (a, x), (a, y). This branch does not compare their length with the
    // array's width; that is left to the DataFrame constructor, which raises on a mismatch.
    if (is_kind("arrays")) {
        // The && stops at the first failure, so labels[0] and labels[1] are read only once there
        // are known to be two entries.
        glue::check_assert(glue::equals(glue::len_of(labels), py::int_(2)) &&
                           glue::equals(glue::len_of(labels[py::int_(0)]), glue::len_of(labels[py::int_(1)])));
        py::object columns = multi_index("from_arrays", labels);
        auto rc = shape();
        return frame_from(data, rc[0], columns);
    }
    // `labels` is a flat list of node names, one per column. Crossing it with the single name
    // "feature_1" keeps the order, so ["a", "b"] becomes (a, feature_1), (b, feature_1).
    if (is_kind("single_feature")) {
        auto rc = shape();
        glue::check_assert(glue::equals(glue::len_of(labels), rc[1]));
        py::list parts;
        parts.append(labels);
        parts.append(py::list(py::make_tuple("feature_1")));
        return frame_from(data, rc[0], multi_index("from_product", parts));
    }
    // `labels` holds the number of features of each node, and the names are made up from 1
    // upwards. For sizes [2, 2] the array needs 4 columns, which become (node_1, feature_1),
    // (node_1, feature_2), (node_2, feature_1), (node_2, feature_2).
    if (is_kind("sizes")) {
        auto rc = shape();
        py::object total = glue::builtin("sum")(labels);
        glue::check_assert(glue::equals(rc[1], total));
        py::list pairs;
        std::int64_t node = 0;
        for (py::handle size : labels) {
            // The counter moves on for a size of 0 as well: such a node yields no column but still
            // uses up its number, so [1, 0, 1] names node_1 and node_3.
            ++node;
            const std::int64_t n = glue::as_index(size);
            for (std::int64_t j = 1; j <= n; ++j)
                pairs.append(py::make_tuple("node_" + std::to_string(node), "feature_" + std::to_string(j)));
        }
        // Goes back through the Python class with the generated pairs, so the frame is built by
        // the "tuples" branch and its checks rather than by a second copy of them.
        return global("STRANDInputDatatypeAdapter").attr("from_array")(data, pairs, py::arg("labels_kind") = "tuples");
    }
    // Reached for an unknown kind, and also for None, which is what fit passes on when an array
    // comes without labels_kind.
    glue::raise_unbound_local("df");
}

// Works on a copy in both cases, so the caller's frame keeps its own columns. A frame with a
// two-level index only has its levels renamed; plain labels are crossed with "feature_1".
py::object adapter_from_dataframe(glue::Args& a) {
    py::handle data = a["data"];
    py::object columns = data.attr("columns");
    if (py::isinstance(columns, global("pd").attr("MultiIndex"))) {
        py::object copy = data.attr("copy")();
        // The names are set in place, which is why the copy is made first. Two names are given, so
        // pandas raises for an index with any other number of levels.
        copy.attr("columns").attr("set_names")(level_names(), py::arg("inplace") = true);
        return copy;
    }
    // The trip through numpy and tolist gives a plain Python list of labels, the form from_product
    // takes as one of its factors.
    py::object labels = global("np").attr("array")(columns).attr("tolist")();
    py::list parts;
    parts.append(labels);
    parts.append(py::list(py::make_tuple("feature_1")));
    py::object index = multi_index("from_product", parts);
    py::object copy = data.attr("copy")();
    copy.attr("columns") = index;
    return copy;
}

// A frame describes its own columns, so `labels` and `labels_kind` are dropped for it; an array
// needs both. Any other type, such as a list or a tensor, ends in the raise below.
py::object adapter_from_data(glue::Args& a) {
    py::handle data = a["data"];
    py::object adapter = global("STRANDInputDatatypeAdapter");
    if (py::isinstance(data, global("pd").attr("DataFrame"))) return adapter.attr("from_dataframe")(data);
    if (py::isinstance(data, global("np").attr("ndarray")))
        return adapter.attr("from_array")(data, a["labels"], a["labels_kind"]);
    glue::raise_unbound_local("df");
}

// ---------------------------------------------------------------------------------------------
// STRAND: settings and training

constexpr const char* kSettings[] = {"num_nodes", "num_features", "dim_stats", "A", "dim_iid_stats", "dim_rec_stats",
                                     "dim_final_stats", "dim_rec_stats_feedback", "mu1", "mu2", "batch_size",
                                     "block_size", "max_iters", "learning_rate", "learning_rate_gamma",
                                     "learning_rate_update_gap", "staggering_train_window", "stopping_threshold",
                                     "train_verbosity_level"};
// Each of these falls back to dim_stats when it is None, and each has to be a positive integer
// before training starts.
constexpr const char* kStatDims[] = {"dim_iid_stats", "dim_rec_stats", "dim_final_stats", "dim_rec_stats_feedback"};

// Stores the arguments without checking them; the value checks run in fit. Since settings are
// looked up and stored under the same name, an entry of kSettings must also be a parameter of
// __init__.
py::object strand_init(glue::Args& a) {
    py::handle self = a.self();
    for (const char* name : kSettings) self.attr(name) = a[name];
    // Every node's network reads all features of all nodes but predicts only its own: 3 nodes of 2
    // features give 6 input channels and 2 output channels.
    self.attr("n_inp_channels") = a["num_nodes"] * a["num_features"];
    self.attr("n_out_channels") = a["num_features"];
    // Must come after the loop over kSettings, which has just stored None for the dimensions not
    // given. From here on the attribute holds the resolved number: with dim_stats=20 and
    // dim_rec_stats=8, the other three become 20.
    for (const char* name : kStatDims) self.attr(name) = a[name].is_none() ? a["dim_stats"] : a[name];
    // None marks a learner without a node list; node_names turns it into the not-fitted error.
    self.attr("nodename_list") = py::none();
    return py::none();
}

// The channel counts that the constructor derives from num_nodes and num_features follow a change of
// either (a fit checks the data against them, and builds its networks with them).
py::object strand_set_params(glue::Args& a) {
    py::handle self = a.self();
    // The base class has to store the new values first, because the two products below are
    // computed from the attributes and not from the keyword arguments.
    glue::super(a).attr("set_params")(**a.varkw());
    self.attr("n_inp_channels") = self.attr("num_nodes") * self.attr("num_features");
    self.attr("n_out_channels") = self.attr("num_features");
    return glue::self_of(a);
}

// The eight positional arguments of a node network, in the order the network takes them.
py::object new_network(py::handle self, py::handle device) {
    // dim_rec_stats_feedback comes before dim_final_stats here, the other way round from __init__
    // and kStatDims. All four dimensions are plain integers, so swapping two of them would raise
    // no type error.
    return global("strandnet").attr("STRANDNet")(self.attr("n_inp_channels"), self.attr("n_out_channels"),
                                                  self.attr("dim_iid_stats"), self.attr("dim_rec_stats"),
                                                  self.attr("dim_rec_stats_feedback"), self.attr("dim_final_stats"),
                                                  self.attr("A"), device);
}

// Takes weight[:, :n_inp_channels], the columns of the layer that read the data, and leaves out
// those that follow. The clone matters on the CPU, where numpy() shares memory with its tensor:
// without it the returned array would be a view of the network's own weights.
py::object input_weights(py::handle network, py::handle n_inp_channels) {
    // PySlice_New returns a new reference, so it is stolen rather than borrowed, which would leak
    // it. A null result means that a Python error is already set.
    py::object columns = py::reinterpret_steal<py::object>(PySlice_New(nullptr, n_inp_channels.ptr(), nullptr));
    if (!columns) throw py::error_already_set();
    py::object w = network.attr("lin_xr2phi").attr("weight")[py::make_tuple(py::slice(py::none(), py::none(), py::none()), columns)];
    // numpy reads host memory only
    return w.attr("detach")().attr("clone")().attr("cpu")().attr("numpy")();
}

// A setting that counts something: an integer (not a bool) of at least `least`.
bool is_count(py::handle value, std::int64_t least) {
    // bool is turned away first because Python's True and False also count as integers. Going by
    // the index protocol instead of the exact int type lets numpy integers through.
    if (PyBool_Check(value.ptr()) || !PyIndex_Check(value.ptr())) return false;
    return glue::compare(value, py::int_(least), Py_GE);
}

// Uses the repr so that a message tells the string '5' from the number 5.
std::string given(py::handle value) { return glue::str_of(py::repr(value)); }

// The number of batches divides by batch_size: 0 keeps its division error, with what to give instead.
void check_batch_size(py::handle batch_size) {
    // The cases are sorted by type: positive integers pass, an integer 0 gets the division error,
    // and other numbers such as 50.0 are left to the division in fit. What remains, such as -5,
    // True or a string, is a ValueError.
    if (is_count(batch_size, 1)) return;
    const std::string accepted = "batch_size must be a positive integer (the number of time points in one batch). Got " +
                                 given(batch_size) + " instead.";
    // False lands here too, since it has an index and equals 0.
    if (PyIndex_Check(batch_size.ptr()) && glue::equals(batch_size, py::int_(0)))
        glue::raise(PyExc_ZeroDivisionError, "division by zero: " + accepted);
    if (PyNumber_Check(batch_size.ptr()) && !PyIndex_Check(batch_size.ptr())) return;  // a float batch size divides as before
    glue::raise(PyExc_ValueError, accepted);
}

// Runs before the first network is built, so a bad setting is reported by name instead of
// surfacing somewhere inside the training of a node.
void check_training_settings(py::handle self) {
    // the step schedule counts iterations modulo the gap: 0 fails inside it, a negative gap never decays
    py::object gap = self.attr("learning_rate_update_gap");
    // Unlike the counts below, the gap may be a fraction such as 2.5. NaN is refused as well,
    // because NaN > 0 is false.
    if (!PyNumber_Check(gap.ptr()) || PyBool_Check(gap.ptr()) || !glue::compare(gap, py::int_(0), Py_GT))
        glue::raise(PyExc_ValueError, "learning_rate_update_gap must be a positive number (the iterations between two "
                                      "learning-rate decays). Got " + given(gap) + " instead.");
    py::object max_iters = self.attr("max_iters");
    // 0 is accepted as a number of iterations, while the dimensions below start at 1.
    if (!is_count(max_iters, 0))
        glue::raise(PyExc_ValueError, "max_iters must be a non-negative integer (the number of training iterations per node). Got " +
                                          given(max_iters) + " instead.");
    // The message quotes dim_stats because a bad value often comes from there: dim_stats=0 sets
    // all four dimensions to 0, and the error then names dim_iid_stats, the first one checked.
    for (const char* name : kStatDims) {
        py::object dim = self.attr(name);
        if (is_count(dim, 1)) continue;
        glue::raise(PyExc_ValueError, std::string(name) + " must be a positive integer (the dimension of a statistics vector; "
                                          "it takes dim_stats=" + given(self.attr("dim_stats")) + " when not given). Got " +
                                          given(dim) + " instead.");
    }
}

// NaN or infinity in the training data would turn every network, and so the graph, into NaN.
void check_finite_data(py::handle values, py::handle labels) {
    // `values` must be laid out as time points by channels, as in the frame and not transposed as
    // for training: axis 0 is collapsed to find bad columns and axis 1 to find bad rows.
    py::module_ np = global("np");
    const std::string kind = py::str(values.attr("dtype").attr("kind"));
    // the networks train in real numbers: a complex value would lose its imaginary part unseen
    if (kind == "c") glue::raise(PyExc_ValueError, "Complex data not supported: STRAND trains on real values only.");
    // Integers and booleans cannot hold NaN or infinity, so only floating-point data go on to the
    // scan.
    if (kind != "f") return;
    py::object finite = np.attr("isfinite")(values);
    if (glue::truthy(finite.attr("all")())) return;
    // A column is bad when at least one of its values is not finite, and flatnonzero gives the
    // positions that are looked up in `labels` for the message.
    py::object bad_columns = np.attr("flatnonzero")(np.attr("logical_not")(finite.attr("all")(py::arg("axis") = 0)));
    py::list names;
    for (py::handle c : bad_columns) names.append(labels[c]);
    // Counts rows, not values. With NaN at (row 0, column 1), (row 0, column 2) and (row 3, column
    // 1) the message reports 2 rows and two column labels.
    const auto rows = glue::as_index(np.attr("count_nonzero")(np.attr("logical_not")(finite.attr("all")(py::arg("axis") = 1))));
    glue::raise(PyExc_ValueError, "The data hold NaN or infinite values in " + std::to_string(rows) + " row(s) of the column(s) " +
                                      given(names) + ": STRAND trains on finite values only. Fill or drop those rows first.");
}

// First settles the columns (one block per node, the same features in each), then compares them
// with the sizes the learner was built with, then checks settings and values, and only then
// trains. Later methods find a node's columns by arithmetic on its position, so the layout checks
// must not be loosened on their own.
py::object strand_fit(glue::Args& a) {
    py::object self = glue::self_of(a);
    py::object frame = global("STRANDInputDatatypeAdapter").attr("from_data")(a["data"], a["labels"], a["labels_kind"]);

    py::list labels = frame.attr("columns").attr("tolist")();
    py::list nodename_list;
    py::object current = py::none();
    std::size_t runs = 0;
    // Counts the runs of equal neighbouring node names and collects the distinct names in order of
    // first appearance. Columns a, a, b, b give 2 runs for 2 nodes and pass; a, b, a gives 3 runs
    // for 2 nodes and is refused.
    for (py::handle label : labels) {
        auto pair = glue::unpack(label, 2, glue::TooFew::need_more_than);
        if (glue::compare(pair[0], current, Py_NE)) {
            current = pair[0];
            ++runs;
        }
        if (!nodename_list.contains(pair[0])) nodename_list.append(pair[0]);
    }
    glue::check_assert(runs == py::len(nodename_list),
                       "The columns of each node must stand side by side. Got " + std::to_string(py::len(nodename_list)) +
                           " nodes in " + std::to_string(runs) + " runs of columns: " + glue::str_of(py::repr(labels)) + ".");

    // Gathers the feature names of each node in column order, so that the lists can be compared as
    // a whole.
    py::dict features;
    for (py::handle node : nodename_list) features[node] = py::list();
    for (py::handle label : labels) {
        auto pair = glue::unpack(label, 2, glue::TooFew::need_more_than);
        features[pair[0]].attr("append")(pair[1]);
    }
    py::set distinct;
    // Lists cannot go into a set, so each is turned into a tuple. One distinct tuple means the
    // same features in the same order: (x, y) and (y, x) count as two.
    for (py::handle node : nodename_list) distinct.add(py::tuple(features[node]));
    // Data without columns give an empty set and are refused here too, so nodename_list[0] exists
    // when the feature count is read further down.
    if (py::len(distinct) != 1) {
        std::string per_node;
        for (py::handle node : nodename_list)
            per_node += (per_node.empty() ? "" : ", ") + glue::str_of(py::repr(node)) + ": " + glue::str_of(py::repr(py::tuple(features[node])));
        glue::check_assert(false, "Every node must have the same features in the same order. Got " +
                                      (per_node.empty() ? std::string("no columns") : per_node) + ".");
    }

    self.attr("nodename_list") = nodename_list;
    py::object torch = global("torch");
    py::object values = glue::frame_values(frame);
    // A frame may hand out a read-only view of its values, which torch would wrap with a warning
    // (the training never writes to them), or a view torch cannot wrap at all (the caller's array
    // reversed, or of the other byte order); only then is a copy taken, in native order.
    bool backwards = false;
    for (py::handle stride : values.attr("strides")) backwards = backwards || glue::as_index(stride) < 0;
    if (!glue::truthy(values.attr("flags").attr("writeable")) || backwards ||
        !glue::truthy(values.attr("dtype").attr("isnative")))
        values = values.attr("astype")(values.attr("dtype").attr("newbyteorder")("="));
    // from_numpy shares memory with `values`, and T only swaps the axes of the view. Training
    // therefore sees channels by time points, which is why the number of time points is read from
    // shape[1].
    py::object train_data = torch.attr("from_numpy")(values).attr("T");

    py::object learning_rate = self.attr("learning_rate"), gamma = self.attr("learning_rate_gamma"),
               update_gap = self.attr("learning_rate_update_gap"), staggering = self.attr("staggering_train_window"),
               stopping = self.attr("stopping_threshold"), verbosity = self.attr("train_verbosity_level"),
               batch_size = self.attr("batch_size"), block_size = self.attr("block_size"),
               max_iters = self.attr("max_iters"), mu1 = self.attr("mu1"), mu2 = self.attr("mu2");
    const bool cuda = glue::truthy(torch.attr("cuda").attr("is_available")());
    py::object device = torch.attr("device")(cuda ? "cuda" : "cpu");

    py::int_ n_nodes(py::len(nodename_list));
    py::object n_features = glue::len_of(features[nodename_list[0]]);
    const std::string shape_message =
        "The data hold " + glue::str_of(n_nodes) + " node(s) of " + glue::str_of(n_features) + " feature(s), " +
        glue::str_of(n_nodes * n_features) + " input channels, but the learner was built with num_nodes=" +
        glue::str_of(py::repr(self.attr("num_nodes"))) + " and num_features=" + glue::str_of(py::repr(self.attr("num_features"))) +
        " (n_inp_channels " + glue::str_of(py::repr(self.attr("n_inp_channels"))) + "). Build STRAND(" + glue::str_of(n_nodes) +
        ", " + glue::str_of(n_features) + ") for these data.";
    // Compares the total channel count of the data with the one stored on the learner. The message
    // is shared with the next check, since either failure has the same remedy.
    glue::check_assert(glue::equals(self.attr("n_inp_channels"), n_nodes * n_features), shape_message);
    // The product alone does not settle the shape. Data of 3 nodes with 2 features and a learner
    // built as STRAND(2, 3) both have 6 input channels; only the feature counts, 2 against 3, tell
    // them apart.
    glue::check_assert(glue::equals(self.attr("n_out_channels"), n_features), shape_message);

    // Has to come before the division two lines down, which would otherwise raise its own error
    // without naming the setting.
    check_batch_size(batch_size);
    py::object n_times = train_data.attr("shape")[py::int_(1)];
    // A true division cut down to an integer, so only whole batches count: 120 time points with
    // batch_size 50 give 2.4 and thus 2 batches, and 40 time points give 0.
    py::object num_batches = py::int_(n_times / batch_size);
    check_training_settings(self);
    check_finite_data(values, labels);

    py::dict weight_dict, loss_pairs_dict, model_state_dict_dict, hidden_state_dict;
    py::object n_inp = self.attr("n_inp_channels");
    // The index of the node being trained. Together with n_out_channels it tells the training
    // which block of channels belongs to this node.
    std::size_t position = 0;
    for (py::handle node : nodename_list) {
        // Each node starts from a network of its own, so nothing learnt for one node carries over
        // to the next.
        py::object network = new_network(self, device).attr("to")(device);
        py::object result = global("strandnet").attr("train_STRANDNet")(
            network, train_data, device, num_batches, batch_size, block_size, position, self.attr("n_out_channels"),
            max_iters, mu1, mu2, learning_rate, gamma, update_gap, staggering, stopping, verbosity);
        auto trained = glue::unpack(result, 2, glue::TooFew::need_more_than);
        py::object weights = input_weights(trained[0], n_inp);
        // Finite data can still diverge, for instance with a learning rate that is too high. The
        // check sits inside the loop so that the first bad node ends the fit, before time is spent
        // on the rest.
        if (!glue::truthy(global("np").attr("isfinite")(weights).attr("all")())) {
            glue::raise(PyExc_ValueError, "The training of node " + given(node) + " diverged: its input weights are NaN or "
                                          "infinite. Lower learning_rate (got " + given(learning_rate) + ") or scale the data.");
        }
        weight_dict[node] = weights;
        loss_pairs_dict[node] = trained[1];
        // state_dict refers to the network's own tensors instead of copying them. That works
        // because the next pass builds a new network rather than training this one further.
        model_state_dict_dict[node] = trained[0].attr("state_dict")();
        // The state the network carries from row to row, copied as it stands after training. It is
        // saved beside the weights and is the starting point of the "model" mode of the prediction
        // deviations.
        hidden_state_dict[node] = trained[0].attr("u_t_prev").attr("clone")();
        ++position;
    }
    // These five are stored only after the loop, so an error while training any node leaves them
    // as they were before the call.
    self.attr("device") = device;
    self.attr("weight_dict") = weight_dict;
    self.attr("loss_pairs_dict") = loss_pairs_dict;
    self.attr("model_state_dict_dict") = model_state_dict_dict;
    self.attr("hidden_state_dict") = hidden_state_dict;
    return self;
}

// ---------------------------------------------------------------------------------------------
// STRAND: saved models, prediction deviations, weighted graph

// The node's model file inside `directory`. Node names come from data column labels, so a name that
// could lead the path out of the directory (one with a separator) is refused; behind the "model_"
// prefix a ".." is only text.
py::object model_path(py::handle directory, py::handle node) {
    py::object os = global("os");
    // Formatting happens in Python, so a label of any type can name a file: the node 3 gives
    // model_3.pickle.
    py::str file_name = py::str("model_{}.pickle").attr("format")(node);
    const std::string text = file_name;
    // "/" is listed in its own right because Windows accepts it beside its own separator; where
    // os.sep is "/" too, it is merely tested twice. A node named a/b would give model_a/b.pickle,
    // a file in a subdirectory, and is refused.
    std::vector<std::string> separators{"/", py::str(os.attr("sep"))};
    // altsep is None on systems that know only one separator, and a None must not go into the list
    // of strings.
    py::object altsep = os.attr("path").attr("altsep");
    if (!altsep.is_none()) separators.push_back(py::str(altsep));
    bool unsafe = false;
    for (const std::string& sep : separators) unsafe = unsafe || text.find(sep) != std::string::npos;
    if (unsafe) {
        glue::raise(PyExc_ValueError, "The node name " + std::string(py::str(py::repr(node))) +
                                          " cannot name a model file: it holds a path separator. "
                                          "Rename the column labels of the data before fitting.");
    }
    return os.attr("path").attr("join")(directory, file_name);
}

// Returns a new list in fit order, which the callers index by position. It also acts as their
// fitted check: without a node list it raises before they do any work.
py::list node_names(py::handle self) {
    py::object names = self.attr("nodename_list");
    if (names.is_none()) glue::raise_not_fitted(self, global("STRANDNotFittedError"));
    py::list out;
    for (py::handle node : names) out.append(node);
    return out;
}

// The model files of `nodes`, one per node. Labels of different types can print alike (1 and "1"),
// and two nodes sharing a file would end up sharing one network after loading, so that is refused.
std::vector<py::object> model_paths(py::handle directory, const py::list& nodes) {
    std::vector<py::object> paths;
    // Maps each file name to the first node that claimed it, so that the error can name both
    // nodes.
    std::map<std::string, py::object> owners;
    for (py::handle node : nodes) {
        paths.push_back(model_path(directory, node));
        const std::string file = py::str(py::str("model_{}.pickle").attr("format")(node));
        // emplace leaves an existing entry alone and reports fresh as false, so at->second is then
        // the earlier node and `node` the later one.
        auto [at, fresh] = owners.emplace(file, glue::borrow(node));
        if (!fresh) {
            glue::raise(PyExc_ValueError, "The node names " + std::string(py::str(py::repr(at->second))) + " and " +
                                              std::string(py::str(py::repr(node))) + " both name the model file " + file +
                                              ", so one node's model would replace the other's. Give the nodes labels "
                                              "whose text differs before fitting.");
        }
    }
    return paths;
}

py::object strand_save_models(glue::Args& a) {
    py::handle self = a.self();
    py::handle directory = a["trained_model_dir"];
    py::object os = global("os");
    // Comes before the directory is touched, so a learner that was never fitted raises without
    // creating one.
    py::list nodes = node_names(self);
    if (!glue::truthy(os.attr("path").attr("exists")(directory))) os.attr("makedirs")(directory);
    // All paths are worked out before the first file is written, so a refused node name does not
    // leave a partial set of model files.
    std::vector<py::object> paths = model_paths(directory, nodes);
    py::object states = self.attr("model_state_dict_dict"), hidden = self.attr("hidden_state_dict");
    for (std::size_t i = 0; i < paths.size(); ++i) {
        py::dict content;
        // The two keys of this dictionary are the file format: load_models reads the same names
        // back.
        content["state_dict"] = states[nodes[i]];
        content["hidden_state"] = hidden[nodes[i]];
        global("torch").attr("save")(content, paths[i]);
    }
    return py::none();
}

// Works on a learner that has been fitted, since the node list and the device come from its
// attributes. The file names are rebuilt from the node list, so files of other nodes in the
// directory are ignored.
py::object strand_load_models(glue::Args& a) {
    py::handle self = a.self();
    py::handle directory = a["trained_model_dir"];
    py::object torch = global("torch");
    py::dict networks, hidden_states;
    py::list nodes = node_names(self);
    std::vector<py::object> paths = model_paths(directory, nodes);
    for (std::size_t i = 0; i < paths.size(); ++i) {
        py::object node = nodes[i];
        const py::object& path = paths[i];
        py::object device = self.attr("device");
        // The network is built with the learner's current settings, and load_state_dict then
        // refuses weights of other shapes. The dimensions must therefore match those used when the
        // files were saved.
        py::object network = new_network(self, device);
        // Plain tensors only: a model file is never unpickled as arbitrary objects.
        py::object saved = torch.attr("load")(path, py::arg("map_location") = device, py::arg("weights_only") = true);
        network.attr("load_state_dict")(saved[py::str("state_dict")]);
        network.attr("eval")();
        networks[node] = network;
        // The saved state goes into the dictionary and is not assigned to the network here; the
        // "model" mode copies it in and the "zero" mode takes its shape.
        hidden_states[node] = saved[py::str("hidden_state")];
    }
    // Both attributes are replaced only after every file has loaded, so a missing or unreadable
    // file leaves the networks loaded earlier in place.
    self.attr("model_dict") = networks;
    self.attr("hidden_state_dict") = hidden_states;
    return py::none();
}

// numpy() refuses a tensor that tracks gradients or lives on the GPU, hence detach and cpu first.
py::object as_host_array(py::handle tensor) { return tensor.attr("detach")().attr("cpu")().attr("numpy")(); }

// The networks carry their state from row to row and from call to call: one NaN or infinity would
// turn every later deviation of the "keep" mode into NaN, on clean rows too, until the models are
// loaded again. Such rows are refused before any network moves.
void refuse_non_finite_test_data(py::handle test_data) {
    py::object torch = global("torch");
    py::object finite = torch.attr("isfinite")(test_data);
    if (glue::truthy(finite.attr("all")())) return;
    std::string where;
    // Rows and columns can be told apart only in a 2-D tensor; for any other shape the error goes
    // out without a location.
    if (glue::as_index(finite.attr("dim")()) == 2) {
        py::object bad = finite.attr("logical_not")();
        // any over dim 1 marks a row once however many bad values it holds, so the sum counts
        // rows. The columns, found over dim 0, are given as positions because a tensor carries no
        // labels.
        const auto rows = glue::as_index(bad.attr("any")(py::arg("dim") = 1).attr("sum")());
        py::object columns = torch.attr("nonzero")(bad.attr("any")(py::arg("dim") = 0)).attr("flatten")().attr("tolist")();
        where = " in " + std::to_string(rows) + " row(s) of the column(s) " + std::string(py::str(columns));
    }
    glue::raise(PyExc_ValueError, "The test data hold NaN or infinite values" + where +
                                      ": the networks carry their state from row to row, so every later deviation "
                                      "would be NaN. Fill or drop those rows first.");
}

// Feeds row i to the network of each active node and compares the output with that node's part of
// row i+1. The result has one number per transition, the mean distance over the active nodes.
py::object strand_compute_prediction_deviations(glue::Args& a) {
    py::handle self = a.self();
    // The constructor does not create model_dict, so its absence shows that load_models has not
    // run on this learner.
    if (!py::hasattr(self, "model_dict")) {
        glue::raise(PyExc_AttributeError,
                    "No node models are loaded: prediction deviations are computed by the networks that load_models "
                    "rebuilds. After fit, call save_models(directory) and then load_models(directory).");
    }
    py::handle concurrent_lists = a["concurrent_lists"], hidden_state = a["hidden_state"];
    py::object torch = global("torch"), np = global("np");
    py::object test_data = glue::borrow(a["test_data"]);
    // rows of a numpy array are fed to the networks as tensors of the same values
    if (!glue::truthy(torch.attr("is_tensor")(test_data))) test_data = torch.attr("as_tensor")(test_data);
    refuse_non_finite_test_data(test_data);
    py::list nodes = node_names(self);
    // Maps a node name to its position, so the active lists may name nodes in any order or leave
    // some out. An unknown name raises a KeyError at the lookup.
    py::dict positions;
    for (std::size_t k = 0; k < nodes.size(); ++k) positions[nodes[k]] = py::int_(k);
    const auto n_out = glue::as_index(self.attr("n_out_channels"));
    const auto n_times = glue::as_index(test_data.attr("shape")[py::int_(0)]);
    py::object model_dict = self.attr("model_dict"), hidden_dict = self.attr("hidden_state_dict");
    const bool model_mode = glue::equals(hidden_state, "model");
    // Only "model" and "zero" are recognised; any other value of hidden_state behaves like "keep"
    // and leaves the network's state alone.
    const bool zero_mode = !model_mode && glue::equals(hidden_state, "zero");

    py::list deviations;
    // Without gradient tracking the hidden states carried from step to step hold no autograd history.
    glue::with_context(torch.attr("no_grad")(), [&](py::handle) {
        // n rows have n-1 transitions: 5 rows give 5-1 = 4 deviations, and a single row or none
        // gives an empty list.
        for (std::int64_t i = 0; i + 1 < n_times; ++i) {
            // Entry i of concurrent_lists names the nodes active in transition i, so it needs at
            // least one entry per transition. Without it every node takes part in every step.
            py::object active = concurrent_lists.is_none() ? py::object(nodes) : py::object(concurrent_lists[py::int_(i)]);
            py::object row = test_data[py::int_(i)];
            py::object next_row = test_data[py::int_(i + 1)];
            py::list step;
            // A node missing from this step is not run at all, so in "keep" mode its state does
            // not move on with this row.
            for (py::handle node : active) {
                const auto k = glue::as_index(positions[node]);
                // Cuts the node's own features out of the next row: with 3 features per node, the
                // node at position 1 owns entries 3, 4 and 5. The test columns must therefore
                // stand in the order used by fit.
                py::object actual = as_host_array(next_row[py::slice(k * n_out, (k + 1) * n_out, 1)]);
                py::object network = model_dict[node];
                py::object stored = hidden_dict[node];
                // The clone gives the network a state of its own, so a forward pass that writes to
                // it cannot alter the stored one, from which every later prediction starts again.
                if (model_mode) network.attr("u_t_prev") = stored.attr("clone")();
                else if (zero_mode) network.attr("u_t_prev") = torch.attr("zeros_like")(stored);
                network.attr("eval")();
                py::object predicted = network.attr("forward")(row).attr("detach")().attr("clone")();
                predicted = as_host_array(predicted).attr("flatten")();
                // The Euclidean distance between the two vectors: actual (3, 4) against predicted
                // (0, 0) gives 5.
                step.append(np.attr("linalg").attr("norm")(actual - predicted));
            }
            // Averages over the nodes run in this step, not over all nodes. An empty active list
            // makes numpy return NaN for the step.
            deviations.append(np.attr("mean")(step));
        }
    });
    return deviations;
}

// Row i of the result comes from the weights of node i's own network, with one number for each
// node whose columns it reads. It needs only what fit stored, so no model files have to be loaded.
py::object strand_compute_weighted_graph(glue::Args& a) {
    py::handle self = a.self();
    py::list nodes = node_names(self);
    const std::size_t n = nodes.size();
    const std::int64_t channels = glue::as_index(self.attr("n_out_channels"));
    // A negative channel count is clamped to 0 before the conversion, since as an unsigned size it
    // would turn into a huge number.
    const auto width = static_cast<std::size_t>(std::max<std::int64_t>(channels, 0));
    const std::size_t row_width = glue::checked_size("n_out_channels", channels, n);  // n blocks of `width` columns
    py::object weights = self.attr("weight_dict");
    // Stored row by row and filled with zeros, so entry (i, j) sits at i * n + j.
    std::vector<double> graph(n * n);
    for (std::size_t i = 0; i < n; ++i) {
        glue::F64Array w = glue::as_f64(weights[nodes[i]]);
        // W[in] has one row per recurrent statistic of the node's network; the graph needs only its
        // column blocks, one per input node.
        const bool columns_fit = w.ndim() == 2 && static_cast<std::size_t>(w.shape(1)) == row_width;
        glue::check_assert(columns_fit, "Node:" + std::string(py::str(nodes[i])) + ", expected weight matrix shape: " +
                                            std::to_string(width) + " x " + std::to_string(row_width));
        // Should check_assert return in spite of a mismatch, the row stays at zero instead of
        // blocks being read from a matrix of the wrong shape.
        if (!columns_fit) continue;
        // Writes n numbers into row i, one for each block of `width` columns. For 2 nodes of 2
        // features, a weight matrix with the single row (3, 4, 0, 0) gives 5 for node 0 and 0 for
        // node 1.
        vtl::causal_graph::block_frobenius_norms(w.data(), static_cast<std::size_t>(w.shape(0)), row_width, n, width,
                                                 graph.data() + i * n);
    }
    py::object out = glue::make_f64({static_cast<py::ssize_t>(n), static_cast<py::ssize_t>(n)}, graph.data());
    // One common factor for the whole matrix, so entries stay comparable between rows: a largest
    // entry of 10 turns a 5 into 0.5. If all weights are zero, the division is 0/0 and numpy
    // yields NaN.
    return out / global("np").attr("max")(out);
}

}  // namespace

}  // namespace vtl::mod::strand

VTL_MODULE(strand, vtl::mod::strand::kModuleName, m) {
    using namespace vtl::mod::strand;
    glue::import_serially({"numpy", "pandas", "torch"});
    // The functions above fetch these modules by name, as in global("np") or global("strandnet"),
    // so an attribute renamed here would fail only when one of them is called.
    m.attr("np") = py::module_::import("numpy");
    m.attr("pd") = py::module_::import("pandas");
    m.attr("os") = py::module_::import("os");
    m.attr("torch") = py::module_::import("torch");
    py::module_::import("vornik_ts_libs.deps.plimb");
    m.attr("vornik_ts_libs") = py::module_::import("vornik_ts_libs");
    glue::import_names(m, "vornik_ts_libs.deps.plimb.multi_time_series", {"multi_time_series"});
    glue::import_names(m, "vornik_ts_libs.deps.plimb.time_series", {"time_series"});
    glue::import_names(m, "vornik_ts_libs.deps.plimb.ml.causal_modeling.algorithms.datamodel", {"tes"});
    glue::import_names(m, "vornik_ts_libs.deps.plimb.ml.causal_modeling.algorithms.estimators", {"CausalityEstimator"});
    py::object base = m.attr("CausalityEstimator");
    py::object strandnet = py::module_::import("vornik_ts_libs.deps.plimb.ml.causal_modeling.models.strandnet");
    m.attr("strandnet") = strandnet;
    // Fit and load_models reach the network class and the training function through the strandnet
    // module, not through these two names. Rebinding the names in this module therefore does not
    // change what they use.
    m.attr("STRANDNet") = strandnet.attr("STRANDNet");
    m.attr("train_STRANDNet") = strandnet.attr("train_STRANDNet");

    // from_dataframe is declared without self: from_data calls it on the class itself, where the
    // first argument is the frame.
    glue::define_class(
        m, "STRANDInputDatatypeAdapter",
        py::make_tuple(glue::builtin("object")),
        "Turns STRAND training data into a frame of (node, feature) columns.\n\n"
        "A frame whose columns are already (node, feature) pairs keeps them; plain column labels become\n"
        "nodes of one feature \"feature_1\". An array needs a label description: `labels_kind` one of\n"
        "\"product\", \"tuples\", \"arrays\", \"single_feature\" or \"sizes\".",
        {
            glue::staticmethod("from_array", {"data", "labels", "labels_kind"}, adapter_from_array,
                               "A frame of (node, feature) columns from a 2-D array and its label description."),
            glue::method("from_dataframe", {"data", {"labels", py::none()}, {"labels_kind", py::none()}}, adapter_from_dataframe,
                         "A copy of the frame with (node, feature) columns; `labels` and `labels_kind` are ignored."),
            glue::staticmethod("from_data", {"data", "labels", "labels_kind"}, adapter_from_data,
                               "A frame of (node, feature) columns from a frame or an array."),
        });

    // Methods that need fit raised TypeError on the missing node list before; callers catching that
    // still catch this.
    glue::define_class(m, "STRANDNotFittedError",
                       py::make_tuple(py::module_::import("sklearn.exceptions").attr("NotFittedError"),
                                      glue::builtin("TypeError")),
                       "Raised by STRAND methods that need fit, when fit has not run.", {});

    py::list default_a;  // one list, shared by every learner built without A
    for (double w : {0.0, 0.01, 0.05, 0.1, 0.99}) default_a.append(w);

    // Every name in kSettings must appear among the __init__ parameters below, because the
    // constructor looks each one up; a new setting has to be added in both places. The None
    // defaults of the four dimensions are what makes them follow dim_stats.
    glue::define_class(
        m, "STRAND",
        py::make_tuple(base),
        "Weighted causal graph of a multivariate series of event vectors, learnt by one recurrent network per node.\n\n"
        "The network of node i predicts node i's next event vector x_i(t+1) from all nodes' current vectors x(t):\n"
        "a feedback vector r(t) from the previous summary u(t-1); recurrent statistics phi(t) from x(t) (weights\n"
        "W[in]) and r(t); multi-scale summaries u(t), one per time scale, mixed with phi(t) by the weights in `A`;\n"
        "nonlinear causal features o(t) from u(t); the prediction from o(t). Node j Granger-causes node i as far\n"
        "as W[in] of node i reads node j's columns, which the group penalty `mu2` drives to zero otherwise.\n\n"
        "Parameters\n----------\n"
        "num_nodes, num_features : int\n    Number of nodes and of numbers in one node's event vector.\n"
        "dim_stats : int\n    Dimension of every statistics vector not given its own.\n"
        "A : list of float\n    Mixing weights of the time scales.\n"
        "dim_iid_stats, dim_rec_stats, dim_final_stats, dim_rec_stats_feedback : int or None\n"
        "    Dimensions of phi, of the summaries, of o and of r.\n"
        "mu1, mu2 : float\n    Strengths of the L1 penalty on all weights but W[in] and of the group penalty on W[in].\n"
        "batch_size, block_size, max_iters : int\n    Time points per batch, per training window, and iterations.\n"
        "learning_rate, learning_rate_gamma, learning_rate_update_gap : float, float, int\n"
        "    Adam learning rate and its step decay.\n"
        "staggering_train_window : int\n    0 trains on the start of each batch, else on a random window in it.\n"
        "stopping_threshold : float\n    A node stops after 10 successive iterations with a smaller loss.\n"
        "train_verbosity_level : int\n    0 prints nothing.\n\n"
        "Attributes set by fit\n---------------------\n"
        "nodename_list, device, weight_dict (node -> W[in] as an array), loss_pairs_dict (node -> losses per\n"
        "iteration), model_state_dict_dict, hidden_state_dict.",
        {
            glue::method("__init__",
                         {"self", "num_nodes", "num_features", {"dim_stats", py::int_(20)}, {"A", default_a},
                          {"dim_iid_stats", py::none()}, {"dim_rec_stats", py::none()}, {"dim_final_stats", py::none()},
                          {"dim_rec_stats_feedback", py::none()}, {"mu1", py::float_(0.0)}, {"mu2", py::float_(0.0)},
                          {"batch_size", py::int_(50)}, {"block_size", py::int_(20)}, {"max_iters", py::int_(1000)},
                          {"learning_rate", py::float_(0.001)}, {"learning_rate_gamma", py::float_(0.99)},
                          {"learning_rate_update_gap", py::int_(4)}, {"staggering_train_window", py::int_(1)},
                          {"stopping_threshold", py::float_(1e-05)}, {"train_verbosity_level", py::int_(0)}},
                         strand_init),
            glue::method("set_params", {"self", glue::var_kwargs("params")}, strand_set_params,
                         "Set parameters by name and return the learner; n_inp_channels and n_out_channels follow\n"
                         "num_nodes and num_features."),
            glue::method("fit", {"self", "data", {"labels", py::none()}, {"labels_kind", py::none()}}, strand_fit,
                         "Trains one network per node.\n\n"
                         "Parameters\n----------\n"
                         "data : pandas.DataFrame or numpy.ndarray\n    One row per time point; for an array, `labels` and\n"
                         "    `labels_kind` say which node and feature each column holds.\n\n"
                         "Returns\n-------\nself"),
            glue::method("save_models", {"self", "trained_model_dir"}, strand_save_models,
                         "Writes each node's network state and hidden state to model_<node>.pickle in the directory."),
            glue::method("load_models", {"self", "trained_model_dir"}, strand_load_models,
                         "Rebuilds the node networks from a directory written by save_models (sets model_dict)."),
            glue::method("compute_prediction_deviations",
                         {"self", "test_data", {"concurrent_lists", py::none()}, {"hidden_state", py::str("keep")}},
                         strand_compute_prediction_deviations,
                         "Per transition of `test_data` rows, the mean over the active nodes of the distance between the\n"
                         "predicted and the actual next event vector.\n\n"
                         "`hidden_state`: \"keep\" continues each network from its last state, \"model\" starts every\n"
                         "prediction from the trained hidden state, \"zero\" from zeros."),
            glue::method("compute_weighted_graph", {"self"}, strand_compute_weighted_graph,
                         "Node-by-node influence matrix (row: effect, column: cause), scaled so its largest entry is 1."),
            // the last of the attributes that fit stores once every node is trained
            glue::fitted_when_set({"hidden_state_dict"}),
        });
}
