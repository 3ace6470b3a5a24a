"""Detection pipelines that score windows of a series with an unsupervised model.

A ``DetectionPipeline`` is a list of steps: a ``WindowFlattener`` that turns the rows of the series
into one flattened window per row (the ``lookback_win`` rows ending at that row, of the selected
feature columns), optional further transformers, and a final model that rates each window. The
model rates each window (larger is more anomalous), and the rating is calibrated into the error of
the row that ends the window (in a ``WindowPipeline``, into the errors of the rows it holds). Errors
are turned into anomaly scores, thresholds and labels exactly as the prediction-based detector
``PredAD`` turns its forecast residuals into them (it is the base class), so every scoring method and
prediction type of the package works here too.

Calibration. Raw ratings of different models live on different scales (an isolation forest's are
bounded and barely spread, a reconstruction error is skewed and grows without bound), and a model
rates the windows it was fitted on better than new ones, by how much depends on the model. So a
rating becomes an error in two steps, each the surprisal (minus the log tail probability) of a value
among reference values (``calibrated_errors``):

1. the rating's surprisal among the fitted model's ratings of its own training windows;
2. that surprisal's surprisal among the surprisals of held-out windows: like ``PredAD`` with its
   residuals, each third of the training windows is rated by a model fitted on the other two (less
   the windows that share rows with the held-out third), and each held-out rating is taken as a
   surprisal among that model's ratings of its own training windows.

Step 2 measures how much more surprising new windows are to a model than the ones it saw, on the
model's own terms, so neither a model's optimism about its training windows nor the weaker fit of
the smaller held-out models shifts the errors. Usual windows get errors distributed like a unit
exponential whatever the model, so a ``scoring_threshold`` means the same tail probability for every
model; the training errors are those of the held-out windows. Series too short for three blocks of
``MIN_BLOCK_WINDOWS`` windows skip step 2's held-out fits and use the fitted model's own ratings.
Values that differ only by rounding (``ROUNDING``) are one tie, among the references and between a
rating and a reference: the last digits a machine's log leaves on tied errors decide nothing.

Windows are the largest arrays of a fit (rows x look-back x columns). A model that reads them a block at
a time (``NMT_anomaly``, marked ``reads_windows_lazily``) is given ``SeriesWindows``, which hold only the
rows, and its full fit and held-out fits, which are independent, run on the pool of the active joblib
configuration (each worker is sent the rows); other models get the window matrix and fit one after
another here. The numbers are the same either way.

Scoring the training rows themselves ("training", or "batch" without new rows) asks another
question: which windows stand out from the series they belong to. Those errors are the fitted
model's ratings of its own training windows, each a surprisal among the same ratings less their
extreme tail (``bulk_reference``). The anomalies of the training rows are thus judged against the
usual windows only: they do not cap each other's errors (as they would among held-out ratings, where
each block is judged by a model and references that saw the anomalies of the other blocks), and an
error keeps growing with how far a rating lies beyond the bulk. Within the bulk those errors are
ranks, the same whatever the series: a threshold of "IID" scores taken from them would label the same
share of rows on every series. A ``RowPipeline``, whose row errors are those of single ratings, sets
that threshold on the ratings themselves, robust to the anomalies among them
(``residual_scoring.scored_thresholds``), and carries it over to the scores.
"""

from vornik_ts_libs._lazy import import_serially

import_serially("numpy", "sklearn.base", "sklearn.ensemble")

import numbers

import numpy as np
from sklearn.base import BaseEstimator, TransformerMixin, clone
from sklearn.ensemble import IsolationForest

from vornik_ts_libs.deps.zirv.anomaly_detection import residual_scoring as rs
from vornik_ts_libs.deps.zirv.anomaly_detection.residual_scoring import magnitude_unit
from vornik_ts_libs.deps.zirv.time_series.pipeline import PredAD
from vornik_ts_libs.deps.zirv.time_series.pipeline.pred_ad import _run_tasks
from vornik_ts_libs.utils._positions import check_positions

__all__ = ["WindowFlattener", "DetectionPipeline", "WindowPipeline", "RowPipeline", "window_length", "model_errors",
           "tail_reference", "bulk_reference", "calibrated_errors", "rows_held", "SeriesWindows",
           "ReconstructionPipeline", "row_means", "far_worse_rows", "unknown_estimator"]

# Contiguous blocks of the training windows, each rated by a model fitted on the others.
OUT_OF_BLOCK = 3
# Fewest windows per block for held-out ratings; shorter series are calibrated in-sample.
MIN_BLOCK_WINDOWS = 20
# Share of the largest reference values the exponential tail is fitted to.
TAIL_SHARE = 0.1
# Share of the largest values whose median excess sets the scale of the extreme tail's fence: the
# extreme values may make up to half of it without widening the fence.
FENCE_SHARE = 0.3
# Scales of that tail past the largest of its values to expect at which a value belongs to the extreme
# tail: exp(-FAR_TAIL), about 0.7 %, is the chance that a clean exponential tail loses a value to it.
FAR_TAIL = 5.0
# How many times a row's usual reconstruction error must exceed those of another row and of the usual
# row of a window that holds both before the other row's error in that window is taken for its doing.
FAR_WORSE = 20.0
# Relative difference within which two calibration values are one: values that differ only by rounding
# (the last digits of a log, or of a sum taken in another order) are read as the tie they stand for,
# so that no machine's last digit decides on which side of a tie a value falls.
ROUNDING = 1e-9


