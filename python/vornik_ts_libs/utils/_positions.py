"""Column positions checked against the columns an input holds."""

from vornik_ts_libs._lazy import import_serially

import_serially("numpy")

import numpy as np

__all__ = ["check_positions"]


def check_positions(columns, n_columns):
    """Refuse the first integer of ``columns`` outside ``n_columns`` columns (negative ones count
    from the end, as numpy reads them). Other entries pass: their reader judges them.

    Raises
    ------
    IndexError
        Said by position, where numpy would say only "index out of bounds".
    """
    outside = [c for c in columns if isinstance(c, (int, np.integer)) and not -n_columns <= c < n_columns]
    if outside:
        raise IndexError(f"Column index {outside[0]} is outside the {n_columns} input columns.")
