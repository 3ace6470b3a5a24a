// vornik_ts_libs.deps.ondrel_ts.blocks.anomaly_detection.zirv_random_partition_forest: the RandomPartitionForest detector as a block.
#include "glue.hpp"

#include "detector_block.hpp"

// Defines the RandomPartitionForest detector's block module through the shared define, loading the
// detector base before the mixins. The docstring assignment comes first because the class built
// inside define takes the module's docstring as its own.
VTL_MODULE(zirv_random_partition_forest, "vornik_ts_libs.deps.ondrel_ts.blocks.anomaly_detection.zirv_random_partition_forest", m) {
    m.attr("__doc__") = "\nBlock implementation that wraps zirv.anomaly_detection.algorithms.random_partition_forest.RandomPartitionForest\n";
    vtl::mod::detector_block::define(m, {"RandomPartitionForest", "vornik_ts_libs.deps.zirv.anomaly_detection.algorithms.random_partition_forest", "b95ba0a1-b4ea-40d1-9a8c-5b7b38bdf09d", "Block wrapper for zirv.anomaly_detection.algorithms.random_partition_forest.RandomPartitionForest", vtl::mod::detector_block::ImportOrder::base_first});
}
