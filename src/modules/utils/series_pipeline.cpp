// vornik_ts_libs.utils.series_pipeline
//
// SeriesPipeline: a scikit-learn Pipeline whose last step forecasts `prediction_horizon` rows per
// call. It keeps the last known values of the exogenous columns (feature columns that are not
// targets) across fit, predict and unpickling, completes future exogenous values from them, and
// extends forecasts beyond the trained horizon by predicting again on the grown observations.
#include "glue.hpp"
#include "module_globals.hpp"
#include "pyops.hpp"
#include "../forecast_inputs.hpp"
#include "../messages.hpp"

#include <cstdint>
#include <string>

namespace vtl::mod::series_pipeline {

namespace py = pybind11;
using glue::Args;
using glue::global;
using glue::truthy;

using glue::add;
using glue::columns;
using glue::getitem;
using glue::multiply;
using glue::n_rows;
using glue::rows;
using glue::slice;
using glue::true_divide;

namespace {

// The same string names the module in VTL_MODULE and the logger that import_globals creates, so
// renaming the module also renames its log channel.
constexpr const char* kModule = "vornik_ts_libs.utils.series_pipeline";

// ceil(m / h) * h, with the interpreter's arithmetic.
py::object round_up_to_horizon(py::handle m, py::handle h) { return multiply(global("ceil")(true_divide(m, h)), h); }

// dict.pop(key, default)
py::object pop(py::dict& d, const char* key, py::handle fallback) { return d.attr("pop")(key, fallback); }

// The count stays a Python object, which is why callers test it with glue::compare instead of a
// C++ comparison.
py::object nan_count(py::handle values) {
    py::object np = global("np");
    return np.attr("count_nonzero")(np.attr("isnan")(values));
}

// A data frame, a series (one column) or a list of rows is read by position, exactly as an array of
// the same values.
py::object positional(py::handle X) { return vtl::mod::rows_by_position(X); }

// The observations grown by a predicted block must keep one width: name the layout X needs rather
// than leave numpy's concatenation error.
void require_block_width(py::handle observations, py::handle block, const std::string& layout) {
    // Arrays that are not two-dimensional are left to the later vstack. For two-dimensional ones
    // the width of the predicted block sets the requirement: with two target columns and one
    // exogenous column the block is 3 wide, so an X of 4 columns is refused with both numbers in
    // the message.
    py::object np = global("np");
    if (glue::as_index(np.attr("ndim")(observations)) != 2 || glue::as_index(np.attr("ndim")(block)) != 2) return;
    const std::int64_t have = glue::as_index(observations.attr("shape")[py::int_(1)]);
    const std::int64_t need = glue::as_index(block.attr("shape")[py::int_(1)]);
    if (have == need) return;
    const std::string columns = std::to_string(need) + (need == 1 ? " column: " : " columns: ");
    glue::raise(PyExc_ValueError, "To forecast beyond prediction_horizon, predict appends each predicted block to X as "
                                  "rows, so X must have exactly " + columns + layout + ". Got X with " +
                                  std::to_string(have) + " columns instead.");
}

// A column list argument: None becomes a new empty list, anything else is kept as given.
py::object list_or_empty(py::handle columns) {
    // None gives a fresh list on each call, so two pipelines built with defaults do not share one.
    // A given list is not copied: the pipeline refers to the caller's object.
    return columns.is_none() ? py::object(py::list()) : glue::borrow(columns);
}

// ---------------------------------------------------------------------------------------------
// State and fitting

py::object init(Args& a) {
    py::handle self = a.self();
    py::object target = list_or_empty(a["target_columns"]);
    py::object feature = list_or_empty(a["feature_columns"]);
    self.attr("target_columns") = target;
    // -1 stands for "the target columns": the same list object, so a later change shows in both.
    self.attr("feature_columns") = glue::equals(feature, py::int_(-1)) ? target : feature;
    self.attr("prediction_horizon") = a["prediction_horizon"];
    py::object set = glue::builtin("set");
    // The comparison is between sets, so order and repeats do not count: features [1, 0] with
    // targets [0, 1] are not exogenous, while features [0, 1, 2] with target [0] are. fit and
    // predict choose their path by this flag and do not compute it again.
    self.attr("is_exogenous_pipeline_") =
        py::bool_(glue::compare(set(self.attr("target_columns")), set(self.attr("feature_columns")), Py_NE));
    self.attr("future_exogenous_cache_") = py::none();
    self.attr("exogenous_state_") = a["exogenous_state_"];
    // One imputer serves both _save_exogenous_state and _get_future_exogenous, so the saved state
    // and the completed future rows follow the same filling rule.
    self.attr("default_exogenous_model_") = global("previous")(py::arg("default_value") = 0);
    glue::super(a).attr("__init__")(a["steps"], **a.varkw().attr("copy")());
    return py::none();
}

// Lets the base class restore the pickled attributes first, then adds what the state lacks. The
// presence of is_exogenous_pipeline_ decides whether the column lists and the horizon have to be
// inferred from the restored steps through Score, which is why the base call cannot come later.
py::object restore_state(Args& a) {
    py::handle self = a.self();
    glue::super(a).attr("__setstate__")(a["state"]);
    if (!py::hasattr(self, "is_exogenous_pipeline_")) {
        py::object logger = global("logger");
        py::object score = global("Score");
        logger.attr("info")("Inferring parameters");
        py::dict params;
        // Values are collected in a dict before anything is set on the pipeline, so a failure
        // halfway leaves no partly inferred attributes behind.
        try {
            py::object targets = score.attr("get_target_columns")(self);
            params["is_exogenous_pipeline_"] = py::bool_(false);
            params["feature_columns"] = targets;
            params["target_columns"] = targets;
            params["prediction_horizon"] = score.attr("get_prediction_win")(self);
        } catch (py::error_already_set& e) {
            if (!glue::is_exception(e)) throw;
            logger.attr("warning")("Encounter an issue inferring parameters");
            // The entries gathered before the failure are discarded and replaced by a
            // non-exogenous setup with empty column lists. The horizon is asked for again outside
            // the try, so an error from this second call leaves __setstate__.
            params = py::dict();
            params["is_exogenous_pipeline_"] = py::bool_(false);
            params["feature_columns"] = py::list();
            params["target_columns"] = py::list();
            params["prediction_horizon"] = score.attr("get_prediction_win")(self);
        }
        logger.attr("info")(global("pprint").attr("pformat")(params));
        for (auto entry : params) {
            // An attribute that the pickled state did bring keeps its value; the inferred one
            // fills a gap and overrides nothing.
            if (!py::hasattr(self, entry.first)) py::setattr(self, entry.first, entry.second);
        }
    }
    // This stands outside the block above because a state can hold the exogenous flag and still
    // lack this attribute. With None, forecasting on an exogenous pipeline raises the "no
    // exogenous state" error until fit saves one.
    if (!py::hasattr(self, "exogenous_state_")) self.attr("exogenous_state_") = py::none();
    return py::none();
}

// Keeps the feature columns that are not targets, in feature order: features [0, 1, 2, 3] with
// targets [0, 2] give [1, 3]. This order is the column order of exogenous_state_, of the future
// block and of the exogenous part that predict appends to each forecast, so changing it here
// changes all three.
py::list exogenous_indices(py::handle self) {
    py::object targets = self.attr("target_columns");
    py::list out;
    for (py::handle column : self.attr("feature_columns")) {
        if (!targets.contains(column)) out.append(column);
    }
    return out;
}

py::object get_exogenous_indices(Args& a) { return exogenous_indices(a.self()); }

py::object save_exogenous_state(Args& a) {
    py::handle self = a.self();
    const py::object X = positional(a["X"]);
    py::list idx = exogenous_indices(self);
    // The last row alone decides whether filling is needed; gaps further up do not matter, since
    // no other row is kept.
    py::object last_row = getitem(X, py::make_tuple(py::int_(-1), idx));
    py::object W = columns(X, idx);
    if (glue::compare(nan_count(last_row), py::int_(0), Py_GT)) {
        // The whole history goes through the imputer, not just the last row, because the value
        // that fills the gap comes from earlier rows: a column ending in 5, 7, NaN is kept as 7.
        W = self.attr("default_exogenous_model_").attr("transform")(W);
        // A NaN that survives the filling raises before exogenous_state_ is assigned, so the
        // previous state stays in place.
        if (glue::compare(nan_count(getitem(W, py::int_(-1))), py::int_(0), Py_GT))
            glue::raise(PyExc_ValueError, "Unable to properly save state for exogenous features");
    }
    // The state is a one-dimensional row with one value per exogenous column, the shape that
    // vstack later takes as the first row of its table.
    self.attr("exogenous_state_") = getitem(W, py::make_tuple(py::int_(-1), slice(py::none(), py::none())));
    return py::none();
}

// Hands the same two list objects to the pipeline and to each step that offers _adjust_indices, so
// all of them agree on the columns. An exogenous pipeline is refused before anything is changed,
// which leaves its indices as they were.
py::object adjust_indices(Args& a) {
    py::handle self = a.self();
    py::object target = list_or_empty(a["target_columns"]);
    py::object feature = list_or_empty(a["feature_columns"]);
    if (truthy(self.attr("is_exogenous_pipeline_")))
        glue::raise(PyExc_RuntimeError, "Should not call adjust_indices on an exogenous pipeline");
    self.attr("target_columns") = target;
    self.attr("feature_columns") = feature;
    for (py::handle step : self.attr("steps")) {
        py::object obj = step[py::int_(1)];
        // Steps need not support this: objects without the method, or with a non-callable
        // attribute of that name, are passed over and keep their own indices.
        if (!py::hasattr(obj, "_adjust_indices")) continue;
        py::object method = obj.attr("_adjust_indices");
        if (!PyCallable_Check(method.ptr())) continue;
        method(py::arg("target_columns") = target, py::arg("feature_columns") = feature);
    }
    return py::none();
}

// A non-exogenous pipeline hands X to the base class as it came. An exogenous one first turns X
// into an array read by position and saves the state from it, so an X whose last exogenous values
// cannot be completed raises before a step is fitted.
py::object fit(Args& a) {
    py::handle self = a.self();
    if (!truthy(self.attr("is_exogenous_pipeline_")))
        return glue::super(a).attr("fit")(a["X"], py::arg("y") = a["y"], **a.varkw());
    // The exogenous columns are positions: a frame is fitted as its values.
    const py::object X = positional(a["X"]);
    self.attr("_save_exogenous_state")(X);
    return glue::super(a).attr("fit")(X, py::arg("y") = a["y"], **a.varkw());
}

// ---------------------------------------------------------------------------------------------
// Forecasting

py::object get_future_exogenous(Args& a) {
    // Stacks the saved state, the exogenous columns of X and a block of future rows, fills the
    // gaps downwards through the imputer and returns the future rows alone. The result has a whole
    // number of horizons, enough for each pass of predict to take a full block.
    py::handle self = a.self();
    py::object np = global("np");
    py::object logger = global("logger");
    const py::object X = positional(a["X"]);
    py::object S = glue::borrow(a["supporting_features"]);
    const bool verbose = truthy(a["verbose"]);
    py::dict kwargs = a.varkw();

    py::list idx = exogenous_indices(self);
    const py::int_ e(py::len(idx));
    py::object horizon = self.attr("prediction_horizon");
    // predict passes its forecast window as ph_requested; without it one horizon is completed. A
    // window of 5 with a horizon of 3 gives ceil(5 / 3) * 3 = 6 rows, which two passes of 3 rows
    // use up.
    py::object m = round_up_to_horizon(pop(kwargs, "ph_requested", horizon), horizon);

    // Input with a zero in its shape, such as an array of no rows, counts as not given, so the
    // future rows come from the last known values.
    if (!S.is_none() && py::tuple(np.attr("shape")(S)).contains(py::int_(0))) S = py::none();
    if (!S.is_none()) {
        // Any number of rows: the missing ones repeat the last known values, as do missing values (NaN).
        S = vtl::mod::future_values(S, {-1, "one per future row; rows and values not given repeat the last known ones",
                                        idx, false, true, "exogenous column"});
        if (glue::compare(n_rows(S), m, Py_GT)) {
            logger.attr("warning")("Using the first " + std::string(py::str(m)) + " rows of provided future exogenous.");
            S = rows(S, py::none(), m);
        }
    }
    // The block starts as all NaN and the supplied rows overwrite its top. With m = 6 and 4
    // supplied rows, the last two stay NaN and are filled from the fourth.
    py::object N = np.attr("full")(py::make_tuple(m, e), np.attr("nan"));
    if (!S.is_none()) N[slice(py::none(), n_rows(S))] = S;

    py::object state = self.attr("exogenous_state_");
    if (state.is_none())
        glue::raise(PyExc_ValueError,
                    "This SeriesPipeline has no exogenous state to complete future exogenous values from. Fit it, "
                    "or pass exogenous_state_ (the last known value of each exogenous column) to the constructor, "
                    "before forecasting.");
    // The order of the blocks is what makes the filling work: values in X come after the state and
    // take precedence over it, while the state serves columns for which X holds nothing, or the
    // case where X is None.
    py::list blocks;
    blocks.append(state);
    if (!X.is_none()) blocks.append(columns(X, idx));
    blocks.append(N);
    py::object T = np.attr("vstack")(blocks);

    const char* in_format = "Future exogenous in: {} dtype: {}";
    if (verbose) logger.attr("info")(py::str(in_format).format(N, N.attr("dtype")));
    py::object filled = self.attr("default_exogenous_model_").attr("transform")(T);
    // Cuts the state row and the rows of X off again, leaving the m future rows.
    py::object O = glue::last_rows(filled, m);
    self.attr("future_exogenous_cache_") = O;
    if (verbose) logger.attr("info")(py::str("Future exogenous out: {} dtype: {}").format(O, O.attr("dtype")));
    return O;
}

// Settles the window k and the future exogenous block first, then picks one of three ways: a
// window below the horizon is cut from one forecast, an equal one is returned as it is, and a
// longer one is built by repeated passes over growing observations.
py::object predict(Args& a) {
    py::handle self = a.self();
    py::object np = global("np");
    py::object logger = global("logger");
    py::object X = glue::borrow(a["X"]);
    py::dict params = a.varkw();
    // The passes below call the base class through this proxy. Calling predict on self instead
    // would enter this method again, with its own window handling.
    py::object base = glue::super(a);

    py::object h = self.attr("prediction_horizon");
    // h sets how many passes the forecast takes (k / h of them): a horizon below one row would
    // divide by zero or return nothing, a fractional one cut the forecast short.
    if (!PyIndex_Check(h.ptr()) || glue::as_index(h) < 1)
        glue::raise(PyExc_ValueError, "prediction_horizon must be a whole number of rows, at least 1 (the rows the "
                                      "last step forecasts per call). Got " + std::string(py::repr(h)) + " instead.");
    // The window is taken out of the parameters because the rest are forwarded to the base
    // predict. Without one, k is the horizon and a single pass is enough.
    py::object k = pop(params, "forecast_window", py::none());
    if (k.is_none()) k = self.attr("prediction_horizon");
    // Integers of any kind, numpy's included (booleans are integers to the interpreter); whole floats
    // are not accepted.
    if (!py::isinstance(k, py::module_::import("numbers").attr("Integral")) || glue::compare(k, py::int_(1), Py_LT))
        vtl::mod::raise_message(PyExc_ValueError, "VORNIKTSLIBS0106E");
    // Turns numpy integers into a plain Python int before k enters the row arithmetic and slices.
    k = glue::steal(PyNumber_Index(k.ptr()));

    py::object F = pop(params, "supporting_features", py::none());
    const bool exogenous = truthy(self.attr("is_exogenous_pipeline_"));
    // The exogenous columns are positions: a frame is forecast from its values.
    if (exogenous) X = positional(X);
    // a list of rows is read as the array its steps would make of it
    if (!X.is_none() && !py::hasattr(X, "shape")) X = np.attr("asarray")(X);
    // a Series is one column of observations, as the steps read it: stacked as it is, forecast rows
    // would be appended to it as if it were one row
    if (glue::is_series(X)) X = X.attr("to_frame")();
    // Remembers where the observations end, since forecasts are appended below them and cut out
    // from this row on. Without X the forecast starts at row 0.
    py::object initial_len = X.is_none() ? py::object(py::int_(0)) : n_rows(X);

    if (!F.is_none()) {
        if (exogenous) {
            py::object last = self.attr("steps")[py::int_(-1)][py::int_(1)];
            if (truthy(last)) {
                // This check does no more than log a warning, and the forecast goes on. It goes by
                // the class name of the last step, so renaming such a class changes when the
                // warning appears.
                std::string name = py::str(py::type::of(last).attr("__name__"));
                if (name.find("Ensembler") != std::string::npos && !truthy(last.attr("is_future_exogenous_pipeline_")))
                    logger.attr("warning")(vtl::mod::catalogue_text("VORNIKTSLIBS0010W"));
            }
        } else {
            logger.attr("warning")(vtl::mod::catalogue_text("VORNIKTSLIBS0011W"));
        }
    }
    if (exogenous) {
        py::object verbose = pop(params, "verbose", py::bool_(false));
        // ph_requested makes the completed block long enough for all passes, not just the first.
        // verbose is removed from the parameters here, so the steps do not receive it.
        F = self.attr("_get_future_exogenous")(X, F, py::arg("verbose") = verbose, py::arg("ph_requested") = k);
        params["supporting_features"] = F;
    }

    // The last step forecasts a full horizon whatever was asked: with h = 12 and k = 5, twelve
    // rows are predicted and the first five returned.
    if (glue::compare(h, k, Py_GT)) return rows(base.attr("predict")(X, **params), py::none(), k);
    if (glue::equals(h, k)) return base.attr("predict")(X, **params);

    // Rounding up covers a window that is not a multiple of the horizon: k = 30 and h = 12 take 3
    // passes and produce 36 rows, of which the slice up to stop keeps 30.
    const std::int64_t passes = glue::as_index(global("ceil")(true_divide(k, h)));
    py::object stop = add(initial_len, k);
    py::object O = X;
    if (F.is_none()) {
        for (std::int64_t i = 0; i < passes; ++i) {
            // Each pass sees the observations plus all blocks forecast so far, so its result
            // continues where the previous one ended. When X is None the first block becomes the
            // observations.
            py::object P = base.attr("predict")(O, **params);
            if (!O.is_none()) require_block_width(O, P, "the columns the last step forecasts, in its order");
            O = O.is_none() ? P : np.attr("vstack")(py::make_tuple(O, P));
        }
        return rows(O, initial_len, stop);
    }
    // Each pass supplies its own slice under this keyword; leaving the full block in params would
    // give the argument twice and raise a TypeError.
    if (params.contains("supporting_features")) PyDict_DelItemString(params.ptr(), "supporting_features");
    for (std::int64_t i = 0; i < passes; ++i) {
        py::object start_row = multiply(py::int_(i), h);
        // Pass i reads rows i * h up to (i + 1) * h of the future block: with h = 12 the second
        // pass gets rows 12 to 23.
        py::object B = rows(F, start_row, add(start_row, h));
        py::object P = base.attr("predict")(O, py::arg("supporting_features") = B, **params);
        // The appended rows need exogenous values as well as forecasts, because the next pass
        // reads them as observations. Forecasts come first, so the observations must have the same
        // layout.
        py::object R = np.attr("hstack")(py::make_tuple(P, B));
        if (!O.is_none())
            require_block_width(O, R, "the target columns first, then the exogenous columns (feature_columns "
                                      "that are not targets) in feature order, and no other column");
        O = O.is_none() ? R : np.attr("vstack")(py::make_tuple(O, R));
    }
    // The grown table still carries the exogenous columns. Since the targets lead each appended
    // row, taking as many leading columns as there are targets leaves the forecast alone.
    py::object targets = py::int_(py::len(global("Score").attr("get_target_columns")(self)));
    return getitem(O, py::make_tuple(slice(initial_len, stop), slice(py::none(), targets)));
}

// Binds as module attributes the names that the functions above look up through global(), such as
// np, ceil, previous, Score and logger. Dropping one shows up when the function that uses it runs,
// not at compile time.
void import_globals(py::module_& m) {
    glue::import_serially({"numpy", "sklearn.pipeline"});
    m.attr("logging") = py::module_::import("logging");
    m.attr("pprint") = py::module_::import("pprint");
    glue::import_names(m, "typing", {"Dict", "Any", "List", "Union", "Optional"});
    glue::import_names(m, "math", {"ceil"});
    m.attr("np") = py::module_::import("numpy");
    glue::import_names(m, "sklearn.pipeline", {"Pipeline"});
    glue::import_names(m, "vornik_ts_libs.transforms.imputers", {"VornikTSImputer", "previous"});
    glue::import_names(m, "vornik_ts_libs.utils.score", {"Score"});
    glue::import_names(m, "vornik_ts_libs.utils.messages.messages", {"Messages"});
    glue::import_names(m, "vornik_ts_libs.sklearn.vornik_series_pipeline", {"VornikSeriesPipeline"});
    m.attr("logger") = m.attr("logging").attr("getLogger")(kModule);
}

}  // namespace

}  // namespace vtl::mod::series_pipeline

