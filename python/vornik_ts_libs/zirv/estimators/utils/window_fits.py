"""The final model of a windowed estimator fitted on windows made for it alone.

The window matrix (rows x look-back x columns) is the largest array of a fit. When one plain
``Flatten`` step makes it and nothing else holds it, it can be laid out the way the model reads it
(``window_layout``) and handed over to be worked on in place (``fit_on_windows``), or not be made
whole at all (``fit_on_series``, ``predict_on_series``, which make blocks of windows from the series;
a fit from a series of stretches of rows joined end to end, under ``windows_inside``, keeps the windows
inside one stretch in the same layouts):

* the trees read float32: their windows are made in float32 (the same values they would convert
  a float64 matrix to), half the size and no converted copy, column-major as their split search
  reads them; so are those of boosted trees, and of one such model per target, which would each
  convert the whole matrix again;
* a plain ``LinearRegression`` gets column-major windows and is solved on them in place, where
  scikit-learn's own fit would centre them and give LAPACK a column-major copy of its own.

The least-squares solve of a ``LinearRegression`` is the one scikit-learn runs (LAPACK gelsd, the
same input bits and the cut-off of small singular values that probe fits show the installed release
applies, so the same coefficients, rank and singular values; where the probes show no rule this
module knows, the model's own fit serves) except for wide windows
(``NORMAL_EQUATIONS_MIN_COLUMNS`` columns and more, more rows than columns) whose cross-product
matrix is well conditioned: there the normal equations, refined against the residuals of the
windows, give the least-squares coefficients to within rounding at a small part of the cost of the
SVD-based solve (which grows with rows x columns squared and dominates a search over wide windows).
Such a fit sets ``rank_`` to the column count and has no ``singular_`` (computing the singular values
would cost what the solve saves); made from the series, it sums the normal equations over blocks of
windows and never holds the window matrix.
"""

from vornik_ts_libs._lazy import import_serially

import_serially("numpy.lib.stride_tricks", "scipy.linalg", "sklearn.ensemble", "sklearn.linear_model",
                "sklearn.multioutput", "sklearn.tree", "sklearn.utils.validation")

import contextlib
import contextvars
import functools
import numbers

import numpy as np
from numpy.lib.stride_tricks import sliding_window_view
from scipy.linalg import LinAlgError, blas, lapack
from sklearn.ensemble import ExtraTreesRegressor, GradientBoostingRegressor, RandomForestRegressor
from sklearn.linear_model import LinearRegression
from sklearn.multioutput import MultiOutputRegressor
from sklearn.tree import DecisionTreeRegressor
from sklearn.utils.validation import check_X_y

from vornik_ts_libs.zirv.transformers.preprocessing.ts_transformer import Flatten, _future_targets

__all__ = ["window_layout", "fit_on_windows", "fit_on_series", "predict_on_series", "windows_inside",
           "inside_stretches"]

# Models that convert what they read to float32 (also each as the model per target of a
# MultiOutputRegressor).
FLOAT32_MODELS = (DecisionTreeRegressor, RandomForestRegressor, ExtraTreesRegressor, GradientBoostingRegressor)
# Models whose prediction of a window reads that window alone, bit for bit: predicted block of windows
# by block. (A linear model's product with a block of windows may round otherwise than with all rows.)
ROWWISE_MODELS = FLOAT32_MODELS
# Values per block of windows predicted at a time (32 MB of float64).
PREDICT_BLOCK_VALUES = 4_000_000
# Below this width the SVD-based solve is cheap: it stays as scikit-learn runs it.
NORMAL_EQUATIONS_MIN_COLUMNS = 256
# Largest condition number of X^T X (the square of that of the centred windows) tried by the normal
# equations; refinement against the residuals recovers the digits the cross product loses, and a solve
# whose refinement does not settle within MAX_REFINEMENTS steps goes to the SVD-based solve after all.
MAX_GRAM_CONDITION = 1e12
# The SVD-based solve cuts singular values of the centred windows below a fraction of the largest, where
# the normal equations keep every one: they are tried only where the estimate shows every singular value
# above that cut with this factor to spare in X^T X. The estimate (LAPACK's of the 1-norm condition
# number, which is at least the 2-norm one for a symmetric matrix) may fall short of the 1-norm
# condition, rarely by more than a few times.
CUT_MARGIN = 10.0
# Rows of the probe windows that show which cut-off the installed scikit-learn applies: enough that a
# cut growing with the shape stands well apart from one that does not.
PROBE_ROWS = 4096
MAX_REFINEMENTS = 8
# Largest relative size of the last corrections of a settled solve.
SETTLED = 1e-10
# Rows per block of the column means of column-major windows.
MEAN_BLOCK_ROWS = 256
# Values per block of windows made from the series for the normal equations (32 MB of float64).
SERIES_BLOCK_VALUES = 4_000_000
# The lengths of the stretches of rows joined end to end that a fit made from a series reads (see
# ``windows_inside``); None: one stretch.
_STRETCHES = contextvars.ContextVar("windows_inside", default=None)


