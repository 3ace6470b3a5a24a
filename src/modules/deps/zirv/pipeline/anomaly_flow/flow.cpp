// AnomalyFlow: construction, scorer choice, the two search roads, labels, scores and text forms.
#include "shared.hpp"
#include "script.hpp"
#include "statements.hpp"

namespace vtl::mod::anomaly_flow {

namespace {

// Raised by predict and predict_proba while best_estimator is still None, before the pipeline is
// asked for scores.
constexpr const char* kNotTrained = "Train the model first by calling execute/fit method.";
constexpr const char* kScorerDocs = "https://scikit-learn.org/stable/modules/model_evaluation.html#string-name-scorers";

py::object private_attr(py::handle self, const char* key) { return self.attr(key); }

// `self.best_estimator, self.best_score = pair`
void store_search_result(py::handle self, py::handle pair) {
    auto [best, score] = glue::unpack_pair(pair);
    self.attr("best_estimator") = best;
    self.attr("best_score") = score;
}

// Copies the search arguments that both roads hand to the base execute under unchanged names. X
// and total_execution_time are left for the caller to add. random_state is copied as passed, so
// execute must overwrite it once its default is chosen.
py::dict search_keywords(glue::Args& a) {
    py::dict kw;
    for (const char* name : {"exectype", "n_jobs", "pre_dispatch", "verbosity", "param_grid", "max_eval_time_minute",
                             "num_option_per_pipeline", "random_state"})
        kw[name] = a[name];
    return kw;
}

}  // namespace

py::object custom_loss_func(glue::Args& a) {
    py::object evaluator = global("AnomalyScoreEvaluator")("average", "anomaly_f1", 5, 0.5);
    // The evaluator takes scores first and labels second, the reverse of this function's own
    // parameter order, so the arguments are picked by name.
    return evaluator.attr("score")(a["predictions"], a["ground_truth"]);
}

py::object flow_init(glue::Args& a) {
    // The base constructor runs first, so the values set below stand even if it sets the same
    // attributes.
    glue::super(a).attr("__init__")();
    py::handle self = a.self();
    // None tells execute to build its own train/validation split; a cv set by the caller is kept
    // instead.
    self.attr("cv") = py::none();
    self.attr(kScorerKey) = py::none();
    self.attr(kThresholdsKey) = py::none();
    for (const char* name : {"contamination", "anomaly_threshold_method", "std_threshold", "qfunction_threshold",
                             "medianabsolutedev_threshold", "adaptivecontamination_threshold"})
        self.attr(name) = a[name];
    return py::none();
}

// Accepts None, which clears the thresholds, or a non-empty numpy array whose tolist() yields
// Python numbers. np.array([0.7]) passes, an empty array is refused by the size test, and a 2-D
// array is refused because its items are lists. A refusal raises before the store, so the previous
// thresholds stay.
py::object set_best_thresholds(glue::Args& a) {
    py::handle value = a["best_thresholds"];
    bool accepted = value.is_none();
    if (!accepted && glue::is_ndarray(value) && glue::compare(value.attr("size"), py::int_(0), Py_GT)) {
        accepted = true;
        // a 0-d array's tolist() is a scalar, which the interpreter refuses to iterate
        for (py::handle item : value.attr("tolist")()) {
            // tolist() has already turned numpy scalars into Python ones, so a float32 array
            // passes. NaN is a float and passes too, which is why predict tests for it separately.
            if (!PyLong_Check(item.ptr()) && !PyFloat_Check(item.ptr())) {
                accepted = false;
                break;
            }
        }
    }
    if (!accepted) glue::raise(PyExc_TypeError, "best_threshold should be None or numpy.ndarray of int/float");
    a.self().attr(kThresholdsKey) = value;
    return py::none();
}

py::object get_best_thresholds(glue::Args& a) { return private_attr(a.self(), kThresholdsKey); }

// Chooses between two kinds of scoring. A given scoring goes straight to the base class and leaves
// no evaluator. Without one, an evaluator is built from the scoring_* arguments and kept on self,
// while the base search receives custom_loss_func wrapped as an sklearn scorer. Whether an
// evaluator is kept later decides how score works and whether execute can set thresholds.
py::object set_scoring(glue::Args& a) {
    py::handle self = a.self();
    if (glue::truthy(a["scoring"])) {
        // Drops the evaluator of an earlier call; score tries the evaluator first and would
        // otherwise ignore the scoring chosen now.
        self.attr(kScorerKey) = py::none();
        glue::super(a).attr("set_scoring")(a["scoring"]);
        return py::none();
    }
    self.attr(kScorerKey) = global("AnomalyScoreEvaluator")(a["scoring_method"], a["scoring_metric"],
                                                           a["scoring_topk_param"], a["score_validation"]);
    py::object make_scorer = glue::from_import("sklearn.metrics", "make_scorer");
    // With greater_is_better true, sklearn leaves the sign of the result alone, so a higher F1
    // ranks as better.
    py::object scorer = make_scorer(global("custom_loss_func"), py::arg("greater_is_better") = true);
    glue::super(a).attr("set_scoring")(scorer);
    return py::none();
}

// Runs the search without labels: refuse unsupported exectypes, make sure a scorer is set, install
// the label-free cross-validation function, search through the base class, then derive thresholds
// from the training rows. The threshold step comes last because it belongs to the best_estimator
// that the search has just stored.
py::object train_unsupervised_model(glue::Args& a) {
    py::handle self = a.self();
    py::handle exectype = a["exectype"];
    // Only these two exectypes are accepted. The default of execute, single_node_complete_search,
    // is not among them, so a caller without validation data has to name one.
    if (!glue::equals(exectype, "spark_node_random_search") && !glue::equals(exectype, "spark_node_complete_search")) {
        py::object text = py::str("training of unsupervised model is not supported for ") + glue::borrow(exectype);
        glue::raise_obj(PyExc_Exception, text);
    }
    // A non-empty name takes the first branch of set_scoring, so no evaluator is kept in this
    // case.
    if (self.attr("scoring").is_none()) self.attr("set_scoring")("em_score");
    self.attr("set_cross_val_score")(global("unsupervised_anomaly_cross_val_score"));
    py::dict kw = search_keywords(a);
    kw["X"] = a["trainX"];
    kw["total_execution_time"] = a["total_execution_time"];
    // Calls the base class's execute; going through self would re-enter the override below and
    // start over.
    store_search_result(self, glue::super(a).attr("execute")(**kw));
    // thresholds belong to the pipeline they were set for: a rule that refuses the new best pipeline's
    // scores leaves none, where the last run's would label the new scores in silence
    self.attr("set_best_thresholds")(py::none());
    self.attr("_generate_anomaly_threshold_for_unsupervised_modeling")(a["trainX"]);
    return py::none();
}

// Requires exactly the classes 0 and 1. Labels [0, 0, 1] pass, [0, 0] and [0, 1, 2] fail the
// count, and [-1, 1] has two classes but fails the membership test.
py::object check_validation_label(glue::Args& a) {
    py::object unique_val = global("np").attr("unique")(a["validy"]);
    if (py::len(unique_val) != 2) glue::raise(PyExc_Exception, "validy must have some samples from positive and negative classes");
    if (!unique_val.contains(py::int_(0)) || !unique_val.contains(py::int_(1)))
        glue::raise(PyExc_Exception, "validy must have 0 and 1 class labels");
    return py::none();
}

// Entry point of both roads. With neither validX nor validy it hands over to the unsupervised
// training. Otherwise it joins training and validation rows into one labelled table, searches with
// a split that validates on the validation rows unless the caller set a cv, refits the winner on
// trainX and takes thresholds from the evaluator if one is kept. Both roads return self, so calls
// can be chained.
py::object execute(glue::Args& a) {
    py::handle self = a.self();
    global("check_custom_stage_random_state")(self.attr("stages"));
    py::object random_state = glue::borrow(a["random_state"]);
    if (random_state.is_none()) {
        glue::warn(PyExc_UserWarning, "random_state argument not set, setting it to 42.");
        random_state = py::int_(42);
    }
    py::object logger = global("LOGGER");
    py::handle trainX = a["trainX"], validX = a["validX"], validy = a["validy"];
    // Both must be None for the unsupervised road; giving just one of them leads to the
    // semi-supervised checks.
    if (validX.is_none() && validy.is_none()) {
        logger.attr("info")("Running Unsupervised Anomaly Model");
        self.attr("execution_model") = "un-supervised";
        // The arguments are passed by position, so their order must match the parameter list
        // registered for _train_unsupervised_model.
        self.attr("_train_unsupervised_model")(trainX, a["exectype"], a["n_jobs"], a["pre_dispatch"], a["verbosity"],
                                               a["param_grid"], a["max_eval_time_minute"], a["num_option_per_pipeline"],
                                               random_state, a["total_execution_time"]);
        return glue::self_of(a);
    }
    logger.attr("info")("Running semi-supervised Anomaly Model");
    self.attr("execution_model") = "semi-supervised";
    // Cleared before the search, so a run that fails or keeps no evaluator does not end with
    // thresholds fitted to an earlier pipeline.
    self.attr("set_best_thresholds")(py::none());
    self.attr("_check_validation_label")(validy);
    // Called without arguments, set_scoring takes its evaluator branch, which lets the thresholds
    // be set at the end of this method.
    if (self.attr("scoring").is_none()) self.attr("set_scoring")();
    // the split an earlier call made for its own rows is made again for these: kept, it would score
    // on that call's validation rows (training on some of these, or indexing past them)
    py::object cv = self.attr("cv");
    if (cv.is_none() || cv.is(py::getattr(self, kOwnSplit, py::none()))) {
        py::object tmp_lbl = self.attr("_get_anomaly_db_label")(trainX.attr("shape")[py::int_(0)], validX.attr("shape")[py::int_(0)]);
        self.attr("_set_train_validation_cv")(tmp_lbl);
        // Reads cv back from self instead of keeping the list that was passed in, because the test
        // above compares identity. A cv the caller sets later is a different object and is
        // therefore respected.
        self.attr(kOwnSplit) = self.attr("cv");
    }
    // The joined table must hold the training rows first and the validation rows after them, since
    // the split refers to rows by position.
    py::object anomaly_db = self.attr("_get_anomaly_db")(trainX, validX, validy, self.attr("label_column"));
    py::dict kw = search_keywords(a);
    kw["X"] = anomaly_db;
    // Replaces the raw argument copied by search_keywords, which may still be None, with the
    // resolved seed.
    kw["random_state"] = random_state;
    kw["total_execution_time"] = a["total_execution_time"];
    store_search_result(self, glue::super(a).attr("execute")(**kw));
    py::object best = self.attr("best_estimator");
    if (glue::truthy(best)) {
        // Refits on the training rows alone, without the label column or the validation rows, so
        // the scores taken next are for rows this fit has not seen.
        best.attr("fit")(trainX);
        py::object evaluator = private_attr(self, kScorerKey);
        if (glue::truthy(evaluator)) {
            // The returned score is dropped. The call is made so that the evaluator works on the
            // validation scores before its best thresholds are read.
            self.attr("score")(validX, validy);
            self.attr("set_best_thresholds")(evaluator.attr("get_best_thresholds")());
        } else {
            logger.attr("warning")("Please set threshold using set_best_thresholds() before calling predict().");
        }
    }
    return glue::self_of(a);
}

// Stacks training and validation rows into one frame with a label column at the end. Training rows
// are labelled 0, and validation rows keep their labels from y_test.
py::object get_anomaly_db(glue::Args& a) {
    py::module_ np = glue::numpy();
    const auto no_of_class = py::len(np.attr("unique")(a["y_test"]));
    if (no_of_class < 2) {
        py::object text = py::str("The number of classes has to be greater than one; got %d class").attr("__mod__")(no_of_class);
        glue::raise_obj(PyExc_ValueError, text);
    }
    py::handle X_train = a["X_train"], X_test = a["X_test"];
    auto pandas_object = [](py::handle X) { return glue::is_dataframe(X) || glue::is_series(X); };
    if (!pandas_object(X_train) || !pandas_object(X_test)) {
        auto type_of = [](py::handle X) { return std::string(py::str(py::type::handle_of(X).attr("__name__"))); };
        glue::raise(PyExc_TypeError,
                    "With validation data, AnomalyFlow joins the training and validation rows as pandas DataFrames, "
                    "whose columns name the features. Got " + type_of(X_train) + " for trainX and " + type_of(X_test) +
                        " for validX; pass each as a pandas.DataFrame with the same columns.");
    }
    // concat matches columns by name and fills a column that one side lacks with NaN. The result
    // is a new frame, so the column changes below do not touch the caller's data.
    py::object train_db = glue::pandas().attr("concat")(py::make_tuple(X_train, X_test), py::arg("axis") = 0);
    // Three training rows and y_test [0, 1] give [0, 0, 0, 0, 1]. A plain list is assigned by
    // position, so repeated index values left by concat cannot misplace labels.
    py::list labels(np.attr("zeros")(a["X_train"].attr("shape")[py::int_(0)]));
    for (py::handle label : a["y_test"]) labels.append(label);
    py::handle class_label = a["class_label"];
    if (!class_label.is_none() && train_db.attr("columns").contains(class_label)) {
        // An existing label column is removed and added again, which replaces its values and moves
        // it to the end, as in the other branch.
        if (PyObject_DelItem(train_db.ptr(), class_label.ptr()) < 0) throw py::error_already_set();
        train_db[class_label] = labels;
    } else {
        train_db[py::str("zirv_anomaly_label")] = labels;
        a.self().attr("label_column") = "zirv_anomaly_label";
    }
    return train_db;
}

// Builds the fold number of each row for PredefinedSplit, where -1 means the row is never in a
// test fold. Three training and two validation rows give [-1, -1, -1, 1, 1], so there is a single
// fold, numbered 1.
py::object get_anomaly_db_label(glue::Args& a) {
    py::module_ np = glue::numpy();
    py::list folds(np.attr("zeros")(a["X_train_row_count"]) - py::int_(1));
    folds.attr("extend")(np.attr("ones")(a["X_test_row_count"]));
    return folds;
}

py::object set_train_validation_cv(glue::Args& a) {
    py::object split = global("PredefinedSplit")(a["tmp_lbl"]);
    // For the folds [-1, -1, -1, 1, 1] this holds one pair: train on rows 0 to 2, test on rows 3
    // and 4. split() is a generator that can be read once, so the list lets many candidate
    // pipelines use the same split.
    a.self().attr("set_cross_validation")(py::list(split.attr("split")()));
    return py::none();
}

// Whether numeric thresholds hold a NaN; thresholds numpy cannot read as numbers are left to the
// comparisons, as before.
bool unset_thresholds(py::handle thresholds) {
    py::module_ np = glue::numpy();
    py::object values;
    try {
        // None would convert to NaN here and count as unset, so predict rules out None before
        // calling.
        values = np.attr("asarray")(thresholds, py::arg("dtype") = "float64");
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_TypeError) && !e.matches(PyExc_ValueError)) throw;
        return false;
    }
    return glue::truthy(np.attr("isnan")(values).attr("any")());
}

