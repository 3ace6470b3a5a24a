// vornik_ts_libs.deps.plimb.ml.causal_modeling.algorithms.CSEL: the CSEL causal learner (two-phase
// conditional-independence parent selection, one target variable at a time), its graph exports and
// the adapter that prepares its input frame.
#include "glue.hpp"
#include "module_globals.hpp"
#include "class_def.hpp"
#include "statements.hpp"

#include <string>
#include <vector>

namespace vtl::mod::CSEL {

namespace py = pybind11;
using glue::global;

namespace {

// Learns a causal graph over the columns of a numeric frame. The adapter turns a frame, a time
// series or an array into such a frame; csel_fit then runs two selection phases for each column,
// cuts the p-values at beta and stores the result on the estimator as the matrix A_pred. The
// exports read only this stored state, so fit has to come before them. Rows of A_pred are effects
// and columns are causes, and the graph exports turn each marked entry into an edge from cause to
// effect.
constexpr const char* kModuleName = "vornik_ts_libs.deps.plimb.ml.causal_modeling.algorithms.CSEL";

// Goes through the class bound in the module, so from_data and from_timeseries reach the other
// converters as Python static methods.
py::object adapter() { return global("CSELInputDatatypeAdapter"); }

// ---------------------------------------------------------------------------------------------
// CSELInputDatatypeAdapter

py::object adapter_from_dataframe(glue::Args& a) {
    py::handle data = a["data"], ts_column = a["ts_column"];
    // With no column to drop, the caller's own frame comes back, not a copy. Otherwise pop, which
    // changes a frame in place, has to run on a copy to leave the caller's data alone; a label
    // that is not in the frame raises KeyError.
    if (ts_column.is_none()) return glue::borrow(data);
    py::object copy = data.attr("copy")();
    copy.attr("pop")(ts_column);
    return copy;
}

// Once the series has become a frame, dropping the column follows the same path as for any frame.
// A direct call with ts_column None keeps the time-stamp column, since the default name is filled
// in only by from_data.
py::object adapter_from_timeseries(glue::Args& a) {
    py::object frame = a["data"].attr("to_df")();
    return adapter().attr("from_dataframe")(frame, py::arg("ts_column") = a["ts_column"]);
}

// The resulting frame is numbered from 0 after the deletion. For example, an array of 100 rows and
// 4 columns with ts_column 0 becomes a 100 by 3 frame labelled 0, 1, 2, so the array's column 3 is
// now called 2.
py::object adapter_from_array(glue::Args& a) {
    py::handle ts_column = a["ts_column"];
    py::object np = global("np");
    py::object values = np.attr("copy")(a["data"]);
    if (!ts_column.is_none()) {
        // For an array the time-stamp column is a position, not a label; a negative one counts
        // from the last column.
        py::object position = glue::builtin("int")(ts_column);
        values = np.attr("delete")(values, position, py::arg("axis") = 1);
    }
    return global("pd").attr("DataFrame")(values);
}

// The class is reached by attributes from the root package, which works only once the submodules
// on the way are loaded. The module initialiser imports plimb and binds the root package for this.
py::object timeseries_type() {
    return global("vornik_ts_libs").attr("deps").attr("plimb").attr("data_structures").attr("time_series").attr("TimeSeries").attr("TimeSeries");
}

py::object adapter_from_data(glue::Args& a) {
    py::handle data = a["data"];
    py::object ts_column = glue::borrow(a["ts_column"]);
    // isinstance also accepts subclasses, and the first matching branch decides.
    if (py::isinstance(data, global("pd").attr("DataFrame"))) return adapter().attr("from_dataframe")(data, ts_column);
    if (py::isinstance(data, timeseries_type())) {
        // Only this branch fills in a default; a frame or an array given without ts_column keeps
        // all its columns.
        if (ts_column.is_none()) ts_column = py::str("timestamp");
        return adapter().attr("from_timeseries")(data, ts_column);
    }
    if (py::isinstance(data, global("np").attr("ndarray"))) return adapter().attr("from_array")(data, ts_column);
    glue::raise(PyExc_UnboundLocalError,
                "The 'data' argument must be a pandas DataFrame, a plimb TimeSeries or a numpy array. Got " +
                    std::string(py::str(py::type::handle_of(data).attr("__name__"))) + " instead.");
}

// ---------------------------------------------------------------------------------------------
// CSEL

py::object csel_init(glue::Args& a) {
    glue::super(a).attr("__init__")();
    return py::none();
}

// Merges `source[key]` into `target[name]` (dict.update).
void merge(py::handle target, const char* name, py::handle source, const char* key) {
    // Adds one target's results to those gathered so far. If a key occurs again, the later value
    // replaces the earlier one.
    target[py::str(name)].attr("update")(source[py::str(key)]);
}

// The conversion's own error names a value, not where it stands; a time-stamp column left in the
// frame is the usual cause, and the adapter is what removes it.
[[noreturn]] void raise_non_numeric_columns(py::handle data, py::error_already_set& error) {
    // Each column is converted on its own to find out which ones fail, work that is done only
    // after the conversion of the whole frame has already failed.
    py::list failing;
    for (py::handle label : data.attr("columns")) {
        try {
            // as objects, the form a frame of mixed columns hands out (time stamps as Timestamp objects)
            data[label].attr("to_numpy")(py::arg("dtype") = "object").attr("astype")(glue::builtin("float"));
        } catch (py::error_already_set& e) {
            // Only conversion failures are collected; an error of another kind, such as an
            // interrupt, leaves at once.
            if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_TypeError)) throw;
            failing.append(label);
        }
    }
    // If each column converts when taken alone, there is no column to blame and the error of the
    // whole frame is raised unchanged.
    if (py::len(failing) == 0) throw error;
    const std::string first = py::repr(failing[0]);
    // The exception keeps the kind of the original failure, so callers that catch ValueError or
    // TypeError continue to work. The message lists all failing columns but suggests only the
    // first as ts_column.
    glue::raise(error.matches(PyExc_ValueError) ? PyExc_ValueError : PyExc_TypeError,
                "CSEL reads numeric columns only, and the column(s) " + std::string(py::repr(failing)) +
                    " cannot be converted to float (" + std::string(py::str(error.value())) +
                    "). A column of time stamps is dropped by CSELInputDatatypeAdapter.from_data(data, ts_column=" +
                    first + ") before fit.");
}

