// Candidate spaces of the classification model search, as search stages: lists of
// (step name, unfitted estimator) pairs from which the search takes one entry per stage.
//
// Every class and RANDOM_STATE are looked up in the module's namespace when an entry is built, so
// rebinding one on the module changes what later calls build. The two graphs made at load are
// ordinary module attributes shared by every importer; a fresh graph comes only from a builder.
#include "glue.hpp"
#include "module_globals.hpp"

#include <vector>

namespace vtl::mod::classifier_search_graph {

namespace py = pybind11;
using glue::global;

namespace {

// Starting seed only: the module body publishes it as RANDOM_STATE before any graph is built, and
// build() reads that attribute, not this constant.
constexpr int kRandomState = 42;

// Keyword arguments an entry is built with, in the order they are passed.
enum class Kw { seed, probability, quartiles, uniform_output, normal_output, dense_output };

// One table row. It holds strings and tags but no Python objects, so the tables can be filled
// during static initialization, when no class has been imported yet.
struct Candidate {
    const char* step;
    // Key into the module's namespace, not a dotted path. It has to match, letter for letter, a
    // name that import_globals() binds.
    const char* cls;
    // An empty list means the class is called without arguments and keeps its own defaults. A tag
    // is valid only if the constructor accepts the keyword that build() derives from it.
    std::vector<Kw> keywords;
};

// A model-based feature entry: the generator wraps an inner estimator built first.
struct FeatureCandidate {
    // Name that the stage entry carries. The generator is looked up by
    // build_model_feature_stage(), so the row names only the estimator inside it.
    const char* step;
    // Only cls and keywords of this row are used, by build(). Its own step is not read, since the
    // entry takes the outer one.
    Candidate inner;
};

// Table order becomes stage order. The NoOp row lets the search take an entry from this stage and
// still leave the data as it is, which is how a stage is made optional when one entry per stage is
// required.
const std::vector<Candidate> kFeatureTransformations = {
    {"skiptransformation", "NoOp", {}},
    {"discretizer", "KBinsDiscretizer", {}},
    {"powertransformer", "PowerTransformer", {}},
    {"onehotencoder", "OneHotEncoder", {Kw::dense_output}},
    {"polynomialfeatures", "PolynomialFeatures", {}},
    {"normalizer", "Normalizer", {}},
};

// The last two rows share one class and differ only in the output distribution, so the step name,
// not the class, identifies an entry. Step names therefore have to stay unique within a stage.
const std::vector<Candidate> kScalers = {
    {"skipscaling", "NoOp", {}},
    {"standardscaler", "StandardScaler", {}},
    {"minmaxscaler", "MinMaxScaler", {}},
    {"maxabsscaler", "MaxAbsScaler", {}},
    {"robustscaler", "RobustScaler", {Kw::quartiles}},
    {"quantilescalinguniform", "QuantileTransformer", {Kw::uniform_output, Kw::seed}},
    {"quantilescalingnormal", "QuantileTransformer", {Kw::normal_output, Kw::seed}},
};

// Kw::seed appears only where the constructor takes random_state. Adding it to a row such as
// SelectKBest or Isomap would make build() raise a TypeError, and both graphs are built while the
// module loads.
const std::vector<Candidate> kFeaturePreprocessing = {
    {"skipfeaturepreprocessing", "NoOp", {}},
    {"pca", "PCA", {Kw::seed}},
    {"fastica", "FastICA", {Kw::seed}},
    {"kernelpca", "KernelPCA", {Kw::seed}},
    {"selectkbest", "SelectKBest", {}},
    {"variancethreshold", "VarianceThreshold", {}},
    {"lowvariancefeatureelimination", "LowVarianceFeatureElimination", {}},
    {"selectpercentile", "SelectPercentile", {}},
    {"rbfsampler", "RBFSampler", {Kw::seed}},
    {"additivechi2sampler", "AdditiveChi2Sampler", {}},
    {"nmf", "NMF", {Kw::seed}},
    {"nystroem", "Nystroem", {Kw::seed}},
    {"truncatedsvd", "TruncatedSVD", {Kw::seed}},
    {"skewedchi2sampler", "SkewedChi2Sampler", {Kw::seed}},
    {"sparsepca", "SparsePCA", {Kw::seed}},
    {"isomap", "Isomap", {}},
    {"locallylinearembedding", "LocallyLinearEmbedding", {Kw::seed}},
    {"featureagglomeration", "FeatureAgglomeration", {}},
};

// Kept apart from kModelFeatures because its NoOp enters the stage bare, while the rows of that
// table are wrapped in a ModelbasedFeatureGenerator.
const Candidate kSkipModelFeatures = {"skipmodelfeaturegeneration", "NoOp", {}};

// The support-vector classifiers are wrapped without probability estimates.
const std::vector<FeatureCandidate> kModelFeatures = {
    {"bernoullinbfeature", {"", "BernoulliNB", {}}},
    {"multinomialnbfeature", {"", "MultinomialNB", {}}},
    {"decisiontreeclassifierfeature", {"", "DecisionTreeClassifier", {Kw::seed}}},
    {"extratreesclassifierfeature", {"", "ExtraTreesClassifier", {Kw::seed}}},
    {"randomforestclassifierfeature", {"", "RandomForestClassifier", {Kw::seed}}},
    {"gradientboostingclassifierfeature", {"", "GradientBoostingClassifier", {Kw::seed}}},
    {"kneighborsclassifierfeature", {"", "KNeighborsClassifier", {}}},
    {"logisticregressionfeature", {"", "LogisticRegression", {Kw::seed}}},
    {"xgbclassifierfeature", {"", "XGBClassifier", {}}},
    {"svcfeature", {"", "SVC", {Kw::seed}}},
    {"mlpclassifierfeature", {"", "MLPClassifier", {Kw::seed}}},
    {"adaboostclassifierfeature", {"", "AdaBoostClassifier", {Kw::seed}}},
    {"gaussiannbfeature", {"", "GaussianNB", {}}},
    {"quadraticdiscriminantanalysisfeature", {"", "QuadraticDiscriminantAnalysis", {}}},
    {"gaussianprocessclassifierfeature", {"", "GaussianProcessClassifier", {Kw::seed}}},
    {"baggingclassifierfeature", {"", "BaggingClassifier", {Kw::seed}}},
    {"kmeanclusterfeature", {"", "KMeans", {Kw::seed}}},
    {"nusvcfeature", {"", "NuSVC", {Kw::seed}}},
};

// Unlike their rows in kModelFeatures, SVC and NuSVC get probability=True here, because
// scikit-learn offers predict_proba on them only with that flag. The flag also makes fitting
// slower, as the probabilities are calibrated by an internal cross-validation.
const std::vector<Candidate> kClassifiers = {
    {"bernoullinb", "BernoulliNB", {}},
    {"multinomialnb", "MultinomialNB", {}},
    {"decisiontreeclassifier", "DecisionTreeClassifier", {Kw::seed}},
    {"extratreesclassifier", "ExtraTreesClassifier", {Kw::seed}},
    {"randomforestclassifier", "RandomForestClassifier", {Kw::seed}},
    {"gradientboostingclassifier", "GradientBoostingClassifier", {Kw::seed}},
    {"kneighborsclassifier", "KNeighborsClassifier", {}},
    {"logisticregression", "LogisticRegression", {Kw::seed}},
    {"xgbclassifier", "XGBClassifier", {}},
    {"svc", "SVC", {Kw::probability, Kw::seed}},
    {"mlpclassifier", "MLPClassifier", {Kw::seed}},
    {"adaboostclassifier", "AdaBoostClassifier", {Kw::seed}},
    {"gaussiannb", "GaussianNB", {}},
    {"quadraticdiscriminantanalysis", "QuadraticDiscriminantAnalysis", {}},
    {"gaussianprocessclassifier", "GaussianProcessClassifier", {Kw::seed}},
    {"baggingclassifier", "BaggingClassifier", {Kw::seed}},
    {"nusvc", "NuSVC", {Kw::probability, Kw::seed}},
};

// Imbalanced graph: samplers and base models are shared by the combinations built from them.
const std::vector<Candidate> kSamplers = {
    {"allknn", "AllKNN", {}},
    {"nearmiss", "NearMiss", {}},
    {"editednearestneighbours", "EditedNearestNeighbours", {}},
    {"repeatededitednearestneighbours", "RepeatedEditedNearestNeighbours", {}},
    {"neighbourhoodcleaningrule", "NeighbourhoodCleaningRule", {}},
    {"tomeklinks", "TomekLinks", {}},
    {"onesidedselection", "OneSidedSelection", {Kw::seed}},
    {"randomundersampler", "RandomUnderSampler", {Kw::seed}},
};

// Crossed with kSamplers in get_aic_dag(), so one more row here adds eight combinations, one per
// sampler. The step also serves as the second half of each combination's name.
const std::vector<Candidate> kBaseModels = {
    {"decisiontreeclassifier", "DecisionTreeClassifier", {Kw::seed}},
    {"kneighborsclassifier", "KNeighborsClassifier", {}},
    {"logisticregression", "LogisticRegression", {Kw::seed}},
    {"xgbclassifier", "XGBClassifier", {}},
};

// Some steps repeat those of kBaseModels without a clash, because in the final stage a
// combination's name starts with its sampler's step.
const std::vector<Candidate> kImbalancedPlainClassifiers = {
    {"decisiontreeclassifier", "DecisionTreeClassifier", {Kw::seed}},
    {"extratreesclassifier", "ExtraTreesClassifier", {Kw::seed}},
    {"randomforestclassifier", "RandomForestClassifier", {Kw::seed}},
    {"logisticregression", "LogisticRegression", {Kw::seed}},
    {"xgbclassifier", "XGBClassifier", {}},
};

// The one-hot encoder's dense-output flag is `sparse_output` from scikit-learn 1.2 on; `sparse`,
// its older name, was removed in 1.4. The class's own signature says which one it takes.
const char* dense_flag_name(py::handle encoder_class) {
    // For a class, inspect.signature describes the constructor call, and its parameters form a
    // mapping keyed by name, so contains() tests for a parameter of exactly that name.
    py::object parameters = py::module_::import("inspect").attr("signature")(encoder_class).attr("parameters");
    return parameters.contains("sparse_output") ? "sparse_output" : "sparse";
}

// Turns a row into a new estimator: looks up the class, translates each tag into a keyword
// argument, then calls the class. With the initial seed, the quantilescalinguniform row becomes
// QuantileTransformer(output_distribution="uniform", random_state=42). Two calls with the same row
// give two separate instances.
py::object build(const Candidate& candidate) {
    py::object cls = global(candidate.cls);
    py::dict kwargs;
    for (const Kw kw : candidate.keywords) {
        switch (kw) {
            case Kw::seed: kwargs["random_state"] = global("RANDOM_STATE"); break;
            case Kw::probability: kwargs["probability"] = py::bool_(true); break;
            // RobustScaler expects percentiles between 0 and 100 here, not fractions: the pair
            // spans the interquartile range.
            case Kw::quartiles: kwargs["quantile_range"] = py::make_tuple(25, 75); break;
            // Writes the same key as normal_output, so a row holding both tags would keep only the
            // later one.
            case Kw::uniform_output: kwargs["output_distribution"] = py::str("uniform"); break;
            case Kw::normal_output: kwargs["output_distribution"] = py::str("normal"); break;
            // The one keyword whose name depends on the class, which is why cls is resolved before
            // the loop. False makes the encoder return a dense array instead of a sparse matrix.
            case Kw::dense_output: kwargs[dense_flag_name(cls)] = py::bool_(false); break;
        }
    }
    // An exception from the constructor is not caught here, so a single bad row aborts the whole
    // graph under construction.
    return cls(**kwargs);
}

py::tuple entry(const char* step, py::object estimator) { return py::make_tuple(py::str(step), std::move(estimator)); }

// Returns a new list with new estimators on each call, in table order, so changing a stage of one
// graph leaves the other graph alone.
py::list build_stage(const std::vector<Candidate>& candidates) {
    py::list stage;
    for (const Candidate& candidate : candidates) stage.append(entry(candidate.step, build(candidate)));
    return stage;
}

// Yields 19 entries: the skip entry first, then one generator for each of the 18 rows of
// kModelFeatures.
py::list build_model_feature_stage() {
    py::list stage;
    stage.append(entry(kSkipModelFeatures.step, build(kSkipModelFeatures)));
    for (const FeatureCandidate& candidate : kModelFeatures) {
        // Built afresh for each generator, so no two generators are handed the same inner
        // estimator.
        py::object inner = build(candidate.inner);
        // The inner estimator is passed by position and so has to remain the generator's first
        // constructor parameter.
        stage.append(entry(candidate.step, global("ModelbasedFeatureGenerator")(inner)));
    }
    return stage;
}

// The four stages ahead of the classifier, shared by both graphs.
py::list build_leading_stages() {
    // What the graphs share is the tables and this order, not the objects: each call builds
    // everything again. The order is that of the pipeline, so model-based features come after
    // scaling and preprocessing.
    py::list stages;
    stages.append(build_stage(kFeatureTransformations));
    stages.append(build_stage(kScalers));
    stages.append(build_stage(kFeaturePreprocessing));
    stages.append(build_model_feature_stage());
    return stages;
}

// Five stages with 6, 7, 18, 19 and 17 entries, which makes 244,188 possible pipelines. One more
// row in any table multiplies through the other stages.
py::list get_ac_dag() {
    py::list stages = build_leading_stages();
    stages.append(build_stage(kClassifiers));
    return stages;
}

// Same leading stages as get_ac_dag(), but the last one holds 5 plain classifiers and 8 x 4 = 32
// sampler and model pairs, 37 entries in all.
py::list get_aic_dag() {
    py::list stages = build_leading_stages();
    // Filled in table order, so samplers[i] belongs to kSamplers[i] and models[j] to
    // kBaseModels[j]. The naming below relies on that. Each sampler object is passed to four
    // constructor calls and each model object to eight.
    std::vector<py::object> samplers, models;
    for (const Candidate& candidate : kSamplers) samplers.push_back(build(candidate));
    for (const Candidate& candidate : kBaseModels) models.push_back(build(candidate));

    py::list combinations;
    for (std::size_t i = 0; i < samplers.size(); ++i) {
        for (std::size_t j = 0; j < models.size(); ++j) {
            // The first operand has to be a std::string, as two C strings cannot be added. For i =
            // 0 and j = 1 the result is "allknn_kneighborsclassifier".
            const std::string step = std::string(kSamplers[i].step) + "_" + kBaseModels[j].step;
            py::object classifier = global("ImbalancedClassifier")(
                py::arg("base_sampler") = samplers[i], py::arg("base_model") = models[j]);
            combinations.append(py::make_tuple(py::str(step), classifier));
        }
    }
    py::list estimators = build_stage(kImbalancedPlainClassifiers);
    // Combinations follow the plain classifiers, so pair (i, j) lands at index 5 + 4i + j:
    // tomeklinks (5) with logisticregression (2) is entry 27.
    for (py::handle combination : combinations) estimators.append(combination);
    // Appended as one nested list, because a stage is a single element of the graph. Extending
    // would turn each estimator entry into a stage of its own.
    stages.append(estimators);
    return stages;
}

// Binds the classes that the tables name. A new row whose class is not yet listed needs its name
// added here as well.
void import_globals(py::module_& m) {
    glue::import_serially({"sklearn.preprocessing", "sklearn.decomposition", "sklearn.feature_selection",
                           "sklearn.kernel_approximation", "sklearn.manifold", "sklearn.cluster",
                           "sklearn.naive_bayes", "sklearn.tree", "sklearn.ensemble", "sklearn.neighbors",
                           "sklearn.linear_model", "sklearn.svm", "sklearn.neural_network",
                           "sklearn.discriminant_analysis", "sklearn.gaussian_process", "xgboost",
                           "imblearn.under_sampling"});
    glue::import_names(m, "sklearn.preprocessing",
                    {"KBinsDiscretizer", "PowerTransformer", "OneHotEncoder", "PolynomialFeatures", "Normalizer",
                     "StandardScaler", "MinMaxScaler", "MaxAbsScaler", "RobustScaler", "QuantileTransformer"});
    glue::import_names(m, "sklearn.decomposition", {"PCA", "FastICA", "KernelPCA", "NMF", "TruncatedSVD", "SparsePCA"});
    glue::import_names(m, "sklearn.feature_selection", {"SelectKBest", "VarianceThreshold", "SelectPercentile"});
    glue::import_names(m, "sklearn.kernel_approximation",
                    {"RBFSampler", "AdditiveChi2Sampler", "Nystroem", "SkewedChi2Sampler"});
    glue::import_names(m, "sklearn.manifold", {"Isomap", "LocallyLinearEmbedding"});
    glue::import_names(m, "sklearn.cluster", {"FeatureAgglomeration", "KMeans"});
    glue::import_names(m, "sklearn.naive_bayes", {"BernoulliNB", "MultinomialNB", "GaussianNB"});
    glue::import_names(m, "sklearn.tree", {"DecisionTreeClassifier"});
    glue::import_names(m, "sklearn.ensemble",
                    {"ExtraTreesClassifier", "RandomForestClassifier", "GradientBoostingClassifier",
                     "AdaBoostClassifier", "BaggingClassifier"});
    glue::import_names(m, "sklearn.neighbors", {"KNeighborsClassifier"});
    glue::import_names(m, "sklearn.linear_model", {"LogisticRegression"});
    glue::import_names(m, "sklearn.svm", {"SVC", "NuSVC"});
    glue::import_names(m, "sklearn.neural_network", {"MLPClassifier"});
    glue::import_names(m, "sklearn.discriminant_analysis", {"QuadraticDiscriminantAnalysis"});
    glue::import_names(m, "sklearn.gaussian_process", {"GaussianProcessClassifier"});
    glue::import_names(m, "xgboost", {"XGBClassifier"});
    // Backs the skip entry of each of the four leading stages. The classifier stage has none.
    glue::import_names(m, "vornik_ts_libs.deps.zirv.utils.no_op", {"NoOp"});
    glue::import_names(m, "vornik_ts_libs.deps.zirv.feature_selection.variance_based_feature_selection",
                    {"LowVarianceFeatureElimination"});
    glue::import_names(m, "vornik_ts_libs.deps.zirv.feature_engineering.model_based_feature_generator",
                    {"ModelbasedFeatureGenerator"});
    glue::import_names(m, "imblearn.under_sampling",
                    {"AllKNN", "NearMiss", "EditedNearestNeighbours", "RepeatedEditedNearestNeighbours",
                     "NeighbourhoodCleaningRule", "TomekLinks", "OneSidedSelection", "RandomUnderSampler"});
    glue::import_names(m, "vornik_ts_libs.deps.zirv.classification.sampler_based_imbalanced_classifier",
                    {"ImbalancedClassifier"});
}

}  // namespace

}  // namespace vtl::mod::classifier_search_graph

VTL_MODULE(classifier_search_graph, "vornik_ts_libs.deps.zirv.utils.classifier_search_graph", m) {
    using namespace vtl::mod::classifier_search_graph;
    // The classes and RANDOM_STATE have to be bound before the graphs are built at the end of this
    // body, since build() reads both from the module.
    import_globals(m);
    m.attr("RANDOM_STATE") = py::int_(kRandomState);

    glue::def(m, "get_ac_dag", {}, [](glue::Args&) -> py::object { return get_ac_dag(); });
    glue::def(m, "get_aic_dag", {}, [](glue::Args&) -> py::object { return get_aic_dag(); });

    // Calls the builder through its module attribute, so it has to follow the definitions above.
    // Loading the module thus constructs every estimator of both graphs, the 50 leading entries
    // twice.
    m.attr("auto_classifier_search_graph") = m.attr("get_ac_dag")();
    m.attr("auto_imbalanced_classifier_search_graph") = m.attr("get_aic_dag")();
}
