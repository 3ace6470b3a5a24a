"""Plain numpy/scipy readings of the anomaly flow's threshold rules: the tests compare the native rules
with them, and bench/bench_anomaly_thresholds.py times the native rules against them."""
import math

import numpy as np
from scipy import stats
from scipy.special import erfcinv


def grubbs_reference(series, alpha, max_outliers, largest=max):
    """The removal loop as written, with Python's built-in max; ``largest=np.max`` is a faster reading."""
    for _ in range(max_outliers):
        n = len(series)
        t = stats.t.ppf(1 - alpha / (2 * n), n - 2)
        gc = (n - 1) * np.sqrt(np.square(t)) / (np.sqrt(n) * np.sqrt(n - 2 + np.square(t)))
        d = np.abs(series - np.mean(series))
        if not largest(d) / np.std(series) > gc:
            break
        series = np.delete(series, np.argmax(d))
    return largest(series)


def otsu_reference(x, bins=256):
    counts, edges = np.histogram(x, bins=bins)
    mids = (edges[:-1] + edges[1:]) / 2.0
    w1 = np.cumsum(counts)
    w2 = np.cumsum(counts[::-1])[::-1]
    with np.errstate(invalid="ignore", divide="ignore"):
        m1 = np.cumsum(counts * mids) / w1
        m2 = (np.cumsum((counts * mids)[::-1]) / w2[::-1])[::-1]
        v = w1[:-1] * w2[1:] * (m1[:-1] - m2[1:]) ** 2
    return mids[np.argmax(v)]


def std_reference(x, threshold=1.0):
    values = x[~np.isnan(x)]
    return np.mean(values) + threshold * np.std(values)


def qfunction_reference(x, confidence_score=0.01):
    values = x[~np.isnan(x)]
    return np.nanmean(values) + erfcinv(2.0 * confidence_score) * math.sqrt(2) * np.nanstd(values)


def mad_reference(x, threshold=2.5):
    values = x[~np.isnan(x)]
    return np.median(values) + threshold * stats.median_abs_deviation(values) / 0.6745


def contamination_reference(x, confidence_percentile=0.05):
    return np.nanpercentile(x, (1 - confidence_percentile) * 100)


def max_reference(x, factor=1.1):
    return np.nanmax(x) * factor


def score_statistics_reference(scores):
    return np.nanmean(scores, axis=0).tolist(), np.nanstd(scores, axis=0).tolist()