def unknown_estimator(family, given, choices, enumeration):
    """The error of a detector factory given an ``anomaly_estimator`` it does not offer."""
    return ValueError(f"The 'anomaly_estimator' argument of a {family} pipeline must be one of {sorted(choices)} "
                      f"(the values of {enumeration}). Got {given!r} instead.")


def window_length(lookback_win):
    """Rows per window: the look-back (at least 1; None, 0 and NaN mean single rows)."""
    if lookback_win is None:
        return 1
    if isinstance(lookback_win, (list, tuple)):
        lookback_win = max(lookback_win) if lookback_win else 1
    if isinstance(lookback_win, bool) or not isinstance(lookback_win, numbers.Real):
        raise ValueError(f"lookback_win must be a whole number of rows. Got {lookback_win!r} instead.")
    if np.isnan(lookback_win):
        return 1
    if lookback_win != int(lookback_win) or lookback_win < 0:
        raise ValueError(f"lookback_win must be a whole number of rows. Got {lookback_win!r} instead.")
    return max(int(lookback_win), 1)


class WindowFlattener(TransformerMixin, BaseEstimator):
    """One row per window: the ``lookback_win`` rows ending at each row, feature columns flattened.

    The first ``lookback_win - 1`` rows end no complete window; ``transform`` returns the windows of
    the rows from ``lookback_win - 1`` on. ``feature_columns`` selects columns by position (None: all).

    ``fit`` takes note of data whose values all lie below 1: ``transform`` divides it by a power of
    two near its magnitude (``data_unit_``), so that the models' absolute tolerances (a tree's least
    split width, a distance's floor) meet the data in units near 1 whatever unit it was recorded in.
    One factor for all columns keeps their relative weights (distances stay in proportion), dividing
    by a power of two is exact, and data reaching 1 is left as it is.
    """

    def __init__(self, feature_columns=None, lookback_win=1):
        self.feature_columns = feature_columns
        self.lookback_win = lookback_win

    def fit(self, X, y=None):
        # below 1 only: data reaching 1 is passed on as it is
        self.data_unit_ = min(1.0, magnitude_unit(self.select(X)))
        return self

    def select(self, X):
        A = np.asarray(X, dtype=float)
        if A.ndim != 2:
            raise ValueError(f"X must be a 2-D array of rows by columns. Got an array of shape {A.shape} instead.")
        if self.feature_columns is None:
            return A
        columns = list(self.feature_columns)
        check_positions(columns, A.shape[1])
        return A[:, columns]

    def transform(self, X):
        return self.windows(X)

    def windows(self, X, dtype=float, lazy=False):
        """``transform(X)`` with the values in ``dtype``: a model that computes in float32 gets its windows
        in float32 at once, not as a float64 matrix it converts (they hold the same values). With
        ``lazy`` they come as ``SeriesWindows``, built from the rows when read."""
        A = self.select(X)
        unit = getattr(self, "data_unit_", 1.0)
        if unit != 1.0:
            A = A / unit
        width = window_length(self.lookback_win)
        if lazy:
            return SeriesWindows(np.ascontiguousarray(A, dtype=dtype), width)
        if A.shape[0] < width:
            return np.empty((0, width * A.shape[1]), dtype=dtype)
        if A.dtype != dtype:
            A = A.astype(dtype)
        windows = np.lib.stride_tricks.sliding_window_view(A, width, axis=0)  # (n - w + 1, cols, w)
        return np.ascontiguousarray(windows.transpose(0, 2, 1).reshape(windows.shape[0], -1))


class SeriesWindows:
    """The flattened windows of a series, built from its rows when read: window ``i`` is the rows
    ``starts[i]`` to ``starts[i] + width - 1`` laid end to end, as a row of ``WindowFlattener.transform``.

    A model that reads its windows a block at a time (``NMT_anomaly``) takes them so: the rows are
    all that is held (and all that a worker is sent), not a matrix ``width`` times their size.
    Slicing gives the windows of a range of positions; ``take`` a new array of the windows at the
    given positions; ``column_moments`` the columns' means and standard deviations, bit for bit as
    numpy gives them on the whole matrix (a column of one lag is a run of one column of the rows,
    reduced in the same order).
    """

    def __init__(self, rows, width, starts=None):
        self.rows = np.ascontiguousarray(rows)
        self.width = width
        self.starts = np.arange(max(rows.shape[0] - width + 1, 0)) if starts is None else starts
        self.dtype = rows.dtype

    @property
    def shape(self):
        return (self.starts.shape[0], self.width * self.rows.shape[1])

    def __len__(self):
        return self.starts.shape[0]

    def __getitem__(self, index):
        if not isinstance(index, slice):
            raise TypeError(f"SeriesWindows are sliced by a range of positions. Got {index!r} instead.")
        return SeriesWindows(self.rows, self.width, self.starts[index])

    def without(self, start, end):
        """The windows less those at positions start..end-1."""
        return SeriesWindows(self.rows, self.width, np.concatenate([self.starts[:start], self.starts[end:]]))

    def take(self, index):
        # a window is a run of the C-ordered rows: one copy of each run, straight into its row. (The
        # view is made here, never kept: pickled for a worker, it would go as the whole matrix.)
        rows, width = self.rows, self.width
        view = np.lib.stride_tricks.as_strided(
            rows.reshape(-1), shape=(max(rows.shape[0] - width + 1, 0), width * rows.shape[1]),
            strides=(rows.strides[0], rows.itemsize), writeable=False)
        return view[self.starts[index]]

    def column_moments(self):
        means, spreads = [], []
        for lag in range(self.width):
            column = self.rows[self.starts + lag]
            means.append(column.mean(axis=0))
            spreads.append(column.std(axis=0))
        if not means:
            return np.empty(0), np.empty(0)
        return np.concatenate(means), np.concatenate(spreads)

    def __array__(self, dtype=None, copy=None):
        # numpy passes copy=False where the caller asked for no copy: the matrix exists only as a copy
        if copy is False:
            raise ValueError("SeriesWindows have no window matrix to share: each window is copied into it when it is "
                             "made, so they cannot be read as an array without a copy. Use copy=None or copy=True.")
        whole = self.take(slice(None))
        return whole if dtype is None else whole.astype(dtype, copy=False)


