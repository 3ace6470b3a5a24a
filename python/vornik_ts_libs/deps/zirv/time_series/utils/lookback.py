"""Look-back window estimation: how many past rows a forecasting model of the targets should see.

Six approaches, each giving a whole number of rows (at most ``max_lookback``) or NaN when the data
gives it nothing to go on:

"aic", "bic"    autoregressive order of each target chosen by Akaike's / Schwarz's criterion
"t-stat"        last lag whose partial autocorrelation is significant
"cv"            least autoregressive order whose validation error (rolling origin, 3 folds) exceeds
                the least by no more than the standard error of that excess
"model-cv"      the order with the least validation error, each target regressed on the lags of every
                feature column
"multi-stat"    last lag at which a feature's prewhitened cross-correlation with a target is significant
                (a target among the features: its partial autocorrelation)

Significant means beyond what noise alone reaches in any of the approach's tests with a chance of 1%:
the anomaly job takes the largest estimate of all approaches, so one lag set by chance sets its look-back.
With several targets the largest estimate is returned.
"""

import collections

import numpy as np
import scipy.linalg
import scipy.linalg.blas
import scipy.linalg.lapack
import scipy.sparse.linalg
import scipy.special

__all__ = ["APPROACHES", "intelligent_lookback_window", "model_cv_reach"]

APPROACHES = ("aic", "bic", "t-stat", "cv", "model-cv", "multi-stat")
# the approaches that read their orders by least squares on the columns as ``_prepared`` gives them
_LEAST_SQUARES = ("aic", "bic", "model-cv")
_FOLDS = 3
_EPS = np.finfo(float).eps
_UNIT = _EPS / 2
# the most rows an optimised BLAS sums in one run before adding the runs' sums
_PANEL = 512


def _lag_design(columns, lags):
    """Rows t = lags .. n-1 holding [1, x_c(t-1), ..., x_c(t-lags) for each column c]."""
    n = columns.shape[0]
    blocks = [np.ones((n - lags, 1))]
    for c in range(columns.shape[1]):
        blocks.append(np.column_stack([columns[lags - k: n - k, c] for k in range(1, lags + 1)]))
    return np.hstack(blocks)


def _nested_ols(design, y, n_columns, orders):
    """Residual sum of squares of the regressions on the first p lags of each column, for each p.

    The Gram matrix of the widest design is formed once; each order solves its sub-system.
    """
    max_p = max(orders)
    gram, cross, yy = design.T @ design, design.T @ y, float(y @ y)
    rss = {}
    for p in orders:
        idx = [0] + [1 + c * max_p + k for c in range(n_columns) for k in range(p)]
        G, b = gram[np.ix_(idx, idx)], cross[idx]
        coef = np.linalg.lstsq(G, b, rcond=None)[0]
        rss[p] = max(yy - float(coef @ b), 1e-300)
    return rss


def _criterion(series, orders, penalty):
    design = _lag_design(series[:, None], max(orders))
    y = series[max(orders):]
    n = y.shape[0]
    rss = _nested_ols(design, y, 1, orders)
    values = {p: n * np.log(rss[p] / n) + penalty(n) * (p + 1) for p in orders}
    return min(values, key=values.get)


def _yule_walker(series, max_lag):
    """Partial autocorrelations at lags 0 .. max_lag and the innovation variance (relative to the
    series' variance) of the Yule-Walker autoregression of each order (Durbin-Levinson), with the
    coefficients of every order (row p: those of order p, lag k in column k); None for a constant
    series. Lags beyond the last the recursion can resolve (a noise-free series) stay 0."""
    x = series - series.mean()
    n = x.shape[0]
    acov = np.array([x[: n - k] @ x[k:] for k in range(max_lag + 1)]) / n
    if not acov[0] > 0:
        return None
    rho = acov / acov[0]
    pacf, variance = np.zeros(max_lag + 1), np.ones(max_lag + 1)
    coefficients = np.zeros((max_lag + 1, max_lag + 1))
    phi = np.zeros(max_lag + 1)
    for k in range(1, max_lag + 1):
        prev = phi.copy()
        num = rho[k] - prev[1:k] @ rho[1:k][::-1]
        den = 1.0 - prev[1:k] @ rho[1:k]
        if abs(den) < 1e-12:
            variance[k:] = variance[k - 1]
            coefficients[k:] = prev
            break
        phi[k] = num / den
        phi[1:k] = prev[1:k] - phi[k] * prev[1:k][::-1]
        pacf[k], coefficients[k] = phi[k], phi
        variance[k] = variance[k - 1] * max(1.0 - phi[k] ** 2, 0.0)
    return pacf, variance, coefficients


