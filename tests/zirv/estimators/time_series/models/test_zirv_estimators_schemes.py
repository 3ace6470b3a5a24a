"""Data transformation schemes: forward on feature and target columns, inverse on predictions."""
import re
import warnings

import numpy as np
import pandas as pd
import pytest
from sklearn.base import clone
from sklearn.linear_model import LinearRegression


def signed_log(x):
    return np.where(x >= 0, np.log(1 + np.abs(x)), -np.log(1 + np.abs(x)))


ELEMENTWISE = {
    "log": (signed_log, lambda y: np.where(y >= 0, np.exp(y) - 1, 1 - np.exp(-y))),
    "sqrt": (np.sqrt, np.square),
    "reciprocal": (lambda x: 1 / (x + 1), lambda y: np.reciprocal(y) - 1),
    "anscombe": (lambda x: 2 * np.sqrt(x + 0.375), lambda y: np.square(y) / 4.0 - 0.375),
    "fisher": (lambda x: np.arctanh(np.clip(x, -0.99999999, 0.99999999)), np.tanh),
}


@pytest.fixture
def data():
    rng = np.random.default_rng(3)
    X = rng.uniform(0.1, 0.9, size=(12, 4))
    X[:, 3] = np.arange(12)  # neither feature nor target
    return X


@pytest.fixture
def make(make_flatten):
    def build(scheme, features=(1, 0), targets=(2,)):
        return make_flatten(features=features, targets=targets, data_transformation_scheme=scheme)
    return build


@pytest.mark.parametrize("scheme", sorted(ELEMENTWISE))
def test_elementwise_scheme_transforms_feature_and_target_columns_only(make, data, scheme):
    forward, inverse = ELEMENTWISE[scheme]
    est = make(scheme)
    out = est._input_data_transformation(data)
    expected = data.copy()
    expected[:, :3] = forward(data[:, :3])
    np.testing.assert_allclose(out, expected, rtol=1e-12)
    assert out is not data and out.dtype == np.float64
    y = out[:, 2:3]
    np.testing.assert_allclose(est._output_data_transformation(y), inverse(y), rtol=1e-12)
    np.testing.assert_allclose(est._output_data_transformation(y), data[:, 2:3], rtol=1e-7)


def test_integer_input_is_converted_to_float(make):
    X = np.arange(12).reshape(4, 3)
    out = make("sqrt")._input_data_transformation(X)
    assert out.dtype == np.float64
    np.testing.assert_allclose(out, np.sqrt(X))


@pytest.mark.parametrize("y", [np.float64(0.5), np.array(0.5)], ids=["numpy-scalar", "zero-dimensional"])
@pytest.mark.parametrize("scheme", sorted(ELEMENTWISE) + ["mean_division", "mean_substraction_log"])
def test_inverse_of_a_single_value_keeps_numpys_result_type(make, y, scheme):
    est = make(scheme, features=[0], targets=[0])
    est._input_data_transformation(np.array([[2.0], [4.0]]))
    back = est._output_data_transformation(y)
    # the vectorized inverse log keeps an array; whole-array operations give a numpy scalar
    assert type(back) is (np.ndarray if scheme == "log" else np.float64)
    means = {"mean_division": 0.5 * 3.0, "mean_substraction_log": np.expm1(0.5) + 3.0}
    expected = means[scheme] if scheme in means else ELEMENTWISE[scheme][1](0.5)
    np.testing.assert_allclose(back, expected, rtol=1e-15)


def test_signed_log_values(make):
    est = make("log", features=[0], targets=[0])
    out = est._input_data_transformation(np.array([[0.0], [-3.0], [3.0]]))
    np.testing.assert_allclose(out.ravel(), [0.0, -np.log(4), np.log(4)], rtol=1e-15)
    np.testing.assert_allclose(est._output_data_transformation(out).ravel(), [0, -3, 3], atol=1e-12)


def test_signed_log_keeps_values_far_below_one(make):
    est = make("log", features=[0], targets=[0])
    X = np.array([[1e-300], [-1e-20], [3e-9], [-2e-6], [1e-5]])
    out = est._input_data_transformation(X)
    np.testing.assert_allclose(out, np.sign(X) * np.log1p(np.abs(X)), rtol=1e-15, atol=0)
    np.testing.assert_allclose(est._output_data_transformation(out), X, rtol=1e-15, atol=0)


