"""The unit the anomaly job searches forecasting pipelines in: readings of ordinary magnitude as recorded,
others scaled by one power of two into the middle of that range."""
import numpy as np
import pytest

from vornik_ts_libs.deps.zirv.time_series.utils import tsp_pipeline_collection as tsp


@pytest.mark.parametrize("largest, factor", [
    (1.0, 1.0), (67.2, 1.0), (8191.5, 1.0),  # ordinary: [1, 2^13)
    (0.999, 2.0**7), (3e-9, 2.0**35), (1e-300, 2.0**1003),
    (8192.0, 2.0**-7), (6.72e31, 2.0**-99), (3e38, 2.0**-121),
], ids=lambda v: f"{v:g}")
def test_search_scale_brings_the_largest_searched_magnitude_into_the_middle_octave(largest, factor):
    # the time column (1e18) and the column outside the search (1e-20) are not read
    X = np.array([[1.7e18, -largest, 1e-20, largest / 3], [1.7e18, np.nan, 0.0, np.inf]])
    assert tsp.search_scale(X, [1, 3]) == factor
    if factor != 1.0:
        assert 2.0**6 <= largest * factor < 2.0**7


@pytest.mark.parametrize("values", [np.zeros((3, 2)), np.full((2, 2), np.nan), np.array([[np.inf, -np.inf]])])
def test_search_scale_leaves_columns_without_a_nonzero_finite_value(values):
    assert tsp.search_scale(values, [0, 1]) == 1.0


def test_in_search_unit_scales_the_searched_columns_of_both_blocks_by_the_training_factor():
    train = np.array([[5.0, 2e-3, -1e-3], [6.0, 1e-3, 3e-3]])
    test = np.array([[7.0, 9e-3, 1.0]])
    scaled_train, scaled_test, factor = tsp.in_search_unit(train, test, [1, 2])
    assert factor == 2.0**15  # 2^-9 <= 3e-3 < 2^-8
    np.testing.assert_array_equal(scaled_train, np.column_stack([train[:, 0], train[:, 1:] * factor]))
    np.testing.assert_array_equal(scaled_test, np.column_stack([test[:, 0], test[:, 1:] * factor]))
    assert train[0, 1] == 2e-3 and test[0, 1] == 9e-3  # the given blocks are left as they were
    ordinary = np.array([[5.0, 20.0], [6.0, 30.0]])
    kept_train, kept_test, factor = tsp.in_search_unit(ordinary, test, [1])
    assert factor == 1.0 and kept_train is ordinary and kept_test is test