// Runs phase 1 and phase 2 for one column after another, collects their results by target, then
// builds the adjacency matrix in a second pass. Nothing is stored on self until both passes have
// finished. Returns self, so calls can be chained.
py::object csel_fit(glue::Args& a) {
    py::object self = glue::self_of(a);
    py::handle data = a["data"];
    // The labels are kept only for the exports and messages. Selection works with positions 0 to n
    // - 1, so repeated labels do not disturb the fit and are refused only when a graph is drawn.
    py::object vars = data.attr("columns");
    py::object dataset;
    try {
        dataset = glue::frame_values(data).attr("astype")(glue::builtin("float"));
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_TypeError)) throw;
        raise_non_numeric_columns(data, e);
    }
    py::object n_vars = dataset.attr("shape")[py::int_(1)];
    // Iterating the array yields numpy integers, which hash and compare like Python integers and
    // therefore work as dictionary keys in the phase results.
    py::object targets = global("np").attr("arange")(n_vars);

    py::dict phase1;
    phase1["CPC"] = py::dict();
    phase1["minassocs"] = py::dict();
    py::dict phase2;
    phase2["trimmed_CPC"] = py::dict();
    phase2["pvalues"] = py::dict();

    py::handle tau_max = a["tau_max"];
    // Phase 2 of one target reads the phase 1 of its candidate parents: the selectors of this fit
    // share each variable's phase 1, and the next fit starts afresh.
    py::object work = py::module_::import("vornik_ts_libs.deps.plimb.ml.causal_modeling.algorithms.csel_utils")
                          .attr("SelectorWork")();
    py::object csel;
    for (py::handle target : targets) {
        py::list selected;
        selected.append(target);
        // A new selector is made for each target and given that single position in
        // selected_variables, while dataset and work are common to all of them.
        csel = global("cselBase")(py::arg("dataset") = dataset, py::arg("cond_ind_test") = a["cond_ind_test"],
                                  py::arg("K") = a["K"], py::arg("verbosity") = a["verbosity"],
                                  py::arg("phase1_alpha") = a["phase1_alpha"], py::arg("selected_variables") = selected,
                                  py::arg("selected_parents") = py::none(), py::arg("seed") = a["seed"],
                                  py::arg("shared") = work);
        // The threshold is read back from the selector, so phase 1 uses the value that the
        // selector holds after construction.
        py::object first = csel.attr("run_phase1")(csel.attr("phase1_alpha"), py::arg("tau_max") = tau_max);
        merge(phase1, "CPC", first, "parents");
        merge(phase1, "minassocs", first, "minassocs");
        // Phase 2 is not handed the result of phase 1, so it has to run after it and on the same
        // selector.
        py::object second = csel.attr("run_phase2")(py::arg("tau_max") = tau_max);
        merge(phase2, "trimmed_CPC", second, "parents");
        merge(phase2, "pvalues", second, "pvalues");
    }

    const auto n = glue::as_index(n_vars);
    // Starting from zeros means that no edge exists until a parent passes the cut below.
    py::object a_pred = global("np").attr("zeros")(py::make_tuple(n, n), py::arg("dtype") = glue::builtin("int"));
    // beta is not passed to the selectors. Changing it alters which entries of A_pred are set,
    // while the stored phase results still hold the parents and p-values from before the cut.
    py::handle beta = a["beta"];
    py::object parents_of = phase2["trimmed_CPC"], pvalues_of = phase2["pvalues"];
    for (py::handle target : targets) {
        py::object pvalues = pvalues_of[target];
        py::list kept;
        for (py::handle parent : parents_of[target]) {
            // The comparison includes equality, so a p-value of exactly 0.05 passes the default
            // beta. A p-value of nan compares false and its parent is left out.
            if (glue::compare(pvalues[parent], beta, Py_LE)) kept.append(parent);
        }
        // Sets several columns of one row at once. With three columns, target 2 and parents 0 and
        // 1 with p-values 0.01 and 0.2, a beta of 0.05 keeps only 0, and row 2 becomes 1, 0, 0. An
        // empty list selects nothing and leaves the row at zero.
        a_pred[py::make_tuple(target, kept)] = py::int_(1);
    }
    // set once every selector has run, so that a fit that fails keeps the previous fit whole
    self.attr("vars") = vars;
    self.attr("targets") = targets;
    self.attr("csel_parcorr_phase1_results") = phase1;
    self.attr("csel_parcorr_phase2_results") = phase2;
    // After the loop the variable holds the selector of the last column, so that is the only one
    // kept on the estimator.
    if (csel) self.attr("csel") = csel;  // a frame without columns runs no selector
    self.attr("A_pred") = a_pred;
    return self;
}