@pytest.mark.parametrize("unit", [1e-12, 1e-20, 1e-30, 1e-200])
@pytest.mark.parametrize("scheme, without_log", [("auto", None), ("log", None), ("mean_substraction_log", "mean_substraction")])
def test_log_schemes_forecast_data_in_small_units(make_flatten, series, scheme, without_log, unit):
    # Far below 1 the signed log is the identity to within x / 2, so the forecast divided by the
    # unit is that of the scheme without its log at any small unit.
    plain = make_flatten(features=[0, 1], targets=[0], lookback=3, pred_win=2, data_transformation_scheme=without_log)
    plain = plain.fit(series).predict(series)
    est = make_flatten(features=[0, 1], targets=[0], lookback=3, pred_win=2, data_transformation_scheme=scheme)
    forecast = est.fit(series * unit).predict(series * unit)
    np.testing.assert_allclose(forecast / unit, plain, rtol=1e-8, atol=0)


def test_anscombe_and_fisher_values(make):
    est = make("anscombe", features=[0], targets=[0])
    np.testing.assert_allclose(est._input_data_transformation(np.array([[1.625]])), [[2 * np.sqrt(2)]])
    np.testing.assert_allclose(est._output_data_transformation(np.array([2 * np.sqrt(2)])), [1.625])
    est = make("fisher", features=[0], targets=[0])
    there = est._input_data_transformation(np.array([[1.0], [-3.0]]))
    np.testing.assert_allclose(est._output_data_transformation(there).ravel(), [0.99999999, -0.99999999])


@pytest.mark.parametrize("scheme, op", [
    ("mean_division", np.divide), ("mean_substraction", np.subtract),
    ("mean_division_log", lambda x, m: signed_log(x / m)),
    ("mean_substraction_log", lambda x, m: signed_log(x - m)),
])
def test_mean_schemes_store_means_and_scale_each_target_back(make, data, scheme, op):
    est = make(scheme, features=[1, 0], targets=[2, 0])
    out = est._input_data_transformation(data)
    columns = est.mean_clm_index
    assert sorted(columns) == [0, 1, 2]
    means = data[:, columns].mean(axis=0)
    np.testing.assert_allclose(est.mean_clm, means, rtol=1e-15)
    np.testing.assert_allclose(out[:, columns], op(data[:, columns], means), rtol=1e-12)
    np.testing.assert_array_equal(out[:, 3], data[:, 3])
    # predictions come as groups of one value per target, in target_columns order (2, then 0)
    back = est._output_data_transformation(out[:, [2, 0]].copy())
    np.testing.assert_allclose(back, data[:, [2, 0]], rtol=1e-9)
    flat = est._output_data_transformation(out[:, [2, 0]].ravel())
    np.testing.assert_allclose(flat, data[:, [2, 0]].ravel(), rtol=1e-9)


# numpy's summation order for these means differs between releases above its buffer size (8192
# rows): the means are numpy's own, so they agree on every release.
@pytest.mark.parametrize("features, targets", [([0], [0]), ([1, 0], [2]), ([3, 1, 0], [2, 0])])
@pytest.mark.parametrize("rows", [5, 100, 1000, 20000])
def test_means_equal_numpys_column_means_to_the_last_bit(make, features, targets, rows):
    rng = np.random.default_rng(rows)
    X = rng.normal(size=(rows, 4)) * 1000 + 3
    est = make("mean_substraction", features=features, targets=targets)
    out = est._input_data_transformation(X)
    means = np.mean(X[:, est.mean_clm_index], axis=0)
    np.testing.assert_array_equal(est.mean_clm, means)
    np.testing.assert_array_equal(out[:, est.mean_clm_index], X[:, est.mean_clm_index] - means)


def test_zero_mean_column_is_left_unchanged(make):
    X = np.array([[1.0, -2.0], [3.0, 2.0]])
    est = make("mean_division", features=[0, 1], targets=[1])
    out = est._input_data_transformation(X)
    np.testing.assert_array_equal(out[:, 1], X[:, 1])
    assert est.mean_clm[est.mean_clm_index.index(1)] == 1.0
    est = make("mean_substraction", features=[0, 1], targets=[1])
    np.testing.assert_array_equal(est._input_data_transformation(X)[:, 1], X[:, 1])
    assert est.mean_clm[est.mean_clm_index.index(1)] == 0.0


