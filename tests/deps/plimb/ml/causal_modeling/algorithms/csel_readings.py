"""Plain readings for CSEL's tests and its benchmark: the partial-correlation test written with numpy
and scipy only, and a wrapper that counts a test's calls."""
import numpy as np
from scipy import stats


class NumpyParCorrTest:
    """The partial-correlation test read plainly: least-squares residuals, their correlation, Student t."""

    def run_test(self, array, x, y, z=()):
        design = np.column_stack([np.ones(array.shape[0])] + [array[:, c] for c in z])
        coef, *_ = np.linalg.lstsq(design, array[:, [x, y]], rcond=None)
        resid = array[:, [x, y]] - design @ coef
        r = np.corrcoef(resid[:, 0], resid[:, 1])[0, 1]
        dof = array.shape[0] - 2 - len(z)  # the data these readings see have no dependent columns
        return r, 2.0 * stats.t.sf(abs(r * np.sqrt(dof / (1.0 - r * r))), dof)


class CountingTest:
    """Wraps a conditional-independence test and counts its calls."""

    def __init__(self, inner):
        self.inner, self.calls = inner, 0

    def run_test(self, *args):
        self.calls += 1
        return self.inner.run_test(*args)
