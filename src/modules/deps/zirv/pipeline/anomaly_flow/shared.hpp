// What the anomaly-flow module's source files share: its constants and the method bodies.
#pragma once

#include "glue.hpp"
#include "module_globals.hpp"

namespace vtl::mod::anomaly_flow {

namespace py = pybind11;
using glue::global;

inline constexpr const char* kModuleName = "vornik_ts_libs.deps.zirv.pipeline.anomaly_flow";
inline constexpr const char* kScorerKey = "_AnomalyFlow__anomaly_scorer_obj";
// the train/validation split that execute made for the rows of its last call (not one the caller set)
inline constexpr const char* kOwnSplit = "_AnomalyFlow__own_validation_split";
inline constexpr const char* kThresholdsKey = "_AnomalyFlow__best_thresholds";

// Search, labels and text forms (flow.cpp).
py::object custom_loss_func(glue::Args& a);
py::object flow_init(glue::Args& a);
py::object set_best_thresholds(glue::Args& a);
py::object get_best_thresholds(glue::Args& a);
py::object set_scoring(glue::Args& a);
py::object train_unsupervised_model(glue::Args& a);
py::object check_validation_label(glue::Args& a);
py::object execute(glue::Args& a);
py::object get_anomaly_db(glue::Args& a);
py::object get_anomaly_db_label(glue::Args& a);
py::object set_train_validation_cv(glue::Args& a);
py::object predict(glue::Args& a);
py::object predict_proba(glue::Args& a);
py::object score(glue::Args& a);
py::object to_str(glue::Args& a);
py::object to_repr(glue::Args& a);

// Threshold rules and score statistics (rules.cpp).
py::object generate_unsupervised_threshold(glue::Args& a);
py::object train_and_score(glue::Args& a);
py::object score_statistics(glue::Args& a);
py::object grubbs_stat(glue::Args& a);
py::object calculate_critical_value(glue::Args& a);
py::object check_g_values(glue::Args& a);
py::object grubbs_threshold(glue::Args& a);
py::object kmean_threshold(glue::Args& a);
py::object conformal_threshold(glue::Args& a);
py::object otsu_threshold(glue::Args& a);
py::object max_threshold(glue::Args& a);
py::object contamination_threshold(glue::Args& a);
py::object adaptive_contamination_threshold(glue::Args& a);
py::object qfunction_threshold(glue::Args& a);
py::object medianabsolutedev_threshold(glue::Args& a);
py::object std_threshold(glue::Args& a);

}  // namespace vtl::mod::anomaly_flow
