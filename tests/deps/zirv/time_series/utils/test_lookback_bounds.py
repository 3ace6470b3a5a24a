"""The model-cv fold bounds against adversarial readings within their rounding model.

``_Fold.bounds`` claims to contain the validation error of every reading that is the exact solution
of G + E for b + f with |E| <= gamma trace(G), |f| <= gamma sqrt(trace G) |y| (cutting singular values
up to size * eps times the largest), its predictions and their mean square rounded as a dot product
and a sum are, read beside a shared factor whose coefficients solve the centred system within the
same allowances and whose residuals round alike. The readings below use those allowances to the
full, along the directions that move the error most, so that leaving out a term they reach lets some
of them fall outside.

They stand for BLAS and LAPACK libraries whose rounding reaches the documented error bounds. This
machine's libraries round far less (``test_this_blas_sums_gram_entries_within_the_rounding_allowance``
measures the Gram products against the allowance): on real data no reading comes near the bounds,
and only readings built to the edge of the model show which terms are needed.
"""
import itertools

import mpmath
import numpy as np
import pytest

from vornik_ts_libs.deps.zirv.time_series.utils import lookback

EPS = np.finfo(float).eps
UNIT = EPS / 2
# the readings use their allowances to within this fraction
FULL = 1 - 1e-9
# the bounds leave out the rounding of their own arithmetic, a few eps of each term: a reading that meets
# a bound exactly may lie that far beyond its computed value
OWN = 4 * EPS
# every input is a multiple of 2^-GRID, so that the products and sums below are exact at this precision
GRID = 24
PRECISION = 320


def grid(values):
    return np.round(np.asarray(values, dtype=float) * 2.0 ** GRID) / 2.0 ** GRID


def exact(values):
    """An mpmath matrix of a float array (a column for a vector), exact at PRECISION."""
    values = np.atleast_2d(np.asarray(values, dtype=float).T).T
    return mpmath.matrix([[mpmath.mpf(float(x)) for x in row] for row in values])


def gram_of(a, b):
    """a'b exactly, for arrays on the grid, as an mpmath matrix."""
    scale = 2 ** GRID
    ai = np.vectorize(int, otypes=[object])(np.round(a * scale))
    bi = np.vectorize(int, otypes=[object])(np.round(b * scale))
    product = ai.T.dot(bi)
    return mpmath.matrix([[mpmath.mpf(int(x)) / scale ** 2 for x in row] for row in np.atleast_2d(product)])


def as_floats(matrix):
    return np.array([[float(matrix[i, j]) for j in range(matrix.cols)] for i in range(matrix.rows)])


def norm(vector):
    return mpmath.sqrt(sum(x ** 2 for x in vector))


def unit(vector):
    size = norm(vector)
    return vector / size if size else vector


class Case:
    """One fold of a regression on feature columns (no lags needed: a fold sees only its designs).

    Z holds the centred training and test readings, mu the means the raw design adds to them, y the raw
    targets; the raw design [1, Z + mu] is exactly the centred one [1, Z] times T, as the fold assumes.
    """

    def __init__(self, train, test, y_train, y_test, mu, y_mean):
        self.Z, self.Zt = grid(train), grid(test)
        self.mu, self.y_mean = grid(mu), float(grid(y_mean))
        self.y, self.yt = grid(y_train), grid(y_test)
        self.m, self.m_test = self.Z.shape[0], self.Zt.shape[0]
        self.C = np.column_stack([np.ones(self.m), self.Z])
        self.Bc = np.column_stack([np.ones(self.m_test), self.Zt])
        self.A = np.column_stack([np.ones(self.m), self.Z + self.mu])
        self.B = np.column_stack([np.ones(self.m_test), self.Zt + self.mu])
        assert np.array_equal(self.A[:, 1:] - self.mu, self.Z) and np.array_equal(self.B[:, 1:] - self.mu, self.Zt)
        self.yc, self.ytc = self.y - self.y_mean, self.yt - self.y_mean
        with mpmath.workprec(PRECISION):
            self.Gc, self.bc = gram_of(self.C, self.C), gram_of(self.C, self.yc[:, None])
            self.G, self.b = gram_of(self.A, self.A), gram_of(self.A, self.y[:, None])
            self.increment = gram_of(self.Bc, self.Bc)

    @property
    def width(self):
        return self.C.shape[1]

    def fold(self, held=0.0):
        """The fold's shared factor of the centred Gram matrix, held with ``held`` times the outer product
        of its least eigenvector added."""
        gram = as_floats(self.Gc)
        _, vectors = np.linalg.eigh(gram)
        gram = gram + held * np.outer(vectors[:, 0], vectors[:, 0])
        fold = lookback._Fold(gram, as_floats(self.increment), as_floats(self.bc), np.r_[0.0, self.mu], self.Bc,
                              self.ytc[:, None], self.yt[:, None], np.array([self.y @ self.y]),
                              np.array([self.yc @ self.yc]), np.array([self.y_mean]), self.m,
                              list(range(2, self.width + 1)))
        fold.held = gram
        return fold


