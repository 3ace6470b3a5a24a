"""Anomaly scores and thresholds from forecast residuals.

A prediction-based detector turns each row's residual (the absolute one-step forecast error, one value
per target column) into an anomaly score by one of the scoring methods below. Scores grow with
abnormality. The threshold of each score column is taken from the scores of the training residuals:

    threshold = median(training scores) + scoring_threshold * MAD(training scores)

(MAD, the median absolute deviation, falls back to the standard deviation when it is 0), so a row is
anomalous when its score lies more than ``scoring_threshold`` robust deviations above the usual
training score. Training scores that are themselves the scored ones, faults and all, get the same
threshold from their usual part (``scored_thresholds``).

"Chi-Square" scores windows, and a window holds many rows: its labels, and the score and threshold
reported with them, come from ``window_scores`` (docs/window-labels.md). A row is labelled when its own
squared errors (in units of their training RMS, summed over the targets) pass the single-row threshold,
or when every window holding it passes the window threshold on errors capped so that one or two spikes
cannot carry a window; a label of the window test extends over the rows beside it whose windows stay
above a lower threshold (a row labelled alone labels only itself), unless each row's error is already a
mean over the windows holding it (the detection pipelines). The reported score lies above the
reported threshold exactly where the row is labelled. The window threshold lies
``scoring_threshold / 5`` interquartile ranges above the median score of the training windows that
hold no extreme error, taken again without the training rows it labels, in every mode: faults among
the training rows do not set it, and the usual upper tail of a series whose errors vary over each
cycle stays below it.

Reference statistics (mean, standard deviation and root mean square of each target's
errors) also come from the training residuals. Windowed methods look at the ``observation_window``
rows that end at the scored row (or, for the context methods, the window just before it); the first
rows of a sequence use the rows available.

=========================== ======================================================= ===========
scoring method              score of a row                                          columns
=========================== ======================================================= ===========
"Chi-Square"                sum over the window and the targets of the squared      1
                            errors in units of their training RMS (chi-square with
                            window x targets degrees of freedom for Gaussian
                            errors; a partial window is scaled to the full one)
"IID"                       standardised error of each target                       one per target
"Q-Score"                   root of the Q statistic: root of the sum of the         1
                            squared errors in units of their training RMS
"Sliding-Window"            standardised mean error of the window, per target       one per target
"Adaptive-Sliding-Window"   deviation of the error from the mean of the preceding   one per target
                            window, in units of that window's spread (at least the
                            training standard deviation)
"Contextual-Anomaly"        standardised excess of the errors over the mean of the  1
                            preceding window (their context), summed over the
                            targets and divided by the root of their count
=========================== ======================================================= ===========

Method names are matched without regard to case, blanks, hyphens and underscores, so the enumeration
member names ("CHISQUARE", "SLIDING_WINDOW", ...) are accepted as well.
"""

from vornik_ts_libs._lazy import import_serially

import_serially("numpy")

import numbers
import re
import warnings

import numpy as np

__all__ = ["SCORING_METHODS", "PREDICTION_TYPES", "normalize_scoring_method", "normalize_prediction_type",
           "residual_scores", "score_thresholds", "scored_thresholds", "window_scores", "WINDOW_LABELLED"]

SCORING_METHODS = ("Chi-Square", "IID", "Q-Score", "Sliding-Window", "Adaptive-Sliding-Window",
                   "Contextual-Anomaly")
# Which rows a detector scores: "batch" the training rows (or all rows of a given X, without
# context), "training" always the training rows, "recent" the rows of X with the training rows as
# context for the windows, "sliding" the rows of X with windows inside X.
PREDICTION_TYPES = ("training", "recent", "batch", "sliding")

# Methods whose score of a row sums the errors of a window of rows: thresholds and labels of their own.
WINDOW_LABELLED = ("Chi-Square",)

# The two constants of the labels of the window-scored methods (``window_scores``; see docs/window-labels.md).
# A row's error counts in the window sums a label reads up to this share of the window threshold's
# excess over the usual window score: at least three unusual rows carry a window, so two spikes a
# window apart do not label the rows between them.
_CAP_SHARE = 3
# A row passing the window test extends its label over the rows beside it whose least window lies this
# share of the way from the usual least window to the window threshold (hysteresis): the edges of a
# fault join it.
_LOW_SHARE = 0.5

_METHOD_KEYS = {re.sub(r"[^a-z]", "", name.lower()): name for name in SCORING_METHODS}


def normalize_scoring_method(method):
    """Return the canonical name of a scoring method (see the module documentation)."""
    key = re.sub(r"[^a-z]", "", method.lower()) if isinstance(method, str) else None
    if key not in _METHOD_KEYS:
        raise ValueError(f"Unknown scoring_method {method!r}. Choose one of {list(SCORING_METHODS)}.")
    return _METHOD_KEYS[key]


