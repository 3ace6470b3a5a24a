"""Prediction-based anomaly detector: a windowed one-step forecaster whose residuals are scored.

``PredAD`` fits the windowed forecasting pipeline ``ZIRVTimeSeriesEstimator`` over its ``steps``
(window transformers and a final regressor), keeps the absolute one-step forecast errors
(residuals) of the target columns on its training rows as ``training_error_`` and scores residuals
by the methods of :mod:`vornik_ts_libs.deps.zirv.anomaly_detection.residual_scoring`. Each third of
the training rows is forecast by a model fitted on the other two, so that flexible regressors do not
hide their errors; new rows are forecast by the model fitted on all rows. The errors are read
twice: the second time the forecasts after a labelled value far from its forecast read that forecast
in its place (``_forecast_errors``), so a spike raises the error of its own row, not those of the
rows whose look-back holds it.

A model fitted on rows that do not follow one another in the series (the blocks on either side of
the middle one, the rows left around those left out) is fitted on the windows inside each stretch of
rows alone (``_held_out_fit``): a window across a join would teach it a jump the series never makes.

An extreme value among the training rows would still pull each held-out model that is fitted on it.
The training rows as scored rows (``scored_training_error_``, read by ``predict`` and
``anomaly_score`` with X None) are therefore forecast a second time, each block by a model fitted
on the other blocks without the rows of extreme first held-out errors and the windows that read them
(see ``_left_out_rows``). A part of every cycle that is merely hard to forecast stays in, and so does
a fault that recurs alike in every third, whose held-out errors are not extreme: the errors cannot
tell the two apart. New rows keep the first held-out errors as their reference, since the model that
forecasts them has seen every training row. Only the training rows as scored rows read these refits,
so ``fit`` makes them when those rows are first scored (new rows alone never pay for them), and
``fit_for_training_rows``, which is for scoring them, makes them at once.

The full fit and the three held-out fits are independent: under a joblib ``parallel_config`` with
several workers they run on that pool (``fit_detectors`` does the same for a list of detectors, all
their fits at once), and so do the refits after them, wherever they are made, and the held-out
forecasters that ``predict`` fits again for the training rows (an ensemble's: of all its members at
once); by default they run one after another in this process. The results are the same either way.
``fit_for_training_rows`` leaves out the full fit where scoring the training rows does not read it:
its window matrix spans all rows, the largest of the fit.

The scoring side (``predict``, ``anomaly_score``, ``set_anomaly_scoring_params``) reads nothing but
``training_error_``, ``prediction_error`` and the three scoring settings, so subclasses that compute
their residuals in another way (an ensemble of detectors, for instance) inherit it unchanged, even
without running this constructor. Inside ``sharing_errors`` the scoring calls compute the errors of
the same rows once (a caller that labels and scores the same rows, like the anomaly job, uses it).

Results have one row per scored row and one column per score column (one column for the
multivariate methods, one per target column for "IID", "Sliding-Window" and
"Adaptive-Sliding-Window"): scores, thresholds and labels are float arrays, labels -1.0 for
an anomaly and 1.0 for a normal row.
"""

from vornik_ts_libs._lazy import import_serially

import_serially("numpy", "joblib", "sklearn.base", "sklearn.utils.validation")

import contextlib
import contextvars
import numbers
import traceback
import warnings

import numpy as np
from joblib import Parallel, delayed, effective_n_jobs
from sklearn.base import BaseEstimator, RegressorMixin, clone
from sklearn.utils.validation import check_is_fitted

from vornik_ts_libs.deps.zirv.anomaly_detection import residual_scoring as rs
from vornik_ts_libs.zirv.estimators.time_series.models.zirv_estimators import ZIRVTimeSeriesEstimator
from vornik_ts_libs.zirv.estimators.utils.time_series import check_model_type_is_dl, get_max_lookback
from vornik_ts_libs.zirv.estimators.utils.window_fits import (fit_on_windows, inside_stretches, window_layout,
                                                                windows_inside)

__all__ = ["PredAD", "fit_detectors"]

# Contiguous blocks of the training rows whose errors come from a model fitted on the other blocks.
_OUT_OF_FOLD_BLOCKS = 3
# Errors above this many times their column's median mark values that the refits of the scored
# training rows leave out (see ``_left_out_rows``) and windows that do not set the window fence.
_EXTREME_ERRORS = 8.0
# On the second reading of the errors (``PredAD._scores_and_thresholds``) a labelled value is read as
# its forecast where its error, forecast from the values so read before it, is above this many times
# its column's median (nearer, the value is a usual one), for at most this many look-backs of rows in
# a row (see ``_forecast_errors``).
_STANDING_IN_ERRORS = 5.0
_STAND_IN_LOOKBACKS = 3
# Methods whose errors are read once: a window mean of the errors stays above its threshold for up to
# a window after the row that raised it, so its labels trail that row, and reading the trailing rows
# as their forecasts (forecasts that read the unlabelled row) would spoil the forecasts after them.
_READ_ONCE = ("Sliding-Window",)
# The scoring methods that sum the scores of the target columns into one. The scale of each column of
# their scores is read from its training errors capped at this many times their median (see
# ``_scale_reference``).
_SUMMED_METHODS = ("Chi-Square", "Q-Score", "Contextual-Anomaly")
_SCALE_ERRORS = 4.0
# The fewest rows a refit without the rows of extreme errors is fitted on, per value of a window.
_FEWEST_ROWS_PER_VALUE = 4
# True while detectors are fitted to score their training rows alone (``PredAD.fit_for_training_rows``).
_TRAINING_ROWS_ONLY = contextvars.ContextVar("training_rows_only", default=False)
# The open ``sharing_errors`` blocks of this thread (or task): detector id -> (detector, shared errors,
# shared scores). Kept in the context rather than on the detector, so that a block closing on another
# thread leaves this one's alone, and a copy of the detector made inside a block keeps nothing of it.
# Each block sets a new mapping; none is changed in place.
_SHARING = contextvars.ContextVar("sharing_errors", default={})


def _as_rows(residuals):
    values = np.asarray(residuals, dtype=float)
    return values.reshape(-1, 1) if values.ndim == 1 else values


def _fit_rows(forecaster, rows):
    return forecaster.fit(rows)


