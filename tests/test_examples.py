import pathlib
import subprocess
import sys

EXAMPLE = pathlib.Path(__file__).resolve().parent.parent / "examples" / "run_sample.py"


def test_sample_run_forecasts_and_evaluates():
    result = subprocess.run([sys.executable, str(EXAMPLE)], capture_output=True, text=True, timeout=300)
    assert result.returncode == 0, result.stderr
    errors = [float(line.rsplit(" ", 1)[1]) for line in result.stdout.splitlines() if "mean absolute error" in line]
    assert len(errors) == 2
    # the sample's noise has a standard deviation of about 1.2: both forecasts must be near it
    assert all(0 < e < 2.5 for e in errors), result.stdout
    assert "missed failures ['2026-01-20T04:00:00']" in result.stdout
