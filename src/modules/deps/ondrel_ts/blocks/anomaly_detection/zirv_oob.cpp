// vornik_ts_libs.deps.ondrel_ts.blocks.anomaly_detection.zirv_oob: the OOB detector as a block.
#include "glue.hpp"

#include "detector_block.hpp"

// Defines the OOB detector's block module through the shared define, loading the detector base
// before the mixins. The docstring is set first because define_wrapper copies it from the module
// into the class.
VTL_MODULE(zirv_oob, "vornik_ts_libs.deps.ondrel_ts.blocks.anomaly_detection.zirv_oob", m) {
    m.attr("__doc__") = "\nBlock implementation that wraps zirv.anomaly_detection.algorithms.oob.OOB\n";
    vtl::mod::detector_block::define(m, {"OOB", "vornik_ts_libs.deps.zirv.anomaly_detection.algorithms.oob", "899d75f8-f096-4fc5-9da5-f0e53dd838c7", "Block wrapper for zirv.anomaly_detection.algorithms.oob.OOB", vtl::mod::detector_block::ImportOrder::base_first});
}