VTL_MODULE(series_pipeline, vtl::mod::series_pipeline::kModule, m) {
    using namespace vtl::mod::series_pipeline;
    // Has to run before the class is defined, because its base class is read from the module
    // attribute Pipeline that this call sets.
    import_globals(m);
    const py::object none = py::none();

    glue::ClassDef def;
    def.name = "SeriesPipeline";
    def.bases = py::make_tuple(m.attr("Pipeline"));
    def.doc =
        "Pipeline for time series: forecasts beyond the trained horizon and keeps exogenous state.\n\n"
        "Parameters\n----------\n"
        "steps : list of (name, object)\n    The steps; the last one forecasts `prediction_horizon` rows per call.\n"
        "feature_columns : list of int or -1, default=None\n    Input columns; -1 means the target columns.\n"
        "target_columns : list of int, default=None\n    Forecast columns.\n"
        "prediction_horizon : int, default=1\n    Rows the last step forecasts per call.\n"
        "exogenous_state_ : array of shape (n_exogenous,), default=None\n"
        "    Last known value of each exogenous column; `fit` replaces it.\n"
        "**kwargs\n    Passed to `sklearn.pipeline.Pipeline` (`memory`, `verbose`).\n";
    // The bodies reach _save_exogenous_state and _get_future_exogenous as attributes of self, so
    // the names registered here must match those calls, and an override in a subclass is used by
    // fit and predict.
    def.methods = {
        glue::method("__init__",
                     {"self", "steps", {"feature_columns", none}, {"target_columns", none},
                      {"prediction_horizon", py::int_(1)}, {"exogenous_state_", none}, glue::var_kwargs("kwargs")},
                     init),
        glue::method("__setstate__", {"self", "state"}, restore_state),
        glue::method("_get_exogenous_indices", {"self"}, get_exogenous_indices,
                     "Feature columns that are not target columns, in feature order."),
        glue::method("_get_future_exogenous",
                     {"self", "X", "supporting_features", {"verbose", py::bool_(false)}, glue::var_kwargs("kwargs")},
                     get_future_exogenous,
                     "Future exogenous block: supplied values, gaps filled from the last known values."),
        glue::method("_save_exogenous_state", {"self", "X"}, save_exogenous_state,
                     "Keep the last value of every exogenous column of X (gaps filled forward)."),
        glue::method("_adjust_indices", {"self", {"target_columns", none}, {"feature_columns", none}}, adjust_indices,
                     "Move a non-exogenous pipeline and its steps to new column indices."),
        glue::method("fit", {"self", {"X", none}, {"y", none}, glue::var_kwargs("fit_params")}, fit,
                     "Save the exogenous state (exogenous pipelines), then fit the steps."),
        glue::method("predict", {"self", {"X", none}, glue::var_kwargs("predict_params")}, predict,
                     "Forecast `forecast_window` rows (default: the horizon), predicting repeatedly beyond the "
                     "horizon; `supporting_features` holds future exogenous values."),
    };
    glue::make_class(m, std::move(def));
}
