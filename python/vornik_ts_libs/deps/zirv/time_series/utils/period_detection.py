"""Period estimate of a series from its autocorrelation."""

from vornik_ts_libs._lazy import import_serially

import_serially("numpy")

import numpy as np


def guess_period(series, max_period=None):
    """Estimate the dominant period of a one-dimensional series.

    The series is detrended (least-squares line) and its sample autocorrelation computed; the period
    is the lag of the highest local maximum of the autocorrelation between lag 2 and ``max_period``
    (default: half the series). A peak counts only above ``max(0.2, 4 / sqrt(n))``: white noise of n
    values has autocorrelations of spread about ``1 / sqrt(n)``, and the largest of many lags reaches
    about three times that.

    Parameters
    ----------
    series : array-like
        The values, oldest first: one column. Non-finite values are left out.
    max_period : int, optional
        The periods considered lie below it.

    Returns
    -------
    int
        The period, or 0 when the series shows none.
    """
    x = np.asarray(series, dtype=float)
    if x.ndim > 1 and x.size != x.shape[0]:
        raise ValueError(f"guess_period reads one series: one column of values. Got an array of shape {x.shape} "
                         "instead.")
    x = x.ravel()
    x = x[np.isfinite(x)]
    n = x.size
    if n < 8:
        return 0
    largest = float(np.max(np.abs(x)))
    if largest == 0.0:
        return 0
    # in units of a power of two near the largest magnitude (an exact division): what follows is free
    # of the unit the series was recorded in, and no square overflows
    x = x / 2.0 ** np.floor(np.log2(largest))
    t = np.arange(n, dtype=float)
    x = x - np.polyval(np.polyfit(t, x, 1), t)
    energy = float(np.dot(x, x))
    # what is left of a straight line after rounding is no variation
    if energy <= n * (64 * np.finfo(float).eps) ** 2:
        return 0
    size = 1 << int(np.ceil(np.log2(2 * n)))
    spectrum = np.fft.rfft(x, size)
    acf = np.fft.irfft(spectrum * np.conj(spectrum), size)[:n] / energy
    limit = n // 2 if max_period is None else min(int(max_period), n - 2)
    if limit < 3:
        return 0
    lags = np.arange(2, limit)
    peaks = lags[(acf[lags] > acf[lags - 1]) & (acf[lags] >= acf[lags + 1]) & (acf[lags] > max(0.2, 4.0 / np.sqrt(n)))]
    if peaks.size == 0:
        return 0
    return int(peaks[np.argmax(acf[peaks])])