def test_mean_of_column_with_nan_is_nan(make):
    X = np.array([[1.0, np.nan], [3.0, 2.0]])
    est = make("mean_division", features=[0, 1], targets=[0])
    out = est._input_data_transformation(X)
    assert np.isnan(out[:, 1]).all() and np.isnan(est.mean_clm[est.mean_clm_index.index(1)])


def test_inverse_mean_before_forward_raises_attribute_error(make):
    with pytest.raises(AttributeError):
        make("mean_division")._output_data_transformation(np.ones(3))


def test_inverse_mean_refuses_size_not_multiple_of_targets(make, data, raised):
    est = make("mean_division", targets=[2, 0])
    est._input_data_transformation(data)
    error, text = raised(np.ones(3).reshape, -1, 2)
    with pytest.raises(error, match=re.escape(text)):
        est._output_data_transformation(np.ones(3))


@pytest.mark.parametrize("value, resolved", [(0.0, None), (-1.0, None), (np.nan, "log")], ids=["zero", "neg", "nan"])
def test_auto_resolves_on_every_column(make, data, value, resolved):
    X = data.copy()
    X[:, 3] += 1
    X[5, 3] = value  # a column that is neither feature nor target
    est = make("auto")
    out = est._input_data_transformation(X)
    assert est.data_transformation_scheme_ == resolved
    assert est.get_params()["data_transformation_scheme"] == "auto"
    if resolved is None:
        assert out is X
    else:
        np.testing.assert_allclose(out[:, :3], np.log1p(X[:, :3]), rtol=1e-12)


@pytest.mark.parametrize("scheme, x, y", [
    ("sqrt", -4.0, 1e200),
    ("anscombe", -1.0, 1e200),
    ("reciprocal", -1.0, 0.0),
    ("log", None, 1000.0),
])
def test_values_outside_the_domain_give_nan_or_inf_with_numpys_warning(make, warned, scheme, x, y):
    forward, inverse = ELEMENTWISE[scheme]
    est = make(scheme, features=[0], targets=[0])
    if x is not None:
        X = np.array([[x], [1.0]])
        assert warned(est._input_data_transformation, X) == warned(forward, X) != []
        with np.errstate(all="ignore"):
            np.testing.assert_array_equal(est._input_data_transformation(X), forward(X))
    Y = np.array([y, 1.0])
    assert warned(est._output_data_transformation, Y) == warned(inverse, Y) != []
    with np.errstate(all="ignore"):
        np.testing.assert_array_equal(est._output_data_transformation(Y)[:1], inverse(Y)[:1])


@pytest.mark.parametrize("scheme", ["mean_division", "mean_substraction"])
@pytest.mark.parametrize("X", [
    np.zeros((0, 2)),
    np.array([[np.inf, 1e308], [-np.inf, 1e308]]),
    np.array([[np.inf, 1.0], [1.0, 2.0]]),
], ids=["no-rows", "both-infinities-and-overflowing-sum", "infinite-mean"])
def test_mean_schemes_warn_as_numpys_mean_and_arithmetic_do(make, scheme, X):
    with warnings.catch_warnings(record=True) as expected:
        warnings.simplefilter("always")
        means = np.mean(X, axis=0)
        if scheme == "mean_division":
            means[means == 0] = 1.0
            X / means
        else:
            X - means
    with warnings.catch_warnings(record=True) as got:
        warnings.simplefilter("always")
        make(scheme, features=[0, 1], targets=[0])._input_data_transformation(X)
    assert [str(w.message) for w in got] == [str(w.message) for w in expected] != []
    assert all(w.category is RuntimeWarning for w in got)


def test_domain_errors_follow_numpys_error_state(make, raised):
    est = make("sqrt", features=[0], targets=[0])
    X = np.array([[-1.0], [4.0]])
    with np.errstate(invalid="raise"):
        error, text = raised(np.sqrt, X)
        with pytest.raises(error, match=re.escape(text)):
            est._input_data_transformation(X)
    with np.errstate(invalid="ignore"), warnings.catch_warnings():
        warnings.simplefilter("error")
        out = est._input_data_transformation(X)
    assert np.isnan(out[0, 0]) and out[1, 0] == 2.0