def normalize_prediction_type(prediction_type):
    """Return the canonical (lower-case) prediction type."""
    key = prediction_type.lower() if isinstance(prediction_type, str) else None
    if key not in PREDICTION_TYPES:
        raise ValueError(f"Unknown prediction_type {prediction_type!r}. Choose one of {list(PREDICTION_TYPES)}.")
    return key


def check_scoring_settings(observation_window, scoring_threshold):
    """Refuse settings the scores cannot be computed with."""
    if isinstance(observation_window, bool) or not isinstance(observation_window, numbers.Integral) \
            or observation_window < 1:
        raise ValueError(f"observation_window must be a positive integer. Got {observation_window!r} instead.")
    if isinstance(scoring_threshold, bool) or not isinstance(scoring_threshold, numbers.Real) \
            or not np.isfinite(scoring_threshold):
        raise ValueError(f"scoring_threshold must be a finite number. Got {scoring_threshold!r} instead.")


class _Reference:
    """Level and scales of the training residuals, per target column.

    ``unit_scale`` is the value that stands for 1.0 in the data's own units (see ``magnitude_unit``)."""

    def __init__(self, train, unit_scale=1.0):
        complete = train[~np.isnan(train).any(axis=1)]
        if complete.shape[0] == 0:
            raise ValueError("The training residuals hold no complete row; the detector cannot be scored.")
        self.mean = complete.mean(axis=0)
        # a constant residual column keeps a unit scale so that its standardised values stay defined
        std = complete.std(axis=0)
        self.std = np.where(np.isfinite(std) & (std > 0), std, unit_scale)
        rms = np.sqrt((complete ** 2).mean(axis=0))
        self.rms = np.where(np.isfinite(rms) & (rms > 0), rms, unit_scale)


def magnitude_unit(values):
    """The power of two at or below the largest finite magnitude in ``values`` (1.0 when there is none).

    Values divided by it lie below 2 in magnitude, so their squares neither overflow near the top of
    the float64 range nor vanish near its bottom; dividing by a power of two is exact."""
    values = np.asarray(values, dtype=float)
    finite = np.abs(values[np.isfinite(values)])
    largest = float(finite.max()) if finite.size else 0.0
    if not largest > 0:
        return 1.0
    return float(np.ldexp(1.0, np.frexp(largest)[1] - 1))


def _rolling(values, window, include_current=True):
    """Sum and count of the non-NaN values over the window ending at (or just before) each row."""
    valid = ~np.isnan(values)
    filled = np.where(valid, values, 0.0)
    zero = np.zeros((1,) + values.shape[1:])
    csum = np.concatenate([zero, np.cumsum(filled, axis=0)])
    ccount = np.concatenate([zero, np.cumsum(valid, axis=0)])
    n = values.shape[0]
    end = np.arange(1, n + 1) if include_current else np.arange(0, n)
    start = np.maximum(end - window, 0)
    return csum[end] - csum[start], ccount[end] - ccount[start]


def _divide(num, den):
    with np.errstate(invalid="ignore", divide="ignore"):
        return np.where(den > 0, num / np.where(den > 0, den, 1.0), np.nan)


def _row_sum(values):
    """Sum over the target columns; NaN when the row holds no residual."""
    total = np.nansum(values, axis=1, keepdims=True)
    return np.where(np.isnan(values).all(axis=1, keepdims=True), np.nan, total)


