"""Automatic ensemble regressor: a time-boxed model search whose leaders vote, with prediction intervals."""

from vornik_ts_libs._lazy import import_serially

import_serially("numpy", "scipy.linalg", "joblib", "sklearn.base", "sklearn.ensemble", "sklearn.exceptions",
                "sklearn.linear_model", "sklearn.multioutput", "sklearn.neighbors", "sklearn.pipeline",
                "sklearn.preprocessing", "sklearn.svm", "sklearn.tree", "sklearn.utils.validation")

import contextlib
import logging
import numbers
import time
import warnings

import numpy as np
import scipy.linalg
from joblib import Parallel, delayed
from sklearn.base import BaseEstimator, RegressorMixin, clone
from sklearn.ensemble import (
    ExtraTreesRegressor,
    GradientBoostingRegressor,
    RandomForestRegressor,
)
from sklearn.exceptions import ConvergenceWarning
from sklearn.linear_model import ElasticNet, Lasso, LinearRegression, Ridge
from sklearn.multioutput import MultiOutputRegressor
from sklearn.neighbors import KNeighborsRegressor
from sklearn.pipeline import make_pipeline
from sklearn.preprocessing import StandardScaler
from sklearn.svm import SVR
from sklearn.tree import DecisionTreeRegressor
from sklearn.utils.validation import check_is_fitted

from vornik_ts_libs.deps.zirv.utils.spark_search import DONE, NOT_RUN, SEARCH_MODES, executor_failure, is_spark_mode, \
    run_candidates, search_session
from vornik_ts_libs.zirv.joint_optimizers.cv.time_series_splits import TimeSeriesTrainTestSplit

__all__ = ["EnsembleRegressor"]

LOGGER = logging.getLogger(__name__)

EXECUTION_PLATFORMS = SEARCH_MODES
ENSEMBLE_TYPES = ("voting", "stacked")
DAG_GRANULARITIES = ("default", "tiny")

# Share of the rows held out for ranking the candidates when no cv is given.
_DEFAULT_TEST_SHARE = 0.2


# A column whose part independent of the columns before it is below this share of its norm counts as
# their linear combination: far above rounding, far below any column that carries information.
_DEPENDENT_SHARE = 1e-7


class _FullRankLinearRegression(LinearRegression):
    """Least squares on the columns that are not linear combinations of the columns before them; the
    others get a coefficient of 0.

    Windows taken relative to their own mean sum to zero in each row, so one of their columns is the
    negative sum of the others. Least squares on all of them sees that column as dependent or finds a
    tiny independent part in it, and then coefficients of 1e13 that cancel, as rounding decides: the
    same series shifted by a constant would be forecast differently.
    """

    def fit(self, X, y, sample_weight=None):
        X = np.asarray(X, dtype=float)
        # a NaN would pass through the rank test and drop its column as dependent: the plain fit
        # refuses it instead
        if X.ndim != 2 or X.shape[0] <= X.shape[1] or not np.isfinite(X).all():
            return super().fit(X, y, sample_weight)
        centred = X - X.mean(axis=0) if self.fit_intercept else X
        r = scipy.linalg.qr(centred, mode="r", check_finite=False)[0]
        norms = np.linalg.norm(centred, axis=0)
        keep = np.abs(np.diag(r)) > _DEPENDENT_SHARE * norms
        if keep.all():
            return super().fit(X, y, sample_weight)
        if keep.any():
            super().fit(X[:, keep], y, sample_weight)
        else:
            # every column constant: the least-squares fit is the intercept alone (a bootstrap draw of
            # one repeated window is one)
            super().fit(np.zeros((X.shape[0], 1)), y, sample_weight)
        coef = np.zeros(self.coef_.shape[:-1] + (X.shape[1],))
        if keep.any():
            coef[..., keep] = self.coef_
        self.coef_ = coef
        self.n_features_in_ = X.shape[1]
        return self