def model_errors(model, windows):
    """Abnormality of each window by the model: larger is more anomalous."""
    if hasattr(model, "anomaly_score"):
        return np.asarray(model.anomaly_score(windows), dtype=float).reshape(-1)
    if hasattr(model, "mahalanobis"):
        return np.sqrt(np.asarray(model.mahalanobis(windows), dtype=float))
    if hasattr(model, "score_samples"):
        return -np.asarray(model.score_samples(windows), dtype=float)
    return -np.asarray(model.decision_function(windows), dtype=float)


def _rounding(values):
    """How far values may lie from ``values`` and still be read as them (``ROUNDING``)."""
    return ROUNDING * np.fmax(np.abs(values), np.finfo(float).tiny)


def _tied(values):
    """Sorted finite ``values`` with each run of values within ``ROUNDING`` of the one before it set to
    the run's first value."""
    values = np.sort(np.asarray(values, dtype=float).reshape(-1))
    values = values[np.isfinite(values)]
    if values.size > 1:
        apart = np.diff(values) > _rounding(values[1:])
        first = np.concatenate([[0], np.flatnonzero(apart) + 1])
        values = np.repeat(values[first], np.diff(np.concatenate([first, [values.size]])))
    return values


def tail_reference(ratings):
    """(sorted finite reference values, scale of their exponential tail) for ``calibrated_errors``.

    The scale is the mean excess of the largest ``TAIL_SHARE`` of the values over the value below them.
    Values within rounding of each other are one tie (``ROUNDING``).
    """
    reference = _tied(ratings)
    if reference.size == 0:
        raise ValueError("The model gave no finite rating to the training windows; it cannot be calibrated.")
    k = max(int(np.ceil(TAIL_SHARE * reference.size)), 1)
    top = reference[reference.size - k:]
    base = reference[reference.size - k - 1] if reference.size > k else reference[0]
    scale = float(np.mean(top - base))
    if not scale > 0:
        # tied largest values: anything higher lies beyond everything seen
        spread = float(np.std(reference))
        scale = spread if spread > 0 else max(abs(float(reference[-1])), 1.0) * 1e-9
    return reference, scale


def bulk_reference(ratings):
    """``tail_reference`` of the values less their extreme tail.

    The largest ``FENCE_SHARE`` of the values is taken for an exponential tail above the value below
    them, its scale from their median excess (so that the extreme values themselves, while fewer
    than half of that share, do not widen it). Values more than ``FAR_TAIL`` scales past the largest
    of such a tail to expect make the extreme tail and are left out.
    """
    values = _tied(ratings)
    k = max(int(np.ceil(FENCE_SHARE * values.size)), 1)
    if values.size > k:
        base = values[values.size - k - 1]
        scale = float(np.median(values[values.size - k:] - base)) / np.log(2.0)
        if scale > 0:
            values = values[values <= base + scale * (np.log(k) + FAR_TAIL)]
    return tail_reference(values)


def calibrated_errors(ratings, reference, scale):
    """Surprisal of ``ratings`` among the sorted ``reference``: minus the log of their tail probability.

    With n references r_1 <= ... <= r_n the tail probability at r_i is (n - i + 0.5) / n, linear in
    between (the references themselves thus get errors distributed like a unit exponential); above
    r_n it decays as exp(-(rating - r_n) / scale), so the error grows linearly there. NaN ratings
    stay NaN. A rating within rounding of a reference value (``ROUNDING``) is read as that value: at a
    tie of references the tail probability steps by the tie's share, and rounding must not decide
    which side of the step a rating takes.
    """
    ratings = np.array(ratings, dtype=float)
    n = reference.size
    if n:
        nearest = np.clip(np.searchsorted(reference, ratings), 1, n) - 1
        for at in (nearest, np.minimum(nearest + 1, n - 1)):
            with np.errstate(invalid="ignore"):
                close = np.abs(ratings - reference[at]) <= _rounding(reference[at])
            ratings[close] = reference[at][close]
    survival = (n - np.arange(1, n + 1) + 0.5) / n
    with np.errstate(invalid="ignore"):
        errors = -np.log(np.interp(ratings, reference, survival))
        beyond = ratings > reference[-1]
    errors = np.where(beyond, -np.log(survival[-1]) + (ratings - reference[-1]) / scale, errors)
    return np.where(np.isnan(ratings), np.nan, errors)


# Models that convert what they read to float32 (tree ensembles): their windows are built in float32.
FLOAT32_MODELS = (IsolationForest,)


def window_dtype(steps):
    """float32 when the model right after the window step reads its input in float32 (the trees of an
    isolation forest), else float64."""
    reads_float32 = len(steps) == 2 and isinstance(steps[0][1], WindowFlattener) and type(steps[-1][1]) in FLOAT32_MODELS
    return np.float32 if reads_float32 else np.float64