def sub(matrix, k, columns=None):
    return matrix[:k, :(k if columns is None else columns)]


def directions(G, B, r):
    """Unit directions of G d along which the test error moves most: v = G^-1 B'r (the cross term
    2 r'B d), the largest singular direction of B G^-1 (the square term |B d|^2), G's least eigenvector."""
    v = mpmath.lu_solve(G, B.T * r)
    Ginv = mpmath.inverse(G)
    _, _, vt = np.linalg.svd(as_floats(B * Ginv))
    _, vectors = np.linalg.eigh(as_floats(G))
    found = [unit(v)] if norm(v) > 0 else []
    return found + [unit(exact(vt[0])), unit(exact(vectors[:, 0]))]


def solve(G, b):
    """The least-squares solution as the per-order reading finds it: singular values up to size * eps
    times the largest are cut. Returns it and whether any was."""
    U, S, V = mpmath.svd_r(G)
    cut = G.rows * mpmath.mpf(EPS) * max(S)
    inverse = mpmath.matrix(G.rows, 1)
    rhs = U.T * b
    for i in range(G.rows):
        if S[i] > cut:
            inverse[i] = rhs[i] / S[i]
    return V.T * inverse, min(S) <= cut


def rounded_mean(residuals, weights, m_test, up):
    """The mean square of residuals each moved by up to its weight away from zero (up) or towards it,
    and rounded by up to (m_test + 3) units the same way."""
    moved = [abs(r) + w if up else max(abs(r) - w, 0) for r, w in zip(residuals, weights)]
    total = sum(x ** 2 for x in moved) / m_test
    return total * (1 + (m_test + 3) * UNIT * FULL) if up else total * (1 - (m_test + 3) * UNIT * FULL)


def readings(case, k, gamma):
    """Coefficients of readings of order k (k design columns) within the rounding model, with whether
    each cut a direction: for every direction, either sign, the exact solution of G + E for b + f with
    E = -s a x c'' / |c'| (c' the reading's own coefficients, found by a few fixed-point steps) and
    f = s phi x, so that G d = f - E c' = s (phi + a |c'|) x. Yields (coef, cut, s) at PRECISION."""
    G, b, B = sub(case.G, k), case.b[:k, 0], exact(case.B[:, :k])
    trace = sum(G[i, i] for i in range(k))
    a = mpmath.mpf(gamma) * trace * FULL
    phi = mpmath.mpf(gamma) * mpmath.sqrt(trace * (norm(exact(case.y)) ** 2)) * FULL
    c = mpmath.lu_solve(G, b)
    r = B * c - exact(case.yt)
    values, vectors = mpmath.eigsy(G)
    least = min(range(k), key=lambda i: values[i])
    lambda_1, least = values[least], vectors[:, least]
    # where the allowance brings G's least eigenvalue down to the cut-off, readings that cut its
    # eigenvector too
    cut_off = k * mpmath.mpf(EPS) * max(values) * (1 - 1e-6)
    taken = [0, max(lambda_1 - cut_off, 0)] if lambda_1 - cut_off <= a else [0]
    for x, s, cut in itertools.product(directions(G, B, r), (1, -1), taken):
        coef = c
        for _ in range(4):
            E = -cut * least * least.T - s * (a - cut) * x * unit(coef).T
            coef, cuts = solve(G + E, b + s * phi * x)
        yield coef, cuts, s


