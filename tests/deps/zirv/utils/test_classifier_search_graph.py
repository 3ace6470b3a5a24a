import numpy as np
import pytest
from scipy import sparse
from sklearn.base import clone
from sklearn.model_selection import cross_val_score, train_test_split
from sklearn.pipeline import Pipeline
from threadpoolctl import threadpool_limits

from vornik_ts_libs.deps.zirv.utils import classifier_search_graph as csg



@pytest.fixture(autouse=True)
def one_thread():
    # OpenMP pools sized to every core spin against each other on tiny fits (xgboost most of all)
    with threadpool_limits(1):
        yield


SKIP_NAMES = ["skiptransformation", "skipscaling", "skipfeaturepreprocessing", "skipmodelfeaturegeneration"]
# step names that are not the lower-cased class name
RENAMED = {"discretizer": "KBinsDiscretizer", "quantilescalinguniform": "QuantileTransformer",
           "quantilescalingnormal": "QuantileTransformer", "kmeanclusterfeature": "KMeans"}


def inner(obj):
    """The estimator a model-based feature generator wraps, else None."""
    return obj.get_params(deep=False)["estimator"] if type(obj).__name__ == "ModelbasedFeatureGenerator" else None


def all_objects(graph):
    """Every distinct object of a graph: entry objects and the estimators they were built with."""
    seen = {}
    for stage in graph:
        for _, obj in stage:
            seen[id(obj)] = obj
            params = obj.get_params(deep=False)
            for key in ("estimator", "base_sampler", "base_model"):
                if key in params and hasattr(params[key], "get_params"):
                    seen[id(params[key])] = params[key]
    return list(seen.values())


def seeded_with(graph, seed):
    return [o for o in all_objects(graph) if o.get_params(deep=False).get("random_state", None) == seed]


# ---------------------------------------------------------------------------------------------
# Structure


def test_module_is_compiled_and_seed_is_42():
    assert csg.__file__.endswith(".so")
    assert csg.RANDOM_STATE == 42


def test_ac_dag_stages_and_step_names():
    graph = csg.get_ac_dag()
    assert [len(stage) for stage in graph] == [6, 7, 18, 19, 17]
    assert [stage[0][0] for stage in graph[:4]] == SKIP_NAMES
    assert all(type(stage[0][1]).__name__ == "NoOp" for stage in graph[:4])
    assert graph[4][0][0] == "bernoullinb" and graph[4][-1][0] == "nusvc"
    assert not any(name.startswith("skip") for name, _ in graph[4])
    for name, obj in [e for stage in graph[:4] for e in stage[1:]] + graph[4]:
        wrapped = inner(obj)
        cls = type(obj if wrapped is None else wrapped).__name__
        if name in RENAMED:
            assert cls == RENAMED[name]
        else:
            assert name == cls.lower() + ("" if wrapped is None else "feature"), name
    # the model-based features wrap the classifiers in the same order, with k-means placed before the last
    wrapped = [type(inner(obj)).__name__ for _, obj in graph[3][1:]]
    classifiers = [type(obj).__name__ for _, obj in graph[4]]
    assert wrapped == classifiers[:-1] + ["KMeans", classifiers[-1]]


def test_ac_dag_counts_85_distinct_objects():
    assert len(all_objects(csg.get_ac_dag())) == 85


def test_ac_dag_keyword_arguments():
    stages = csg.get_ac_dag()
    entries = {name: obj for stage in stages for name, obj in stage}
    assert entries["svc"].probability is True and entries["nusvc"].probability is True
    for name in ("svcfeature", "nusvcfeature"):
        default = type(inner(entries[name]))().probability
        assert inner(entries[name]).probability == default
    assert entries["robustscaler"].quantile_range == (25, 75)
    assert all(type(v) is int for v in entries["robustscaler"].quantile_range)
    assert entries["quantilescalinguniform"].output_distribution == "uniform"
    assert entries["quantilescalingnormal"].output_distribution == "normal"
    assert entries["xgbclassifier"].get_params()["random_state"] is None
    assert inner(entries["xgbclassifierfeature"]).get_params()["random_state"] is None
    # the one-hot encoder gives dense output, whatever the installed release calls that flag
    encoded = entries["onehotencoder"].fit_transform(np.array([[0], [1], [2]]))
    assert isinstance(encoded, np.ndarray) and encoded.shape == (3, 3)
    assert inner(entries["svcfeature"]) is not entries["svc"]