// Turns anomaly scores into labels: -1 above the threshold, 1 at or below it. With a threshold of
// 0.5, scores [0.2, 0.5, 0.9] become [1, 1, -1]. A NaN score falls in neither mask and keeps its
// value.
py::object predict(glue::Args& a) {
    py::handle self = a.self();
    py::object best = self.attr("best_estimator");
    if (best.is_none()) glue::raise(PyExc_Exception, kNotTrained);
    py::object thresholds = self.attr("get_best_thresholds")();
    py::object anomaly_score = best.attr("predict")(a["X"]);
    if (thresholds.is_none()) glue::raise(PyExc_Exception, "No thresholds set.");
    // A NaN threshold (a rule's over training scores that held an infinite or missing value) puts no
    // score in either mask: the scores themselves would come back, cut to integers, as if labels.
    if (unset_thresholds(thresholds))
        glue::raise(PyExc_ValueError, "The thresholds " + glue::str_of(py::repr(thresholds)) + " hold NaN, so no score "
                                      "can be labelled against them. Set finite thresholds with set_best_thresholds(), "
                                      "or run execute on training rows whose scores are finite.");
    // both masks come from the scores as returned, so a label written first cannot flip the second test
    py::object is_an_anomaly = glue::rich_compare(anomaly_score, thresholds, Py_GT);
    py::object is_not_an_anomaly = glue::rich_compare(anomaly_score, thresholds, Py_LE);
    anomaly_score[is_an_anomaly] = py::int_(-1);
    anomaly_score[is_not_an_anomaly] = py::int_(1);
    py::object builtin_int = glue::builtin("int");
    py::object casted;
    try {
        casted = anomaly_score.attr("astype")(builtin_int, py::arg("errors") = "ignore");
    } catch (py::error_already_set& e) {
        // numpy's astype has no `errors`; pandas' keeps values it cannot cast (a NaN) as they are
        if (glue::is_ndarray(anomaly_score) && e.matches(PyExc_TypeError)) {
            // A one-dimensional array of n scores becomes a one-column frame here, so the labels
            // come back with shape (n, 1).
            casted = glue::pandas().attr("DataFrame")(anomaly_score).attr("astype")(builtin_int, py::arg("errors") = "ignore");
        } else {
            global("LOGGER").attr("exception")(e.value());
            throw;
        }
    }
    return casted.attr("values");
}

