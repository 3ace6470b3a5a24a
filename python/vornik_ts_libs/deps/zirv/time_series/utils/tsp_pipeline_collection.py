"""Search over one-step forecasting pipelines, for the prediction-based anomaly detectors.

``generate_tsp_models`` builds the candidate pipelines of a family (``TSPDAGType``), each a
``ZIRVTimeSeriesEstimator`` over a window step and a regressor, fits each on the first 80 % of the
rows and rates it by the mean absolute error of its one-step forecasts of the last 20 % (lower is
better). Candidates run within the time budget, in parallel over ``n_jobs`` workers, or as Spark
tasks in the "spark_node_*" modes (see ``spark_search``); a candidate that fails, or that has not
started when the budget is spent, keeps a NaN score. The first candidate always runs, so a search
with a budget spent before it starts still rates one pipeline.

The candidates' penalties (a ridge's or lasso's alpha, the network's L2 alpha and the loss change it
takes for converged) are fixed numbers in the unit of the data, so the same readings in another unit
would be fitted, rated and flagged otherwise. ``in_search_unit`` gives the anomaly job its rows in a
unit-free scale instead: the searched columns times one factor that brings the median of their nonzero
magnitudes to ``SEARCH_MAGNITUDE`` (see ``search_scale``), cut to ``SEARCH_BITS`` significant bits, so
that readings in any unit become the same numbers (but for columns that vary by too little for the cut,
see ``FINE_BITS``).
"""

from vornik_ts_libs._lazy import import_serially

import_serially("numpy", "joblib", "sklearn.base", "sklearn.ensemble", "sklearn.linear_model",
                "sklearn.multioutput", "sklearn.neighbors", "sklearn.neural_network", "sklearn.tree")

import contextlib
import contextvars
import ctypes
import logging
import threading
import time
from enum import Enum

import numpy as np
from joblib import Parallel, delayed
from sklearn.base import clone
from sklearn.ensemble import ExtraTreesRegressor, GradientBoostingRegressor, RandomForestRegressor
from sklearn.linear_model import Lasso, LinearRegression, Ridge
from sklearn.multioutput import MultiOutputRegressor
from sklearn.neighbors import KNeighborsRegressor
from sklearn.neural_network import MLPRegressor
from sklearn.tree import DecisionTreeRegressor

from vornik_ts_libs.deps.zirv.utils.spark_search import DONE, NOT_RUN, SEARCH_MODES, executor_failure, is_spark_mode, \
    run_candidates, search_session
from vornik_ts_libs.zirv.estimators.time_series.models.zirv_estimators import ZIRVTimeSeriesEstimator
from vornik_ts_libs.zirv.transformers.preprocessing.ts_transformer import DifferenceFlatten, Flatten, \
    LocalizedFlatten

__all__ = ["CANDIDATES", "FINE_BITS", "SEARCH_BITS", "SEARCH_MAGNITUDE", "generate_tsp_models", "in_search_unit",
           "ratings_only", "search_scale"]

LOGGER = logging.getLogger(__name__)
RANDOM_STATE = 42
HOLDOUT = 0.2
# The median nonzero magnitude of the searched columns in the search's scale. Readings of a few tens,
# as many sensors give, are searched nearly as recorded; the penalties stay small beside the fit of
# readings that vary by a few per cent of this, and the squares the fits sum stay far from the ends
# of the float64 range.
SEARCH_MAGNITUDE = 64.0
# Significant bits the scaled readings keep. The same readings in two units differ by a few units in
# the last place once scaled, and that is enough to change a tree: splits on lagged copies of a
# column often part the rows alike, and rounding of their sums picks one, whose threshold then
# forecasts new rows otherwise. Cut to 32 bits, two scalings of the same readings agree but where a
# reading lies within those few units of a rounding boundary (about one reading in 2^21 for each
# unit by which they differ), and the readings keep near ten significant digits, more than they
# carry (the detectors' float32 holds seven).
SEARCH_BITS = 32
# A column whose training readings vary by less than 2^-FINE_BITS of its largest magnitude is scaled but
# not cut: cut, it would keep fewer than 2^(SEARCH_BITS - FINE_BITS) steps across what it varies by (a
# counter of 1e10 that moves by thousandths would become constant), while such readings differ between
# units by rounding of the same order as what they carry, which no cut can make equal.
FINE_BITS = 12
# The largest finite power of two: the factor of readings so near zero that SEARCH_MAGNITUDE over
# their median overflows (within 2^4 of the subnormal range, where float64 no longer holds all digits).
_LARGEST_FACTOR = float(np.ldexp(1.0, 1023))
# The largest scaled magnitude: readings whose largest lies more than 2^490 above their median (spikes
# beside near-zero readings) are scaled less, so that their squares and the fits' sums of them stay finite.
_LARGEST_SCALED = float(np.ldexp(1.0, 500))
# True while the search gives its candidates back as built, unfitted (``ratings_only``).
_RATINGS_ONLY = contextvars.ContextVar("ratings_only", default=False)