def reading_errors(case, k, gamma):
    """Validation errors of the readings above: their predictions and mean square rounded as far as
    allowed, the same way as the sign s moves the error."""
    with mpmath.workprec(PRECISION):
        B, yt = exact(case.B[:, :k]), exact(case.yt)
        errors = []
        for coef, _, s in readings(case, k, gamma):
            residuals = B * coef - yt
            weights = [(k + 1) * UNIT * FULL * (sum(abs(B[i, j] * coef[j]) for j in range(k)) + abs(yt[i]))
                       for i in range(case.m_test)]
            for up in (True, False):
                errors.append(float(rounded_mean(residuals, weights, case.m_test, up)))
        return errors


def shared_factor_readings(case, fold, k):
    """The shared factor's coefficients as its own error allows them to lie: the exact centred solution
    moved by G_c^-1 e with |e| = lost along the directions that move its test residuals most, the
    residuals rounded as far as allowed, each entry away from zero or towards it, and G^-1 B'r solved
    with the Gram matrix the factor holds. Yields (coef, residual, pulled, pushed) as the fold holds
    them."""
    gamma = allowance(case.m, k)
    with mpmath.workprec(PRECISION):
        Gc, bc, Bc = sub(case.Gc, k), case.bc[:k, 0], exact(case.Bc[:, :k])
        ytc = exact(case.ytc)
        trace = sum(Gc[i, i] for i in range(k))
        squares = norm(exact(case.yc)) ** 2
        c = mpmath.lu_solve(Gc, bc)
        r = Bc * c - ytc
        for x in directions(Gc, Bc, r):
            for s in (1, -1):
                coef = c
                for _ in range(4):
                    lost = mpmath.mpf(gamma) * (mpmath.sqrt(trace * squares) + trace * norm(coef)) * FULL
                    coef = c + s * lost * mpmath.lu_solve(Gc, x)
                residual = Bc * coef - ytc
                weights = [(k + 1) * UNIT * FULL * (sum(abs(Bc[i, j] * coef[j]) for j in range(k)) + abs(ytc[i]))
                           for i in range(case.m_test)]
                for up in (True, False):
                    moved = mpmath.matrix([rr + (w if (rr >= 0) == up else -w) for rr, w in zip(residual, weights)])
                    pulled = Bc.T * moved
                    pushed = mpmath.lu_solve(exact(fold.held[:k, :k]), pulled)
                    yield tuple(as_floats(q) for q in (coef, moved, pulled, pushed))


def allowance(m, k):
    """gamma of a fold of m training rows and an order of k columns: the decomposition's backward error,
    k eps, and the Gram products' rounding, (_PANEL + m / _PANEL) unit roundoffs of runs summed as
    optimised BLAS sum them, no less than the 10 sqrt(m) of randomly signed errors, no more than m."""
    return min(m, max(10 * np.sqrt(m), lookback._PANEL + m / lookback._PANEL)) * UNIT + k * EPS


def check_bounds(case, k):
    """Every adversarial reading's error of order k lies within the bounds of every adversarial shared
    factor: its coefficients and residuals as above, the centred Gram matrix it holds exact or moved by
    -+ gamma trace(G) along its least eigenvector, the backward error of its factor that moves it most
    relative to itself."""
    gamma = allowance(case.m, k)
    errors = reading_errors(case, k, gamma)
    trace = float(sum(case.Gc[i, i] for i in range(case.width)))
    assert np.isfinite(case.fold().bounds(k)[0]).all(), "the case should give a finite bound"
    for held in (0.0, -gamma * trace * FULL, gamma * trace * FULL):
        fold = case.fold(held)
        for solved in [fold.solved[k], *shared_factor_readings(case, fold, k)]:
            fold.solved[k] = solved
            low, high = (float(q[0]) for q in fold.bounds(k))
            for error in errors:
                assert low * (1 - OWN) <= error <= high * (1 + OWN), (held, low, error, high)