def _noise_bound(rows, tests):
    """The correlation that noise alone exceeds in any of ``tests`` tests on ``rows`` rows with a
    chance of 1% (Bonferroni): testing every lag at 5% would find some lag among 50 nearly always."""
    return scipy.special.ndtri(1.0 - 0.005 / tests) / np.sqrt(rows)


def _last_beyond(correlations, bound):
    """The last lag (index >= 1) whose correlation exceeds the bound, 0 when none does."""
    beyond = np.flatnonzero(np.abs(correlations[1:]) > bound)
    return int(beyond[-1]) + 1 if beyond.size else 0


def _pacf_order(series, max_lag, tests):
    """Largest lag whose partial autocorrelation noise alone would not reach (``tests`` lags tested
    in all); NaN when there is none."""
    reading = _yule_walker(series, max_lag)
    if reading is None:
        return np.nan
    last = _last_beyond(reading[0], _noise_bound(series.shape[0], tests))
    return last if last else np.nan


def _plain_fold_errors(columns, targets, orders, wanted):
    """Summed validation errors of the rolling-origin folds as one least-squares solve per target,
    fold and order gives them, for the orders ``wanted[t]`` of each target column t (dicts).

    This is the reading the estimates have always come from, of the columns centred and scaled as
    ``_prepared`` gives them. It decides wherever the shared factor cannot: where least squares may cut
    small singular values of a (nearly) singular design, and between orders whose errors lie closer
    than its rounding.
    """
    max_p = max(orders)
    design = _lag_design(columns, max_p)
    fold = design.shape[0] // (_FOLDS + 1)
    errors = [dict.fromkeys(chosen, 0.0) for chosen in wanted]
    for f in range(1, _FOLDS + 1):
        train, test = slice(0, f * fold), slice(f * fold, (f + 1) * fold)
        gram = design[train].T @ design[train]
        for t, chosen in enumerate(wanted):
            if not chosen:
                continue
            # a contiguous copy: BLAS sums a product with a strided vector in another order, and the
            # reading should not depend on how the caller's readings were laid out
            y = np.ascontiguousarray(targets[max_p:, t])
            cross = design[train].T @ y[train]
            for p in chosen:
                idx = [0] + [1 + c * max_p + k for c in range(columns.shape[1]) for k in range(p)]
                coef = np.linalg.lstsq(gram[np.ix_(idx, idx)], cross[idx], rcond=None)[0]
                errors[t][p] += float(np.mean((design[test][:, idx] @ coef - y[test]) ** 2))
    return errors


def _lag_major_rows(columns, lags, start, stop):
    """Rows t = lags + start .. lags + stop - 1 of [1, x(t-1) of every column, x(t-2) of every column, ...].

    Lag-major, so that the design of order p is the leading 1 + p * columns columns.
    """
    n_columns = columns.shape[1]
    block = np.empty((stop - start, 1 + lags * n_columns))
    block[:, 0] = 1.0
    for k in range(1, lags + 1):
        block[:, 1 + (k - 1) * n_columns: 1 + k * n_columns] = columns[lags - k + start: lags - k + stop]
    return block


def _lag_gram(centred, lags, start, stop):
    """The Gram matrix of ``_lag_major_rows(centred, lags, start, stop)`` without forming the product.

    Lag k + 1 reads the rows of lag k one row earlier, so the block of lags (k + 1, l + 1) is that of
    lags (k, l) plus the product of the rows that enter and less that of the rows that leave: only the
    first block row (lag 1 against every lag) is a product over all rows, and a design of p lags costs
    about p times less than its full product. The entering and leaving products are summed in extended
    precision and added to the first block row's entries once, so that every entry carries about the
    rounding of one product over the rows, as the full product does.
    """
    n_columns = centred.shape[1]
    width = 1 + lags * n_columns
    gram = np.empty((width, width))

    def lag(k):
        return centred[lags - k + start: lags - k + stop]

    first = lag(1).T
    sums = np.zeros((centred.shape[0] + 1, n_columns), dtype=np.longdouble)
    np.cumsum(centred, axis=0, dtype=np.longdouble, out=sums[1:])
    gram[0, 0] = stop - start
    for k in range(1, lags + 1):
        # the intercept's column: sums of each lag's rows, as differences of running sums
        column = (sums[lags - k + stop] - sums[lags - k + start]).astype(float)
        gram[0, 1 + (k - 1) * n_columns: 1 + k * n_columns] = column
        gram[1 + (k - 1) * n_columns: 1 + k * n_columns, 0] = column
    for d in range(lags):
        base = first @ lag(1 + d)
        steps = np.arange(1, lags - d)
        entering = centred[lags + start - 1 - steps].astype(np.longdouble)
        entering_d = centred[lags + start - 1 - steps - d].astype(np.longdouble)
        leaving = centred[lags + stop - 1 - steps].astype(np.longdouble)
        leaving_d = centred[lags + stop - 1 - steps - d].astype(np.longdouble)
        moves = entering[:, :, None] * entering_d[:, None, :] - leaving[:, :, None] * leaving_d[:, None, :]
        blocks = (np.cumsum(moves, axis=0) + base).astype(float)
        for k, block in zip(range(lags - d), [base, *blocks]):
            rows = slice(1 + k * n_columns, 1 + (k + 1) * n_columns)
            columns = slice(1 + (k + d) * n_columns, 1 + (k + d + 1) * n_columns)
            gram[rows, columns] = block
            if d:
                gram[columns, rows] = block.T
    return gram