py::object csel_get_weighted_causes(glue::Args&) { return py::none(); }

py::object csel_as_adjmatrix(glue::Args& a) {
    glue::require_fitted(a.self(), {"A_pred"});
    return a.self().attr("A_pred");
}

// Calls `add_edge(cause position, effect position)` for every marked entry, effect-major.
template <typename AddEdge>
void for_each_edge(py::handle self, AddEdge add_edge) {
    py::object targets = self.attr("targets"), a_pred = self.attr("A_pred");
    py::object one = py::int_(1);
    // Looks at all n by n entries, including the diagonal, so a variable marked as its own parent
    // gets an edge to itself.
    for (py::handle t : targets) {
        for (py::handle p : targets) {
            // The index is effect then cause, but the callback takes cause then effect: a 1 at
            // A_pred[2, 0] calls add_edge(0, 2).
            if (glue::equals(a_pred[py::make_tuple(t, p)], one)) add_edge(p, t);
        }
    }
}

// A graph names its nodes: two columns of one name would be drawn as one node, an edge between them
// as a loop on it. `names` holds each column's node name, in column order.
void refuse_shared_names(py::handle vars, const py::list& names, const char* how) {
    // Maps each name to the position where it first occurred, so the error can point to both
    // columns.
    py::dict first;
    for (std::size_t i = 0; i < py::len(names); ++i) {
        py::handle name = names[i];
        // Names are compared by Python equality and hash, so the labels 1 and 1.0 count as the
        // same name, just as they would be one node in networkx.
        if (first.contains(name)) {
            py::object earlier = first[name];
            // The message shows the original labels from vars next to the positions, because names
            // may hold only their text form, in which the two look alike.
            glue::raise(PyExc_ValueError,
                        "The columns at positions " + std::string(py::str(earlier)) + " and " + std::to_string(i) +
                            " (labels " + std::string(py::repr(vars[earlier])) + " and " +
                            std::string(py::repr(vars[py::int_(i)])) + ") " + how +
                            ": the graph would draw them as one node. Give every column a label of its own and fit again.");
        }
        first[name] = py::int_(i);
    }
}