# family -> (window step class, regressor factory) pairs
CANDIDATES = {
    "BENCHMARK_ML": [
        (Flatten, lambda: LinearRegression()),
        (Flatten, lambda: Ridge(alpha=1.0)),
        (Flatten, lambda: DecisionTreeRegressor(max_depth=6, random_state=RANDOM_STATE)),
    ],
    "EXT_ML": [
        (Flatten, lambda: LinearRegression()),
        (Flatten, lambda: Ridge(alpha=1.0)),
        (Flatten, lambda: RandomForestRegressor(n_estimators=30, max_depth=8, random_state=RANDOM_STATE)),
        (Flatten, lambda: ExtraTreesRegressor(n_estimators=30, max_depth=8, random_state=RANDOM_STATE)),
        (Flatten, lambda: GradientBoostingRegressor(n_estimators=50, max_depth=3, random_state=RANDOM_STATE)),
        (Flatten, lambda: KNeighborsRegressor(n_neighbors=5)),
    ],
    "STATS": [
        (Flatten, lambda: LinearRegression()),
        (LocalizedFlatten, lambda: LinearRegression()),
        (DifferenceFlatten, lambda: LinearRegression()),
        (Flatten, lambda: Lasso(alpha=0.01)),
    ],
    "DL": [
        (Flatten, lambda: MLPRegressor(hidden_layer_sizes=(32,), max_iter=300, random_state=RANDOM_STATE)),
    ],
    "TS_DL": [
        (Flatten, lambda: MLPRegressor(hidden_layer_sizes=(64, 32), max_iter=300, random_state=RANDOM_STATE)),
        (LocalizedFlatten, lambda: MLPRegressor(hidden_layer_sizes=(32,), max_iter=300, random_state=RANDOM_STATE)),
    ],
}


def search_scale(X, columns):
    """The factor by which the anomaly job multiplies ``columns`` of ``X`` before its search.

    ``SEARCH_MAGNITUDE`` over the median of the nonzero finite magnitudes of those columns, pooled;
    1.0 when they hold no nonzero finite value. The median moves with the unit as every reading does,
    so the scaled readings are the same numbers in any unit up to rounding, and the penalties weigh
    the same against them. It is the median, not the largest magnitude, because the training rows of
    an anomaly job hold the very spikes it looks for: one spike would set the scale of all readings,
    and a spike more or less, or a larger one, would change every fit. The median stays with the
    bulk of the readings until half of them are spikes. Zeros are left out so that columns that are
    mostly zero (counts, switched-off channels) still give the magnitude of the readings that carry
    something. One factor for all columns keeps their relative weights.
    """
    A = np.asarray(X, dtype=float)[:, list(columns)]
    magnitudes = np.abs(A[np.isfinite(A) & (A != 0)])
    if not magnitudes.size:
        return 1.0
    return min(SEARCH_MAGNITUDE / float(np.median(magnitudes)), _LARGEST_FACTOR,
               _LARGEST_SCALED / float(magnitudes.max()))


def in_search_unit(train, test, columns):
    """(train, test, factor): both row blocks as new float arrays, ``columns`` multiplied by
    ``search_scale`` of the training rows and rounded to ``SEARCH_BITS`` significant bits, but for
    columns whose training readings vary too little for that (see ``FINE_BITS``)."""
    factor = search_scale(train, columns)
    columns = list(columns)
    readings = np.asarray(train, dtype=float)
    cut = [c for c in columns if _varies_enough(readings[:, c])]
    scaled = []
    for rows in (train, test):
        rows = np.array(rows, dtype=float)
        rows[:, columns] *= factor
        rows[:, cut] = _round_to_bits(rows[:, cut], SEARCH_BITS)
        scaled.append(rows)
    return scaled[0], scaled[1], factor