def _largest_eigenvalue(matrix):
    """The largest eigenvalue of a symmetric matrix (its lower triangle), from above.

    A Lanczos estimate, raised by a millionth and confirmed by a Cholesky factor of the matrix's
    difference to it, costs a few products with the matrix and one factor where the full eigenvalue
    decomposition costs a reduction to tridiagonal form; where the estimate is not confirmed the
    decomposition decides.
    """
    size = matrix.shape[0]
    if size > 64:
        operator = scipy.sparse.linalg.LinearOperator(
            (size, size), matvec=lambda x: scipy.linalg.blas.dsymv(1.0, matrix, np.ravel(x), lower=1), dtype=float)
        try:
            estimate = float(scipy.sparse.linalg.eigsh(operator, k=1, which="LA", v0=np.ones(size), tol=1e-10,
                                                       return_eigenvectors=False)[0])
        except scipy.sparse.linalg.ArpackError:
            estimate = np.nan
        if estimate > 0:
            bound = estimate * (1 + 1e-6)
            gap = -matrix
            gap[np.diag_indices(size)] += bound
            if scipy.linalg.lapack.dpotrf(gap, lower=1)[1] == 0:
                return bound
    return float(scipy.linalg.eigvalsh(matrix, lower=True, subset_by_index=[size - 1, size - 1])[0])


def _leading_factor(gram):
    """Cholesky factor of ``gram`` scaled to a unit diagonal, with the scale, over the longest leading
    block that has one (a constant or dependent column ends it)."""
    scale = np.sqrt(np.diag(gram))
    usable = gram.shape[0] if scale.all() else int(np.argmin(scale > 0))
    while usable:
        scale = scale[:usable]
        factor, info = scipy.linalg.lapack.dpotrf(gram[:usable, :usable] / np.outer(scale, scale), lower=1, clean=1)
        if info == 0:
            return factor, scale
        usable = info - 1
    return np.zeros((0, 0)), scale[:0]


_Terms = collections.namedtuple(
    "_Terms", "norm own kappa trace inverse coef_norm v_norm moved size reach")


