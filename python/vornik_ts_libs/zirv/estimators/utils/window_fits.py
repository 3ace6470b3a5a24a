"""The final model of a windowed estimator fitted on windows made for it alone.

The window matrix (rows x look-back x columns) is the largest array of a fit. When one plain
``Flatten`` step makes it and nothing else holds it, it can be laid out the way the model reads it
(``window_layout``) and handed over to be worked on in place (``fit_on_windows``):

* the trees read float32: their windows are made in float32 (the same values they would convert
  a float64 matrix to), half the size and no converted copy;
* a plain ``LinearRegression`` gets column-major windows and is solved on them in place, where
  scikit-learn's own fit would centre them and give LAPACK a column-major copy of its own.

The least-squares solve of a ``LinearRegression`` is the one scikit-learn runs (LAPACK gelsd, the
same input bits, so the same coefficients, rank and singular values) except for wide windows
(``NORMAL_EQUATIONS_MIN_COLUMNS`` columns and more, more rows than columns) whose cross-product
matrix is well conditioned: there the normal equations, refined against the residuals of the
windows, give the least-squares coefficients to within rounding at a small part of the cost of the
SVD-based solve (which grows with rows x columns squared and dominates a search over wide windows).
Such a fit sets ``rank_`` to the column count and has no ``singular_`` (computing the singular values
would cost what the solve saves).
"""

import numpy as np
from scipy.linalg import LinAlgError, blas, lapack
from sklearn.ensemble import ExtraTreesRegressor, RandomForestRegressor
from sklearn.linear_model import LinearRegression
from sklearn.tree import DecisionTreeRegressor

from vornik_ts_libs.zirv.transformers.preprocessing.ts_transformer import Flatten

__all__ = ["window_layout", "fit_on_windows"]

# Models that convert what they read to float32.
FLOAT32_MODELS = (DecisionTreeRegressor, RandomForestRegressor, ExtraTreesRegressor)
# Below this width the SVD-based solve is cheap: it stays as scikit-learn runs it.
NORMAL_EQUATIONS_MIN_COLUMNS = 256
# Largest condition number of X^T X (the square of that of the centred windows) tried by the normal
# equations; refinement against the residuals recovers the digits the cross product loses, and a solve
# whose refinement does not settle within MAX_REFINEMENTS steps goes to the SVD-based solve after all.
MAX_GRAM_CONDITION = 1e12
MAX_REFINEMENTS = 8
# Largest relative size of the last corrections of a settled solve.
SETTLED = 1e-10
# Rows per block of the column means of column-major windows.
MEAN_BLOCK_ROWS = 256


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
    if type(model) in FLOAT32_MODELS:
        return np.float32, "C"
    return None


def fit_on_windows(model, X, y):
    """Fit ``model`` on windows ``X`` that the caller made for it and gives up (they may be overwritten);
    returns the model."""
    X = np.asarray(X)
    if _plain_linear(model) and X.dtype == np.float64 and X.ndim == 2 and X.flags.f_contiguous:
        return _fit_linear(model, X, y)
    return model.fit(X, y)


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
    model._validate_params()
    X, y = model._validate_data(X, y, accept_sparse=False, y_numeric=True, multi_output=True,
                                force_writeable=True)
    X_offset = _row_major_means(X) if X.shape[0] else np.mean(X, axis=0)
    X -= X_offset
    y = np.array(y, dtype=X.dtype, copy=True)
    y_offset = np.average(y, axis=0)
    y -= y_offset
    coef = None
    if X.shape[1] >= NORMAL_EQUATIONS_MIN_COLUMNS and X.shape[0] > X.shape[1]:
        coef = _normal_equations(X, y)
    if coef is None:
        coef, model.rank_, model.singular_ = _gelsd_in_place(X, y)
    else:
        model.rank_ = X.shape[1]
        if hasattr(model, "singular_"):
            del model.singular_
    model.coef_ = coef.T
    if y.ndim == 1:
        model.coef_ = np.ravel(model.coef_)
    model._set_intercept(X_offset, y_offset, np.ones(X.shape[1], dtype=X.dtype))
    return model


def _gelsd_in_place(X, y):
    """(solution, rank, singular values) of scipy.linalg.lstsq(X, y) with its default driver and cutoff,
    LAPACK working on column-major ``X`` itself instead of a copy."""
    gelsd, gelsd_lwork = lapack.get_lapack_funcs(("gelsd", "gelsd_lwork"), (X, y))
    m, n = X.shape
    nrhs = y.shape[1] if y.ndim == 2 else 1
    b = y
    if m < n:
        # the solution is written over b, which must hold n rows
        b = np.zeros((n, nrhs) if y.ndim == 2 else n, dtype=gelsd.dtype)
        b[:m] = y
    cond = np.finfo(gelsd.dtype).eps
    lwork, iwork = lapack._compute_lwork(gelsd_lwork, m, n, nrhs, cond)
    x, s, rank, info = gelsd(X, b, lwork, iwork, cond, True, True)
    if info > 0:
        raise LinAlgError("SVD did not converge in Linear Least Squares")
    if info < 0:
        raise ValueError(f"illegal value in {-info}-th argument of internal gelsd")
    return (x[:n] if m > n else x), rank, s


def _normal_equations(X, y):
    """Least-squares solution of centred ``X`` by the Cholesky factor of X^T X, refined against the
    residuals; None when X^T X is too ill-conditioned for it (or singular)."""
    gram = blas.dsyrk(1.0, X, trans=1, lower=0)  # upper triangle of X^T X
    upper = np.abs(gram)
    # 1-norm of the symmetric matrix from its upper triangle
    norm = float(np.max(upper.sum(axis=0) + upper.sum(axis=1) - np.diag(upper)))
    del upper
    factor, info = lapack.dpotrf(gram, lower=0, clean=1, overwrite_a=1)
    if info != 0:
        return None
    rcond, info = lapack.dpocon(factor, norm)
    if info != 0 or not rcond * MAX_GRAM_CONDITION >= 1.0:
        return None
    rhs = y.reshape(y.shape[0], -1)
    beta, info = lapack.dpotrs(factor, X.T @ rhs, lower=0)
    if info != 0:
        return None
    previous = np.inf
    for _ in range(MAX_REFINEMENTS):
        step, info = lapack.dpotrs(factor, X.T @ (rhs - X @ beta), lower=0)
        if info != 0 or not np.isfinite(step).all():
            return None
        beta += step
        size = np.max(np.abs(step)) / max(np.max(np.abs(beta)), np.finfo(float).tiny)
        # the corrections shrink until they reach the rounding of the residuals, then stay there: the
        # solve is done when they stop shrinking, and trusted if that is at the level of rounding
        if size >= previous / 2:
            return beta.reshape((X.shape[1],) + y.shape[1:]) if size <= SETTLED else None
        previous = size
    return None
