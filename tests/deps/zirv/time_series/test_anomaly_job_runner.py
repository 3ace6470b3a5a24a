"""The anomaly job: refusals, regularisation, split and look-back, runners, result records, file entry
and command line."""
import enum
import gzip
import importlib
import json
import os
import pathlib
import re
import subprocess
import sys
import warnings

import numpy as np
import pandas as pd
import pytest
from sklearn.metrics import roc_auc_score
from threadpoolctl import threadpool_info, threadpool_limits

from vornik_ts_libs.deps.zirv.time_series import anomaly_job_runner as ajr
from vornik_ts_libs.deps.zirv.time_series.pipeline import pred_ad
from vornik_ts_libs.deps.zirv.utils import thread_limits
from vornik_ts_libs.deps.zirv.time_series.utils.lookback import APPROACHES
from vornik_ts_libs.deps.zirv.time_series.utils.tsp_pipeline_collection import in_search_unit
from vornik_ts_libs.deps.zirv.time_series.utils.types import (
    AnomalyAlgorithmType as Algo, AnomalyExecutionModeType as Mode, AnomalyScoringAlgorithmType as Scoring,
    AnomalyScoringPredictionType as Pred, ReconstructADAlgorithmType as Recon, RelationshipADAlgorithmType as Rel,
    TSPDAGType, WindowADAlgorithmType as Window)

FEATURES = ["sensor_1", "sensor_2"]
SAMPLE = pathlib.Path(__file__).resolve().parents[4] / "examples" / "data" / "sensors.csv"
SAMPLE_SENSORS = ["sensor_1", "sensor_2", "sensor_3"]
SPIKES = (150, 170)


def sensor_frame(n=200, spikes=SPIKES, freq="1min", seed=3):
    """Two related sinusoidal sensors sampled every minute, with spikes at the given rows."""
    rng = np.random.default_rng(seed)
    steps = np.arange(n)
    s1 = 10 + 3 * np.sin(2 * np.pi * steps / 40) + rng.normal(0, 0.2, n)
    s2 = 0.5 * s1 + rng.normal(0, 0.1, n)
    for row in spikes:
        if row < n:
            s1[row] += 8
    times = pd.date_range("2026-01-01", periods=n, freq=freq).strftime("%Y-%m-%d %H:%M:%S")
    return pd.DataFrame({"Time": times, "sensor_1": s1, "sensor_2": s2})


def job(data, **kwargs):
    settings = dict(feature_columns=FEATURES, target_columns=["sensor_1"], time_column="Time", n_jobs=1,
                    algorithm_type=Algo.WINDOWAD, lookback_win=3, observation_window=5)
    settings.update(kwargs)
    return ajr.anomaly_job_runner_wrapper(data, **settings)


@pytest.fixture
def spy_runner(monkeypatch):
    """Replaces the window and the forecasting runners; records what the job hands them and returns a
    one-row record."""
    calls = []

    def runner(**kwargs):
        calls.append(kwargs)
        return {"timestamps": np.array(["t0"]), "model_summary": "[]", "run_time": 0.0,
                "anomaly_score": np.array([[1.5]]), "anomaly_threshold": np.array([[2.0]]),
                "predictions": np.array([[1.0]]), "lookback_win": kwargs["lookback_win"],
                "num_pipelines_explored": 1, "num_pipelines_finished": 1}

    monkeypatch.setattr(ajr, "run_timeseries_windowad", runner)
    monkeypatch.setattr(ajr, "run_timeseries_deepresid", runner)
    return calls


# ---------------------------------------------------------------------------------------------
# Refusals


def _irregular(n_regular):
    frame = sensor_frame(50)
    steps = [60] * n_regular + [37] * (49 - n_regular)
    times = pd.Timestamp(frame["Time"][0]) + pd.to_timedelta(np.concatenate([[0], np.cumsum(steps)]), unit="s")
    frame["Time"] = times.strftime("%Y-%m-%d %H:%M:%S")
    return frame


def _with(frame, **columns):
    frame = frame.copy()
    for name, values in columns.items():
        frame[name] = values
    return frame


MISSING_TIME = "Missing time values present in time column 'Time'. Remove the rows without a time value and try again."
REFUSALS = [
    ("none", lambda: None, {}, "Input data should not be None"),
    ("array", lambda: np.zeros((60, 3)), {},
     "Allowed input data structure is Pandas DataFrame where as given structure is <class 'numpy.ndarray'>"),
    ("too-large", lambda: sensor_frame(50001, spikes=()), {},
     "Data size too large. Max data size accepted is 50000 data points"),
    ("too-small", lambda: sensor_frame(49, spikes=()), {}, "Data size too small. Min data size accepted is 50 data points"),
    ("no-time-column", lambda: sensor_frame(60), {"time_column": None},
     "Provided time column 'None' is not part of data schema ['Time', 'sensor_1', 'sensor_2']"),
    ("feature", lambda: sensor_frame(60), {"feature_columns": ["sensor_1", "x"]},
     "Some or all of provided feature columns ['sensor_1', 'x'] are not part of input data schema "
     "['Time', 'sensor_1', 'sensor_2']"),
    ("target", lambda: sensor_frame(60), {"target_columns": ["y"]},
     "Some or all of provided target columns ['y'] are not part of input data schema ['Time', 'sensor_1', 'sensor_2']"),
    ("format", lambda: sensor_frame(60), {"time_format": "%d/%m/%Y"},
     "Provided time format '%d/%m/%Y' does not match the format of time column in data: '2026-01-01 00:00:00'. "
     "Supported formats are: 'None' for any of numpy.int, numpy.int8, numpy.int16, numpy.int32, numpy.int64 and "
     "String for Pandas time format.. e.g. '%Y-%m-%d %H:%M:%S'"),
    ("inferred", lambda: _with(sensor_frame(60), Time=["not a time"] * 60), {"time_format": None},
     "Time format of time column 'Time' should either be one of numpy.int, numpy.int8, numpy.int16, numpy.int32, "
     "numpy.int64 or Pandas time format.. e.g. '%Y-%m-%d %H:%M:%S'"),
    ("text-target", lambda: _with(sensor_frame(60), label=["a"] * 60), {"target_columns": ["label"]},
     "Feature columns and target columns need to be numeric"),
    ("duplicate-time", lambda: _with(sensor_frame(60), Time=["2026-01-01 00:00:00"] * 60), {},
     "Duplicate time values present in time column 'Time'. Remove deplicate time values and try again."),
    # a missing time would be filled from its neighbour's: two scored rows of one time
    ("missing-last-time", lambda: _with(sensor_frame(60), Time=list(sensor_frame(60)["Time"][:59]) + [None]),
     {"time_format": None}, MISSING_TIME),
    ("missing-first-time", lambda: _with(sensor_frame(60), Time=pd.to_datetime(sensor_frame(60)["Time"]).where(
        lambda stamps: stamps.index > 0)), {"time_format": None}, MISSING_TIME),
    ("infinity", lambda: _with(sensor_frame(60), sensor_2=[np.inf] + [1.0, 2.0] * 29 + [3.0]), {},
     "Infinite values are present in some of the feature columns. Remove infinite values and try again."),
    ("beyond-float32", lambda: _with(sensor_frame(60), sensor_2=[1e305, -2e305] + [1.0, 2.0] * 29), {},
     "Values of the feature columns ['sensor_2'] exceed the float32 range the detectors compute in (largest magnitude "
     "2e+305; the limit is 3.4028235e+38). Rescale those columns, for example to other units, and try again."),
    ("constant", lambda: _with(sensor_frame(60), sensor_2=[4.0] * 60), {},
     "Some of the feature columns are constant. Drop constant features and try again."),
    ("missing", lambda: _with(sensor_frame(60), sensor_2=[np.nan] * 30 + list(range(30))), {},
     "Data has too many missing values. Prepare data with missing values fewer than 10.0 percent of data or no "
     "missing values and try again."),
    ("observation-window", lambda: sensor_frame(50), {"observation_window": 6},
     "Provided observation window size is too large. Please keep the value to smaller than 10.0% of the data size "
     "and try again."),
    ("irregular", lambda: _irregular(44), {},
     "The initial check on data suggest that the time series is not regularly sampled. Correct the time sampling "
     "and try again."),
    ("lookback-negative", lambda: sensor_frame(60), {"lookback_win": -1},
     "Provided lookback window -1 is not accepted. Set lookback window to any positive integer lower than size of "
     "input data and try again."),
    ("lookback-too-large", lambda: sensor_frame(60), {"lookback_win": 61},
     "Lookback window value should be lower than size of data to be used for training. Set lookback window to any "
     "positive integer lower than size of input data and try again."),
]


@pytest.mark.parametrize("make, kwargs, text", [r[1:] for r in REFUSALS], ids=[r[0] for r in REFUSALS])
def test_refusals(make, kwargs, text):
    assert job(make(), execution_mode=Mode.BATCH, **kwargs) == {"error": text}


@pytest.mark.parametrize("time_format", ["%Y-%m-%d %H:%M:%S", None])
def test_interrupt_while_reading_times_is_not_turned_into_a_refusal(monkeypatch, time_format):
    def interrupted(*args, **kwargs):
        raise KeyboardInterrupt

    monkeypatch.setattr(pd, "to_datetime", interrupted)
    with pytest.raises(KeyboardInterrupt):
        job(sensor_frame(60), time_format=time_format)


def test_interrupt_while_reading_the_file_is_not_turned_into_a_refusal(tmp_path, monkeypatch):
    path = tmp_path / "data.csv"
    sensor_frame(60).to_csv(path, index=False)
    monkeypatch.setattr(pd, "read_csv", lambda *a, **k: (_ for _ in ()).throw(KeyboardInterrupt()))
    with pytest.raises(KeyboardInterrupt):
        ajr.anomaly_job_runner(str(path))


@pytest.mark.parametrize("stage", ["is_present", "run_timeseries_windowad"], ids=["input-checks", "run"])
def test_interrupt_in_the_checks_or_the_run_is_not_turned_into_a_record(monkeypatch, stage):
    def interrupted(*args, **kwargs):
        raise KeyboardInterrupt

    monkeypatch.setattr(ajr, stage, interrupted)
    with pytest.raises(KeyboardInterrupt):
        job(sensor_frame(60))


def test_failing_input_check_becomes_a_record(monkeypatch):
    def failing(*args, **kwargs):
        raise ValueError("column lookup failed")

    monkeypatch.setattr(ajr, "is_present", failing)
    assert job(sensor_frame(60)) == {"error": "column lookup failed"}


def test_feature_count_limit_read_at_call_time(monkeypatch):
    monkeypatch.setattr(ajr, "MAX_COLUMN_SIZE", 1)
    assert job(sensor_frame(60)) == {
        "error": "Data has too many feature columns, enter fewer than 1 columns and try again"}


@pytest.mark.parametrize("rows, window", [(50, 5), (100, 10)])
def test_size_and_window_bounds_pass(spy_runner, rows, window):
    assert "error" not in job(sensor_frame(rows, spikes=()), observation_window=window)
    assert len(spy_runner) == 1


@pytest.mark.parametrize("targets", [["extra"], ["extra", "sensor_1", "extra"]], ids=["once", "listed-twice"])
def test_infinity_in_target_only_is_accepted(spy_runner, targets):
    frame = sensor_frame(60).assign(extra=[np.inf] + [1.0] * 59)
    assert "error" not in job(frame, target_columns=targets, algorithm_type=Algo.PREDAD)
    assert np.isfinite(spy_runner[0]["train_data"]["extra"]).all()