py::object csel_as_networkx(glue::Args& a) {
    py::handle self = a.self();
    glue::require_fitted(self, {"A_pred"});
    py::object graph = global("nx").attr("DiGraph")();
    py::object vars = self.attr("vars");
    // The check runs before any node is added, so a clash raises an error instead of returning a
    // graph with merged columns.
    refuse_shared_names(vars, py::list(vars), "share one label");
    // Adding all columns first keeps those without any edge in the graph and puts the nodes in
    // column order.
    graph.attr("add_nodes_from")(vars);
    py::object add_edge = graph.attr("add_edge");
    // Positions are turned into labels only here, since for_each_edge works with the positions
    // stored in targets.
    for_each_edge(self, [&](py::handle cause, py::handle effect) { add_edge(vars[cause], vars[effect]); });
    return graph;
}

py::object csel_as_graphviz(glue::Args& a) {
    py::handle self = a.self();
    glue::require_fitted(self, {"A_pred"});
    py::object dot = global("Digraph")();
    // graphviz names nodes by text only (the columns of a frame made from an array are numbered); a
    // label of the form <...> would otherwise be read as markup naming another node, and a backslash as
    // an escape (a final one opens the closing quote and the drawing no longer reads)
    py::object as_plain_text = py::module_::import("graphviz").attr("escape");
    py::object add_node = dot.attr("node");
    // When body is already a list, py::list refers to that same list and makes no copy, so
    // statements appended below become part of the drawing.
    py::list body = dot.attr("body");
    // The package reads an edge end "a:b" as port b of node a and has no way to name a node whose
    // label holds a colon; edges are written with the very ID each node statement was given.
    py::object vars = self.attr("vars");
    py::list texts;
    // The escaped texts are built once and serve both the clash check and the node names, so the
    // check sees exactly what will be written.
    for (py::handle label : vars) texts.append(as_plain_text(py::str(label)));
    // Labels that differ in Python can still share a text: the number 1 and the string "1" pass
    // the networkx export but are refused here.
    refuse_shared_names(vars, texts, "are written alike");
    std::vector<std::string> ids;
    for (py::handle text : texts) {
        add_node(text);
        // The node statement just added is the last entry of body and, having no attributes,
        // consists of the ID between a tab and a line break. Stripping those leaves the ID as the
        // package quoted it, so the label a:b is stored with its double quotes. The ids stay in
        // column order, one per column.
        ids.push_back(py::str(body[py::int_(-1)].attr("strip")()));
    }
    for_each_edge(self, [&](py::handle cause, py::handle effect) {
        // Positions index ids directly because it was filled in column order; at raises an
        // exception if a position lies outside it.
        const std::string& tail = ids.at(static_cast<std::size_t>(glue::as_index(cause)));
        const std::string& head = ids.at(static_cast<std::size_t>(glue::as_index(effect)));
        // Written in the same form as the package's own statements, with a leading tab and a
        // closing line break. Appending to body bypasses the package's edge method, which would
        // split an end at its colon.
        body.append(py::str("\t" + tail + " -> " + head + "\n"));
    });
    return dot;
}

}  // namespace

}  // namespace vtl::mod::CSEL