def check_terms(case, k):
    """Each term the bounds are built from bounds the quantity of the exact fold it stands for, beside
    every adversarial shared factor as above: every reading that cuts nothing moves its coefficients
    within ``moved`` and G d within ``size``, and its coefficients lie within ``reach``; where a
    reading cuts a direction the fold gives no terms. The bounds' slack beside most of these terms is
    large, so that checking each at its own quantity is what shows it needed."""
    gamma = allowance(case.m, k)
    trace = float(sum(case.Gc[i, i] for i in range(case.width)))
    with mpmath.workprec(PRECISION):
        G, B, Bc = sub(case.G, k), exact(case.B[:, :k]), exact(case.Bc[:, :k])
        c = mpmath.lu_solve(G, case.b[:k, 0])
        r = B * c - exact(case.yt)
        centred_r = Bc * mpmath.lu_solve(sub(case.Gc, k), case.bc[:k, 0]) - exact(case.ytc)
        # G^-1/2 by its eigenvectors, for |G^-1| and kappa^2 = the largest eigenvalue of G^-1/2 B'B G^-1/2
        values, vectors = mpmath.eigsy(G)
        root = vectors * mpmath.diag([1 / mpmath.sqrt(x) for x in values]) * vectors.T
        wanted = {"trace": sum(G[i, i] for i in range(k)), "inverse": 1 / min(values),
                  "kappa": mpmath.sqrt(max(mpmath.eigsy(root * B.T * B * root)[0])),
                  "coef_norm": norm(c), "v_norm": norm(mpmath.lu_solve(G, B.T * r))}
        found = [(coef, cuts) for coef, cuts, _ in readings(case, k, gamma)]
        cutting = any(cuts for _, cuts in found)
        given = 0
        for held in (0.0, -gamma * trace * FULL, gamma * trace * FULL):
            fold = case.fold(held)
            for solved in [fold.solved[k], *shared_factor_readings(case, fold, k)]:
                fold.solved[k] = solved
                terms = fold.terms(k)
                if terms is None:
                    continue
                assert not cutting, ("a reading cuts a direction, yet the fold gives terms", held)
                given += 1
                for name, value in wanted.items():
                    assert float(np.max(getattr(terms, name))) * (1 + OWN) >= value, (name, held, value)
                assert float(terms.own[0]) * (1 + OWN) >= norm(exact(solved[1]) - centred_r), held
                for coef, _ in found:
                    assert float(terms.moved[0]) * (1 + OWN) >= norm(coef - c), ("moved", held)
                    assert float(terms.size[0]) * (1 + OWN) >= norm(G * (coef - c)), ("size", held)
                    assert float(terms.reach[0]) * (1 + OWN) >= norm(coef), ("reach", held)
    assert given or cutting, "the case should give terms"


def regression(rows, test_rows, columns, seed, level=0.0, spread=1.0, test_scale=1.0, noise=0.5, shift=0.0,
               beta=None):
    """Normal readings around ``level`` and a target regressed on them; the test rows may be spread wider
    (test_scale) and their target may follow other coefficients (shift)."""
    rng = np.random.default_rng(seed)
    mu = np.full(columns, level)
    Z = grid(rng.normal(0, spread, (rows, columns)))
    Zt = grid(rng.normal(0, spread * test_scale, (test_rows, columns)))
    beta = np.linspace(1.0, -0.5, columns) if beta is None else np.asarray(beta)
    y = Z @ beta + rng.normal(0, noise, rows)
    yt = Zt @ (beta + shift) + rng.normal(0, noise, test_rows)
    y_mean = grid(level)
    return Case(Z, Zt, y_mean + y, y_mean + yt, mu, y_mean)


