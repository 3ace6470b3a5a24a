"""The time-series library's context: online interpolators and forecasting models.

``get_context()`` returns one shared context object. Its attribute path
``packages.time_series.forecasting.transformation.interpolate`` holds the online interpolator classes,
and ``packages.time_series.forecasting.models`` the forecasting models whose library-side handle
(``_j_fm``) the forecasting interpolator drives.

Online interpolation
--------------------
An online interpolator takes a stream of observations one at a time through ``update(value,
timestamp=None)``; a missing observation is NaN (or None). Observations come back, in arrival order,
as ``(timestamp, value)`` pairs once they are final: a valid value as soon as every gap before it is
filled, a gap as soon as the interpolator has the observations after it that it needs
(``post_cursors`` valid values). ``flush()`` fills the gaps still waiting with what is there and returns
the rest. ``interpolate(values)`` runs a whole array through a fresh stream and returns the filled array.
Timestamps default to 0, 1, 2, ... and are the x values of the interpolation.
"""

from vornik_ts_libs._lazy import import_serially

import_serially("numpy")

import math
import numbers
import threading
from collections import deque
from types import SimpleNamespace

import numpy as np

__all__ = [
    "get_context",
    "OnlineLinearInterpolator",
    "OnlineSplineInterpolator",
    "OnlineAveragingInterpolator",
    "OnlineForecastingInterpolator",
    "SmoothingForecastingModel",
]


def _count(value, name):
    if isinstance(value, bool) or not isinstance(value, numbers.Integral) or value < 0:
        raise ValueError(f"{name} must be a non-negative integer. Got {value!r} instead.")
    return int(value)


def _missing(value):
    return value is None or (isinstance(value, numbers.Real) and math.isnan(value))


class _OnlineInterpolator:
    """Streaming gap filler over ``pre_cursors`` valid observations before a gap and ``post_cursors`` after."""

    def __init__(self, pre_cursors, post_cursors):
        self.pre_cursors = _count(pre_cursors, "pre_cursors")
        self.post_cursors = _count(post_cursors, "post_cursors")
        if self.pre_cursors + self.post_cursors == 0:
            raise ValueError("pre_cursors and post_cursors cannot both be 0: a gap needs observations to fill from.")
        self._before = deque(maxlen=max(self.pre_cursors, 1))
        self._pending = []  # (timestamp, value or None), in arrival order, from the first open gap on
        self._next_time = 0.0
        self._last_time = None  # of the last observation taken

    def _estimate(self, before, after, t):
        """Value at ``t`` from the valid points before and after it (lists of (t, v)): NaN without
        any point, the point's value with one, else the kind's curve through them."""
        points = before + after
        if not points:
            return math.nan
        if len(points) == 1:
            return points[0][1]
        return self._curve(points, t)

    def _curve(self, points, t):
        raise NotImplementedError

    def update(self, value, timestamp=None):
        """Take one observation; return the (timestamp, value) pairs that are now final."""
        t = self._next_time if timestamp is None else float(timestamp)
        # a NaN or infinite time compares after nothing: every later observation would be refused
        if not math.isfinite(t):
            raise ValueError(f"The timestamp must be a finite number. Got {timestamp!r} instead.")
        # a curve through two points of one time (or times out of order) has no slope to fill from
        if self._last_time is not None and not t > self._last_time:
            raise ValueError(f"The timestamp {t!r} does not come after the last observation's, {self._last_time!r}: "
                             "a stream takes its observations in time order, one per time.")
        point = (t, None if _missing(value) else float(value))
        # an observation refused part-way (by the curve or the model) leaves the stream as it was, so
        # that the observations after it still go through and none taken before is lost
        state = (self._before.copy(), list(self._pending), self._next_time)
        self._next_time = t + 1.0
        self._pending.append(point)
        try:
            out = self._resolve(final=False)
        except BaseException:
            self._before, self._pending, self._next_time = state
            raise
        self._last_time = t
        return out

    def flush(self):
        """Fill the gaps still waiting with the observations there are; return the remaining pairs."""
        return self._resolve(final=True)

    def interpolate(self, values):
        """Run ``values`` (1-D) through a fresh stream; return the filled float array. (The forecasting
        interpolator's fresh stream shares its model, which keeps learning from every run.)"""
        values = np.asarray(values, dtype=float)
        # a table of several columns would be read as one run of values, columns mixed
        if sum(size > 1 for size in values.shape) > 1:
            raise ValueError(f"interpolate takes a one-dimensional run of values. Got shape {values.shape} instead.")
        stream = type(self)(*self._arguments())
        out = []
        for v in values.ravel():
            out.extend(v for _, v in stream.update(v))
        out.extend(v for _, v in stream.flush())
        return np.array(out, dtype=float)

    def _arguments(self):
        return self.pre_cursors, self.post_cursors

    def _emit_valid(self, point, out):
        out.append(point)
        self._before.append(point)

    def _resolve(self, final):
        out = []
        while self._pending:
            gap = next((i for i, (_, v) in enumerate(self._pending) if v is None), None)
            if gap is None:
                for point in self._pending:
                    self._emit_valid(point, out)
                self._pending.clear()
                break
            after = [p for p in self._pending[gap + 1:] if p[1] is not None][: self.post_cursors]
            if len(after) < self.post_cursors and not final:
                # Valid values before the gap are final already.
                for point in self._pending[:gap]:
                    self._emit_valid(point, out)
                del self._pending[:gap]
                break
            for point in self._pending[:gap]:
                self._emit_valid(point, out)
            t = self._pending[gap][0]
            before = list(self._before)[-self.pre_cursors:] if self.pre_cursors else []
            out.append((t, self._estimate(before, after, t)))
            del self._pending[: gap + 1]
        return out


