"""The parent selector before selectors of one fit shared their phase-1 work, kept unchanged so the
tests can show that sharing gives the same candidates, p-values and graphs (loaded by conftest.py).
"""
import numpy as np

from vornik_ts_libs.deps.plimb.ml.causal_modeling.algorithms.ParCorrTest import ParCorrTest


class ReferenceSelector:
    """The selector as it was: every object computes each phase 1 it needs by itself."""

    def __init__(self, dataset, cond_ind_test=ParCorrTest, K=2, verbosity=0, phase1_alpha=0.2,
                 selected_variables=None, selected_parents=None, seed=0, shared=None):
        # `shared` is taken and left unused: this selector computes every phase 1 it needs by itself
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
        self._lagged = {}
        self._phase1 = {}

    # -----------------------------------------------------------------------------------------
    def _lagged_matrix(self, tau_max):
        """Column l * N + j holds variable j lagged by l, for l = 0 .. 2 * tau_max."""
        if tau_max not in self._lagged:
            depth = 2 * tau_max
            rows = self.T - depth
            if rows < 3:
                raise ValueError(f"The dataset has {self.T} time steps; lags up to {depth} need at least {depth + 3}.")
            out = np.empty((rows, (depth + 1) * self.N), order="F")
            for lag in range(depth + 1):
                out[:, lag * self.N:(lag + 1) * self.N] = self.dataset[depth - lag:self.T - lag]
            self._lagged[tau_max] = out
        return self._lagged[tau_max]

    def _column(self, var, tau):
        return tau * self.N + var

    def _candidates(self, target, tau_max):
        allowed = None if self.selected_parents is None else self.selected_parents.get(target)
        cands = [(j, -tau) for tau in range(1, tau_max + 1) for j in range(self.N)]
        if allowed is not None:
            allowed = {(int(j), int(lag)) for j, lag in allowed}
            cands = [c for c in cands if c in allowed]
        return cands

    def _eliminate(self, target, alpha, tau_max):
        array = self._lagged_matrix(tau_max)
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

    def _phase1_of(self, var, alpha, tau_max):
        key = (var, alpha, tau_max)
        if key not in self._phase1:
            self._phase1[key] = self._eliminate(var, alpha, tau_max)
        return self._phase1[key]

    # -----------------------------------------------------------------------------------------
    def run_phase1(self, phase1_alpha=None, tau_max=1):
        """Candidate parents of the selected variables.

        Returns {"parents": {var: [(j, -tau), ...] strongest first}, "minassocs": {var: {(j, -tau): value}}}.
        """
        alpha = self.phase1_alpha if phase1_alpha is None else phase1_alpha
        tau_max = self._check_tau(tau_max)
        parents, minassocs = {}, {}
        for var in self.selected_variables:
            parents[var], minassocs[var] = self._phase1_of(var, alpha, tau_max)
            if self.verbosity:
                print(f"phase 1, variable {var}: candidates {parents[var]}")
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
        array = self._lagged_matrix(tau_max)
        parents, pvalues = {}, {}
        for var in self.selected_variables:
            cands, _ = self._phase1_of(var, alpha, tau_max)
            y = self._column(var, 0)
            best = {}
            for c in cands:
                j, lag = c
                conds = [self._column(i, -l) for i, l in cands if (i, l) != c]
                shifted = [self._column(i, -(l + lag)) for i, l in self._phase1_of(j, alpha, tau_max)[0]]
                x = self._column(j, -lag)
                z = list(dict.fromkeys(col for col in conds + shifted if col not in (x, y)))
                _, pval = self.cond_ind_test.run_test(array, x, y, z)
                best[j] = min(best.get(j, np.inf), float(pval))
            parents[var] = list(best)
            pvalues[var] = best
            if self.verbosity:
                print(f"phase 2, variable {var}: p-values {best}")
        return {"parents": parents, "pvalues": pvalues}

    @staticmethod
    def _check_tau(tau_max):
        if isinstance(tau_max, bool) or int(tau_max) != tau_max or tau_max < 1:
            raise ValueError(f"tau_max must be a positive integer. Got {tau_max!r} instead.")
        return int(tau_max)