class _WindowsInside(RegressorMixin, BaseEstimator):
    """The final model of a forecaster fitted on stretches of rows of these ``lengths`` joined end to
    end, fitted on the windows inside one stretch alone. A window across a join reads rows that never
    followed one another; a least-squares model pulled towards that jump forecasts the clean rows of a
    cycle worse than the noise (several times, on a short series). For a model that the forecaster
    hands its whole window matrix; one whose windows it makes in the model's own layout keeps them
    through ``windows_inside``.

    ``copy_X`` False: the windows are the caller's to give up, as the forecaster's own windows are
    (it then lends them so, as it lends them to a model of its own): a model that would centre a
    copy of them (its own ``copy_X``) centres them in place, without a second matrix of their size."""

    def __init__(self, model=None, lengths=None, copy_X=True):
        self.model = model
        self.lengths = lengths
        self.copy_X = copy_X

    def fit(self, X, y):
        within = inside_stretches(self.lengths, np.shape(X)[0])
        if not within.all():
            X, y = _kept_rows(X, within), np.asarray(y)[within]
        lend = self.copy_X is False and self.model.get_params(deep=False).get("copy_X") is True
        if lend:
            self.model.set_params(copy_X=False)
        try:
            # as the forecaster fits its model on windows of its own (a forest sized for more windows too)
            fit_on_windows(self.model, X, y)
        finally:
            if lend:
                self.model.set_params(copy_X=True)
        return self

    def predict(self, X):
        return self.model.predict(X)


# Rows of windows moved at a time by ``_kept_rows`` (the most it holds besides the windows).
_MOVED_ROWS = 1024


def _kept_rows(X, within):
    """The rows of the mask ``within`` of the window matrix ``X``. Where ``X`` is an array of its own, or
    the whole of one (the windows a step makes are a new array, as large as the fit's largest), the kept
    rows are moved to its front a few at a time and the front returned, so that no second matrix is
    made; otherwise they are copied."""
    owner = getattr(X, "base", None) if getattr(X, "base", None) is not None else X
    if not (isinstance(X, np.ndarray) and X.flags.c_contiguous and X.flags.writeable
            and isinstance(owner, np.ndarray) and owner.base is None and owner.size == X.size):
        return np.asarray(X)[within]
    kept = 0
    for start, end in zip(*rs._stretches(within)):
        for first in range(start, end, _MOVED_ROWS):
            last = min(first + _MOVED_ROWS, end)
            # rows only ever move towards the front; numpy copies overlapping rows through a buffer
            X[kept:kept + last - first] = X[first:last]
            kept += last - first
    return X[:kept]


def _held_out_fit(forecaster, A, start, end, lookback, kept=None):
    """``forecaster`` fitted on the windows inside the stretches of rows outside rows start..end-1, or
    with ``kept`` (a mask false in the block) inside the stretches of kept rows long enough for a window."""
    if kept is None:
        kept = np.ones(A.shape[0], dtype=bool)
        kept[start:end] = False
    stretches = _fit_stretches(kept, lookback)
    # a copy: fitted in place, the task's forecaster would keep its fit (a neighbours regressor: all its
    # training windows) for as long as the caller keeps the task
    model = clone(forecaster)
    rows = np.vstack([A[a:b] for a, b in stretches])
    name, final = model.steps[-1]
    if len(stretches) == 1 or check_model_type_is_dl(final):
        return model.fit(rows)
    lengths = [b - a for a, b in stretches]
    if window_layout([step for _, step in model.steps[:-1]], final) is None:
        model.steps = [*model.steps[:-1], (name, _WindowsInside(final, lengths))]
    # a model whose windows the forecaster makes in its own layout (or never whole) keeps them so
    with windows_inside(lengths):
        return model.fit(rows)


def _held_out_errors(forecaster, A, start, end, lookback, targets, kept=None):
    """(errors of rows start..end-1 forecast by the held-out fit of ``forecaster`` (``_held_out_fit``),
    the typical errors they were measured against)."""
    held_out = _held_out_fit(forecaster, A, start, end, lookback, kept)
    # the rows before the block are forecast too: the second reading (``_held_out_errors_near``) may read
    # labelled ones among them as their forecasts for the block's first rows, and both readings take the
    # typical errors over the same rows
    context = _block_context(start, lookback)
    errors, typical = _forecast_errors(held_out, A[context:end], targets, lookback, with_typical=True)
    return errors[start - context:], typical


def _held_out_errors_near(forecaster, A, start, end, lookback, targets, kept, typical, standing_in):
    """The errors ``_held_out_errors`` gives with the rows of the mask ``standing_in`` read as their
    forecasts (see ``_forecast_errors``)."""
    held_out = _held_out_fit(forecaster, A, start, end, lookback, kept)
    context = _block_context(start, lookback)
    errors = _forecast_errors(held_out, A[context:end], targets, lookback, typical, standing_in[context:end])
    return errors[start - context:]


def _block_context(start, lookback):
    """The first row forecast with a held-out block that starts at ``start``."""
    return max(start - 2 * lookback, 0)


