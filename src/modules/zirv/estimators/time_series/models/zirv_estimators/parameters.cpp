// Construction, parameters, step validation, column re-targeting, the exogenous properties and
// the restoring of older pickles.
#include "estimator.hpp"

#include <algorithm>
#include <map>

namespace vtl::mod::zirv_estimators {

namespace {

// The window transformers `_adjust_indices` forwards to: the fitted list, or before the first fit
// the objects of every step entry but the last, so that re-targeting works before fitting.
py::list adjustable_steps(py::handle self) {
    py::object fitted = self.attr("transformer_steps");
    if (!fitted.is_none()) return py::list(fitted);
    py::list out;
    for (py::handle entry : slice_rows(self.attr("steps"), py::none(), py::int_(-1))) out.append(entry[py::int_(1)]);
    return out;
}

// The stored look-back history in the re-targeted layout: column j of the new layout is the old
// column the lists pair with j (old and new lists matched position by position). None where the
// history is absent, or where the lists do not pair every new column with one old column: the
// history then stays as it is.
py::object retargeted_history(py::handle self, py::handle old_targets, py::handle old_features, py::handle targets,
                              py::handle features) {
    py::object history = glue::builtin("getattr")(self, "lookback_data_X", py::none());
    if (history.is_none() || py::len(history.attr("shape")) != 2) return py::none();
    if (old_targets.is_none() || old_features.is_none()) return py::none();
    if (py::len(old_targets) != py::len(targets) || py::len(old_features) != py::len(features)) return py::none();
    const auto width = as_index(history.attr("shape")[py::int_(1)]);
    std::map<std::int64_t, std::int64_t> old_of;
    auto pair_up = [&](py::handle olds, py::handle news) {
        for (std::size_t i = 0; i < py::len(news); ++i) {
            std::int64_t from = as_index(olds[py::int_(i)]);
            const std::int64_t to = as_index(news[py::int_(i)]);
            if (from < 0) from += width;
            if (to < 0 || from < 0 || from >= width) return false;
            const auto [at, added] = old_of.emplace(to, from);
            if (!added && at->second != from) return false;
        }
        return true;
    };
    if (!pair_up(old_targets, targets) || !pair_up(old_features, features) || old_of.empty()) return py::none();
    // columns that keep their positions: the history is already in the layout the estimator reads
    if (std::all_of(old_of.begin(), old_of.end(), [](const auto& entry) { return entry.first == entry.second; }))
        return py::none();
    py::list order;
    for (std::int64_t j = 0; j <= old_of.rbegin()->first; ++j) {
        const auto at = old_of.find(j);
        if (at == old_of.end()) return py::none();
        order.append(py::int_(at->second));
    }
    return global("np").attr("asarray")(history)[py::make_tuple(py::slice(py::none(), py::none(), py::none()), order)];
}

}  // namespace

py::object init(Args& a) {
    py::handle self = a.self();
    glue::super(a).attr("__init__")();
    py::object look_ahead = glue::borrow(a["look_ahead_fcolumns"]);
    if (look_ahead.is_none()) look_ahead = py::list();
    py::object scheme = glue::borrow(a["data_transformation_scheme"]);

    self.attr("steps") = a["steps"];
    self.attr("scoring") = global("get_scorer")("neg_mean_absolute_error");
    self.attr("cv") = py::none();
    for (const char* name : {"feature_columns", "target_columns", "time_column", "lookback_win", "pred_win",
                             "init_time_optimization", "data_transformation_scheme"})
        self.attr(name) = a[name];
    self.attr("algorithm") = py::str("_") + py::str(scheme);
    for (const char* name : {"multistep_prediction_strategy", "multistep_prediction_win",
                             "multivariate_column_encoding", "store_lookback_history"})
        self.attr(name) = a[name];
    self.attr("named_steps") = self.attr("_get_named_steps")(a["steps"]);
    self.attr("transformer_steps") = py::none();
    self.attr("is_automate_run") = py::bool_(true);
    self.attr("look_ahead_fcolumns") = look_ahead;
    const py::dict& extra = a.varkw();
    if (extra.size() > 0 && extra.contains("estimator")) self.attr("estimator") = extra["estimator"];
    return py::none();
}

py::object get_named_steps(Args& a) {
    py::dict named;
    for (py::handle entry : a["steps"]) named[entry[py::int_(0)]] = entry[py::int_(1)];
    return named;
}

py::object set_scoring(Args& a) {
    a.self().attr("scoring") = a["scoring"];
    return glue::self_of(a);
}

py::object set_cross_validation(Args& a) {
    a.self().attr("cv") = a["cv"];
    return glue::self_of(a);
}

py::object adjust_indices(Args& a) {
    py::handle self = a.self();
    if (truthy(self.attr("is_exogenous_pipeline_")))
        glue::raise(PyExc_RuntimeError, "Should not call adjust_indices on an exogenous pipeline");
    py::object targets = glue::borrow(a["target_columns"]);
    py::object features = glue::borrow(a["feature_columns"]);
    if (targets.is_none()) targets = py::list();
    if (features.is_none()) features = py::list();
    // Gathered before anything changes, so a step list that cannot be read leaves the object as it was.
    py::list transformers = adjustable_steps(self);
    // A forecast without new rows reads the stored history at the new positions: it moves with them.
    py::object history = retargeted_history(self, self.attr("target_columns"), self.attr("feature_columns"), targets,
                                            features);
    self.attr("target_columns") = targets;
    self.attr("feature_columns") = features;
    if (!history.is_none()) self.attr("lookback_data_X") = history;
    const bool targets_as_features = py::isinstance(self, py::make_tuple(global("DifferenceFlattenAutoEnsembler"),
                                                                         global("LocalizedFlattenAutoEnsembler")));
    for (py::handle step : transformers) {
        if (!py::hasattr(step, "_adjust_indices")) continue;
        py::object fn = step.attr("_adjust_indices");
        if (!PyCallable_Check(fn.ptr())) continue;
        fn(py::arg("target_columns") = targets, py::arg("feature_columns") = targets_as_features ? targets : features);
    }
    return py::none();
}

py::object validate_steps(Args& a) {
    py::handle steps = a["steps"];
    py::list transformers;
    for (py::handle entry : slice_rows(steps, py::none(), py::int_(-1))) transformers.append(entry[py::int_(1)]);
    py::object last = glue::borrow(steps)[py::int_(-1)];
    py::object estimator = last[py::int_(1)];
    if (transformers.empty()) raise_message("VORNIKTSLIBS0043E");
    if (!truthy(global("check_object_is_estimator")(estimator))) raise_message("VORNIKTSLIBS0044E");
    return py::none();
}

py::object init_transformer_and_estimator(Args& a) {
    py::handle self = a.self();
    py::object steps = self.attr("steps");
    self.attr("_validate_steps")(steps);
    py::list transformers;
    for (py::handle entry : slice_rows(steps, py::none(), py::int_(-1))) transformers.append(entry[py::int_(1)]);
    self.attr("transformer_steps") = transformers;
    if (!truthy(self.attr("init_time_optimization")) || !truthy(self.attr("is_automate_run")))
        self.attr("estimator") = steps[py::int_(-1)][py::int_(1)];
    return py::none();
}

py::object to_str(Args& a) {
    py::handle self = a.self();
    py::dict params = self.attr("get_params")();
    py::list keys = glue::builtin("sorted")(params);
    std::string text = py::str(py::type::handle_of(self).attr("__name__"));
    text += "(";
    for (py::handle key : keys) {
        if (glue::equals(key, "estimator")) continue;
        text += std::string(py::str(key)) + "=" + std::string(py::str(params[key])) + ",\n\t\t\t\t";
    }
    const auto end = text.find_last_not_of(",\n\t");
    text.erase(end == std::string::npos ? 0 : end + 1);
    return py::str(text + ")");
}

py::object get_params(Args& a) {
    py::handle self = a.self();
    py::dict params = glue::super(a).attr("get_params")(py::arg("deep") = a["deep"]);
    // An unfitted estimator built without the "estimator" keyword has no final estimator yet;
    // reporting it only when present keeps clone and repr working before the first fit.
    if (py::hasattr(self, "estimator")) params["estimator"] = self.attr("estimator");
    return params;
}

py::object set_params(Args& a) {
    py::handle self = a.self();
    const py::dict& params = a.varkw();
    py::object rest = global("copy").attr("deepcopy")(params);
    py::object steps = self.attr("steps");
    for (py::handle entry : steps) {
        py::object name = entry[py::int_(0)];
        py::object step = entry[py::int_(1)];
        py::object prefix = name + py::str("__");
        py::dict routed;
        for (auto item : params) {
            py::handle key = item.first;
            if (!truthy(key.attr("startswith")(prefix))) continue;
            py::object value = rest.attr("pop")(key);
            routed[key.attr("split")(prefix)[py::int_(1)]] = value;
        }
        step.attr("set_params")(**py::dict(routed));
    }
    for (auto item : params) {
        if (truthy(item.first.attr("startswith")("lookback_win")))
            steps[py::int_(0)][py::int_(1)].attr("set_params")(py::arg("lookback_win") = item.second);
    }
    for (py::handle key : rest) py::setattr(self, key, rest[key]);
    return glue::self_of(a);
}

py::object reset_fc_cols_and_lookback(Args& a) {
    py::object features = glue::borrow(a["feature_columns"]);
    py::handle targets = a["target_columns"];
    py::object lookback = glue::borrow(a["lookback_win"]);
    py::list look_ahead;
    if (!py::isinstance<py::list>(lookback)) return py::make_tuple(features, lookback, look_ahead);
    py::list kept_features, kept_lookback;
    py::ssize_t i = 0;
    for (py::handle item : lookback) {
        // The entry is compared before its feature column is looked up.
        const bool negative = glue::compare(item, py::int_(0), Py_LT);
        py::object column = features[py::int_(i++)];
        if (negative) {
            const int listed = PySequence_Contains(targets.ptr(), column.ptr());
            if (listed < 0) throw py::error_already_set();
            glue::check_assert(listed == 0, "feature col should not be part of target col.");
            look_ahead.append(column);
        } else {
            kept_features.append(column);
            kept_lookback.append(item);
        }
    }
    return py::make_tuple(kept_features, kept_lookback, look_ahead);
}

py::object is_exogenous_pipeline(Args& a) {
    py::handle self = a.self();
    py::object look_ahead = self.attr("look_ahead_fcolumns");
    if (glue::equals(look_ahead, py::none())) return py::bool_(false);
    if (py::len(look_ahead) > 0) return py::bool_(true);
    py::object features = self.attr("feature_columns");
    py::object as_set = glue::builtin("set");
    if (!glue::equals(as_set(features), as_set(self.attr("target_columns")))) return py::bool_(true);
    return py::bool_(py::len(features) == 0);
}

py::object is_future_exogenous_pipeline(Args& a) {
    py::handle self = a.self();
    if (!truthy(self.attr("is_exogenous_pipeline_"))) return py::bool_(false);
    return py::bool_(py::len(self.attr("look_ahead_fcolumns")) > 0);
}

py::object setstate(Args& a) {
    py::handle self = a.self();
    glue::super(a).attr("__setstate__")(a["state"]);
    // Estimators pickled before look-ahead columns existed: None, not [], so both exogenous
    // properties stay false for them.
    if (!py::hasattr(self, "look_ahead_fcolumns")) self.attr("look_ahead_fcolumns") = py::none();
    return py::none();
}

}  // namespace vtl::mod::zirv_estimators
