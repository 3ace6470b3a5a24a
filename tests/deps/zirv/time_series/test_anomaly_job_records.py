"""Records of whole anomaly jobs of every family, in Batch and Stream mode, against records kept from
an earlier build: the window, forecasting and reconstruction steps may change how they hold their
arrays, never the numbers a job gives.

    python tests/deps/zirv/time_series/test_anomaly_job_records.py --write

rewrites the kept records with the installed build (only when a change of results is intended).
"""
import importlib.metadata
import json
import pathlib
import sys
import zlib

import numpy as np
import pandas as pd
import pytest

from vornik_ts_libs.deps.zirv.anomaly_detection.algorithms import NMT_anomaly as nmt
from vornik_ts_libs.deps.zirv.time_series import anomaly_job_runner as ajr
from vornik_ts_libs.deps.zirv.time_series.utils.types import (
    AnomalyAlgorithmType as Algo, AnomalyExecutionModeType as Mode, AnomalyScoringAlgorithmType as Scoring,
    ReconstructADAlgorithmType as Recon, RelationshipADAlgorithmType as Rel, TSPDAGType)

KEPT = pathlib.Path(__file__).with_name("anomaly_job_records.json")
SENSORS = [f"sensor_{k + 1}" for k in range(4)]
FAMILIES = {
    "WINDOWAD": {},
    "RELATIONSHIPAD": {"scoring_method": Scoring.IID, "anomaly_estimator": Rel.GMM_L1},
    "RECONSTRUCTAD": {"anomaly_estimator": Recon.DNN_AE},
    "PREDAD": {},
    "DEEPRESID": {},
}
MODES = {"batch": {"execution_mode": Mode.BATCH},
         "stream": {"execution_mode": Mode.STREAM, "train_test_split_ratio": 0.6}}


def sensor_frame(rows=240, seed=0):
    """Related daily-cycle sensors with planted spikes, a shift and a flat stretch in the last fifth."""
    rng = np.random.default_rng(seed)
    steps = np.arange(rows)
    base = np.sin(2 * np.pi * steps / 60)
    data = {"Time": pd.date_range("2026-01-01", periods=rows, freq="1min").strftime("%Y-%m-%d %H:%M:%S")}
    for k, name in enumerate(SENSORS):
        data[name] = (k + 1) * base + rng.normal(0, 0.3, rows) + 0.1 * k
    frame = pd.DataFrame(data)
    for row in rng.choice(np.arange(int(rows * 0.8), rows), 4, replace=False):
        frame.iloc[row, 1 + rng.integers(len(SENSORS))] += 8
    frame.iloc[rows - 30:rows - 20, 2] += 3
    frame.iloc[rows - 15:rows - 8, 3] = frame.iloc[rows - 16, 3]
    return frame


def job_record(family, mode):
    record = ajr.anomaly_job_runner_wrapper(
        sensor_frame(), feature_columns=SENSORS, target_columns=SENSORS[:2], time_column="Time",
        algorithm_type=Algo[family], dag_type=TSPDAGType.BENCHMARK_ML, lookback_win=6, n_jobs=1,
        **MODES[mode], **FAMILIES[family])
    assert "error" not in record, record
    rows = record.pop("result")
    record.pop("run_time")
    values = {key: [r["value"].get(key) for r in rows] for key in ("anomaly_score", "anomaly_threshold",
                                                                   "anomaly_label")}
    return {"summary": record, "timestamps": [r["timestamp"] for r in rows], **values}


CASES = [(family, mode) for family in FAMILIES for mode in MODES]
# the model search and the models themselves give other numbers under other releases of these
LIBRARIES = ("numpy", "pandas", "scipy", "scikit-learn")


def library_versions():
    return {name: importlib.metadata.version(name) for name in LIBRARIES}


@pytest.fixture(scope="module")
def kept():
    records = json.loads(KEPT.read_text())
    if records["libraries"] != library_versions():
        pytest.skip(f"the records were kept with {records['libraries']}; these libraries are {library_versions()}")
    return records


@pytest.mark.parametrize("family, mode", CASES, ids=[f"{f.lower()}-{m}" for f, m in CASES])
def test_job_records_are_the_kept_ones(kept, monkeypatch, family, mode):
    # the reconstruction scores blocks of windows at a time; small blocks show that they add up to
    # the scores of all windows at once
    monkeypatch.setattr(nmt, "SCORED_ROWS", 64)
    got, want = job_record(family, mode), kept[f"{family}-{mode}"]
    assert got["summary"] == want["summary"]
    assert got["timestamps"] == want["timestamps"]
    for key in ("anomaly_score", "anomaly_threshold"):
        if want[key][0] is None:
            assert all(v is None for v in got[key])
            continue
        np.testing.assert_allclose(np.array(got[key], dtype=float), np.array(want[key], dtype=float),
                                   rtol=1e-9, atol=1e-12, err_msg=key)
    assert got["anomaly_label"] == want["anomaly_label"]


@pytest.mark.parametrize("mode", list(MODES))
@pytest.mark.parametrize("salt", [b"a", b"b"])
def test_window_records_do_not_hang_on_the_last_digits_of_a_log(monkeypatch, mode, salt):
    # machines differ in the last digit or two of a log; the calibration's ties must absorb that, not
    # turn it into other thresholds and scores
    exact = job_record("WINDOWAD", mode)
    log = np.log

    def moved_log(x, *args, **kwargs):
        values = log(x, *args, **kwargs)
        if np.ndim(values) == 0 or values.dtype != np.float64:
            return values
        flat = values.reshape(-1).copy()
        steps = np.array([zlib.crc32(v.tobytes() + salt) % 5 - 2 for v in flat], dtype=float)
        flat = np.where(np.isfinite(flat) & (flat != 0), flat + steps * np.spacing(flat), flat)
        return flat.reshape(values.shape)

    monkeypatch.setattr(np, "log", moved_log)
    moved = job_record("WINDOWAD", mode)
    assert moved["anomaly_label"] == exact["anomaly_label"]
    for key in ("anomaly_score", "anomaly_threshold"):
        if exact[key][0] is not None:
            np.testing.assert_allclose(np.array(moved[key], dtype=float), np.array(exact[key], dtype=float),
                                       rtol=1e-9, err_msg=key)


# the relationship family scores "IID", whose records hold no labels
LABELLED_CASES = [(family, mode) for family, mode in CASES if family != "RELATIONSHIPAD"]


@pytest.mark.parametrize("family, mode", LABELLED_CASES, ids=[f"{f.lower()}-{m}" for f, m in LABELLED_CASES])
def test_a_row_is_labelled_exactly_where_its_score_lies_above_its_threshold(family, mode):
    got = job_record(family, mode)
    labels = np.array(got["anomaly_label"], dtype=float)
    with np.errstate(invalid="ignore"):
        above = np.array(got["anomaly_score"], dtype=float) > np.array(got["anomaly_threshold"], dtype=float)
    assert (labels == -1).any()
    np.testing.assert_array_equal(labels == -1, above)


if __name__ == "__main__" and sys.argv[1:] == ["--write"]:
    KEPT.write_text(json.dumps({"libraries": library_versions(), **{f"{f}-{m}": job_record(f, m) for f, m in CASES}},
                               separators=(",", ":")) + "\n")
