"""Look-back window estimation: how many past rows a forecasting model of the targets should see.

Six approaches, each giving a whole number of rows (at most ``max_lookback``) or NaN when the data
gives it nothing to go on:

"aic", "bic"    autoregressive order of each target chosen by Akaike's / Schwarz's criterion
"t-stat"        last lag whose partial autocorrelation is significant (|pacf| > 1.96 / sqrt(n))
"cv"            autoregressive order with the least validation error (rolling origin, 3 folds)
"model-cv"      the same, each target regressed on the lags of every feature column
"multi-stat"    last lag at which a feature's cross-correlation with a target is significant

With several targets the largest estimate is returned.
"""

import numpy as np
import scipy.linalg

__all__ = ["APPROACHES", "intelligent_lookback_window"]

APPROACHES = ("aic", "bic", "t-stat", "cv", "model-cv", "multi-stat")
_FOLDS = 3
_EPS = np.finfo(float).eps
# safety factors over the cut-off of small singular values in least-squares solves and over the
# rounding of the fold errors they give (see _fold_errors and _too_close_to_call)
_CUTOFF_MARGIN = 100.0
_ROUNDING_MARGIN = 10.0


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


def _pacf_order(series, max_lag):
    """Largest significant lag of the partial autocorrelation (Durbin-Levinson)."""
    x = series - series.mean()
    n = x.shape[0]
    acov = np.array([x[: n - k] @ x[k:] for k in range(max_lag + 1)]) / n
    if acov[0] <= 0:
        return np.nan
    rho = acov / acov[0]
    phi = np.zeros(max_lag + 1)
    last = 0
    bound = 1.96 / np.sqrt(n)
    for k in range(1, max_lag + 1):
        prev = phi.copy()
        num = rho[k] - prev[1:k] @ rho[1:k][::-1]
        den = 1.0 - prev[1:k] @ rho[1:k]
        if abs(den) < 1e-12:
            break
        phi[k] = num / den
        phi[1:k] = prev[1:k] - phi[k] * prev[1:k][::-1]
        if abs(phi[k]) > bound:
            last = k
    return last if last else np.nan


def _cv_orders_plain(columns, targets, orders):
    """``_cv_orders`` with each target, fold and order solved on its own by least squares.

    Kept for designs whose Gram matrix is singular or nearly so, and for orders whose errors lie
    too close to call: there the solutions depend on the cut-off of small singular values and the
    winning order on rounding, so only this reading gives the estimates it has always given.
    """
    max_p = max(orders)
    design = _lag_design(columns, max_p)
    fold = design.shape[0] // (_FOLDS + 1)
    errors = [dict.fromkeys(orders, 0.0) for _ in range(targets.shape[1])]
    for f in range(1, _FOLDS + 1):
        train, test = slice(0, f * fold), slice(f * fold, (f + 1) * fold)
        gram = design[train].T @ design[train]
        for t in range(targets.shape[1]):
            y = targets[max_p:, t]
            cross = design[train].T @ y[train]
            for p in orders:
                idx = [0] + [1 + c * max_p + k for c in range(columns.shape[1]) for k in range(p)]
                coef = np.linalg.lstsq(gram[np.ix_(idx, idx)], cross[idx], rcond=None)[0]
                errors[t][p] += float(np.mean((design[test][:, idx] @ coef - y[test]) ** 2))
    return [min(e, key=e.get) for e in errors]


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


