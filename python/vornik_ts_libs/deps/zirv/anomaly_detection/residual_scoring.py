"""Anomaly scores and thresholds from forecast residuals.

A prediction-based detector turns each row's residual (the absolute one-step forecast error, one value
per target column) into an anomaly score by one of the scoring methods below. Scores grow with
abnormality. The threshold of each score column is taken from the scores of the training residuals:

    threshold = median(training scores) + scoring_threshold * MAD(training scores)

(MAD, the median absolute deviation, falls back to the standard deviation when it is 0), so a row is
anomalous when its score lies more than ``scoring_threshold`` robust deviations above the usual
training score. Training scores that are themselves the scored ones, faults and all, get the same
threshold from their usual part (``scored_thresholds``).

"Chi-Square" scores windows, and a window holds many rows: its threshold and labels are set apart
(``window_thresholds``, ``window_labels``). When new rows are scored, the threshold lies
``scoring_threshold / 5`` interquartile ranges above the median of the training scores (two at the
default 10), taken a second time without the training rows the first one labels: the bulk of the
scores sets it, so faults among the training rows do not raise it. When the training rows are
themselves the scored rows (Batch mode), faults and all, the model has learnt part of each fault and
its scores there are only moderately high: the threshold then lies above the median of what a label
tests, the least score of the windows holding each row, and the first one takes its spread from the
lower half of the scores, where faults (fewer than half the rows) do not reach.

A window above the threshold holds something unusual; a row is labelled only when every window
that holds its error lies above it (the rows that cause the high scores, not every row whose window
saw one), and, right after another such row, only when the high scores also outlast the rows whose
errors read it through the look-back, at most two windows (a forecaster whose look-back holds a
spike misses the next rows too: that echo is not labelled). A one-row spike thus labels its own
row; a long fault keeps every window over it high and is labelled through, also across a dip shorter
than two windows between two stretches each at least a window long, when its scores stay above half
the threshold (a model that half follows the fault for a while). The window of scores one row's error
lifts (a rise of the score that alone takes the median training score past the threshold of a
score taken alone) stays that row's own: it neither bridges to a fault beside it nor labels the rows
before that row, so a one-row spike just after a fault's end labels its own row, not the rows
between. A stretch of labelled rows shorter than a window is kept only when a window holding it also
scores above the threshold of a score taken alone (``score_thresholds``): scores that pass the
threshold only for a moment are the usual tail. The last rows, whose later windows are not there yet,
are also held to that threshold (see ``window_labels``).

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
           "residual_scores", "score_thresholds", "scored_thresholds", "window_thresholds", "window_labels",
           "WINDOW_LABELLED"]

SCORING_METHODS = ("Chi-Square", "IID", "Q-Score", "Sliding-Window", "Adaptive-Sliding-Window",
                   "Contextual-Anomaly")
# Which rows a detector scores: "batch" the training rows (or all rows of a given X, without
# context), "training" always the training rows, "recent" the rows of X with the training rows as
# context for the windows, "sliding" the rows of X with windows inside X.
PREDICTION_TYPES = ("training", "recent", "batch", "sliding")

# Methods whose score of a row sums the errors of a window of rows: thresholds and labels of their own.
WINDOW_LABELLED = ("Chi-Square",)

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
    """Scores of the residual rows, shape (rows, columns) as listed in the module documentation.

    ``residuals`` and ``train`` are absolute forecast errors, one column per target.
    """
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


def _fence(scores, scoring_threshold, least=None):
    """``scoring_threshold / 5`` interquartile ranges of ``scores`` above their median (or above the
    median of ``least``)."""
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)  # an all-NaN column simply has no threshold
        lower, centre, upper = np.nanquantile(scores, [0.25, 0.5, 0.75])
        if least is not None:
            centre = np.nanmedian(least)
    return centre + scoring_threshold / 5.0 * (upper - lower)


def _lower_fence(scores, least, scoring_threshold):
    """``scoring_threshold / 5`` spreads above the median of ``least``; the spread is twice the distance
    from the lower quartile of ``scores`` to their median, which high scores leave alone as long as
    they are fewer than half."""
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)  # an all-NaN column simply has no threshold
        lower, centre = np.nanquantile(scores, [0.25, 0.5])
        return np.nanmedian(least) + scoring_threshold / 5.0 * 2.0 * (centre - lower)


def _least_holding(values, window):
    """The least of the ``window`` scores from each row on: of all the windows that hold the row's
    error (fewer at the end), the lowest; missing scores are passed over."""
    if values.size == 0:
        return values.copy()
    padded = np.concatenate([np.where(np.isnan(values), np.inf, values), np.full(window - 1, np.inf)])
    least = np.lib.stride_tricks.sliding_window_view(padded, window).min(axis=1)
    return np.where(np.isinf(least), np.nan, least)


def window_thresholds(train_scores, scoring_threshold, window, reach, scored=False):
    """One threshold per score column of a windowed method (see the module notes).

    By default ``scoring_threshold / 5`` interquartile ranges above the median of the training scores,
    taken again without the scores of the training rows that threshold labels (faults in the
    training rows). With ``scored`` the training rows are the rows labelled, faults and all: the
    fence lies above the median of what a label tests, the least score of the windows holding each
    row, and the first one takes its spread from the lower half of the scores, which faults leave
    alone."""
    train_scores = np.asarray(train_scores, dtype=float)
    thresholds = np.empty(train_scores.shape[1])
    for column in range(train_scores.shape[1]):
        values = train_scores[:, column]
        single = score_thresholds(values[:, None], scoring_threshold)
        least = _least_holding(values, window) if scored else None
        first = _lower_fence(values, least, scoring_threshold) if scored else _fence(values, scoring_threshold)
        # the rows beside a one-row anomaly hold high scores too: none of them is usual
        labelled = window_labels(values[:, None], np.array([[first]]), window, reach, single, apart=False)[:, 0] == -1
        usual = ~labelled & ~np.isnan(values)
        thresholds[column] = first
        if usual.sum() and usual.sum() >= len(values) // 2:
            thresholds[column] = _fence(values[usual], scoring_threshold, least[usual] if scored else None)
    return thresholds


def _stretches(mask):
    """(starts, ends) of the runs of True in ``mask``, each run the rows start to end - 1."""
    edges = np.diff(np.concatenate([[0], mask.astype(np.int8), [0]]))
    return np.flatnonzero(edges == 1), np.flatnonzero(edges == -1)


def _one_row_lifts(value, single, window, usual=np.nan):
    """What the error of each row whose rise of the score over the one before alone takes the
    ``usual`` score past ``single`` adds to the ``window`` scores from it on (0 elsewhere): at least
    that rise, and at least the fall of the score once the row has left the window (each is the row's
    error less that of the row leaving or entering the window at the same time). Summed over many
    columns, the usual score can lie close to the threshold; without a usual score the rise must
    pass ``single`` itself."""
    rise = np.diff(value, prepend=np.nan)
    fall = np.full(value.shape[0], np.nan)
    fall[:max(value.shape[0] - window, 0)] = value[window - 1:-1] - value[window:]
    needed = single - usual if 0 < usual < single else single
    with np.errstate(invalid="ignore"):
        return np.where(rise > needed, np.fmax(rise, fall), 0.0)


def _window_sums(lifts, window):
    """For each row, the sum of ``lifts`` over the window that ends at it."""
    total = np.concatenate([[0.0], np.cumsum(lifts)])
    rows = np.arange(lifts.shape[0])
    return total[rows + 1] - total[np.clip(rows + 1 - window, 0, None)]


def _lift_counts(value, threshold, window, lifts):
    """(owns, lifted): running counts, from before row 0 to after each row, of the rows whose score
    lies above the threshold without what one-row errors lift in its window, and of the rows that
    lift one (``lifts`` above 0)."""
    with np.errstate(invalid="ignore"):
        owns = (value - _window_sums(lifts, window)) > threshold
    return np.concatenate([[0], np.cumsum(owns)]), np.concatenate([[0], np.cumsum(lifts > 0)])


def _bridged(value, threshold, window, counts):
    """Rows whose score lies above the threshold, and the rows of each dip between two stretches above
    it, each at least a window long, when the dip is shorter than two windows and its scores stay
    above half the threshold (a fault the model half follows for a while). Missing scores neither
    make nor break a stretch. ``counts``: ``_lift_counts`` of the rows that lift a window of scores
    on their own."""
    with np.errstate(invalid="ignore"):
        above = value > threshold
        low = value <= threshold / 2.0
    if np.isnan(threshold):
        return above
    starts, ends = _stretches(above | np.isnan(value))
    lows = np.concatenate([[0], np.cumsum(low)])
    owns, lifted = counts  # what a stretch holds besides the windows one-row errors lift
    gap_start, gap_end = ends[:-1], starts[1:]
    lengths = ends - starts
    long_enough = lengths >= window
    bridge = long_enough[:-1] & long_enough[1:] & (gap_end - gap_start < 2 * window) \
        & (lows[gap_end] - lows[gap_start] == 0)
    # a window's length of high scores is what one row's error lifts: two of them alone are two
    # one-row anomalies, while three or more in a row are a burst of them; and one of them is no part
    # of a fault beside it either
    lone = (lengths[:-1] <= window) & (lengths[1:] <= window)
    one_row = (lifted[ends] - lifted[starts] > 0) & (owns[ends] - owns[starts] < window)
    run = np.concatenate([[False], bridge, [False]])
    alone = bridge & ~run[:-2] & ~run[2:]
    bridge &= ~((lone | one_row[:-1] | one_row[1:]) & alone)
    marks = np.zeros(value.shape[0] + 1, dtype=np.int64)
    np.add.at(marks, gap_start[bridge], 1)
    np.add.at(marks, gap_end[bridge], -1)
    return above | (np.cumsum(marks[:-1]) > 0)


def _lifted_by_a_later_row(value, high, threshold, window, lifts, counts):
    """Rows some of whose windows lie above the threshold only by what a later row's error lifts on
    its own, where that row ends the stretch of high scores within a window (a one-row anomaly just
    after the end of a fault). A row whose high scores before it are themselves what two or more
    one-row errors lift is part of a burst of them and lifts no earlier row apart; after one such
    error it is a second one-row anomaly, and the rows between the two are labelled by neither."""
    n = value.shape[0]
    starts, ends = _stretches(high)
    owns, lifted = counts
    rows = np.flatnonzero(lifts > 0)
    rows = rows[(rows > 0) & high[rows - 1]]
    stretch = np.searchsorted(starts, rows - 1, side="right") - 1  # the stretch the row before is in
    ending = ends[stretch] - rows <= window
    rows, first = rows[ending], starts[stretch[ending]]
    burst = (lifted[rows] - lifted[first] > 1) & (owns[rows] - owns[first] < window)
    apart = np.zeros(n)
    apart[rows[~burst]] = lifts[rows[~burst]]
    total = np.concatenate([[0.0], np.cumsum(apart)])
    vetoed = np.zeros(n, dtype=bool)
    for step in range(1, window):
        later = np.arange(n - step)
        # what the lifting rows after the row and up to this window add to it
        added = total[later + step + 1] - total[later + 1]
        with np.errstate(invalid="ignore"):
            vetoed[later] |= (added > 0) & (value[later + step] - added <= threshold)
    return vetoed


def _lifted_by_an_earlier_row(value, high, threshold, window, lifts, counts):
    """Rows some of whose windows lie above the threshold only by what an earlier row's error lifts on
    its own, where that row starts the stretch of high scores and the stretch ends within a window
    after the row's own windows (a one-row anomaly just before a few windows too short to be labelled
    alone; a longer stretch may be a fault that the row begins). A row followed in its stretch by two
    or more other one-row errors starts a burst of them and lifts no later row apart."""
    n = value.shape[0]
    starts, ends = _stretches(high)
    owns, lifted = counts
    rows = np.flatnonzero((lifts > 0) & high)
    stretch = np.searchsorted(starts, rows, side="right") - 1
    starting = (starts[stretch] == rows) & (ends[stretch] - rows < 2 * window)
    rows, end = rows[starting], ends[stretch[starting]]
    burst = (lifted[end] - lifted[rows + 1] > 1) & (owns[end] - owns[rows + 1] < window)
    apart = np.zeros(n)
    apart[rows[~burst]] = lifts[rows[~burst]]
    total = np.concatenate([[0.0], np.cumsum(apart)])
    vetoed = np.zeros(n, dtype=bool)
    for step in range(window - 1):
        later = np.arange(n - step)
        # what the lifting rows before the row and still in this window add to it
        added = total[later] - total[np.clip(later + step - window + 1, 0, None)]
        with np.errstate(invalid="ignore"):
            vetoed[later] |= (added > 0) & (value[later + step] - added <= threshold)
    return vetoed


def _persists(value, high, span, single):
    """Rows that are ``high`` with the ``span - 1`` rows after them too; a row with fewer rows after
    it, whose later windows are not there yet, is held to the single-score threshold as well.
    Missing later scores neither confirm nor veto."""
    n = value.shape[0]
    with np.errstate(invalid="ignore"):
        alone = value > single
    misses = np.concatenate([[0], np.cumsum(~high & ~np.isnan(value))])
    rows = np.arange(n)
    end = np.minimum(rows + span, n)
    return high & (misses[end] - misses[rows] == 0) & ((rows + span <= n) | alone)


def window_labels(scores, thresholds, window, reach, single, apart=True, usual=None):
    """-1/1 labels of the rows of windowed ``scores`` (see the module notes).

    A row is labelled when its score and the ``window - 1`` scores after it, all the windows that hold
    its error, lie above the threshold; when another such row lies within ``reach - 1`` rows before
    it (``reach`` is the rows each error reads: the look-back, taken as at most two windows), the
    ``reach - 1`` scores after those must lie above it too. The last rows, without all those later
    scores, are labelled on the ones there are, and only when their own score lies above ``single``
    too, the threshold of a score taken alone (``score_thresholds``): a row scored alone (the newest
    one) is labelled as the other methods label it. Missing scores after a row neither confirm nor
    veto it. A short dip between two long stretches above the threshold counts as above (``_bridged``),
    and a labelled stretch shorter than a window needs a score above ``single`` among the windows
    holding it. With ``apart``, the windows a one-row error lifts (a rise of the score that takes the
    ``usual`` score of its column, such as the median training score, past ``single`` on its own)
    neither bridge to a fault beside them nor label the rows before that row
    (``_lifted_by_a_later_row``), nor, where each row's error is its own (``reach`` 1), the rows
    after it when it starts the high scores (``_lifted_by_an_earlier_row``); without it, every row
    under such windows is labelled with them, as a threshold leaves them out of the usual scores.
    """
    scores = np.asarray(scores, dtype=float)
    single = np.broadcast_to(np.asarray(single, dtype=float).reshape(1, -1), (1, scores.shape[1]))
    usual = np.broadcast_to(np.asarray(np.nan if usual is None else usual, dtype=float).reshape(1, -1),
                            (1, scores.shape[1]))
    # a look-back far longer than the window would leave only the first row of a fault shorter than it
    reach = min(max(int(reach), 1), 2 * window)
    labels = np.ones(scores.shape)
    rows = np.arange(scores.shape[0])
    for column in range(scores.shape[1]):
        value, threshold = scores[:, column], float(thresholds[0, column]) if scores.shape[0] else 0.0
        lifts = _one_row_lifts(value, single[0, column], window, usual[0, column]) if apart \
            else np.zeros(value.shape[0])
        counts = _lift_counts(value, threshold, window, lifts)
        high = _bridged(value, threshold, window, counts)
        candidate = _persists(value, high, window, single[0, column]) \
            & ~_lifted_by_a_later_row(value, high, threshold, window, lifts, counts)
        if reach == 1:
            # where errors reach further, the rows after a candidate are held to lasting windows instead
            candidate &= ~_lifted_by_an_earlier_row(value, high, threshold, window, lifts, counts)
        lasting = _persists(value, high, window + reach - 1, single[0, column])
        earlier = np.concatenate([[0], np.cumsum(candidate)])
        after_another = earlier[rows] - earlier[np.maximum(rows - (reach - 1), 0)] > 0
        labels[_strong_or_lasting(candidate & (lasting | ~after_another), value, window, single[0, column]),
               column] = -1.0
    return labels


def _strong_or_lasting(flagged, value, window, single):
    """``flagged`` without its stretches shorter than a window none of whose windows scores above
    ``single``: scores that only just pass the threshold for a moment are the usual tail."""
    kept = flagged.copy()
    with np.errstate(invalid="ignore"):
        for start, end in zip(*_stretches(flagged)):
            if end - start < window and not np.any(value[start:end + window - 1] > single):
                kept[start:end] = False
    return kept