def residual_scores(residuals, train, method, window):
    """Scores of the residual rows, shape (rows, columns) as listed in the module documentation
    (the window sums of "Chi-Square"; its labels read ``window_scores``).

    ``residuals`` and ``train`` are absolute forecast errors, one column per target.
    """
    method = normalize_scoring_method(method)
    residuals, train = np.asarray(residuals, dtype=float), np.asarray(train, dtype=float)
    if residuals.ndim != 2 or train.ndim != 2 or residuals.shape[1] != train.shape[1]:
        raise ValueError("residuals and train need one column per target each. Got shapes "
                         f"{residuals.shape} and {train.shape} instead.")
    if method not in ("IID", "Q-Score") and (
            isinstance(window, bool) or not isinstance(window, numbers.Integral) or window < 1):
        raise ValueError(f"window must be a positive integer. Got {window!r} instead.")
    # the scores are ratios, so on this scale they are what the plain formulas give wherever those
    # stay finite and normal
    unit = magnitude_unit(train)
    residuals, train = residuals / unit, train / unit
    ref = _Reference(train, unit_scale=1.0 / unit)
    if method == "IID":
        return (residuals - ref.mean) / ref.std
    squared = (residuals / ref.rms) ** 2  # chi-square with one degree of freedom for Gaussian errors
    if method == "Q-Score":
        return np.sqrt(_row_sum(squared))
    if method == "Chi-Square":
        total, count = _rolling(_row_sum(squared), window)
        return window * _divide(total, count)
    if method == "Sliding-Window":
        total, count = _rolling(residuals, window)
        return (_divide(total, count) - ref.mean) / ref.std * np.sqrt(count)
    total, count = _rolling(residuals, window, include_current=False)
    context = np.where(count > 0, _divide(total, count), ref.mean)
    if method == "Contextual-Anomaly":
        # the context mean is itself uncertain: its variance adds std**2 / count
        inflation = 1.0 + np.where(count > 0, _divide(np.ones_like(count), count), 0.0)
        excess = (residuals - context) / (ref.std * np.sqrt(inflation))
        n_targets = np.sum(~np.isnan(excess), axis=1, keepdims=True)
        return _divide(_row_sum(excess), np.sqrt(n_targets))
    # Adaptive-Sliding-Window: the preceding window sets the level, and widens the spread in
    # volatile stretches (a short window alone gives too noisy a spread to divide by)
    sq_total, _ = _rolling(residuals ** 2, window, include_current=False)
    var = _divide(sq_total, count) - context ** 2
    spread = np.sqrt(np.clip(np.where(count > 1, var, 0.0), 0.0, None))
    return (residuals - context) / np.fmax(spread, ref.std)


def score_thresholds(train_scores, scoring_threshold):
    """One threshold per score column from the training scores."""
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)  # an all-NaN column simply has no threshold
        centre = np.nanmedian(train_scores, axis=0)
        spread = np.nanmedian(np.abs(train_scores - centre), axis=0)
        spread = np.where(spread > 0, spread, np.nanstd(train_scores, axis=0))
    return centre + scoring_threshold * spread


def scored_thresholds(train_scores, scoring_threshold):
    """``score_thresholds`` of training scores that are themselves the scored ones, faults and all.

    A first threshold takes its spread from the scores below the median, which faults (fewer than
    half the rows, all of them high) leave alone; the threshold is then taken again from the scores
    that first one leaves unlabelled, so that the faults neither widen the spread nor lift the median.
    """
    train_scores = np.asarray(train_scores, dtype=float)
    thresholds = np.empty(train_scores.shape[1])
    for column in range(train_scores.shape[1]):
        values = train_scores[:, column]
        values = values[~np.isnan(values)]
        first = score_thresholds(values[:, None], scoring_threshold)[0]
        if values.size:
            centre = np.median(values)
            spread = np.median(centre - values[values <= centre])
            first = centre + scoring_threshold * spread if spread > 0 else first
        usual = values[values <= first]
        thresholds[column] = first
        if usual.size and usual.size >= values.size // 2:
            thresholds[column] = score_thresholds(usual[:, None], scoring_threshold)[0]
    return thresholds


def _fence(scores, scoring_threshold):
    """``scoring_threshold / 5`` interquartile ranges of ``scores`` above their median."""
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)  # an all-NaN column simply has no threshold
        lower, centre, upper = np.nanquantile(scores, [0.25, 0.5, 0.75])
    return centre + scoring_threshold / 5.0 * (upper - lower)


def _least_holding(values, window):
    """The least of the ``window`` scores from each row on: of all the windows that hold the row's
    error (fewer at the end), the lowest; missing scores are passed over."""
    if values.size == 0:
        return values.copy()
    padded = np.concatenate([np.where(np.isnan(values), np.inf, values), np.full(window - 1, np.inf)])
    least = np.lib.stride_tricks.sliding_window_view(padded, window).min(axis=1)
    return np.where(np.isinf(least), np.nan, least)


def _stretches(mask):
    """(starts, ends) of the runs of True in ``mask``, each run the rows start to end - 1."""
    edges = np.diff(np.concatenate([[0], mask.astype(np.int8), [0]]))
    return np.flatnonzero(edges == 1), np.flatnonzero(edges == -1)


def _median(values):
    """The median of the non-NaN ``values`` (NaN when there is none)."""
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        return float(np.nanmedian(values)) if values.size else np.nan


def _joined(high, above_low):
    """The rows of the runs of ``above_low`` or ``high`` rows that hold a ``high`` row."""
    above = np.asarray(above_low | high, dtype=bool)
    starts, ends = _stretches(above)
    highs = np.concatenate([[0], np.cumsum(high)])
    joined = np.zeros(above.shape[0], dtype=bool)
    for start, end in zip(starts, ends):
        joined[start:end] = highs[end] > highs[start]
    return joined


