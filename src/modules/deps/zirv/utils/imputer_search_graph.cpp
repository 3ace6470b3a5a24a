// Candidate gap fillers of the time-series imputation search: one stage of seven interpolating
// imputers and no skip entry, so a search over it always picks an imputer.
#include "glue.hpp"
#include "module_globals.hpp"

#include <utility>

namespace vtl::mod::imputer_search_graph {

namespace py = pybind11;
using glue::global;

namespace {

// (step name, class); the spline keeps the capital I of its class name in its step name.
constexpr std::pair<const char*, const char*> kImputers[] = {
    {"akimaimputer", "AkimaImputer"},
    {"barycentricimputer", "BaryCentricImputer"},
    {"cubicimputer", "CubicImputer"},
    {"quadraticimputer", "QuadraticImputer"},
    {"linearimputer", "LinearImputer"},
    {"polynomialimputer", "PolynomialImputer"},
    {"splineImputer", "SplineImputer"},
};

constexpr const char* kDoc =
    "this function should return a list of imputers as DAG that can be directly feeded inside the\n"
    "    ZIRV DAG for the imputation";

py::list get_timeseries_imputers_dag() {
    py::list stage;
    for (const auto& [step, cls] : kImputers) stage.append(py::make_tuple(py::str(step), global(cls)()));
    py::list stages;
    stages.append(stage);
    return stages;
}

}  // namespace

}  // namespace vtl::mod::imputer_search_graph

VTL_MODULE(imputer_search_graph, "vornik_ts_libs.deps.zirv.utils.imputer_search_graph", m) {
    using namespace vtl::mod::imputer_search_graph;
    glue::import_names(m, "vornik_ts_libs.deps.zirv.imputation.interpolators",
                    {"AkimaImputer", "BaryCentricImputer", "CubicImputer", "QuadraticImputer", "LinearImputer",
                     "PolynomialImputer", "SplineImputer"});
    glue::def(m, "get_timeseries_imputers_dag", {},
              [](glue::Args&) -> py::object { return get_timeseries_imputers_dag(); }, kDoc);
}
