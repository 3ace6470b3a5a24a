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

from vornik_ts_libs._lazy import import_serially

import_serially("numpy", "scipy.linalg.lapack", "scipy.special")

import numpy as np
import scipy.linalg
import scipy.linalg.lapack
import scipy.special

__all__ = ["APPROACHES", "intelligent_lookback_window", "model_cv_reach"]

APPROACHES = ("aic", "bic", "t-stat", "cv", "model-cv", "multi-stat")
# the approaches that read their orders by least squares on the columns as ``_prepared`` gives them
_LEAST_SQUARES = ("aic", "bic", "model-cv")
_FOLDS = 3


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
    recursion = _yule_walker(series, max_lag)
    if recursion is None:
        return np.nan
    last = _last_beyond(recursion[0], _noise_bound(series.shape[0], tests))
    return last if last else np.nan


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


def _cv_orders(columns, targets, orders):
    """For each target column, the order with the least rolling-origin validation error of its
    regression on the lags of ``columns`` (3 folds); NaN when the folds are too short.

    The design of an order is the leading columns of the widest lag-major design, and the Cholesky
    factor of a leading block of a Gram matrix is the leading block of its factor: one factor per fold
    solves every order of every target. An order whose columns reach past the block the factor covers
    (a dependent column) is solved by least squares on its own. The columns come centred, so that the
    intercept's column stands apart from the others and the factor is well conditioned. Of orders with
    equal errors the least is taken.
    """
    orders = list(orders)
    max_p = max(orders)
    fold = (columns.shape[0] - max_p) // (_FOLDS + 1)
    if fold < 2:
        return [np.nan] * targets.shape[1]
    sizes = [1 + p * columns.shape[1] for p in orders]
    errors = np.zeros((len(orders), targets.shape[1]))
    gram = np.zeros((sizes[-1], sizes[-1]))
    cross = np.zeros((sizes[-1], targets.shape[1]))
    for f in range(_FOLDS + 1):
        block = _lag_major_rows(columns, max_p, f * fold, (f + 1) * fold)
        observed = targets[max_p + f * fold: max_p + (f + 1) * fold]
        if f:
            # this block is the fold's test rows; the rows before it are its training rows
            factor, scale = _leading_factor(gram)
            forward = scipy.linalg.solve_triangular(factor, cross[:scale.shape[0]] / scale[:, None], lower=True)
            for i, k in enumerate(sizes):
                if k <= scale.shape[0]:
                    coef = scipy.linalg.solve_triangular(factor[:k, :k], forward[:k], lower=True,
                                                         trans="T") / scale[:k, None]
                else:
                    coef = np.linalg.lstsq(gram[:k, :k], cross[:k], rcond=None)[0]
                errors[i] += np.mean((block[:, :k] @ coef - observed) ** 2, axis=0)
        gram += block.T @ block
        cross += block.T @ observed
    return [orders[int(i)] for i in np.argmin(errors, axis=0)]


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
    if fold < 2:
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
    recursion = _yule_walker(series, max_lag)
    if recursion is None:
        return None
    _, variance, coefficients = recursion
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
    readings underflow while those of huge ones overflow: in their own units, readings of 1e-300 would
    give other look-backs than the same readings of 1."""
    largest = np.max(np.abs(data), axis=0, initial=0.0)
    exponents = np.where(largest > 0, np.frexp(largest)[1], 0)
    return np.ldexp(data, -exponents)


def _standardised(data):
    """The columns centred and divided by their spread; a constant column becomes zeros.

    Least squares cuts singular values relative to the largest, and the intercept's column of ones
    stands beside the readings: the cut-off is a tolerance in the readings' unit, so the same readings
    in another unit (or at another distance from zero) would keep other lags and give other look-backs.
    Centred and scaled, every column meets the tolerance in a unit of its own; with the intercept in
    every design the exact fits are the same and the errors scale alike for every order. The columns
    come in unit range, so that their squares neither underflow nor overflow.
    """
    # each column summed in one order whatever the array's layout: the same readings give the same columns
    columns = np.ascontiguousarray(data.T)
    constant = (np.ptp(columns, axis=1) == 0)[:, None]
    centred = columns - columns.mean(axis=1, keepdims=True)
    spread = np.sqrt(np.mean(centred ** 2, axis=1, keepdims=True))
    return np.where(constant, 0.0, centred / np.where(constant, 1.0, spread)).T


def _prepared(X, feature_columns, target_columns, approach, max_lookback):
    """The named columns of ``X`` as the approach reads them, the features and targets as positions
    among them, the longest order tried and the targets that vary; None where the approach gives NaN
    before estimating (a missing or infinite reading, too few rows)."""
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
    # an infinite reading says no more about the series' dynamics than a missing one
    if not np.isfinite(data).all():
        return None
    data = _in_unit_range(data)
    if approach in _LEAST_SQUARES:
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

    Returns an int, or NaN when the approach finds nothing (a missing or infinite reading, too few rows,
    constant series, no significant lag).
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
