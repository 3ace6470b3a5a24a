"""The interpolating imputers of the imputation search graph."""
import numpy as np
import pandas as pd
import pytest

from vornik_ts_libs.deps.zirv.imputation import interpolators as ip

ALL = [getattr(ip, name) for name in ip.__all__]
NAN = np.nan


@pytest.mark.parametrize("cls", ALL, ids=ip.__all__)
def test_a_straight_line_is_restored_exactly(cls):
    line = 2.0 * np.arange(20) + 1
    gappy = line.copy()
    gappy[[3, 4, 5, 11, 17]] = NAN
    np.testing.assert_allclose(cls().fit(gappy).transform(gappy), line, atol=1e-9)


@pytest.mark.parametrize("cls", [ip.AkimaImputer, ip.BaryCentricImputer, ip.CubicImputer, ip.QuadraticImputer,
                                 ip.PolynomialImputer, ip.SplineImputer], ids=lambda c: c.__name__)
def test_curved_methods_beat_straight_lines_on_a_smooth_series(cls):
    t = np.arange(40.0)
    wave = np.sin(t / 4)
    gappy = wave.copy()
    gappy[[9, 10, 11, 25, 26]] = NAN
    gaps = np.isnan(gappy)
    linear_error = np.abs(ip.LinearImputer().transform(gappy) - wave)[gaps].max()
    error = np.abs(cls().transform(gappy) - wave)[gaps].max()
    assert error < linear_error / 2


@pytest.mark.parametrize("cls", ALL, ids=ip.__all__)
def test_every_fill_is_the_same_and_draws_nothing_from_the_global_random_stream(cls):
    t = np.arange(60.0)
    gappy = np.c_[np.sin(t / 4) + t / 10, np.cos(t / 5)]
    gappy[[9, 10, 11, 25, 26, 40], 0] = NAN
    gappy[[3, 30, 31], 1] = NAN
    model = cls().fit(gappy)
    first = model.transform(gappy)
    np.random.seed(7)
    np.testing.assert_array_equal(model.transform(gappy), first)
    assert np.random.random() == np.random.RandomState(7).random_sample()


@pytest.mark.parametrize("cls", ALL, ids=ip.__all__)
def test_ends_take_the_nearest_value_and_empty_columns_the_default(cls):
    X = np.array([[NAN, NAN], [1.0, NAN], [NAN, NAN], [3.0, NAN], [NAN, NAN]])
    out = cls(default_value=-1.0).fit(X).transform(X)
    np.testing.assert_allclose(out[:, 0], [1, 1, 2, 3, 3])
    np.testing.assert_array_equal(out[:, 1], -1)
    assert np.isnan(X).sum() == 8  # the input is not written


def test_too_few_known_values_fall_back_to_straight_lines():
    np.testing.assert_allclose(ip.QuadraticImputer().transform(np.array([0.0, NAN, NAN, 3.0])), [0, 1, 2, 3])
    np.testing.assert_allclose(ip.SplineImputer(order=5).transform(np.array([0.0, NAN, 2.0, 3.0, NAN, 5.0])),
                               [0, 1, 2, 3, 4, 5])


def test_frames_keep_their_labels_and_irregular_dates_are_respected():
    index = pd.to_datetime(["2024-01-01", "2024-01-02", "2024-01-05", "2024-01-06"])
    frame = pd.DataFrame({"a": [0.0, NAN, NAN, 5.0]}, index=index)
    out = ip.LinearImputer().fit(frame).transform(frame)
    assert isinstance(out, pd.DataFrame) and out.index.equals(index) and list(out.columns) == ["a"]
    np.testing.assert_allclose(out["a"], [0, 1, 4, 5])  # one and four days after the first value
    series = ip.LinearImputer().transform(pd.Series([1.0, NAN, 3.0], name="s"))
    assert isinstance(series, pd.Series) and series.name == "s" and list(series) == [1, 2, 3]


def test_complete_data_is_returned_unchanged():
    X = np.arange(12.0).reshape(6, 2) ** 2
    for cls in ALL:
        np.testing.assert_array_equal(cls().fit_transform(X), X)


@pytest.mark.parametrize("cls", ALL, ids=ip.__all__)
def test_an_infinite_value_in_a_column_with_gaps_is_refused(cls):
    X = np.c_[np.arange(8.0), np.arange(8.0)]
    X[[2, 5], 1] = NAN
    X[4, 1] = np.inf
    with pytest.raises(ValueError, match="infinite value: column 1 holds one at row 4"):
        cls().fit(X).transform(X)
    X[[2, 5], 1] = 1.0  # nothing to fill: the column passes as it is
    np.testing.assert_array_equal(cls().fit(X).transform(X), X)


def test_more_than_two_dimensions_are_refused():
    with pytest.raises(ValueError, match="2-D"):
        ip.LinearImputer().transform(np.zeros((2, 2, 2)))