// Binds the globals that the functions above look up by name, then creates the two classes.
// Imports of the base class and the default test come before the class definitions that use them.
VTL_MODULE(CSEL, vtl::mod::CSEL::kModuleName, m) {
    using namespace vtl::mod::CSEL;
    m.attr("__doc__") = "CSEL algorithm implementation and interface classes";
    glue::import_serially({"numpy", "pandas", "networkx", "graphviz"});
    m.attr("np") = py::module_::import("numpy");
    m.attr("pd") = py::module_::import("pandas");
    m.attr("nx") = py::module_::import("networkx");
    glue::import_names(m, "graphviz", {"Digraph"});
    // Imported for its effect only: loading plimb makes it reachable as an attribute from the root
    // package bound on the next line, which timeseries_type depends on.
    py::module_::import("vornik_ts_libs.deps.plimb");
    m.attr("vornik_ts_libs") = py::module_::import("vornik_ts_libs");
    glue::import_names(m, "vornik_ts_libs.deps.plimb.time_series", {"time_series"});
    glue::import_names(m, "vornik_ts_libs.deps.plimb.ml.causal_modeling.algorithms.estimators", {"CausalityEstimator"});
    py::object base = m.attr("CausalityEstimator");
    glue::import_names(m, "vornik_ts_libs.deps.plimb.ml.causal_modeling.algorithms.csel_utils", {"cselBase"});
    glue::import_names(m, "vornik_ts_libs.deps.plimb.ml.causal_modeling.algorithms.ParCorrTest", {"ParCorrTest"});
    // This object becomes the default of cond_ind_test when the class is defined, so rebinding the
    // module's ParCorrTest later does not change the default.
    py::object parcorr = m.attr("ParCorrTest");

    glue::define_class(
        m, "CSELInputDatatypeAdapter",
        py::make_tuple(glue::builtin("object")),
        "Turns a frame, a plimb time series or an array into the frame CSEL reads, without the time-stamp column.",
        {
            glue::staticmethod("from_dataframe", {"data", {"ts_column", py::none()}}, adapter_from_dataframe,
                               "Accept data as pandas dataframe"),
            glue::staticmethod("from_timeseries", {"data", "ts_column"}, adapter_from_timeseries, "Accept data as plimb object"),
            glue::staticmethod("from_array", {"data", {"ts_column", py::none()}}, adapter_from_array, "Accept data as numpy array"),
            glue::staticmethod("from_data", {"data", {"ts_column", py::none()}}, adapter_from_data,
                               "Process plimb, pandas or numpy array objects into a format suitable for the CSEL algorithm.\n\n"
                               "`ts_column` names (frames, time series) or positions (arrays) the time-stamp column to drop;\n"
                               "for a time series it defaults to \"timestamp\"."),
        });

    // All settings are parameters of fit and the constructor takes none, so one instance can be
    // fitted again with other thresholds or lags.
    glue::define_class(
        m, "CSEL",
        py::make_tuple(base),
        "CSEL-p: a two-step causal discovery method for large-scale time-series data sets.\n\n"
        "For every variable, phase 1 finds candidate parents among the lagged variables with conditional-independence\n"
        "tests, and phase 2 prunes them to remove false positives, giving each kept parent a p-value. The\n"
        "conditional-independence test ParCorrTest (partial correlation) is used by default.\n\n"
        "Attributes set by fit\n---------------------\n"
        "vars : the column labels\n"
        "targets : positions 0 .. N-1\n"
        "csel_parcorr_phase1_results : {\"CPC\": candidates, \"minassocs\": minimum associations}\n"
        "csel_parcorr_phase2_results : {\"trimmed_CPC\": parents, \"pvalues\": p-values}\n"
        "A_pred : N x N integer matrix; A_pred[i, j] = 1 when variable j is a parent of variable i",
        {
            glue::method("__init__", {"self"}, csel_init),
            glue::method("fit",
                         {"self", "data", {"cond_ind_test", parcorr}, {"K", py::int_(2)}, {"verbosity", py::int_(0)},
                          {"phase1_alpha", py::float_(0.2)}, {"beta", py::float_(0.05)}, {"tau_max", py::int_(1)},
                          {"seed", py::int_(0)}},
                         csel_fit,
                         "Selects the parents of every variable.\n\n"
                         "Parameters\n----------\n"
                         "data : pandas.DataFrame\n    One numeric column per variable, one row per time step.\n"
                         "cond_ind_test : callable\n    Conditional-independence test; any external test can be passed.\n"
                         "K : int\n    Number of elements removed at a time from the candidate parents to compute the association\n"
                         "    in phase 1.\n"
                         "verbosity : int\n    Verbosity level 0, 1, ...\n"
                         "phase1_alpha : float\n    Significance threshold of phase 1.\n"
                         "beta : float\n    Threshold of phase 2: a parent is kept when its p-value is at most beta.\n"
                         "tau_max : int\n    Maximum time lag.\n"
                         "seed : int\n    Random seed.\n\n"
                         "Returns\n-------\nself"),
            glue::method("get_weighted_causes", {"self", glue::var_args("argv"), glue::var_kwargs("kwargs")},
                         csel_get_weighted_causes, "Not Implemented"),
            glue::method("causalgraph_as_adjmatrix", {"self"}, csel_as_adjmatrix,
                         "The learnt adjacency matrix A_pred (row: effect, column: cause), not a copy."),
            glue::method("causalgraph_as_networkx", {"self"}, csel_as_networkx,
                         "The learnt graph as a networkx DiGraph with edges from cause to effect."),
            glue::method("causalgraph_as_graphviz", {"self"}, csel_as_graphviz,
                         "The learnt graph as a graphviz Digraph with edges from cause to effect."),
            glue::fitted_when_set({"A_pred"}),
        });
}