def _window_sums(values, window):
    """The sum of ``values`` over the window ending at each row, a partial window scaled to the full one
    (as the "Chi-Square" score is).

    Each window is summed on its own, not as a difference of running totals: windows of equal values
    then have equal sums. Where most errors reach the cap, the windows and the threshold read from them
    are one value, and a running total's rounding, which differs from row to row, labelled the rows
    tied with the threshold (hundreds of them, differently under other library releases)."""
    if values.shape[0] == 0:
        return np.zeros(0)
    valid = ~np.isnan(values)
    padded = np.concatenate([np.zeros(window - 1), np.where(valid, values, 0.0)])
    total = np.lib.stride_tricks.sliding_window_view(padded, window).sum(axis=1)
    # counts are whole numbers: their running totals are exact
    counts = np.concatenate([[0], np.cumsum(valid)])
    ends = np.arange(1, values.shape[0] + 1)
    return window * _divide(total, counts[ends] - counts[np.maximum(ends - window, 0)])


def _window_fence(sums, scoring_threshold, window, apart):
    """The threshold of windowed ``sums`` (see the module notes): a fence of the windows that hold no
    row of ``apart``, taken again without the rows it labels (the least window holding the row above
    it)."""
    least = _least_holding(sums, window)
    with np.errstate(invalid="ignore"):
        clear = ~(_window_sums(apart.astype(float), window) > 0) & ~np.isnan(sums)
    first = _fence(sums[clear] if clear.sum() >= sums.shape[0] // 2 else sums, scoring_threshold)
    with np.errstate(invalid="ignore"):
        usual = ~(least > first) & ~apart & ~np.isnan(sums)
    if usual.sum() and usual.sum() >= sums.shape[0] // 2:
        return _fence(sums[usual], scoring_threshold)
    return first


def window_scores(residuals, train, window, scoring_threshold, unit_reference=None, reach=1,
                  spread=True, extreme=np.inf):
    """(scores, thresholds, training window scores) of the window-scored method; a row is an anomaly
    where its score lies above its threshold (see the module notes).

    ``residuals`` and ``train`` are absolute errors, one column per target; their units are the root
    mean squares of ``unit_reference`` (by default ``train``). The window threshold is read from the
    windows that hold no training row passing the row test nor any training error above ``extreme``
    times its column's median: faults among the training rows, even a third of them, do not set it.
    Without ``spread`` a label of the window test does not extend over the rows beside it: for errors
    that are already each row's mean over the windows holding it, whose rows inside a fault are not
    noisy enough to leave holes."""
    reference = train if unit_reference is None else unit_reference
    span = window + max(int(reach), 1) - 1
    own = residual_scores(residuals, reference, "Q-Score", window)[:, 0] ** 2
    usual_own = residual_scores(train, reference, "Q-Score", window)[:, 0] ** 2
    alone = score_thresholds(np.sqrt(usual_own)[:, None], scoring_threshold)[0]
    row_limit = alone ** 2
    with np.errstate(invalid="ignore"), warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)  # a column without errors has no median
        apart = (usual_own > row_limit) | (train > extreme * np.nanmedian(train, axis=0)).any(axis=1)
    sums = _window_sums(usual_own, span)
    uncapped = _window_fence(sums, scoring_threshold, span, apart)
    usual_sum = _median(sums)
    cap = (uncapped - usual_sum) / _CAP_SHARE if uncapped > usual_sum else np.inf
    capped_sums = _window_sums(np.fmin(usual_own, cap), span)
    threshold = _window_fence(capped_sums, scoring_threshold, span, apart)
    least = _least_holding(_window_sums(np.fmin(own, cap), span), span)
    with np.errstate(invalid="ignore", divide="ignore"):
        # a row's own error on the scale of the window threshold: above it exactly where it passes alone
        own_scaled = own * (threshold / row_limit) if row_limit > 0 else np.full_like(own, np.nan)
    scores = np.where(np.isnan(own), np.nan, np.fmax(least, own_scaled))
    level = _median(_least_holding(capped_sums, span))
    low = level + _LOW_SHARE * (threshold - level)
    if spread and low > 0:
        with np.errstate(invalid="ignore"):
            # only a window passing the window test spreads: a row that passes alone (a spike) labels
            # itself, not the noise or the echo of it in the forecasts after it
            joined = _joined(least > threshold, least > low)
        # on the lower threshold's scale: above the window threshold exactly where it passes the lower one
        scores[joined] = np.fmax(scores[joined], least[joined] * (threshold / low))
    return scores[:, None], np.full((scores.shape[0], 1), threshold), capped_sums[:, None]
