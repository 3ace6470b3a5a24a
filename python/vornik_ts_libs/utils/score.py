"""Scoring constants and pipeline look-ups shared by the forecasting estimators."""

__all__ = ["Score"]


def _candidates(pipeline):
    """The pipeline itself, then its step objects from the last to the first."""
    yield pipeline
    steps = getattr(pipeline, "steps", None) or []
    for step in reversed(list(steps)):
        obj = step[1] if isinstance(step, (tuple, list)) and len(step) > 1 else step
        yield obj


def _first_setting(pipeline, names, what):
    """The first attribute among ``names`` on the pipeline, then on its steps, that is set: not None,
    nor an empty list (a pipeline built without column lists keeps empty ones and names no column)."""
    for obj in _candidates(pipeline):
        for name in names:
            value = getattr(obj, name, None)
            if value is not None and not (isinstance(value, (list, tuple)) and len(value) == 0):
                return value
    raise ValueError(
        f"Cannot find the {what} of {type(pipeline).__name__}: neither it nor any of its steps has "
        f"'{names[0]}' or '{names[1]}'."
    )


class Score:
    """Prediction-type names and the column/horizon look-ups of a forecasting pipeline.

    ``PREDICT_FORECAST`` and ``PREDICT_SLIDING_WINDOW`` are lower case because callers compare them
    with a lower-cased prediction type.
    """

    PREDICT_FORECAST = "forecast"
    PREDICT_SLIDING_WINDOW = "sliding"

    @staticmethod
    def get_target_columns(pipeline):
        """Return the target column indices of ``pipeline`` as a new list.

        The pipeline's own ``target_columns`` wins; otherwise the steps are searched from the last to
        the first for ``target_columns`` (estimators) or ``target_col_index`` (window transformers).

        Raises
        ------
        ValueError
            Neither the pipeline nor any of its steps names its target columns.
        """
        return list(_first_setting(pipeline, ("target_columns", "target_col_index"), "target columns"))

    @staticmethod
    def get_prediction_win(pipeline):
        """Return the forecast horizon (rows per prediction) of ``pipeline`` as an int.

        The pipeline's own ``prediction_horizon`` or ``pred_win`` wins; otherwise the steps are
        searched from the last to the first for the same two attributes.

        Raises
        ------
        ValueError
            Neither the pipeline nor any of its steps names a horizon.
        """
        return int(_first_setting(pipeline, ("prediction_horizon", "pred_win"), "prediction horizon"))