// Returns the pipeline's raw anomaly scores, the values predict compares with the thresholds. They
// are not scaled to probabilities, and no thresholds need to be set.
py::object predict_proba(glue::Args& a) {
    py::object best = a.self().attr("best_estimator");
    if (best.is_none()) glue::raise(PyExc_Exception, kNotTrained);
    return best.attr("predict")(a["X"]);
}

// Tries three ways in order: the kept evaluator on raw scores, then, after unsupervised training,
// the named sklearn metric on predicted labels, and finally the base class's score.
py::object score(glue::Args& a) {
    py::handle self = a.self();
    py::object best = self.attr("best_estimator");
    py::object evaluator = private_attr(self, kScorerKey);
    if (glue::truthy(best) && glue::truthy(evaluator)) return evaluator.attr("score")(best.attr("predict")(a["X"]), a["y"]);
    if (glue::equals(self.attr("execution_model"), "un-supervised")) {
        py::object scoring = self.attr("scoring");
        if (!glue::truthy(best) || !glue::truthy(scoring)) glue::raise(PyExc_Exception, "Either best_estimator is not set or scoring is not set");
        py::object get_scorer_names = glue::from_import("sklearn.metrics", "get_scorer_names");
        py::object get_scorer = glue::from_import("sklearn.metrics", "get_scorer");
        if (!get_scorer_names().contains(scoring))
            glue::raise(PyExc_Exception, std::string("scoring should be string : ") + kScorerDocs);
        // These are the -1 and 1 labels of predict, so thresholds must be set, and y is compared
        // with that coding.
        py::object pred_val = self.attr("predict")(a["X"]);
        py::object scorer = get_scorer(scoring);
        // Calls the metric itself because the predictions already exist, whereas a scorer would
        // ask an estimator for them. The scorer's sign is not applied, so a neg_ scorer yields the
        // plain positive error.
        return scorer.attr("_score_func")(a["y"], pred_val, **scorer.attr("_kwargs"));
    }
    return glue::super(a).attr("score")(a["X"], a["y"]);
}

