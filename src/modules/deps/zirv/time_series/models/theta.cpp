// vornik_ts_libs.deps.zirv.time_series.models.theta: a model module that defines nothing.
#include "glue.hpp"

VTL_MODULE(theta, "vornik_ts_libs.deps.zirv.time_series.models.theta", m) { (void)m; }
