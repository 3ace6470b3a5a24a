"""Model-search pipeline: searches candidate pipelines built from search stages and keeps the best.

Each stage is a list of (step name, estimator) pairs; a candidate takes one entry from every stage,
in stage order. An entry whose name begins with "skip" leaves its stage out of the candidate. The
last step of a candidate scores rows: a scikit-learn outlier detector contributes the negated
``score_samples`` (higher is more abnormal), any other estimator its ``predict``.
"""

from vornik_ts_libs._lazy import import_serially

import_serially("numpy", "pandas", "joblib", "sklearn.base", "sklearn.metrics", "sklearn.model_selection",
                "sklearn.pipeline")

import contextlib
import itertools
import logging
import numbers
import time
import warnings

import numpy as np
import pandas as pd
from joblib import Parallel, delayed, effective_n_jobs
from sklearn.base import BaseEstimator, clone
from sklearn.metrics import get_scorer
from sklearn.model_selection import ParameterGrid, ParameterSampler
from sklearn.pipeline import Pipeline

from vornik_ts_libs.deps.zirv.anomaly_detection.unsupervised_anomaly_score_evaluation import (
    UNSUPERVISED_SCORINGS,
    as_splits,
    excess_mass_score,
    is_sklearn_outlier_detector,
    take_rows,
)
from vornik_ts_libs.deps.zirv.utils.pipeline_utils import check_stages
from vornik_ts_libs.deps.zirv.utils.spark_search import DONE, NOT_RUN, SEARCH_MODES, executor_failure, is_spark_mode, \
    run_candidates, search_session

__all__ = ["ZIRVPipeline", "AnomalyScorePipeline"]

LOGGER = logging.getLogger(__name__)

EXECUTION_TYPES = SEARCH_MODES
VERBOSITIES = ("low", "medium", "high")


class AnomalyScorePipeline(Pipeline):
    """A scikit-learn pipeline whose ``predict`` returns anomaly scores (higher is more abnormal).

    ``decision_function`` returns the same scores, so that rank scorers such as "roc_auc" and
    "average_precision" read anomaly labels (1 = anomaly) the right way round.
    """

    def predict(self, X, **params):
        Xt = X
        for _, _, transform in self._iter(with_final=False):
            Xt = transform.transform(Xt)
        final = self._final_estimator
        if is_sklearn_outlier_detector(final) and hasattr(final, "score_samples"):
            with warnings.catch_warnings():
                # some detectors re-validate their own converted array inside score_samples and then
                # report that the frame they were given lost its column names
                warnings.filterwarnings("ignore", message="X does not have valid feature names")
                return -np.asarray(final.score_samples(Xt), dtype=float)
        return final.predict(Xt, **params)

    def decision_function(self, X, **params):
        return self.predict(X, **params)


def _param_options(grid, step_names, random, n_options, rng):
    """Parameter settings of one candidate: the part of the grid that names its steps."""
    if grid is None:
        return [{}]
    dicts = grid if isinstance(grid, (list, tuple)) else [grid]
    own = [{k: v for k, v in d.items() if k.split("__", 1)[0] in step_names} for d in dicts]
    own = [d for d in own if d] or [{}]
    if not random:
        return list(ParameterGrid(own))
    n_iter = n_options
    if all(isinstance(v, (list, tuple, np.ndarray)) for d in own for v in d.values()):
        n_iter = min(n_options, len(ParameterGrid(own)))
    return list(ParameterSampler(own, n_iter=n_iter, random_state=rng.randint(2**31 - 1)))


def _evaluate(candidate, params, X, y, scoring, cv, cross_val_score, random_state):
    """(mean score, per-split scores, seconds, error text) of one candidate setting."""
    start = time.perf_counter()
    try:
        estimator = clone(candidate).set_params(**params)
        if cross_val_score is not None:
            scores = np.asarray(cross_val_score(estimator, X, y=y, scoring=scoring, cv=cv, random_state=random_state),
                                dtype=float)
        else:
            scorer = get_scorer(scoring) if isinstance(scoring, str) else scoring
            scores = []
            for train, test in cv:
                fitted = clone(estimator).fit(take_rows(X, train))
                scores.append(float(scorer(fitted, take_rows(X, test), take_rows(y, test))))
            scores = np.asarray(scores)
        return float(np.mean(scores)), scores, time.perf_counter() - start, None
    except Exception as exc:  # a failing candidate is ranked out, the search goes on
        return -np.inf, None, time.perf_counter() - start, f"{type(exc).__name__}: {exc}"


def _evaluate_job(job, shared):
    pipe, params = job
    return _evaluate(pipe, params, *shared)


def _name(pipe):
    return "+".join(n for n, _ in pipe.steps)


def _describe_job(job):
    pipe, params = job
    return _name(pipe) + (f" {params}" if params else "")


