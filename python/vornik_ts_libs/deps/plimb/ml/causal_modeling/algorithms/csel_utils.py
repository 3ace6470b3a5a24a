"""Two-phase conditional-independence parent selection over lagged variables.

A lagged variable (j, -tau) is variable j, tau steps before the target's time. Phase 1 finds the
candidate parents of each selected variable by backward elimination: every candidate is tested
against the target given all other candidates, and the K weakest candidates that are not
significant at `phase1_alpha` are dropped, until every remaining candidate is significant. A
candidate's minimum association is the smallest absolute partial correlation it showed along the way.
Phase 2 tests each candidate (j, -tau) again, given the target's other candidates and the candidates
of variable j itself moved back by tau, which removes links that only reflect a common driver or
the cause's own memory; a parent variable's p-value is the smallest over its lags.

Phase 2 of one variable needs phase 1 of each of its candidate parents, so selectors that work on one
variable each would repeat the phase 1 of nearly every variable. Selectors built on the same array
object share their lagged matrices and phase-1 results instead, for as long as that array lives and
holds the same values, and only while they use the same test, K, integer (or no) seed, threshold and
lag depth: each variable's phase 1 is then computed once, with the result it would have on its own.
A test object counts as the same only while its state is what the last run left: results are kept
for a test whose state is fingerprinted (its pickled attributes, with classes and functions by
identity), and a test whose state cannot be (a closure or an object that does not pickle) shares and
keeps nothing from one run to the next.
"""
import hashlib
import io
import numbers
import pickle
import types
import weakref

import numpy as np

from vornik_ts_libs.deps.plimb.ml.causal_modeling.algorithms.ParCorrTest import ParCorrTest


# id of a dataset array -> the _SharedWork of the selectors built on it; an entry leaves when its
# array is collected, before the id can name another object.
_shared_work = {}


class _SharedWork:
    """Lagged matrices and phase-1 results computed from one dataset by one test."""

    def __init__(self, digest=None, test=None, state=None):
        self.digest = digest
        self.test = test
        self.state = state  # fingerprint of the test's state as the last run left it
        self.lagged = {}
        self.phase1 = {}


# The state of a test given as a class: each selector makes its own instance, taken to test alike.
_CLASS_STATE = b"class"


class _Unfingerprintable(Exception):
    pass


class _StatePickler(pickle.Pickler):
    """Pickles a test's state with classes, modules and plain functions by identity: what they do is
    their code; a closure or lambda carries state of its own that is not fingerprinted."""

    def persistent_id(self, obj):
        if isinstance(obj, (type, types.ModuleType)):
            return "ref:%d" % id(obj)
        if isinstance(obj, types.BuiltinFunctionType) and (obj.__self__ is None or isinstance(obj.__self__, types.ModuleType)):
            return "ref:%d" % id(obj)
        if isinstance(obj, types.FunctionType):
            if obj.__closure__ or "<" in obj.__qualname__:
                raise _Unfingerprintable
            return "ref:%d" % id(obj)
        return None


def _state_of(test):
    """Fingerprint of a test object's state, or None when it cannot be taken."""
    out = io.BytesIO()
    try:
        _StatePickler(out, protocol=4).dump(test)
    except Exception:  # _Unfingerprintable, or the object does not pickle
        return None
    return hashlib.blake2b(out.getvalue(), digest_size=16).digest()


def _digest(data):
    """Fingerprint of the values and shape of a float array."""
    h = hashlib.blake2b(repr(data.shape).encode(), digest_size=16)
    h.update(memoryview(np.ascontiguousarray(data)).cast("B"))
    return h.digest()


def _work_of(data, test, state):
    """The work the selectors on `data` with `test` in `state` share, started afresh when any has changed."""
    key = id(data)
    digest = _digest(data)
    work = _shared_work.get(key)
    if work is None:
        weakref.finalize(data, _shared_work.pop, key, None)
    elif work.digest == digest and work.test is test and work.state == state:
        return work
    # A new object rather than a cleared one: a selector still at work on the old values or test
    # keeps its own. One test's results are kept per array, as the selectors of one fit share one.
    work = _shared_work[key] = _SharedWork(digest, test, state)
    return work