def test_infinity_in_a_target_only_is_read_as_a_missing_reading(spy_runner):
    # the automatic look-back and the runner see the reading filled as a missing one is
    frame = sensor_frame(100)
    frame["extra"] = 2 * frame["sensor_1"]
    frame.loc[30, "extra"] = np.inf
    filled = frame.copy()
    filled.loc[30, "extra"] = filled.loc[29, "extra"]
    assert "error" not in job(frame, target_columns=["extra"], lookback_win="auto", algorithm_type=Algo.PREDAD)
    assert "error" not in job(filled, target_columns=["extra"], lookback_win="auto", algorithm_type=Algo.PREDAD)
    read, plain = spy_runner
    assert read["lookback_win"] == plain["lookback_win"]
    pd.testing.assert_frame_equal(read["train_data"], plain["train_data"])


@pytest.mark.parametrize("dtype", ["Int64", "Float64"])
def test_a_missing_entry_of_a_nullable_feature_is_filled_as_any_missing_value(dtype):
    frame = sensor_frame(100)
    frame["sensor_2"] = (frame["sensor_2"] * 100).round()

    def with_gap(gap, dtype=None, infinity=False):
        copy = frame.copy()
        if dtype:
            copy["sensor_2"] = pd.array(copy["sensor_2"], dtype=dtype)
        copy.loc[30, "sensor_2"] = gap
        if infinity:
            copy.loc[40, "sensor_1"] = np.inf
        return copy

    plain = job(with_gap(np.nan), execution_mode=Mode.BATCH)
    assert job(with_gap(pd.NA, dtype), execution_mode=Mode.BATCH)["result"] == plain["result"]
    assert job(with_gap(pd.NA, dtype, infinity=True), execution_mode=Mode.BATCH) == {
        "error": "Infinite values are present in some of the feature columns. Remove infinite values and try again."}


def _outside_target(frame):
    """The frame with a target column that is no feature: twice sensor 1, one reading infinite."""
    frame = frame.assign(extra=2 * frame["sensor_1"])
    frame.loc[40, "extra"] = -np.inf
    return frame


@pytest.mark.parametrize("algorithm, settings", [
    (Algo.WINDOWAD, {}), (Algo.RELATIONSHIPAD, {"scoring_method": Scoring.IID}), (Algo.RECONSTRUCTAD, {})])
def test_a_target_outside_the_features_ends_in_the_training_error_record(algorithm, settings):
    # these families find a target by its place among the feature columns; the lookup's own message is kept
    record = job(_outside_target(sensor_frame(60)), algorithm_type=algorithm,
                 target_columns=["sensor_1", "extra", "extra"], **settings)
    assert record == {"error": "Error during training: 'extra' is not in list."}


def test_forecasting_job_of_a_target_outside_the_features_reads_its_infinity_as_a_missing_reading():
    # run through: the record equals that of the frame with the reading filled from the row before it
    frame = _outside_target(sensor_frame(200))
    filled = frame.copy()
    filled.loc[40, "extra"] = filled.loc[39, "extra"]
    settings = dict(algorithm_type=Algo.PREDAD, target_columns=["extra"], dag_type=TSPDAGType.BENCHMARK_ML,
                    execution_mode=Mode.BATCH)
    read, plain = job(frame, **settings), job(filled, **settings)
    assert "error" not in read, read.get("error")
    assert len(read["result"]) == 197 and read["result"] == plain["result"]


def test_values_up_to_the_float32_limit_are_accepted(spy_runner):
    frame = sensor_frame(60)
    frame["sensor_2"] *= 3e37  # largest magnitude a little below 3.4e38
    assert "error" not in job(frame)


@pytest.mark.parametrize("unit", [1e-6, 1e-9, 1e-30, 1e30])
def test_window_job_flags_the_same_rows_in_any_unit(unit):
    # The bundled sample, its three sensors read in another unit: the job's look-back, labels and
    # scores are those of the sample as recorded.
    def record(scale):
        frame = pd.read_csv(SAMPLE)
        frame[SAMPLE_SENSORS] = frame[SAMPLE_SENSORS] * scale
        out = ajr.anomaly_job_runner_wrapper(frame, Mode.BATCH, 0.3, SAMPLE_SENSORS, ["sensor_1", "sensor_2"], "Time",
                                             algorithm_type=Algo.WINDOWAD, n_jobs=1)
        values = [row["value"] for row in out["result"]]
        return (out["lookback_window"], np.array([v["anomaly_label"] for v in values]),
                np.array([v["anomaly_score"] for v in values]))

    lookback, labels, scores = record(1.0)
    assert 0 < (labels == -1).sum() < len(labels) // 10
    unit_lookback, unit_labels, unit_scores = record(unit)
    assert unit_lookback == lookback
    np.testing.assert_array_equal(unit_labels, labels)
    np.testing.assert_allclose(unit_scores, scores, rtol=0, atol=0.05)


UNIT_JOBS = {
    "DEEPRESID": {}, "PREDAD": {}, "WINDOWAD": {},
    "RELATIONSHIPAD": {"scoring_method": Scoring.IID, "anomaly_estimator": Rel.GMM_L1},
    "RECONSTRUCTAD": {"anomaly_estimator": Recon.DNN_AE},
}


@pytest.fixture(scope="module")
def unit_job():
    """The job of a family on the sample's last 500 rows (its planted events) read in another unit:
    (labels, scores)."""
    kept = {}

    def run(family, unit):
        if (family, unit) not in kept:
            frame = pd.read_csv(SAMPLE)[500:].reset_index(drop=True)
            frame[SAMPLE_SENSORS] = frame[SAMPLE_SENSORS] * unit
            out = ajr.anomaly_job_runner_wrapper(frame, Mode.BATCH, 0.3, SAMPLE_SENSORS, ["sensor_1", "sensor_2"],
                                                 "Time", algorithm_type=Algo[family], lookback_win=8, n_jobs=1,
                                                 total_execution_time=5, **UNIT_JOBS[family])
            assert "error" not in out, out
            values = [row["value"] for row in out["result"]]
            kept[family, unit] = (np.array([v.get("anomaly_label", [np.nan]) for v in values], dtype=float),
                                  np.array([v["anomaly_score"] for v in values], dtype=float))
        return kept[family, unit]

    return run


@pytest.mark.parametrize("unit", [1e-30, 1e-9, 1e-6, 1e-3, 1e3, 1e30, 2.0**-100, 2.0**100])
@pytest.mark.parametrize("family", sorted(UNIT_JOBS))
def test_every_family_flags_the_same_rows_in_any_unit(unit_job, family, unit):
    # The forecasting families' model search fitted a ridge of alpha 1 to readings in thousandths and
    # below: it forecast nothing, and the job flagged no row of the sample.
    labels, scores = unit_job(family, 1.0)
    unit_labels, unit_scores = unit_job(family, unit)
    if family != "RELATIONSHIPAD":  # scored, not labelled
        assert 0 < (labels == -1).sum() < len(labels) // 10
    np.testing.assert_array_equal(unit_labels, labels)
    np.testing.assert_allclose(unit_scores, scores, rtol=0.05, atol=0.05)


@pytest.fixture(scope="module")
def forecasting_job():
    """A forecasting family's job on the whole sample read in another unit, look-back chosen by the job:
    (labels, scores, thresholds)."""
    kept = {}

    def run(family, unit):
        if (family, unit) not in kept:
            frame = pd.read_csv(SAMPLE)
            frame[SAMPLE_SENSORS] = frame[SAMPLE_SENSORS] * unit
            out = ajr.anomaly_job_runner_wrapper(frame, Mode.BATCH, 0.3, SAMPLE_SENSORS, ["sensor_1", "sensor_2"],
                                                 "Time", algorithm_type=Algo[family], n_jobs=1)
            assert "error" not in out, out
            values = [row["value"] for row in out["result"]]
            kept[family, unit] = tuple(np.array([v[key] for v in values], dtype=float)
                                       for key in ("anomaly_label", "anomaly_score", "anomaly_threshold"))
        return kept[family, unit]

    return run


@pytest.mark.parametrize("unit", [1e-30, 1e-9, 1e-6, 1e-3, 0.3048, 3.7, 1e3, 1e30], ids=lambda v: f"{v:g}")
@pytest.mark.parametrize("family", ["DEEPRESID", "PREDAD"])
def test_forecasting_families_flag_the_same_rows_of_the_whole_sample_in_any_unit(forecasting_job, family, unit):
    # A dozen rows of the sample score within a tenth of their threshold: searched in a unit of its
    # own, or scaled by a factor whose rounding the search's tree amplified, the sample read in
    # thousandths or in 3.7 times its unit lost or gained flags.
    labels, scores, thresholds = forecasting_job(family, 1.0)
    unit_labels, unit_scores, unit_thresholds = forecasting_job(family, unit)
    assert 0 < (labels == -1).sum() < len(labels) // 20
    np.testing.assert_array_equal(unit_labels, labels)
    np.testing.assert_allclose(unit_scores, scores, rtol=1e-9, atol=0)
    np.testing.assert_allclose(unit_thresholds, thresholds, rtol=1e-9, atol=0)


def test_caller_frame_converted_and_filled_even_when_refused():
    frame = sensor_frame(60)
    frame.loc[0:1, "sensor_2"] = np.nan
    frame.loc[10, "sensor_1"] = np.nan
    result = job(frame, observation_window=7)  # refused after the fill
    assert "observation window" in result["error"]
    assert pd.api.types.is_datetime64_any_dtype(frame["Time"])
    assert frame["sensor_2"][0] == frame["sensor_2"][2] and frame["sensor_1"][10] == frame["sensor_1"][9]


def test_frame_passed_straight_from_a_call_is_changed_without_warnings(spy_runner):
    with warnings.catch_warnings():
        warnings.simplefilter("error", FutureWarning)  # pandas' chained-assignment check
        assert "error" not in job(sensor_frame(60).assign(sensor_2=[np.nan] + [1.0, 2.0] * 29 + [3.0]))


def test_execution_mode_errors():
    class Other(enum.Enum):
        HOURLY = "Hourly"

    assert job(sensor_frame(60), execution_mode=Other.HOURLY) == {
        "error": "Provided execution mode Hourly is not accepted. Accepted values are 'Batch' or 'Stream'"}
    record = job(sensor_frame(60), execution_mode="Stream")
    assert record["error"].startswith("Error during training: 'str' object has no attribute 'value'")


def test_exception_in_guard_prints_traceback(capsys):
    record = job(sensor_frame(60), train_test_split_ratio="0.7", execution_mode=Mode.STREAM)
    assert record["error"].startswith("Error during training: ")
    assert "Traceback" in capsys.readouterr().out


# ---------------------------------------------------------------------------------------------
# Sampling, split, look-back and dispatch


def test_one_gap_is_regular(spy_runner):
    frame = sensor_frame(51).drop(index=25).reset_index(drop=True)
    job(frame)
    assert len(spy_runner[0]["train_data"]) + len(spy_runner[0]["test_data"]) == 50  # nothing added