class ZIRVPipeline(BaseEstimator):
    """Searches the candidate pipelines of its stages under a time budget and refits the best one.

    Configure with ``set_stages``, the column setters, ``set_scoring``, ``set_cross_validation`` and
    ``set_cross_val_score``, then call ``execute``. Scoring is a scikit-learn scorer name or scorer
    (rows need labels, read from ``label_column``), or "em_score" (no labels, see
    ``unsupervised_anomaly_score_evaluation``). Higher scores are better. The "spark_node_*" execution
    types evaluate the candidates as Spark tasks (see ``spark_search``) and rank them as the
    single-node types do.
    """

    def __init__(self):
        self.stages = None
        self.pipeline_id = None
        self.id_column = None
        self.time_column = None
        self.label_column = None
        self.label_prefix = None
        self.cv = None
        self.scoring = None
        self.cross_val_score = None
        self.best_estimator = None
        self.best_score = None
        self.search_results_ = None

    # ---- configuration ------------------------------------------------------------------------
    def set_stages(self, stages):
        check_stages(stages)
        self.stages = stages

    def set_pipeline_id(self, pipeline_id):
        self.pipeline_id = pipeline_id

    def set_id_column(self, id_column):
        self.id_column = id_column

    def set_time_column(self, time_column):
        self.time_column = time_column

    def set_label_column(self, label_column):
        self.label_column = label_column

    def set_label_prefix(self, label_prefix):
        self.label_prefix = label_prefix

    def set_scoring(self, scoring):
        self.scoring = scoring

    def set_cross_validation(self, cv):
        self.cv = cv

    def set_cross_val_score(self, function):
        self.cross_val_score = function

    # ---- search -------------------------------------------------------------------------------
    def _features_and_labels(self, X):
        if not isinstance(X, pd.DataFrame):
            return X, None
        drop = [c for c in (self.id_column, self.time_column) if c is not None and c in X.columns]
        y = None
        if self.label_column is not None and self.label_column in X.columns:
            y = X[self.label_column].to_numpy()
            drop.append(self.label_column)
        return X.drop(columns=drop), y

    def _candidates(self):
        # a "skip" entry is the option of leaving its stage out
        stages = [[None if str(n).startswith("skip") else (n, e) for n, e in stage] for stage in self.stages]
        out = []
        for combo in itertools.product(*stages):
            steps = [c for c in combo if c is not None]
            if steps:
                out.append(steps)
        if not out:
            raise ValueError("The stages leave no candidate pipeline: every stage is skipped.")
        return out

    def _ranking_scoring(self):
        scoring = self.scoring
        if isinstance(scoring, dict):
            return next(iter(scoring.values()))
        if isinstance(scoring, (list, tuple)):
            return scoring[0]
        return scoring

    def execute(self, X, exectype="single_node_complete_search", n_jobs=1, pre_dispatch="2*n_jobs",
                verbosity="low", param_grid=None, max_eval_time_minute=5, num_option_per_pipeline=10,
                random_state=None, total_execution_time=10):
        """Search the candidates on X and return (best estimator refitted on all rows, its score)."""
        if exectype not in EXECUTION_TYPES:
            raise ValueError(f"exectype must be one of {EXECUTION_TYPES}. Got {exectype!r} instead.")
        if verbosity not in VERBOSITIES:
            raise ValueError(f"verbosity must be one of {VERBOSITIES}. Got {verbosity!r} instead.")
        if self.stages is None:
            raise ValueError("No search stages are set. Call set_stages with a list of stages of "
                             "(name, estimator) pairs before execute.")
        check_stages(self.stages)
        if isinstance(num_option_per_pipeline, bool) or not isinstance(num_option_per_pipeline, numbers.Integral) \
                or num_option_per_pipeline < 1:
            raise ValueError(f"num_option_per_pipeline must be a positive integer. Got {num_option_per_pipeline!r} instead.")
        if np.isnan(float(total_execution_time)):
            raise ValueError(f"total_execution_time must be a number of minutes. Got {total_execution_time!r} instead.")
        scoring = self._ranking_scoring()
        if scoring is None:
            raise ValueError("No scoring is set. Call set_scoring before execute.")

        features, y = self._features_and_labels(X)
        unsupervised = isinstance(scoring, str) and scoring in UNSUPERVISED_SCORINGS
        cross_val_score = self.cross_val_score
        if unsupervised and cross_val_score is None:
            from vornik_ts_libs.deps.zirv.anomaly_detection.unsupervised_anomaly_score_evaluation import (
                unsupervised_anomaly_cross_val_score as cross_val_score,
            )
        if cross_val_score is None and y is None:
            raise ValueError(f"Scoring {scoring!r} needs labels: X must be a data frame with the label column "
                             f"{self.label_column!r}, or use the unsupervised 'em_score'.")
        rng = np.random.RandomState(random_state)
        cv = self.cv
        if cross_val_score is None:
            # the labelled road walks the splits itself; a given cross_val_score reads cv as it likes
            cv = as_splits(cv, features, y, random_state)

        random = exectype.endswith("random_search")
        jobs = []
        candidates = self._candidates()
        if random:
            candidates = [candidates[i] for i in rng.permutation(len(candidates))]
        for steps in candidates:
            pipe = AnomalyScorePipeline([(n, clone(e)) for n, e in steps])
            names = {n for n, _ in steps}
            for params in _param_options(param_grid, names, random, num_option_per_pipeline, rng):
                jobs.append((pipe, params))
        if random:
            jobs = [jobs[i] for i in rng.permutation(len(jobs))]

        budget = float(total_execution_time) * 60.0
        per_candidate = float(max_eval_time_minute) * 60.0
        shared = (features, y, scoring, cv, cross_val_score, random_state)
        with contextlib.ExitStack() as stack:
            session = stack.enter_context(search_session(exectype, LOGGER)) if is_spark_mode(exectype) else None
            if session is None:
                outcomes = self._search_here(jobs, shared, n_jobs, pre_dispatch, budget, total_execution_time)
                executors_failed = None
            else:
                outcomes, executors_failed = self._search_on_spark(session, jobs, shared, budget, per_candidate,
                                                                   total_execution_time)
        results = []
        for (pipe, params), (mean, splits, seconds, error), logged in outcomes:
            name = _name(pipe)
            if error is not None and not logged:
                LOGGER.warning("candidate %s %s failed: %s", name, params, error)
            elif verbosity != "low":
                LOGGER.info("candidate %s %s: score %.6g in %.2fs", name, params, mean, seconds)
                if verbosity == "high":
                    LOGGER.info("candidate %s split scores: %s", name, splits)
            results.append({"pipeline": pipe, "params": params, "score": mean, "seconds": seconds, "error": error})

        ok = [r for r in results if r["error"] is None and np.isfinite(r["score"])]
        if not ok:
            if executors_failed is not None:
                raise RuntimeError(f"No candidate pipeline could be scored: {executors_failed}.")
            errors = [r["error"] for r in results if r["error"] is not None]
            raise RuntimeError(f"No candidate pipeline could be scored; first error: {errors[0] if errors else 'none'}")
        in_time = [r for r in ok if r["seconds"] <= per_candidate] or ok
        best = max(in_time, key=lambda r: r["score"])
        estimator = clone(best["pipeline"]).set_params(**best["params"]).fit(features)
        LOGGER.info("best pipeline %s %s with score %.6g (%d candidates scored)",
                    _name(estimator), best["params"], best["score"], len(results))
        # kept together once the search succeeds: a failed one leaves the last search whole
        self.search_results_, self.best_estimator, self.best_score = results, estimator, best["score"]
        return estimator, best["score"]

    @staticmethod
    def _search_here(jobs, shared, n_jobs, pre_dispatch, budget, total_execution_time):
        n_parallel = max(1, effective_n_jobs(n_jobs))
        started = time.perf_counter()
        outcomes = []
        for first in range(0, len(jobs), n_parallel):
            if outcomes and time.perf_counter() - started > budget:
                LOGGER.info("search time budget of %s minutes used up after %d of %d candidates",
                            total_execution_time, len(outcomes), len(jobs))
                break
            batch = jobs[first:first + n_parallel]
            if n_parallel == 1:
                outcomes.extend((job, _evaluate_job(job, shared), False) for job in batch)
            else:
                outcomes.extend((job, result, False) for job, result in zip(batch, Parallel(
                    n_jobs=n_jobs, pre_dispatch=pre_dispatch)(delayed(_evaluate_job)(job, shared) for job in batch)))
        return outcomes

    @staticmethod
    def _search_on_spark(session, jobs, shared, budget, per_candidate, total_execution_time):
        # A candidate that ran is a result, failed or not; the search keeps starting candidates past
        # its budget only until it has one, as the single-node search does.
        outcomes = run_candidates(session, _evaluate_job, jobs, shared, deadline=time.monotonic() + budget,
                                  candidate_limit=per_candidate, describe=_describe_job, logger=LOGGER,
                                  need_more=lambda finished: all(o.status == NOT_RUN for o in finished))
        ran = [(job, o) for job, o in zip(jobs, outcomes) if o.status != NOT_RUN]
        if len(ran) < len(jobs):
            LOGGER.info("search time budget of %s minutes used up after %d of %d candidates",
                        total_execution_time, len(ran), len(jobs))
        # the candidates that ran, in candidate order; a Spark failure scores like any failure, and the
        # runner has logged it already
        return [(job, o.value if o.status == DONE else (-np.inf, None, o.seconds, o.error), o.spark_error)
                for job, o in ran], executor_failure(outcomes)

    def score(self, X, y=None):
        """Score of the best estimator on X (labels y for a labelled scorer; "em_score" needs none)."""
        if self.best_estimator is None:
            raise RuntimeError("No best estimator yet: call execute before score.")
        scoring = self._ranking_scoring()
        if scoring is None:
            raise ValueError("No scoring is set. Call set_scoring before score.")
        features, labels = self._features_and_labels(X)
        if isinstance(scoring, str) and scoring in UNSUPERVISED_SCORINGS:
            return excess_mass_score(self.best_estimator, features, random_state=0)
        scorer = get_scorer(scoring) if isinstance(scoring, str) else scoring
        return scorer(self.best_estimator, features, labels if y is None else y)
