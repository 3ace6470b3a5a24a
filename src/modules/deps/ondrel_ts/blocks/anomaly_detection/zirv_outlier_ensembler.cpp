// vornik_ts_libs.deps.ondrel_ts.blocks.anomaly_detection.zirv_outlier_ensembler: the OutlierEnsembler detector as a block.
#include "glue.hpp"

#include "detector_block.hpp"

// Defines the OutlierEnsembler detector's block module through the shared define, here loading the
// estimator and predictor mixins before the detector base. The docstring has to be in place before
// the call, since define_wrapper reads it from the module.
VTL_MODULE(zirv_outlier_ensembler, "vornik_ts_libs.deps.ondrel_ts.blocks.anomaly_detection.zirv_outlier_ensembler", m) {
    m.attr("__doc__") = "\nBlock implementation that wraps zirv.anomaly_detection.algorithms.outlier_ensembler.OutlierEnsembler\n";
    vtl::mod::detector_block::define(m, {"OutlierEnsembler", "vornik_ts_libs.deps.zirv.anomaly_detection.algorithms.outlier_ensembler", "711e4fa0-bbf5-4069-91df-9a7a9a25d228", "Block wrapper for zirv.anomaly_detection.algorithms.outlier_ensembler.OutlierEnsembler", vtl::mod::detector_block::ImportOrder::mixins_first});
}
