"""Message catalogue: identifier-tagged texts for the package's errors and warnings.

Every identifier is "VORNIKTSLIBS", four digits and a severity letter ("E" for a text raised as an
exception, "W" for a text logged as a warning). Each text starts with its identifier so that a log line
or a traceback can be traced back to the condition that produced it.
"""

__all__ = ["Messages"]

_PREFIX = "VORNIKTSLIBS"

_CATALOGUE = {
    "VORNIKTSLIBS0010W": (
        "Future exogenous values were supplied, but the final estimator does not use future "
        "exogenous (look-ahead) columns; it forecasts without them."
    ),
    "VORNIKTSLIBS0011W": (
        "Supporting features were supplied to a pipeline without exogenous columns; they are not "
        "used within the trained horizon."
    ),
    "VORNIKTSLIBS0042E": (
        "Unrecognised data transformation scheme. Use None, 'auto', 'log', 'mean_division', "
        "'mean_substraction', 'mean_division_log', 'mean_substraction_log', 'sqrt', 'reciprocal', "
        "'anscombe' or 'fisher'."
    ),
    "VORNIKTSLIBS0043E": (
        "The step list needs at least one window transformer before the final estimator."
    ),
    "VORNIKTSLIBS0044E": (
        "The last step is not a usable final estimator: it must provide fit and predict."
    ),
    "VORNIKTSLIBS0045E": (
        "Look-back history is not stored inside the model; create the estimator with "
        "store_lookback_history=True."
    ),
    "VORNIKTSLIBS0046E": (
        "Prediction type '{0}' is not supported here. Use 'forecast', or 'sliding' with a pred_win "
        "of at least 1."
    ),
    "VORNIKTSLIBS0047E": "The look-back window {0} needs at least {0} rows; got {1}.",
    "VORNIKTSLIBS0048E": (
        "Recursive multi-step prediction needs exactly {0} rows, one look-back window; got {1}."
    ),
    "VORNIKTSLIBS0049E": "Recursive multi-step prediction needs pred_win equal to 1.",
    "VORNIKTSLIBS0050E": (
        "Recursive multi-step prediction needs feature_columns equal to target_columns (the same "
        "columns in the same order)."
    ),
    "VORNIKTSLIBS0051E": (
        "Multi-step sliding-window prediction needs a positive look-back window and "
        "multistep_prediction_strategy 'recursive' or 'multioutput'."
    ),
    "VORNIKTSLIBS0052E": "Prediction intervals could not be computed by the final estimator.",
    "VORNIKTSLIBS0053E": (
        "Prediction intervals need a final estimator of type EnsembleRegressor."
    ),
    "VORNIKTSLIBS0055E": (
        "The stored look-back history could not be joined to the input rows: {0}"
    ),
    "VORNIKTSLIBS0067E": (
        "The input holds missing values (NaN); fill them before predicting."
    ),
    "VORNIKTSLIBS0106E": "The forecast window must be a positive integer.",
}


class Messages:
    """Look-up of catalogue texts by identifier."""

    @staticmethod
    def get_message(*args, message_id):
        """Return the catalogue text of ``message_id`` with ``args`` filled in by position.

        Parameters
        ----------
        *args
            Format arguments; argument i replaces every ``{i}`` of the text.
        message_id : str
            Catalogue identifier, for example "VORNIKTSLIBS0047E".

        Returns
        -------
        str
            "<identifier>: <text>".

        Raises
        ------
        KeyError
            ``message_id`` is not in the catalogue.
        IndexError
            The text needs more format arguments than were given.
        """
        try:
            text = _CATALOGUE[message_id]
        except KeyError:
            raise KeyError(
                f"Unknown message identifier {message_id!r}. Identifiers look like "
                f"'{_PREFIX}0047E'; see Messages.identifiers() for the catalogue."
            ) from None
        return f"{message_id}: {text.format(*args)}"

    @staticmethod
    def identifiers():
        """Return the sorted list of catalogue identifiers."""
        return sorted(_CATALOGUE)