def _varies_enough(column):
    finite = column[np.isfinite(column)]
    if not finite.size:
        return True
    largest = np.max(np.abs(finite))
    return bool(np.ptp(finite) >= np.ldexp(largest, -FINE_BITS))


def _round_to_bits(values, bits):
    # frexp's mantissa lies in [0.5, 1); zeros, infinities and NaNs pass unchanged
    mantissa, exponent = np.frexp(values)
    return np.ldexp(np.round(np.ldexp(mantissa, bits)), exponent - bits)


def _family(dag_type):
    name = dag_type.name if isinstance(dag_type, Enum) else str(dag_type).upper()
    if name not in CANDIDATES:
        raise ValueError(f"Unknown dag_type {dag_type!r}. Choose one of {sorted(CANDIDATES)}.")
    return name


def _whole_lookback(lookback_win):
    if isinstance(lookback_win, bool) or lookback_win is None:
        raise ValueError(f"lookback_win must be a whole number of rows. Got {lookback_win!r} instead.")
    value = float(lookback_win)
    if np.isnan(value) or value != int(value) or value < 1:
        raise ValueError(f"lookback_win must be a whole number of rows of at least 1. Got {lookback_win!r} instead.")
    return int(value)


# Regressors that forecast one target only: with several targets each is fitted once per target.
SINGLE_TARGET = (GradientBoostingRegressor,)
# Work of one fit of a tree ensemble candidate, in reads of one window column of one row for one target
# (a split scans the rows of its node in each column it may use, and a tree of several targets weighs
# each of them there): past it, each split reads fewer columns, down to the root of their number, and
# each tree fewer rows. About ten CPU seconds per fit; the forecasters' windows hold every lag of every
# feature, so a few of those neighbouring, nearly equal columns per split lose little. The search and
# the detectors' fits read the same settings, and data below the work keeps the candidates as listed.
TREE_WORK = {RandomForestRegressor: 3e8, ExtraTreesRegressor: 3e9, GradientBoostingRegressor: 3e7}
# The fewest rows a shaped tree is fitted on.
MIN_TREE_ROWS = 1000


def shaped(regressor, rows, columns, targets):
    """``regressor`` with its trees' columns per split and rows per tree cut to keep one fit on ``rows``
    windows of ``columns`` columns and ``targets`` targets within its ``TREE_WORK``; unchanged
    (the same object) when it is no tree ensemble or the data lies within that work."""
    work = TREE_WORK.get(type(regressor))
    if work is None:
        return regressor
    per_target = isinstance(regressor, SINGLE_TARGET)
    trees = regressor.n_estimators * (targets if per_target else 1)
    per_tree = work / trees / (1 if per_target else targets)  # column reads per target of one tree
    if rows * columns <= per_tree:
        return regressor
    least = max(int(np.sqrt(columns)), 1)
    read = max(int(per_tree / rows), least)
    settings = {"max_features": min(read, columns)}
    sample = max(int(per_tree / read), MIN_TREE_ROWS)
    if sample < rows:
        if per_target:
            settings["subsample"] = sample / rows
        else:
            settings.update(bootstrap=True, max_samples=sample)
    return clone(regressor).set_params(**settings)


def _build(window_class, regressor, features, targets, lookback, pred_win, store_lookback_history, rows=0):
    name = type(regressor).__name__
    regressor = shaped(regressor, rows, lookback * len(features), len(targets))
    if len(targets) > 1 and isinstance(regressor, SINGLE_TARGET):
        regressor = MultiOutputRegressor(regressor)
    window = window_class(feature_col_index=features, target_col_index=targets, lookback_win=lookback,
                          pred_win=pred_win)
    return ZIRVTimeSeriesEstimator([(window_class.__name__, window), (name, regressor)],
                                   feature_columns=features, target_columns=targets, lookback_win=lookback,
                                   pred_win=pred_win, store_lookback_history=store_lookback_history)


class OverBudget(BaseException):
    """A candidate still fitting or rating when the search's time budget ran out. Not an ``Exception``,
    so that the handlers of the code it interrupts (which turn errors into their own) let it through."""