class _Fold:
    """One rolling-origin fold: the shared factor of its training rows, its test rows, and bounds on
    the validation error that the per-order least-squares reading gives for each order.

    The raw design A of the training rows is the centred one times T = I + e0 shift' (e0 picks the
    intercept), so its Gram matrix is G = R'R with R = L' S T upper triangular, L the Cholesky factor
    of the centred Gram matrix scaled by S to a unit diagonal. The design of every order is a leading
    block of columns, so its G, R and R^-1 are leading blocks too. Held this way G keeps the small
    eigenvalues that forming it from readings far from zero loses.

    The per-order reading forms G and b = A'y in floating point and solves by a singular value
    decomposition that cuts singular values up to size * eps times the largest. Its result is that of
    the exact decomposition of G + E for b + f, with |E| <= gamma trace(G) and |f| <= gamma
    sqrt(trace(G)) |y|. gamma holds the decomposition's backward error, taken as size * eps (LAPACK's
    own error bounds take eps), and the rounding of the sums of m products: optimised BLAS sum each
    entry in runs of at most _PANEL rows and then add the runs, within _PANEL + m / _PANEL unit
    roundoffs; we allow no less than 10 sqrt(m), the reach of randomly signed rounding errors, and
    no more than m, the worst case of any order. (Only summing row by row over long runs of equal
    readings, as a reference BLAS would, can exceed that.) The exact solution c leaves test
    residuals r; the reading's c + d leaves r + B d, so its error is |r|^2 + 2 r'B d + |B d|^2 over
    m' test rows: the bounds below bound these terms. The rounding of the bounds' own arithmetic, a
    few eps of each term, is left out. Where G is too ill-conditioned for that (gamma trace(G) |G^-1|
    above 1/2), the reading may cut a direction, and nothing is bounded: the per-order reading
    decides. The approach reads its columns centred and scaled, where that is rare.
    """

    def __init__(self, gram, increment, cross, shift, block, y_test, raw_y_test, raw_squares, centred_squares,
                 target_means, m, sizes):
        self.factor, self.scale = _leading_factor(gram)
        self.usable = self.scale.shape[0]
        self.shift = shift[:self.usable]
        self.y_test, self.m_test = y_test, block.shape[0]
        self.raw_squares, self.centred_squares, self.target_means = raw_squares, centred_squares, target_means
        self.rounding = min(m, max(10 * np.sqrt(m), _PANEL + m / _PANEL)) * _UNIT
        if self.usable < 2:
            return
        w, scale = self.usable, self.scale
        diagonal = np.diag(gram)[:w]
        self.centred_traces = np.cumsum(diagonal)
        self.raw_traces = np.cumsum(diagonal + 2 * self.shift * gram[:w, 0] + m * self.shift ** 2)
        # squared Frobenius norms of the leading blocks of the factors' inverses: each bounds the
        # largest eigenvalue of its order's G^-1
        inverse = scipy.linalg.lapack.dtrtri(self.factor, lower=1)[0]
        rows = inverse.T / scale[:, None]
        del inverse
        self.centred_inverse = np.cumsum(np.sum(rows ** 2, axis=0))
        rows[0] -= self.shift[1:] @ rows[1:]
        self.raw_inverse = np.cumsum(np.sum(rows ** 2, axis=0))
        # kappa^2: the largest ratio of the test rows' to the training rows' sum of squares along any
        # direction of coefficients, so that |B d| <= kappa sqrt(d'G d) for every order
        ratio = scipy.linalg.lapack.dsygst(increment[:w, :w] / np.outer(scale, scale), self.factor, lower=1)[0]
        self.kappa = np.sqrt(max(_largest_eigenvalue(ratio), 0.0))
        del ratio
        top, bottom = np.max(block[:, :w], axis=0), np.min(block[:, :w], axis=0)
        self.raw_largest = np.maximum(np.abs(top + self.shift), np.abs(bottom + self.shift))
        self.centred_largest = np.maximum(np.abs(top), np.abs(bottom))
        self.y_largest = np.max(np.abs(raw_y_test), axis=0)
        self.centred_y_largest = np.max(np.abs(y_test), axis=0)
        forward = scipy.linalg.solve_triangular(self.factor, cross[:w] / scale[:, None], lower=True,
                                                check_finite=False)
        # every order's coefficients side by side, so that two products give all residuals and B'r
        n_targets = y_test.shape[1]
        solved = [k for k in sizes if k <= w]
        # the factor of an order is the leading block of the factor, and a right-hand side that is zero
        # past the order's columns keeps the back substitution of the whole factor zero there: one
        # solve with every order side by side solves each order's own system
        parts = [slice(i * n_targets, (i + 1) * n_targets) for i in range(len(solved))]
        stacked = np.zeros((w, len(solved) * n_targets))
        for k, part in zip(solved, parts):
            stacked[:k, part] = forward[:k]
        stacked = scipy.linalg.solve_triangular(self.factor, stacked, lower=True, trans="T",
                                                check_finite=False) / scale[:, None]
        residuals = block[:, :w] @ stacked - np.tile(y_test, len(solved))
        pulled = block[:, :w].T @ residuals
        # G^-1 B'r of each order in the centred terms, by the two triangular solves of its factor
        pushed = pulled / scale[:, None]
        for k, part in zip(solved, parts):
            pushed[k:, part] = 0.0
        pushed = scipy.linalg.solve_triangular(self.factor, pushed, lower=True, check_finite=False)
        for k, part in zip(solved, parts):
            pushed[k:, part] = 0.0
        pushed = scipy.linalg.solve_triangular(self.factor, pushed, lower=True, trans="T",
                                               check_finite=False) / scale[:, None]
        self.solved = {}
        for k, part in zip(solved, parts):
            self.solved[k] = stacked[:k, part], residuals[:, part], pulled[:k, part], pushed[:k, part]

    def terms(self, k):
        """What the bounds of the order of k design columns are built from, or None where they are
        unknown. Each term bounds a quantity of the exact fold, whatever the held matrix's and the
        shared factor's errors within their allowances: ``trace`` trace(G) and ``inverse`` |G^-1| (raw
        terms), ``kappa`` |B x| / sqrt(x'G x), ``coef_norm`` |c|, ``v_norm`` |v|, ``own`` how far the
        held residuals lie from the exact ones, ``moved`` |d|, ``size`` |G d| and ``reach`` |c + d| of
        every reading that cuts nothing, which the premise gamma trace(G) |G^-1| <= 1/2 ensures."""
        if k > self.usable:
            return None
        m_test = self.m_test
        gamma = self.rounding + k * _EPS
        coef, residual, pulled, centred_v = self.solved[k]
        norm = np.linalg.norm(residual, axis=0)
        # the shared factor's own error. Its coefficients solve the centred system up to |Ec| <= gamma
        # trace(C'C), so its residuals lie within `own` of the exact ones, and the raw Gram matrix it
        # holds is G^1/2 (I + F) G^1/2 with |F| <= `relative`
        trace, inverse = self.centred_traces[k - 1], self.centred_inverse[k - 1]
        lost = gamma * (np.sqrt(trace * self.centred_squares) + trace * np.linalg.norm(coef, axis=0))
        slip = (k + 1) * _UNIT * (self.centred_largest[:k] @ np.abs(coef) + self.centred_y_largest)
        relative = gamma * trace * inverse
        if not relative <= 0.5:
            return None
        kappa = self.kappa * np.sqrt(1 + 2 * relative)
        # the held matrix lies within gamma trace of the centred Gram matrix, whose inverse may then exceed
        # the held one's by 1 / (1 - relative) <= 1 + 2 relative
        inverse = inverse * (1 + 2 * relative)
        own = kappa * np.sqrt(inverse) * lost + np.sqrt(m_test) * slip
        raw_coef = coef.copy()
        raw_coef[0] += self.target_means - self.shift[1:k] @ coef[1:]
        coef_norm = np.linalg.norm(raw_coef, axis=0) + (1 + np.linalg.norm(self.shift[1:k])) * inverse * lost
        trace = self.raw_traces[k - 1] * (1 + relative)
        inverse = self.raw_inverse[k - 1] * (1 + 2 * relative)
        # v = G^-1 B'r: its norm, and its norm in G's metric, |v|_G^2 = r'B G^-1 B'r (the same in
        # centred and raw terms), each for the exact residuals
        energy = np.sqrt(np.maximum(np.sum(pulled * centred_v, axis=0), 0.0))
        raw_v = centred_v.copy()
        raw_v[0] -= self.shift[1:k] @ centred_v[1:]
        v_norm = np.linalg.norm(raw_v, axis=0) + np.sqrt(inverse) * (kappa * own + 2 * relative * energy)
        lost = gamma * (np.sqrt(trace * self.raw_squares) + trace * coef_norm)
        damping = gamma * trace * inverse
        if not damping <= 0.5:
            # G is so ill-conditioned along some direction (the readings' common offset, where they are
            # not centred) that the reading may cut it or put almost any multiple of it in its
            # coefficients: the per-order reading decides
            return None
        # nothing is cut, and the reading's coefficients are c + d with d = G^-1 (f - E (c + d))
        moved = lost * inverse / (1 - damping)
        size = lost + gamma * trace * moved
        return _Terms(norm, own, kappa, trace, inverse, coef_norm, v_norm, moved, size, coef_norm + moved)

    def bounds(self, k):
        """Bounds from below and above on this fold's error of the per-order reading for the order of
        k design columns, one per target: -inf and inf where they are unknown."""
        t = self.terms(k)
        if t is None:
            unknown = np.full(self.y_test.shape[1], np.inf)
            return -unknown, unknown
        m_test = self.m_test
        lo, hi = np.maximum(t.norm - t.own, 0.0), t.norm + t.own
        low = np.maximum(lo ** 2 - 2 * t.v_norm * t.size, 0.0)
        high = hi ** 2 + 2 * t.v_norm * t.size + t.kappa ** 2 * t.inverse * t.size ** 2
        # the reading's rounding of its predictions and of their mean square
        root = np.sqrt(m_test) * (k + 1) * _UNIT * (np.linalg.norm(self.raw_largest[:k]) * t.reach + self.y_largest)
        rounding = (m_test + 3) * _UNIT
        low = np.maximum(np.sqrt(low) - root, 0.0) ** 2 * (1 - rounding) / m_test
        high = (np.sqrt(high) + root) ** 2 * (1 + rounding) / m_test
        return low, high


