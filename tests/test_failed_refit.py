"""A fit refused part-way never leaves a model that answers from a mix of the old fit and parts of the
refused one: it keeps the previous fit whole (the model answers as before, bit for bit), or, where the fit
replaces its state step by step, it reads as unfitted."""
import numpy as np
import pytest
from sklearn.exceptions import NotFittedError
from sklearn.linear_model import LinearRegression
from sklearn.utils.validation import check_is_fitted

SERIES = np.cumsum(np.random.default_rng(0).normal(size=(80, 2)), axis=0) + 10.0


def with_gap(values, row=-3, column=0, value=np.nan):
    bad = np.array(values, dtype=float)
    bad[row, column] = value
    return bad


def trend_stack():
    from vornik_ts_libs.deps.zirv.time_series.models.TrendStackForecaster import TrendStackForecaster

    return TrendStackForecaster(pred_win=3)


def outlier_model():
    from sklearn.covariance import EmpiricalCovariance
    from vornik_ts_libs.deps.zirv.anomaly_detection.general_outlier_model import GeneralOutlierModel

    return GeneralOutlierModel(base_learner=EmpiricalCovariance(), predict_function="zirv_log_liklihood")


def autoregression():
    from vornik_ts_libs.kevrast.kevrast_forecasters import KevRastForecaster

    return KevRastForecaster(lookback_win=2)


def feature_generator():
    from vornik_ts_libs.deps.zirv.feature_engineering.model_based_feature_generator import ModelbasedFeatureGenerator

    return ModelbasedFeatureGenerator(estimator=LinearRegression())


TARGET = SERIES[:, 1]
WIDER = with_gap(np.column_stack([SERIES, SERIES[:, 0]]), column=2)

# (model maker, good fit arguments, refused fit arguments, what the fitted model answers)
CASES = {
    "outlier model, gap": (outlier_model, (SERIES,), (with_gap(SERIES),), lambda m: m.predict(SERIES)),
    "outlier model, wider": (outlier_model, (SERIES,), (WIDER,), lambda m: m.predict(SERIES)),
    "autoregression, infinity": (autoregression, (SERIES,), (with_gap(SERIES, -2, 1, np.inf),), lambda m: m.predict()),
    "autoregression, too short": (autoregression, (SERIES,), (np.ones((2, 3)),),
                                  lambda m: (m.predict(), m.predict(SERIES), m.n_features_in_)),
    "feature generator, wider": (feature_generator, (SERIES, TARGET), (WIDER, TARGET), lambda m: m.transform(SERIES)),
}


@pytest.mark.parametrize("make, good, refused, answer", CASES.values(), ids=CASES.keys())
def test_refused_refit_keeps_the_previous_fit(make, good, refused, answer):
    model = make().fit(*good)
    before = answer(model)
    with pytest.raises(Exception):
        model.fit(*refused)
    after = answer(model)
    for old, new in zip(before, after) if isinstance(before, tuple) else [(before, after)]:
        np.testing.assert_array_equal(new, old)


@pytest.mark.parametrize("refused", [SERIES[:3, :1], with_gap(SERIES[:, :1])], ids=["too short", "gap"])
@pytest.mark.parametrize("call", [lambda m: m.predict(SERIES[:, :1]), lambda m: m.predict(),
                                  lambda m: m.update_single_observation(SERIES[:1, :1])],
                         ids=["forecast", "forecast after the fit", "update"])
def test_trend_stack_refused_refit_reads_as_unfitted(refused, call):
    # its fit replaces the trend model and the stored series before the residual model is fitted
    model = trend_stack().fit(SERIES[:, :1])
    with pytest.raises(Exception):
        model.fit(refused)
    with pytest.raises(NotFittedError, match="This TrendStackForecaster instance is not fitted yet"):
        call(model)


def windowed_estimator():
    from vornik_ts_libs.zirv.estimators.time_series.models.zirv_estimators import ZIRVTimeSeriesEstimator
    from vornik_ts_libs.zirv.transformers.preprocessing.ts_transformer import Flatten

    return ZIRVTimeSeriesEstimator([("f", Flatten(feature_col_index=[0, 1], target_col_index=[0], lookback_win=4)),
                                    ("m", LinearRegression())], [0, 1], [0], lookback_win=4, store_lookback_history=True)


@pytest.mark.parametrize("refused", [SERIES[:4], with_gap(SERIES, value=np.inf)], ids=["too short", "infinity"])
def test_windowed_estimator_refused_refit_reads_as_unfitted(refused):
    # its fit stores the new history first and refits its steps in place
    model = windowed_estimator().fit(SERIES)
    with pytest.raises(Exception):
        model.fit(refused)
    for call in (lambda: model.predict(), lambda: model.predict(SERIES), lambda: check_is_fitted(model)):
        with pytest.raises(NotFittedError):
            call()
    np.testing.assert_array_equal(model.fit(SERIES).predict(), windowed_estimator().fit(SERIES).predict())


def forecaster():
    from vornik_ts_libs.deps.zirv.preprocessing.transformer import XYScaler
    from vornik_ts_libs.deps.zirv.preprocessing.ts_transformer import Flatten
    from vornik_ts_libs.deps.zirv.time_series.pipeline._forecaster import Forecaster

    steps = [("scale", XYScaler()), ("window", Flatten(feature_col_index=[1], target_col_index=[1])),
             ("model", LinearRegression())]
    return Forecaster(steps, feature_columns=[1], target_columns=[1], lookback_win=4, pred_win=2,
                      store_lookback_history=True)


def test_forecaster_refused_refit_reads_as_unfitted():
    # its fit stores the new history and refits the window steps in place before the model refuses a gap
    model = forecaster().fit(SERIES)
    with pytest.raises(ValueError, match="NaN"):
        model.fit(with_gap(SERIES * 3 + 50, column=1))
    for call in (lambda: model.predict(), lambda: model.predict(SERIES), lambda: model.score(SERIES),
                 lambda: check_is_fitted(model)):
        with pytest.raises(NotFittedError, match="This Forecaster instance is not fitted yet"):
            call()
    np.testing.assert_array_equal(model.fit(SERIES).predict(SERIES), forecaster().fit(SERIES).predict(SERIES))
    check_is_fitted(model)