def _rate(fitted, windows):
    """Ratings of ``windows`` by fitted steps that follow the window step (transformers, then the model)."""
    for _, step in fitted[:-1]:
        windows = step.transform(windows)
    return model_errors(fitted[-1][1], windows)


def reads_windows_lazily(steps):
    """Whether the model right after the window step reads ``SeriesWindows`` (a block at a time)."""
    return len(steps) == 2 and isinstance(steps[0][1], WindowFlattener) and \
        bool(getattr(type(steps[-1][1]), "reads_windows_lazily", False))


def _fit_after_window(steps, windows, n_channels):
    """Clones of the steps after the window step, fitted on the (flattened) ``windows``."""
    fitted = []
    for name, step in steps[1:-1]:
        step = clone(step)
        windows = step.fit_transform(windows)
        fitted.append((name, step))
    name, model = steps[-1]
    model = clone(model)
    if len(steps) == 2 and "n_channels" in model.get_params():
        # a model reading the windows row by row needs the window step's column count
        model.set_params(n_channels=n_channels)
    fitted.append((name, model.fit(windows)))
    return fitted


def _fit_and_rate(steps, windows, n_channels):
    """(steps fitted on all ``windows``, their ratings of them)."""
    fitted = _fit_after_window(steps, windows, n_channels)
    return fitted, _rate(fitted, windows)


def _without(windows, start, end):
    """The windows less those at positions start..end-1."""
    if isinstance(windows, SeriesWindows):
        return windows.without(start, end)
    before, after = windows[:start], windows[end:]
    return before if not after.shape[0] else after if not before.shape[0] else np.vstack([before, after])


def _held_out_block(steps, windows, start, end, gap, n_channels):
    """Surprisals of windows start..end-1 to steps fitted on the windows that share no row with them."""
    rest = _without(windows, max(start - gap, 0), min(end + gap, windows.shape[0]))
    held_out = _fit_after_window(steps, rest, n_channels)
    own = tail_reference(_rate(held_out, rest))
    del rest
    return calibrated_errors(_rate(held_out, windows[start:end]), *own)


def rows_held(window_errors, width):
    """(errors, counts): per row that ends a window, the error of the windows that hold it, and how many
    windows hold it.

    ``window_errors[k]`` is the error of the ``width`` rows k..k+width-1 (the windows of a series one row
    apart); the rows that end them are rows width-1 on. A row is held by the window ending at it and
    by those ending at the width-1 rows after it (fewer at the end of the series). Its error is the
    mean of theirs, but no more than the error of the window it ends: that window holds every row up
    to this one, so when it is usual, this row has caused nothing unusual (the rows before a fault
    take none of its errors, though later windows hold both). NaN errors are left out of the means;
    a row whose own window's error is NaN stays NaN.
    """
    errors = np.asarray(window_errors, dtype=float)
    valid = ~np.isnan(errors)
    first = np.arange(errors.shape[0])  # the row ending window k is held by windows k..k+width-1
    last = np.minimum(first + width, errors.shape[0])
    sums = np.concatenate([[0.0], np.cumsum(np.where(valid, errors, 0.0))])
    counts = np.concatenate([[0], np.cumsum(valid)])
    with np.errstate(invalid="ignore", divide="ignore"):
        means = (sums[last] - sums[first]) / (counts[last] - counts[first])
    return np.minimum(means, errors), last - first