py::object to_str(glue::Args& a) {
    py::handle self = a.self();
    // Each text carries its own separator, and the first opens the bracket that is closed after
    // the thresholds.
    static const std::pair<const char*, const char*> kPieces[] = {
        {"(Pipeline Id=", "pipeline_id"}, {", Stages=", "stages"},       {", Id Column=", "id_column"},
        {", Time Column=", "time_column"}, {", Label Column=", "label_column"}, {", Label Prefix=", "label_prefix"},
        {", Cross Validation=", "cv"},   {", Scoring=", "scoring"},     {", Best Estimator=", "best_estimator"},
        {", Best Score=", "best_score"},
    };
    // joined as Python text: a value may hold what no UTF-8 bytes spell (a name decoded with
    // surrogateescape), which the interpreter's str keeps
    py::list pieces;
    pieces.append(py::str(py::type::handle_of(self).attr("__name__")));
    for (const auto& [text, attr] : kPieces) {
        pieces.append(py::str(text));
        pieces.append(py::str(self.attr(attr)));
    }
    pieces.append(py::str(", Best Thresholds="));
    pieces.append(py::str(private_attr(self, kThresholdsKey)));
    pieces.append(py::str(")"));
    return py::str("").attr("join")(pieces);
}

py::object to_repr(glue::Args& a) {
    py::handle self = a.self();
    // Uses the full text of the type and the whole instance dictionary, unlike __str__, which
    // prints the short class name and a fixed choice of attributes.
    return py::str(py::type::handle_of(self)) + py::str("(") + py::repr(self.attr("__dict__")) + py::str(")");
}

}  // namespace vtl::mod::anomaly_flow