def test_mostly_regular_series_is_resampled(spy_runner):
    job(_irregular(45), execution_mode=Mode.BATCH)
    train = spy_runner[0]["train_data"]
    assert list(train.columns)[0] == "Time" and train.index.tolist() == list(range(len(train)))
    steps = pd.to_datetime(train["Time"]).diff().dropna().unique()
    assert list(steps) == [pd.Timedelta(seconds=60)]
    assert not train.isna().any().any()


def test_integer_time_without_format_is_never_resampled():
    frame = sensor_frame(50)
    frame["Time"] = np.concatenate([[0], np.cumsum([60] * 46 + [37] * 3)]).astype(np.int64)
    assert "not regularly sampled" in job(frame, time_format=None)["error"]


def _calendar_frame(times):
    frame = sensor_frame(len(times))
    frame["Time"] = times
    return frame


YEARS = np.arange(1821, 1901)


@pytest.mark.parametrize("times, time_format", [
    (YEARS.astype(float), "%Y"),
    (YEARS, "%Y"),
    (YEARS.astype(str), "%Y"),
    (pd.date_range("2001-01-01", periods=80, freq="MS").strftime("%Y-%m-%d"), "%Y-%m-%d"),
    (pd.date_range("2001-01-31", periods=80, freq="ME" if pd.__version__ >= "2.2" else "M").strftime("%Y-%m-%d"),
     "%Y-%m-%d"),
    (pd.date_range("2001-04-01", periods=80, freq="QS").strftime("%Y-%m-%d %H:%M"), "%Y-%m-%d %H:%M"),
], ids=["years-as-floats", "years-as-integers", "years-as-text", "month-starts", "month-ends", "quarters"])
def test_calendar_steps_are_regular(spy_runner, times, time_format):
    # leap years and month lengths make these steps differ in seconds, not in the calendar
    job(_calendar_frame(times), time_format=time_format, execution_mode=Mode.BATCH)
    train = spy_runner[0]["train_data"]
    assert len(train) == 80 and (pd.to_datetime(train["Time"]).dt.strftime(time_format) ==
                                 pd.Series(times).astype(str).str.replace(".0", "", regex=False)).all()


def test_calendar_steps_of_varying_length_are_not_regular():
    # yearly, then half-yearly
    times = [f"{year}-01-01" for year in YEARS[:40]] + [f"{1861 + i // 2}-{1 + 6 * (i % 2):02d}-01" for i in range(40)]
    assert "not regularly sampled" in job(_calendar_frame(times), time_format="%Y-%m-%d")["error"]


def _epoch_reading(real):
    """pandas' announced reading of numbers given with a format: as epochs of the format's unit."""
    def to_datetime(values, *args, **kwargs):
        if kwargs.get("format") and pd.api.types.is_numeric_dtype(getattr(values, "dtype", None)):
            return real(values)
        return real(values, *args, **kwargs)
    return to_datetime


@pytest.mark.parametrize("times, epochs, shown", [
    (np.r_[YEARS[:40], np.nan, YEARS[41:]], False, "nan"),
    (YEARS.astype(float), True, "1821.0"),
], ids=["missing-time", "number-read-as-epoch"])
def test_times_the_format_reads_wrongly_are_a_format_mismatch(monkeypatch, times, epochs, shown):
    if epochs:
        monkeypatch.setattr(pd, "to_datetime", _epoch_reading(pd.to_datetime))
    frame = _calendar_frame(times)
    record = job(frame, time_format="%Y")
    assert record == {"error": f"Provided time format '%Y' does not match the format of time column in data: '{shown}'. "
                               "Supported formats are: 'None' for any of numpy.int, numpy.int8, numpy.int16, "
                               "numpy.int32, numpy.int64 and String for Pandas time format.. e.g. '%Y-%m-%d %H:%M:%S'"}
    np.testing.assert_array_equal(frame["Time"], times)


def test_rows_mostly_less_than_a_second_apart_are_not_resampled_to_empty_bins():
    steps = np.r_[0.0, np.cumsum([0.5] * 45 + [1.5] * 4)]
    times = (pd.Timestamp("2026-01-01") + pd.to_timedelta(steps, unit="s")).strftime("%Y-%m-%d %H:%M:%S.%f")
    record = job(_calendar_frame(times), time_format="%Y-%m-%d %H:%M:%S.%f")
    assert record["error"].startswith("The time column 'Time' is mostly sampled less than a second apart")


@pytest.mark.parametrize("time_format, start, unit", [("%H%M", 900, "min"), ("%H%M%S", 90000, "s")])
def test_numbers_written_without_leading_zeros_read_as_their_times(spy_runner, time_format, start, unit):
    # 900 under "%H%M" is 09:00, which the format writes back as 0900
    steps = np.arange(60)
    assert "error" not in job(_calendar_frame(start + steps), time_format=time_format)
    handed = pd.concat([spy_runner[0]["train_data"], spy_runner[0]["test_data"]])["Time"].drop_duplicates()
    np.testing.assert_array_equal(handed, pd.Timestamp("1900-01-01 09:00") + pd.to_timedelta(steps, unit=unit))


@pytest.mark.parametrize("given, expected", [("None", None), ("%Y", "%Y")])
def test_command_line_reads_the_text_none_as_no_time_format(monkeypatch, capsys, given, expected):
    seen = []
    monkeypatch.setattr(ajr, "anomaly_job_runner", lambda **kw: seen.append(kw) or {})
    monkeypatch.setattr(sys, "argv", ["anomaly_job_runner", "-df", "data.csv", "-tf", given])
    ajr.main()
    assert seen[0]["time_format"] == expected


@pytest.mark.parametrize("ratio, train_rows, test_rows", [(0.3, 70, 30), (1, 99, 1)])
def test_stream_split(spy_runner, ratio, train_rows, test_rows):
    job(sensor_frame(100), execution_mode=Mode.STREAM, train_test_split_ratio=ratio)
    call = spy_runner[0]
    assert (len(call["train_data"]), len(call["test_data"])) == (train_rows, test_rows)
    assert call["train_data"].index[-1] + 1 == call["test_data"].index[0]


def test_batch_mode_gives_two_independent_copies(spy_runner):
    job(sensor_frame(100), execution_mode=Mode.BATCH)
    call = spy_runner[0]
    assert call["train_data"].equals(call["test_data"]) and call["train_data"] is not call["test_data"]


def test_runner_keywords(spy_runner):
    job(sensor_frame(100), scoring_method=Scoring.QSCORE, prediction_type=Pred.SLIDING)
    call = spy_runner[0]
    assert list(call) == ["train_data", "test_data", "time_column", "feature_columns", "target_columns",
                          "lookback_win", "observation_window", "scoring_method", "scoring_threshold",
                          "prediction_type", "return_threshold", "anomaly_estimator"]
    assert call["scoring_method"] is Scoring.QSCORE and call["return_threshold"] is True
    assert call["feature_columns"] == FEATURES


@pytest.mark.parametrize("lookback", ["auto", None])
def test_lookback_choice_takes_largest_estimate(spy_runner, monkeypatch, lookback):
    seen = []

    def estimate(X, feature_columns, target_columns, approach, max_lookback):
        seen.append((approach, feature_columns, target_columns, max_lookback, X.shape))
        return {"aic": 4, "bic": 2, "t-stat": np.nan, "cv": 7, "model-cv": 3, "multi-stat": np.nan}[approach]

    monkeypatch.setattr(ajr, "intelligent_lookback_window", estimate)
    job(sensor_frame(100), lookback_win=lookback)
    # "model-cv" last: the others' 7 lies below the 9 lags it may reach on 99 rows of two features
    assert [s[0] for s in seen] == ["aic", "bic", "t-stat", "cv", "multi-stat", "model-cv"]
    assert seen[0][1:] == ([1, 2], [1], 50, (99, 3))
    assert spy_runner[0]["lookback_win"] == 7


@pytest.mark.parametrize("others, model_cv_called, handed", [
    (9, False, 9),  # another approach reaches the 9 lags model-cv may reach: it cannot change the largest
    (8, True, 9),
    (np.nan, True, 9),
], ids=["others-reach-it", "others-below-it", "others-give-none"])
def test_lookback_choice_runs_model_cv_only_where_it_can_change_the_largest(spy_runner, monkeypatch, others,
                                                                          model_cv_called, handed):
    seen = []

    def estimate(X, feature_columns, target_columns, approach, max_lookback):
        seen.append(approach)
        return 9 if approach == "model-cv" else others

    monkeypatch.setattr(ajr, "intelligent_lookback_window", estimate)
    job(sensor_frame(100), lookback_win="auto")
    assert ("model-cv" in seen) == model_cv_called
    assert spy_runner[0]["lookback_win"] == handed


@pytest.mark.parametrize("rows, columns, cycle", [(400, 3, 1.0), (4000, 8, 1.0), (400, 2, 0.0)],
                         ids=["cycles", "cycles-eight-sensors", "noise"])