@contextlib.contextmanager
def windows_inside(lengths):
    """Within the block, the rows of a fit made from a series (``fit_on_series``) are stretches of these
    lengths joined end to end, and the fit keeps the windows inside one stretch alone: a window across
    a join reads rows that never followed one another. The layouts and the blockwise solve of the fit
    stay as they are."""
    token = _STRETCHES.set([int(length) for length in lengths])
    try:
        yield
    finally:
        _STRETCHES.reset(token)


def inside_stretches(lengths, windows):
    """The mask of ``windows`` windows over stretches of rows of these ``lengths`` joined end to end (the
    windows of a series of ``sum(lengths)`` rows, each spanning the same rows) that lie inside one
    stretch."""
    rows = int(np.sum(lengths))
    span = rows - windows + 1
    inside = np.ones(max(windows, 0), dtype=bool)
    # window i spans rows i .. i + span - 1: it crosses the join before row j when i < j <= i + span - 1
    for join in np.cumsum(lengths)[:-1]:
        inside[max(join - span + 1, 0):join] = False
    return inside


def _runs(mask):
    """(start, end) of the runs of true entries of ``mask``."""
    edges = np.flatnonzero(np.diff(np.r_[0, mask.astype(np.int8), 0]))
    return list(zip(edges[::2], edges[1::2]))