def _candidate_pool(granularity, n_jobs):
    """(name, estimator, handles several outputs) for every candidate, cheapest first."""
    tiny = [
        ("linear", _FullRankLinearRegression(), True),
        ("ridge_1", Ridge(alpha=1.0), True),
        ("tree_d5", DecisionTreeRegressor(max_depth=5, random_state=0), True),
        ("knn_5", make_pipeline(StandardScaler(), KNeighborsRegressor(n_neighbors=5)), True),
    ]
    if granularity == "tiny":
        return tiny
    return tiny + [
        ("ridge_0.1", Ridge(alpha=0.1), True),
        ("ridge_10", Ridge(alpha=10.0), True),
        ("lasso_0.01", Lasso(alpha=0.01, max_iter=5000), True),
        ("elasticnet_0.1", ElasticNet(alpha=0.1, l1_ratio=0.5, max_iter=5000), True),
        ("knn_10_distance", make_pipeline(StandardScaler(), KNeighborsRegressor(n_neighbors=10, weights="distance")), True),
        ("tree_d10", DecisionTreeRegressor(max_depth=10, random_state=0), True),
        ("random_forest", RandomForestRegressor(n_estimators=50, random_state=0, n_jobs=n_jobs), True),
        ("extra_trees", ExtraTreesRegressor(n_estimators=50, random_state=0, n_jobs=n_jobs), True),
        ("gradient_boosting", GradientBoostingRegressor(n_estimators=100, random_state=0), False),
        ("svr_rbf", make_pipeline(StandardScaler(), SVR(C=1.0)), False),
    ]


def _as_columns(pred, n_rows):
    """Predictions as a (rows, outputs) float array."""
    return np.asarray(pred, dtype=float).reshape(n_rows, -1)


def _fit_quietly(estimator, X, y):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", ConvergenceWarning)
        return estimator.fit(X, y)


def _prepare(estimator, multi_output, n_outputs):
    if n_outputs > 1 and not multi_output:
        return MultiOutputRegressor(estimator)
    return estimator


def _target(y2d):
    return y2d.ravel() if y2d.shape[1] == 1 else y2d


def _score_candidate(candidate, shared):
    """(mean absolute error over the splits, longest fit in seconds, predictions of the last split)."""
    _, template, multi = candidate
    X, y2, splits = shared
    errors, last_pred, took = [], None, 0.0
    for train, test in splits:
        model = _prepare(clone(template), multi, y2.shape[1])
        t0 = time.monotonic()
        _fit_quietly(model, X[train], _target(y2[train]))
        took = max(took, time.monotonic() - t0)
        last_pred = _as_columns(model.predict(X[test]), len(test))
        errors.append(np.mean(np.abs(last_pred - y2[test])))
    return float(np.mean(errors)), took, last_pred


def _board_row(pool, index, scored):
    mae, took, holdout = scored
    return {"name": pool[index][0], "mae": mae, "fit_seconds": took, "_index": index, "_holdout": holdout}