class DetectionPipeline(PredAD):
    """Window steps and an unsupervised model whose calibrated window ratings are scored like residuals.

    Parameters
    ----------
    steps : list of (str, object)
        A ``WindowFlattener``, optional transformers, then the model. Cloned when fitting.
    lookback_win : int, default 1
        Rows per window; also given to the first step when fitting.
    feature_columns : list of int, default None
        Columns the windows are made of (None: all columns); also given to the first step.
    observation_window, scoring_method, scoring_threshold :
        Scoring settings, as for ``PredAD``.
    store_lookback_history : bool, default True
        Keep the last training rows so that the first new rows end complete windows.

    Attributes
    ----------
    fitted_steps_ : list of (str, object)
        The steps fitted on all training windows.
    calibration_ : pair of (reference, tail scale)
        The references of the two calibration steps (see the module notes).
    training_error_ : ndarray of shape (rows, 1)
        Calibrated errors of the held-out training windows; NaN for rows that end no window.
    in_sample_error_ : ndarray of shape (rows, 1)
        Errors of the training windows among the fitted model's ratings of them less their extreme
        tail: the errors scored when the training rows are the scored rows (see the module notes).
    in_sample_ratings_ : ndarray of shape (windows,)
        The fitted model's ratings of its training windows, which ``in_sample_error_`` ranks (a
        ``RowPipeline`` sets the "IID" threshold of its training rows on them).
    """

    def __init__(self, steps, lookback_win=1, feature_columns=None, target_columns=None, time_column=None,
                 observation_window=10, scoring_method="Chi-Square", scoring_threshold=10,
                 store_lookback_history=True):
        self.steps = steps
        self.lookback_win = lookback_win
        self.feature_columns = feature_columns
        self.target_columns = target_columns
        self.time_column = time_column
        self.observation_window = observation_window
        self.scoring_method = scoring_method
        self.scoring_threshold = scoring_threshold
        self.store_lookback_history = store_lookback_history

    # A row's error is already a mean over the windows that hold it (``rows_held``, ``row_means``), so a
    # fault's rows are not noisy enough to leave holes in its label; spreading the label over the rows
    # beside it would only add the rows after an event whose windows still hold it, and the rows around
    # the part of every cycle the model always rates high.
    _SPREAD_LABELS = False

    def _width(self):
        return window_length(self.lookback_win)

    def _error_reach(self):
        return self._width()

    @property
    def named_steps(self):
        return dict(self.steps)

    def _window_rows(self, A):
        """Per-row errors of ``A``: NaN for the rows that end no complete window."""
        errors = np.full(A.shape[0], np.nan)
        windows = self.fitted_steps_[0][1].windows(A, window_dtype(self.fitted_steps_),
                                                   lazy=reads_windows_lazily(self.fitted_steps_))
        if windows.shape[0]:
            seen, unseen = self.calibration_
            surprisal = calibrated_errors(_rate(self.fitted_steps_[1:], windows), *seen)
            errors[A.shape[0] - windows.shape[0]:] = calibrated_errors(surprisal, *unseen)
        return errors.reshape(-1, 1)

    def _held_out_blocks(self, n):
        """(start, end) of the held-out blocks of ``n`` training windows; none when they would be too short."""
        block = n // OUT_OF_BLOCK
        if block < MIN_BLOCK_WINDOWS:
            return []
        return [(b * block, n if b == OUT_OF_BLOCK - 1 else (b + 1) * block) for b in range(OUT_OF_BLOCK)]

    def fit(self, X, y=None):
        """Fit the steps on the windows of ``X``, calibrate the model's ratings and keep the training
        errors. ``y`` is not used."""
        if len(self.steps) < 2:
            raise ValueError("A detection pipeline needs a window step and a model.")
        A = self._check_X(X, reset=True)
        fitted, ratings, held_out = self._fit_models(A, _fit_and_rate, _held_out_block)
        seen = tail_reference(ratings)
        surprisals = np.concatenate(held_out) if held_out else calibrated_errors(ratings, *seen)
        unseen = tail_reference(surprisals)
        self.calibration_ = (seen, unseen)
        errors = np.full(A.shape[0], np.nan)
        errors[A.shape[0] - surprisals.shape[0]:] = calibrated_errors(surprisals, *unseen)
        self.training_error_ = errors.reshape(-1, 1)
        errors = np.full(A.shape[0], np.nan)
        errors[A.shape[0] - ratings.shape[0]:] = calibrated_errors(ratings, *bulk_reference(ratings))
        self.in_sample_error_ = errors.reshape(-1, 1)
        self.in_sample_ratings_ = np.asarray(ratings, dtype=float)
        return self

    def _fit_models(self, A, fit_and_rate, held_out_block):
        """Fit the window step and the models on the training rows ``A``: (the steps after the window
        step fitted on all windows, their ratings of them, the held-out blocks' results, in order).
        ``fit_and_rate`` and ``held_out_block`` are ``_fit_and_rate`` and ``_held_out_block`` or
        functions taking the same arguments. Keeps the fitted steps and the rows new windows need."""
        width = self._width()
        if A.shape[0] < width + 1:
            raise ValueError(f"A detection pipeline with lookback_win={self.lookback_win!r} needs at least "
                             f"{width + 1} rows to fit. Got {A.shape[0]} instead.")
        first_name, first = self.steps[0]
        first = clone(first).set_params(lookback_win=width, feature_columns=self.feature_columns)
        lazy = reads_windows_lazily(self.steps)
        windows = first.fit(A).windows(A, window_dtype(self.steps), lazy=lazy)
        n_channels = first.select(A[:1]).shape[1]
        # the full fit and the held-out fits (see the module notes) are independent: a model that
        # reads its windows a block at a time has them run on the pool of the active joblib
        # configuration, each worker sent the rows only; the others run here one after another, as
        # each held-out fit copies the windows it reads
        blocks = self._held_out_blocks(windows.shape[0])
        gap = width - 1  # windows within a window's length of a held-out block share rows with it
        tasks = [(fit_and_rate, (self.steps, windows, n_channels))] + [
            (held_out_block, (self.steps, windows, start, end, gap, n_channels)) for start, end in blocks]
        results = _run_tasks(tasks) if lazy else [function(*args) for function, args in tasks]
        del windows
        fitted, ratings = results[0]
        self.fitted_steps_ = [(first_name, first)] + fitted
        self.n_features_in_ = A.shape[1]
        self.lookback_rows_ = A[A.shape[0] - (width - 1):].copy() if self.store_lookback_history and width > 1 \
            else A[:0].copy()
        return fitted, ratings, results[1:]

    def _scored_training_error(self):
        if hasattr(self, "in_sample_error_"):
            return self.in_sample_error_
        # a detector fitted and stored before it kept its in-sample errors scores as it did then
        return super()._scored_training_error()

    def prediction_error(self, X, append_training_error=False):
        """Per-row errors of the rows of ``X`` (after the stored training rows, when kept)."""
        A = self._check_X(X)
        history = self.lookback_rows_
        errors = self._window_rows(np.vstack([history, A]))[history.shape[0]:]
        if append_training_error:
            errors = np.vstack([self.training_error_, errors])
        return errors


