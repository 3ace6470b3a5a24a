"""One fitted estimator shared by several threads: every call forecasts as it would alone."""
import threading

import numpy as np
import pytest

THREADS, CALLS = 8, 30


def _in_threads(call, inputs):
    """call(x) for every input, spread over THREADS threads released at once; results in input order."""
    results = [None] * len(inputs)
    errors = []
    start = threading.Barrier(THREADS, timeout=60)

    def work(first):
        start.wait()
        for i in range(first, len(inputs), THREADS):
            try:
                results[i] = call(inputs[i])
            except Exception as error:  # reported below with the failing input
                errors.append((i, error))

    threads = [threading.Thread(target=work, args=(t,)) for t in range(THREADS)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(timeout=600)
    assert not any(thread.is_alive() for thread in threads), "a call did not return within ten minutes"
    assert errors == []
    return results


@pytest.fixture
def shared_inputs(series):
    # windows of different levels, so that every call's column means differ from the others'
    rng = np.random.default_rng(3)
    return [series[-3:] + rng.uniform(-20, 20) for _ in range(THREADS * CALLS)]


@pytest.mark.parametrize("scheme", ["mean_substraction", "mean_division"])
def test_recursive_forecasts_from_threads_equal_the_forecasts_made_alone(make_flatten, series, shared_inputs, scheme):
    est = make_flatten(lookback=3, multistep_prediction_strategy="recursive", multistep_prediction_win=5,
                       data_transformation_scheme=scheme).fit(series)
    alone = [est.predict(x) for x in shared_inputs]
    together = _in_threads(est.predict, shared_inputs)
    for got, expected in zip(together, alone):
        np.testing.assert_array_equal(got, expected)
    # the attributes still hold the means of a forward transformation
    assert len(est.mean_clm) == len(est.mean_clm_index) == 1


def test_recursive_intervals_from_threads_equal_the_intervals_made_alone(make_flatten, series, shared_inputs, band):
    est = make_flatten(final=band, lookback=3, multistep_prediction_strategy="recursive",
                       multistep_prediction_win=5, data_transformation_scheme="mean_substraction").fit(series)
    inputs = shared_inputs[:THREADS * 6]
    alone = [est.predict_proba(x) for x in inputs]
    assert all(a.shape == (5, 1, 2) for a in alone)
    together = _in_threads(est.predict_proba, inputs)
    for got, expected in zip(together, alone):
        np.testing.assert_array_equal(got, expected)
    assert not hasattr(est, "recursive_cnt")


def test_recursive_sliding_windows_from_threads_equal_those_made_alone(make_flatten, series):
    est = make_flatten(lookback=3, multistep_prediction_strategy="recursive", multistep_prediction_win=2,
                       data_transformation_scheme="mean_substraction").fit(series)
    rng = np.random.default_rng(5)
    inputs = [series[:10] + rng.uniform(-20, 20) for _ in range(THREADS * 4)]
    forecast_inputs = [series[-3:] + rng.uniform(-20, 20) for _ in range(THREADS * 4)]
    alone = [est.predict_multi_step_sliding_window(x, n_jobs=1) for x in inputs]
    alone_forecasts = [est.predict(x) for x in forecast_inputs]
    # sliding runs and plain recursive forecasts interleaved: a run's one-step setting is its own
    mixed = [("sliding", x) for x in inputs] + [("forecast", x) for x in forecast_inputs]
    together = _in_threads(lambda item: est.predict_multi_step_sliding_window(item[1], n_jobs=1)
                           if item[0] == "sliding" else est.predict(item[1]), mixed)
    for got, expected in zip(together, alone + alone_forecasts):
        np.testing.assert_array_equal(got, expected)