def _forecast_errors(forecaster, rows, targets, lookback, typical=None, standing_in=None, with_typical=False):
    """Absolute one-step errors of the target columns of ``rows`` (NaN where no window ends), forecast
    by the fitted ``forecaster``.

    The values of the rows of ``standing_in`` (a mask of rows, such as the labelled ones) are read by
    the next forecasts as their own forecasts where their errors, forecast from the values so read
    before them, are above ``_STANDING_IN_ERRORS`` times the ``typical`` error of their column (by
    default the median of these errors): a labelled spike in the look-back would otherwise spoil the
    forecasts of every row that reads it, and those rows would score as if it went on. Only a
    forecast that reads no other such value, and no value of unknown error (the rows before the first
    window), is trusted to stand in; the rows reading a replaced value are forecast again, and so on
    for at most ``_STAND_IN_LOOKBACKS`` look-backs of rounds. A fault up to that long is thus read as
    its forecasts, and the rows after it read usual values; a lasting change is read as it is from
    then on, since forecasts made from forecasts drift away from the series.
    ``with_typical``: (errors, typical errors)."""
    def forecasts_of(values):
        predicted = np.asarray(forecaster.predict(values, prediction_type="sliding"), dtype=float)
        return predicted.reshape(values.shape[0], len(targets))

    def reading(marked):
        """Rows whose look-back holds a marked row."""
        at = np.flatnonzero(marked)
        size = marked.shape[0] + lookback + 2
        marks = np.bincount(at + 1, minlength=size) - np.bincount(at + lookback + 1, minlength=size)
        return np.cumsum(marks)[:marked.shape[0]] > 0

    predicted = forecasts_of(rows)
    errors = np.abs(rows[:, targets] - predicted)
    typical = _typical_errors(errors) if typical is None else np.asarray(typical, dtype=float)
    if standing_in is None:
        return (errors, typical) if with_typical else errors
    limit = _STANDING_IN_ERRORS * typical
    cleaned, replaced = np.array(rows, dtype=float, copy=True), np.zeros(errors.shape, dtype=bool)
    unknown = np.isnan(errors).all(axis=1)
    marked_in = np.asarray(standing_in, dtype=bool)[:, None] & ~np.isnan(errors)
    n = errors.shape[0]
    # a round changes the errors of the rows reading the values it replaces, which changes what the
    # rows reading those may do: each round after the first looks at these rows only, so that a long
    # stretch read one row per round costs rounds of a few look-backs of rows, not of the whole series
    candidates = [(0, n)]
    rounds = _STAND_IN_LOOKBACKS * max(lookback, 1)
    for _ in range(rounds):
        new_rows, new_columns = [np.zeros(0, dtype=np.intp)], [np.zeros(0, dtype=np.intp)]
        for lo, hi in candidates:
            first = max(lo - lookback, 0)
            part = slice(first, hi)
            with np.errstate(invalid="ignore"):
                far = marked_in[part] & (errors[part] > limit) & ~replaced[part]
            new = far & ~reading(far.any(axis=1) | unknown[part])[:, None]
            new[:lo - first] = False
            found, columns = np.nonzero(new)
            new_rows.append(found + first)
            new_columns.append(columns)
        found, columns = np.concatenate(new_rows), np.concatenate(new_columns)
        if not found.size:
            break
        cleaned[found, np.asarray(targets)[columns]] = predicted[found, columns]
        replaced[found, columns] = True
        marked = np.unique(found)
        spans = _merged(marked + 1, np.minimum(marked + lookback + 1, n))
        if not spans:  # only the last row was replaced: no row reads it
            break
        # the spans of a round are forecast in one call, each after its look-back of rows: a round
        # replaces values scattered over the series, and a call per span would cost a call per value
        contexts = [max(start - lookback, 0) for start, _ in spans]
        forecast = forecasts_of(np.concatenate([cleaned[context:end] for context, (_, end) in zip(contexts, spans)]))
        at = 0
        for context, (start, end) in zip(contexts, spans):
            predicted[start:end] = forecast[at + start - context:at + end - context]
            at += end - context
            # a row already read as its forecast is still judged by its own value, not by that forecast
            errors[start:end] = np.abs(rows[start:end, targets] - predicted[start:end])
        candidates = _merged(marked + 1, np.minimum(marked + 2 * lookback + 1, n))
    return (errors, typical) if with_typical else errors


def _merged(starts, ends):
    """(start, end) of the runs of rows covered by the spans start..end-1 (``starts`` ascending,
    ``ends`` in the same order), touching spans joined; empty spans left out."""
    keep = ends > starts
    starts, ends = starts[keep], ends[keep]
    if not starts.size:
        return []
    reach = np.maximum.accumulate(ends)
    breaks = np.flatnonzero(starts[1:] > reach[:-1]) + 1
    # a run's end is the reach at its last span: every span before the run ends before it starts
    return list(zip(starts[np.concatenate([[0], breaks])].tolist(),
                    reach[np.concatenate([breaks, [starts.size]]) - 1].tolist()))


def _ending_with(mask, count):
    """A mask of ``count`` rows that ends with the rows of ``mask`` (its last ``count`` rows), false before."""
    mask = np.asarray(mask, dtype=bool)[max(mask.shape[0] - count, 0):]
    return np.concatenate([np.zeros(count - mask.shape[0], dtype=bool), mask])


def _scale_reference(errors, method):
    """The training errors whose scale the scores of ``method`` read.

    A method that sums the columns' scores, each in units of its training errors (their root mean
    square, or for "Contextual-Anomaly" their standard deviation), weighs the columns by those units.
    The errors of a fault among the training rows are large, so they would widen their column's unit,
    and a fault of that column, among the training rows or in later rows, would count for less against
    the usual errors of the other columns. Its scale is therefore read from the errors capped at
    ``_SCALE_ERRORS`` times their median (a column whose median error is not above 0 is left as it
    is). The methods scoring each column apart keep the plain errors."""
    if method not in _SUMMED_METHODS:
        return errors
    typical = _typical_errors(errors)
    with np.errstate(invalid="ignore"):
        return np.minimum(errors, np.where(typical > 0, _SCALE_ERRORS * typical, np.inf))


def _typical_errors(errors):
    """The median error of each column (NaN for a column without errors)."""
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        return np.nanmedian(_as_rows(errors), axis=0)


def _fit_stretches(kept, lookback):
    """(start, end) of the stretches of ``kept`` rows long enough for a window and the row it forecasts."""
    return [(a, b) for a, b in zip(*rs._stretches(kept)) if b - a > lookback + 1]


def _left_out_rows(errors, lookback):
    """Masks of the rows a refit may leave out, the most first: the rows of an extreme held-out error
    (above ``_EXTREME_ERRORS`` times the median of its column) with the ``lookback`` rows after each,
    whose windows read one; then those rows alone. No mask when no row is extreme. A value that far
    from every forecast would pull a least-squares fit towards it; a part of every cycle that is
    merely hard to forecast stays in."""
    with np.errstate(invalid="ignore", divide="ignore", over="ignore"):
        typical = np.nanmedian(errors, axis=0)
        typical = np.where(typical > 0, typical, 1.0)
        extreme = (np.nan_to_num(errors / typical, nan=0.0) > _EXTREME_ERRORS).any(axis=1)
    if not extreme.any():
        return []
    reach = extreme.copy()
    for k in range(1, lookback + 1):
        reach[k:] |= extreme[:-k]
    return [reach, extreme]


def _fit_whole(detector, X):
    detector.fit(X)
    return detector


