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

__all__ = ["APPROACHES", "intelligent_lookback_window"]

APPROACHES = ("aic", "bic", "t-stat", "cv", "model-cv", "multi-stat")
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


def _cv_order(columns, target, orders):
    """Order with the least rolling-origin validation error of the lag regression.

    Each fold's Gram matrix is formed once for the widest design; every order solves its sub-system.
    """
    max_p = max(orders)
    design = _lag_design(columns, max_p)
    y = target[max_p:]
    n = y.shape[0]
    fold = n // (_FOLDS + 1)
    if fold < 2:
        return np.nan
    errors = dict.fromkeys(orders, 0.0)
    for f in range(1, _FOLDS + 1):
        train, test = slice(0, f * fold), slice(f * fold, (f + 1) * fold)
        gram, cross = design[train].T @ design[train], design[train].T @ y[train]
        for p in orders:
            idx = [0] + [1 + c * max_p + k for c in range(columns.shape[1]) for k in range(p)]
            coef = np.linalg.lstsq(gram[np.ix_(idx, idx)], cross[idx], rcond=None)[0]
            errors[p] += float(np.mean((design[test][:, idx] @ coef - y[test]) ** 2))
    return min(errors, key=errors.get)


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
    for t in targets:
        series = data[:, t]
        if np.ptp(series) == 0:
            continue
        if approach == "aic":
            estimates.append(_criterion(series, orders, lambda n: 2.0))
        elif approach == "bic":
            estimates.append(_criterion(series, orders, np.log))
        elif approach == "t-stat":
            estimates.append(_pacf_order(series, max_p))
        elif approach == "cv":
            estimates.append(_cv_order(series[:, None], series, orders))
        elif approach == "model-cv":
            estimates.append(_cv_order(data[:, features], series, orders))
    if approach == "multi-stat":
        estimates.append(_cross_order(data, features, targets, max_p))
    estimates = [e for e in estimates if not np.isnan(e)]
    return int(max(estimates)) if estimates else np.nan