def _fold_bounds(columns, targets, orders):
    """Bounds from below and above on the summed validation errors of the rolling-origin folds that
    the per-order least-squares reading gives, shape (orders, targets) each; -inf and inf where unknown.

    Each fold's Gram matrix is accumulated from the previous fold's and shared by every target; the
    factor of a leading block is the leading block of the factor, so one Cholesky factor per fold
    solves every order. The columns are centred first: with the intercept in the design the fitted
    values are the same, and the factor is far better conditioned than that of readings far from zero.
    How far the per-order reading may lie from these exact errors is bounded by ``_Fold``.
    """
    max_p = max(orders)
    n_columns, n_targets = columns.shape[1], targets.shape[1]
    width = 1 + max_p * n_columns
    sizes = [1 + p * n_columns for p in orders]
    fold = (columns.shape[0] - max_p) // (_FOLDS + 1)
    means, target_means = columns.mean(axis=0), targets.mean(axis=0)
    centred, centred_targets = columns - means, targets - target_means
    shift = np.concatenate([[0.0], np.tile(means, max_p)])
    gram = np.zeros((width, width))
    cross = np.zeros((width, n_targets))
    raw_squares, centred_squares = np.zeros(n_targets), np.zeros(n_targets)
    low, high = np.zeros((len(orders), n_targets)), np.zeros((len(orders), n_targets))
    block = _lag_major_rows(centred, max_p, 0, fold)
    increment = _lag_gram(centred, max_p, 0, fold)
    for f in range(1, _FOLDS + 1):
        rows = slice(max_p + (f - 1) * fold, max_p + f * fold)
        gram += increment
        cross += block.T @ centred_targets[rows]
        raw_squares += np.sum(targets[rows] ** 2, axis=0)
        centred_squares += np.sum(centred_targets[rows] ** 2, axis=0)
        block = _lag_major_rows(centred, max_p, f * fold, (f + 1) * fold)
        test_rows = slice(max_p + f * fold, max_p + (f + 1) * fold)
        increment = _lag_gram(centred, max_p, f * fold, (f + 1) * fold)
        if not (np.isfinite(gram).all() and np.isfinite(increment).all()):
            return np.full_like(low, -np.inf), np.full_like(high, np.inf)
        part = _Fold(gram, increment, cross, shift, block, centred_targets[test_rows], targets[test_rows],
                     raw_squares, centred_squares, target_means, f * fold, sizes)
        for i, k in enumerate(sizes):
            below, above = part.bounds(k)
            low[i] += below
            high[i] += above
        if np.isneginf(low).all():
            # nothing can be ruled out any more
            return low, np.full_like(high, np.inf)
        # the next fold's matrices take the place of this one's
        part = None
    return low, high