def test_frames_and_lists_are_read_by_position(make, data, message):
    frame = pd.DataFrame(data, columns=list("abcd"))
    np.testing.assert_array_equal(make("log")._input_data_transformation(frame),
                                  make("log")._input_data_transformation(data))
    with pytest.raises(Exception, match=re.escape(message("VORNIKTSLIBS0042E"))):
        make("bogus")._input_data_transformation(frame)
    est = make("auto")
    assert est._input_data_transformation(frame + 1) is not None and est.data_transformation_scheme_ == "log"
    rows = data.tolist()
    np.testing.assert_array_equal(make("log")._input_data_transformation(rows), make("log")._input_data_transformation(data))
    est = make("auto")
    np.testing.assert_array_equal(est._input_data_transformation((data + 1).tolist()),
                                  make("log")._input_data_transformation(data + 1))
    assert est.data_transformation_scheme_ == "log"
    assert make(None)._input_data_transformation(data) is data


def test_unknown_scheme_raises_forward_and_passes_inverse(make, data, message):
    est = make("Log")
    with pytest.raises(Exception, match=re.escape(message("VORNIKTSLIBS0042E"))):
        est._input_data_transformation(data)
    y = np.ones(3)
    assert est._output_data_transformation(y) is y
    assert make(None)._output_data_transformation(y) is y


@pytest.mark.parametrize("X", [np.ones((3, 2)), np.ones(3), np.float64(2.0)],
                         ids=["column-out-of-range", "one-dimensional", "numpy-scalar"])
@pytest.mark.parametrize("scheme", ["log", "mean_division"])
def test_input_the_columns_do_not_fit_raises_numpys_index_error(make, raised, X, scheme):
    error, text = raised(lambda: X[:, [0, 5]])
    assert issubclass(error, IndexError)
    with pytest.raises(error, match=re.escape(text)):
        make(scheme, features=[0, 5], targets=[0])._input_data_transformation(X)


def test_mean_scheme_records_its_columns_before_reading_the_block(make):
    est = make("mean_division", features=[0], targets=[1])
    est._input_data_transformation(np.array([[1.0, 2.0], [3.0, 4.0]]))
    means = est.mean_clm
    est.feature_columns = [0, 5]
    with pytest.raises(IndexError):
        est._input_data_transformation(np.ones((3, 2)))
    assert sorted(est.mean_clm_index) == [0, 1, 5] and est.mean_clm is means


@pytest.mark.parametrize("scheme", ["log", "mean_substraction"])
def test_negative_index_naming_a_listed_column_transforms_it_once(make, scheme):
    # -1 and 1 name the same column of a two-column array: column 0 is neither feature nor target
    X = np.arange(1.0, 7.0).reshape(3, 2)
    expected = X.copy()
    expected[:, 1] = signed_log(X[:, 1]) if scheme == "log" else X[:, 1] - X[:, 1].mean()
    np.testing.assert_allclose(make(scheme, features=[-1], targets=[1])._input_data_transformation(X), expected)


@pytest.mark.parametrize("X", [np.ones((3, 2)), np.ones(3)], ids=["column-out-of-range", "one-dimensional"])
def test_unknown_scheme_is_reported_before_indexing(make, message, X):
    with pytest.raises(Exception, match=re.escape(message("VORNIKTSLIBS0042E"))):
        make("Log", features=[0, 5])._input_data_transformation(X)


def test_fit_and_forecast_under_log_scheme(make_flatten, series, flatten_windows):
    est = make_flatten(features=[0, 1], targets=[0], lookback=3, data_transformation_scheme="log").fit(series)
    logged = np.log1p(series)
    Xw, yw = flatten_windows(logged, [0, 1], [0], 3, 1)
    model = LinearRegression().fit(Xw, yw.ravel())
    window = logged[-3:]
    expected = np.expm1(model.predict(np.concatenate([window[:, 0], window[:, 1]])[None]))
    np.testing.assert_allclose(est.predict(series), expected.reshape(1, 1), rtol=1e-9)


def test_forecast_under_mean_scheme_uses_means_of_the_prediction_input(make_flatten, series, flatten_windows):
    est = make_flatten(features=[0, 1], targets=[1], lookback=3, data_transformation_scheme="mean_division")
    est.fit(series)
    train_means = series[:, :2].mean(axis=0)
    Xw, yw = flatten_windows(series[:, :2] / train_means, [0, 1], [1], 3, 1)
    model = LinearRegression().fit(Xw, yw.ravel())
    rows = series[-3:, :2]
    means = rows.mean(axis=0)  # the observed rows only, not the placeholder row that follows them
    window = rows / means
    expected = model.predict(np.concatenate([window[:, 0], window[:, 1]])[None]) * means[1]
    np.testing.assert_allclose(est.predict(series[-3:]), expected.reshape(1, 1), rtol=1e-9)