def test_ac_dag_shares_no_object_within_or_between_calls():
    first, second = csg.get_ac_dag(), csg.get_ac_dag()
    ids_first = {id(o) for o in all_objects(first)}
    assert not ids_first & {id(o) for o in all_objects(second)}
    assert not ids_first & {id(o) for o in all_objects(csg.auto_classifier_search_graph)}
    assert first is not second and all(a is not b for a, b in zip(first, second))
    assert first[0][0] is not second[0][0]


def test_random_state_is_read_at_call_time(monkeypatch):
    monkeypatch.setattr(csg, "RANDOM_STATE", 7)
    assert len(seeded_with(csg.get_ac_dag(), 7)) == 35
    assert len(seeded_with(csg.get_aic_dag(), 7)) == 32
    assert len(seeded_with(csg.auto_classifier_search_graph, 42)) == 35
    assert not seeded_with(csg.auto_classifier_search_graph, 7)


def test_class_names_are_looked_up_at_call_time(monkeypatch):
    class Marked(csg.PCA):
        pass

    monkeypatch.setattr(csg, "PCA", Marked)
    entries = dict(csg.get_ac_dag()[2])
    assert type(entries["pca"]) is Marked and entries["pca"].random_state == 42
    monkeypatch.delattr(csg, "ImbalancedClassifier")
    with pytest.raises(NameError, match="ImbalancedClassifier"):
        csg.get_aic_dag()


@pytest.mark.parametrize("builder", ["get_ac_dag", "get_aic_dag"])
@pytest.mark.parametrize("args, kwargs", [((None,), {}), ((), {"seed": 1})], ids=["positional", "keyword"])
def test_builders_take_no_arguments(builder, args, kwargs):
    with pytest.raises(TypeError, match=builder):
        getattr(csg, builder)(*args, **kwargs)


def test_module_graphs_are_shared_built_with_seed_42():
    assert [len(s) for s in csg.auto_classifier_search_graph] == [6, 7, 18, 19, 17]
    assert [len(s) for s in csg.auto_imbalanced_classifier_search_graph] == [6, 7, 18, 19, 37]
    assert seeded_with(csg.auto_imbalanced_classifier_search_graph, 42)
    import importlib
    again = importlib.import_module("vornik_ts_libs.deps.zirv.utils.classifier_search_graph")
    assert again.auto_classifier_search_graph is csg.auto_classifier_search_graph


# ---------------------------------------------------------------------------------------------
# Imbalanced graph


def test_aic_dag_leading_stages_match_ac_dag():
    ac, aic = csg.get_ac_dag(), csg.get_aic_dag()
    assert [len(stage) for stage in aic] == [6, 7, 18, 19, 37]
    for a, b in zip(ac[:4], aic[:4]):
        assert [(n, repr(o)) for n, o in a] == [(n, repr(o)) for n, o in b]


def test_aic_dag_estimator_stage():
    stage = csg.get_aic_dag()[4]
    names = [name for name, _ in stage]
    assert names[:6] == ["decisiontreeclassifier", "extratreesclassifier", "randomforestclassifier",
                         "logisticregression", "xgbclassifier", "allknn_decisiontreeclassifier"]
    assert names[-1] == "randomundersampler_xgbclassifier" and len(set(names)) == 37
    combos = [obj for _, obj in stage[5:]]
    assert all(type(o).__name__ == "ImbalancedClassifier" for o in combos)
    assert all(sorted(o.get_params(deep=False)) == ["base_model", "base_sampler"] for o in combos)
    samplers = [o.base_sampler for o in combos]
    models = [o.base_model for o in combos]
    # sampler-major order: each sampler object serves four consecutive entries, each model one in four
    for k in range(8):
        assert all(s is samplers[4 * k] for s in samplers[4 * k:4 * k + 4])
        assert names[5 + 4 * k].split("_")[0] == type(samplers[4 * k]).__name__.lower()
    for m in range(4):
        assert all(o is models[m] for o in models[m::4])
    assert len({id(s) for s in samplers}) == 8 and len({id(o) for o in models}) == 4
    assert stage[0][1] is not models[0] and stage[3][1] is not models[2]
    assert samplers[-1].random_state == 42 and samplers[0].get_params() == type(samplers[0])().get_params()
    assert models[3].get_params()["random_state"] is None
    assert len(all_objects([stage])) == 49


def test_aic_dag_shares_nothing_between_calls():
    first, second = csg.get_aic_dag(), csg.get_aic_dag()
    ids_first = {id(o) for o in all_objects(first)}
    assert not ids_first & {id(o) for o in all_objects(second)}
    assert not ids_first & {id(o) for o in all_objects(csg.auto_imbalanced_classifier_search_graph)}