def _cv_orders(columns, targets, orders):
    """For each target column, the order with the least rolling-origin validation error of its
    regression on the lags of ``columns`` (3 folds); NaN when the folds are too short."""
    if (columns.shape[0] - max(orders)) // (_FOLDS + 1) < 2:
        return [np.nan] * targets.shape[1]
    orders = list(orders)
    if np.isfinite(columns).all():
        low, high = _fold_bounds(columns, targets, orders)
    else:
        low = np.full((len(orders), targets.shape[1]), -np.inf)
        high = -low
    # an order whose error lies surely above another's cannot come first; the per-order reading
    # decides between the rest
    ceiling = np.min(high, axis=0)
    wanted = [[p for i, p in enumerate(orders) if not low[i, t] > ceiling[t]] for t in range(targets.shape[1])]
    if all(len(chosen) == 1 for chosen in wanted):
        return [chosen[0] for chosen in wanted]
    plain = _plain_fold_errors(columns, targets, orders, [chosen if len(chosen) > 1 else [] for chosen in wanted])
    # the first of equal errors, as min over the orders in turn gives
    return [chosen[0] if len(chosen) == 1 else min(chosen, key=plain[t].get) for t, chosen in enumerate(wanted)]


def _cv_order(series, orders):
    """The least autoregressive order whose rolling-origin validation error (3 folds) exceeds the least
    error of all orders by no more than the standard error of that excess; NaN when the folds are
    too short.

    The least error alone follows the noise of the folds: among 50 orders some longer one wins by
    chance, on white noise or a random walk as often as not. The excess is read row by row and fold
    by fold, and the larger of the two standard errors taken: on a random walk one fold's errors can
    stand far from the others'. The series is centred and scaled first
    (with the intercept in every design the fitted values stay the same), and one QR factor of each
    fold's widest design solves every order, as the design of an order is its leading columns.
    """
    max_p = max(orders)
    fold = (series.shape[0] - max_p) // (_FOLDS + 1)
    if fold < 2 or not np.isfinite(series).all():
        return np.nan
    x = (series - series.mean()) / series.std()
    design, y = _lag_design(x[:, None], max_p), x[max_p:]
    squares = np.empty((len(orders), _FOLDS * fold))
    for f in range(1, _FOLDS + 1):
        train, test = slice(0, f * fold), slice(f * fold, (f + 1) * fold)
        q, r = np.linalg.qr(design[train])
        z = q.T @ y[train]
        for i, p in enumerate(orders):
            coef = np.linalg.lstsq(r[:p + 1, :p + 1], z[:p + 1], rcond=None)[0]
            squares[i, (f - 1) * fold: f * fold] = (design[test, :coef.shape[0]] @ coef - y[test]) ** 2
    errors = squares.mean(axis=1)
    excess = squares - squares[int(np.argmin(errors))]
    by_fold = excess.reshape(len(orders), _FOLDS, fold).mean(axis=2)
    spread = np.maximum(by_fold.std(axis=1, ddof=1) / np.sqrt(_FOLDS),
                        excess.std(axis=1, ddof=1) / np.sqrt(excess.shape[1]))
    return list(orders)[int(np.argmax(excess.mean(axis=1) <= spread))]


