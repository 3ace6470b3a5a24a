import importlib.machinery
import inspect
import pickle
import re

import numpy as np
import pytest
from scipy.stats import nct
from sklearn.base import BaseEstimator, ClassifierMixin, clone
from sklearn.exceptions import NotFittedError

from vornik_ts_libs.deps.zirv.anomaly_detection.algorithms import lof_search
from vornik_ts_libs.deps.zirv.anomaly_detection.algorithms.extended_lof import ExtendedLocalOutlierFactor
from vornik_ts_libs.deps.zirv.anomaly_detection.algorithms.lof_search import LOFSearch

NO_SAMPLES = "There are no enough samples for cv"


class FixedFactors(BaseEstimator):
    """Detector whose factors are given; only the parameters it declares are set by the search."""

    def __init__(self, factors=None, n_neighbors=1, contamination=None):
        self.factors = factors
        self.n_neighbors = n_neighbors
        self.contamination = contamination

    def fit(self, X, y=None):
        self.negative_outlier_factor_ = np.asarray(self.factors, dtype=float)
        return self

    def fit_predict(self, X, y=None):
        return self.fit(X)


class NoSearchParameters(BaseEstimator):
    def fit(self, X, y=None):
        self.negative_outlier_factor_ = -np.linspace(1.0, 2.0, len(X))
        return self

    fit_predict = fit


class SeededFactors(BaseEstimator):
    """Detector whose factors are drawn from a generator seeded by its neighbour count: many neighbour
    counts and long score tails without fitting a neighbour model."""

    def __init__(self, n_neighbors=1, contamination=None):
        self.n_neighbors = n_neighbors
        self.contamination = contamination

    def fit(self, X, y=None):
        self.negative_outlier_factor_ = -np.random.default_rng(self.n_neighbors).lognormal(size=len(X))
        return self

    fit_predict = fit


def reference_search(X, neighbors, contaminations, eps=1e-08, detector=ExtendedLocalOutlierFactor):
    """The search written plainly with numpy and scipy: (k, t, cdf, c, dfc, ncpc) per contamination and
    the winner."""
    collector = []
    for c in contaminations:
        samps = int(c * len(X))
        stats = {key: [] for key in ("tck", "mck_out", "mck_in", "vck_out", "vck_in")}
        for k in neighbors:
            clf = detector(n_neighbors=k, contamination=c)
            clf.fit_predict(X)
            scores = np.log(-clf.negative_outlier_factor_)
            order = scores.argsort()
            high, low = scores[order[-samps:]], scores[order[:samps]]
            mc_out, mc_in, vc_out, vc_in = np.mean(high), np.mean(low), np.var(high), np.var(low)
            stats["tck"].append((mc_out - mc_in) / np.sqrt(eps + (1 / samps) * (vc_out + vc_in)))
            for key, value in zip(("mck_out", "mck_in", "vck_out", "vck_in"), (mc_out, mc_in, vc_out, vc_in)):
                stats[key].append(value)
        largest = np.array(stats["tck"]).argsort()[-1]
        means = [np.mean(stats[key]) for key in ("mck_out", "mck_in", "vck_out", "vck_in")]
        ncpc = (means[0] - means[1]) / np.sqrt(eps + (1 / samps) * (means[2] + means[3]))
        t_opt = stats["tck"][largest]
        collector.append((neighbors[largest], t_opt, nct(2 * samps - 2, ncpc).cdf(t_opt), c, 2 * samps - 2, ncpc))
    best = max(collector, key=lambda entry: entry[2])
    return collector, best


@pytest.fixture(scope="module")
def planted():
    rng = np.random.default_rng(11)
    X = rng.normal(size=(300, 3))
    X[[7, 150, 299]] += 6.0
    return X


def test_module_is_compiled_with_its_imports():
    assert lof_search.__file__.endswith(tuple(importlib.machinery.EXTENSION_SUFFIXES))
    assert LOFSearch.__bases__ == (BaseEstimator, ClassifierMixin)
    assert lof_search.ExtendedLocalOutlierFactor is ExtendedLocalOutlierFactor
    assert lof_search.nct is nct and lof_search.np is np
    assert "predict" not in vars(LOFSearch) and "score" not in vars(LOFSearch)