# ---------------------------------------------------------------------------------------------
# Every entry can be fitted


def small_data():
    rng = np.random.default_rng(0)
    X = rng.uniform(0, 1, size=(60, 4))
    score = X[:, 0] + 0.5 * X[:, 1] + 0.2 * rng.normal(size=60)
    y = (score > np.median(score)).astype(int)  # balanced: nu-SVC's default nu needs it
    return X, y


AC_ENTRIES = [(s, n) for s, stage in enumerate(csg.auto_classifier_search_graph) for n, _ in stage]
AIC_ENTRIES = [n for n, _ in csg.auto_imbalanced_classifier_search_graph[4]]


@pytest.fixture(scope="module")
def fresh_graphs():
    return csg.get_ac_dag(), csg.get_aic_dag()


# scikit-learn's notes on the 60-row, 4-column sample (more quantiles, features or kernel components than it
# has, an unconverged network) and on the library defaults that the graph's entries keep
@pytest.mark.filterwarnings("ignore:n_quantiles .* is greater than the total number of samples:UserWarning")
@pytest.mark.filterwarnings("ignore:k=10 is greater than n_features:UserWarning")
@pytest.mark.filterwarnings("ignore:n_components > n_samples:UserWarning")
@pytest.mark.filterwarnings("ignore::sklearn.exceptions.ConvergenceWarning")
@pytest.mark.filterwarnings("ignore:The default value of `n_components` will change:FutureWarning")
@pytest.mark.filterwarnings("ignore:The SAMME.R algorithm:FutureWarning")
@pytest.mark.parametrize("stage, name", AC_ENTRIES, ids=[n for _, n in AC_ENTRIES])
def test_every_ac_entry_fits(fresh_graphs, stage, name):
    X, y = small_data()
    est = dict(fresh_graphs[0][stage])[name]
    if stage < 4:
        out = est.fit_transform(X, y)
        out = out.toarray() if sparse.issparse(out) else np.asarray(out)  # the discretizer is one-hot sparse
        assert out.shape[0] == len(X) and np.isfinite(out).all()
    else:
        pred = est.fit(X, y).predict(X)
        assert pred.shape == y.shape and set(pred) <= {0, 1}


@pytest.mark.parametrize("name", AIC_ENTRIES)
def test_every_aic_classifier_fits_imbalanced_data(fresh_graphs, name):
    X, y = small_data()
    y = (X[:, 0] > 0.75).astype(int)  # about one row in four
    est = dict(fresh_graphs[1][4])[name]
    pred = est.fit(X, y).predict(X)
    assert set(pred) <= {0, 1} and (pred == y).mean() > 0.6


# ---------------------------------------------------------------------------------------------
# A search over the stages


def staged_search(stages, X, y, scoring):
    """Pick the classifier with every other stage skipped, then each earlier stage in turn."""
    choice = [stage[0] for stage in stages[:-1]] + [None]
    order = [len(stages) - 1] + list(range(len(stages) - 1))
    best_score = -np.inf
    for s in order:
        for candidate in stages[s]:
            trial = list(choice)
            trial[s] = candidate
            pipe = Pipeline([(n, clone(o)) for n, o in trial])
            try:
                score = np.mean(cross_val_score(pipe, X, y, cv=3, scoring=scoring, error_score=np.nan))
            except ValueError:  # every fold failed (a step that refuses this data)
                continue
            if score > best_score:
                best_score, choice = score, trial
    return Pipeline([(n, clone(o)) for n, o in choice]), best_score


@pytest.mark.filterwarnings("ignore")
def test_search_over_stages_picks_a_sensible_pipeline():
    # two rings: no linear boundary separates them
    rng = np.random.default_rng(1)
    angle = rng.uniform(0, 2 * np.pi, 150)
    label = rng.integers(0, 2, 150)
    radius = np.where(label == 1, 1.0, 2.5) + 0.2 * rng.normal(size=150)
    X = np.c_[radius * np.cos(angle), radius * np.sin(angle)]
    X_train, X_test, y_train, y_test = train_test_split(X, label, test_size=0.3, random_state=0, stratify=label)

    linear = Pipeline([("logisticregression", clone(dict(csg.get_ac_dag()[4])["logisticregression"]))])
    linear_score = np.mean(cross_val_score(linear, X_train, y_train, cv=3, scoring="balanced_accuracy"))
    best, score = staged_search(csg.get_ac_dag(), X_train, y_train, "balanced_accuracy")
    assert score > 0.9 > linear_score + 0.2
    assert best.fit(X_train, y_train).score(X_test, y_test) > 0.9