class EnsembleRegressor(BaseEstimator, RegressorMixin):
    """Search scikit-learn regressors within a time budget and combine the best into an ensemble.

    The search fits candidate regressors on the training part of a time-ordered split and ranks them
    by mean absolute error on the held-out part. The ``n_leaders_for_ensemble`` best are refitted on
    all rows and combined: their predictions are averaged ("voting") or weighed by a ridge model
    fitted on their held-out predictions ("stacked"). Several target columns are supported (y of
    shape (n, k)); candidates that predict one output are wrapped per output.

    Parameters
    ----------
    total_execution_time : float, default 2
        Budget of the search in minutes. No new candidate starts once it is used up; at least one
        candidate is always evaluated. Refitting the leaders comes after; the interval models are
        fitted when intervals are first asked for.
    execution_time_per_pipeline : float, default 1
        Longest fit, in minutes, of a candidate eligible as a leader. A fit is not interrupted; a
        candidate that took longer is ranked out (unless no candidate stayed within the limit).
    dag_granularity : {"default", "tiny"}, default "default"
        Size of the candidate pool: "tiny" holds four cheap regressors, "default" fourteen.
    execution_platform : str, default "spark_node_random_search"
        "single_node_random_search" or "spark_node_random_search" try the candidates in random order,
        "single_node_complete_search" or "spark_node_complete_search" in pool order (cheapest
        first). The spark modes evaluate the candidates as Spark tasks, in the active Spark session
        or in one started (and stopped) for the search; they pick the same leaders as the
        single-node modes. Without pyspark they run on this machine and log that they do.
    n_leaders_for_ensemble : int, default 5
        Number of best candidates kept in the ensemble.
    n_estimators_for_pred_interval : int, default 30
        Number of bootstrap refits of the best leader whose spread widens the prediction intervals
        (0 keeps only the held-out residual spread). They are fitted by the first ``predict_proba``
        call, so a model used only for its forecasts never pays for them; until then the estimator
        keeps its training rows.
    max_samples_for_pred_interval : float or int, default 1.0
        Rows drawn (with replacement) for each bootstrap refit: a share of the rows (float in (0, 1])
        or a count (int).
    ensemble_type : {"voting", "stacked"}, default "voting"
    n_jobs : int, default -1
        Jobs of the candidates that run in parallel and of the bootstrap refits (joblib convention).
    cv : splitter or None, default None
        Splitter for ranking the candidates (its ``split(X, y)`` is used; errors are averaged over
        its splits). None holds out the last 20 % of the rows (at least one) with
        ``TimeSeriesTrainTestSplit``.
    random_state : int or None, default None
        Seed of the random search order and of the bootstrap draws.

    Attributes
    ----------
    leaders_ : list of (str, estimator)
        The ensemble members, refitted on all rows, best first.
    leaderboard_ : list of dict
        Every evaluated candidate with "name", "mae" and "fit_seconds", best first.
    search_seconds_ : float
        Time spent in the search.
    """

    def __init__(self, total_execution_time=2, execution_time_per_pipeline=1, dag_granularity="default",
                 execution_platform="spark_node_random_search", n_leaders_for_ensemble=5,
                 n_estimators_for_pred_interval=30, max_samples_for_pred_interval=1.0,
                 ensemble_type="voting", n_jobs=-1, cv=None, random_state=None):
        self.total_execution_time = total_execution_time
        self.execution_time_per_pipeline = execution_time_per_pipeline
        self.dag_granularity = dag_granularity
        self.execution_platform = execution_platform
        self.n_leaders_for_ensemble = n_leaders_for_ensemble
        self.n_estimators_for_pred_interval = n_estimators_for_pred_interval
        self.max_samples_for_pred_interval = max_samples_for_pred_interval
        self.ensemble_type = ensemble_type
        self.n_jobs = n_jobs
        self.cv = cv
        self.random_state = random_state

    def _check_settings(self):
        for name, allowed in (("execution_platform", EXECUTION_PLATFORMS), ("ensemble_type", ENSEMBLE_TYPES),
                              ("dag_granularity", DAG_GRANULARITIES)):
            value = getattr(self, name)
            if value not in allowed:
                raise ValueError(f"{name} must be one of {list(allowed)}. Got {value!r} instead.")
        n_leaders = self.n_leaders_for_ensemble
        if isinstance(n_leaders, bool) or not isinstance(n_leaders, numbers.Integral) or n_leaders < 1:
            raise ValueError(f"n_leaders_for_ensemble must be a positive integer. Got {n_leaders!r} instead.")
        for name in ("total_execution_time", "execution_time_per_pipeline"):
            value = getattr(self, name)
            # NaN too: it compares as neither within nor past a deadline, and the two search modes read
            # that differently (no budget, or none left)
            if not isinstance(value, numbers.Real) or not value > 0:
                raise ValueError(f"{name} must be a positive number of minutes. Got {value!r} instead.")

    def _splits(self, X, y):
        n = X.shape[0]
        if self.cv is not None:
            return list(self.cv.split(X, y))
        if n < 2:
            # Too few rows to hold any out: rank on the training rows themselves.
            everything = np.arange(n)
            return [(everything, everything)]
        splitter = TimeSeriesTrainTestSplit(n_test_size=max(1, int(n * _DEFAULT_TEST_SHARE)))
        return list(splitter.split(X, y))

    def fit(self, X, y):
        """Run the search and refit the leaders on all rows (the interval models wait for ``predict_proba``)."""
        self._check_settings()
        X = np.asarray(X, dtype=float)
        y_in = np.asarray(y, dtype=float)
        if X.ndim != 2:
            raise ValueError(f"X must be a 2-D array. Got shape {X.shape} instead.")
        if y_in.ndim not in (1, 2) or y_in.shape[0] != X.shape[0]:
            raise ValueError(f"y must have one row per row of X ({X.shape[0]}). Got shape {y_in.shape} instead.")
        if X.shape[0] == 0:
            raise ValueError("EnsembleRegressor needs at least one row to fit. Got 0 rows.")
        y2 = y_in.reshape(X.shape[0], -1)
        n_outputs = y2.shape[1]
        from vornik_ts_libs.zirv.estimators.utils.time_series import get_optimized_n_jobs

        jobs = get_optimized_n_jobs(n_jobs=self.n_jobs)
        rng = np.random.default_rng(self.random_state)
        pool = _candidate_pool(self.dag_granularity, jobs)
        order = list(range(len(pool)))
        if self.execution_platform.endswith("random_search"):
            order = list(rng.permutation(len(pool)))
        splits = self._splits(X, y2)

        per_pipeline = 60.0 * self.execution_time_per_pipeline
        with contextlib.ExitStack() as stack:
            session = None
            if is_spark_mode(self.execution_platform):
                session = stack.enter_context(search_session(self.execution_platform, LOGGER))
            # the budget is the search's own: starting a Spark session does not use it up
            start = time.monotonic()
            deadline = start + 60.0 * self.total_execution_time
            if session is None:
                board, last_error = self._search_here(pool, order, X, y2, splits, deadline)
            else:
                board, last_error = self._search_on_spark(session, pool, order, X, y2, splits, deadline,
                                                          per_pipeline)
        search_seconds = time.monotonic() - start
        if not board:
            raise ValueError(
                "No candidate regressor could be fitted on this data (missing or infinite values?); "
                f"the last failure was: {last_error}"
            ) from last_error

        board.sort(key=lambda row: (not np.isfinite(row["mae"]), row["mae"]))
        eligible = [row for row in board if row["fit_seconds"] <= per_pipeline] or board
        chosen = eligible[: self.n_leaders_for_ensemble]

        leaders = []
        for row in chosen:
            name, template, multi = pool[row["_index"]]
            model = _prepare(clone(template), multi, n_outputs)
            leaders.append((name, _fit_quietly(model, X, _target(y2))))

        test = splits[-1][1]
        holdout = np.stack([row["_holdout"] for row in chosen])  # (leaders, rows, outputs)
        if self.ensemble_type == "stacked":
            meta = Ridge(alpha=1.0).fit(self._stack_features(holdout), y2[test])
            combined = _as_columns(meta.predict(self._stack_features(holdout)), len(test))
        else:
            meta = None
            combined = holdout.mean(axis=0)

        # the bootstrap refits cost as much as the search and serve only predict_proba: they are fitted
        # there, on first use, from these rows and the random state the draws continue from
        interval_models, interval_plan = None, None
        n_models = int(self.n_estimators_for_pred_interval or 0)
        if n_models > 0:
            interval_plan = (pool[chosen[0]["_index"]], X, y2, n_models,
                             self._interval_sample_size(X.shape[0]), rng.bit_generator.state)
        else:
            interval_models = []
        # the fit's state changes only here, whole: a refused refit leaves the previous fit answering
        self._y_ndim = y_in.ndim
        self._n_outputs = self.n_outputs_ = n_outputs
        self._n_jobs_resolved = jobs
        self.search_seconds_ = search_seconds
        self.leaderboard_ = [{k: v for k, v in row.items() if not k.startswith("_")} for row in board]
        self.leaders_ = leaders
        self.meta_ = meta
        self.residuals_ = y2[test] - combined
        self.interval_models_ = interval_models
        self._interval_plan = interval_plan
        return self

    def _search_here(self, pool, order, X, y2, splits, deadline):
        board, last_error = [], None
        for index in order:
            if board and time.monotonic() >= deadline:
                break
            try:
                board.append(_board_row(pool, index, _score_candidate(pool[index], (X, y2, splits))))
            except Exception as exc:  # a candidate that cannot handle this data is skipped, not fatal
                LOGGER.debug("Candidate %s failed: %s", pool[index][0], exc)
                last_error = exc
        return board, last_error

    def _search_on_spark(self, session, pool, order, X, y2, splits, deadline, per_pipeline):
        outcomes = run_candidates(
            session, _score_candidate, [pool[i] for i in order], (X, y2, splits), deadline=deadline,
            candidate_limit=per_pipeline, describe=lambda candidate: candidate[0],
            # like the single-node search, keep starting candidates until one has succeeded
            need_more=lambda finished: not any(o.status == DONE for o in finished), logger=LOGGER)
        failure = executor_failure(outcomes)
        if failure is not None:
            # not the data's fault, as the single-node message would suggest
            raise RuntimeError(f"No candidate regressor could be fitted: {failure}.")
        board, last_error = [], None
        for index, outcome in zip(order, outcomes):
            if outcome.status == DONE:
                board.append(_board_row(pool, index, outcome.value))
            elif outcome.status != NOT_RUN:
                if not outcome.spark_error:
                    LOGGER.debug("Candidate %s failed: %s", pool[index][0], outcome.error)
                last_error = RuntimeError(outcome.error)
        return board, last_error

    @staticmethod
    def _stack_features(preds):
        """(leaders, rows, outputs) -> rows x (leaders * outputs) features of the stacking model."""
        return np.concatenate(list(preds), axis=1)

    def _interval_sample_size(self, n):
        share = self.max_samples_for_pred_interval
        if isinstance(share, numbers.Integral) and not isinstance(share, bool):
            size = int(share)
        elif isinstance(share, numbers.Real) and 0 < share <= 1:
            size = int(round(share * n))
        else:
            raise ValueError(
                "max_samples_for_pred_interval must be a share in (0, 1] or a positive row count. "
                f"Got {share!r} instead."
            )
        return max(1, size)

    def _interval_models(self):
        """The bootstrap refits of the best leader, fitted on the first call after fit."""
        check_is_fitted(self, "leaders_")
        # read in the order they are written below: a call that finds the plan gone finds the models, and
        # calls in several threads at once each fit the same models
        plan, models = self._interval_plan, self.interval_models_
        if models is None:
            (_, template, multi), X, y2, n_models, size, state = plan
            rng = np.random.default_rng()
            rng.bit_generator.state = state
            draws = [rng.integers(0, X.shape[0], size=size) for _ in range(n_models)]

            def refit(rows):
                return _fit_quietly(_prepare(clone(template), multi, self._n_outputs), X[rows], _target(y2[rows]))

            models = Parallel(n_jobs=self._n_jobs_resolved, prefer="threads")(delayed(refit)(rows) for rows in draws)
            self.interval_models_ = models
            self._interval_plan = None
        return models

    def _predict_columns(self, X):
        check_is_fitted(self, "leaders_")
        X = np.asarray(X, dtype=float)
        preds = np.stack([_as_columns(model.predict(X), X.shape[0]) for _, model in self.leaders_])
        if self.meta_ is not None:
            return _as_columns(self.meta_.predict(self._stack_features(preds)), X.shape[0])
        return preds.mean(axis=0)

    def predict(self, X):
        """Ensemble prediction: shape (n,) when fitted on a 1-D y, else (n, k)."""
        pred = self._predict_columns(X)
        return pred.ravel() if self._y_ndim == 1 else pred

    def predict_proba(self, X, alpha=0.05):
        """Prediction intervals at level ``1 - alpha`` around the ensemble prediction.

        Each bound is the ensemble prediction plus the ``alpha / 2`` (lower) or ``1 - alpha / 2``
        (upper) quantile of the bootstrap refits' spread around their mean, plus the same quantile of
        the held-out residuals; bounds never cross the prediction.

        Returns
        -------
        numpy.ndarray
            Shape (n, 2) when fitted on a 1-D y, else (k, n, 2): ``[..., 0]`` lower and ``[..., 1]``
            upper bounds, so the array transposed with all axes reversed holds the lower bounds at
            index 0 and the upper bounds at index 1.
        """
        if not 0 < alpha < 1:
            raise ValueError(f"alpha must lie strictly between 0 and 1. Got {alpha!r} instead.")
        X = np.asarray(X, dtype=float)
        center = self._predict_columns(X)
        low_q, high_q = alpha / 2, 1 - alpha / 2
        interval_models = self._interval_models()
        if interval_models:
            boot = np.stack([_as_columns(m.predict(X), X.shape[0]) for m in interval_models])
            spread = boot - boot.mean(axis=0)
            low = center + np.quantile(spread, low_q, axis=0)
            high = center + np.quantile(spread, high_q, axis=0)
        else:
            low, high = center.copy(), center.copy()
        low = np.minimum(low + np.quantile(self.residuals_, low_q, axis=0), center)
        high = np.maximum(high + np.quantile(self.residuals_, high_q, axis=0), center)
        if self._y_ndim == 1:
            return np.stack([low[:, 0], high[:, 0]], axis=1)
        return np.stack([low.T, high.T], axis=-1)