def test_defaults_are_shared_and_never_changed(planted, capsys):
    first, second = LOFSearch(), LOFSearch()
    assert str(inspect.signature(LOFSearch)) == (
        "(base_estimator=ExtendedLocalOutlierFactor(), neighbors=[5, 10, 15], contaminations=[0.001, 0.01], "
        "eps=1e-08)")
    for name in ("base_estimator", "neighbors", "contaminations"):
        assert getattr(first, name) is getattr(second, name)
    template = first.base_estimator
    LOFSearch(contaminations=[0.02]).fit(planted)
    capsys.readouterr()
    assert template.get_params() == ExtendedLocalOutlierFactor().get_params()
    assert not hasattr(template, "negative_outlier_factor_")
    assert first.neighbors == [5, 10, 15] and first.contaminations == [0.001, 0.01]


def test_search_matches_a_plain_reading_and_finds_the_planted_rows(planted, capsys):
    neighbors, contaminations = [5, 10, 20], [0.01, 0.03, 0.05]
    search = LOFSearch(neighbors=neighbors, contaminations=contaminations)
    assert search.fit(planted) is search
    assert capsys.readouterr().out == "3\n9\n15\n"
    _, best = reference_search(planted, neighbors, contaminations)
    chosen = search.best_estimator_
    assert type(chosen) is ExtendedLocalOutlierFactor and chosen is not search.base_estimator
    assert (chosen.n_neighbors, chosen.contamination) == (best[0], best[3])
    assert not hasattr(chosen, "negative_outlier_factor_")
    factors = search.fit_predict_score(planted)
    assert factors.shape == (300,) and set(np.argsort(factors)[:3]) == {7, 150, 299}


@pytest.fixture
def nct_calls(monkeypatch):
    """The (degrees of freedom, noncentrality, t) of every cdf the search asks of nct."""
    calls = []

    def recording_nct(df, nc):
        frozen = nct(df, nc)

        class Recorder:
            def cdf(self, t):
                calls.append((df, nc, t))
                return frozen.cdf(t)
        return Recorder()

    monkeypatch.setattr(lof_search, "nct", recording_nct)
    return calls


def test_statistics_equal_numpys_to_the_last_bit(planted, capsys, nct_calls):
    neighbors, contaminations = [4, 8, 12], [0.01, 0.04]
    LOFSearch(neighbors=neighbors, contaminations=contaminations).fit(planted)
    collector, _ = reference_search(planted, neighbors, contaminations)
    assert nct_calls == [(dfc, ncpc, t_opt) for _, t_opt, _, _, dfc, ncpc in collector]


def test_statistics_equal_numpys_at_every_summation_step(capsys, nct_calls):
    # tails of 7 to 300 scores and nine neighbour counts fall either side of the steps of numpy's
    # pairwise summation (one running sum below eight values, eight up to 128, halves above that)
    X = np.zeros((1000, 1))
    neighbors, contaminations = list(range(1, 10)), [0.007, 0.008, 0.009, 0.128, 0.129, 0.3]
    LOFSearch(base_estimator=SeededFactors(), neighbors=neighbors, contaminations=contaminations).fit(X)
    collector, _ = reference_search(X, neighbors, contaminations, detector=SeededFactors)
    assert [dfc for _, _, _, _, dfc, _ in collector] == [2 * s - 2 for s in (7, 8, 9, 128, 129, 300)]
    assert nct_calls == [(dfc, ncpc, t_opt) for _, t_opt, _, _, dfc, ncpc in collector]


def test_sample_count_boundary_of_the_default_contaminations(capsys):
    rng = np.random.default_rng(0)
    short = LOFSearch()
    with pytest.raises(Exception, match=re.escape(NO_SAMPLES)) as info:
        short.fit(rng.normal(size=(1999, 1)))
    assert type(info.value) is Exception and capsys.readouterr().out == "1\n"
    assert not hasattr(short, "best_estimator_")
    LOFSearch().fit(rng.normal(size=(2000, 1)))
    assert capsys.readouterr().out == "2\n20\n"


def test_second_fit_does_nothing(planted, capsys):
    search = LOFSearch(contaminations=[0.01]).fit(planted)
    chosen = search.best_estimator_
    capsys.readouterr()
    assert search.fit(np.zeros((3, 1)), "ignored") is search
    assert capsys.readouterr().out == "" and search.best_estimator_ is chosen


