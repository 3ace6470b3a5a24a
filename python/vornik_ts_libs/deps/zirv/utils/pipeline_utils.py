"""Checks on the search stages of a model-search pipeline."""

import logging

__all__ = ["check_custom_stage_random_state", "check_stages"]

LOGGER = logging.getLogger(__name__)


def check_stages(stages):
    """Refuses anything but a non-empty list of non-empty stages of (name, estimator) pairs."""
    if not isinstance(stages, (list, tuple)) or not stages:
        raise ValueError(f"stages must be a non-empty list of stages. Got {stages!r} instead.")
    for i, stage in enumerate(stages):
        if not isinstance(stage, (list, tuple)) or not stage:
            raise ValueError(f"stage {i} must be a non-empty list of (name, estimator) pairs. Got {stage!r} instead.")
        for entry in stage:
            if not isinstance(entry, (list, tuple)) or len(entry) != 2 or not isinstance(entry[0], str):
                raise ValueError(f"stage {i} holds {entry!r}; every entry must be a (name, estimator) pair.")


def check_custom_stage_random_state(stages):
    """Names of the stage entries whose ``random_state`` is left unset, so the search cannot repeat them.

    ``None`` (no stages yet) gives an empty list; malformed stages raise ``ValueError``.
    """
    if stages is None:
        return []
    check_stages(stages)
    unseeded = []
    for stage in stages:
        for name, estimator in stage:
            get_params = getattr(estimator, "get_params", None)
            if get_params is None:
                continue
            params = get_params(deep=False)
            if "random_state" in params and params["random_state"] is None:
                unseeded.append(name)
    if unseeded:
        LOGGER.info("stage entries without a fixed random_state (results may vary between runs): %s", unseeded)
    return unseeded