def _fold_errors(columns, targets, orders):
    """Summed validation errors of the rolling-origin folds, shape (orders, targets), with the
    largest condition number of the raw folds' Gram matrices; None when some order's system is
    (nearly) singular, which is left to ``_cv_orders_plain``.

    Each fold's Gram matrix is accumulated from the previous fold's and shared by every target;
    one Cholesky factor of it solves every order, since the factor of a leading block is the leading
    block of the factor. The columns are centred first: with the intercept in the design the fitted
    values are the same, and the factor is far better conditioned than that of readings far from
    zero.
    """
    max_p = max(orders)
    n_columns = columns.shape[1]
    width = 1 + max_p * n_columns
    fold = (columns.shape[0] - max_p) // (_FOLDS + 1)
    means, target_means = columns.mean(axis=0), targets.mean(axis=0)
    centred, centred_targets = columns - means, targets - target_means
    # the raw design is the centred one plus a rank-one term: 1 shift^T
    shift = np.concatenate([[0.0], np.tile(means, max_p)])
    gram = np.zeros((width, width))
    cross = np.zeros((width, targets.shape[1]))
    errors = np.zeros((len(orders), targets.shape[1]))
    condition = 1.0
    block = _lag_major_rows(centred, max_p, 0, fold)
    for f in range(1, _FOLDS + 1):
        gram += block.T @ block
        cross += block.T @ centred_targets[max_p + (f - 1) * fold: max_p + f * fold]
        sums = gram[:, 0]
        raw_gram = gram + np.outer(sums, shift) + np.outer(shift, sums) + gram[0, 0] * np.outer(shift, shift)
        if not np.isfinite(raw_gram).all():
            return None
        spectrum = np.linalg.eigvalsh(raw_gram)
        # least squares cuts singular values below eps * size * largest; with none that small in
        # the whole matrix there is none in any leading block (interlacing), every order has one
        # solution and the factor reaches it too
        if not spectrum[-1] > 0 or spectrum[0] <= _CUTOFF_MARGIN * width * _EPS * spectrum[-1]:
            return None
        condition = max(condition, spectrum[-1] / spectrum[0])
        scale = np.sqrt(np.diag(gram))
        try:
            factor = np.linalg.cholesky(gram / np.outer(scale, scale))
        except np.linalg.LinAlgError:
            return None
        forward = scipy.linalg.solve_triangular(factor, cross / scale[:, None], lower=True)
        block = _lag_major_rows(centred, max_p, f * fold, (f + 1) * fold)
        y_test = centred_targets[max_p + f * fold: max_p + (f + 1) * fold]
        for i, p in enumerate(orders):
            k = 1 + p * n_columns
            coef = scipy.linalg.solve_triangular(factor[:k, :k], forward[:k], lower=True, trans="T") / scale[:k, None]
            errors[i] += np.mean((block[:, :k] @ coef - y_test) ** 2, axis=0)
    return errors, condition


def _too_close_to_call(errors, condition, targets):
    """Whether rounding in the per-order solves could rank some target's two best orders the other
    way: they lie closer than about eps * condition * |y| / |residual| of each other."""
    if errors.shape[0] < 2:
        return False
    best = np.sort(errors, axis=0)
    mean_square = np.mean(targets ** 2, axis=0)
    residual = np.maximum(best[0] / _FOLDS, np.finfo(float).tiny)
    noise = _ROUNDING_MARGIN * _EPS * condition * np.sqrt(mean_square / residual)
    return bool(np.any(best[1] - best[0] <= noise * best[0]))


def _cv_orders(columns, targets, orders):
    """For each target column, the order with the least rolling-origin validation error of its
    regression on the lags of ``columns`` (3 folds); NaN when the folds are too short."""
    if (columns.shape[0] - max(orders)) // (_FOLDS + 1) < 2:
        return [np.nan] * targets.shape[1]
    fitted = _fold_errors(columns, targets, orders) if np.isfinite(columns).all() else None
    if fitted is None or _too_close_to_call(*fitted, targets):
        return _cv_orders_plain(columns, targets, orders)
    # the first of equal errors, as min over the orders in turn gives
    return [orders[int(i)] for i in np.argmin(fitted[0], axis=0)]


def _cross_order(data, features, targets, max_lag):
    n = data.shape[0]
    bound = 1.96 / np.sqrt(n)
    last = 0
    for t in targets:
        y = data[:, t] - data[:, t].mean()
        for f in features:
            x = data[:, f] - data[:, f].mean()
            scale = np.sqrt((x @ x) * (y @ y))
            if scale <= 0:
                continue
            for k in range(1, max_lag + 1):
                if abs(x[: n - k] @ y[k:]) / scale > bound:
                    last = max(last, k)
    return last if last else np.nan


def intelligent_lookback_window(X, feature_columns=None, target_columns=None, approach="aic", max_lookback=50):
    """Look-back estimate of one approach for the target columns of ``X`` (rows in time order).

    Returns an int, or NaN when the approach finds nothing (too few rows, constant series, no
    significant lag).
    """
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
        return np.nan
    # each order needs a few rows per estimated coefficient
    max_p = int(min(max_lookback, (data.shape[0] - 1) // (5 * max(len(features), 1) if approach == "model-cv" else 5)))
    if max_p < 1:
        return np.nan
    orders = range(1, max_p + 1)
    estimates = []
    varying = [t for t in targets if np.ptp(data[:, t]) != 0]
    for t in varying:
        series = data[:, t]
        if approach == "aic":
            estimates.append(_criterion(series, orders, lambda n: 2.0))
        elif approach == "bic":
            estimates.append(_criterion(series, orders, np.log))
        elif approach == "t-stat":
            estimates.append(_pacf_order(series, max_p))
        elif approach == "cv":
            estimates.extend(_cv_orders(series[:, None], series[:, None], orders))
    if approach == "model-cv" and varying:
        # one design for every target: its folds' Gram matrices are shared
        estimates.extend(_cv_orders(data[:, features], data[:, varying], orders))
    if approach == "multi-stat":
        estimates.append(_cross_order(data, features, targets, max_p))
    estimates = [e for e in estimates if not np.isnan(e)]
    return int(max(estimates)) if estimates else np.nan