@contextlib.contextmanager
def _bounded(wall_deadline):
    """Within the block, the calling thread is stopped by ``OverBudget`` once ``time.time()`` reaches
    ``wall_deadline`` (None: never). The exception arrives at the thread's next Python step, so a fit
    stops between its trees, boosting stages or row blocks; a native call runs to its end first."""
    if wall_deadline is None or wall_deadline == np.inf:
        yield
        return
    thread, lock, running, sent = ctypes.c_ulong(threading.get_ident()), threading.Lock(), [True], [False]

    def stop():
        with lock:
            if running[0]:
                sent[0] = True
                ctypes.pythonapi.PyThreadState_SetAsyncExc(thread, ctypes.py_object(OverBudget))

    # a budget past what a timer can wait (centuries) waits that long
    timer = threading.Timer(min(max(wall_deadline - time.time(), 0.0), threading.TIMEOUT_MAX), stop)
    timer.daemon = True
    timer.start()
    try:
        yield
    finally:
        # An exception set but not yet raised would surface in whatever the thread runs next, so once
        # one was sent it is set again and let arrive here, and dropped. Setting it again raises the
        # interpreter's flag of a pending exception, which another thread raising its own may have
        # lowered: the loop's backward jump is then certain to raise it. It is not cleared with
        # PyThreadState_SetAsyncExc(thread, NULL): that leaves the flag set for good (CPython 3.11
        # lowers it only when it raises one), and a profiler or tracer (a debugger, a coverage run)
        # started at any time after then hung the process at its next Python call.
        try:
            with lock:
                running[0] = False
            timer.cancel()
            if sent[0]:
                ctypes.pythonapi.PyThreadState_SetAsyncExc(thread, ctypes.py_object(OverBudget))
                for _ in range(2):
                    pass
        except OverBudget:
            pass


@contextlib.contextmanager
def ratings_only():
    """Within the block, ``generate_tsp_models`` gives each candidate back as built, unfitted, beside
    the rating of a fitted copy of it; the ratings are the same.

    For a caller that reads no more than the candidates' steps: a fitted candidate may hold a copy
    of its training windows (a neighbours regressor holds them all, look-back x columns values per
    row), which would be sent back from the search's workers and kept for every candidate."""
    token = _RATINGS_ONLY.set(True)
    try:
        yield
    finally:
        _RATINGS_ONLY.reset(token)


def _rate(pipeline, shared):
    """(``pipeline`` as given, the rating of a fitted copy of it): ``_fit_and_rate`` without the fit."""
    return pipeline, _fit_and_rate(clone(pipeline), shared)[1]


def _rating():
    """``_rate`` inside ``ratings_only``, else ``_fit_and_rate``."""
    return _rate if _RATINGS_ONLY.get() else _fit_and_rate


def _fit_and_rate(pipeline, shared):
    """(fitted pipeline, mean absolute one-step error on the rows after the split, NaN if none is finite)."""
    X, split, targets = shared
    pipeline.fit(X[:split])
    # a sliding forecast reads its windows from the rows it is given (a stored history is not put
    # before them): the look-back rows before the split come along, so that every row after it is
    # forecast from the very window a forecast of all rows gives it
    rows = X[max(split - _whole_lookback(pipeline.lookback_win), 0):] if pipeline.store_lookback_history else X
    predicted = np.asarray(pipeline.predict(rows, prediction_type="sliding"), dtype=float)
    predicted = predicted.reshape(rows.shape[0], len(targets))[rows.shape[0] - (X.shape[0] - split):]
    error = np.abs(predicted - X[split:, targets])
    return pipeline, float(np.nanmean(error)) if np.isfinite(error).any() else np.nan


def _evaluate(pipeline, shared, wall_deadline=None, rate=_fit_and_rate):
    """(pipeline, score, error text): a failed candidate keeps a NaN score, as in any search; so does one
    whose worker takes it up after ``wall_deadline`` (a ``time.time()`` value), which does not run, and
    one still running then, which is stopped. ``rate`` is ``_fit_and_rate`` or ``_rate``."""
    if wall_deadline is not None and time.time() >= wall_deadline:
        return pipeline, np.nan, None
    try:
        with _bounded(wall_deadline):
            return (*rate(pipeline, shared), None)
    except OverBudget:
        return pipeline, np.nan, "stopped: the search's time budget ran out before it was rated"
    except Exception as exc:
        return pipeline, np.nan, f"{type(exc).__name__}: {exc}"


def _describe(pipeline):
    return str([name for name, _ in pipeline.steps])


