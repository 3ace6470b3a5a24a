"""The search's native kernels against plain numpy/Python readings (no TensorFlow needed)."""
import os
import subprocess
import sys

import numpy as np
import pytest

from vornik_ts_libs.deps.plimb.ml.causal_modeling.examples.public_cloud_IA_pipeline import _window_kernels as kernels


def numpy_rbf_mmd(X, Y, gammas, squared=True):
    def mean_kernel(a, b, gamma):
        d = ((a[:, None, :] - b[None, :, :]) ** 2).sum(-1)
        return np.exp(-gamma * d).mean()

    out = np.array([[[mean_kernel(x, x, g) + mean_kernel(y, y, g) - 2 * mean_kernel(x, y, g) for y in Y] for x in X]
                    for g in gammas])
    return out if squared else np.sqrt(np.clip(out, 0, None))


@pytest.mark.parametrize("sizes_x, sizes_y, gammas", [
    ([4, 6], [5, 1, 3], [0.1, 0.5]),
    ([1], [1], [1.0]),
    ([7], [7, 2], [0.01, 0.1, 1.0, 10.0]),
], ids=["two-by-three", "single-rows", "four-gammas"])
@pytest.mark.parametrize("squared", [True, False])
def test_rbf_mmd_matches_numpy_reading(sizes_x, sizes_y, gammas, squared):
    rng = np.random.default_rng(len(sizes_x) + len(gammas))
    X = [rng.normal(size=(n, 3)) for n in sizes_x]
    Y = [rng.normal(size=(n, 3)) for n in sizes_y]
    got = kernels.rbf_mmd(X, Y, gammas, squared=squared)
    assert got.shape == (len(gammas), len(X), len(Y))
    np.testing.assert_allclose(got, numpy_rbf_mmd(X, Y, gammas, squared), rtol=1e-12, atol=1e-14)


def test_rbf_mmd_identical_bags_give_zero_and_rounding_is_clipped():
    x = np.random.default_rng(1).normal(size=(5, 4))
    squared = kernels.rbf_mmd([x], [x.copy()], [0.3], squared=True)
    assert abs(squared[0, 0, 0]) < 1e-14
    assert kernels.rbf_mmd([x], [x.copy()], [0.3], squared=False)[0, 0, 0] == pytest.approx(0.0, abs=1e-7)


@pytest.mark.parametrize("X, Y, match", [
    ([np.zeros((0, 2))], [np.ones((2, 2))], "at least one row"),
    ([np.zeros((2, 2))], [np.ones((2, 3))], "same number of columns"),
    ([np.zeros((2, 2, 2))], [np.ones((2, 2))], "2-D array"),
    ([np.zeros((2, 2))], [np.array([[1.0, np.nan], [2.0, 3.0]])], "finite values"),
], ids=["empty-bag", "width-mismatch", "three-dims", "missing-value"])
def test_rbf_mmd_refuses_malformed_bags(X, Y, match):
    with pytest.raises(ValueError, match=match):
        kernels.rbf_mmd(X, Y, [0.1])


@pytest.mark.parametrize("gamma", [-50.0, float("nan"), float("inf")])
def test_rbf_mmd_refuses_a_kernel_width_that_is_not_a_finite_non_negative_number(gamma):
    with pytest.raises(ValueError, match="kernel width"):
        kernels.rbf_mmd([np.zeros((2, 2))], [np.ones((2, 2))], [0.1, gamma])


@pytest.mark.parametrize("times, end, length, tol, expected", [
    ([10, 20, 30, 40, 50], 50, 15, 0.3, (None, None)),   # rel_len 20/15 above 1.3; tie at 35 takes index 2
    ([10, 20, 30, 40, 50], 50, 15, None, (2, 4)),
    ([10, 20, 30, 40, 50], 50, 20, 0.3, (2, 4)),         # rel_len exactly 1
    ([10, 20, 30, 40, 50], 50, 30, 0.0, (1, 4)),         # the tolerance bound itself passes
    ([10, 20, 30], 12, 5, 0.3, (None, None)),            # start and end collapse
], ids=["out-of-tolerance", "no-tolerance", "exact", "zero-tolerance", "collapsed"])
def test_locate_window_table(times, end, length, tol, expected):
    assert kernels.locate_window(np.array(times), end, length, tol) == expected


def python_scan(times, window_len, ts, te, step, tol):
    """The scan rules written out in Python, locating windows with numpy."""
    def locate(arr, end_time):
        e = int(np.argmin(np.abs(arr - end_time)))
        s = int(np.argmin(np.abs(arr - (end_time - window_len))))
        if s >= e:
            return None
        rel = (arr[e] - arr[s]) / window_len
        if tol is not None and (rel > 1 + tol or rel < 1 - tol):
            return None
        return s, e

    out, held = [], (-1, -1)
    for p in range(0, len(times), step):
        t = times[p]
        if t == 0.0 or t - window_len < times[0]:
            continue
        if ts <= t - window_len <= te or ts <= t <= te:
            continue
        if held[0] < 0:
            found = locate(times, t)
            held = found if found else (-1, -1)
        else:
            found = locate(times[held[0]:p + 1], t)
            if found is None:
                continue
            found = (found[0] + held[0], found[1] + held[0])
            if found == held:
                continue
            held = found
        if held[1] - held[0] < 2:
            continue
        out.append(held)
    return out


@pytest.mark.parametrize("seed, step, tol", [(0, 1, 0.3), (1, 3, 0.3), (2, 1, None), (3, 2, 0.1)])
def test_scan_partition_matches_python_rules(seed, step, tol):
    rng = np.random.default_rng(seed)
    times = np.cumsum(rng.integers(30, 400, size=300)).astype(np.int64)
    times[rng.choice(300, 5, replace=False)[:2]] = 0  # zero times are never window ends
    times = np.sort(times)
    ts, te = times[150], times[160]
    expected = python_scan(times.astype(float), 900.0, ts, te, step, tol)
    assert expected, "the case should rank windows"
    assert kernels.scan_partition(times, 900.0, ts, te, step, tol) == expected


def test_scan_partition_skips_windows_touching_the_query():
    times = np.arange(1, 101) * 100
    windows = kernels.scan_partition(times, 500, 4000, 5000, 1, 0.3)
    for start, end in windows:
        assert not (4000 <= times[end] - 500 <= 5000 or 4000 <= times[end] <= 5000)
        assert end - start >= 2
    assert len(set(windows)) == len(windows)


def test_module_reached_by_bare_name_is_the_dotted_module(ex):
    code = ("import sys; sys.path.append(%r)\n"
            "import _window_kernels\n"
            "import %s._window_kernels as dotted\n"
            "assert _window_kernels is dotted, (_window_kernels, dotted)\n"
            "assert _window_kernels.__spec__.name == dotted.__name__\n"
            "print('same')") % (ex.folder, ex.PACKAGE)
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, cwd=os.path.dirname(__file__))
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == "same"