def _attempt(function, args):
    """(True, result) or (False, the exception, its traceback noted on it): a worker's failure
    is raised by the caller, in the order of the tasks."""
    try:
        return True, function(*args)
    except Exception as exc:
        exc.add_note("Raised in a worker process:\n" + "".join(traceback.format_exception(exc)).rstrip())
        return False, exc


def _run_tasks(tasks, order=None, done=None):
    """Results of independent (function, args) tasks, in order: on the pool of the active joblib
    configuration when it has several workers, handed out in ``order`` (positions of ``tasks``; None:
    as listed), else here one after another (the first failure stops the rest, as a plain loop
    does). The first failure in the order of ``tasks`` is raised; ``done`` (a list), when given,
    receives the results of the tasks before it."""
    done = [] if done is None else done
    if len(tasks) < 2 or effective_n_jobs(None) == 1:
        for function, args in tasks:
            done.append(function(*args))
        return done
    order = list(range(len(tasks))) if order is None else list(order)
    handed = Parallel()(delayed(_attempt)(*tasks[i]) for i in order)
    outcomes = [None] * len(tasks)
    for i, outcome in zip(order, handed):
        outcomes[i] = outcome
    for ok, value in outcomes:
        if not ok:
            raise value
        done.append(value)
    return done


def _alternating(groups):
    """Positions of the tasks of consecutive ``groups`` (their sizes), taken one of each group in turn:
    the fits of one detector, alike in size, then run beside those of others rather than beside each
    other, so that the largest do not meet on the pool."""
    starts = np.cumsum([0] + list(groups))[:-1]
    return [int(start + k) for k in range(max(groups, default=0)) for start, size in zip(starts, groups) if k < size]


def fit_detectors(detectors, X):
    """Fit each detector on ``X``; returns the fitted detectors, in order.

    The independent fits of all of them (a ``PredAD``'s full and held-out fits) run on the pool of
    the active joblib configuration; a detector with a fit of its own is fitted whole in one task.
    Fitted in a worker, a detector comes back as a copy; fitted here, it is the object given. The
    first failing detector's exception is raised.
    """
    plans, tasks, groups, refusal, rows = [], [], [], None, None
    for detector in detectors:
        plan = None
        if type(detector).fit is PredAD.fit:
            try:
                # one copy of the rows, which each of them keeps
                rows = np.array(X, dtype=float) if rows is None else rows
                plan = detector._plan_fit(rows)
            except Exception as exc:
                refusal = exc
                break
        plans.append((detector, plan, len(tasks)))
        tasks.extend(plan[2] if plan else [(_fit_whole, (detector, X))])
        groups.append(len(tasks) - plans[-1][2])
    # as in a plain loop, whatever fails: the detectors before the first failing one (in their order)
    # are fitted, those from it on are not
    results = []
    try:
        _run_tasks(tasks, _alternating(groups), results)
        failure = refusal
    except Exception as exc:
        failure = exc
    fitted, finished = [], []
    for detector, plan, first in plans:
        count = len(plan[2]) if plan else 1
        if first + count > len(results):
            break
        if plan is None:
            fitted.append(results[first])
        else:
            detector._finish_fit(plan, results[first:first + count])
            fitted.append(detector)
            finished.append(detector)
    if _TRAINING_ROWS_ONLY.get():
        # the refits of each detector's held-out blocks need its first errors: they come second
        _settle_refits(finished)
    if failure is not None:
        raise failure
    return fitted


def _owing_refits(detector):
    return getattr(detector, "_refits_owed", False)


def _owe_refits(detector):
    """Mark the refits of ``detector``'s held-out blocks (an ensemble's: its combined scored training
    errors) as owed, dropping the scored training errors of an earlier fit."""
    detector.__dict__.pop("scored_training_error_", None)
    detector._refits_owed = True


def _settle_refits(detectors):
    """Make the refits of the held-out blocks (``PredAD._plan_refits``) that ``detectors`` owe (an
    ensemble's: those its members owe), all at once on the pool of the active joblib configuration, and
    keep the errors of the training rows as scored rows that they give; an ensemble keeps its members'
    combined. Settled detectors are passed over, so that calling it again costs nothing."""
    owing = []
    for detector in detectors:
        members = getattr(detector, "estimators_", None)
        owing.extend(member for member in (members if members is not None else [detector]) if _owing_refits(member))
    plans = [(detector, detector._plan_refits()) for detector in owing]
    results = _run_tasks([task for _, refits in plans for _, task in refits],
                         _alternating([len(refits) for _, refits in plans]))
    first = 0
    for detector, refits in plans:
        detector._finish_refits(refits, results[first:first + len(refits)])
        first += len(refits)
    for detector in detectors:
        members = getattr(detector, "estimators_", None)
        if members is None or not _owing_refits(detector):
            continue
        # a member of another kind scores its training rows by its training errors
        scored = [member._scored_training_error() if hasattr(member, "_scored_training_error")
                  else member.training_error_ for member in members]
        detector.__dict__["scored_training_error_"] = detector._aggregate_residuals(
            scored, distance_metric=detector.distance_metric)
        detector._refits_owed = False


def _same_values(a, b):
    """Equal arrays bit for bit: a NaN matches only the same NaN, -0.0 does not match 0.0."""
    return a.dtype == b.dtype and a.shape == b.shape and np.array_equal(
        np.ascontiguousarray(a).view(np.uint8), np.ascontiguousarray(b).view(np.uint8))


def _drop_leading_gaps(residuals):
    """Rows from the first one that holds a residual (rows before it have nothing to score)."""
    has_value = ~np.isnan(residuals).all(axis=1)
    first = int(np.argmax(has_value)) if has_value.any() else residuals.shape[0]
    return residuals[first:]


