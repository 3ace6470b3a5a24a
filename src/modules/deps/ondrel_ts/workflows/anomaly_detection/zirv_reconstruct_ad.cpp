// vornik_ts_libs.deps.ondrel_ts.workflows.anomaly_detection.zirv_reconstruct_ad: the
// reconstruction-based detector as a workflow.
#include "glue.hpp"

#include "detector_workflow.hpp"

// Defines the ReconstructAD workflow through the shared detector_workflow::define. The method list
// is empty, so the class relies on its bases alone, and the docstring is set first because the
// class takes it from the module.
VTL_MODULE(zirv_reconstruct_ad, "vornik_ts_libs.deps.ondrel_ts.workflows.anomaly_detection.zirv_reconstruct_ad", m) {
    m.attr("__doc__") = "\nBlock implementation that wraps zirv.time_series.pipeline._reconstruct_ad.ReconstructAD\n";
    vtl::mod::detector_workflow::define(m, "ReconstructAD", "vornik_ts_libs.deps.zirv.time_series.pipeline._reconstruct_ad",
                                        "cc2f109a-420e-4262-8b80-5dd99f8b370b",
                                        "Block wrapper for zirv.time_series.pipeline._reconstruct_ad.ReconstructAD", {});
}
