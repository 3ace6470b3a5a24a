import numpy as np
import pytest
from sklearn.pipeline import Pipeline

from vornik_ts_libs.sklearn.vornik_series_pipeline import VornikSeriesPipeline
from vornik_ts_libs.transforms.imputers import VornikTSImputer, previous

NAN = np.nan
GAPS = np.array([[NAN, 1.0, NAN], [2.0, NAN, NAN], [NAN, 3.0, 5.0], [NAN, NAN, NAN]])


def test_previous_fills_forward_with_default_before_first_value():
    out = previous(default_value=0).transform(GAPS)
    np.testing.assert_array_equal(out, [[0, 1, 0], [2, 1, 0], [2, 3, 5], [2, 3, 5]])
    assert np.isnan(GAPS).sum() == 8  # the input is not written


def test_previous_keeps_shape_of_one_row_and_empty_input():
    np.testing.assert_array_equal(previous(default_value=-1).transform([[NAN, 2.0]]), [[-1, 2]])
    assert previous().transform(np.empty((0, 3))).shape == (0, 3)


@pytest.mark.parametrize("method, expected", [
    ("previous", [[0, 1, 0], [2, 1, 0], [2, 3, 5], [2, 3, 5]]),
    ("next", [[2, 1, 5], [2, 3, 5], [0, 3, 5], [0, 0, 0]]),
    ("linear", [[2, 1, 5], [2, 2, 5], [2, 3, 5], [2, 3, 5]]),
    ("mean", [[2, 1, 5], [2, 2, 5], [2, 3, 5], [2, 2, 5]]),
])
def test_vornik_ts_imputer_methods(method, expected):
    np.testing.assert_array_equal(VornikTSImputer(method=method).fit(GAPS).transform(GAPS), expected)


def test_vornik_ts_imputer_refuses_unknown_method():
    with pytest.raises(ValueError, match="method must be one of"):
        VornikTSImputer(method="spline").fit(GAPS)
    # a fill that needs no fit is refused at transform too, not run as another method
    with pytest.raises(ValueError, match="method must be one of"):
        VornikTSImputer(method="previous").fit(GAPS).set_params(method="spline").transform(GAPS)


@pytest.mark.parametrize("method", ["previous", "next", "linear", "mean"])
def test_vornik_ts_imputer_fills_no_rows_as_no_rows(method):
    empty = np.empty((0, 3))
    assert VornikTSImputer(method=method).fit(GAPS).transform(empty).shape == (0, 3)


def test_vornik_series_pipeline_is_a_pipeline():
    assert issubclass(VornikSeriesPipeline, Pipeline)


@pytest.mark.parametrize("fitted, given", [((4, 3), (2, 1)), ((4, 1), (2, 3)), ((4,), (2, 3))])
def test_mean_imputer_refuses_another_column_count(fitted, given):
    imputer = VornikTSImputer(method="mean").fit(np.arange(np.prod(fitted), dtype=float).reshape(fitted))
    with pytest.raises(ValueError, match=f"^X has {given[1]} columns; the imputer was fitted on {fitted[-1] if len(fitted) > 1 else 1}"):
        imputer.transform(np.full(given, np.nan))


def test_mean_imputer_fills_a_single_column_given_flat_or_upright():
    imputer = VornikTSImputer(method="mean").fit(np.array([[1.0], [3.0]]))
    np.testing.assert_array_equal(imputer.transform(np.array([np.nan, 5.0])), [2.0, 5.0])
    np.testing.assert_array_equal(VornikTSImputer(method="mean").fit([1.0, 3.0]).transform([[np.nan]]), [[2.0]])