class WindowPipeline(DetectionPipeline):
    """A detection pipeline whose rows take the errors of the windows that hold them (``rows_held``).

    A window that holds a fault rates high wherever in the window the fault lies, so the rating of
    the window that ends at a row says little about that row alone: a fault's first rows are rated
    by the windows that see all of it, and the rows after a fault are set free as fewer and fewer
    windows hold its last rows. The newest rows are held by fewer windows (those there are yet);
    rows that end no window stay NaN.

    A combination of windows that share rows is not distributed like the errors of single windows,
    less so the fewer they are, so each row's is calibrated once more (``calibrated_errors``) among
    those of the held-out training rows combining as many windows (``row_calibration_``: count ->
    reference); the training rows scored themselves, among their own less the extreme tail
    (``bulk_reference``). Usual rows thus keep errors distributed like a unit exponential.
    """

    def _references(self, errors, reference):
        """Count of windows -> ``reference`` of the combined errors of that many windows of ``errors``
        (the end-attributed errors of the fit, one row per window from row ``width - 1`` on)."""
        width = self._width()
        window_errors = errors[width - 1:, 0]
        references = {}
        for count in range(1, min(width, window_errors.shape[0]) + 1):
            combined, held = rows_held(window_errors, count)
            references[count] = reference(combined[held == count])
        return references

    def _held(self, errors, references):
        """The end-attributed ``errors`` as combined, calibrated row errors."""
        width = self._width()
        rows = np.full(errors.shape[0], np.nan)
        combined, held = rows_held(errors[width - 1:, 0], width)
        calibrated = rows[width - 1:]
        for count in np.unique(held):
            # a fit of fewer windows than a window's width has references up to its window count:
            # rows held by more windows take the largest
            reference = references[min(int(count), max(references))]
            calibrated[held == count] = calibrated_errors(combined[held == count], *reference)
        return rows.reshape(-1, 1)

    def fit(self, X, y=None):
        super().fit(X, y)
        self.row_calibration_ = self._references(self.training_error_, tail_reference)
        self.training_error_ = self._held(self.training_error_, self.row_calibration_)
        in_sample = self._references(self.in_sample_error_, bulk_reference)
        self.in_sample_error_ = self._held(self.in_sample_error_, in_sample)
        return self

    def _window_rows(self, A):
        return self._held(super()._window_rows(A), self.row_calibration_)


def _rate_positions(fitted, windows, n_channels):
    """(windows, rows per window) errors of each row of ``windows`` in its window, by the fitted model that
    follows the window step (``position_errors``)."""
    rows = windows.shape[1] // max(n_channels, 1)
    errors = fitted[-1][1].position_errors(windows, rows)
    return np.asarray(errors, dtype=float).reshape(windows.shape[0], rows)


def far_worse_rows(positions):
    """(windows, rows): whether the error of row j of window k is spoiled by a far worse row in that
    window, from the ``positions`` errors of a run of windows one row apart (``positions[k, j]``).

    The narrow code rebuilds a window that holds a spike badly as a whole, so there the other rows'
    errors are partly the spike's doing. A row counts as far worse when its usual error (the median of
    its errors over the windows of the run that hold it) is ``FAR_WORSE`` times both that of row j and
    that of the window's usual row. A fault's own rows thus do not spoil each other's windows.
    """
    windows, width = positions.shape
    if width < 2 or windows == 0:
        return np.zeros(positions.shape, dtype=bool)
    # row t of the run (t from 0, the first row of window 0) is row j of window t - j
    own = np.full((windows + width - 1, width), np.nan)
    for j in range(width):
        own[j:j + windows, j] = positions[:, j]
    # only the first and last width - 1 rows lie in fewer windows of the run
    usual = np.empty(own.shape[0])
    inner = slice(width - 1, windows)
    usual[inner] = np.median(own[inner], axis=1)
    for edge in (slice(0, width - 1), slice(max(windows, width - 1), own.shape[0])):
        usual[edge] = np.nanmedian(own[edge], axis=1)
    del own
    usual = np.lib.stride_tricks.sliding_window_view(usual, width)  # [k, j]: that of row j of window k
    worst = usual.max(axis=1, keepdims=True)
    is_worst = usual == worst
    # the worst of the other rows: the runner-up for the worst row itself, unless it is tied
    runner_up = np.where(is_worst, -np.inf, usual).max(axis=1, keepdims=True)
    alone = is_worst & (is_worst.sum(axis=1, keepdims=True) == 1)
    limit = np.maximum(usual, np.median(usual, axis=1, keepdims=True))
    limit *= FAR_WORSE
    with np.errstate(invalid="ignore"):
        return np.where(alone, runner_up, worst) > limit


def _by_row(per_position, fill):
    """A (windows, rows) matrix of values per row of each window rearranged per row: row i of the
    result is the row that ends window i; column ``later`` its value in the window ending ``later`` rows
    after it (``fill`` where that window is not there)."""
    windows, width = per_position.shape
    out = np.full(per_position.shape, fill, dtype=per_position.dtype)
    for later in range(min(width, windows)):
        out[:windows - later, later] = per_position[later:, width - 1 - later]
    return out


def _running_means(values, weights):
    """Weighted means of each row's first c values in column c - 1 (NaN from a value or weight that is
    not there on). Infinite weights outweigh every finite one: where a row has any among its first c,
    the mean is the plain mean of the values they weigh."""
    infinite = np.isinf(weights)
    finite = np.where(infinite, 0.0, weights)
    totals = np.cumsum(finite, axis=1)
    with np.errstate(invalid="ignore", divide="ignore"):
        means = np.cumsum(values * finite, axis=1) / totals
        if infinite.any():
            n_infinite = np.cumsum(infinite, axis=1)
            dominant = np.cumsum(np.where(infinite, values, 0.0), axis=1) / n_infinite
            means = np.where(n_infinite > 0, dominant, means)
            means[np.isnan(totals)] = np.nan
    return means