def _search_here(candidates, shared, n_jobs, deadline):
    workers = min(max(1, len(candidates) if n_jobs is None or n_jobs < 0 else int(n_jobs)), len(candidates))
    wall_deadline = time.time() + (deadline - time.monotonic())
    rate = _rating()  # read here: joblib may take up the candidates below in a thread of its own

    def started_in_time():
        # A candidate is handed out only when a worker is free for it, so the deadline is checked before
        # each one; its worker checks again, as starting a worker process may take longer than the budget.
        for index, pipeline in enumerate(candidates):
            if index and time.monotonic() >= deadline:
                return
            yield delayed(_evaluate)(pipeline, shared, wall_deadline if index else None, rate)

    with Parallel(n_jobs=workers, batch_size=1, pre_dispatch="n_jobs") as parallel:
        results = list(parallel(started_in_time()))
    return results + [(pipeline, np.nan, None) for pipeline in candidates[len(results):]]


def _search_on_spark(session, candidates, shared, deadline):
    # the candidates come back from the tasks, fitted but inside ``ratings_only``; a failed or unstarted
    # one keeps its NaN score, and as on this machine the first candidate runs whatever the budget
    outcomes = run_candidates(session, _rating(), candidates, shared, deadline=deadline,
                              describe=_describe, logger=LOGGER,
                              need_more=lambda finished: all(o.status == NOT_RUN for o in finished))
    failure = executor_failure(outcomes)
    if failure is not None:
        raise RuntimeError(f"No forecasting pipeline could be rated: {failure}.")
    results = []
    for pipeline, outcome in zip(candidates, outcomes):
        if outcome.status == DONE:
            results.append((*outcome.value, None))
        else:
            results.append((pipeline, np.nan, None if outcome.spark_error else outcome.error))
    return results


def generate_tsp_models(X, feature_columns, target_columns, lookback_win, pred_win=1, dag_type="BENCHMARK_ML",
                        total_execution_time=240, execution_type="single_node_random_search",
                        store_lookback_history=True, num_estimators=1, n_jobs=1):
    """Search the family's forecasting pipelines; returns (best pairs, all pairs).

    Each pair is (pipeline, score), the score the holdout mean absolute error (NaN when the
    pipeline did not finish). The best list holds the ``num_estimators`` best finished pipelines,
    best first; the full list every candidate in the order they were tried. The pipelines are fitted
    on the rows before the holdout, or unfitted inside ``ratings_only``.
    ``total_execution_time`` is in minutes.
    """
    if execution_type not in SEARCH_MODES:
        raise ValueError(f"Unknown execution_type {execution_type!r}. Choose one of {list(SEARCH_MODES)}.")
    if np.isnan(float(total_execution_time)):
        raise ValueError(f"total_execution_time must be a number of minutes. Got {total_execution_time!r} instead.")
    X = np.asarray(X, dtype=float)
    features, targets = list(feature_columns), list(target_columns)
    lookback = _whole_lookback(lookback_win)
    split = int(round(X.shape[0] * (1 - HOLDOUT)))
    if split <= lookback + 1 or X.shape[0] - split < 1:
        raise ValueError(f"{X.shape[0]} rows are too few to search forecasting pipelines with lookback_win={lookback}.")
    candidates = [_build(w, make(), features, targets, lookback, pred_win, store_lookback_history, X.shape[0])
                  for w, make in CANDIDATES[_family(dag_type)]]
    if "random" in execution_type:
        order = np.random.RandomState(RANDOM_STATE).permutation(len(candidates))
        candidates = [candidates[i] for i in order]

    shared = (X, split, targets)
    with contextlib.ExitStack() as stack:
        session = stack.enter_context(search_session(execution_type, LOGGER)) if is_spark_mode(execution_type) else None
        deadline = time.monotonic() + 60.0 * float(total_execution_time)
        if session is None:
            outcomes = _search_here(candidates, shared, n_jobs, deadline)
        else:
            outcomes = _search_on_spark(session, candidates, shared, deadline)
    results = []
    for pipeline, score, error in outcomes:
        if error is not None:
            LOGGER.warning("candidate %s failed: %s", _describe(pipeline), error)
        results.append((pipeline, score))
    finished = sorted((pair for pair in results if not np.isnan(pair[1])), key=lambda pair: pair[1])
    return finished[: max(int(num_estimators), 1)], results