def _prewhitening(series, max_lag):
    """Coefficients of the autoregression (Akaike's order, Yule-Walker) that turns the series into
    near white noise, or None for a constant series."""
    reading = _yule_walker(series, max_lag)
    if reading is None:
        return None
    _, variance, coefficients = reading
    n = series.shape[0]
    with np.errstate(divide="ignore"):
        aic = n * np.log(variance) + 2 * np.arange(max_lag + 1)
    return coefficients[int(np.argmin(aic))]


def _filtered(series, coefficients):
    """e_t = x_t - sum_k phi_k x_{t-k} of the centred series, for t from the filter's order on."""
    order = int(np.max(np.flatnonzero(coefficients), initial=0))
    x = series - series.mean()
    n = x.shape[0]
    out = x[order:].copy()
    for k in range(1, order + 1):
        out -= coefficients[k] * x[order - k: n - k]
    return out, order


def _cross_order(data, features, targets, max_lag):
    """Last lag through which a feature moves a target. Each feature is turned into white noise by its
    own autoregression and each other target filtered alike (prewhitening), so that their cross-
    correlation at a lag measures that lag's effect alone, with noise of 1 / sqrt(rows) whatever the
    series' own dynamics (raw cross-correlations of persistent series stay large at every lag); a
    target among the features counts with its own partial autocorrelation. Noise alone sets a lag
    with a chance of 1% over all pairs and lags; NaN when no lag is set."""
    varying = [t for t in targets if np.ptp(data[:, t]) != 0]
    pairs = sum(1 for f in features for t in varying)
    if not pairs:
        return np.nan
    n = data.shape[0]
    bound = _noise_bound(n, pairs * max_lag)
    last = 0
    for f in dict.fromkeys(features):
        if np.ptp(data[:, f]) == 0:
            continue
        if f in varying:
            last = max(last, _last_beyond(_yule_walker(data[:, f], max_lag)[0], bound))
        others = [t for t in varying if t != f]
        if not others:
            continue
        coefficients = _prewhitening(data[:, f], max_lag)
        white, order = _filtered(data[:, f], coefficients)
        size = np.sqrt(white @ white)
        for t in others:
            moved, _ = _filtered(data[:, t], coefficients)
            scale = size * np.sqrt(moved @ moved)
            if not scale > 0:
                continue
            m = white.shape[0]
            correlations = np.array([0.0] + [white[: m - k] @ moved[k:] for k in range(1, min(max_lag, m - 1) + 1)])
            last = max(last, _last_beyond(correlations / scale, _noise_bound(m, pairs * max_lag)))
    return last if last else np.nan


def _in_unit_range(data):
    """The columns scaled by powers of two (which round nothing) so that the largest magnitude of each
    lies in [1/2, 1).

    Every estimate is the same for a series in any unit in exact arithmetic, but the squares of tiny
    readings underflow while those of huge ones overflow: in their own units, readings of 1e-300 gave
    other look-backs than the same readings of 1."""
    largest = np.max(np.abs(data), axis=0, initial=0.0)
    exponents = np.where(np.isfinite(largest) & (largest > 0), np.frexp(largest)[1], 0)
    return np.ldexp(data, -exponents)