class PredAD(BaseEstimator):
    """Anomaly detector that scores the one-step forecast residuals of a windowed pipeline.

    Parameters
    ----------
    steps : list of (str, estimator)
        Window transformer steps followed by a regressor, as ``ZIRVTimeSeriesEstimator`` takes them.
        They are cloned when fitting; the given objects stay unfitted.
    lookback_win : int or list of int, default 5
        History rows per window.
    feature_columns, target_columns : list of int, default None
        Input and forecast columns; ``target_columns`` None means ``[0]``, ``feature_columns`` None the
        target columns.
    time_column : int, default None
        Time column index, None when there is none.
    store_lookback_history : bool, default True
        Keep the last training rows so that the first new rows get residuals too.
    pred_win : int, default 1
        Must be 1: residuals are one-step-ahead.
    observation_window : int, default 10
        Rows per window of the windowed scoring methods.
    scoring_method : str, default "Chi-Square"
        One of "Chi-Square", "IID", "Q-Score", "Sliding-Window", "Adaptive-Sliding-Window",
        "Contextual-Anomaly".
    scoring_threshold : float, default 10
        Robust deviations of the training scores above their median at which a row is anomalous
        ("Chi-Square": a fifth of it in interquartile ranges, and labels mark the rows that cause
        the high window scores; see :mod:`~vornik_ts_libs.deps.zirv.anomaly_detection.residual_scoring`).
    """

    def __init__(self, steps, lookback_win=5, feature_columns=None, target_columns=None, time_column=None,
                 store_lookback_history=True, pred_win=1, observation_window=10, scoring_method="Chi-Square",
                 scoring_threshold=10):
        self.steps = steps
        self.lookback_win = lookback_win
        self.feature_columns = feature_columns
        self.target_columns = target_columns
        self.time_column = time_column
        self.store_lookback_history = store_lookback_history
        self.pred_win = pred_win
        self.observation_window = observation_window
        self.scoring_method = scoring_method
        self.scoring_threshold = scoring_threshold

    # ------------------------------------------------------------------ forecasting and residuals
    def _columns(self):
        targets = [0] if self.target_columns is None else list(self.target_columns)
        features = targets if self.feature_columns is None else list(self.feature_columns)
        return features, targets

    def fit(self, X, y=None):
        """Fit the forecaster on the rows of ``X`` and keep its training residuals. ``y`` is not used."""
        plan = self._plan_fit(np.array(X, dtype=float))  # the detector keeps the rows: its own copy
        self._finish_fit(plan, _run_tasks(plan[2]))
        if _TRAINING_ROWS_ONLY.get():
            _settle_refits([self])
        return self

    def fit_for_training_rows(self, X):
        """``fit`` for scoring the rows of ``X`` alone (``predict`` and ``anomaly_score`` with X None).

        Their errors come from the held-out fits, so the forecaster of new rows, fitted on all rows,
        is left out where the series is long enough for held-out blocks; scoring other rows then
        raises ``NotFittedError`` until ``fit``. The scores of the training rows are those ``fit``
        gives. Returns the detector.
        """
        token = _TRAINING_ROWS_ONLY.set(True)
        try:
            return self.fit(X)
        finally:
            _TRAINING_ROWS_ONLY.reset(token)

    def _forecaster(self):
        """The unfitted windowed forecaster of the steps (cloned)."""
        features, targets = self._columns()
        return ZIRVTimeSeriesEstimator(
            [(name, clone(step)) for name, step in self.steps], feature_columns=features, target_columns=targets,
            lookback_win=self.lookback_win, pred_win=1,
            time_column=-1 if self.time_column is None else self.time_column)

    def _plan_fit(self, X):
        """(rows, look-back, tasks, whether the first task is the full fit): the full fit of the
        forecaster (unless the training rows alone are scored and have held-out blocks) and, when the
        series is long enough for them, the held-out fits of the training errors (see
        ``_out_of_fold_errors``)."""
        if isinstance(self.pred_win, bool) or not isinstance(self.pred_win, numbers.Integral) or self.pred_win != 1:
            raise ValueError(f"PredAD scores one-step-ahead residuals: pred_win must be 1. Got {self.pred_win!r} instead.")
        A = self._check_X(X, reset=True)
        _, targets = self._columns()
        forecaster = self._forecaster()
        lookback = get_max_lookback(self.lookback_win)
        blocks = self._held_out_blocks(A.shape[0], lookback)
        full = not (blocks and _TRAINING_ROWS_ONLY.get())
        tasks = [(_fit_rows, (forecaster, A))] if full else []
        tasks.extend((_held_out_errors, (clone(forecaster), A, start, end, lookback, targets))
                     for start, end in blocks)
        return A, lookback, tasks, full

    # what _finish_fit replaces; a series too short for held-out blocks reads its training errors from
    # the new forecaster in between, and a failure there must not leave them beside the new forecaster
    _FIT_STATE = ("forecaster_", "n_features_in_", "lookback_rows_", "training_rows_", "training_error_",
                  "held_out_typical_errors_", "scored_training_error_", "_refits_owed")

    def _finish_fit(self, plan, results):
        earlier = {name: self.__dict__[name] for name in self._FIT_STATE if name in self.__dict__}
        try:
            self._replace_fit(plan, results)
        except BaseException:
            # the previous fit stays whole (a first fit stays unfitted)
            for name in self._FIT_STATE:
                self.__dict__.pop(name, None)
            self.__dict__.update(earlier)
            raise

    def _replace_fit(self, plan, results):
        A, lookback, _, full = plan
        if full:
            self.forecaster_, results = results[0], results[1:]
        elif hasattr(self, "forecaster_"):
            del self.forecaster_  # a forecaster of an earlier fit would forecast from other rows
        self.n_features_in_ = A.shape[1]
        self.lookback_rows_ = A[max(A.shape[0] - lookback, 0):].copy() if self.store_lookback_history else A[:0].copy()
        # the labelled training rows are forecast again, read as their forecasts (``_errors_standing_in``);
        # the rows are the fit's own copy, shared by the detectors ``fit_detectors`` fits together
        self.training_rows_ = A
        self.training_error_ = self._out_of_fold_errors(A, lookback, [errors for errors, _ in results])
        self.held_out_typical_errors_ = [typical for _, typical in results]
        # the refits serve the training rows as scored rows alone (``_scored_training_error``)
        _owe_refits(self)

    def _plan_refits(self):
        """(block position, task) of the held-out fits made again without the rows of extreme first
        held-out errors (see ``_left_out_rows``). Each block leaves out the first of those
        masks that keeps, outside the block, at least half a block's rows and
        ``_FEWEST_ROWS_PER_VALUE`` per value a window holds; a block that no mask leaves so many
        rows is left as it is."""
        A, lookback = self.training_rows_, get_max_lookback(self.lookback_win)
        blocks = self._held_out_blocks(A.shape[0], lookback)
        if not blocks:
            return []
        masks = _left_out_rows(_as_rows(self.training_error_), lookback)
        features, targets = self._columns()
        # a forecaster fitted on fewer rows would learn noise rather than the usual behaviour
        fewest = max(_FEWEST_ROWS_PER_VALUE * (lookback * len(features) + 1), blocks[0][1] // 2)
        refits = []
        for position, (start, end) in enumerate(blocks):
            # rather without the windows that read a row of an extreme error, else (a long look-back
            # leaves too few) without the windows that forecast one
            for left_out in masks:
                kept = ~left_out
                kept[start:end] = False
                if sum(b - a for a, b in _fit_stretches(kept, lookback)) >= fewest:
                    break
            else:
                continue
            refits.append((position, (_held_out_errors, (self._forecaster(), A, start, end, lookback, targets, kept))))
        return refits

    def _finish_refits(self, refits, results):
        """Keep the errors of the training rows as scored rows: the first held-out errors, those of the
        refitted blocks replaced."""
        errors = np.array(self.training_error_, dtype=float, copy=True)
        typical = list(self.held_out_typical_errors_)
        blocks = self._held_out_blocks(self.training_rows_.shape[0], get_max_lookback(self.lookback_win))
        for (position, _), (block_errors, block_typical) in zip(refits, results):
            start, end = blocks[position]
            errors[start:end] = block_errors
            typical[position] = block_typical
        # published whole, the owed mark last: another thread scoring the training rows meanwhile either
        # makes the same refits itself or reads these
        self.held_out_typical_errors_ = typical
        self.__dict__["scored_training_error_"] = errors
        self._refits_owed = False

    @staticmethod
    def _held_out_blocks(n_rows, lookback):
        """(start, end) of the contiguous blocks whose rows are forecast by a model fitted without
        them; none when the series is too short for them."""
        block = n_rows // _OUT_OF_FOLD_BLOCKS
        if block < 2 * (lookback + 1):
            return []
        return [(b * block, n_rows if b == _OUT_OF_FOLD_BLOCKS - 1 else (b + 1) * block)
                for b in range(_OUT_OF_FOLD_BLOCKS)]

    def _out_of_fold_errors(self, A, lookback, held_out_errors):
        """Training errors, each block of rows forecast by a model fitted without that block.

        In-sample errors of a flexible regressor (a tree fits its training rows exactly) would say
        nothing about the errors to expect on new rows, and thresholds taken from them would flag
        every new row. Series too short for the blocks fall back to the in-sample errors.
        """
        if not held_out_errors:
            return self._residuals(A)
        _, targets = self._columns()
        errors = np.full((A.shape[0], len(targets)), np.nan)
        for (start, end), segment_errors in zip(self._held_out_blocks(A.shape[0], lookback), held_out_errors):
            errors[start:end] = segment_errors
        return errors

    def _check_X(self, X, reset=False):
        """X as a 2-D float array; unless fitting anew (``reset``), with the fitted column count."""
        A = np.asarray(X, dtype=float)
        if A.ndim != 2:
            raise ValueError(f"X must be a 2-D array of rows by columns. Got an array of shape {A.shape} instead.")
        if not reset and hasattr(self, "n_features_in_") and A.shape[1] != self.n_features_in_:
            raise ValueError(f"X has {A.shape[1]} columns, but this detector was fitted on {self.n_features_in_} columns.")
        return A

    def _residuals(self, A, typical=None, standing_in=None):
        """Absolute one-step forecast errors of the target columns (see ``_forecast_errors``); NaN where
        no window ends."""
        _, targets = self._columns()
        lookback = get_max_lookback(self.lookback_win)
        if A.shape[0] <= lookback:
            return np.full((A.shape[0], len(targets)), np.nan)
        return _forecast_errors(self.forecaster_, A, targets, lookback, typical, standing_in)

    def _stands_in(self, X, prediction_type):
        """Whether the rows scored can be forecast again (``_errors_standing_in``): not by a detector
        whose errors are no forecaster's, nor by one fitted and stored before its training rows and the
        typical errors of its held-out blocks were kept."""
        members = getattr(self, "estimators_", None)
        if members is not None:
            return all(isinstance(member, PredAD) and member._stands_in(X, prediction_type) for member in members)
        if type(self).prediction_error is not PredAD.prediction_error:
            return False
        if X is None or rs.normalize_prediction_type(prediction_type) == "training":
            return hasattr(self, "training_rows_") and hasattr(self, "held_out_typical_errors_")
        return True

    def _errors_standing_in(self, X, standing_in):
        """The errors of the rows of X (``prediction_error``; X None: the training rows as scored rows,
        ``_scored_training_error``), the rows of the mask ``standing_in`` read by the later forecasts
        as their forecasts; an ensemble's: its members' combined. The held-out forecasters fitted again for them (an
        ensemble's: of all its members) run on the pool of the active joblib configuration."""
        tasks, groups, finish = self._plan_standing_in(X, standing_in)
        return finish(_run_tasks(tasks, _alternating(groups)))

    def _plan_standing_in(self, X, standing_in):
        """(tasks, their group sizes, finish) of ``_errors_standing_in``: the independent refits of the
        held-out forecasters, a group per detector, and the function that makes the errors of the
        list of their results (which it empties as it reads them, so that the results of one detector
        go once its errors are made)."""
        members = getattr(self, "estimators_", None)
        if members is not None:
            plans = [member._plan_standing_in(X, standing_in) for member in members]

            def combine(results):
                errors, first = [], 0
                for tasks, _, finish in plans:
                    mine = results[first:first + len(tasks)]
                    results[first:first + len(tasks)] = [None] * len(tasks)
                    errors.append(finish(mine))
                    first += len(tasks)
                return self._aggregate_residuals(errors, distance_metric=self.distance_metric)

            return [task for tasks, _, _ in plans for task in tasks], [sum(groups) for _, groups, _ in plans], combine
        if X is not None:
            def at_new_rows(_):
                history = self.lookback_rows_
                ahead = np.zeros(history.shape[0], dtype=bool)
                near = self._residuals(np.vstack([history, self._check_X(X)]), _typical_errors(self.training_error_),
                                       np.concatenate([ahead, standing_in]))
                return near[history.shape[0]:]
            return [], [], at_new_rows
        A, lookback = self.training_rows_, get_max_lookback(self.lookback_win)
        blocks = self._held_out_blocks(A.shape[0], lookback)
        if not blocks:
            return [], [], lambda _: self._residuals(A, standing_in=standing_in)
        _settle_refits([self])  # the typical errors of the refitted blocks
        # a held-out forecaster is fitted again, as the fit made it, for the blocks whose forecasts read
        # a labelled row (keeping them all from the fit would hold several models per detector); the
        # forecasts of the other blocks read what they read then
        _, targets = self._columns()
        refits = dict(self._plan_refits())
        positions, tasks = [], []
        for position, (start, end) in enumerate(blocks):
            if not standing_in[_block_context(start, lookback):end].any():
                continue
            _, args = refits.get(position, (None, (self._forecaster(), A, start, end, lookback, targets, None)))
            positions.append(position)
            tasks.append((_held_out_errors_near, (*args, self.held_out_typical_errors_[position], standing_in)))

        def in_blocks(results):
            errors = np.array(self._scored_training_error(), dtype=float, copy=True)
            for position, near in zip(positions, results):
                start, end = blocks[position]
                errors[start:end] = near
            return errors

        return tasks, [len(tasks)], in_blocks

    def prediction_error(self, X, append_training_error=False):
        """Absolute one-step forecast errors of the rows of ``X``, shape (rows, targets).

        With stored look-back history the first rows are forecast from the last training rows, so
        every row has a residual; otherwise the first look-back rows are NaN. With
        ``append_training_error`` the training residuals come first.
        """
        check_is_fitted(self, ["forecaster_", "lookback_rows_"])
        A = self._check_X(X)
        history = self.lookback_rows_
        # new rows are measured against the errors of the training rows: a few rows alone say little
        errors = self._residuals(np.vstack([history, A]), _typical_errors(self.training_error_))[history.shape[0]:]
        if append_training_error:
            errors = np.vstack([_as_rows(self.training_error_), errors])
        return errors

    def _scored_training_error(self):
        """Errors of the training rows when they are the scored rows (and the references of their
        thresholds): held out where the series is long enough, by forecasters fitted without the
        rows of extreme errors (made here the first time when ``fit`` left them owed). ``training_error_``
        stays the reference of new rows: a forecaster of new rows has seen those rows too."""
        if _owing_refits(self):
            _settle_refits([self])
        # kept under the attribute's own name, as detectors stored by earlier versions hold it; one
        # fitted and stored before these errors were kept scores as it did then
        return self.__dict__.get("scored_training_error_", self.training_error_)

    @property
    def scored_training_error_(self):
        """Errors of the training rows as scored rows (see ``_scored_training_error``)."""
        return self._scored_training_error()

    # ------------------------------------------------------------------ scoring
    @contextlib.contextmanager
    def sharing_errors(self):
        """Within the block, scoring calls on rows equal to earlier ones reuse their errors and scores.

        ``predict`` and ``anomaly_score`` of the same rows each need the rows' errors, read twice for
        the window-scored labels, the costly part of scoring. Inside the block the errors and scores
        of each distinct X are computed once; an X is reused only when its values match bit for bit,
        the scoring settings are the same and the detector has not been fitted again since, so a
        changed array, setting or refit is computed afresh. Outside the block nothing is kept. A block
        shares with the calls of its own thread only: blocks opened on several threads at once each
        keep their own.
        """
        blocks = _SHARING.get()
        if id(self) in blocks:  # an enclosing block of this thread already shares
            yield self
            return
        token = _SHARING.set({**blocks, id(self): (self, [], [])})
        try:
            # an ensemble's members share theirs too: labelling reads each member's errors of X
            with contextlib.ExitStack() as members:
                for member in getattr(self, "estimators_", None) or []:
                    if hasattr(member, "sharing_errors"):
                        members.enter_context(member.sharing_errors())
                yield self
        finally:
            _SHARING.reset(token)

    def _shared(self, part):
        """The list of shared errors (``part`` 1) or scores (2) of this thread's open ``sharing_errors``
        block of this detector; None outside such a block."""
        block = _SHARING.get().get(id(self))
        return None if block is None else block[part]

    def _scored_errors(self, X, append_training_error=False):
        """``prediction_error`` of X, reused inside ``sharing_errors``."""
        def compute():
            return self.prediction_error(X, append_training_error=True) if append_training_error \
                else self.prediction_error(X)

        shared = self._shared(1)
        rows = np.asarray(X) if shared is not None else None
        if rows is None or rows.dtype.kind not in "biuf":
            return compute()
        # this class's errors with the training errors first hold the errors of X as they are after them
        # (labelling a member of an ensemble reads those of the rows its scoring read with them)
        after = _as_rows(self.training_error_).shape[0] \
            if type(self).prediction_error is PredAD.prediction_error and not append_training_error else None
        for fitted, appended, seen, errors in shared:
            if fitted is self.training_error_ and _same_values(seen, rows):
                if appended == append_training_error:
                    return errors.copy()
                if appended and after is not None:
                    return errors[after:].copy()
        errors = compute()
        # the fitted residuals are held, so a refit (which replaces them) cannot match by identity
        shared.append((self.training_error_, append_training_error, rows.copy(), np.array(errors, copy=True)))
        return errors

    def set_anomaly_scoring_params(self, scoring_method=None, scoring_threshold=None, observation_window=None):
        """Replace the given scoring settings (None keeps a setting); returns the detector."""
        if scoring_method is not None:
            rs.normalize_scoring_method(scoring_method)
            self.scoring_method = scoring_method
        if scoring_threshold is not None:
            self.scoring_threshold = scoring_threshold
        if observation_window is not None:
            self.observation_window = observation_window
        return self

    def _scores_and_thresholds(self, X, prediction_type):
        """(scores, thresholds, the training scores they come from) of the scored rows.

        The errors are read twice (but for the methods of ``_READ_ONCE``). The values of a spike or a
        fault spoil the forecasts of the rows whose look-back holds them, so the rows after it score as
        if it went on. The second reading forecasts the rows again with the values the first one
        labels (in any column) read as their forecasts where they are far from them
        (``_errors_standing_in``, ``_forecast_errors``), and its scores, against the thresholds of the
        first, are the ones reported: a spike's or a fault's rows keep their errors, the rows after it
        read usual values."""
        shared = self._shared(2)
        rows = None if X is None else np.asarray(X)
        if shared is None or (rows is not None and rows.dtype.kind not in "biuf"):
            return self._scores_of(X, prediction_type)
        settings = (rs.normalize_prediction_type(prediction_type), rs.normalize_scoring_method(self.scoring_method),
                    self.scoring_threshold, self.observation_window)
        for fitted, seen_settings, seen, result in shared:
            if fitted is self.training_error_ and seen_settings == settings \
                    and (seen is None if rows is None else seen is not None and _same_values(seen, rows)):
                return tuple(np.array(part, copy=True) for part in result)
        result = self._scores_of(X, prediction_type)
        # the fitted residuals are held, so a refit (which replaces them) cannot match by identity
        shared.append((self.training_error_, settings, None if rows is None else rows.copy(),
                       tuple(np.array(part, copy=True) for part in result)))
        return result

    def _scores_of(self, X, prediction_type):
        """``_scores_and_thresholds`` computed afresh."""
        first = self._read_scores(X, prediction_type)
        if rs.normalize_scoring_method(self.scoring_method) in _READ_ONCE or not self._stands_in(X, prediction_type):
            return first
        scores, thresholds, _ = first
        with np.errstate(invalid="ignore"):
            labelled = (scores > thresholds).any(axis=1)
        if not labelled.any():
            return first
        return self._read_scores(X, prediction_type, standing_in=labelled)

    def _read_scores(self, X, prediction_type, standing_in=None):
        """``_scores_and_thresholds`` of the errors read once; with ``standing_in`` (a mask of the
        scored rows) the errors read with those rows as their forecasts, against the thresholds of
        the first reading."""
        check_is_fitted(self, "training_error_")
        method = rs.normalize_scoring_method(self.scoring_method)
        kind = rs.normalize_prediction_type(prediction_type)
        rs.check_scoring_settings(self.observation_window, self.scoring_threshold)
        window = int(self.observation_window)

        def errors_of(rows, append_training_error=False):
            if standing_in is None:
                return _as_rows(self._scored_training_error() if rows is None
                                else self._scored_errors(rows, append_training_error))
            count = _as_rows(self.training_error_).shape[0] if rows is None else self._check_X(rows).shape[0]
            errors = _as_rows(self._errors_standing_in(rows, _ending_with(standing_in, count)))
            return np.vstack([_as_rows(self.training_error_), errors]) if append_training_error else errors

        train = _drop_leading_gaps(_as_rows(self.training_error_))
        training_rows = kind == "training" or (kind == "batch" and X is None)
        if training_rows:
            train = _drop_leading_gaps(_as_rows(self._scored_training_error()))
            scored = train if standing_in is None else _drop_leading_gaps(errors_of(None))
        elif X is None:
            raise ValueError(f"prediction_type {prediction_type!r} scores the rows of X, but X is None. "
                             "Pass X, or use prediction_type='batch' to score the training rows.")
        elif kind == "batch" or (kind == "sliding" and method != "Contextual-Anomaly"):
            scored = _drop_leading_gaps(errors_of(X))
        else:
            combined = errors_of(X, append_training_error=True)
            n_new = combined.shape[0] - _as_rows(self.training_error_).shape[0]
            scored = _drop_leading_gaps(combined)
            if method in rs.WINDOW_LABELLED:
                scores, thresholds, reference = self._window_scores(scored, train, method, window)
                start = max(scores.shape[0] - n_new, 0)
                return scores[start:], thresholds[start:], reference
            scores = rs.residual_scores(scored, _scale_reference(train, method), method, window)
            # the contextual method reports the training rows together with the new ones; the other
            # methods only use them as the context of the windows
            if method != "Contextual-Anomaly":
                scores = scores[max(scores.shape[0] - n_new, 0):]
            return (scores, *self._thresholds(train, method, window, scores.shape))
        if method in rs.WINDOW_LABELLED:
            return self._window_scores(scored, train, method, window)
        scores = rs.residual_scores(scored, _scale_reference(train, method), method, window)
        return (scores, *self._thresholds(train, method, window, scores.shape, training_rows))

    def _window_scores(self, scored, train, method, window):
        """``residual_scoring.window_scores`` of the scored errors against the training errors."""
        return rs.window_scores(scored, train, window, self.scoring_threshold,
                                unit_reference=_scale_reference(train, method), reach=self._error_reach(),
                                spread=self._SPREAD_LABELS, extreme=_EXTREME_ERRORS)

    def _thresholds(self, train, method, window, shape, scored=False):
        """(thresholds of the scored rows, the training scores they come from); ``scored`` when the
        training rows are the scored rows."""
        reference = rs.residual_scores(train, _scale_reference(train, method), method, window)
        threshold = rs.score_thresholds(reference, self.scoring_threshold)
        return np.broadcast_to(threshold, shape).copy(), reference

    # A label of the window test extends over the rows beside it (``residual_scoring.window_scores``):
    # one row's forecast error inside a fault is noisy, and the label would have holes without it.
    _SPREAD_LABELS = True

    def _error_reach(self):
        """Rows whose errors one unusual value raises: its own, since on the second reading the
        forecasts after a labelled value far from its forecast read that forecast in its place
        (``_forecast_errors``); an ensemble's members: the most."""
        members = getattr(self, "estimators_", None)
        if members is not None:
            return max([member._error_reach() if hasattr(member, "_error_reach") else 1 for member in members],
                       default=1)
        return 1

    def predict(self, X=None, prediction_type="batch"):
        """Labels of the scored rows: -1 for an anomaly, 1 for a normal row: where the score
        (``anomaly_score``) lies above its threshold."""
        scores, thresholds, _ = self._scores_and_thresholds(X, prediction_type)
        # float labels, like the scores, so that records holding them serialise to JSON as they are
        with np.errstate(invalid="ignore"):
            return np.where(scores > thresholds, -1.0, 1.0)

    def anomaly_score(self, X=None, prediction_type="batch", return_threshold=False):
        """Scores of the scored rows, and their thresholds when ``return_threshold`` is true."""
        scores, thresholds, _ = self._scores_and_thresholds(X, prediction_type)
        return (scores, thresholds) if return_threshold else scores