def test_lookback_choice_is_the_largest_of_all_six_estimates(spy_runner, rows, columns, cycle):
    # real estimates, model-cv left out or not: the job hands on what the largest of all six gives,
    # in value and type
    frame = sensor_frame(rows + 1)
    noise = np.random.default_rng(rows)
    names = [f"s{k}" for k in range(columns)]
    base = cycle * np.sin(2 * np.pi * np.arange(rows + 1) / 48)
    for k, name in enumerate(names):
        frame[name] = (k + 1) * base + noise.normal(0, 0.3, rows + 1)
    job(frame, feature_columns=names, target_columns=names[:2], execution_mode=Mode.STREAM,
        train_test_split_ratio=1, lookback_win="auto")
    values = frame.iloc[:rows].values
    positions = [list(frame.columns).index(name) for name in names]
    estimates = [ajr.intelligent_lookback_window(values, feature_columns=positions, target_columns=positions[:2],
                                                 approach=approach, max_lookback=50) for approach in APPROACHES]
    expected = np.minimum(np.nanmax(estimates), max((rows - 1) // (5 * columns), 1))
    handed = spy_runner[0]["lookback_win"]
    assert handed == expected and type(handed) is type(expected)


@pytest.mark.parametrize("features, train_rows, given, handed", [
    (["sensor_1", "sensor_2"], 100, "auto", 9),  # (99 rows - 1) // (5 x 2 inputs per lag)
    (["sensor_1"], 100, "auto", 19),
    (["sensor_1", "sensor_2"], 8, "auto", 1),  # too short for even one lag by the rule: one lag all the same
    (["sensor_1", "sensor_2"], 100, 30, 30),  # the caller's own look-back is the caller's to choose
], ids=["two-features", "one-feature", "few-rows", "caller-value"])
def test_chosen_lookback_leaves_a_few_training_windows_per_lagged_input(spy_runner, monkeypatch, features,
                                                                         train_rows, given, handed):
    monkeypatch.setattr(ajr, "intelligent_lookback_window", lambda *a, **k: 50)
    job(sensor_frame(100 + 1), feature_columns=features, lookback_win=given, execution_mode=Mode.STREAM,
        train_test_split_ratio=101 - train_rows)
    assert spy_runner[0]["lookback_win"] == handed


def test_job_chooses_a_short_lookback_for_white_noise(spy_runner):
    # no approach may read structure into noise: the job takes the largest of them
    frame = sensor_frame(801)
    frame[FEATURES] = np.random.default_rng(1).normal(size=(801, 2))
    job(frame, lookback_win="auto")
    assert 1 <= spy_runner[0]["lookback_win"] <= 3


def test_lookback_choice_does_not_depend_on_the_unit(spy_runner):
    sample = pd.read_csv(os.path.join(os.path.dirname(__file__), *[os.pardir] * 4, "examples", "data", "sensors.csv"))
    sensors = ["sensor_1", "sensor_2", "sensor_3"]
    for unit in (1.0, 1e-300):
        frame = sample.assign(**{name: sample[name] * unit for name in sensors})
        job(frame, feature_columns=sensors, target_columns=sensors[:2], execution_mode=Mode.STREAM,
            train_test_split_ratio=0.3, lookback_win="auto")
    assert spy_runner[0]["lookback_win"] == spy_runner[1]["lookback_win"] > 3


def blas_threads():
    return max(pool["num_threads"] for pool in threadpool_info())


@pytest.fixture
def four_cores_four_blas_threads(monkeypatch):
    monkeypatch.setattr(thread_limits, "cpu_count", lambda: 4)
    with threadpool_limits(4):
        if blas_threads() < 4:
            pytest.skip("the BLAS library of this environment holds fewer than four threads")
        yield


def test_lookback_and_runner_run_on_the_cores_left_per_worker(monkeypatch, four_cores_four_blas_threads):
    seen = {}
    estimate = ajr.intelligent_lookback_window

    def counting_estimate(*args, **kwargs):
        seen.setdefault("lookback", blas_threads())
        return estimate(*args, **kwargs)

    def runner(**kwargs):
        seen["runner"] = blas_threads()
        return {"error": "stop here"}

    monkeypatch.setattr(ajr, "intelligent_lookback_window", counting_estimate)
    monkeypatch.setattr(ajr, "run_timeseries_windowad", runner)
    job(sensor_frame(100), lookback_win="auto", n_jobs=2)
    assert seen == {"lookback": 2, "runner": 2}
    assert blas_threads() == 4


def test_deep_runner_called_alone_caps_to_its_own_workers(monkeypatch, four_cores_four_blas_threads):
    seen = []

    def search(**kwargs):
        seen.append(blas_threads())
        raise RuntimeError("stop here")

    monkeypatch.setattr(ajr, "generate_tsp_models", search)
    frame = sensor_frame()
    frame["Time"] = pd.to_datetime(frame["Time"])
    with pytest.raises(RuntimeError, match="stop here"):
        ajr.run_timeseries_deepresid(frame.iloc[:140].copy(), frame.iloc[140:].copy(), FEATURES, ["sensor_1"], "Time",
                                     lookback_win=4, n_jobs=4)
    assert seen == [1] and blas_threads() == 4


def test_lookback_without_any_estimate_is_refused(spy_runner, monkeypatch):
    monkeypatch.setattr(ajr, "intelligent_lookback_window", lambda *a, **k: np.nan)
    result = job(sensor_frame(100), lookback_win="auto")
    assert result["error"].startswith("No lookback window could be estimated from the training data.")
    assert not spy_runner


def test_lookback_bounds_inclusive(spy_runner):
    assert "error" not in job(sensor_frame(60), lookback_win=59)  # all 59 training rows
    assert job(sensor_frame(60), lookback_win="12")["error"].startswith("Error during training: ")


LOOKBACK_0 = ("Provided lookback window 0 is not accepted. Set lookback window to any positive integer lower than size "
              "of input data and try again.")


def negative_threshold(value):
    return (f"Provided scoring threshold {value} is not accepted: below zero it lies under the typical training score "
            "and every row would be labelled an anomaly. Set scoring threshold to a number of 0 or more (the default "
            "is 10) and try again.")


@pytest.mark.parametrize("change, text", [
    ({"lookback_win": 0}, LOOKBACK_0),
    ({"lookback_win": np.int64(0)}, LOOKBACK_0),
    ({"scoring_threshold": -1.0}, negative_threshold(-1.0)),
    ({"scoring_threshold": -2, "algorithm_type": Algo.RELATIONSHIPAD}, negative_threshold(-2)),
], ids=["window-lookback-0", "numpy-0", "negative-threshold", "negative-threshold-relationship"])
def test_settings_that_cannot_give_a_result_are_refused(spy_runner, change, text):
    assert job(sensor_frame(60), **change) == {"error": text}
    assert spy_runner == []


def test_zero_lookback_and_threshold_pass_where_they_mean_something(spy_runner, monkeypatch):
    monkeypatch.setattr(ajr, "run_timeseries_relationshipAD", ajr.run_timeseries_windowad)
    assert "error" not in job(sensor_frame(60), algorithm_type=Algo.RELATIONSHIPAD, lookback_win=0)
    assert "error" not in job(sensor_frame(60), scoring_threshold=0)
    assert [call["lookback_win"] for call in spy_runner] == [0, 3]


def test_feature_column_without_values_is_named_not_called_constant():
    frame = sensor_frame(60)
    frame["sensor_2"] = np.nan
    assert job(frame) == {"error": "The feature columns ['sensor_2'] hold no values: every entry is missing. Drop those "
                                   "columns or fill them and try again."}


def _mixed_offsets(frame):
    stamps = pd.to_datetime(frame["Time"]).dt.tz_localize("UTC")
    frame["Time"] = [t.tz_convert("Etc/GMT-1" if i % 2 else "UTC").strftime("%Y-%m-%d %H:%M:%S%z")
                     for i, t in enumerate(stamps)]
    return frame


@pytest.mark.filterwarnings("ignore:In a future version of pandas, parsing datetimes with mixed time zones:FutureWarning")
def test_time_stamps_of_several_utc_offsets_are_named_where_they_need_resampling(spy_runner):
    fmt = "%Y-%m-%d %H:%M:%S%z"
    assert "error" not in job(_mixed_offsets(sensor_frame(200)), time_format=fmt)  # regular: no resampling
    gaps = _mixed_offsets(sensor_frame(200)).drop(index=[50, 80, 120]).reset_index(drop=True)
    assert job(gaps, time_format=fmt) == {"error": (
        "The time column 'Time' holds time stamps with different UTC offsets (+0000, +0100), which cannot be "
        "resampled to one interval. Give every time stamp in one UTC offset, for example converted to UTC, and try "
        "again.")}
    assert len(spy_runner) == 1


def test_unknown_algorithm_type_is_refused():
    class Other(enum.Enum):
        FOURIER = "Fourier"

    assert job(sensor_frame(60), algorithm_type=Other.FOURIER)["error"].startswith(
        "Provided algorithm type Other.FOURIER is not accepted.")


@pytest.mark.parametrize("algorithm, estimators", [(Algo.DEEPRESID, 5), (Algo.PREDAD, 1)])
def test_deep_families_fix_the_member_count(monkeypatch, algorithm, estimators):
    calls = []
    monkeypatch.setattr(ajr, "run_timeseries_deepresid", lambda **kw: calls.append(kw) or {"error": "stop"})
    record = job(sensor_frame(60), algorithm_type=algorithm, num_estimators=3)
    assert calls[0]["num_estimators"] == estimators and calls[0]["anomaly_prediction_type"] is Pred.RECENT
    assert record == {"run_time": "na", "lookback_window": "na", "model_summary": "na",
                      "num_pipelines_explored": "na", "num_pipelines_finished": "na", "result": "na", "error": "stop"}


@pytest.mark.parametrize("n_jobs", [1, 2])
def test_deep_runner_gets_its_search_candidates_unfitted(monkeypatch, n_jobs):
    # a fitted candidate may hold all its training windows (the neighbours regressor does), while the
    # detectors read no more than the candidates' steps
    from sklearn.exceptions import NotFittedError
    from sklearn.utils.validation import check_is_fitted
    search, returned = ajr.generate_tsp_models, []

    def keeping(**kwargs):
        best, explored = search(**kwargs)
        returned.extend(pipeline for pipeline, _ in explored)
        return best, explored

    monkeypatch.setattr(ajr, "generate_tsp_models", keeping)
    record = job(sensor_frame(), algorithm_type=Algo.DEEPRESID, dag_type=TSPDAGType.EXT_ML, lookback_win=4,
                 n_jobs=n_jobs)
    assert "error" not in record and record["num_pipelines_finished"] == len(returned) == 6
    for pipeline in returned:
        with pytest.raises(NotFittedError):
            check_is_fitted(pipeline.steps[-1][1])


# ---------------------------------------------------------------------------------------------
# Result records


@pytest.mark.parametrize("scoring, from_service, keys", [
    (Scoring.IID, True, ["anomaly_score"]),
    (Scoring.CHISQUARE, True, ["anomaly_score", "anomaly_label"]),
    (Scoring.CHISQUARE, False, ["anomaly_score", "anomaly_label", "anomaly_threshold"]),
])
def test_row_record_keys(spy_runner, scoring, from_service, keys):
    record = job(sensor_frame(60), scoring_method=scoring, from_service=from_service)
    assert list(record) == ["run_time", "lookback_window", "model_summary", "num_pipelines_explored",
                            "num_pipelines_finished", "result"]
    assert isinstance(record["run_time"], str) and record["lookback_window"] == "3"
    row = record["result"][0]
    assert row["timestamp"] == "t0" and list(row["value"]) == keys
    assert row["value"]["anomaly_score"] == [1.5]


def test_float64_entries_become_single_lists(monkeypatch):
    record = {"timestamps": np.array(["a", "b"]), "model_summary": "m", "run_time": 0.0,
              "anomaly_score": np.array([1.0, 2.0]), "anomaly_threshold": np.array([3.0, 3.0]),
              "predictions": np.array([1.0, -1.0]), "lookback_win": np.nan,
              "num_pipelines_explored": 2, "num_pipelines_finished": 1}
    monkeypatch.setattr(ajr, "run_timeseries_windowad", lambda **kw: record)
    result = job(sensor_frame(60))
    assert result["lookback_window"] == "nan"
    assert [r["value"] for r in result["result"]] == [
        {"anomaly_score": [1.0], "anomaly_label": [1.0], "anomaly_threshold": [3.0]},
        {"anomaly_score": [2.0], "anomaly_label": [-1.0], "anomaly_threshold": [3.0]}]


def test_incomplete_runner_record_raises_to_caller(monkeypatch):
    monkeypatch.setattr(ajr, "run_timeseries_windowad", lambda **kw: {"predictions": [1.0]})
    with pytest.raises(KeyError):
        job(sensor_frame(60))


def test_get_sklearn_str_repr():
    class Steps:
        steps = [("a", 1), ("b", "x y")]

    assert ajr.get_sklearn_str_repr(Steps()) == "[('a',1),('b','xy'),]"
    assert ajr.get_sklearn_str_repr(sk_pipeline=type("E", (), {"steps": []})()) == "[]"
    with pytest.raises(AttributeError):
        ajr.get_sklearn_str_repr(object())
    with pytest.raises(TypeError):
        ajr.get_sklearn_str_repr()


# ---------------------------------------------------------------------------------------------
# Runners end to end


def _stamp(row):
    return str(pd.Timestamp("2026-01-01") + pd.Timedelta(minutes=row))


SPIKE_STAMPS = sorted(_stamp(r) for r in SPIKES)


def assert_spikes_ranked_first(record, lookback=1):
    """The highest scores belong to the spikes: each of the top rows lies on a spike or within the
    look-back after it (where windows and lags still hold the spike), and every spike is among them."""
    scores = np.array([max([v for v in r["value"]["anomaly_score"] if v == v], default=np.nan)
                       for r in record["result"]], dtype=float)
    stamps = [r["timestamp"] for r in record["result"]]
    top = [stamps[i] for i in np.argsort(-np.nan_to_num(scores, nan=-np.inf))[:2 * lookback]]
    near = {spike: {_stamp(spike + k) for k in range(lookback + 1)} for spike in SPIKES}
    assert all(any(t in rows for rows in near.values()) for t in top), top
    assert all(rows & set(top) for rows in near.values()), top


@pytest.mark.parametrize("algorithm, kwargs", [
    (Algo.WINDOWAD, {"anomaly_estimator": Window.ISOLATION_FOREST, "lookback_win": 1}),
    (Algo.WINDOWAD, {"anomaly_estimator": Window.NEAREST_NEIGHBOR, "lookback_win": 2}),
    (Algo.WINDOWAD, {"anomaly_estimator": Window.OUTLIER_ENSEMBLER, "lookback_win": 1}),
    (Algo.RELATIONSHIPAD, {"anomaly_estimator": Rel.GMM_L1, "scoring_method": Scoring.IID}),
    (Algo.RECONSTRUCTAD, {"anomaly_estimator": Recon.DNN_AE, "lookback_win": 1}),
    (Algo.PREDAD, {"lookback_win": 4, "dag_type": TSPDAGType.BENCHMARK_ML}),
    (Algo.DEEPRESID, {"lookback_win": 4, "dag_type": TSPDAGType.STATS}),
], ids=["window-forest", "window-neighbours", "window-ensembler", "relationship", "reconstruction", "predad",
        "deepresid"])
def test_runners_rank_planted_spikes_first(algorithm, kwargs):
    # trained on the first 140 rows, the spikes lie among the 60 scored test rows
    settings = {"scoring_method": Scoring.QSCORE, **kwargs}
    record = job(sensor_frame(), algorithm_type=algorithm, execution_mode=Mode.STREAM, train_test_split_ratio=0.3,
                 **settings)
    assert "error" not in record, record
    # a window holds the spike through its look-back; on the second reading a forecast after the labelled
    # spike reads its forecast in its place
    lookback = kwargs.get("lookback_win", 1) if algorithm == Algo.WINDOWAD else 1
    assert_spikes_ranked_first(record, lookback)
    json.dumps(record)


def sine_with_spikes(seed, spikes=(100, 200), n=300):
    """A clean sine (noise 0.05) with spikes of +6, about 120 noise deviations, at the given rows."""
    rng = np.random.default_rng(seed)
    values = np.sin(2 * np.pi * np.arange(n) / 30) + rng.normal(0, 0.05, n)
    values[list(spikes)] += 6.0
    times = pd.date_range("2026-01-01", periods=n, freq="1min").strftime("%Y-%m-%d %H:%M:%S")
    return pd.DataFrame({"Time": times, "value": values})


@pytest.mark.parametrize("seed", range(5))
def test_batch_mode_ranks_every_spike_window_above_the_usual_ones(seed):
    # every row trains and is scored: the windows holding a spike (the spike row and the look-back
    # after it) must outrank every usual window, one spike's window not hidden by the other's
    data = sine_with_spikes(seed)
    texts = list(data["Time"])
    record = ajr.anomaly_job_runner_wrapper(
        data, feature_columns=["value"], target_columns=["value"], time_column="Time", n_jobs=1,
        algorithm_type=Algo.WINDOWAD, lookback_win=5, execution_mode=Mode.BATCH, prediction_type=Pred.BATCH,
        scoring_method=Scoring.IID)
    rows = np.array([texts.index(r["timestamp"]) for r in record["result"]])
    scores = np.array([r["value"]["anomaly_score"][0] for r in record["result"]])
    on_spike = (rows >= 100) & (rows < 105) | (rows >= 200) & (rows < 205)
    assert on_spike.sum() == 10
    assert scores[on_spike].min() > scores[~on_spike].max()


def test_batch_forecasting_job_scores_its_rows_without_a_forecaster_of_all_rows(monkeypatch):
    # the training rows are scored from their held-out errors: only new rows need the fit on all rows
    def refused(forecaster, rows):
        raise AssertionError("fitted on all rows")

    monkeypatch.setattr(pred_ad, "_fit_rows", refused)
    settings = dict(algorithm_type=Algo.DEEPRESID, dag_type=TSPDAGType.BENCHMARK_ML)
    assert "error" not in job(sensor_frame(), execution_mode=Mode.BATCH, **settings)
    assert "fitted on all rows" in job(sensor_frame(), execution_mode=Mode.STREAM, **settings)["error"]


def test_deepresid_runner_record_and_counts():
    frame = sensor_frame()
    frame["Time"] = pd.to_datetime(frame["Time"])
    record = ajr.run_timeseries_deepresid(
        frame.iloc[:140].copy(), frame.iloc[140:].copy(), FEATURES, ["sensor_1"], "Time", lookback_win=4,
        num_estimators=5, dag_type=TSPDAGType.BENCHMARK_ML, n_jobs=1, scoring_method=Scoring.QSCORE,
        execution_type="single_node_complete_search")
    assert list(record) == ["timestamps", "model_summary", "run_time", "anomaly_score", "anomaly_threshold",
                            "predictions", "lookback_win", "num_pipelines_explored", "num_pipelines_finished"]
    assert record["num_pipelines_explored"] == record["num_pipelines_finished"] == 3
    assert record["model_summary"].startswith("[('Flatten',Flatten(")
    scores = np.asarray(record["anomaly_score"], dtype=float).ravel()
    assert record["timestamps"][int(np.nanargmax(scores))] in SPIKE_STAMPS
    assert len(record["timestamps"]) == len(scores)


@pytest.mark.parametrize("unit", ["s", "us", "ns"])
def test_deepresid_runner_counts_date_times_in_nanoseconds_whatever_their_unit(unit):
    frame = sensor_frame()
    frame["Time"] = pd.to_datetime(frame["Time"]).astype(f"datetime64[{unit}]")
    expected = pd.to_datetime(sensor_frame()["Time"]).astype("datetime64[ns]").astype("int64").astype(float)
    train, test = frame.iloc[:140].copy(), frame.iloc[140:].copy()
    record = ajr.run_timeseries_deepresid(train, test, FEATURES, ["sensor_1"], "Time", lookback_win=3,
                                          num_estimators=1, n_jobs=1)
    assert "error" not in record
    # the frames handed in now hold the times as floats of nanoseconds since the epoch
    np.testing.assert_array_equal(pd.concat([train["Time"], test["Time"]]), expected)


HISTORY_SPIKES = (60, 110, 185, 215)
FAMILY_SETTINGS = {"DEEPRESID": {}, "PREDAD": {}, "WINDOWAD": {}, "RECONSTRUCTAD": {"anomaly_estimator": Recon.DNN_AE}}
TABLE = [(family, mode, kind) for family in FAMILY_SETTINGS for mode in ("Batch", "Stream")
         for kind in ("TRAINING", "RECENT", "BATCH", "SLIDING")]


@pytest.mark.parametrize("family, mode, kind", TABLE, ids=["-".join(case).lower() for case in TABLE])
def test_each_scored_row_has_history_and_the_spikes_outrank_the_first_rows(family, mode, kind):
    # 240 rows; Stream mode trains on rows 0-143 and tests rows 144-239, two spikes on each side
    lookback, window = 4, 5
    frame = sensor_frame(240, spikes=HISTORY_SPIKES, seed=5)
    row_of = {stamp: row for row, stamp in enumerate(frame["Time"])}
    record = job(frame, algorithm_type=Algo[family], dag_type=TSPDAGType.BENCHMARK_ML, lookback_win=lookback,
                 observation_window=window, execution_mode=Mode(mode), train_test_split_ratio=0.4,
                 prediction_type=Pred[kind], **FAMILY_SETTINGS[family])
    assert "error" not in record, record
    rows = np.array([row_of[r["timestamp"]] for r in record["result"]])
    scores = np.array([r["value"]["anomaly_score"][0] for r in record["result"]])
    labels = np.array([r["value"]["anomaly_label"][0] for r in record["result"]])
    # the rows of the scored part, once each, in time order; none before a window's worth of rows
    first, last = (144, 239) if mode == "Stream" and kind in ("RECENT", "SLIDING") else \
        (0, 143) if mode == "Stream" else (0, 239)
    assert np.all(np.diff(rows) == 1) and rows[-1] == last and lookback - 1 <= rows[0] <= first + lookback
    # a row still short of history cannot outrank a planted spike or be labelled
    reach = [(rows >= spike) & (rows < spike + lookback + window) for spike in HISTORY_SPIKES if first <= spike <= last]
    peaks = [scores[near].max() for near in reach]
    start = rows < first + lookback + window
    assert scores[start].max() < max(peaks) and np.all(labels[start] == 1.0), (rows[start], scores[start], peaks)
    assert any(np.any(labels[near] == -1.0) for near in reach)


def _counting(pipeline, calls):
    own = pipeline.prediction_error
    pipeline.prediction_error = lambda X, **kw: calls.append(kw) or own(X, **kw)
    return pipeline


@pytest.mark.parametrize("runner", ["window", "deep"])
@pytest.mark.parametrize("prediction_type, scoring", [(Pred.RECENT, Scoring.CHISQUARE),
                                                      (Pred.SLIDING, Scoring.CONTEXTUAL_ANOMALY)])
def test_runner_computes_the_test_errors_once_with_the_plain_results(monkeypatch, runner, prediction_type, scoring):
    built, calls = [], []
    frame = sensor_frame()
    if runner == "deep":
        frame["Time"] = pd.to_datetime(frame["Time"])
    train, test = frame.iloc[:140], frame.iloc[140:]
    if runner == "window":
        real = ajr.get_windowad_anomaly_estimator
        monkeypatch.setattr(ajr, "get_windowad_anomaly_estimator",
                            lambda **kw: built.append(_counting(real(**kw), calls)) or built[-1])
        record = ajr.run_timeseries_windowad(train.copy(), test.copy(), "Time", FEATURES, ["sensor_1"], lookback_win=3,
                                             scoring_method=scoring, prediction_type=prediction_type)
        X = test[FEATURES].to_numpy()
    else:
        real = ajr.PredAD
        monkeypatch.setattr(ajr, "PredAD", lambda **kw: built.append(_counting(real(**kw), calls)) or built[-1])
        record = ajr.run_timeseries_deepresid(train.copy(), test.copy(), FEATURES, ["sensor_1"], "Time", lookback_win=3,
                                              num_estimators=1, n_jobs=1, scoring_method=scoring,
                                              anomaly_prediction_type=prediction_type)
        # the pipeline was fitted on the sensors in the search's scale
        _, X, _ = in_search_unit(*(rows.assign(Time=rows["Time"].astype(int).astype(float)).to_numpy()
                                   for rows in (train, test)), [1, 2])
    assert len(calls) == 1
    # the fitted pipeline read plainly, each call computing its own errors, gives the record's values
    (pipeline,) = built
    labels = pipeline.predict(X, prediction_type=prediction_type.value)
    scores, thresholds = pipeline.anomaly_score(X, return_threshold=True, prediction_type=prediction_type.value)
    assert len(calls) == 3
    np.testing.assert_array_equal(record["predictions"], labels)
    np.testing.assert_array_equal(record["anomaly_score"], scores)
    np.testing.assert_array_equal(record["anomaly_threshold"], thresholds)


MIDNIGHTS = pd.date_range("2027-05-01", periods=120, freq="D")


@pytest.mark.parametrize("time_format, texts, scoring", [
    ("%Y-%m-%d %H:%M:%S", MIDNIGHTS.strftime("%Y-%m-%d %H:%M:%S"), Scoring.CHISQUARE),
    ("%d/%m/%Y", MIDNIGHTS.strftime("%d/%m/%Y"), Scoring.CHISQUARE),
    ("%Y-%m-%d %H:%M:%S", MIDNIGHTS.strftime("%Y-%m-%d %H:%M:%S"), Scoring.CONTEXTUAL_ANOMALY),
    (None, MIDNIGHTS.strftime("%Y-%m-%d %H:%M:%S"), Scoring.CHISQUARE),
    (None, MIDNIGHTS.strftime("%Y-%m-%dT%H:%M"), Scoring.CHISQUARE),
    (None, np.arange(120) * 10, Scoring.CHISQUARE),
], ids=["format-at-midnight", "day-first-format", "contextual", "no-format", "no-format-iso", "integer-times"])
def test_record_time_stamps_match_the_input(time_format, texts, scoring):
    # daily rows all at midnight: pandas would print them as dates alone
    rng = np.random.default_rng(2)
    values = np.sin(np.arange(120) / 5) + rng.normal(0, 0.1, 120)
    data = pd.DataFrame({"Time": texts, "sensor_1": values, "sensor_2": 0.5 * values + rng.normal(0, 0.1, 120)})
    written = [str(text) for text in texts]
    record = job(data, time_format=time_format, execution_mode=Mode.STREAM, train_test_split_ratio=0.3,
                 scoring_method=scoring)
    stamps = [row["timestamp"] for row in record["result"]]
    assert len(stamps) >= 36 and stamps == written[len(written) - len(stamps):]


@pytest.mark.parametrize("as_text", [True, False], ids=["texts-with-offsets", "zoned-column"])
def test_record_time_stamps_across_a_daylight_saving_change(as_text):
    times = pd.date_range("2024-03-30", periods=120, freq="h", tz="Europe/Berlin")  # +0100, then +0200
    rng = np.random.default_rng(0)
    values = np.sin(np.arange(120) / 5) + rng.normal(0, 0.1, 120)
    time_format = "%Y-%m-%d %H:%M:%S%z"
    data = pd.DataFrame({"Time": times.strftime(time_format) if as_text else times, "sensor_1": values,
                         "sensor_2": 0.5 * values + rng.normal(0, 0.1, 120)})
    record = job(data, time_format=time_format, execution_mode=Mode.BATCH, prediction_type=Pred.BATCH)
    stamps = [row["timestamp"] for row in record["result"]]
    written = list(times.strftime(time_format))
    assert "error" not in record and stamps == written[len(written) - len(stamps):]


@pytest.mark.parametrize("lookback", [50, 83])
def test_window_family_with_fewer_training_windows_than_a_window_is_wide(lookback):
    rng = np.random.default_rng(0)
    values = np.sin(np.arange(120) / 5) + rng.normal(0, 0.1, 120)
    data = pd.DataFrame({"Time": pd.date_range("2026-01-01", periods=120, freq="h").strftime("%Y-%m-%d %H:%M:%S"),
                         "sensor_1": values, "sensor_2": 0.5 * values + rng.normal(0, 0.1, 120)})
    record = job(data, lookback_win=lookback, execution_mode=Mode.STREAM, train_test_split_ratio=0.3)
    assert "error" not in record, record.get("error")
    assert len(record["result"]) == 36
    for row in record["result"]:
        value = row["value"]
        assert [s > t for s, t in zip(value["anomaly_score"], value["anomaly_threshold"])] == \
            [label == -1 for label in value["anomaly_label"]]


def test_window_runner_timestamps_by_prediction_type():
    frame = sensor_frame(100)
    train, test = frame.iloc[:70], frame.iloc[70:]
    common = dict(lookback_win=1, scoring_method=Scoring.CONTEXTUAL_ANOMALY, data_stationarizer=False)
    contextual = ajr.run_timeseries_windowad(train.copy(), test.copy(), "Time", FEATURES, ["sensor_1"],
                                             prediction_type=Pred.SLIDING, **common)
    n = len(contextual["anomaly_score"])
    assert list(contextual["timestamps"]) == list(frame["Time"].iloc[100 - n:])
    assert list(contextual)[:5] == ["run_time", "anomaly_score", "anomaly_threshold", "predictions", "lookback_win"]
    plain = ajr.run_timeseries_windowad(train.copy(), test.copy(), "Time", FEATURES, ["sensor_1"],
                                        prediction_type=Pred.SLIDING, return_threshold=False, lookback_win=1,
                                        scoring_method=Scoring.QSCORE)
    assert "anomaly_threshold" not in plain
    assert list(plain["timestamps"]) == list(test["Time"].iloc[30 - len(plain["anomaly_score"]):])
    assert all(isinstance(record["timestamps"], np.ndarray) for record in (contextual, plain))


def test_window_runner_stationarises_batch_rows(monkeypatch):
    fitted = []
    real = ajr.get_windowad_anomaly_estimator

    def factory(**kwargs):
        pipeline = real(**kwargs)
        original_fit = pipeline.fit
        pipeline.fit = lambda X: fitted.append(X.copy()) or original_fit(X)
        return pipeline

    monkeypatch.setattr(ajr, "get_windowad_anomaly_estimator", factory)
    frame = sensor_frame(100)
    frame["sensor_2"] = np.cumsum(np.random.default_rng(0).normal(size=100))  # a random walk is differenced
    ajr.run_timeseries_windowad(frame.copy(), frame.copy(), "Time", FEATURES, ["sensor_1"], lookback_win=1,
                                prediction_type=Pred.BATCH)
    (X,) = fitted
    assert X.shape == (100, 2) and np.array_equal(X[0], X[1])


@pytest.mark.parametrize("estimator", list(Window))
def test_window_runner_batch_scores_rank_lasting_faults(estimator):
    # two sensors of one machine cycle (smooth: neighbouring rows differ little) whose first sensor
    # holds a raised level over two stretches: in Batch mode the fault rows must outrank the others
    rng = np.random.default_rng(0)
    steps = np.arange(400)
    s1 = np.sin(2 * np.pi * steps / 40) + rng.normal(0, 0.1, 400)
    s2 = 0.8 * np.sin(2 * np.pi * steps / 40 + 1.0) + rng.normal(0, 0.1, 400)
    truth = np.zeros(400, bool)
    for start in (150, 300):
        s1[start:start + 40] += 1.0
        truth[start:start + 40] = True
    times = pd.date_range("2026-01-01", periods=400, freq="1min").strftime("%Y-%m-%d %H:%M:%S")
    frame = pd.DataFrame({"Time": times, "sensor_1": s1, "sensor_2": s2})
    record = ajr.run_timeseries_windowad(frame.copy(), frame.copy(), "Time", FEATURES, FEATURES, lookback_win=5,
                                         prediction_type=Pred.BATCH, anomaly_estimator=estimator)
    scores = np.asarray(record["anomaly_score"], dtype=float).reshape(-1)
    scored = np.isfinite(scores)
    assert scored.sum() >= 390
    assert roc_auc_score(truth[400 - scores.size:][scored], scores[scored]) > 0.75


def test_relationship_runner_refuses_other_scoring():
    frame = sensor_frame(60)
    assert ajr.run_timeseries_relationshipAD(frame, frame, FEATURES, ["sensor_1"], "Time",
                                             scoring_method=Scoring.CHISQUARE) == {
        "error": "RelationshipAD requires Anomaly Scoring Method to be IID"}


def test_relationship_positions_count_within_features(monkeypatch):
    seen = {}
    real = ajr.get_relationshipad_anomaly_estimator
    monkeypatch.setattr(ajr, "get_relationshipad_anomaly_estimator", lambda **kw: seen.update(kw) or real(**kw))
    frame = sensor_frame(80)
    record = ajr.run_timeseries_relationshipAD(frame.copy(), frame.copy(), ["sensor_2", "sensor_1"], ["sensor_1"],
                                               "Time")
    assert seen["feature_columns"] == ["sensor_2", "sensor_1"] and seen["target_columns"] == [1]
    assert seen["time_column"] == 0 and "predictions" in record


def test_reconstruction_summary_and_cnn_failure():
    frame = sensor_frame(120)
    record = ajr.run_timeseries_reconstructAD(frame.copy(), frame.copy(), FEATURES, ["sensor_1"], "Time",
                                              lookback_win=6, anomaly_estimator=Recon.CNN)
    assert "('autoencoder','ConvAutoencoder(n_channels=2)')" in record["model_summary"]
    with pytest.raises(Exception, match="^Lookback window not compatible with input dim of CNN$") as info:
        ajr.run_timeseries_reconstructAD(frame.copy(), frame.copy(), FEATURES, ["sensor_1"], "Time", lookback_win=3,
                                         anomaly_estimator=Recon.CNN)
    assert "at least 5 rows" in str(info.value.__context__)


@pytest.mark.parametrize("interrupt", [KeyboardInterrupt, SystemExit])
def test_interrupt_during_cnn_fit_is_not_turned_into_the_lookback_error(monkeypatch, interrupt):
    real = ajr.get_reconstructad_anomaly_estimator

    def interrupted_fit(*args, **kwargs):
        raise interrupt

    def factory(**kwargs):
        pipeline = real(**kwargs)
        pipeline.fit = interrupted_fit
        return pipeline

    monkeypatch.setattr(ajr, "get_reconstructad_anomaly_estimator", factory)
    frame = sensor_frame(120)
    with pytest.raises(interrupt):
        ajr.run_timeseries_reconstructAD(frame.copy(), frame.copy(), FEATURES, ["sensor_1"], "Time", lookback_win=6,
                                         anomaly_estimator=Recon.CNN)
    with pytest.raises(interrupt):
        job(frame, algorithm_type=Algo.RECONSTRUCTAD, anomaly_estimator=Recon.CNN, lookback_win=6)


def test_cnn_reads_windows_with_one_channel_per_column_when_columns_are_not_named():
    from vornik_ts_libs.deps.zirv.time_series.utils.reconstructad_pipeline_collection import (
        get_reconstructad_anomaly_estimator,
    )

    values = sensor_frame(120)[FEATURES].to_numpy()
    pipeline = get_reconstructad_anomaly_estimator(anomaly_estimator="CNN", lookback_win=6).fit(values)
    assert pipeline.fitted_steps_[-1][1].n_channels == 2


# The job's default estimator is the window family's: the relationship and reconstruction families
# given a window-family member run with their own default and say so in one line of the job's log.
FAMILY_DEFAULTS = {Algo.RELATIONSHIPAD: ({"scoring_method": Scoring.IID}, Rel.GMM_L1),
                   Algo.RECONSTRUCTAD: ({"lookback_win": 2}, Recon.DNN_AE)}


@pytest.mark.parametrize("algorithm", list(FAMILY_DEFAULTS), ids=["relationship", "reconstruction"])
@pytest.mark.parametrize("estimator", [None, Window.NEAREST_NEIGHBOR], ids=["job-default", "other-window-member"])
def test_family_given_a_window_estimator_runs_its_own_default(caplog, algorithm, estimator):
    settings, default = FAMILY_DEFAULTS[algorithm]
    given = {} if estimator is None else {"anomaly_estimator": estimator}
    with caplog.at_level("INFO", logger=ajr.__name__):
        record = job(sensor_frame(120), algorithm_type=algorithm, **settings, **given)
    assert "error" not in record, record.get("error")
    [line] = [r.getMessage() for r in caplog.records if r.name == ajr.__name__]
    assert line == (f"{algorithm.name}: anomaly_estimator {estimator or Window.ISOLATION_FOREST} is a window-family "
                    f"estimator, as the job's default is; using the family's own default {default} (its choices: "
                    f"{', '.join(str(member) for member in type(default))}).")
    chosen = job(sensor_frame(120), algorithm_type=algorithm, anomaly_estimator=default, **settings)
    assert record["result"] == chosen["result"] and record["model_summary"] == chosen["model_summary"]


@pytest.mark.parametrize("algorithm, estimator, error", [
    (Algo.RECONSTRUCTAD, Rel.GMM_L1,
     "Error during training: The 'anomaly_estimator' argument of RECONSTRUCTAD must be one of "
     "ReconstructADAlgorithmType.DNN_AE, ReconstructADAlgorithmType.CNN (a WindowADAlgorithmType member, such as the "
     "job's default, means ReconstructADAlgorithmType.DNN_AE). Got <RelationshipADAlgorithmType.GMM_L1: 'GMM_L1'> instead."),
    (Algo.RELATIONSHIPAD, "GMM_L1",
     "Error during training: The 'anomaly_estimator' argument of RELATIONSHIPAD must be one of "
     "RelationshipADAlgorithmType.GMM_L1 (a WindowADAlgorithmType member, such as the job's default, means "
     "RelationshipADAlgorithmType.GMM_L1). Got 'GMM_L1' instead."),
], ids=["other-family", "text"])
def test_family_refuses_an_estimator_of_no_family_it_takes(algorithm, estimator, error):
    settings, _ = FAMILY_DEFAULTS[algorithm]
    assert job(sensor_frame(80), algorithm_type=algorithm, anomaly_estimator=estimator, **settings)["error"] == error


def test_relationship_family_refuses_other_scoring_whatever_the_estimator(caplog):
    with caplog.at_level("INFO", logger=ajr.__name__):
        record = job(sensor_frame(80), algorithm_type=Algo.RELATIONSHIPAD, scoring_method=Scoring.CHISQUARE)
    assert record["error"] == "RelationshipAD requires Anomaly Scoring Method to be IID"
    assert not [r for r in caplog.records if r.name == ajr.__name__]


@pytest.mark.parametrize("factory, given, text", [
    ("reconstructad", "IsolationForest",
     "The 'anomaly_estimator' argument of a reconstruction pipeline must be one of ['CNN', 'DNN_AE'] (the values of "
     "ReconstructADAlgorithmType). Got 'IsolationForest' instead."),
    ("relationshipad", "IsolationForest",
     "The 'anomaly_estimator' argument of a relationship pipeline must be one of ['GMM_L1'] (the values of "
     "RelationshipADAlgorithmType). Got 'IsolationForest' instead."),
    ("windowad", "DNN_AE",
     "The 'anomaly_estimator' argument of a window pipeline must be one of ['EllipticEnvelope', 'IsolationForest', "
     "'MinCovDet', 'NearestNeighbor', 'OutlierEnsembler'] (the values of WindowADAlgorithmType). Got 'DNN_AE' "
     "instead."),
], ids=["reconstruction", "relationship", "window"])
def test_detector_factories_name_anomaly_estimator_and_its_choices(factory, given, text):
    module = importlib.import_module(f"vornik_ts_libs.deps.zirv.time_series.utils.{factory}_pipeline_collection")
    with pytest.raises(ValueError, match=re.escape(text)):
        getattr(module, f"get_{factory}_anomaly_estimator")(anomaly_estimator=given)


# ---------------------------------------------------------------------------------------------
# File entry and command line


@pytest.mark.parametrize("kind", ["csv", "json", "csv.gz"])
def test_file_entry_reads_each_kind_and_writes_json(tmp_path, kind):
    frame = sensor_frame(60)
    path = tmp_path / f"data.{kind}"
    if kind == "csv":
        frame.to_csv(path, index=False)
    elif kind == "json":
        frame.to_json(path)
    else:
        with gzip.open(path, "wt") as f:
            frame.to_csv(f, index=False)
    out = tmp_path / "out.json"
    record = ajr.anomaly_job_runner(str(path), feature_columns=FEATURES, target_columns=["sensor_1"],
                                    time_column="Time", algorithm_type=Algo.WINDOWAD, lookback_win=2,
                                    observation_window=5, outputdataName=str(out))
    assert "error" not in record
    assert json.loads(out.read_text()) == json.loads(json.dumps(record))


@pytest.mark.parametrize("name, text", [
    ("data.txt", "provide a csv or a json file path"),
    ("DATA.CSV", "provide a csv or a json file path"),
    ("missing.csv", "provide valid data path"),
    (17, "provide valid data path"),
])
def test_file_entry_input_failures(tmp_path, name, text):
    out = tmp_path / "out.json"
    path = str(tmp_path / name) if isinstance(name, str) else name
    assert ajr.anomaly_job_runner(path, outputdataName=str(out)) == {"error": text}
    assert not out.exists()


def _unreadable(tmp_path, kind):
    if kind == "missing":
        return tmp_path / "missing.csv"
    path = tmp_path / {"empty": "empty.csv", "json": "bad.json", "gzip": "bad.csv.gz", "directory": "folder.csv"}[kind]
    if kind == "directory":
        path.mkdir()
    else:
        path.write_bytes({"empty": b"", "json": b'{"Time": [1, 2', "gzip": b"not gzip at all"}[kind])
    return path


@pytest.mark.parametrize("kind, reason", [
    ("missing", "FileNotFoundError"), ("empty", "EmptyDataError"), ("json", "ValueError"),
    ("gzip", "BadGzipFile"), ("directory", "IsADirectoryError"),
])
def test_unreadable_data_logs_its_reason(tmp_path, caplog, capsys, kind, reason):
    path = _unreadable(tmp_path, kind)
    with caplog.at_level("WARNING", logger=ajr.__name__):
        assert ajr.anomaly_job_runner(str(path)) == {"error": "provide valid data path"}
    assert capsys.readouterr().out == ""
    [entry] = [r for r in caplog.records if r.name == ajr.__name__]
    assert entry.levelname == "WARNING"
    assert repr(str(path)) in entry.getMessage() and f"({reason}: " in entry.getMessage()


def _fifo(path):
    os.mkfifo(path)
    return str(path)


def _link(path, to):
    os.symlink(to, path)
    return str(path)


def _unwritable_folder():
    # sysfs refuses new files even to root, for whom a folder's mode bits are no obstacle
    if not os.path.isdir("/sys/kernel"):
        pytest.skip("no sysfs")
    return "/sys/kernel"


def test_file_entry_reads_the_numbers_of_a_json_file_as_those_of_a_csv_file(tmp_path, spy_runner):
    # three decimals, as a sensor writes them: the default JSON parser misreads some in the last digit
    frame = sensor_frame(200).round({"sensor_1": 3, "sensor_2": 3})
    frame.to_csv(tmp_path / "data.csv", index=False)
    frame.to_json(tmp_path / "data.json", orient="records")
    for name in ("data.csv", "data.json"):
        assert "error" not in ajr.anomaly_job_runner(str(tmp_path / name), feature_columns=FEATURES,
                                                     target_columns=["sensor_1"], time_column="Time",
                                                     algorithm_type=Algo.WINDOWAD, lookback_win=3,
                                                     execution_mode=Mode.BATCH, observation_window=5)
    from_csv, from_json = (call["train_data"] for call in spy_runner)
    pd.testing.assert_frame_equal(from_json, from_csv, check_exact=True)


def _file_then_folder_path(tmp):
    (tmp / "out.json").write_text("kept")
    return str(tmp / "out.json") + "/"


def _never_runs(data, **kwargs):
    pytest.fail("the job ran before its output path was checked")


@pytest.mark.parametrize("output, error, text", [
    (lambda tmp: str(tmp / "no-such-folder" / "out.json"), FileNotFoundError,
     "The 'outputdataName' argument names a file in a folder that does not exist: "),
    (lambda tmp: str(tmp), IsADirectoryError, "The 'outputdataName' argument names a directory, not a file: "),
    (lambda tmp: str(tmp / "data.csv"), ValueError, "The 'outputdataName' argument names the input data file "),
    (lambda tmp: None, TypeError, "The 'outputdataName' argument must be a str path of the JSON file to write, or '' "
                                  "for no output file. Got NoneType instead."),
    (lambda tmp: "/dev/null", ValueError, "The 'outputdataName' argument names a character device, not a regular file: "
                                          "'/dev/null'."),
    (lambda tmp: _fifo(tmp / "fifo"), ValueError, "The 'outputdataName' argument names a FIFO (named pipe), not a "
                                                  "regular file: "),
    (lambda tmp: _link(tmp / "link.json", tmp / "gone" / "out.json"), FileNotFoundError,
     "The 'outputdataName' argument names a file in a folder that does not exist: "),
    (lambda tmp: _unwritable_folder() + "/out.json", PermissionError,
     "The 'outputdataName' argument names a file in a folder where this process cannot create a file: "),
    (lambda tmp: str(tmp / "new.json") + "/", IsADirectoryError,
     "The 'outputdataName' argument ends in a '/', so it names a folder, not a file: "),
    (_file_then_folder_path, IsADirectoryError, "The 'outputdataName' argument ends in a '/', so it names a folder"),
], ids=["missing-folder", "directory", "the-input", "none", "dev-null", "fifo", "dangling-link", "unwritable-folder",
        "folder-path", "folder-path-of-a-file"])
def test_unusable_output_path_is_refused_before_the_job_runs(tmp_path, monkeypatch, output, error, text):
    data = tmp_path / "data.csv"
    sensor_frame(60).to_csv(data, index=False)
    before = data.read_bytes()
    monkeypatch.setattr(ajr, "anomaly_job_runner_wrapper", _never_runs)
    with pytest.raises(error, match=re.escape(text)):
        ajr.anomaly_job_runner(str(data), outputdataName=output(tmp_path))
    assert data.read_bytes() == before
    # a path ending in a folder wrote (or replaced) the file of that name
    assert not (tmp_path / "new.json").exists()
    assert not (tmp_path / "out.json").exists() or (tmp_path / "out.json").read_text() == "kept"


def test_output_file_is_replaced_only_when_complete(tmp_path, monkeypatch):
    out = tmp_path / "out.json"
    out.write_text('{"previous": "record"}')
    monkeypatch.setattr(ajr, "anomaly_job_runner_wrapper", lambda data, **kw: {"run_time": "1.0", "result": []})

    def interrupted(record, file):
        file.write('{"run_time": ')
        raise KeyboardInterrupt

    monkeypatch.setattr(json, "dump", interrupted)
    with pytest.raises(KeyboardInterrupt):
        ajr.anomaly_job_runner(sensor_frame(60), outputdataName=str(out))
    assert out.read_text() == '{"previous": "record"}'
    monkeypatch.undo()
    monkeypatch.setattr(ajr, "anomaly_job_runner_wrapper", lambda data, **kw: {"run_time": "1.0", "result": []})
    ajr.anomaly_job_runner(sensor_frame(60), outputdataName=str(out))
    assert json.loads(out.read_text()) == {"run_time": "1.0", "result": []}
    assert os.listdir(tmp_path) == ["out.json"]  # no temporary file left beside it


def test_output_keeps_its_permissions_and_links(tmp_path, monkeypatch):
    monkeypatch.setattr(ajr, "anomaly_job_runner_wrapper", lambda data, **kw: {"run_time": "1.0", "result": []})
    out = tmp_path / "out.json"
    out.write_text("{}")
    out.chmod(0o600)
    os.symlink(out, tmp_path / "link.json")
    ajr.anomaly_job_runner(sensor_frame(60), outputdataName=str(tmp_path / "link.json"))
    assert os.readlink(tmp_path / "link.json") == str(out)
    assert json.loads(out.read_text()) == {"run_time": "1.0", "result": []}
    assert out.stat().st_mode & 0o777 == 0o600
    assert sorted(os.listdir(tmp_path)) == ["link.json", "out.json"]


def test_output_folder_removed_during_the_job_names_the_output(tmp_path, monkeypatch, capsys):
    folder = tmp_path / "results"
    folder.mkdir()

    def removes_folder(data, **kw):
        folder.rmdir()
        return {"run_time": "1.0", "result": []}

    monkeypatch.setattr(ajr, "anomaly_job_runner_wrapper", removes_folder)
    with pytest.raises(FileNotFoundError) as info:
        ajr.anomaly_job_runner(sensor_frame(60), outputdataName=str(folder / "out.json"))
    assert info.value.filename == str(folder / "out.json") and ".part" not in str(info.value)


def test_file_entry_passes_the_frame_itself(monkeypatch):
    frame = sensor_frame(60)
    seen = []
    monkeypatch.setattr(ajr, "anomaly_job_runner_wrapper", lambda data, **kw: seen.append((data, kw)) or {"ok": 1})
    assert ajr.anomaly_job_runner(frame) == {"ok": 1}
    assert seen[0][0] is frame and len(seen[0][1]) == 19 and seen[0][1]["lookback_win"] is None


def test_file_entry_turns_exceptions_into_records(tmp_path, capsys, monkeypatch):
    def broken(data, **kw):
        raise RuntimeError("tail failed")

    monkeypatch.setattr(ajr, "anomaly_job_runner_wrapper", broken)
    out = tmp_path / "out.json"
    assert ajr.anomaly_job_runner(sensor_frame(60), outputdataName=str(out)) == {"error": "tail failed"}
    assert json.loads(out.read_text()) == {"error": "tail failed"}
    assert "RuntimeError: tail failed" in capsys.readouterr().out


def test_command_line_runs_job_on_csv(tmp_path):
    sensor_frame().to_csv(tmp_path / "price.csv", index=False)
    code = "from vornik_ts_libs.deps.zirv.time_series.anomaly_job_cli import run; run()"
    done = subprocess.run(
        [sys.executable, "-c", code, "-fc", "sensor_1", "sensor_2", "-al", "WINDOWAD", "-em", "STREAM", "-sp", "0.3",
         "-lb", "2", "-ae", "NEAREST_NEIGHBOR", "-sc", "QSCORE", "-output_df", "out.json"],
        cwd=tmp_path, capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr
    lines = done.stdout.splitlines()
    assert lines[0].startswith("run parameters are: {'dataName': './price.csv', 'outputdataName': 'out.json', "
                               "'execution_mode': <AnomalyExecutionModeType.STREAM: 'Stream'>")
    assert lines[1].startswith("results: {'run_time': ")
    assert lines[2].startswith("num cpus: ")
    assert lines[-3:-1] == ["", ""] and lines[-1].startswith("== DONE with TOTAL TIME: ")
    assert_spikes_ranked_first(json.loads((tmp_path / "out.json").read_text()), lookback=2)


CLI = "from vornik_ts_libs.deps.zirv.time_series.anomaly_job_cli import run; run()"


def test_command_line_stream_mode_on_the_sample_flags_its_planted_anomalies(tmp_path):
    # 300 training rows of three sensors: the look-back the job chooses must leave the model enough
    # training windows, or it flags nearly every test row
    sample = os.path.join(os.path.dirname(__file__), *[os.pardir] * 4, "examples", "data", "sensors.csv")
    done = subprocess.run([sys.executable, "-c", CLI, "-df", os.path.abspath(sample), "-fc", "sensor_1", "sensor_2",
                           "sensor_3", "-tc", "sensor_1", "sensor_2", "-em", "STREAM", "-output_df", "out.json"],
                          cwd=tmp_path, capture_output=True, text=True, timeout=600)
    assert done.returncode == 0, done.stderr
    record = json.loads((tmp_path / "out.json").read_text())
    times = pd.read_csv(sample)["Time"]
    flagged = {r["timestamp"] for r in record["result"] if -1 in r["value"]["anomaly_label"]}
    assert len(record["result"]) == 700 and len(flagged) <= 70, (record["lookback_window"], len(flagged))
    # the spikes of sensor 1 and the level shift of sensor 2
    assert {times[620], times[845]} <= flagged and flagged & set(times[900:909])


def test_command_line_defaults_on_the_sample_flag_its_planted_events_not_its_first_rows(tmp_path):
    # Batch mode, prediction type "recent": the rows scored are the training rows, each from the rows
    # before it
    sample = os.path.join(os.path.dirname(__file__), *[os.pardir] * 4, "examples", "data", "sensors.csv")
    done = subprocess.run([sys.executable, "-c", CLI, "-df", os.path.abspath(sample), "-fc", "sensor_1", "sensor_2",
                           "sensor_3", "-tc", "sensor_1", "sensor_2", "-output_df", "out.json"],
                          cwd=tmp_path, capture_output=True, text=True, timeout=600)
    assert done.returncode == 0, done.stderr
    record = json.loads((tmp_path / "out.json").read_text())
    times = list(pd.read_csv(sample)["Time"])
    lookback = int(record["lookback_window"])
    assert [r["timestamp"] for r in record["result"]] == times[lookback:]
    flagged = {times.index(r["timestamp"]) for r in record["result"] if -1 in r["value"]["anomaly_label"]}
    # the sensor 1 spike, frozen stretch and drop and the sensor 2 shift, each with the rows its windows reach
    planted = {*range(620, 631), *range(700, 722), *range(845, 856), *range(900, 920)}
    assert min(flagged) >= 2 * lookback and len(flagged - planted) <= 2, sorted(flagged)
    assert {620, 845} <= flagged and flagged & set(range(900, 910))


@pytest.mark.parametrize("options, error", [
    (["-df", "absent.csv"], "provide valid data path"),
    (["-fc", "no_such_sensor"], "Some or all of provided feature columns ['no_such_sensor'] are not part of"),
], ids=["missing-file", "missing-column"])
def test_command_line_exits_with_status_1_when_the_job_fails(tmp_path, options, error):
    sensor_frame(60).to_csv(tmp_path / "price.csv", index=False)
    done = subprocess.run([sys.executable, "-c", CLI, *options], cwd=tmp_path, capture_output=True, text=True,
                          timeout=300)
    assert done.returncode == 1, done.stderr
    lines = done.stdout.splitlines()
    assert lines[0].startswith("run parameters are: ")
    assert lines[1].startswith("results: {'error': ") and error in lines[1]
    assert lines[2].startswith("num cpus: ")


@pytest.mark.parametrize("output, reason", [
    ("missing/out.json", "names a file in a folder that does not exist: 'missing/out.json'"),
    ("price.csv", "names the input data file './price.csv' itself"),
    ("fifo", "names a FIFO (named pipe), not a regular file: 'fifo'"),
], ids=["missing-folder", "the-input", "fifo"])
def test_command_line_refuses_unusable_output_path_before_the_job(tmp_path, output, reason):
    sensor_frame(60).to_csv(tmp_path / "price.csv", index=False)
    os.mkfifo(tmp_path / "fifo")
    before = (tmp_path / "price.csv").read_bytes()
    done = subprocess.run([sys.executable, "-c", CLI, "-output_df", output], cwd=tmp_path, capture_output=True,
                          text=True, timeout=300)
    assert done.returncode == 2
    assert f"error: argument -output_df/--outputdataName: {reason}" in done.stderr
    assert done.stdout == "" and (tmp_path / "price.csv").read_bytes() == before


def test_command_line_refuses_its_own_log_as_output(tmp_path):
    sensor_frame(60).to_csv(tmp_path / "price.csv", index=False)
    log = tmp_path / "job.log"
    log.write_text("earlier line\n")
    inode = log.stat().st_ino
    with open(log, "a") as stdout:
        done = subprocess.run([sys.executable, "-c", CLI, "-output_df", "/dev/stdout", "-al", "WINDOWAD", "-lb", "2",
                               "-ae", "NEAREST_NEIGHBOR"], cwd=tmp_path, stdout=stdout, stderr=subprocess.PIPE,
                              text=True, timeout=300)
    assert done.returncode == 2, done.stderr
    assert ("error: argument -output_df/--outputdataName: names the file this process's standard output goes to: "
            f"'/dev/stdout' ({str(log)!r})") in done.stderr
    assert log.stat().st_ino == inode and log.read_text() == "earlier line\n"


def test_command_line_refuses_unlisted_choice(tmp_path):
    code = "from vornik_ts_libs.deps.zirv.time_series.anomaly_job_cli import run; run()"
    done = subprocess.run([sys.executable, "-c", code, "-al", "RELATIONSHIPAD"], cwd=tmp_path, capture_output=True,
                          text=True, timeout=120)
    assert done.returncode == 2 and "invalid choice: 'RELATIONSHIPAD'" in done.stderr
    assert "TOTAL TIME" not in done.stdout


def records_agree(pooled, alone):
    """The same job record but for the run time; scores and thresholds to BLAS rounding."""
    assert {k: v for k, v in pooled.items() if k not in ("run_time", "result")} == \
        {k: v for k, v in alone.items() if k not in ("run_time", "result")}
    assert [r["timestamp"] for r in pooled["result"]] == [r["timestamp"] for r in alone["result"]]
    for key in ("anomaly_score", "anomaly_threshold"):
        np.testing.assert_allclose([r["value"][key] for r in pooled["result"]],
                                   [r["value"][key] for r in alone["result"]], rtol=1e-9, atol=1e-12)
    assert [r["value"]["anomaly_label"] for r in pooled["result"]] == \
        [r["value"]["anomaly_label"] for r in alone["result"]]


@pytest.mark.parametrize("algorithm, tasks, extra", [(Algo.PREDAD, [4], {}), (Algo.DEEPRESID, [12], {}),
                                                    (Algo.RECONSTRUCTAD, [4], {"anomaly_estimator": Recon.DNN_AE})],
                         ids=["predad", "deepresid", "reconstructad"])
def test_deep_families_fit_on_the_search_workers_with_the_same_record(pool_calls, algorithm, tasks, extra):
    settings = dict(algorithm_type=algorithm, execution_mode=Mode.STREAM, train_test_split_ratio=0.3, lookback_win=4,
                    dag_type=TSPDAGType.BENCHMARK_ML, scoring_method=Scoring.QSCORE, **extra)
    alone = job(sensor_frame(), n_jobs=1, **settings)
    assert pool_calls == [] and "error" not in alone
    # three candidates: one member of four fits, or three members (no training row has an extreme
    # error, so no held-out fit is made again)
    records_agree(job(sensor_frame(), n_jobs=2, **settings), alone)
    assert pool_calls == tasks