def row_means(positions, spoiled):
    """(means, counts): weighted means of each row's errors over the windows that hold it, from the
    ``positions`` errors of a run of windows one row apart (``positions[k, j]``: the error of row j of
    window k), and how many windows each mean is made of.

    A window that holds an anomaly is reconstructed worse throughout, not only where the anomaly
    lies, so each window counts for a row inversely to the square of its mean error at its other
    rows: the windows that do not hold a spike decide the errors of the rows about it, while the
    spike's own row, bad in every window, keeps its error. The errors ``spoiled`` marks (same shape
    as ``positions``; see ``far_worse_rows``) count for nothing while a row has others. Row i of the
    result is the row that ends window i; column c - 1 its mean over the c windows that end at it and
    at the c - 1 rows after it (NaN where those windows are not all there). The newest rows of a run
    are held by fewer windows, those there are."""
    windows, width = positions.shape
    # weighed by the window's mean error at its other rows: a spike does not lower its own weight
    weights = positions.sum(axis=1, keepdims=True) - positions
    if width > 1:
        weights /= width - 1
    else:
        weights[:] = 1.0
    np.maximum(weights, np.finfo(float).tiny, out=weights)
    # a window with no error at its other rows weighs inf: it outweighs every other (_running_means)
    with np.errstate(divide="ignore", over="ignore"):
        weights = _by_row(np.reciprocal(np.square(weights, out=weights), out=weights), np.nan)
    held = _by_row(positions, np.nan)
    kept = ~_by_row(spoiled, False)
    counts = np.cumsum(kept & ~np.isnan(held), axis=1)
    # a row whose every window holds a far worse row is judged by them all
    alone = np.flatnonzero((counts == 0).any(axis=1))
    if alone.size:
        judged_by_all = _running_means(held[alone], weights[alone])
    weights[~kept] = 0.0
    means = _running_means(held, weights)
    if alone.size:
        none = counts[alone] == 0
        means[alone] = np.where(none, judged_by_all, means[alone])
        counts[alone] = np.where(none, np.arange(1, width + 1), counts[alone])
    return means, counts


# Row means are made this many (row, window) errors at a time, and the references of the row means over
# fewer windows than a window has rows read every how many rows of COUNT_SAMPLES: no windows x rows
# matrix is ever held.
ROW_MEAN_ELEMENTS = 1 << 15
COUNT_SAMPLES = 4


