"""Partial-correlation test of conditional independence."""
from vornik_ts_libs._kernels.partial_correlation import partial_correlation


class ParCorrTest:
    """Tests X independent of Y given Z by the partial correlation of linear-regression residuals.

    The p-value is two-sided, from Student's t with ``rows - 2 - rank(Z)`` degrees of freedom.
    """

    def run_test(self, array, x, y, z=()):
        """(partial correlation, p-value) of columns `x` and `y` of `array` given its columns `z`.

        A column-major (Fortran-ordered) float64 `array` is read in place; any other is copied.
        """
        return partial_correlation(array, x, y, z)
