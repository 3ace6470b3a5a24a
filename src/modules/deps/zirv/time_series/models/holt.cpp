// vornik_ts_libs.deps.zirv.time_series.models.holt: a model module that defines nothing.
#include "glue.hpp"

VTL_MODULE(holt, "vornik_ts_libs.deps.zirv.time_series.models.holt", m) { (void)m; }