def _row_ratings(fitted, runs, n_channels, keep_values=True):
    """(each row's mean error over the windows that hold it, how many windows that mean is made of,
    count of windows -> the row means made of that many) of the rows that end the windows of each of
    ``runs`` (runs of windows one row apart), a block of rows at a time. A row's windows that hold a
    far worse row (``far_worse_rows``) are left out of its mean where it has others; the count is
    then of those others. Of the means over fewer windows than a window has rows, the values are those
    of every ``width // COUNT_SAMPLES``-th row; ``keep_values`` False keeps none."""
    ratings, counts, values = [], [], {}
    for windows in runs:
        n = windows.shape[0]
        width = windows.shape[1] // max(n_channels, 1)
        stride = max(width // COUNT_SAMPLES, 1)
        block = max(ROW_MEAN_ELEMENTS // width, 1)
        if keep_values:
            values.setdefault(width, [np.empty(0)])  # new rows held by all their windows find a reference
        for start in range(0, n, block):
            stop = min(start + block, n)
            means, made_of = _block_means(fitted, windows, start, stop, n_channels)
            rows = np.arange(stop - start)
            held = np.minimum(width, n - np.arange(start, stop))
            ratings.append(means[rows, held - 1])
            counts.append(made_of[rows, held - 1])
            if keep_values:
                _add_values(values, ratings[-1][held == width], counts[-1][held == width])
                sampled = slice((-start) % stride, stop - start, stride)
                for count in range(1, width):
                    _add_values(values, means[sampled, count - 1], made_of[sampled, count - 1])
            del means, made_of  # the next block's windows need the room
    return np.concatenate(ratings), np.concatenate(counts), values


def _block_means(fitted, windows, start, stop, n_channels):
    """``row_means`` of the rows that end windows start..stop-1 of a run of ``windows``."""
    n, width = windows.shape[0], windows.shape[1] // max(n_channels, 1)
    # the block's rows with the windows after it that hold them, and the windows that hold the rows
    # of those: each row's usual error is read over all its windows, whatever the blocks
    first, last = max(start - width + 1, 0), min(stop + 2 * width - 2, n)
    positions = _rate_positions(fitted, windows[first:last], n_channels)
    spoiled = far_worse_rows(positions)
    span = slice(start - first, min(stop + width - 1, n) - first)
    return row_means(positions[span], spoiled[span])


def _add_values(values, means, counts):
    """Adds the finite ``means`` to ``values`` (count of windows -> lists of means) by their ``counts``."""
    finite = np.isfinite(means)
    for count in np.unique(counts[finite]):
        values.setdefault(int(count), []).append(means[finite & (counts == count)])


def _count_references(values, reference):
    """Count of windows -> ``reference`` of the row means over that many windows (``values`` of
    ``_row_ratings``). A count no row reaches takes the reference of the largest count below it."""
    references, last = {}, None
    for count in range(1, max(values) + 1):
        chosen = np.concatenate(values.get(count, [np.empty(0)]))
        if chosen.size:
            last = reference(chosen)
        references[count] = last
    return references


def _row_surprisals(ratings, counts, references):
    """Surprisal of each row's mean over the windows that hold it among the references of as many windows."""
    surprisals = np.empty(ratings.shape[0])
    for count in np.unique(counts):
        chosen = counts == count
        surprisals[chosen] = calibrated_errors(ratings[chosen], *references[int(count)])
    return surprisals


def _fit_and_rate_rows(steps, windows, n_channels):
    """(steps fitted on all ``windows``, the ``_row_ratings`` of the rows of them)."""
    fitted = _fit_after_window(steps, windows, n_channels)
    return fitted, _row_ratings(fitted, [windows], n_channels)


def _held_out_rows(steps, windows, start, end, gap, n_channels):
    """Surprisals of the rows that end windows start..end-1 to steps fitted on the windows that share no
    row with them, each among that fit's own rows held by as many windows, less their extreme tail."""
    cut, resume = max(start - gap, 0), min(end + gap, windows.shape[0])
    rest = _without(windows, cut, resume)
    held_out = _fit_after_window(steps, rest, n_channels)
    runs = [run for run in (rest[:cut], rest[cut:]) if run.shape[0]]
    own = _count_references(_row_ratings(held_out, runs, n_channels)[2], bulk_reference)
    del rest, runs
    # the block's last rows are also held by the windows after it, which that fit did not see either
    ratings, counts, _ = _row_ratings(held_out, [windows[start:resume]], n_channels, keep_values=False)
    return _row_surprisals(ratings[:end - start], counts[:end - start], own)


class ReconstructionPipeline(DetectionPipeline):
    """A detection pipeline whose rows take their own reconstruction errors.

    A window's error says where in the window the model failed: the model (``position_errors``) gives
    the error of each row of a window, and a row's error is the mean of its own errors in the windows
    that hold it. A one-row spike thus raises its own row only, though every window holding it rates
    high, and a fault raises the rows it covers. The model rebuilds a window that holds a spike badly
    throughout, so the rows beside a far worse row are rated by their windows without it
    (``far_worse_rows``), and a mean over fewer windows is judged among means over as many. The rows
    that end windows are rated, by the window ending at them and those ending at the rows after (the
    newest rows by fewer: those there are).

    Calibration is the window pipeline's, row by row: a row's mean is a surprisal among the fitted
    model's means of its training rows over as many windows, that surprisal one among the held-out
    training rows' (``calibration_``: count of windows -> reference, then one reference). Every
    reference leaves out its extreme tail (``bulk_reference``): a row's own error is as high as the
    anomaly in it, so anomalies of the training rows would otherwise set the tail that new rows are
    judged by, and a new anomaly no larger than one seen in training would rate as about the largest
    usual row. The training rows scored themselves are surprisals among those first references.
    The model follows the window step directly.
    """

    def _error_reach(self):
        # a row's error is its own reconstruction error: the rows after a high one are no echoes of it
        return 1

    def _check_steps(self):
        model = self.steps[-1][1] if self.steps else None
        if len(self.steps) != 2 or not hasattr(model, "position_errors"):
            raise ValueError("A reconstruction pipeline needs a window step followed by a model that rates each row "
                             f"of a window (position_errors). Got steps {[name for name, _ in self.steps]!r}.")

    def fit(self, X, y=None):
        self._check_steps()
        A = self._check_X(X, reset=True)
        fitted, (ratings, counts, values), held_out = self._fit_models(A, _fit_and_rate_rows, _held_out_rows)
        seen = _count_references(values, bulk_reference)
        in_sample = _row_surprisals(ratings, counts, seen)
        surprisals = np.concatenate(held_out) if held_out else in_sample
        unseen = bulk_reference(surprisals)
        self.calibration_ = (seen, unseen)
        first = A.shape[0] - ratings.shape[0]
        errors = np.full(A.shape[0], np.nan)
        errors[first:] = calibrated_errors(surprisals, *unseen)
        self.training_error_ = errors.reshape(-1, 1)
        errors = np.full(A.shape[0], np.nan)
        errors[first:] = in_sample
        self.in_sample_error_ = errors.reshape(-1, 1)
        self.in_sample_ratings_ = ratings
        return self

    def _window_rows(self, A):
        errors = np.full(A.shape[0], np.nan)
        first = self.fitted_steps_[0][1]
        windows = first.windows(A, window_dtype(self.fitted_steps_), lazy=reads_windows_lazily(self.fitted_steps_))
        if windows.shape[0]:
            seen, unseen = self.calibration_
            ratings, counts, _ = _row_ratings(self.fitted_steps_[1:], [windows], first.select(A[:1]).shape[1],
                                              keep_values=False)
            errors[A.shape[0] - windows.shape[0]:] = calibrated_errors(_row_surprisals(ratings, counts, seen), *unseen)
        return errors.reshape(-1, 1)


class RowPipeline(DetectionPipeline):
    """A detection pipeline whose model rates single rows: the look-back does not widen its windows."""

    def _width(self):
        return 1

    def _thresholds(self, train, method, window, shape, scored=False):
        thresholds, reference = super()._thresholds(train, method, window, shape, scored)
        ratings = getattr(self, "in_sample_ratings_", None)
        if not scored or method != "IID" or ratings is None:
            return thresholds, reference
        # the in-sample errors are ranks among the ratings: only the ratings tell how far the
        # highest ones lie beyond the others, so the threshold is set on them and carried over
        ratings = ratings[np.isfinite(ratings)]
        limit = calibrated_errors(rs.scored_thresholds(ratings[:, None], self.scoring_threshold),
                                  *bulk_reference(ratings))
        threshold = rs.residual_scores(limit.reshape(1, -1), train, method, window)
        return np.broadcast_to(threshold, shape).copy(), reference