def zero_training_target(rows, test_rows, seed, level=0.0, spread=1.0):
    """A constant training target fits with centred coefficients of zero, so that the shared factor solves
    it without error; test targets level +- 1 in identical pairs of test rows leave B'r = 0. What
    is left is the rounding of the residuals, of the predictions (of level, from the intercept alone,
    with features of little spread) and of their mean square, which equal magnitudes meet at every row."""
    rng = np.random.default_rng(seed)
    Z = grid(spread * rng.normal(size=(rows, 6)))
    Zt = np.repeat(grid(spread * rng.normal(size=(test_rows // 2, 6))), 2, axis=0)
    yt = level + np.tile([1.0, -1.0], test_rows // 2)
    return Case(Z, Zt, np.full(rows, level), yt, np.zeros(6), level)


def paired_test_rows(rows, test_rows, seed, level, columns=2, gap=None, test_gap=None, lean=0.0):
    """Test rows in identical pairs whose targets lie +-1 about the training fit: B'r = 0, so that the
    reading's change |B d|^2 is all that moves the error; with a gap, the second column is the first
    +- gap (+- test_gap in the test rows), and the (centred) Gram matrix ill-conditioned along their
    difference, which the test rows stretch."""
    rng = np.random.default_rng(seed)
    Z = grid(rng.normal(size=(rows, columns)))
    half = grid(rng.normal(size=(test_rows // 2, columns)))
    if gap is not None:
        Z[:, 1] = Z[:, 0] + gap * rng.choice([-1.0, 1.0], rows)
        half[:, 1] = half[:, 0] + test_gap * rng.choice([-1.0, 1.0], test_rows // 2)
    Zt = np.repeat(half, 2, axis=0)
    beta = np.linspace(1.0, -0.5, columns)
    y = grid(Z @ beta + rng.normal(0, 0.5, rows))
    case = Case(Z, Zt, level + y, level + np.zeros(test_rows), np.full(columns, level), level)
    with mpmath.workprec(PRECISION):
        c = mpmath.lu_solve(case.G, case.b)
        fitted = [float(x) for x in exact(case.B) * c]
    yt = grid(np.array(fitted) + np.tile([1.0, lean - 1.0], test_rows // 2))
    return Case(Z, Zt, level + y, yt, np.full(columns, level), level)


def near_duplicates(rows, test_rows, seed, gap=2.0 ** -9):
    # two columns apart by little more than the grid: the centred Gram matrix is ill-conditioned
    rng = np.random.default_rng(seed)
    a = grid(rng.normal(size=rows + test_rows))
    Z = np.column_stack([a, a + gap * rng.choice([-1.0, 1.0], rows + test_rows)])
    y = Z @ [1.0, -0.5] + rng.normal(0, 0.5, rows + test_rows)
    y[rows:] += 2 * (Z[rows:, 1] - Z[rows:, 0]) / gap
    return Case(Z[:rows], Z[rows:], y[:rows], y[rows:], np.zeros(2), 0.0)


def offset_columns(rows, test_rows, seed, offset, spread=2.0, test_scale=3.0, shift=1.0):
    """One feature handed to the fold around ``offset`` with the raw design centred (mu = -offset): the
    fold's Gram matrix is ill-conditioned along its offset, the raw one is not. The fold's coefficients
    lie along that direction, and so do the test rows, spread wider, so that the held matrix's error
    there moves the shared factor's residuals while the reading's own error stays small."""
    rng = np.random.default_rng(seed)
    Z = grid(offset + rng.normal(0, spread, (rows, 1)))
    Zt = grid(offset + rng.normal(0, spread * test_scale, (test_rows, 1)))
    y = (Z[:, 0] - offset) + rng.normal(0, 0.5, rows)
    yt = (Zt[:, 0] - offset) * (1 + shift) + rng.normal(0, 0.5, test_rows)
    return Case(Z, Zt, y, yt, np.full(1, -offset), 0.0)


def narrow_feature(rows, test_rows, seed, offset, steps, test_scale=3.0):
    """One feature spread over a few (``steps``) grid steps around ``offset``, handed to the fold as it is
    and centred in the raw design (mu = -offset), the target its multiple and the test rows spread wider,
    their target twice as steep: both Gram matrices are ill-conditioned along it, the fold's more by
    (1 + offset^2)^2, so that the held matrix's error there is a large share of its least eigenvalue while
    the reading still cuts nothing."""
    rng = np.random.default_rng(seed)
    step = 2.0 ** -GRID
    x = np.round(steps * rng.normal(size=rows))
    xt = np.round(steps * test_scale * rng.normal(size=test_rows))
    y = grid(x / steps + rng.normal(0, 0.5, rows))
    yt = grid(2 * xt / steps + rng.normal(0, 0.5, test_rows))
    return Case(offset + step * x[:, None], offset + step * xt[:, None], y, yt, np.full(1, -offset), 0.0)


def few_rows_large_intercept(rows, test_rows, level, spread=0.125, test_spread=None, slope=8.0):
    """A fold of as few training rows as the order has columns: one feature at +-spread, the target level
    + slope x, and test rows at +-test_spread whose target stays at level, so that every test residual
    is +-slope test_spread, along the feature, and every row's prediction sums the same magnitudes.
    The shared factor's error then moves the residuals along the feature, the Gram matrix's least
    eigenvector, meeting its bound to within the sqrt(1 + spread^2) that bounding |G^-1| by its trace
    leaves, and a large level makes the rounding of the residuals' intercept term weigh several times
    that: the term in the factor's own error that the coefficients' rounding adds. With a spread of a
    few grid steps the factor's error moves v = G^-1 B'r as much as v itself, and test rows spread
    wider put that move into the cross term."""
    test_spread = spread if test_spread is None else test_spread
    x = np.tile([spread, -spread], rows // 2)
    xt = np.tile([test_spread, -test_spread], test_rows // 2)
    return Case(x[:, None], xt[:, None], level + slope * x, np.full(test_rows, level), np.zeros(1), 0.0)


# Each case: the terms of the bounds without which some reading of it falls outside.
CASES = [
    # readings around 8 with test rows spread wider and another slope: the reading's share of the raw
    # Gram matrix's rounding dwarfs the shared factor's. The rounding allowance, the decomposition's
    # size * eps, kappa, the factor's own error (its coefficients' term) in the bounds either way, the
    # raw system's error (both terms of lost) and the cross terms 2 |v| |f - E(c + d)| either way
    ("around-8", lambda: regression(40, 20, 2, 1, level=8, test_scale=3, shift=1.0), 2),
    # 3000 training rows: the allowance of 10 sqrt(m) units of randomly signed rounding
    ("long-fold", lambda: regression(3000, 30, 1, 2, level=8, test_scale=3, shift=1.0), 2),
    # 2600 training rows: runs of _PANEL rows and the m / _PANEL sums of runs, together beyond 10 sqrt(m);
    # the target's term of the factor's own error
    ("panel-fold", lambda: regression(2600, 30, 1, 2, level=8, test_scale=3, shift=1.0), 2),
    # a centred Gram matrix 0.22 (relative) from singular: the held matrix's relative error, all its
    # factors together
    ("near-duplicates", lambda: near_duplicates(60, 20, 3, 2.0 ** -21), 3),
    # only the rounding of residuals, predictions and mean square: the factor's residual rounding (slip,
    # its target term), the predictions' rounding (root, its target term) and the mean's either way
    ("zero-training-target", lambda: zero_training_target(30, 40, 5), 7),
    # as above with predictions of 8 from the intercept: the predictions' rounding of the coefficients
    ("constant-training-target", lambda: zero_training_target(30, 40, 5, level=8.0, spread=2.0 ** -10), 7),
    # B'r = 0 around 2000, the raw Gram matrix ill-conditioned along the readings' common offset: the
    # reading's |B d|^2 alone moves the error. The upper bound's square term kappa^2 |G^-1| |f - E(c + d)|^2,
    # the error E d of the moved coefficients and its 1 / (1 - damping)
    ("paired-test-rows-around-2000", lambda: paired_test_rows(200, 50, 1, 2000.0), 2),
    # a feature spread over 20 grid steps around 3: the fold's Gram matrix 0.4 (relative) from singular,
    # the raw one 0.01, so that the held matrix's error is all that lies near the edge: the factor's own
    # error either way (its coefficients' term), the held matrix's relative error, kappa and the rounding
    # allowance
    ("narrow-feature", lambda: narrow_feature(40, 20, 1, 3.0, 20), 2),
    # one feature around 3000, the held matrix moved by its full allowance along the fold's least
    # eigenvector: the true inverse exceeds the held one by 1 / (1 - relative), which the factor's own
    # error must allow for, as kappa must for the held metric; the decomposition's size * eps
    ("offset-3000", lambda: offset_columns(40, 20, 1, 3000.0), 2),
    # two training rows and 2^20 in the intercept, the factor's own error met along the feature: the
    # rounding of the shared factor's residuals, its coefficients' term too, beside both terms of each
    # system's error, kappa, the cross terms, the predictions' rounding and the allowance of m units
    ("few-rows-large-intercept", lambda: few_rows_large_intercept(2, 4, 2.0 ** 20), 2),
    # the feature spread over 4 grid steps, the test rows 16 times wider: the factor's own error in
    # v = G^-1 B'r as far as its residuals' error reaches through G^-1 B', beside the error of the
    # reading's own coefficients
    ("few-rows-narrow-feature", lambda: few_rows_large_intercept(2, 4, 2.0 ** 20, 2.0 ** -22, 2.0 ** -18, 2.0 ** 18), 2),
]


@pytest.mark.parametrize("make, k", [(make, k) for _, make, k in CASES], ids=[name for name, _, _ in CASES])
def test_fold_bounds_contain_every_adversarial_reading(make, k):
    check_bounds(make(), k)


@pytest.mark.parametrize("make, k", [(make, k) for _, make, k in CASES], ids=[name for name, _, _ in CASES])
def test_each_term_of_the_fold_bounds_bounds_its_quantity(make, k):
    check_terms(make(), k)


def test_fold_bounds_leave_a_matrix_the_reading_may_cut_to_the_per_order_reading():
    # around 3000 the raw Gram matrix lies within the per-order reading's reach of cutting its offset
    # direction, and a reading that cuts it may lie anywhere: no bound either way
    low, high = paired_test_rows(200, 50, 1, 3000.0, lean=0.01).fold().bounds(3)
    assert np.isneginf(low).all() and np.isposinf(high).all()


def test_fold_gives_no_terms_where_a_reading_cuts_a_direction():
    # around 2455 the raw Gram matrix lies just within the per-order reading's reach of cutting its
    # offset direction: the fold's damping is 0.99, below 1, where the uncut reading's error would
    # still be bounded, but some readings cut, and the terms' premise fails
    case, k = paired_test_rows(200, 50, 1, 2455.0), 2
    with mpmath.workprec(PRECISION):
        assert any(cuts for _, cuts, _ in readings(case, k, allowance(case.m, k))), "some reading should cut"
    check_terms(case, k)


def test_fold_bounds_contain_every_reading_beside_a_held_matrix_far_from_the_gram_matrix():
    # around 5500 the fold's Gram matrix lies within the held matrix's allowance of singular along the
    # columns' offset, the raw one well conditioned: held with that allowance added, the factor sees it
    # 0.56 (relative) from singular, and the held inverse may be less than half the true one, beyond
    # what the allowances for it reach. The bounds must give nothing rather than miss
    case, k = offset_columns(40, 20, 1, 5500.0), 2
    gamma = allowance(case.m, k)
    errors = reading_errors(case, k, gamma)
    fold = case.fold(gamma * float(sum(case.Gc[i, i] for i in range(case.width))) * FULL)
    for solved in [fold.solved[k], *shared_factor_readings(case, fold, k)]:
        fold.solved[k] = solved
        low, high = (float(q[0]) for q in fold.bounds(k))
        for error in errors:
            assert low * (1 - OWN) <= error <= high * (1 + OWN), (low, error, high)