def _windows_of_runs(step, A, within, dtype, order):
    """The windows of the mask ``within`` over the rows ``A`` and their targets, made a block of kept
    windows at a time into one array of the layout (a block's rows make exactly its windows), so that
    the fit holds that array and one block besides."""
    span = A.shape[0] - within.shape[0]
    count = int(within.sum())
    if not count:  # no window inside a stretch: the model's own fit refuses its zero windows
        return step.windows(A[:span], dtype=dtype, order=order)
    # the block's rows: about SERIES_BLOCK_VALUES values of windows
    block = max(1, SERIES_BLOCK_VALUES // max(1, A.shape[1] * (span + 1)))
    X = y = None
    filled = 0
    for start, end in _runs(within):
        for first in range(start, end, block):
            part, targets = step.windows(A[first:min(first + block, end) + span], dtype=dtype, order=order)
            if X is None:
                X = np.empty((count,) + part.shape[1:], dtype=part.dtype, order=order)
                y = np.empty((count,) + targets.shape[1:], dtype=targets.dtype)
            X[filled:filled + part.shape[0]] = part
            y[filled:filled + part.shape[0]] = targets
            filled += part.shape[0]
    return X, y


def _kind(model):
    """The type of ``model``, or of its model per target when it is a MultiOutputRegressor (which
    hands each of them the windows as it gets them and predicts row by row as they do)."""
    return type(model.estimator if type(model) is MultiOutputRegressor else model)


def _plain_linear(model):
    if type(model) is not LinearRegression:
        return False
    params = model.get_params(deep=False)
    return params["fit_intercept"] is True and params["positive"] is False


def window_layout(steps, model):
    """``(dtype, order)`` to make the windows of ``steps`` in for ``model``, or None when the steps are
    not one plain ``Flatten`` or the model has no use for another layout than float64 row-major."""
    if len(steps) != 1 or type(steps[0]) is not Flatten:
        return None
    if _plain_linear(model):
        return np.float64, "F"
    if _kind(model) in FLOAT32_MODELS:
        # column-major: a split search reads one column of the node's rows at a time
        return np.float32, "F"
    return None


def fit_on_windows(model, X, y):
    """Fit ``model`` on windows ``X`` that the caller made for it and gives up (they may be overwritten);
    returns the model."""
    X = np.asarray(X)
    if _plain_linear(model) and X.dtype == np.float64 and X.ndim == 2 and X.flags.f_contiguous:
        return _fit_linear(model, X, y)
    draws = model.get_params().get("max_samples") if isinstance(model, (RandomForestRegressor, ExtraTreesRegressor)) \
        else None
    if isinstance(draws, numbers.Integral) and draws > X.shape[0]:
        # a forest sized for all rows of a series is fitted on fewer windows too (before a holdout, in
        # held-out blocks): each tree draws as many as there are; the setting stays for larger fits
        model.set_params(max_samples=None)
        try:
            return model.fit(X, y)
        finally:
            model.set_params(max_samples=draws)
    return model.fit(X, y)


def fit_on_series(model, step, A):
    """Fit ``model`` on the windows ``step`` (a plain ``Flatten``) makes of the rows ``A``; returns the number
    of windows.

    The normal equations of a plain ``LinearRegression`` over wide windows need no window matrix: they
    are summed over blocks of windows made from the series one after another, so that the fit holds a
    block and the cross-product matrix, not the whole matrix. Where they do not apply or do not settle
    the whole matrix is made in the model's layout and fitted as ``fit_on_windows`` fits it.
    """
    A = np.asarray(A)
    within, lengths = None, _STRETCHES.get()
    if lengths is not None and A.ndim == 2:
        if sum(lengths) != A.shape[0]:
            raise ValueError(f"The stretches of rows joined end to end hold {sum(lengths)} rows, but the "
                             f"series has {A.shape[0]}.")
        _, _, _, M, p, _ = step._resolve(A.shape[1])
        within = inside_stretches(lengths, A.shape[0] - M - p + 1)
        if within.all():
            within = None
    if _plain_linear(model) and A.ndim == 2 and A.dtype.kind in "fiu":
        windows = _fit_linear_from_series(model, step, A, within)
        if windows is not None:
            return windows
    step.fit(A)
    layout = window_layout([step], model) or (np.float64, "C")
    X, y = step.windows(A, *layout) if within is None else _windows_of_runs(step, A, within, *layout)
    fit_on_windows(model, X, y)
    return X.shape[0]


def predict_on_series(model, steps, A):
    """Predictions of fitted ``model`` for the windows of ``steps`` over the rows ``A``, made and predicted
    a block of windows at a time (in the model's dtype), so that no window matrix of all rows is held;
    None when the steps are not one plain ``Flatten`` or the model is not known to predict row by row."""
    if len(steps) != 1 or type(steps[0]) is not Flatten or _kind(model) not in ROWWISE_MODELS:
        return None
    step, A = steps[0], np.asarray(A)
    if A.ndim != 2:
        return None
    _, _, lookbacks, M, p, look_ahead = step._resolve(A.shape[1])
    span = M + p
    rows = A.shape[0] - span + 1
    dtype = np.float32 if _kind(model) in FLOAT32_MODELS else np.float64
    if rows <= 0:
        return model.predict(step.windows(A, dtype=dtype)[0])
    # the width of a window row, told by the settings: making a window to measure it costs as much as a
    # short call (the labelling of a detector makes many)
    width = sum(L for L in lookbacks if L > 0) + len(look_ahead) * p
    block = max(1, PREDICT_BLOCK_VALUES // max(width, 1))
    parts = [model.predict(step.windows(A[first:min(first + block, rows) + span - 1], dtype=dtype)[0])
             for first in range(0, rows, block)]
    return parts[0] if len(parts) == 1 else np.concatenate(parts)


def _fit_linear_from_series(model, step, A, within=None):
    """``LinearRegression.fit`` on the windows of ``A`` (those of the mask ``within``, where given) by
    blockwise normal equations (returns the number of windows), or None where they do not apply (narrow
    or look-ahead windows, values that are not finite) or do not settle."""
    features, targets, lookbacks, M, p, look_ahead = step._resolve(A.shape[1])
    width, made = len(features) * M, A.shape[0] - M - p + 1
    rows = made if within is None else int(within.sum())
    if look_ahead or any(L != M for L in lookbacks) or width < NORMAL_EQUATIONS_MIN_COLUMNS or rows <= width:
        return None
    values = np.asarray(A[:, features], dtype=np.float64)
    y = _future_targets(A, targets, M, p)
    if not (np.isfinite(values[:made + M - 1]).all() and np.isfinite(y).all()):
        return None
    if within is not None:
        y = y[within]
    _check_params(model)
    cut = _cut_off(model.get_params().get("tol"))
    if cut is None:
        return None
    step.fit(A)
    hist = sliding_window_view(values, M + p, axis=0)[:, :, :M]
    block_rows = max(1, SERIES_BLOCK_VALUES // width)

    def blocks(offset=None):
        # (first, last) count the kept windows
        kept = 0
        for first in range(0, made, block_rows):
            last = min(first + block_rows, made)
            block = np.empty((last - first, width))
            block.reshape(last - first, len(features), M)[...] = hist[first:last]
            if within is not None:
                block = block[within[first:last]]
                if not block.shape[0]:
                    continue
            if offset is not None:
                block -= offset
            yield kept, kept + block.shape[0], block
            kept += block.shape[0]

    # the column means of the windows as numpy takes them of a row-major matrix: row after row
    total = None
    for _, _, block in blocks():
        if total is not None:
            block[0] += total
        total = np.add.reduce(block, axis=0)
    X_offset = total / rows
    y = np.array(y, dtype=np.float64, copy=True)
    y_offset = np.average(y, axis=0)
    y -= y_offset
    rhs = y.reshape(rows, -1)

    gram = np.zeros((width, width), order="F")
    product = np.zeros((width, rhs.shape[1]))
    for first, last, block in blocks(X_offset):
        gram = blas.dsyrk(1.0, block.T, beta=1.0, c=gram, trans=0, lower=0, overwrite_c=1)
        product += block.T @ rhs[first:last]

    def residual_product(beta):
        out = np.zeros_like(product)
        for first, last, block in blocks(X_offset):
            out += block.T @ (rhs[first:last] - block @ beta)
        return out

    coef = _solve_normal(gram, product, residual_product, _largest_condition(cut((rows, width))))
    if coef is None:
        return None
    model.n_features_in_ = width
    _set_solution(model, coef.reshape((width,) + y.shape[1:]).T, y.ndim, X_offset, y_offset, rank=width)
    return rows


def _row_major_means(X):
    """Column means of column-major ``X``, bit for bit those of a row-major copy (whose sums run row
    after row; those of a column-major array are pairwise)."""
    total = None
    for start in range(0, X.shape[0], MEAN_BLOCK_ROWS):
        block = np.array(X[start:start + MEAN_BLOCK_ROWS], order="C")
        if total is not None:
            block[0] += total
        total = np.add.reduce(block, axis=0)
    return total / X.shape[0]


def _fit_linear(model, X, y):
    """``LinearRegression.fit`` without sample weights, centring ``X`` in place."""
    _check_params(model)
    cut = _cut_off(model.get_params().get("tol"))
    if cut is None:
        return model.fit(X, y)
    X, y = check_X_y(X, y, accept_sparse=False, y_numeric=True, multi_output=True, force_writeable=True,
                     estimator=model)
    model.n_features_in_ = X.shape[1]
    X_offset = _row_major_means(X) if X.shape[0] else np.mean(X, axis=0)
    X -= X_offset
    y = np.array(y, dtype=X.dtype, copy=True)
    y_offset = np.average(y, axis=0)
    y -= y_offset
    coef, rank, singular = None, X.shape[1], None
    if X.shape[1] >= NORMAL_EQUATIONS_MIN_COLUMNS and X.shape[0] > X.shape[1]:
        coef = _normal_equations(X, y, _largest_condition(cut(X.shape)))
    if coef is None:
        coef, rank, singular = _gelsd_in_place(X, y, cut(X.shape))
    _set_solution(model, coef.T, y.ndim, X_offset, y_offset, rank, singular)
    return model


def _check_params(model):
    """Raises what the model's own fit raises for parameters it does not accept (a fit of two rows)."""
    LinearRegression(**model.get_params()).fit(np.zeros((2, 1)), np.zeros(2))


def _probe_rank(tol, smallest):
    """The rank that scikit-learn's own fit finds for windows of PROBE_ROWS rows and two centred, orthogonal
    columns of singular values 1 and ``smallest``."""
    signs = np.arange(PROBE_ROWS)
    first = np.where(signs % 2 == 0, 1.0, -1.0) / np.sqrt(PROBE_ROWS)
    second = np.where(signs % 4 < 2, 1.0, -1.0) * (smallest / np.sqrt(PROBE_ROWS))
    model = LinearRegression() if tol is None else LinearRegression(tol=tol)
    return model.fit(np.column_stack([first, second]), first).rank_


@functools.lru_cache(maxsize=None)
def _cut_off(tol):
    """The cut-off of the installed scikit-learn's solve for a ``LinearRegression`` of this ``tol``: a function
    of the windows' shape giving the fraction of the largest singular value below which a singular value
    is cut, or None where the probes show none of the rules releases apply (the model's own fit serves
    there). Releases cut at the machine epsilon, at the larger dimension times it, or at ``tol``; each rule
    is tried on probe windows with a singular value far above its cut and, where rounding can tell it from
    zero, one far below."""
    eps = np.finfo(np.float64).eps
    rules = [lambda shape: eps, lambda shape: max(shape) * eps]
    if tol:
        rules.append(lambda shape: float(tol))
    for rule in rules:
        cut = rule((PROBE_ROWS, 2))
        if _probe_rank(tol, 30 * cut) == 2 and (cut < 1e3 * eps or _probe_rank(tol, cut / 30) == 1):
            return rule
    return None


def _set_solution(model, coef, y_ndim, X_offset, y_offset, rank, singular=None):
    """The fitted attributes as ``LinearRegression.fit`` sets them from its solve."""
    model.rank_ = rank
    if singular is not None:
        model.singular_ = singular
    elif hasattr(model, "singular_"):
        del model.singular_
    if hasattr(model, "feature_names_in_"):
        del model.feature_names_in_
    model.coef_ = np.ravel(coef) if y_ndim == 1 else coef
    model.intercept_ = y_offset - X_offset @ model.coef_.T


def _gelsd_in_place(X, y, cond):
    """(solution, rank, singular values) of scipy.linalg.lstsq(X, y, cond=cond) with its default driver,
    LAPACK working on column-major ``X`` itself instead of a copy."""
    gelsd, gelsd_lwork = lapack.get_lapack_funcs(("gelsd", "gelsd_lwork"), (X, y))
    m, n = X.shape
    nrhs = y.shape[1] if y.ndim == 2 else 1
    b = y
    if m < n:
        # the solution is written over b, which must hold n rows
        b = np.zeros((n, nrhs) if y.ndim == 2 else n, dtype=gelsd.dtype)
        b[:m] = y
    work, iwork, info = gelsd_lwork(m, n, nrhs, cond)
    if info != 0:
        raise ValueError(f"illegal value in {-info}-th argument of internal gelsd_lwork")
    # LAPACK gives the optimal workspace size as a float, which may round below the integer it means
    x, s, rank, info = gelsd(X, b, int(work) + 1, max(int(iwork), 1), cond, True, True)
    if info > 0:
        raise LinAlgError("SVD did not converge in Linear Least Squares")
    if info < 0:
        raise ValueError(f"illegal value in {-info}-th argument of internal gelsd")
    return (x[:n] if m > n else x), rank, s


def _largest_condition(cut):
    """The largest estimated condition number of X^T X for which the normal equations give what the
    model's own solve, cutting singular values below ``cut`` times the largest, gives: see ``CUT_MARGIN``."""
    return min(MAX_GRAM_CONDITION, 1.0 / (CUT_MARGIN * cut ** 2))


def _normal_equations(X, y, largest_condition=MAX_GRAM_CONDITION):
    """Least-squares solution of centred ``X`` by the normal equations (see ``_solve_normal``)."""
    rhs = y.reshape(y.shape[0], -1)
    gram = blas.dsyrk(1.0, X, trans=1, lower=0)  # upper triangle of X^T X
    beta = _solve_normal(gram, X.T @ rhs, lambda beta: X.T @ (rhs - X @ beta), largest_condition)
    return None if beta is None else beta.reshape((X.shape[1],) + y.shape[1:])


def _solve_normal(gram, product, residual_product, largest_condition=MAX_GRAM_CONDITION):
    """Solution of the normal equations ``gram`` (upper triangle of X^T X) and ``product`` (X^T y), by the
    Cholesky factor, refined with ``residual_product(beta)`` (X^T (y - X beta)); None when X^T X is too
    ill-conditioned for it (its estimated condition number above ``largest_condition``, or singular) or
    the refinement does not settle."""
    upper = np.abs(gram)
    # 1-norm of the symmetric matrix from its upper triangle
    norm = float(np.max(upper.sum(axis=0) + upper.sum(axis=1) - np.diag(upper)))
    del upper
    factor, info = lapack.dpotrf(gram, lower=0, clean=1, overwrite_a=1)
    if info != 0:
        return None
    rcond, info = lapack.dpocon(factor, norm)
    if info != 0 or not rcond * largest_condition >= 1.0:
        return None
    beta, info = lapack.dpotrs(factor, product, lower=0)
    if info != 0:
        return None
    previous = np.inf
    for _ in range(MAX_REFINEMENTS):
        step, info = lapack.dpotrs(factor, residual_product(beta), lower=0)
        if info != 0 or not np.isfinite(step).all():
            return None
        beta += step
        size = np.max(np.abs(step)) / max(np.max(np.abs(beta)), np.finfo(float).tiny)
        # the corrections shrink until they reach the rounding of the residuals, then stay there: the
        # solve is done when they stop shrinking, and trusted if that is at the level of rounding
        if size >= previous / 2:
            return beta if size <= SETTLED else None
        previous = size
    return None