def _standardised(data):
    """The columns centred and divided by their spread; a constant column becomes zeros.

    Least squares cuts singular values relative to the largest, and the intercept's column of ones
    stands beside the readings: the cut-off is a tolerance in the readings' unit, so the same readings
    in another unit (or at another distance from zero) kept other lags and gave other look-backs.
    Centred and scaled, every column meets the tolerance in a unit of its own; with the intercept in
    every design the exact fits are the same and the errors scale alike for every order. The columns
    come in unit range, so that their squares neither underflow nor overflow.
    """
    # each column summed in one order whatever the array's layout: the same readings read the same
    columns = np.ascontiguousarray(data.T)
    constant = (np.ptp(columns, axis=1) == 0)[:, None]
    centred = columns - columns.mean(axis=1, keepdims=True)
    spread = np.sqrt(np.mean(centred ** 2, axis=1, keepdims=True))
    return np.where(constant, 0.0, centred / np.where(constant, 1.0, spread)).T


def _prepared(X, feature_columns, target_columns, approach, max_lookback):
    """The named columns of ``X`` as the approach reads them, the features and targets as positions
    among them, the longest order tried and the targets that vary; None where the approach gives NaN
    before estimating (a missing reading, too few rows)."""
    if approach not in APPROACHES:
        raise ValueError(f"Unknown look-back approach {approach!r}. Choose one of {list(APPROACHES)}.")
    raw = np.asarray(X)
    if raw.ndim != 2:
        raise ValueError(f"X must be a 2-D array of rows by columns. Got an array of shape {raw.shape} instead.")
    targets = [0] if target_columns is None else list(target_columns)
    features = targets if feature_columns is None else list(feature_columns)
    # only the named columns are read: others (a time column of date-times) need not be numeric
    used = sorted(set(features + targets))
    data = raw[:, used].astype(float)
    features, targets = [used.index(c) for c in features], [used.index(c) for c in targets]
    if np.isnan(data).any():
        return None
    data = _in_unit_range(data)
    if approach in _LEAST_SQUARES and np.isfinite(data).all():
        data = _standardised(data)
    # each order needs a few rows per estimated coefficient
    max_p = int(min(max_lookback, (data.shape[0] - 1) // (5 * max(len(features), 1) if approach == "model-cv" else 5)))
    if max_p < 1:
        return None
    varying = [t for t in targets if np.ptp(data[:, t]) != 0]
    return data, features, targets, max_p, varying


def model_cv_reach(X, feature_columns=None, target_columns=None, max_lookback=50):
    """The largest estimate "model-cv" can give for the target columns of ``X``, found without estimating:
    the longest order it tries, or NaN where it gives none (too few rows, constant targets).

    On wide data "model-cv" costs far more than all other approaches together, and a caller that takes
    the largest estimate of several approaches need not run it where another already reaches this.
    """
    prepared = _prepared(X, feature_columns, target_columns, "model-cv", max_lookback)
    if prepared is None:
        return np.nan
    data, _, _, max_p, varying = prepared
    if not varying or (data.shape[0] - max_p) // (_FOLDS + 1) < 2:
        return np.nan
    return max_p


def intelligent_lookback_window(X, feature_columns=None, target_columns=None, approach="aic", max_lookback=50):
    """Look-back estimate of one approach for the target columns of ``X`` (rows in time order).

    Returns an int, or NaN when the approach finds nothing (too few rows, constant series, no
    significant lag).
    """
    prepared = _prepared(X, feature_columns, target_columns, approach, max_lookback)
    if prepared is None:
        return np.nan
    data, features, targets, max_p, varying = prepared
    orders = range(1, max_p + 1)
    estimates = []
    for t in varying:
        series = data[:, t]
        if approach == "aic":
            estimates.append(_criterion(series, orders, lambda n: 2.0))
        elif approach == "bic":
            estimates.append(_criterion(series, orders, np.log))
        elif approach == "t-stat":
            estimates.append(_pacf_order(series, max_p, max_p * len(varying)))
        elif approach == "cv":
            estimates.append(_cv_order(series, orders))
    if approach == "model-cv" and varying:
        # one design for every target: its folds' Gram matrices are shared
        estimates.extend(_cv_orders(data[:, features], data[:, varying], orders))
    if approach == "multi-stat":
        estimates.append(_cross_order(data, features, targets, max_p))
    estimates = [e for e in estimates if not np.isnan(e)]
    return int(max(estimates)) if estimates else np.nan