# ---------------------------------------------------------------------------------------------
# A data frame and the same values in an array give the same forecast under every scheme


@pytest.fixture
def walk():
    """A positive random walk near 110, one column."""
    rng = np.random.default_rng(0)
    return (110 + np.cumsum(rng.normal(0, 0.3, 120))).reshape(-1, 1)


ROADS = [("frame", "array"), ("array", "frame"), ("frame", "frame"), ("list", "list"), ("array", "list"),
         ("list", "array"), ("series", "series"), ("array", "series"), ("tuple", "tuple")]


def given(kind, values):
    """The rows of `values` in the form `kind`: the forms a caller may hand in for the same series."""
    if kind == "frame":
        return pd.DataFrame(values, columns=[f"c{i}" for i in range(values.shape[1])])
    if kind == "series":
        return pd.Series(values[:, 0], name="y")
    if kind == "list":
        return values.tolist()
    if kind == "tuple":
        return tuple(map(tuple, values.tolist()))
    return values


@pytest.mark.parametrize("scheme", [None, "log", "sqrt", "mean_substraction", "mean_division", "anscombe", "auto"])
@pytest.mark.parametrize("fit_with, predict_with", ROADS)
def test_every_form_of_the_rows_gives_the_array_forecasts(make_flatten, walk, scheme, fit_with, predict_with):
    def fitted(data):
        return make_flatten(lookback=5, data_transformation_scheme=scheme, multistep_prediction_strategy="recursive",
                            multistep_prediction_win=3).fit(data)

    on_array = fitted(walk)
    on_road = fitted(given(fit_with, walk))
    assert on_road.data_transformation_scheme == on_array.data_transformation_scheme
    assert getattr(on_road, "data_transformation_scheme_", "-") == getattr(on_array, "data_transformation_scheme_", "-")
    np.testing.assert_allclose(on_road.predict(given(predict_with, walk[-5:])), on_array.predict(walk[-5:]), rtol=1e-12)
    np.testing.assert_allclose(on_road.predict(given(predict_with, walk[-30:]), prediction_type="sliding"),
                               on_array.predict(walk[-30:], prediction_type="sliding"), rtol=1e-12)
    np.testing.assert_allclose(on_road.predict_multi_step_sliding_window(given(predict_with, walk[-12:])),
                               on_array.predict_multi_step_sliding_window(walk[-12:]), rtol=1e-12)
    assert on_road.score(given(predict_with, walk[-30:])) == pytest.approx(on_array.score(walk[-30:]), rel=1e-12)


def test_auto_keeps_its_parameter_and_chooses_again_at_each_fit(make_flatten, walk):
    est = make_flatten(lookback=5, data_transformation_scheme="auto").fit(walk)
    assert est.data_transformation_scheme_ == "log"
    assert est.get_params()["data_transformation_scheme"] == "auto" == clone(est).data_transformation_scheme
    crossing = walk - walk.mean()  # values <= 0: no log
    refit = est.fit(crossing).predict(crossing[-5:])
    assert est.data_transformation_scheme_ is None
    fresh = make_flatten(lookback=5, data_transformation_scheme="auto").fit(crossing).predict(crossing[-5:])
    np.testing.assert_array_equal(refit, fresh)
    np.testing.assert_array_equal(est.fit(walk).predict(walk[-5:]),
                                  make_flatten(lookback=5, data_transformation_scheme="log").fit(walk).predict(walk[-5:]))


# ---------------------------------------------------------------------------------------------
# Placeholder future rows stay out of the means


@pytest.mark.parametrize("kw", [{}, dict(multistep_prediction_strategy="recursive", multistep_prediction_win=3),
                                dict(pred_win=2, multistep_prediction_strategy="multioutput")])
def test_mean_substraction_forecast_shifts_with_the_series(make_flatten, walk, kw):
    def forecast(shift):
        est = make_flatten(lookback=5, data_transformation_scheme="mean_substraction", **kw).fit(walk + shift)
        return est.predict(walk[-5:] + shift)

    np.testing.assert_allclose(forecast(1000.0) - forecast(0.0), 1000.0, rtol=1e-9)