def test_fit_predict_score_needs_a_fit():
    with pytest.raises(NotFittedError):
        LOFSearch().fit_predict_score(np.zeros((10, 1)))


def test_equal_cdfs_choose_the_later_contamination(capsys):
    factors = -np.exp(np.linspace(0.0, 1.0, 200) ** 2)
    search = LOFSearch(base_estimator=FixedFactors(factors), neighbors=[3, 4], contaminations=[0.01, 0.0149])
    search.fit(np.zeros((200, 1)))
    assert capsys.readouterr().out == "2\n2\n"
    # both neighbour counts give the same statistic: the argsort decides, as numpy's does
    expected_k = [3, 4][np.array([1.0, 1.0]).argsort()[-1]]
    assert search.best_estimator_.n_neighbors == expected_k
    assert search.best_estimator_.contamination == 0.0149
    assert search.best_estimator_.get_params()["factors"] is factors


def test_nan_statistics_leave_no_choice(capsys):
    positive = np.linspace(1.0, 2.0, 200)  # the log of a negated positive factor is NaN
    search = LOFSearch(base_estimator=FixedFactors(positive), neighbors=[3], contaminations=[0.01])
    with np.errstate(invalid="ignore"), pytest.raises(KeyError, match=re.escape(
            "'k': No contamination could be chosen: the statistic of every one of [0.01] is NaN.")):
        search.fit(np.zeros((200, 1)))
    assert type(search.best_estimator_) is FixedFactors  # assigned before the lookup failed


def test_template_without_search_parameters_is_copied_plainly(capsys):
    template = NoSearchParameters()
    search = LOFSearch(base_estimator=template, neighbors=[5], contaminations=[0.01]).fit(np.zeros((200, 1)))
    assert type(search.best_estimator_) is NoSearchParameters and search.best_estimator_ is not template


def test_empty_neighbor_list_fails_at_the_choice(capsys):
    with pytest.raises(IndexError, match=re.escape("The 'neighbors' argument must hold at least one neighbour count "
                                                  "to try, such as [5, 10, 15]. Got [] instead.")):
        LOFSearch(neighbors=[], contaminations=[0.01]).fit(np.zeros((200, 1)))
    assert capsys.readouterr().out == "2\n"


@pytest.mark.parametrize("contaminations, error, text", [
    ([np.nan], ValueError, "The 'contaminations' argument must hold finite fractions of the rows, such as [0.001, "
                           "0.01]. Got [nan] instead."),
    ([0.01, np.inf], ValueError, "The 'contaminations' argument must hold finite fractions of the rows"),
    ([], KeyError, "'k': The 'contaminations' argument must hold at least one fraction of the rows to try"),
], ids=["nan", "infinite", "empty"])
def test_contaminations_that_count_no_rows_are_named(capsys, contaminations, error, text):
    with pytest.raises(error, match=re.escape(text)):
        LOFSearch(neighbors=[5], contaminations=contaminations).fit(np.random.default_rng(0).normal(size=(300, 2)))
    assert capsys.readouterr().out == ""  # refused before any detector is fitted


@pytest.mark.parametrize("neighbors", [[0], [5, -1], [2.5], [True], ["5"]], ids=["zero", "negative", "float", "bool", "text"])
@pytest.mark.parametrize("rows", [20, 300], ids=["few-rows", "enough-rows"])
def test_neighbour_counts_below_one_are_named(capsys, neighbors, rows):
    with pytest.raises(ValueError, match=re.escape(
            "The 'neighbors' argument must hold neighbour counts, integers of 1 or more, such as [5, 10, 15]. Got "
            f"{neighbors!r} instead.")):
        LOFSearch(neighbors=neighbors).fit(np.random.default_rng(0).normal(size=(rows, 2)))
    assert capsys.readouterr().out == ""


def test_clone_and_pickle(planted, capsys):
    search = LOFSearch(neighbors=[5, 10], contaminations=[0.02]).fit(planted)
    assert not hasattr(clone(search), "best_estimator_")
    restored = pickle.loads(pickle.dumps(search))
    np.testing.assert_array_equal(restored.fit_predict_score(planted), search.fit_predict_score(planted))
