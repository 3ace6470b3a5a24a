"""Two-phase conditional-independence parent selection over lagged variables.

A lagged variable (j, -tau) is variable j, tau steps before the target's time. Phase 1 finds the
candidate parents of each selected variable by backward elimination: every candidate is tested
against the target given all other candidates, and the K weakest candidates that are not
significant at `phase1_alpha` are dropped, until every remaining candidate is significant. A
candidate's minimum association is the smallest absolute partial correlation it showed along the way.
Phase 2 tests each candidate (j, -tau) again, given the target's other candidates and the candidates
of variable j itself moved back by tau, which removes links that only reflect a common driver or
the cause's own memory; a parent variable's p-value is the smallest over its lags.

Phase 2 of one variable needs phase 1 of each of its candidate parents. Selectors that work on one
variable each (as CSEL's fit runs them) would repeat the phase 1 of nearly every variable, so the
caller may hand them one `SelectorWork`, which holds each variable's phase-1 result once computed.

With the partial-correlation test, phase 1 of a variable factorises the correlation matrix of its
candidates and the target once: the inverse of that matrix holds every candidate's partial
correlation given all the others, and dropping candidates updates the inverse instead of running a
regression per test. Where a statistic lies within rounding of the significance threshold, the test
itself decides, so that rounding does not move a candidate across it. Phase 2 reads each test from a
Cholesky factor of the few columns it involves, taken from the same correlation matrix. Both fall
back on the test's own regression wherever columns come near to dependent, where the test's rank
tolerance decides which ones count.
"""
from vornik_ts_libs._lazy import import_serially

import_serially("numpy", "scipy")

import numbers

import numpy as np
from scipy import special

from vornik_ts_libs.deps.plimb.ml.causal_modeling.algorithms.ParCorrTest import ParCorrTest

# Largest row sum of |inverse correlation matrix| the updated inverse is read from: it bounds the
# condition of every regression of the elimination (each keeps at least 1 / this share of a
# column's variance), so that the statistics it gives agree with the test's own well inside
# _NEAR. Candidate sets conditioned worse than this are tested one regression at a time.
_MAX_INVERSE_NORM = 1e6

# Rows a test needs beyond the deepest lag it reads.
_MIN_TEST_ROWS = 3

# Relative distance from the significance threshold within which the test itself decides.
_NEAR = 1e-6

# Smallest share of a column's variance left once the columns before it are regressed out, for
# phase 2 to read its test from the correlation matrix: far above the test's own rank tolerance,
# so that both take every conditioning column as independent.
_MIN_PIVOT = 1e-6


class SelectorWork:
    """What the selectors of one run share: lagged matrices, their correlation matrices and each
    variable's phase-1 result.

    Give one to selectors that read the same dataset array with the same test, K and seed, and run
    together (CSEL's fit makes one per fit): each variable's phase 1 is then computed once, with the
    result it has on its own. A selector given work made for another dataset, test, K or seed refuses it;
    the dataset and the test are the objects the callers gave (an array, a list, a frame), compared as
    such, not the float arrays made of them.
    """

    def __init__(self):
        self.owner = None  # (dataset as given, test as given, K, seed) of the selectors that use it
        self.lagged = {}
        self.correlations = {}
        self.phase1 = {}

    def _claim(self, owner):
        if self.owner is None:
            self.owner = owner
            return
        data, test, K, seed = self.owner
        if not (owner[0] is data and owner[1] is test and owner[2] == K and owner[3] == seed):
            raise ValueError("This SelectorWork holds the results of selectors on another dataset array, test, K or "
                             "seed; give these selectors a SelectorWork of their own.")


def _power_of_two_scaled(columns):
    """Each column multiplied by the power of two that brings its largest magnitude into [0.5, 1):
    exact, and it keeps squares and cross products in range whatever the unit of measure."""
    top = np.max(np.abs(columns), axis=0)
    _, exponent = np.frexp(np.where(top > 0, top, 1.0))
    return np.ldexp(columns, -exponent)


def _correlation_matrix(columns):
    """Correlation matrix of the columns (NaN for a constant one)."""
    centred = _power_of_two_scaled(columns)
    centred = _power_of_two_scaled(centred - centred.mean(axis=0))
    gram = centred.T @ centred
    with np.errstate(divide="ignore", invalid="ignore"):
        norm = np.sqrt(np.diag(gram))
        return gram / np.outer(norm, norm)