class cselBase:
    """Parent selector for the variables of one dataset.

    Parameters
    ----------
    dataset : array-like of shape (n_times, n_variables)
        Float values, one row per time step.
    cond_ind_test : class or object
        Conditional-independence test: an object (or a class, instantiated without arguments) whose
        ``run_test(array, x, y, z)`` returns (statistic, p-value) for columns of a 2-D array.
    K : int
        Number of non-significant candidates dropped per elimination round of phase 1.
    verbosity : int
        0 prints nothing; 1 prints each phase's result; 2 also each elimination round.
    phase1_alpha : float
        Significance threshold of phase 1.
    selected_variables : list of int, optional
        Variables whose parents are selected; all when omitted.
    selected_parents : dict, optional
        Variable -> list of (j, -tau) lagged variables allowed as its candidates.
    seed : int
        Seeds the order in which candidates of equal association are dropped.
    """

    def __init__(self, dataset, cond_ind_test=ParCorrTest, K=2, verbosity=0, phase1_alpha=0.2,
                 selected_variables=None, selected_parents=None, seed=0):
        data = np.asarray(dataset, dtype=float)
        if data.ndim != 2:
            raise ValueError(f"The dataset must be 2-dimensional (time steps x variables). Got {data.ndim} dimension(s) instead.")
        if not np.all(np.isfinite(data)):
            raise ValueError("The dataset holds NaN or infinite values; fill or drop them first.")
        if int(K) < 1:
            raise ValueError(f"K must be a positive integer. Got {K!r} instead.")
        self.dataset = data
        self.T, self.N = data.shape
        self.cond_ind_test = cond_ind_test() if isinstance(cond_ind_test, type) else cond_ind_test
        self.K = int(K)
        self.verbosity = verbosity
        self.phase1_alpha = phase1_alpha
        self.selected_variables = list(range(self.N)) if selected_variables is None else [int(v) for v in selected_variables]
        for v in self.selected_variables:
            if not 0 <= v < self.N:
                raise ValueError(f"Selected variable {v} is outside the dataset's {self.N} variables.")
        self.selected_parents = selected_parents
        self.seed = seed
        # a class is instantiated per selector; its instances are taken to test alike
        self._test_key = cond_ind_test
        # a stateful seed (a Generator, say) draws differently once work is shared: keep it private
        self._private = None
        if not (seed is None or isinstance(seed, numbers.Integral)):
            self._private = _SharedWork()

    def _work(self):
        state = _CLASS_STATE if isinstance(self._test_key, type) else _state_of(self.cond_ind_test)
        if state is None:
            return _SharedWork()
        if self._private is not None:
            if self._private.state != state:
                self._private = _SharedWork(state=state)
            return self._private
        return _work_of(self.dataset, self._test_key, state)

    def _done_with(self, work):
        """Records the state the run left the test in: a test that counts its calls, say, still
        shares, while one changed between runs does not."""
        if work.state is not None and work.state != _CLASS_STATE:
            work.state = _state_of(self.cond_ind_test)

    # -----------------------------------------------------------------------------------------
    def _lagged_matrix(self, work, tau_max):
        """Column l * N + j holds variable j lagged by l, for l = 0 .. 2 * tau_max."""
        if tau_max not in work.lagged:
            depth = 2 * tau_max
            rows = self.T - depth
            if rows < 3:
                raise ValueError(f"The dataset has {self.T} time steps; lags up to {depth} need at least {depth + 3}.")
            out = np.empty((rows, (depth + 1) * self.N), order="F")
            for lag in range(depth + 1):
                out[:, lag * self.N:(lag + 1) * self.N] = self.dataset[depth - lag:self.T - lag]
            work.lagged[tau_max] = out
        return work.lagged[tau_max]

    def _column(self, var, tau):
        return tau * self.N + var

    def _allowed(self, target):
        allowed = None if self.selected_parents is None else self.selected_parents.get(target)
        return None if allowed is None else frozenset((int(j), int(lag)) for j, lag in allowed)

    def _candidates(self, target, tau_max):
        allowed = self._allowed(target)
        cands = [(j, -tau) for tau in range(1, tau_max + 1) for j in range(self.N)]
        if allowed is not None:
            cands = [c for c in cands if c in allowed]
        return cands

    def _eliminate(self, work, target, alpha, tau_max):
        array = self._lagged_matrix(work, tau_max)
        cands = self._candidates(target, tau_max)
        rng = np.random.default_rng(self.seed)
        cands = [cands[i] for i in rng.permutation(len(cands))]
        minassoc = {c: np.inf for c in cands}
        y = self._column(target, 0)
        while cands:
            cols = [self._column(j, -lag) for j, lag in cands]
            weak = []
            for i, c in enumerate(cands):
                stat, pval = self.cond_ind_test.run_test(array, cols[i], y, cols[:i] + cols[i + 1:])
                minassoc[c] = min(minassoc[c], abs(stat))
                if not pval <= alpha:
                    weak.append((abs(stat), i))
            if self.verbosity > 1:
                print(f"variable {target}: {len(cands)} candidates, {len(weak)} not significant")
            if not weak:
                break
            drop = {i for _, i in sorted(weak, key=lambda w: w[0])[:self.K]}
            cands = [c for i, c in enumerate(cands) if i not in drop]
        cands.sort(key=lambda c: -minassoc[c])
        return cands, {c: float(minassoc[c]) for c in cands}

    def _phase1_of(self, work, var, alpha, tau_max):
        key = (var, alpha, tau_max, self.K, self.seed, self._allowed(var))
        if key not in work.phase1:
            work.phase1[key] = self._eliminate(work, var, alpha, tau_max)
        return work.phase1[key]

    # -----------------------------------------------------------------------------------------
    def run_phase1(self, phase1_alpha=None, tau_max=1):
        """Candidate parents of the selected variables.

        Returns {"parents": {var: [(j, -tau), ...] strongest first}, "minassocs": {var: {(j, -tau): value}}}.
        """
        alpha = self.phase1_alpha if phase1_alpha is None else phase1_alpha
        tau_max = self._check_tau(tau_max)
        work = self._work()
        parents, minassocs = {}, {}
        for var in self.selected_variables:
            cands, minassoc = self._phase1_of(work, var, alpha, tau_max)
            # copies: the shared results must not change with what a caller does to its own
            parents[var], minassocs[var] = list(cands), dict(minassoc)
            if self.verbosity:
                print(f"phase 1, variable {var}: candidates {parents[var]}")
        self._done_with(work)
        self._last_phase1 = (alpha, tau_max)
        return {"parents": parents, "minassocs": minassocs}

    def run_phase2(self, tau_max=1):
        """Parents of the selected variables with their p-values.

        Returns {"parents": {var: [j, ...]}, "pvalues": {var: {j: p-value}}}: the variables with at
        least one lag among the phase-1 candidates, in candidate order, and each one's smallest
        p-value over its lags.
        """
        tau_max = self._check_tau(tau_max)
        alpha = self.phase1_alpha
        last = getattr(self, "_last_phase1", None)
        if last is not None and last[1] == tau_max:
            alpha = last[0]
        work = self._work()
        array = self._lagged_matrix(work, tau_max)
        parents, pvalues = {}, {}
        for var in self.selected_variables:
            cands, _ = self._phase1_of(work, var, alpha, tau_max)
            y = self._column(var, 0)
            best = {}
            for c in cands:
                j, lag = c
                conds = [self._column(i, -l) for i, l in cands if (i, l) != c]
                shifted = [self._column(i, -(l + lag)) for i, l in self._phase1_of(work, j, alpha, tau_max)[0]]
                x = self._column(j, -lag)
                z = list(dict.fromkeys(col for col in conds + shifted if col not in (x, y)))
                _, pval = self.cond_ind_test.run_test(array, x, y, z)
                best[j] = min(best.get(j, np.inf), float(pval))
            parents[var] = list(best)
            pvalues[var] = best
            if self.verbosity:
                print(f"phase 2, variable {var}: p-values {best}")
        self._done_with(work)
        return {"parents": parents, "pvalues": pvalues}

    @staticmethod
    def _check_tau(tau_max):
        if isinstance(tau_max, bool) or int(tau_max) != tau_max or tau_max < 1:
            raise ValueError(f"tau_max must be a positive integer. Got {tau_max!r} instead.")
        return int(tau_max)
