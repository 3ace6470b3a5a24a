"""The dense reconstruction model: scores of wide windows without full-size temporaries."""
import tracemalloc

import numpy as np

from vornik_ts_libs.deps.zirv.anomaly_detection.algorithms import NMT_anomaly as nmt


def test_scores_blocks_of_windows_with_the_whole_matrix_result(monkeypatch):
    rng = np.random.default_rng(1)
    windows = rng.normal(size=(1500, 120)).cumsum(axis=0)
    model = nmt.NMT_anomaly(max_iter=5).fit(windows)
    Z = (windows - model.center_) / model.scale_
    whole = np.abs(model.network_.predict(Z).reshape(Z.shape) - Z).mean(axis=1)
    monkeypatch.setattr(nmt, "SCORED_ROWS", 64)
    tracemalloc.start()
    try:
        scores = model.anomaly_score(windows)
        _, peak = tracemalloc.get_traced_memory()
    finally:
        tracemalloc.stop()
    # the same bits with the pinned libraries; the BLAS kernels of other numpy releases may round a
    # block's products apart from the whole matrix's in the last bit
    np.testing.assert_allclose(scores, whole, rtol=1e-14, atol=0)
    # the standardised block and its reconstruction, not copies of all windows
    assert peak < 0.5 * windows.nbytes