def _drop_from_inverse(inverse, drop):
    """Inverse of the matrix without rows and columns `drop`, from the inverse of the whole."""
    keep = np.setdiff1d(np.arange(len(inverse)), drop)
    cross = inverse[np.ix_(keep, drop)]
    return inverse[np.ix_(keep, keep)] - cross @ np.linalg.solve(inverse[np.ix_(drop, drop)], cross.T)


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
    shared : SelectorWork, optional
        Work shared with other selectors of the same dataset array, test, K and seed. Without it,
        each `run_phase1` starts afresh and the following `run_phase2` reads its results. A stateful
        seed (a Generator) draws in the order of the runs, so such a selector keeps its own work.
    """

    def __init__(self, dataset, cond_ind_test=ParCorrTest, K=2, verbosity=0, phase1_alpha=0.2,
                 selected_variables=None, selected_parents=None, seed=0, shared=None):
        data = np.asarray(dataset, dtype=float)
        if data.ndim != 2:
            raise ValueError(f"The dataset must be 2-dimensional (time steps x variables). Got {data.ndim} dimension(s) instead.")
        if not np.all(np.isfinite(data)):
            raise ValueError("The dataset holds NaN or infinite values; fill or drop them first.")
        if int(K) < 1:
            raise ValueError(f"K must be a positive integer. Got {K!r} instead.")
        if shared is not None and not isinstance(shared, SelectorWork):
            raise TypeError(f"shared must be a SelectorWork or None. Got {type(shared).__name__} instead.")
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
        if not (seed is None or isinstance(seed, numbers.Integral)):
            shared = None
        if shared is not None:
            # the caller's own object: each selector converts a list or a float32 array into a new array
            shared._claim((dataset, cond_ind_test, self.K, seed))
        self._shared = shared
        self._last_work = None

    # -----------------------------------------------------------------------------------------
    def _lagged_matrix(self, work, tau_max):
        """Column l * N + j holds variable j lagged by l, for l = 0 .. 2 * tau_max."""
        if tau_max not in work.lagged:
            depth = 2 * tau_max
            rows = self.T - depth
            out = np.empty((rows, (depth + 1) * self.N), order="F")
            for lag in range(depth + 1):
                out[:, lag * self.N:(lag + 1) * self.N] = self.dataset[depth - lag:self.T - lag]
            work.lagged[tau_max] = out
        return work.lagged[tau_max]

    def _correlations(self, work, tau_max):
        """Correlation matrix of the lagged matrix's columns."""
        if tau_max not in work.correlations:
            work.correlations[tau_max] = _correlation_matrix(self._lagged_matrix(work, tau_max))
        return work.correlations[tau_max]

    def _pvalue_from_correlations(self, work, array, tau_max, x, y, z):
        """The partial-correlation test's p-value of x and y given z, from the correlation matrix;
        the test itself where a column of z, x or y is within reach of its rank tolerance."""
        dof = array.shape[0] - 2 - len(z)
        if dof < 1:
            return self.cond_ind_test.run_test(array, x, y, z)[1]
        cols = z + [x, y]
        try:
            factor = np.linalg.cholesky(self._correlations(work, tau_max)[np.ix_(cols, cols)])
        except np.linalg.LinAlgError:
            factor = None
        if factor is None or not np.min(np.diag(factor)) ** 2 >= _MIN_PIVOT:
            return self.cond_ind_test.run_test(array, x, y, z)[1]
        cross, own = factor[-1, -2], factor[-1, -1]
        r = min(max(cross / np.hypot(cross, own), -1.0), 1.0)
        if abs(r) >= 1.0:
            return 0.0
        t = r * np.sqrt(dof / (1.0 - r * r))
        return float(special.betainc(0.5 * dof, 0.5, dof / (dof + t * t)))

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
        inverse = None
        if type(self.cond_ind_test) is ParCorrTest:
            inverse = self._inverse_correlations(work, array, cands, y, alpha, tau_max)
        while cands:
            cols = [self._column(j, -lag) for j, lag in cands]

            def run(i):
                stat, pval = self.cond_ind_test.run_test(array, cols[i], y, cols[:i] + cols[i + 1:])
                return abs(stat), pval <= alpha

            if inverse is None:
                assoc, significant = map(list, zip(*(run(i) for i in range(len(cands)))))
            else:
                assoc, significant = self._read_inverse(inverse, array.shape[0], alpha, run)
            weak = [i for i in range(len(cands)) if not significant[i]]
            for c, a in zip(cands, assoc):
                minassoc[c] = min(minassoc[c], a)
            if self.verbosity > 1:
                print(f"variable {target}: {len(cands)} candidates, {len(weak)} not significant")
            if not weak:
                break
            drop = sorted(weak, key=lambda i: assoc[i])[:self.K]
            if inverse is not None:
                inverse = _drop_from_inverse(inverse, drop)
            drop = set(drop)
            cands = [c for i, c in enumerate(cands) if i not in drop]
        cands.sort(key=lambda c: -minassoc[c])
        return cands, {c: float(minassoc[c]) for c in cands}

    def _inverse_correlations(self, work, array, cands, y, alpha, tau_max):
        """Inverse of the correlation matrix of the candidates' columns and the target's (last), or
        None where the elimination is left to one regression per test: a threshold that leaves no
        choice, too few rows, or candidates too close to dependent."""
        if not cands or not 0.0 < alpha < 1.0 or array.shape[0] - 1 - len(cands) < 1:
            return None
        cols = np.array([self._column(j, -lag) for j, lag in cands] + [y])
        corr = self._correlations(work, tau_max)[np.ix_(cols, cols)]
        if not np.all(np.isfinite(corr)):
            return None
        try:
            inverse = np.linalg.inv(corr)
        except np.linalg.LinAlgError:
            return None
        if not np.abs(inverse).sum(axis=1).max() <= _MAX_INVERSE_NORM:
            return None
        return inverse

    @staticmethod
    def _read_inverse(inverse, rows, alpha, run):
        """(|partial correlation|, significant) of every candidate given the others, from the inverse
        correlation matrix; candidates within rounding of the threshold run the test itself."""
        m = len(inverse) - 1
        diag = np.diag(inverse)
        assoc = np.minimum(np.abs(inverse[:m, m]) / np.sqrt(diag[:m] * diag[m]), 1.0)
        # p <= alpha exactly where |t| reaches the two-sided critical value of Student's t
        dof = rows - 1 - m
        # read from the lower tail: 1 - alpha / 2 rounds to 1 for alpha below about 1e-16, whose t is inf
        t = -special.stdtrit(dof, 0.5 * alpha)
        threshold = t / np.sqrt(dof + t * t)
        significant = assoc >= threshold
        assoc, significant = assoc.tolist(), significant.tolist()
        for i in np.flatnonzero(np.abs(np.asarray(assoc) - threshold) <= _NEAR * threshold):
            assoc[i], significant[i] = run(i)
        return assoc, significant

    def _phase1_of(self, work, var, alpha, tau_max):
        key = (var, alpha, tau_max, self._allowed(var))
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
        work = self._last_work = self._shared or SelectorWork()
        parents, minassocs = {}, {}
        for var in self.selected_variables:
            cands, minassoc = self._phase1_of(work, var, alpha, tau_max)
            # copies: the work's results must not change with what a caller does to its own
            parents[var], minassocs[var] = list(cands), dict(minassoc)
            if self.verbosity:
                print(f"phase 1, variable {var}: candidates {parents[var]}")
        self._last_phase1 = (alpha, tau_max)
        return {"parents": parents, "minassocs": minassocs}

    def run_phase2(self, tau_max=1):
        """Parents of the selected variables with their p-values.

        Returns {"parents": {var: [j, ...]}, "pvalues": {var: {j: p-value}}}: the variables with at
        least one lag among the phase-1 candidates, in candidate order, and each one's smallest
        p-value over its lags. The phase-1 results are those of the last `run_phase1`.
        """
        tau_max = self._check_tau(tau_max)
        alpha = self.phase1_alpha
        last = getattr(self, "_last_phase1", None)
        if last is not None and last[1] == tau_max:
            alpha = last[0]
        work = self._last_work = self._shared or self._last_work or SelectorWork()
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
                if type(self.cond_ind_test) is ParCorrTest:
                    pval = self._pvalue_from_correlations(work, array, tau_max, x, y, z)
                else:
                    _, pval = self.cond_ind_test.run_test(array, x, y, z)
                best[j] = min(best.get(j, np.inf), float(pval))
            parents[var] = list(best)
            pvalues[var] = best
            if self.verbosity:
                print(f"phase 2, variable {var}: p-values {best}")
        return {"parents": parents, "pvalues": pvalues}

    def _check_tau(self, tau_max):
        if isinstance(tau_max, bool) or int(tau_max) != tau_max or tau_max < 1:
            raise ValueError(f"tau_max must be a positive integer. Got {tau_max!r} instead.")
        tau_max = int(tau_max)
        # phase 2 conditions a lag of up to tau_max on its cause's own candidates moved back by that lag,
        # so the tests read lags up to 2 * tau_max, and a test needs 3 rows beyond them
        if self.T - 2 * tau_max >= _MIN_TEST_ROWS:
            return tau_max
        largest = (self.T - _MIN_TEST_ROWS) // 2
        text = (f"tau_max={tau_max} needs at least {2 * tau_max + _MIN_TEST_ROWS} time steps: phase 2 tests lags up "
                f"to 2 * tau_max = {2 * tau_max}, and each test needs {_MIN_TEST_ROWS} rows beyond them; ")
        if largest < 1:
            raise ValueError(text + f"{self.T} time steps allow no tau_max (tau_max=1 needs {2 + _MIN_TEST_ROWS}).")
        text += f"these {self.T} time steps allow tau_max up to {largest}."
        if type(self.cond_ind_test) is ParCorrTest:
            # a phase-2 test conditions on up to all other candidates of the target and all candidates
            # of the cause, N * tau_max each, and the test needs more rows than that plus 2
            sure = (self.T - 2) // (2 * self.N + 2)
            text += (" The partial-correlation test also needs more rows than conditioning columns plus 2, of which "
                     f"a phase-2 test has up to 2 * tau_max * {self.N} variables - 1: "
                     + (f"tau_max up to {sure} leaves it enough whatever phase 1 keeps." if sure >= 1 else
                        "no tau_max is sure to leave it enough."))
        raise ValueError(text)
