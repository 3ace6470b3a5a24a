"""Helpers shared by the windowed time-series estimators."""

from vornik_ts_libs._lazy import import_serially

import_serially("numpy")

import numbers
import os

import numpy as np

__all__ = [
    "get_max_lookback",
    "check_object_is_estimator",
    "check_model_type_is_dl",
    "prepare_regressor",
    "get_optimized_n_jobs",
]

_DL_MODULE_PREFIXES = ("tensorflow", "keras", "tf_keras", "torch", "scikeras", "skorch")
_REGRESSOR_TYPES = ("AutoEnsemble",)


def get_max_lookback(lookback_win):
    """Return the number of history rows one window needs.

    Parameters
    ----------
    lookback_win : int or sequence of int
        One look-back for every feature column, or one entry per feature column. Non-positive
        entries of a list (columns that contribute no history) take part in the maximum as they
        are, so a list of only such entries gives a non-positive result.

    Returns
    -------
    int
        ``lookback_win`` itself for an integer, the largest entry for a list, 0 for an empty list.

    Raises
    ------
    TypeError
        ``lookback_win`` is neither an integer nor a sequence of integers (for example None or
        "auto", which must be resolved to a number first).
    """
    if isinstance(lookback_win, (list, tuple, np.ndarray)):
        entries = [_as_int(v, "lookback_win entry") for v in np.ravel(np.asarray(lookback_win, dtype=object))]
        return max(entries) if entries else 0
    return _as_int(lookback_win, "lookback_win")


def _as_int(value, what):
    if isinstance(value, numbers.Integral):
        return int(value)
    if isinstance(value, numbers.Real) and float(value).is_integer():
        return int(value)
    raise TypeError(f"{what} must be an integer or a list of integers. Got {value!r} instead.")


def check_object_is_estimator(obj):
    """Tell whether ``obj`` can be the final estimator of a step list: it has callable fit and predict."""
    return callable(getattr(obj, "fit", None)) and callable(getattr(obj, "predict", None))


def check_model_type_is_dl(model):
    """Tell whether ``model`` is a deep-learning model whose input/output dimensions are set at fit.

    True when a class of the model comes from a deep-learning framework (TensorFlow, Keras, PyTorch
    and their scikit-learn wrappers) or when the model declares an ``input_dimension`` parameter,
    the parameter through which such models receive the width of the windowed rows.
    """
    for klass in type(model).__mro__:
        module = getattr(klass, "__module__", "") or ""
        if module.split(".")[0] in _DL_MODULE_PREFIXES:
            return True
    get_params = getattr(model, "get_params", None)
    if callable(get_params):
        try:
            return "input_dimension" in get_params()
        except Exception:  # a half-built model without its parameters is not a usable DL model
            return False
    return False


def get_optimized_n_jobs(*, n_jobs=-1, no_outputs=1):
    """Return the number of parallel jobs to use for a model with ``no_outputs`` outputs.

    ``n_jobs`` follows joblib's convention: a positive value is a job count, -1 means every
    processor, -2 all but one, and so on; None means 1. The count is at least 1, at most the
    processor count, and, for a multi-output model, at most one job per output, since the regressors
    spread their work over the outputs.
    """
    cpus = os.cpu_count() or 1
    if n_jobs is None:
        jobs = 1
    else:
        n_jobs = _as_int(n_jobs, "n_jobs")
        if n_jobs == 0:
            raise ValueError("n_jobs must be a non-zero integer (-1 for every processor). Got 0 instead.")
        jobs = n_jobs if n_jobs > 0 else cpus + 1 + n_jobs
    jobs = max(1, min(jobs, cpus))
    outputs = _as_int(no_outputs, "no_outputs")
    if outputs > 1:
        jobs = min(jobs, outputs)
    return jobs


def prepare_regressor(
    *,
    dag_granularity="default",
    total_execution_time=2,
    execution_time_per_pipeline=1,
    r_type="AutoEnsemble",
    execution_platform="spark_node_random_search",
    n_leaders_for_ensemble=5,
    n_estimators_for_pred_interval=30,
    max_samples_for_pred_interval=1.0,
    ensemble_type="voting",
    n_jobs=-1,
):
    """Build the final regressor step of a flatten-and-ensemble estimator.

    Returns
    -------
    tuple
        ``(name, regressor)``: for ``r_type`` "AutoEnsemble" the name "AutoEnsemble" and an unfitted
        :class:`~vornik_ts_libs.zirv.estimators.regression.auto_ensemble_regressor.EnsembleRegressor`
        carrying every other keyword (time budgets in minutes).

    Raises
    ------
    ValueError
        ``r_type`` is not a known regressor type.
    """
    if r_type not in _REGRESSOR_TYPES:
        raise ValueError(f"r_type must be one of {list(_REGRESSOR_TYPES)}. Got {r_type!r} instead.")
    from vornik_ts_libs.zirv.estimators.regression.auto_ensemble_regressor import EnsembleRegressor

    regressor = EnsembleRegressor(
        total_execution_time=total_execution_time,
        execution_time_per_pipeline=execution_time_per_pipeline,
        dag_granularity=dag_granularity,
        execution_platform=execution_platform,
        n_leaders_for_ensemble=n_leaders_for_ensemble,
        n_estimators_for_pred_interval=n_estimators_for_pred_interval,
        max_samples_for_pred_interval=max_samples_for_pred_interval,
        ensemble_type=ensemble_type,
        n_jobs=n_jobs,
    )
    return r_type, regressor
