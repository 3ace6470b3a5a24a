// vornik_ts_libs.anomaly_detection.estimators.utils.ondrel_ts_utils: perturbed copies of a data set.
#include "glue.hpp"
#include "module_globals.hpp"

namespace vtl::mod::ondrel_ts_utils {

namespace py = pybind11;
using glue::global;

namespace {


// Each block starts from the caller's data: perturbations never build on one another, and the three
// blocks of one repetition share its seed.
py::object get_perturbed_data(glue::Args& a) {
    py::handle x = a["x"], features = a["feature_columns"], targets = a["target_columns"];
    py::list perturbed;
    // Fetched once, ahead of the loops, to recognise the one class that takes its seed under
    // another keyword.
    py::object noise = global("Noise");
    // Python's own range does the counting, so zero or a negative count gives an empty list and a
    // float raises TypeError.
    for (py::handle i : glue::builtin("range")(a["repeatations"])) {
        // Results are grouped by repetition, in this order. Two repetitions from random_state 5
        // give six entries with seeds 5, 5, 5, 6, 6, 6.
        for (const char* name : {"Jitter", "Noise", "TrendOutlier"}) {
            py::object block_class = global(name);
            // Python addition keeps big integers from overflowing and raises TypeError for None.
            // It returns a new reference, or null with the error set, hence the check before the
            // steal.
            PyObject* sum = PyNumber_Add(a["random_state"].ptr(), i.ptr());
            if (!sum) throw py::error_already_set();
            py::object seed = py::reinterpret_steal<py::object>(sum);
            // Noise names its seed argument `seed`, the other two `random_state`.
            py::object block = glue::equals(block_class, noise)
                                   ? block_class(py::arg("feature_columns") = features, py::arg("target_columns") = targets, py::arg("seed") = seed)
                                   : block_class(py::arg("feature_columns") = features, py::arg("target_columns") = targets,
                                                 py::arg("random_state") = seed);
            // transform is called on what fit returns, not on block itself.
            perturbed.append(block.attr("fit")(x).attr("transform")(x));
        }
    }
    return perturbed;
}

}  // namespace

}  // namespace vtl::mod::ondrel_ts_utils

VTL_MODULE(ondrel_ts_utils, "vornik_ts_libs.anomaly_detection.estimators.utils.ondrel_ts_utils", m) {
    using namespace vtl::mod::ondrel_ts_utils;
    // The names imported here must match the strings get_perturbed_data passes to global().
    glue::import_names(m, "vornik_ts_libs.deps.ondrel_ts.blocks.augmentors.zirv_jitter", {"Jitter"});
    glue::import_names(m, "vornik_ts_libs.deps.ondrel_ts.blocks.augmentors.zirv_noise", {"Noise"});
    glue::import_names(m, "vornik_ts_libs.deps.ondrel_ts.blocks.augmentors.zirv_trend_outlier", {"TrendOutlier"});
    glue::def(m, "get_perturbed_data",
              {"x", "feature_columns", "target_columns", {"repeatations", py::int_(1)}, {"random_state", py::int_(5)}},
              get_perturbed_data);
}