class OnlineLinearInterpolator(_OnlineInterpolator):
    """Fill a gap from the least-squares line through the points around it (the straight line between
    the two neighbours with one point on each side)."""

    def _curve(self, points, t):
        if len(points) == 2:
            (x0, y0), (x1, y1) = points
            return y0 + (y1 - y0) * (t - x0) / (x1 - x0)
        x, y = np.array(points).T
        slope, intercept = np.polyfit(x, y, 1)
        return float(slope * t + intercept)


class OnlineSplineInterpolator(_OnlineInterpolator):
    """Fill a gap from the natural cubic spline through the points around it."""

    def _curve(self, points, t):
        import_serially("scipy.interpolate")
        from scipy.interpolate import CubicSpline

        x, y = np.array(points).T
        # no spline passes through an infinite point (scipy refuses it, and the stream would refuse
        # every observation after it): the gap has no finite fill, as the other kinds' arithmetic says
        if not np.isfinite(y).all():
            return math.nan
        return float(CubicSpline(x, y, bc_type="natural")(t))


class OnlineAveragingInterpolator(_OnlineInterpolator):
    """Fill a gap with the mean of the points around it."""

    def _curve(self, points, t):
        return float(np.mean([v for _, v in points]))


class OnlineForecastingInterpolator(_OnlineInterpolator):
    """Fill a gap with a forecasting model's next forecast; no observation after the gap is awaited.

    Parameters
    ----------
    model_handle
        The library-side model (a forecasting model's ``_j_fm``): ``observe(value)`` learns an
        observation, ``forecast(steps)`` returns the next ``steps`` values. Filled values are observed
        too, so a run of gaps follows the forecast path.
    """

    def __init__(self, model_handle):
        for name in ("observe", "forecast"):
            if not callable(getattr(model_handle, name, None)):
                raise TypeError(f"The model handle must provide {name}(); got {type(model_handle).__name__}.")
        self.model_handle = model_handle
        super().__init__(1, 0)

    def _arguments(self):
        return (self.model_handle,)

    def _emit_valid(self, point, out):
        super()._emit_valid(point, out)
        self.model_handle.observe(point[1])

    def _estimate(self, before, after, t):
        value = float(np.asarray(self.model_handle.forecast(1)).ravel()[0])
        if math.isfinite(value):  # a model that has seen nothing yet forecasts NaN: nothing to learn
            self.model_handle.observe(value)
        return value


class _SmoothingModelHandle:
    """Double exponential smoothing (level and trend) updated one observation at a time."""

    def __init__(self, alpha, beta):
        self.alpha, self.beta = float(alpha), float(beta)
        self.level = self.trend = None
        self._lock = threading.Lock()

    def observe(self, value):
        with self._lock:
            if self.level is None:
                self.level, self.trend = float(value), 0.0
                return
            previous = self.level
            self.level = self.alpha * value + (1 - self.alpha) * (self.level + self.trend)
            self.trend = self.beta * (self.level - previous) + (1 - self.beta) * self.trend

    def forecast(self, steps):
        with self._lock:
            if self.level is None:
                return np.full(int(steps), math.nan)
            return self.level + self.trend * np.arange(1, int(steps) + 1)


class SmoothingForecastingModel:
    """Forecasting model of the library: double exponential smoothing.

    Parameters
    ----------
    alpha : float, default 0.5
        Level smoothing weight, in (0, 1].
    beta : float, default 0.1
        Trend smoothing weight, in [0, 1].
    """

    def __init__(self, alpha=0.5, beta=0.1):
        if not 0 < alpha <= 1 or not 0 <= beta <= 1:
            raise ValueError(f"alpha must be in (0, 1] and beta in [0, 1]. Got alpha={alpha!r}, beta={beta!r}.")
        self._j_fm = _SmoothingModelHandle(alpha, beta)

    def update(self, value):
        """Learn one observation."""
        self._j_fm.observe(value)

    def forecast(self, steps=1):
        """The next ``steps`` values."""
        return self._j_fm.forecast(steps)


_CONTEXT = None
_CONTEXT_LOCK = threading.Lock()


def get_context():
    """Return the shared context object of the time-series library."""
    global _CONTEXT
    with _CONTEXT_LOCK:
        if _CONTEXT is None:
            interpolate = SimpleNamespace(
                OnlineLinearInterpolator=OnlineLinearInterpolator,
                OnlineSplineInterpolator=OnlineSplineInterpolator,
                OnlineAveragingInterpolator=OnlineAveragingInterpolator,
                OnlineForecastingInterpolator=OnlineForecastingInterpolator,
            )
            models = SimpleNamespace(SmoothingForecastingModel=SmoothingForecastingModel)
            forecasting = SimpleNamespace(transformation=SimpleNamespace(interpolate=interpolate), models=models)
            _CONTEXT = SimpleNamespace(packages=SimpleNamespace(time_series=SimpleNamespace(forecasting=forecasting)))
        return _CONTEXT
